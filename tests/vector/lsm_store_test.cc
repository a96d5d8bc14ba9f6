// The vector LSM store: file contents and names, flush triggers, shadowing across buffers,
// files and levels, write-time refusals, failed flushes, compaction with the rebalancer, reopen,
// and a randomized comparison against an in-memory model.
#include "engine/vector/lsm_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "engine/vector/vector_sst/reader.h"
#include "vsst_test_util.h"

namespace zududor::engine::vector {
namespace {

using namespace vector::test_util;
using Vec = std::vector<float>;
using Pairs = std::vector<std::pair<std::uint64_t, Vec>>;

// The default threshold of 1000 vectors is out of reach for most tests here, so they decide
// themselves when to flush. Tests about triggers and merges pass small numbers instead. Vectors
// have two floats and codes two bytes, short enough to write out by hand.
VectorLsmConfig small_config(std::uint64_t flush_threshold = 1000, std::size_t level_file_limit = 4) {
  VectorLsmConfig config;
  config.flush_threshold = flush_threshold;
  config.dim = 2;
  config.code_len = 2;
  config.metric = DistanceMetric::Cosine;
  config.level_file_limit = level_file_limit;
  return config;
}

std::shared_ptr<VectorLsmStore> make_store(const std::filesystem::path& dir, VectorLsmConfig config = small_config()) {
  auto store = VectorLsmStore::create(dir, "idx", config);
  EXPECT_TRUE(store) << store.error().to_string();
  return *store;
}

// Compared as a whole set, so a leftover temporary file or an input that was not removed fails a
// test just as a missing file does.
std::set<std::string> file_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Reads a file without going through the store, so tests can check what is on disk apart from what
// the buffers would answer.
vector_sst::VectorSstV2Reader open_file(const std::filesystem::path& path) {
  auto source = vector_sst::FileSource::open(path);
  EXPECT_TRUE(source);
  // Taken in its own statement because the next call moves the source away, and the order in which
  // arguments are evaluated is not fixed.
  const std::uint64_t size = (*source)->size();
  auto reader = vector_sst::VectorSstV2Reader::open(std::move(*source), size);
  EXPECT_TRUE(reader) << reader.error().to_string();
  return std::move(*reader);
}

// Builds the expected file section by section with the test helpers and compares every byte, so
// any change to the on-disk format shows up here. The writes are made out of order on purpose: the
// file must be sorted by id, cluster and key.
TEST(VectorLsmStoreTest, FlushWritesTheBufferAsOneGoldenFile) {
  TempDir dir;
  auto store = make_store(dir.path());
  ASSERT_TRUE(store->put_vector(5, Vec{1, 2}));
  ASSERT_TRUE(store->put_vector(3, Vec{0.5f, -1}));
  ASSERT_TRUE(store->put_code(5, 9, {0xAA, 0xBB}));
  ASSERT_TRUE(store->put_code(7, 2, {1, 2}));  // a code without a vector
  ASSERT_TRUE(store->put_meta("k", "v"));
  ASSERT_TRUE(store->put_meta("a", "1"));
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"idx_000001.vsst2"}));

  std::string expected;
  // Two vectors, each an id followed by its floats. Vector 3 comes before 5 although it was
  // written second.
  const Handle vb = append_framed(expected, le32(2) + le64(3) + f32(0.5f) + f32(-1) + le64(5) + f32(1) + f32(2));
  // Codes are grouped by cluster, one block each in ascending order: cluster 2 holds the code of
  // id 7, cluster 9 that of id 5.
  const Handle cb0 = append_framed(expected, le32(2) + le32(1) + hex_bytes({2, 0}) + le64(7) + hex_bytes({1, 2}));
  const Handle cb1 = append_framed(expected, le32(9) + le32(1) + hex_bytes({2, 0}) + le64(5) + hex_bytes({0xAA, 0xBB}));
  // One entry per vector: id, block, slot and cluster. Vector 3 has no code and gets cluster 0;
  // vector 5 sits in slot 1 and takes cluster 9 from its code. Id 7 has a code but no vector, so
  // it is absent.
  const Handle index = append_framed(expected, le32(2) + le64(3) + le32(0) + le32(0) + le32(0) + le64(5) + le32(0) +
                                                   le32(1) + le32(9));
  // Maps each cluster to its code block: cluster 2 to block 0, cluster 9 to block 1.
  const Handle directory = append_framed(expected, le32(2) + le32(2) + le32(0) + le32(1) + le32(9) + le32(1) + le32(1));
  // Length-prefixed keys and values in key order, so "a" precedes "k" although it was put later.
  const Handle meta = append_framed(expected, le32(2) + le32(1) + "a" + le32(1) + "1" + le32(1) + "k" + le32(1) + "v");
  const std::string vec_list = leb128(1) + leb128(vb.offset) + leb128(vb.size);
  // The offset is the length of the file so far, so the handle has to be made before the list is
  // appended. Unlike the sections above, the two handle lists are added without append_framed.
  const Handle vec_handles{expected.size(), vec_list.size()};
  expected += vec_list;
  const std::string code_list = leb128(2) + leb128(cb0.offset) + leb128(cb0.size) + leb128(cb1.offset) + leb128(cb1.size);
  const Handle code_handles{expected.size(), code_list.size()};
  expected += code_list;
  // The closing part comes last because it points at the other sections, whose offsets are known
  // only once they have been appended.
  expected += le32(2) + hex_bytes({1, 2, 0, 0}) + le64(2) + le32(1) + le32(2) + fixed_handle(index) +
              fixed_handle(directory) + fixed_handle(meta) + fixed_handle(vec_handles) + fixed_handle(code_handles) +
              hex_bytes({0x00, 0x30, 0x32, 0x53, 0x53, 0x63, 0x65, 0x56});
  EXPECT_EQ(read_whole_file(dir.path() / "idx_000001.vsst2"), expected);

  // Nothing buffered: no file, no number used.
  ASSERT_TRUE(store->flush());
  ASSERT_TRUE(store->put_vector(1, Vec{0, 0}));
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"idx_000001.vsst2", "idx_000002.vsst2"}));

  // Codes and metadata without any vector still get a file, so they outlive the store.
  ASSERT_TRUE(store->put_code(8, 1, {8, 8}));
  ASSERT_TRUE(store->put_meta("a", "2"));
  ASSERT_TRUE(store->flush());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "idx_000003.vsst2"));
  // Drops the store first, so that the answers below can come only from the files.
  store.reset();
  auto reopened = VectorLsmStore::open(dir.path(), "idx", small_config());
  ASSERT_TRUE(reopened);
  // File 1 says "1" and file 3 says "2"; the newer file wins.
  EXPECT_EQ(*(*reopened)->get_meta("a"), "2");
  // Ids 5 and 7 come from file 1, id 8 from file 3.
  EXPECT_EQ((*reopened)->scan_all_codes()->size(), 3u);
}

TEST(VectorLsmStoreTest, FileNames) {
  EXPECT_EQ(lsm_file_name("idx", 1), "idx_000001.vsst2");
  EXPECT_EQ(lsm_file_name("idx", 1000000), "idx_1000000.vsst2");
  struct Case {
    const char* name;
    std::optional<std::uint64_t> number;
    bool temporary;
  };
  // Numbers are padded to six digits and grow beyond that, so five digits are refused and seven
  // accepted. "idx_2_000001" would belong to a store named "idx_2", and the last number is larger
  // than 64 bits can hold. A .tmp name parses too and is marked temporary.
  const Case cases[] = {
      {"idx_000042.vsst2", 42, false},  {"idx_1000000.vsst2.tmp", 1000000, true}, {"idx_00042.vsst2", {}, false},
      {"idx_2_000001.vsst2", {}, false}, {"idx_000001.vsst", {}, false},          {"id_000001.vsst2", {}, false},
      {"idx000001.vsst2", {}, false},    {"idx_99999999999999999999.vsst2", {}, false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_lsm_file_name("idx", c.name);
    ASSERT_EQ(parsed.has_value(), c.number.has_value()) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->number, *c.number);
      EXPECT_EQ(parsed->temporary, c.temporary);
    }
  }
}

// The threshold counts buffered vectors, not operations: with a limit of 3, two vectors and a code
// stay in the buffer, and the third vector sends all of it to file 1.
TEST(VectorLsmStoreTest, ABatchThatFillsTheBufferFlushesIt) {
  TempDir dir;
  auto store = make_store(dir.path(), small_config(3));
  VectorWriteBatch two;
  ASSERT_TRUE(two.insert_vector("", 1, {1, 1}));
  ASSERT_TRUE(two.insert_vector("", 2, {2, 2}));
  ASSERT_TRUE(store->apply_batch(two));
  ASSERT_TRUE(store->put_code(1, 4, {1, 2}));
  EXPECT_EQ(store->buffered_vector_count(), 2u);
  EXPECT_TRUE(store->level_file_numbers().empty());

  ASSERT_TRUE(store->put_vector(3, Vec{3, 3}));
  EXPECT_EQ(store->buffered_vector_count(), 0u);
  EXPECT_EQ(store->level_file_numbers(), (std::vector<std::vector<std::uint64_t>>{{1}}));
  auto reader = open_file(dir.path() / "idx_000001.vsst2");
  ASSERT_EQ(reader.vector_index().size(), 3u);
  EXPECT_EQ(reader.vector_index()[0].cluster_id, 4u);  // vector 1 has a code in cluster 4
  EXPECT_EQ(reader.vector_index()[1].cluster_id, 0u);  // vector 2 has none
  EXPECT_EQ(*store->scan_all_vectors(), (Pairs{{1, {1, 1}}, {2, {2, 2}}, {3, {3, 3}}}));
}

// Ids go in from 5000 down to 1 and must come out ascending, so entry i holds id i + 1. The first
// block takes 4096 vectors and the second the other 904, which puts the last entry, 4999, in slot
// 4999 - 4096 = 903.
TEST(VectorLsmStoreTest, LargeFlushesCutVectorBlocksAt4096) {
  TempDir dir;
  auto store = make_store(dir.path(), small_config(100000));
  VectorWriteBatch batch;
  for (std::uint64_t id = 5000; id > 0; --id) ASSERT_TRUE(batch.insert_vector("", id, {float(id), 0}));
  ASSERT_TRUE(store->apply_batch(batch));
  ASSERT_TRUE(store->flush());
  auto reader = open_file(dir.path() / "idx_000001.vsst2");
  ASSERT_EQ(reader.vec_block_handles().size(), 2u);
  const auto all = reader.scan_all_vectors();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5000u);
  for (std::size_t i = 0; i < all->size(); ++i) ASSERT_EQ((*all)[i].first, i + 1);
  EXPECT_EQ(reader.vector_index()[4095].block, 0u);
  EXPECT_EQ(reader.vector_index()[4096].block, 1u);
  EXPECT_EQ(reader.vector_index()[4999].slot, 903u);
}

TEST(VectorLsmStoreTest, NewerLayersShadowOlderOnes) {
  TempDir dir;
  auto store = make_store(dir.path());
  ASSERT_TRUE(store->put_vector(1, Vec{1, 0}));
  ASSERT_TRUE(store->put_vector(2, Vec{2, 0}));
  ASSERT_TRUE(store->flush());
  ASSERT_TRUE(store->delete_vector(1));
  // The outer result reports read errors and the inner optional says whether the vector exists, so
  // a deleted vector is a success holding nullopt.
  EXPECT_EQ(*store->get_vector(1), std::nullopt);  // the buffer's deletion hides the file
  ASSERT_TRUE(store->flush());                     // a file of deletions only
  EXPECT_EQ(*store->get_vector(1), std::nullopt);
  ASSERT_TRUE(store->put_vector(1, Vec{1, 1}));
  ASSERT_TRUE(store->put_vector(2, Vec{2, 2}));
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(*store->get_vector(1), Vec({1, 1}));
  EXPECT_EQ(*store->get_vector(2), Vec({2, 2}));
  EXPECT_EQ(*store->scan_all_vectors(), (Pairs{{1, {1, 1}}, {2, {2, 2}}}));
  const std::vector<std::uint64_t> ids{1, 7, 2};
  // Id 7 was never written. It is left out of the answer and is not an error.
  EXPECT_EQ(*store->get_vectors(ids), (Pairs{{1, {1, 1}}, {2, {2, 2}}}));
  // Files within a level are listed newest first. Three files stay below the limit of 4, so
  // nothing has merged.
  EXPECT_EQ(store->level_file_numbers(), (std::vector<std::vector<std::uint64_t>>{{3, 2, 1}}));
}

// Each batch holds a good write followed by one that cannot be stored. If operations were checked
// one at a time while being applied, vector 1 would already be in the buffer when the second is
// refused.
TEST(VectorLsmStoreTest, WritesThatCannotBeStoredAreRefusedWhole) {
  TempDir dir;
  auto store = make_store(dir.path());
  struct Case {
    VectorOp bad;
    const char* error;
  };
  // The reserved key in the last case is the one under which the store keeps its deletions in a
  // file, so a caller's value there would be read as a list of deleted ids.
  const Case cases[] = {
      {InsertVector{"", 2, {1, 2, 3}}, "Invalid argument: vector dimension mismatch: expected 2, got 3"},
      {InsertVector{"", 2, {}}, "Invalid argument: vector dimension mismatch: expected 2, got 0"},
      {InsertCode{"", 2, 1, {1}}, "Invalid argument: code length mismatch: expected 2, got 1"},
      {PutMeta{"", "\xff" "deleted", "x"}, "Invalid argument: metadata keys starting with byte 0xff are reserved for the store"},
  };
  for (const Case& c : cases) {
    VectorWriteBatch batch;
    ASSERT_TRUE(batch.insert_vector("", 1, {1, 1}));
    const VectorOp& bad = c.bad;
    TextStatus added;
    // Just one of the three lookups matches, since the variant holds a single alternative.
    if (const auto* v = std::get_if<InsertVector>(&bad)) added = batch.insert_vector("", v->id, v->vector);
    if (const auto* k = std::get_if<InsertCode>(&bad)) added = batch.insert_code("", k->id, k->cluster_id, k->code);
    if (const auto* m = std::get_if<PutMeta>(&bad)) added = batch.put_meta("", m->key, m->value);
    // The batch itself accepts the bad operation, as it is given no dimension or code length to
    // check against; the refusal has to come from apply_batch.
    ASSERT_TRUE(added);
    ASSERT_EQ(batch.size(), 2u);
    const Status applied = store->apply_batch(batch);
    ASSERT_FALSE(applied) << c.error;
    EXPECT_EQ(applied.error().to_string(), c.error);
    EXPECT_EQ(*store->get_vector(1), std::nullopt);  // the good op before it was not applied either
  }
  // A flush with an empty buffer writes no file, so the empty level list proves that no refused
  // batch left anything behind.
  ASSERT_TRUE(store->flush());
  EXPECT_TRUE(store->level_file_numbers().empty());
}

// A flush first freezes the buffer and then writes it. When writing fails, the frozen buffer must
// go on answering reads, ahead of the files and behind the current buffer, until a later flush
// succeeds.
TEST(VectorLsmStoreTest, AFailedFlushKeepsTheDataReadableAndIsRetried) {
  TempDir dir;
  auto store = make_store(dir.path(), small_config(2));
  ASSERT_TRUE(store->put_vector(1, Vec{1, 1}));
  ASSERT_TRUE(store->put_code(1, 3, {4, 4}));
  ASSERT_TRUE(store->put_meta("m", "x"));
  // A directory where the temporary file must go makes the file impossible to create.
  std::filesystem::create_directory(dir.path() / "idx_000001.vsst2.tmp");
  const Status failed = store->flush();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(DBError::Kind::Io));
  EXPECT_TRUE(store->level_file_numbers().empty());
  EXPECT_EQ(*store->get_vector(1), Vec({1, 1}));
  EXPECT_EQ(store->scan_all_codes()->size(), 1u);
  EXPECT_EQ(*store->get_meta("m"), "x");

  // A batch-triggered flush that fails does not fail the write.
  std::filesystem::create_directory(dir.path() / "idx_000002.vsst2.tmp");
  // Vector 1 is in the frozen buffer and does not count towards the threshold of 2, so this write
  // triggers nothing. The next one does, and that flush runs into the second directory.
  ASSERT_TRUE(store->put_vector(2, Vec{2, 2}));
  ASSERT_TRUE(store->put_vector(3, Vec{3, 3}));
  EXPECT_TRUE(store->level_file_numbers().empty());
  EXPECT_EQ(*store->scan_all_vectors(), (Pairs{{1, {1, 1}}, {2, {2, 2}}, {3, {3, 3}}}));

  // The next flush writes every frozen buffer, oldest first.
  ASSERT_TRUE(store->flush());
  // The two failed attempts used up numbers 1 and 2. The buffer frozen first becomes file 3 and
  // the one with vectors 2 and 3 becomes file 4. Writing them in the other order would let old
  // data shadow new.
  EXPECT_EQ(store->level_file_numbers(), (std::vector<std::vector<std::uint64_t>>{{4, 3}}));
  store.reset();
  auto reopened = VectorLsmStore::open(dir.path(), "idx", small_config(2));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*(*reopened)->scan_all_vectors(), (Pairs{{1, {1, 1}}, {2, {2, 2}}, {3, {3, 3}}}));
  EXPECT_EQ(*(*reopened)->get_meta("m"), "x");
}

// Records what it is given and moves every vector to posting id % 3.
class RecordingRebalancer : public CompactionRebalancer {
 public:
  Result<std::vector<CodeUpdate>> rebalance(std::vector<FlushedVectorRecord> records) override {
    std::vector<CodeUpdate> updates;
    for (const auto& record : records) {
      // Keeps growing over all calls, so the test can check both which vectors each merge handed
      // over and in what order.
      seen.push_back(record.id);
      // Id 13, for example, goes to posting 13 % 3 = 1 with code {13, 0}.
      updates.push_back({record.id, record.id % 3, {static_cast<std::uint8_t>(record.id), 0}});
    }
    ++calls;
    // Fails a single call, after it has been counted and its records noted, so seen and calls
    // include the failed one.
    if (fail_next) {
      fail_next = false;
      return fail(DBError::other("SpFreshLsmIndex dropped"));
    }
    return updates;
  }
  std::vector<std::uint64_t> seen;
  int calls = 0;
  bool fail_next = false;
};

// With a threshold of 1 every vector written makes a file, and with a limit of 2 the second file
// in a level merges both into the next level. A merge at one level can thus fill the next and set
// off another.
TEST(VectorLsmStoreTest, LevelsMergeAndHandTheirVectorsToTheRebalancer) {
  TempDir dir;
  auto store = make_store(dir.path(), small_config(1, 2));
  auto rebalancer = std::make_shared<RecordingRebalancer>();
  store->set_rebalancer(rebalancer);
  using Levels = std::vector<std::vector<std::uint64_t>>;

  ASSERT_TRUE(store->put_vector(10, Vec{1, 0}));  // file 1
  EXPECT_EQ(store->level_file_numbers(), (Levels{{1}}));
  // A deletion does not count towards the threshold, so it waits in the buffer and lands in file 2
  // together with vector 11.
  ASSERT_TRUE(store->delete_vector(10));
  ASSERT_TRUE(store->put_vector(11, Vec{1, 1}));  // file 2; level 0 is full: 1 and 2 merge into 3
  EXPECT_EQ(store->level_file_numbers(), (Levels{{}, {3}}));
  EXPECT_EQ(rebalancer->seen, (std::vector<std::uint64_t>{11}));  // 10 was deleted and nothing is older
  EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"idx_000003.vsst2"}));

  ASSERT_TRUE(store->put_vector(12, Vec{1, 2}));  // 4
  ASSERT_TRUE(store->put_vector(13, Vec{1, 3}));  // 5; 4 and 5 merge into 6; level 1 then merges 6 and 3 into 7
  EXPECT_EQ(store->level_file_numbers(), (Levels{{}, {}, {7}}));
  // Three calls: 11 from the merge into file 3, 12 and 13 from the merge into 6, then all three
  // from the merge into 7.
  EXPECT_EQ(rebalancer->seen, (std::vector<std::uint64_t>{11, 12, 13, 11, 12, 13}));
  EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"idx_000007.vsst2"}));

  // The code updates went through the buffer, newer than anything in the files.
  const auto codes = store->scan_all_codes();
  ASSERT_TRUE(codes);
  ASSERT_EQ(codes->size(), 3u);
  EXPECT_EQ((*codes)[0].id, 11u);
  // The rebalancer chose 11 % 3 = 2, and no other code was ever written for this id.
  EXPECT_EQ((*codes)[0].cluster_id, 11u % 3);
  EXPECT_EQ((*codes)[2].code, (std::vector<std::uint8_t>{13, 0}));
  EXPECT_EQ(*store->scan_all_vectors(), (Pairs{{11, {1, 1}}, {12, {1, 2}}, {13, {1, 3}}}));

  // A failing rebalancer is logged; the compaction stands and the codes stay as they were.
  ASSERT_TRUE(store->put_vector(14, Vec{1, 4}));  // file 8, alone in level 0
  rebalancer->fail_next = true;
  ASSERT_TRUE(store->compact());
  // One call for each of the merges into files 3, 6, 7 and 9; the last is the one that failed.
  EXPECT_EQ(rebalancer->calls, 4);
  EXPECT_EQ(store->level_file_numbers(), (Levels{{}, {}, {9}}));
  EXPECT_EQ(*store->scan_all_vectors(), (Pairs{{11, {1, 1}}, {12, {1, 2}}, {13, {1, 3}}, {14, {1, 4}}}));
  // Vector 14 has no code, because the call that would have given it one failed.
  EXPECT_EQ(store->scan_all_codes()->size(), 3u);
}

// A deletion may be dropped in a merge only when no older file outside that merge could still hold
// the id; otherwise the old vector would come back. The test builds one merge of each kind.
TEST(VectorLsmStoreTest, DeletionsSurviveUntilNothingOlderRemains) {
  TempDir dir;
  auto store = make_store(dir.path(), small_config(1, 3));
  using Levels = std::vector<std::vector<std::uint64_t>>;
  VectorWriteBatch first;
  ASSERT_TRUE(first.insert_vector("", 1, {1, 0}));
  ASSERT_TRUE(first.insert_code("", 1, 5, {5, 5}));
  ASSERT_TRUE(store->apply_batch(first));          // file 1
  ASSERT_TRUE(store->put_vector(2, Vec{2, 0}));    // 2
  ASSERT_TRUE(store->put_vector(3, Vec{3, 0}));    // 3; level 0 merges into 4
  VectorWriteBatch second;
  ASSERT_TRUE(second.delete_vector("", 1));
  ASSERT_TRUE(second.insert_code("", 1, 6, {6, 6}));  // written after the deletion: it stays
  // This vector is what makes the batch flush; a deletion and a code alone would stay in the
  // buffer.
  ASSERT_TRUE(second.insert_vector("", 5, {5, 0}));
  ASSERT_TRUE(store->apply_batch(second));         // 5
  ASSERT_TRUE(store->put_vector(6, Vec{6, 0}));    // 6
  ASSERT_TRUE(store->put_vector(7, Vec{7, 0}));    // 7; level 0 merges into 8, in front of 4
  // Two files are below the limit of 3, so level 1 does not merge and file 4 stays as the older
  // one.
  EXPECT_EQ(store->level_file_numbers(), (Levels{{}, {8, 4}}));
  // Vector 1 still sits in file 4, so file 8 must keep its deletion.
  EXPECT_EQ(open_file(dir.path() / "idx_000008.vsst2").get_meta("\xff" "deleted"), le64(1));
  EXPECT_EQ(*store->get_vector(1), std::nullopt);

  ASSERT_TRUE(store->compact());
  EXPECT_EQ(store->level_file_numbers(), (Levels{{}, {9}}));
  // File 4 took part in this merge, so no older copy of vector 1 is left to hide. The key is
  // written as two literals because d and e are hex digits and would be read as part of the
  // escape.
  EXPECT_EQ(open_file(dir.path() / "idx_000009.vsst2").get_meta("\xff" "deleted"), std::nullopt);
  EXPECT_EQ(*store->get_vector(1), std::nullopt);
  EXPECT_EQ(*store->scan_all_vectors(), (Pairs{{2, {2, 0}}, {3, {3, 0}}, {5, {5, 0}}, {6, {6, 0}}, {7, {7, 0}}}));
  const auto codes = store->scan_all_codes();
  // The deletion also removed the code in cluster 5, which was written before it; only the later
  // one in cluster 6 is left.
  ASSERT_EQ(codes->size(), 1u);
  EXPECT_EQ((*codes)[0].cluster_id, 6u);
}

// Rebuilds the directory as a crash could leave it: merge inputs beside their output, a
// half-written temporary file and the file of another store. Opening must take over the live files
// and remove only its own leftovers.
TEST(VectorLsmStoreTest, OpenAdoptsFilesAndClearsWhatACrashLeftBehind) {
  TempDir dir;
  {
    auto store = make_store(dir.path(), small_config(1000, 2));
    ASSERT_TRUE(store->put_vector(1, Vec{1, 0}));
    ASSERT_TRUE(store->flush());
    ASSERT_TRUE(store->put_vector(2, Vec{2, 0}));
    ASSERT_TRUE(store->delete_vector(1));
    ASSERT_TRUE(store->flush());
    // Keep copies of the compaction's inputs, as if the crash came before their removal.
    std::filesystem::copy_file(dir.path() / "idx_000001.vsst2", dir.path() / "keep1");
    // An explicit flush does not merge, so both inputs are still there to copy even though the
    // level limit is 2.
    std::filesystem::copy_file(dir.path() / "idx_000002.vsst2", dir.path() / "keep2");
    ASSERT_TRUE(store->compact());
    ASSERT_TRUE(store->put_vector(3, Vec{3, 0}));
    ASSERT_TRUE(store->put_meta("m", "v"));
    ASSERT_TRUE(store->flush());
    ASSERT_TRUE(store->put_vector(4, Vec{4, 0}));  // never flushed: lost with the store
  }
  // Back under their old names, the inputs again offer vector 1, which was deleted before the
  // merge. Open has to recognise file 3 as their replacement.
  std::filesystem::rename(dir.path() / "keep1", dir.path() / "idx_000001.vsst2");
  std::filesystem::rename(dir.path() / "keep2", dir.path() / "idx_000002.vsst2");
  std::ofstream(dir.path() / "idx_000009.vsst2.tmp") << "half a file";
  std::ofstream(dir.path() / "other_000001.vsst2") << "another store's file";

  auto store = VectorLsmStore::open(dir.path(), "idx", small_config(1000, 2));
  ASSERT_TRUE(store) << store.error().to_string();
  // Vector 1 was deleted and vector 4 never reached a file.
  EXPECT_EQ(*(*store)->scan_all_vectors(), (Pairs{{2, {2, 0}}, {3, {3, 0}}}));
  EXPECT_EQ(*(*store)->get_meta("m"), "v");
  EXPECT_EQ(file_names(dir.path()),
            (std::set<std::string>{"idx_000003.vsst2", "idx_000004.vsst2", "other_000001.vsst2"}));
  // The highest number seen was 9, on the temporary file that open removed, so the next file is
  // 10.
  ASSERT_TRUE((*store)->put_vector(5, Vec{5, 0}));
  ASSERT_TRUE((*store)->flush());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "idx_000010.vsst2"));  // numbering continues after the .tmp

  // Files written for another dimension, metric or code length are refused.
  auto other_metric = small_config();
  other_metric.metric = DistanceMetric::L2;
  const auto refused = VectorLsmStore::open(dir.path(), "idx", other_metric);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(DBError::Kind::InvalidArgument));

  // create() reads nothing and replaces nothing.
  auto fresh = VectorLsmStore::create(dir.path(), "idx", small_config());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->scan_all_vectors()->empty());
  ASSERT_TRUE((*fresh)->put_vector(6, Vec{6, 0}));
  ASSERT_TRUE((*fresh)->flush());
  // The fresh store lists only its own file, yet its number is 11: create() passes over the
  // numbers already in the directory, so it cannot overwrite file 10.
  EXPECT_EQ((*fresh)->level_file_numbers(), (std::vector<std::vector<std::uint64_t>>{{11}}));
}

// Three writers and a thread that keeps flushing and compacting share one store. A threshold of 16
// and a level limit of 2 make the writers flush and merge as well.
TEST(VectorLsmStoreTest, ConcurrentWritersNeverLoseAcknowledgedVectors) {
  TempDir dir;
  auto store = make_store(dir.path(), small_config(16, 2));
  constexpr int kWriters = 3;
  constexpr std::uint64_t kPerWriter = 300;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint64_t i = 0; i < kPerWriter; ++i) {
        // Each writer has its own range, such as 300 to 599 for writer 1, so no write replaces
        // another's and the final count is exact.
        const std::uint64_t id = w * kPerWriter + i;
        if (!store->put_vector(id, Vec{float(id), 1})) failed = true;
        // What this thread wrote is visible from here on, whatever flushes and merges run.
        const auto back = store->get_vector(w * kPerWriter + i / 2);
        // Halving i reads back an older write: at i = 299 it is number 149, which has probably
        // left the buffer by then. A read error and a missing vector both count as failure.
        // Threads only set the flag, which the main thread checks after joining them.
        if (!back || !*back) failed = true;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      if (!store->flush() || !store->compact() || !store->scan_all_vectors()) failed = true;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  const auto all = store->scan_all_vectors();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), kWriters * kPerWriter);
  // The three ranges together cover 0 to 899 without a gap, so entry i must be id i.
  for (std::size_t i = 0; i < all->size(); ++i) EXPECT_EQ((*all)[i], (std::pair<std::uint64_t, Vec>{i, {float(i), 1}}));
}

// ---- randomized comparison with a model ----

struct Model {
  // Ordered by id like the store's scan, so the two can be compared directly as lists.
  std::map<std::uint64_t, Vec> vectors;
  std::map<std::uint64_t, std::pair<std::uint32_t, std::vector<std::uint8_t>>> codes;
  std::map<std::string, std::string> meta;
};

// Compares the store with the model through each read path: the full scan, single lookups, codes
// and metadata. An ASSERT here leaves only this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test too.
void expect_matches(const VectorLsmStore& store, const Model& model, std::uint64_t id_range, int step) {
  const auto all = store.scan_all_vectors();
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(*all, Pairs(model.vectors.begin(), model.vectors.end())) << "step " << step;
  // Covers the whole id range, so ids that were deleted or never written are also checked to be
  // absent.
  for (std::uint64_t id = 0; id < id_range; ++id) {
    const auto got = store.get_vector(id);
    ASSERT_TRUE(got);
    const auto want = model.vectors.find(id);
    ASSERT_EQ(*got, want == model.vectors.end() ? std::nullopt : std::optional<Vec>(want->second))
        << "step " << step << " id " << id;
  }
  const auto codes = store.scan_all_codes();
  ASSERT_TRUE(codes);
  // Runs before the size check so that an extra code is named in the output and not just counted.
  for (const LayerCode& code : *codes) EXPECT_TRUE(model.codes.contains(code.id)) << "step " << step << " extra code " << code.id;
  ASSERT_EQ(codes->size(), model.codes.size()) << "step " << step;
  for (const LayerCode& code : *codes) {
    const auto want = model.codes.find(code.id);
    ASSERT_NE(want, model.codes.end()) << "step " << step << " code " << code.id;
    EXPECT_EQ(code.cluster_id, want->second.first);
    EXPECT_EQ(code.code, want->second.second);
  }
  // Checks only the keys the model knows; an extra key in the store would go unnoticed.
  for (const auto& [key, value] : model.meta) EXPECT_EQ(*store.get_meta(key), value) << "step " << step;
}

// Applies random batches, flushes, merges and reopenings to the store and to a plain model, and
// compares them along the way. The model must predict when the store flushes by itself, as that
// decides what survives a reopening. The seed is fixed, so a failing run can be repeated.
TEST(VectorLsmStoreTest, RandomOperationsMatchAModel) {
  const int steps = std::getenv("ZUDUDOR_STRESS") ? 20000 : 1500;
  constexpr std::uint64_t kIds = 40;
  TempDir dir;
  // With 40 ids, a threshold of 6 and a limit of 2, ids are often overwritten or deleted across
  // several files and levels.
  const VectorLsmConfig config = small_config(6, 2);
  auto store = make_store(dir.path(), config);
  std::mt19937_64 rng(0x5eed);
  // Uniform over 0 to n - 1. n must be at least 1, since 0 would wrap around to the largest 64-bit
  // value.
  const auto pick = [&rng](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };

  Model model;    // everything written
  Model durable;  // what the files hold
  // A set, because writing the same id twice fills only one place in the buffer. Its size has to
  // follow the store's own count exactly, or the flush below is predicted at the wrong step.
  std::set<std::uint64_t> buffered;  // vector ids in the store's current buffer
  for (int step = 0; step < steps; ++step) {
    const std::uint64_t action = pick(100);
    if (action < 60) {
      // A batch of one to three writes.
      VectorWriteBatch batch;
      bool puts_vectors = false;
      for (std::uint64_t n = 1 + pick(3); n > 0; --n) {
        const std::uint64_t id = pick(kIds);
        switch (pick(4)) {
          case 0: {
            // The step number marks the version, so reading an older vector for the same id shows
            // up as a mismatch.
            Vec v{float(pick(1000)), float(step)};
            ASSERT_TRUE(batch.insert_vector("", id, v));
            model.vectors[id] = v;
            buffered.insert(id);
            puts_vectors = true;
            break;
          }
          case 1:
            ASSERT_TRUE(batch.delete_vector("", id));
            model.vectors.erase(id);
            // Deleting a vector takes its code with it, while a code written afterwards stands on
            // its own without a vector.
            model.codes.erase(id);
            // A deleted id no longer counts towards the threshold, although the buffer still has
            // to carry the deletion.
            buffered.erase(id);
            break;
          case 2: {
            const auto cluster = static_cast<std::uint32_t>(pick(5));
            std::vector<std::uint8_t> code{static_cast<std::uint8_t>(step), static_cast<std::uint8_t>(id)};
            ASSERT_TRUE(batch.insert_code("", id, cluster, code));
            model.codes[id] = {cluster, code};
            break;
          }
          default: {
            const std::string key = "k" + std::to_string(pick(6));
            const std::string value = std::to_string(step);
            ASSERT_TRUE(batch.put_meta("", key, value));
            model.meta[key] = value;
          }
        }
      }
      ASSERT_TRUE(store->apply_batch(batch));
      // The count is taken after the whole batch: with 5 ids buffered, a batch that inserts a new
      // one and deletes another ends at 5 and does not flush.
      if (puts_vectors && buffered.size() >= config.flush_threshold) {
        // A flush writes the codes and metadata along with the vectors, so the whole model becomes
        // durable.
        durable = model;
        buffered.clear();
      }
    } else if (action < 75) {
      ASSERT_TRUE(store->flush());
      durable = model;
      buffered.clear();
    } else if (action < 85) {
      // Neither model changes: merging rearranges the files and leaves the buffer unwritten, so
      // durable must stay as it is.
      ASSERT_TRUE(store->compact());
    } else if (action < 95) {
      // Half of the reopenings flush first and lose nothing; the others lose whatever was still
      // buffered.
      if (pick(2) == 0) {
        ASSERT_TRUE(store->flush());
        durable = model;
      }
      // The old store must be gone before open reads and cleans up the same directory.
      store.reset();  // what was never flushed is gone
      model = durable;
      buffered.clear();
      auto reopened = VectorLsmStore::open(dir.path(), "idx", config);
      ASSERT_TRUE(reopened) << reopened.error().to_string();
      store = *reopened;
    } else {
      ASSERT_NO_FATAL_FAILURE(expect_matches(*store, model, kIds, step));
    }
    // Checks at regular steps as well, so a mismatch is caught near the operation that caused it.
    if (step % 50 == 0) {
      ASSERT_NO_FATAL_FAILURE(expect_matches(*store, model, kIds, step));
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_matches(*store, model, kIds, steps));
}

}  // namespace
}  // namespace zududor::engine::vector

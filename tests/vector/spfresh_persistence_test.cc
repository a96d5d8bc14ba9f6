// SPFresh persistence in vector SST files: what a flush writes, a full round trip, and how
// recovery treats damaged or hand-made files.
#include <gtest/gtest.h>

#include "engine/vector/persistence.h"
#include "engine/vector/vector_sst/reader.h"
#include "engine/vector/vector_sst/writer.h"
#include "test_data.h"
#include "vsst_test_util.h"

namespace zududor::engine::vector {
namespace {

using test_util::le32;
using test_util::le64;

// Checks the stored form of an SPFresh index from both ends. Real indexes are flushed to a file,
// which is then inspected through the plain vector SST reader and turned back into an index.
// Damaged input is assembled in memory from hand-made metadata and handed straight to recovery.
// Absent or malformed metadata must give an error text, while a quantizer that does not decode
// still gives a usable but untrained index. This config is the common baseline, so the sizes in
// the hand-made entries are computed for dimension 4.
SpFreshConfig small_config() {
  SpFreshConfig c = SpFreshConfig::defaults_for(4, DistanceMetric::L2);
  c.nlist = 4;
  c.pq.num_centroids = 16;
  c.split_threshold = 30;
  return c;
}

// A file written by the vector SST writer with the given metadata and no blocks.
std::string file_with(std::vector<std::pair<std::string, std::string>> meta) {
  // The sink writes into this string, so it must outlive the writer, and it holds a complete file
  // only after finish(), which is called on an rvalue and uses the writer up.
  std::string bytes;
  vector_sst::StringSink sink(bytes);
  vector_sst::VectorSstV2Writer writer(sink, 4, DistanceMetric::L2, 0);
  for (const auto& [k, v] : meta) writer.add_meta(k, v);
  EXPECT_TRUE(std::move(writer).finish());
  return bytes;
}

// Builds the stats value: a 4-byte list count, three 8-byte counters and the trained byte, 29 in
// all. A size of 28 cuts off the trained byte, and 30 adds a zero after it. The counters 1, 2 and
// 3 differ so that a swapped order would show when they are read back.
std::string stats(std::uint32_t lists, std::uint8_t trained, std::size_t size = 29) {
  std::string s = le32(lists) + le64(1) + le64(2) + le64(3);
  s.push_back(static_cast<char>(trained));
  s.resize(size, '\0');
  return s;
}

class SpFreshPersistenceTest : public ::testing::Test {
 protected:
  test_util::TempDir dir_;
};

TEST_F(SpFreshPersistenceTest, EmptyIndexWritesOnlyConfigAndStats) {
  auto idx = std::move(*SpFreshIndex::create(small_config()));
  const auto path = dir_.path() / "e.vsst2";
  ASSERT_TRUE(flush_spfresh_to_sst(*idx, path));
  // The temporary file must be gone once the flush has succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "e.vsst2.tmp"));
  const std::string bytes = test_util::read_whole_file(path);
  auto reader = vector_sst::VectorSstV2Reader::open(std::make_unique<vector_sst::MemorySource>(bytes), bytes.size());
  ASSERT_TRUE(reader);
  // An untrained, empty index has no centroids, quantizer or id map to store, so just two entries
  // are expected, in this order.
  ASSERT_EQ(reader->metadata().size(), 2u);
  EXPECT_EQ(reader->metadata()[0].first, "spfresh_config");
  EXPECT_EQ(reader->metadata()[1].first, "spfresh_stats");
  // Without a quantizer there are no codes, hence a code length of zero.
  EXPECT_EQ(reader->footer().code_len, 0);
  auto back = recover_spfresh_from_sst(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)->len(), 0u);
  EXPECT_FALSE((*back)->is_trained());
  EXPECT_EQ((*back)->config().to_json(), small_config().to_json());
}

TEST_F(SpFreshPersistenceTest, TrainedIndexRoundTrips) {
  auto idx = std::move(*SpFreshIndex::create(small_config()));
  const auto data = testing::clustered(4600, 4, 5, 21);
  // Only the first 200 vectors shape the centroids and the quantizer; the other 4400 go through
  // the insert path of a trained index.
  for (std::uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  ASSERT_TRUE(idx->train());
  for (std::uint64_t i = 200; i < data.size(); ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  // Removes 419 ids and leaves 4181 vectors, 85 more than the 4096 of the first block, so the file
  // needs a second one.
  for (std::uint64_t i = 0; i < data.size(); i += 11) ASSERT_TRUE(idx->remove(i));
  const auto path = dir_.path() / "t.vsst2";
  ASSERT_TRUE(flush_spfresh_to_sst(*idx, path));
  const std::string bytes = test_util::read_whole_file(path);
  auto reader = vector_sst::VectorSstV2Reader::open(std::make_unique<vector_sst::MemorySource>(bytes), bytes.size());
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->vec_block_handles().size(), 2u);  // 4096 + the rest
  // A code takes one byte per subspace.
  EXPECT_EQ(reader->footer().code_len, small_config().pq.num_sub);

  auto back = recover_from_bytes(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)->len(), idx->len());
  EXPECT_EQ((*back)->counters(), idx->counters());
  EXPECT_EQ((*back)->num_lists(), idx->num_lists());
  EXPECT_TRUE((*back)->check_invariants()) << (*back)->check_invariants().error();
  // Comparing snapshots reaches the inner state: centroids, quantizer bytes, and the postings down
  // to the order of their entries.
  const SpFreshSnapshot a = idx->snapshot_for_persist();
  const SpFreshSnapshot b = (*back)->snapshot_for_persist();
  EXPECT_EQ(a.centroids, b.centroids);
  EXPECT_EQ(a.pq_bytes, b.pq_bytes);
  ASSERT_EQ(a.postings.size(), b.postings.size());
  for (std::size_t p = 0; p < a.postings.size(); ++p) {
    EXPECT_EQ(a.postings[p].first, b.postings[p].first);
    ASSERT_EQ(a.postings[p].second.size(), b.postings[p].second.size());
    for (std::size_t e = 0; e < a.postings[p].second.size(); ++e) {
      EXPECT_EQ(a.postings[p].second[e].id, b.postings[p].second[e].id);
      EXPECT_EQ(a.postings[p].second[e].code, b.postings[p].second[e].code);
    }
  }
  // With the same centroids, codes and vectors the hits must be equal, not merely close.
  for (std::size_t q = 0; q < 10; ++q) EXPECT_EQ(*(*back)->search(data[q], 10, 4), *idx->search(data[q], 10, 4));
}

TEST_F(SpFreshPersistenceTest, TemporaryFileNames) {
  EXPECT_EQ(spfresh_temp_path("/d/idx.vsst2"), std::filesystem::path("/d/idx.vsst2.tmp"));
  // A different extension is replaced, not extended: idx.bin gives idx.vsst2.tmp, the same name as
  // for idx.vsst2.
  EXPECT_EQ(spfresh_temp_path("/d/idx.bin"), std::filesystem::path("/d/idx.vsst2.tmp"));
  auto idx = std::move(*SpFreshIndex::create(small_config()));
  // The parent directories do not exist and the flush does not create them, so it has to fail with
  // a write error.
  const auto missing = dir_.path() / "no" / "such" / "x.vsst2";
  const auto failed = flush_spfresh_to_sst(*idx, missing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("write \"")) << failed.error();
}

TEST_F(SpFreshPersistenceTest, DamagedOrForeignFilesAreErrors) {
  const std::string config = small_config().to_json();
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // a prefix
  };
  // The rows go from an unreadable file to wrong lengths inside one metadata value. The truncated
  // id map announces 3 pairs of 12 bytes, so it needs 44 bytes with its count, but holds 2 pairs
  // in 32 bytes. The short centroids announce 8 floats, as 2 lists of dimension 4 need, but carry
  // 12 bytes, which is 3 floats.
  const Case cases[] = {
      {"not a file", "garbage", "open VectorSstV2: "},
      {"no config", file_with({{"spfresh_stats", stats(0, 0)}}), "missing spfresh_config metadata"},
      {"bad config", file_with({{"spfresh_config", "{}"}, {"spfresh_stats", stats(0, 0)}}), "deserialize config: "},
      {"no stats", file_with({{"spfresh_config", config}}), "missing spfresh_stats metadata"},
      {"short stats", file_with({{"spfresh_config", config}, {"spfresh_stats", stats(0, 0, 28)}}),
       "stats metadata too short"},
      {"short id map", file_with({{"spfresh_config", config}, {"spfresh_stats", stats(0, 0)}, {"spfresh_id_map", "1234567"}}),
       "id_map too short"},
      {"truncated id map",
       file_with({{"spfresh_config", config}, {"spfresh_stats", stats(0, 0)},
                  {"spfresh_id_map", le64(3) + le64(1) + le32(0) + le64(2) + le32(0)}}),
       "id_map truncated"},
      // Trained with 2 lists but centroids for less than one: Corruption, not a crash.
      {"short centroids",
       file_with({{"spfresh_config", config}, {"spfresh_stats", stats(2, 1)},
                  {"spfresh_centroids", le64(8) + std::string(12, '\0')}}),
       "Corruption: "},
  };
  for (const Case& c : cases) {
    auto got = recover_from_bytes(c.bytes);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().starts_with(c.error)) << c.what << ": " << got.error();
  }
  // Centroids that fit, next to a quantizer that does not decode: an untrained index.
  auto no_pq = recover_from_bytes(file_with({{"spfresh_config", config}, {"spfresh_stats", stats(2, 1)},
                                             {"spfresh_pq", "x"}, {"spfresh_centroids", le64(8) + std::string(32, '\0')}}));
  // The 32 zero bytes are exactly 2 lists of 4 floats, which leaves the quantizer as the only
  // defect, and that is no error.
  ASSERT_TRUE(no_pq) << no_pq.error();
  EXPECT_FALSE((*no_pq)->is_trained());
  // A usable quantizer next to short centroids is Corruption.
  auto idx = std::move(*SpFreshIndex::create(small_config()));
  for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(idx->insert(i, {float(i), 1, 2, 3}));
  ASSERT_TRUE(idx->train());
  // The optional holds a value because the index has just been trained. These bytes decode, so
  // recovery gets as far as checking the centroids.
  const std::string pq = *idx->snapshot_for_persist().pq_bytes;
  auto corrupt = recover_from_bytes(file_with({{"spfresh_config", config}, {"spfresh_stats", stats(2, 1)},
                                               {"spfresh_pq", pq},
                                               {"spfresh_centroids", le64(8) + std::string(12, '\0')}}));
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().starts_with("Corruption: ")) << corrupt.error();
  // Stats of 30 bytes are read; a trained byte of 2 is not trained.
  auto lenient = recover_from_bytes(file_with({{"spfresh_config", config}, {"spfresh_stats", stats(2, 2, 30)}}));
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_FALSE((*lenient)->is_trained());
  // These are the counters that stats() writes, in the same order; they are kept although the
  // index is untrained.
  EXPECT_EQ((*lenient)->counters(), (SpFreshCounters{1, 2, 3}));
}

TEST(SpFreshDecodeTest, CountedValues) {
  // The count says 10 but only four floats follow, so the four present are returned and no error
  // is raised.
  EXPECT_EQ(decode_f32_slice(le64(10) + test_util::f32(1) + test_util::f32(2) + test_util::f32(3) + test_util::f32(4)),
            (std::vector<float>{1, 2, 3, 4}));
  // Seven bytes cannot hold the 8-byte count, which yields an empty result.
  EXPECT_TRUE(decode_f32_slice("1234567").empty());
  // Two pairs are announced and present; the bytes after them are ignored.
  auto map = decode_id_map(le64(2) + le64(5) + le32(1) + le64(6) + le32(2) + "extra");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{5, 1}, {6, 2}}));
  // A huge count is only as long as the bytes hold.
  EXPECT_EQ(decode_id_map(le64(~0ull) + le64(5) + le32(1)).error(), "id_map truncated");
}

}  // namespace
}  // namespace zududor::engine::vector

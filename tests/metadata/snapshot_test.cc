// The snapshot payload and file format, and the file store: retention, loading the newest
// intact snapshot, setting unreadable ones aside, refusing to load when none is intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>

#include "common/readdir_fault.h"
#include "metadata/snapshot_file.h"
#include "metadata/state_codec.h"
#include "metadata/store.h"
#include "temp_dir.h"
#include "test_records.h"

namespace zududor::metadata {
namespace {

namespace fs = std::filesystem;

// Turns pairs of hex digits into raw bytes, so "DA" becomes the single byte 0xDA and "00" a real
// zero byte inside the string. A lone digit at the end is dropped, and std::stoi throws on a pair
// that does not start with a hex digit.
std::string hex(std::string_view hex_digits) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex_digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex_digits.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Copies the eight bytes of the integer as they lie in memory. The expected images therefore match
// on a little-endian host, where u64le(2) is 02 followed by seven zero bytes.
std::string u64le(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// A string is an 8-byte length followed by its bytes, without a terminator: text("cf_user") takes
// 8 + 7 = 15 bytes.
std::string text(std::string_view s) { return u64le(s.size()) + std::string(s); }

// A catalogue with something in every map.
MetadataState busy_state() {
  MetadataState s;
  // Every shape of shard record the codec carries, the ids the catalogue never hands out
  // included, put in place as a decoded snapshot would.
  for (const ShardInfo& shard : fixtures::sample_shards()) s.shards.emplace(shard.id, shard);
  // The shards above went straight into the map, past apply_op, so the id counter is set by hand.
  // The largest 64-bit value also checks that the codec carries the full width.
  s.next_shard_id = std::numeric_limits<std::uint64_t>::max();
  // Direct insertion leaves the index without these shards. It has to be built here because the
  // round-trip test compares this state with a decoded one whose index was rebuilt.
  s.rebuild_shard_index();
  (void)s.apply_op(ops::RegisterNode{NodeInfo{4, "n4:1", "n4:2"}});
  (void)s.apply_op(ops::CreateColumnFamily{"logs", 9, {}, 200});
  for (const auto& v : fixtures::sample_vector_indexes()) (void)s.apply_op(ops::CreateVectorIndex{v});
  for (const auto& g : fixtures::sample_graph_indexes()) (void)s.apply_op(ops::CreateGraphIndex{g});
  for (const auto& b : fixtures::sample_branches()) (void)s.apply_op(ops::CreateBranch{b});
  for (const auto& w : fixtures::sample_watches()) (void)s.apply_op(ops::RegisterWatch{w});
  return s;
}

// Pins the exact bytes of an empty catalogue, so a change of field order, width or default shows
// up here even when encoder and decoder still agree with each other.
TEST(SnapshotFormat, InitialStateGolden) {
  // The name stands twice, first as the map key and then inside the record. The four bytes after
  // it are the family id, the same id that keys cf_names below. This entry takes 17 + 17 + 4 + 8 +
  // 1 = 47 bytes.
  const std::string cf_system = text("cf_system") + text("cf_system") + std::string(4, '\0') + u64le(0) + '\0';
  const std::string cf_user = text("cf_user") + text("cf_user") + hex("01000000") + u64le(0) + '\x01';
  const std::string expected_payload = u64le(0)                                          // shards
                                       + u64le(2) + cf_system + cf_user                  // column families
                                       + u64le(2) + hex("00000000") + text("cf_system")  // cf_names
                                       + hex("01000000") + text("cf_user")               //
                                       + u64le(0) + u64le(1)                             // nodes, next_shard_id
                                       + u64le(0) + u64le(0)                             // vector, graph indexes
                                       + u64le(0) + u64le(1)                             // branches, next_branch_id
                                       + u64le(0) + u64le(1);                            // watches, next_watch_id
  const std::string payload = encode_state(MetadataState());
  // Shards 8, families 8 + 47 + 43, cf_names 8 + 21 + 19, and eight more 8-byte counts and
  // counters make 218.
  ASSERT_EQ(payload.size(), 218u);
  EXPECT_EQ(payload, expected_payload);

  const std::string file = encode_snapshot_file(0, 0, payload);
  // A file is a 32-byte header, the payload and a 4-byte checksum: 32 + 218 + 4 = 254.
  ASSERT_EQ(file.size(), 254u);
  // The header holds the magic (4 bytes), version (4), index (8), term (8) and payload length (8).
  // The length 0xDA is 218.
  EXPECT_EQ(file.substr(0, 32), hex("4D51534E" "01000000" "0000000000000000" "0000000000000000" "DA00000000000000"));
  EXPECT_EQ(file.substr(32, 218), payload);
  EXPECT_EQ(file.substr(250), hex("81998011"));  // zlib CRC-32 0x11809981

  auto decoded = decode_snapshot_file(file);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->payload, payload);
  auto state = decode_state(decoded->payload);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, MetadataState());
}

TEST(SnapshotFormat, PayloadRoundTripAndDamage) {
  const MetadataState s = busy_state();
  const std::string payload = encode_state(s);
  auto back = decode_state(payload);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The index is not part of the payload and decode_state leaves it empty. A caller has to rebuild
  // it before looking up shards or comparing states, as the next step does.
  EXPECT_TRUE(back->shard_index.empty());
  back->rebuild_shard_index();
  EXPECT_EQ(*back, s);
  // A type above 127 must come back as 200 and not as a negative number.
  EXPECT_EQ(back->column_families.at("logs").cf_type, 200);
  EXPECT_EQ(decode_state(payload + "extra").value().shards, s.shards);  // trailing bytes ignored

  // Leader terms travel after everything else, so a payload without them reads as before and
  // one with them keeps them.
  MetadataState with_terms = s;
  ASSERT_TRUE(with_terms.apply_op(ops::UpdateShardLeader{s.shards.begin()->first, 2, 6}));
  const std::string longer = encode_state(with_terms);
  // The 24 bytes include the count itself, which shows that a catalogue without terms writes no
  // count at all. Otherwise the growth would be 16.
  EXPECT_EQ(longer.size(), encode_state(s).size() + 24);  // count, shard id, term
  auto terms = decode_state(longer);
  ASSERT_TRUE(terms.has_value()) << terms.error();
  terms->rebuild_shard_index();
  EXPECT_EQ(*terms, with_terms);
  EXPECT_TRUE(decode_state(payload).value().leader_terms.empty());

  // Cut anywhere, the payload fails: never a partial catalogue.
  for (std::size_t n = 0; n < payload.size(); ++n) {
    // The sweep needs a payload without leader terms. Cutting exactly the last 24 bytes off
    // `longer` would leave a complete payload of the older shape, which decodes.
    EXPECT_FALSE(decode_state(std::string_view(payload).substr(0, n)).has_value()) << n;
  }
  // A ShardStatus index of 5 in the one shard of a small catalogue.
  MetadataState one;
  (void)one.apply_op(ops::CreateShard{ShardInfo{1, "c", "", "", 1, {}, ShardStatus::Normal, 0}});
  std::string bad = encode_state(one);
  // The sum is 65, the low byte of the status index. It holds only for this record: "c" takes 8 +
  // 1 bytes, both keys are empty, and the empty replica list is just its count. A longer key or
  // one replica would move the status.
  bad[8 + 8 + 8 + 9 + 8 + 8 + 8 + 8] = 5;  // count, key, id, cf, keys, leader, replicas
  EXPECT_EQ(decode_state(bad).error(), "invalid value: integer `5`, expected variant index 0 <= i < 5");
  // A map count beyond the input is refused before anything is allocated.
  EXPECT_EQ(decode_state(hex("ffffffffffffff7f")).error(), "unexpected end of input");
}

// Each image damages one part of a valid 254-byte file, and the exact message shows which check
// refused it. A change to the order of the checks can alter the message for an image that breaks
// more than one rule.
TEST(SnapshotFormat, FileChecks) {
  const std::string good = encode_snapshot_file(7, 3, encode_state(MetadataState()));
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string bad_version = good;
  bad_version[4] = 2;
  std::string bad_crc = good;
  // Bytes 250 to 253 are the stored checksum. The computed value in the message differs from the
  // one in InitialStateGolden although the payload is the same. Only index and term changed, so
  // the checksum covers header fields as well.
  bad_crc.replace(250, 4, std::string(4, '\0'));
  const std::pair<std::string, std::string> cases[] = {
      {good.substr(0, 35), "snapshot too small: 35 bytes"},
      {std::string(), "snapshot too small: 0 bytes"},
      {bad_magic, "bad snapshot magic"},
      {bad_version, "unsupported snapshot version: 2"},
      {good + "x", "snapshot size mismatch: expected 254, got 255"},
      {good.substr(0, 253), "snapshot size mismatch: expected 254, got 253"},
      {bad_crc, "snapshot CRC mismatch: stored=0x0, computed=0x232964b4"},
  };
  for (const auto& [image, message] : cases) EXPECT_EQ(decode_snapshot_file(image).error(), message);
  // A length that wraps around 2^64 is a size mismatch, not a read past the end.
  std::string wrap = good;
  // The length field becomes 2^64 - 11, and adding the 36 bytes of header and checksum wraps to
  // 25. A wrapped sum is at most 35, below the smallest accepted file, so it cannot match a real
  // size.
  wrap.replace(24, 8, u64le(~std::uint64_t{0} - 10));
  EXPECT_EQ(decode_snapshot_file(wrap).error(), "snapshot size mismatch: expected 25, got 254");
  auto ok = decode_snapshot_file(good);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->index, 7u);
  EXPECT_EQ(ok->term, 3u);
}

TEST(SnapshotFormat, FileNames) {
  // Names are padded to 20 digits, the width of the largest 64-bit value, so sorting them as text
  // also sorts them by index.
  EXPECT_EQ(snapshot_file_name(42), "snapshot_00000000000000000042.bin");
  EXPECT_EQ(snapshot_temp_name(42), "snapshot_00000000000000000042.tmp");
  EXPECT_EQ(snapshot_file_name(~std::uint64_t{0}), "snapshot_18446744073709551615.bin");
  // Parsing is looser than naming: padding may be missing and a leading plus is accepted. A value
  // past 2^64 - 1 is refused instead of wrapping to a small index, and the .tmp and .unreadable
  // endings keep such files out of the snapshots.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"snapshot_00000000000000000042.bin", 42},
      {"snapshot_7.bin", 7},
      {"snapshot_+7.bin", 7},
      {"snapshot_18446744073709551615.bin", ~std::uint64_t{0}},
      {"snapshot_18446744073709551616.bin", std::nullopt},
      {"snapshot_-7.bin", std::nullopt},
      {"snapshot_.bin", std::nullopt},
      {"snapshot_+.bin", std::nullopt},
      {"snapshot_7.tmp", std::nullopt},
      {"snapshot_7.bin.unreadable", std::nullopt},
      {"snapshot_ 7.bin", std::nullopt},
      {"snapshot_7x.bin", std::nullopt},
      {"snapshot.bin", std::nullopt},
  };
  for (const auto& [name, index] : cases) EXPECT_EQ(parse_snapshot_file_name(name), index) << name;
}

// Gives each test its own directory with an open store. Tests use save() for the normal path with
// its retention, and write_raw() to plant files the store would not write itself.
class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests may use store_ without checking
  // it.
  void SetUp() override {
    auto opened = FileMetadataStore::open(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store_ = *opened;
  }

  std::vector<std::uint64_t> indexes() const {
    std::vector<std::uint64_t> out;
    for (const auto& entry : store_->list_snapshots()) out.push_back(entry.index);
    return out;
  }
  // Writes directly under the given name, replacing an old file and triggering no retention. The
  // temporary stream closes at the end of the statement, so the bytes are in the file before the
  // next store call.
  void write_raw(std::string_view name, std::string_view bytes) const {
    std::ofstream(store_->dir() / name, std::ios::binary) << bytes;
  }
  // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
  void save(std::uint64_t index, const MetadataState& state, std::uint64_t term = 1) {
    auto saved = store_->save_snapshot(index, term, state);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }
  static MetadataState with_node(std::uint64_t id) {
    MetadataState s;
    (void)s.apply_op(ops::RegisterNode{NodeInfo{id, "d", "r"}});
    return s;
  }

  // Declared before store_, so it is created first and destroyed after the store that works inside
  // it.
  fixtures::TempDir dir_;
  std::shared_ptr<FileMetadataStore> store_;
};

TEST_F(StoreTest, RetentionKeepsTheTwoNewest) {
  EXPECT_EQ(store_->dir(), dir_.path() / "metadata");
  save(1, with_node(1));
  save(2, with_node(2));
  save(3, with_node(3));
  EXPECT_EQ(indexes(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_TRUE(fs::exists(store_->dir() / "snapshot_00000000000000000003.bin"));
  EXPECT_EQ(fs::file_size(store_->dir() / "snapshot_00000000000000000003.bin"),
            kSnapshotOverhead + encode_state(with_node(3)).size());
  for (const auto& entry : fs::directory_iterator(store_->dir())) {
    EXPECT_EQ(entry.path().extension(), ".bin") << entry.path();  // no temporary file left
  }
}

TEST_F(StoreTest, SavingNeverRemovesTheFileJustWritten) {
  save(8, with_node(8));
  save(9, with_node(9));
  save(5, with_node(5));  // lower than what the directory holds
  // Retention keeps the two highest indexes, 8 and 9, plus the file just written. The next save
  // drops 5, which is then neither.
  EXPECT_EQ(indexes(), (std::vector<std::uint64_t>{5, 8, 9}));
  save(6, with_node(6));
  EXPECT_EQ(indexes(), (std::vector<std::uint64_t>{6, 8, 9}));
}

TEST_F(StoreTest, LoadsTheNewestIntactSnapshotAndSetsDamagedOnesAside) {
  // An empty directory is a success without a snapshot, distinct from the error given when files
  // exist but none can be read.
  auto none = store_->load_latest_snapshot();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  MetadataState routed;
  ASSERT_TRUE(routed.apply_op(ops::CreateShard{ShardInfo{4, "c", "", "", 1, {1}, ShardStatus::Normal, 2}}));
  save(1, routed, 3);
  save(2, with_node(2));
  std::string image = encode_snapshot_file(2, 1, encode_state(with_node(2)));
  // Byte 40 lies eight bytes into the payload. Flipping one bit keeps magic, version and size
  // right, so it is the checksum that must catch it.
  image[40] ^= 1;
  write_raw("snapshot_00000000000000000002.bin", image);

  auto loaded = store_->load_latest_snapshot();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->index, 1u);
  EXPECT_EQ((*loaded)->term, 3u);
  EXPECT_EQ((*loaded)->state, routed);
  ASSERT_NE((*loaded)->state.find_shard("c", "k"), nullptr);  // index rebuilt
  // The damaged file no longer stands ahead of the good one, and is kept for inspection.
  EXPECT_EQ(indexes(), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(fs::exists(store_->dir() / "snapshot_00000000000000000002.bin.unreadable"));
  // Index 2 can be saved again because the damaged file gave up its name. The set-aside file does
  // not count toward retention either: 1 is removed and 2 and 3 stay.
  save(2, with_node(5));
  save(3, with_node(6));
  EXPECT_EQ(indexes(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_TRUE(fs::exists(store_->dir() / "snapshot_00000000000000000002.bin.unreadable"));
}

TEST_F(StoreTest, UndecodablePayloadIsSkippedLikeADamagedFile) {
  save(1, with_node(1));
  MetadataState one;
  ASSERT_TRUE(one.apply_op(ops::CreateShard{ShardInfo{1, "c", "", "", 1, {}, ShardStatus::Normal, 0}}));
  std::string payload = encode_state(one);
  payload[8 + 8 + 8 + 9 + 8 + 8 + 8 + 8] = 5;  // ShardStatus 5
  // The checksum is computed over the altered payload and therefore matches. The file passes every
  // format check and fails only in decode_state.
  write_raw("snapshot_2.bin", encode_snapshot_file(2, 1, payload));
  auto loaded = store_->load_latest_snapshot();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->index, 1u);
}

TEST_F(StoreTest, RefusesToLoadWhenSnapshotsExistButNoneIsIntact) {
  const std::string image = encode_snapshot_file(1, 1, encode_state(busy_state()));
  // One byte short fails the size check, while the 7 bytes of "garbage" are below the minimum
  // size.
  write_raw("snapshot_1.bin", image.substr(0, image.size() - 1));
  write_raw("snapshot_2.bin", "garbage");
  auto loaded = store_->load_latest_snapshot();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(),
            "2 snapshot file(s) in " + store_->dir().string() + " and none of them is readable");
  // If the files were set aside here, the next load would see an empty directory and report
  // success with no snapshot, hiding the loss.
  EXPECT_EQ(indexes(), (std::vector<std::uint64_t>{1, 2}));  // nothing moved or removed
}

TEST_F(StoreTest, TruncationAtEveryOffsetNeverLoadsAPartialState) {
  const MetadataState state = busy_state();
  const std::string image = encode_snapshot_file(9, 2, encode_state(state));
  // The cut file is the only snapshot in the directory, so there is nothing to fall back to and
  // each length must give an error, including the empty file at 0.
  for (std::size_t n = 0; n < image.size(); ++n) {
    write_raw("snapshot_9.bin", image.substr(0, n));
    EXPECT_FALSE(store_->load_latest_snapshot().has_value()) << n;
  }
  write_raw("snapshot_9.bin", image);
  auto loaded = store_->load_latest_snapshot();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->state, state);
  // With an intact older snapshot, a torn newest one falls back to it.
  save(10, with_node(10));
  write_raw("snapshot_11.bin", image.substr(0, image.size() / 2));
  auto fallback = store_->load_latest_snapshot();
  ASSERT_TRUE(fallback.has_value() && fallback->has_value());
  EXPECT_EQ((*fallback)->index, 10u);
}

TEST_F(StoreTest, NameDecidesTheOrderAndTheHeaderTheIndex) {
  // The name says 5 and the header says 99. Loading picks the file by the number in its name, then
  // reports the index from the header.
  write_raw("snapshot_5.bin", encode_snapshot_file(99, 4, encode_state(with_node(5))));
  write_raw("snapshot_+3.bin", encode_snapshot_file(3, 4, encode_state(with_node(3))));
  write_raw("snapshot_5.tmp", "left by a failed save");
  EXPECT_EQ(indexes(), (std::vector<std::uint64_t>{3, 5}));
  auto loaded = store_->load_latest_snapshot();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->index, 99u);
  EXPECT_TRUE((*loaded)->state.nodes.contains(5));
}

TEST_F(StoreTest, SnapshotDataAndPurge) {
  EXPECT_FALSE(store_->get_snapshot_data().value().has_value());
  for (std::uint64_t i : {3, 4}) save(i, with_node(i));
  // Written raw because saving would prune to two files; the purge below needs 3, 4, 5 and 6
  // together. The bound is exclusive, so purging before 5 keeps 5.
  write_raw("snapshot_5.bin", encode_snapshot_file(5, 7, encode_state(with_node(5))));
  write_raw("snapshot_6.bin", encode_snapshot_file(6, 7, encode_state(with_node(6))));
  auto data = store_->get_snapshot_data();
  ASSERT_TRUE(data.has_value() && data->has_value());
  EXPECT_EQ((*data)->index, 6u);
  EXPECT_EQ((*data)->term, 7u);
  EXPECT_EQ((*data)->payload, encode_state(with_node(6)));

  ASSERT_TRUE(store_->purge_snapshots_before(5).has_value());
  EXPECT_EQ(indexes(), (std::vector<std::uint64_t>{5, 6}));

  // A damaged newest file is an error; older intact files are not tried.
  write_raw("snapshot_6.bin", "bad");
  EXPECT_EQ(store_->get_snapshot_data().error(), "snapshot too small: 3 bytes");
}

TEST_F(StoreTest, ListingSkipsAnUnreadableEntryAndKeepsTheOthers) {
  const std::vector<std::uint64_t> all = {3, 5, 7, 9};
  // The content "x" is no valid snapshot, which does not matter here: listing goes by file name
  // and does not check the content.
  for (const std::uint64_t index : all) write_raw(snapshot_file_name(index), "x");
  {
    // The first read of the directory fails and loses one entry.
    const auto fault = fault_injection::ReaddirFault::arm({store_->dir(), 0, 1, true});
    const std::vector<std::uint64_t> listed = indexes();
    EXPECT_EQ(listed.size(), all.size() - 1) << "the entries after the unreadable one are listed";
    // Directory order is unspecified, so the test cannot know which entry is lost. It checks the
    // count and that the rest is a subset; std::includes needs both ranges sorted.
    EXPECT_TRUE(std::includes(all.begin(), all.end(), listed.begin(), listed.end()));
  }
  EXPECT_EQ(indexes(), all);
}

TEST_F(StoreTest, MissingDirectory) {
  fs::remove_all(store_->dir());
  EXPECT_TRUE(store_->list_snapshots().empty());
  auto loaded = store_->load_latest_snapshot();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  // Saving does not recreate the directory, so a missing one surfaces as an error to the caller.
  auto saved = store_->save_snapshot(1, 1, MetadataState());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "IO error: No such file or directory");
}

TEST(Store, OpenFailsWhenTheDirectoryCannotBeCreated) {
  fixtures::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // The parent path is a regular file, so no directory can be made below it, whatever the user's
  // permissions.
  auto opened = FileMetadataStore::open(dir.path() / "file");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().find("metadata"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace zududor::metadata

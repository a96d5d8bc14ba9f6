// The manifest file and CURRENT: writing, reopening for append, torn tails and damage.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/version/current.h"
#include "engine/version/manifest_reader.h"
#include "engine/version/manifest_writer.h"
#include "engine/wal/format.h"
#include "engine/wal/wal_file.h"
#include "sst_test_util.h"

namespace zududor::engine::version {
namespace {

using sst::testing::read_file;
using sst::testing::TempDir;
using sst::testing::write_file;

// Builds the edit that adds a family. The type stays at its default, so a test that needs a graph
// family sets cf_type itself.
VersionEdit cf_add(std::uint32_t id, std::string name) {
  VersionEdit edit;
  edit.cf_id = id;
  edit.is_cf_add = true;
  edit.cf_name = std::move(name);
  return edit;
}

VersionEdit counters(std::uint64_t next_file) {
  VersionEdit edit;
  edit.next_file = next_file;
  return edit;
}

// Returns the raw payloads in file order without decoding them, so tests can compare them byte for
// byte with encode_version_edit. An empty optional from the reader marks the end of the log. The
// damage report is copied only after the loop, once the whole file has been read.
std::vector<std::string> read_records(const std::filesystem::path& path, wal::WalDamage* damage = nullptr) {
  auto source = wal::WalFileSource::open(path);
  EXPECT_TRUE(source);
  wal::WalReader reader(std::move(*source));
  std::vector<std::string> records;
  for (;;) {
    auto record = reader.next_record();
    EXPECT_TRUE(record) << record.error().to_string();
    if (!record || !*record) break;
    records.push_back(std::move(**record));
  }
  if (damage) *damage = reader.damage();
  return records;
}

// Keeps what a replay produced, including after a failure, so a test can look at the status, the
// rebuilt state and the length of the intact part together.
struct Replayed {
  Status status;
  ReplayContext context;
  std::uint64_t valid_length = 0;
};

// Has static lifetime because it is the default argument of replay, whose result must not outlive
// the operator map.
const MergeOperatorMap kNoOperators;

// `operators` must outlive the result.
Replayed replay(const std::filesystem::path& path, const MergeOperatorMap& operators = kNoOperators) {
  Replayed out{{}, ReplayContext(operators, nullptr)};
  auto reader = ManifestReader::open(path);
  EXPECT_TRUE(reader);
  out.status = reader->replay(out.context);
  // Read after the replay, since the intact length is known only once the records have been
  // walked. It is the value to pass to open_existing before appending again.
  out.valid_length = reader->valid_length();
  return out;
}

TEST(ManifestTest, NewManifestCreatesDirectoriesAndEveryRecordIsInTheFile) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so opening the writer has to create both levels.
  const auto path = dir / "a" / "b" / "MANIFEST-000001";
  auto writer = ManifestWriter::open(path);
  ASSERT_TRUE(writer) << writer.error().to_string();
  ASSERT_TRUE(writer->add_record(cf_add(0, "cf_system")));
  ASSERT_TRUE(writer->add_record(counters(5)));
  // add_record hands the bytes to the file at once: a reader sees them while the writer is open.
  EXPECT_EQ(read_records(path), (std::vector<std::string>{encode_version_edit(cf_add(0, "cf_system")),
                                                           encode_version_edit(counters(5))}));
  EXPECT_EQ(writer->length(), std::filesystem::file_size(path));

  // Opening anew truncates.
  ASSERT_TRUE(ManifestWriter::open(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(ManifestTest, ReopenedManifestStaysAlignedWithItsBlocks) {
  TempDir dir;
  const auto path = dir / "MANIFEST-000001";
  // One record of 39986 bytes fills the first block (7 + 32761) and 7232 bytes of the second.
  const std::string big(39986, 'x');
  {
    auto writer = ManifestWriter::open(path);
    ASSERT_TRUE(writer);
    // The encoding adds 10 bytes to this name, so a name of 39976 bytes gives a record of 39986.
    // The next assertion guards that figure, because the block arithmetic below depends on it.
    VersionEdit edit = cf_add(3, big.substr(0, 39986 - 10));
    ASSERT_EQ(encode_version_edit(edit).size(), big.size());
    ASSERT_TRUE(writer->add_record(edit));
  }
  ASSERT_EQ(std::filesystem::file_size(path), 40000u);
  ASSERT_EQ(40000 % wal::kBlockSize, 7232u);

  // The writer needs the existing length to know where it stands inside a block. Here it resumes
  // at offset 7232 of the second block; if it counted from zero, it would split records at places
  // where the reader expects no boundary.
  auto writer = ManifestWriter::open_existing(path, 40000);
  ASSERT_TRUE(writer) << writer.error().to_string();
  EXPECT_EQ(writer->length(), 40000u);
  // Enough records to cross into the next block.
  for (std::uint32_t i = 0; i < 30; ++i) ASSERT_TRUE(writer->add_record(cf_add(i, std::string(1000, 'n'))));
  // The second block has 32768 - 7232 = 25536 bytes left, and 30 records with names of 1000 bytes
  // take more than 30000, so at least one append meets the block boundary at 65536.
  ASSERT_GT(writer->length(), 2 * wal::kBlockSize);
  wal::WalDamage damage;
  const auto records = read_records(path, &damage);
  // The big record comes first, followed by the 30 appended ones, so index 1 is the first append
  // and index 30 the last.
  ASSERT_EQ(records.size(), 31u);
  EXPECT_EQ(records[1], encode_version_edit(cf_add(0, std::string(1000, 'n'))));
  EXPECT_EQ(records[30], encode_version_edit(cf_add(29, std::string(1000, 'n'))));
  EXPECT_EQ(damage.mid_log_regions, 0u);
  EXPECT_FALSE(damage.torn_tail);
}

TEST(ManifestTest, TornTailIsTheEndAndIsCutBeforeTheNextAppend) {
  TempDir dir;
  const auto path = dir / "MANIFEST-000001";
  {
    auto writer = ManifestWriter::open(path);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_record(cf_add(0, "cf_system")));
    ASSERT_TRUE(writer->add_record(counters(7)));
    ASSERT_TRUE(writer->add_record(counters(8)));
  }
  const std::string whole = read_file(path);
  // Offset where the third record starts. Subtracting a single header is right because this small
  // record lies in the first block as one fragment.
  const std::uint64_t two_records = whole.size() - encode_version_edit(counters(8)).size() - wal::kHeaderSize;

  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string big_record(50000, 'r');  // a record spanning blocks, cut after its first fragment
  std::string fragmented;
  {
    // Starts again from the two intact records and appends one that needs more than a block. The
    // cut at kBlockSize + 100 keeps its first fragment whole and leaves only 93 payload bytes of
    // the second, after the 7 byte header.
    write_file(path, whole.substr(0, two_records));
    auto writer = ManifestWriter::open_existing(path, two_records);
    ASSERT_TRUE(writer);
    VersionEdit edit = cf_add(4, big_record);
    ASSERT_TRUE(writer->add_record(edit));
    fragmented = read_file(path).substr(0, wal::kBlockSize + 100);
  }
  // Each case leaves the first two records intact and spoils only what follows: a shortened
  // record, 4 of the 7 header bytes, a changed last byte, zero filling, or a record that lacks its
  // end.
  const Case cases[] = {
      {"payload cut", whole.substr(0, whole.size() - 3)},
      {"header cut", whole.substr(0, two_records + 4)},
      {"damaged last fragment", whole.substr(0, whole.size() - 1) + "\x7f"},
      {"trailing zeros", whole.substr(0, two_records) + std::string(100, '\0')},
      {"record cut after its first fragment", fragmented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.bytes);
    Replayed replayed = replay(path);
    ASSERT_TRUE(replayed.status) << replayed.status.error().to_string();
    // The value 7 comes from the second record. A result of 8 would mean that the spoiled third
    // record had been applied.
    EXPECT_EQ(replayed.context.next_file, 7u);
    EXPECT_EQ(replayed.context.column_families.size(), 1u);
    // In the fragmented case this also shows that an intact first fragment does not count: the
    // valid length ends at the last complete record, not at the last readable fragment.
    EXPECT_EQ(replayed.valid_length, two_records);

    // Opening at the valid length cuts the tail off before anything is written. Without the cut,
    // the leftover bytes would sit in front of the new record and turn a harmless torn tail into
    // damage in the middle of the log.
    auto writer = ManifestWriter::open_existing(path, replayed.valid_length);
    ASSERT_TRUE(writer);
    EXPECT_EQ(std::filesystem::file_size(path), two_records);
    ASSERT_TRUE(writer->add_record(counters(9)));
    // The appended record follows the intact ones with nothing in between: no damage at all.
    wal::WalDamage damage;
    const auto records = read_records(path, &damage);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2], encode_version_edit(counters(9)));
    EXPECT_EQ(damage.mid_log_regions, 0u);
    EXPECT_FALSE(damage.torn_tail);
  }
}

TEST(ManifestTest, DamageBeforeIntactRecordsFailsTheReplay) {
  // Damage that an intact record follows means a record inside the manifest was lost (a
  // damaged fragment costs the rest of its block, so the intact record lies in a later block).
  TempDir dir;
  const auto path = dir / "MANIFEST-000001";
  {
    auto writer = ManifestWriter::open(path);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_record(cf_add(0, "cf_system")));
    while (writer->length() < wal::kBlockSize + 100) ASSERT_TRUE(writer->add_record(counters(7)));
  }
  std::string bytes = read_file(path);
  // Flips one bit in the third payload byte. The header stays as it was, so the fragment can still
  // be located but no longer matches it.
  bytes[wal::kHeaderSize + 2] ^= 0x01;  // inside the first record's payload
  write_file(path, bytes);
  const Replayed replayed = replay(path);
  ASSERT_FALSE(replayed.status);
  EXPECT_EQ(replayed.status.error().kind(), DBError::Kind::Corruption);
  // The reported loss is the whole first block of 32768 bytes, although a single bit changed,
  // because reading resumes only at the next block.
  EXPECT_EQ(replayed.status.error().message(),
            fmt::format("manifest damaged at offset 0: {} bytes lost before later records", wal::kBlockSize));
}

// Writes a manifest holding `records` as they are.
void write_manifest(const std::filesystem::path& path, const std::vector<std::string>& records) {
  auto writer = ManifestWriter::open(path);
  ASSERT_TRUE(writer);
  auto sink = wal::WalFileSink::open_for_append(path, 8192);
  ASSERT_TRUE(sink);
  // The framing writer takes ownership of the sink in the next line, so this plain pointer is kept
  // for the final sync. It is valid only while `framing` lives.
  wal::WalFileSink* file = sink->get();
  wal::WalWriter framing(std::move(*sink), 0);
  for (const std::string& record : records) ASSERT_TRUE(framing.append(record));
  ASSERT_TRUE(file->sync());
}

// Declines every merge. The tests only compare which operator object a family received, so the
// results do not matter.
struct NoMerge final : MergeOperator {
  std::optional<std::string> full_merge(std::string_view, std::optional<std::string_view>,
                                        std::span<const std::string_view>) const override {
    return std::nullopt;
  }
  std::optional<std::string> partial_merge(std::string_view, std::string_view, std::string_view) const override {
    return std::nullopt;
  }
};

// Adds a file on level 1, which is why the tests count files with num_files(1). The family id is
// not checked here; replay decides whether it is known.
VersionEdit with_file(std::uint32_t cf, std::uint64_t number) {
  VersionEdit edit;
  edit.cf_id = cf;
  edit.add_file(1, number, 10, 1, "a", "b");
  return edit;
}

TEST(ManifestTest, ReplayBuildsFamiliesAndRaisesCounters) {
  TempDir dir;
  const auto path = dir / "MANIFEST-000001";
  VersionEdit graph = cf_add(3, "g:social:edge");
  graph.cf_type = mem::CfType::Graph;
  VersionEdit c1 = counters(7);
  // This edit holds the higher counters and is written before c2. If replay simply took the latest
  // value, it would end with 4, 20 and 2 instead of 7, 50 and 3.
  c1.last_seq = 50;
  c1.min_log = 3;
  VersionEdit c2 = counters(4);
  c2.last_seq = 20;
  c2.min_log = 2;
  VersionEdit drop;
  drop.cf_id = 2;
  drop.is_cf_drop = true;
  write_manifest(path, {encode_version_edit(cf_add(2, "first")), encode_version_edit(cf_add(2, "second")),
                        encode_version_edit(graph), encode_version_edit(with_file(3, 12)), encode_version_edit(c1),
                        encode_version_edit(c2), encode_version_edit(cf_add(8, "dropped")), encode_version_edit(drop)});
  // Two separate objects are registered, so comparing pointers later tells which family name was
  // used for the lookup.
  const auto op = std::make_shared<NoMerge>();
  const MergeOperatorMap operators = {{"first", op}, {"second", std::make_shared<NoMerge>()}};
  const Replayed replayed = replay(path, operators);
  ASSERT_TRUE(replayed.status) << replayed.status.error().to_string();
  const ColumnFamilyMap& families = replayed.context.column_families;
  ASSERT_EQ(families.size(), 2u);  // 3 and 8; 2 was dropped
  EXPECT_FALSE(families.contains(2));
  EXPECT_EQ(families.at(3)->cf_type(), mem::CfType::Graph);
  // Graph name and role are taken from the family name: "g:social:edge" gives "social" and Edge.
  EXPECT_EQ(families.at(3)->graph_name(), "social");
  EXPECT_EQ(families.at(3)->graph_role(), sst::graph_sst::GraphRole::Edge);
  EXPECT_EQ(families.at(3)->current()->num_files(1), 1u);
  EXPECT_EQ(families.at(8)->name(), "dropped");
  EXPECT_EQ(families.at(8)->graph_role(), sst::graph_sst::GraphRole::None);
  EXPECT_EQ(replayed.context.next_file, 7u);
  EXPECT_EQ(replayed.context.last_sequence, 50u);
  EXPECT_EQ(replayed.context.min_log, 3u);
  EXPECT_EQ(replayed.context.max_cf_id, 8u);
  EXPECT_EQ(replayed.context.dropped, (std::set<std::uint32_t>{2}));

  // The first add of an id wins, with the operator registered under its name.
  write_manifest(path, {encode_version_edit(cf_add(2, "first")), encode_version_edit(cf_add(2, "second"))});
  const Replayed twice = replay(path, operators);
  ASSERT_TRUE(twice.status);
  EXPECT_EQ(twice.context.column_families.at(2)->name(), "first");
  EXPECT_EQ(twice.context.column_families.at(2)->merge_operator(), op);
}

TEST(ManifestTest, FileChangesAfterADropAreSkippedButUnknownFamiliesFail) {
  TempDir dir;
  const auto path = dir / "MANIFEST-000001";
  VersionEdit drop;
  drop.cf_id = 4;
  drop.is_cf_drop = true;
  // A compaction that finished after its family was dropped, then the id added again.
  write_manifest(path, {encode_version_edit(cf_add(4, "gone")), encode_version_edit(with_file(4, 20)),
                        encode_version_edit(drop), encode_version_edit(with_file(4, 21)),
                        encode_version_edit(cf_add(4, "again")), encode_version_edit(with_file(4, 22))});
  const Replayed replayed = replay(path);
  ASSERT_TRUE(replayed.status) << replayed.status.error().to_string();
  ASSERT_TRUE(replayed.context.column_families.contains(4));
  const Version& version = *replayed.context.column_families.at(4)->current();
  // Only file 22 remains. File 20 went away with the drop, file 21 arrived while the family was
  // dropped and was skipped, and the second add started with an empty version.
  ASSERT_EQ(version.num_files(1), 1u);
  EXPECT_EQ(version.files(1)[0]->number(), 22u);

  // Family 9 was never added, so its file change is an error. This differs from a change to a
  // dropped family, whose id replay remembers in `dropped`.
  write_manifest(path, {encode_version_edit(cf_add(4, "known")), encode_version_edit(with_file(9, 20))});
  const Replayed unknown = replay(path);
  ASSERT_FALSE(unknown.status);
  EXPECT_EQ(unknown.status.error().kind(), DBError::Kind::UnknownColumnFamily);
  EXPECT_EQ(unknown.status.error().message(), "9");

  // A record of one byte, read as the tag 9. Its framing is intact, so the failure comes from
  // decoding the edit and not from the log reader.
  write_manifest(path, {encode_version_edit(cf_add(4, "known")), std::string("\x09", 1)});
  const Replayed bad_tag = replay(path);
  ASSERT_FALSE(bad_tag.status);
  EXPECT_EQ(bad_tag.status.error().message(), "unknown VersionEdit tag 9");
}

TEST(ManifestTest, CurrentFile) {
  TempDir dir;
  ASSERT_TRUE(write_current(dir.path()));
  EXPECT_EQ(read_file(dir / "CURRENT"), "MANIFEST-000001\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "CURRENT.tmp"));
  EXPECT_EQ(read_current(dir.path()), "MANIFEST-000001");

  struct Case {
    std::string content;
    std::optional<std::string> name;
  };
  // Surrounding blanks and line ends are trimmed, and a name that is empty after that counts as no
  // name. The name need not start with MANIFEST, but the byte FF, which is never valid in UTF-8,
  // makes the content unusable.
  const Case cases[] = {
      {"MANIFEST-000001\r\n", "MANIFEST-000001"},
      {" \tMANIFEST-000001 \n\n\n", "MANIFEST-000001"},
      {"other-name", "other-name"},
      {"   \n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {"MANIFEST-\xff\n", std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(dir / "CURRENT", c.content);
    EXPECT_EQ(read_current(dir.path()), c.name) << c.content;
  }
  std::filesystem::remove(dir / "CURRENT");
  EXPECT_EQ(read_current(dir.path()), std::nullopt);

  // write_current does not create the directory, unlike ManifestWriter::open, and reports an Io
  // error instead.
  const auto missing = write_current(dir / "no-such-dir");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DBError::Kind::Io);
}

}  // namespace
}  // namespace zududor::engine::version

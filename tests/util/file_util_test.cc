/*
 * Runs the file helpers against a real temporary directory: whole-file reads and writes, replacing
 * and renaming, directory listings and numbered file names. Failures are checked for the system
 * error they carry and for what they leave on disk. Listings are also run with injected read
 * faults, to tell a skipped entry from a listing that had to stop early.
 */
#include "util/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/readdir_fault.h"

namespace zududor::util {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory and removes it with all its contents afterwards, so tests can
// reuse file names.
class FileUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(testing::TempDir()) / "file_util_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and dir_ can be set only
    // after it succeeds.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void expect_io_errno(const DBError& error, int errno_value) {
    EXPECT_EQ(error.kind(), DBError::Kind::Io);
    EXPECT_EQ(error.code(), std::error_code(errno_value, std::system_category()));
    EXPECT_EQ(error.to_string(), "IO error: " + std::system_category().message(errno_value));
  }

  fs::path dir_;
};

TEST_F(FileUtilTest, WriteThenReadRoundTripsAndTruncates) {
  const auto path = dir_ / "data";
  std::string big(200'000, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values, zero bytes included, before it
  // repeats.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(write_file_synced(path, big));
  EXPECT_EQ(read_file(path).value(), big);
  // Writing less over a long file must drop the old tail, not just overwrite the start.
  ASSERT_TRUE(write_file_synced(path, "short"));
  EXPECT_EQ(read_file(path).value(), "short");
  ASSERT_TRUE(write_file_synced(path, ""));
  EXPECT_EQ(read_file(path).value(), "");
}

TEST_F(FileUtilTest, NewFilesGetMode0666LessTheUmask) {
  // umask can be read only by setting it, so the old value is put back right away.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(write_file_synced(dir_ / "f", "x"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "f").c_str(), &st), 0);
  // With a umask of 022, for example, the mode is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(FileUtilTest, ErrorsCarryTheSystemError) {
  expect_io_errno(read_file(dir_ / "missing").error(), ENOENT);
  expect_io_errno(write_file_synced(dir_ / "no" / "such", "x").error(), ENOENT);
  // On Linux a directory can be opened for reading and fails only at the read, so this covers an
  // error after a successful open.
  expect_io_errno(read_file(dir_).error(), EISDIR);
  expect_io_errno(sync_dir(dir_ / "missing").error(), ENOENT);
  ASSERT_TRUE(write_file_synced(dir_ / "plain", "x"));
  expect_io_errno(sync_dir(dir_ / "plain").error(), ENOTDIR);
  expect_io_errno(rename_synced(dir_ / "missing", dir_ / "b").error(), ENOENT);
}

TEST_F(FileUtilTest, AtomicReplaceSwapsContentAndLeavesNoTemporary) {
  const auto target = dir_ / "CURRENT";
  ASSERT_TRUE(atomic_replace(target, "MANIFEST-000001\n"));
  EXPECT_EQ(read_file(target).value(), "MANIFEST-000001\n");
  ASSERT_TRUE(atomic_replace(target, "MANIFEST-000002\n"));
  EXPECT_EQ(read_file(target).value(), "MANIFEST-000002\n");
  EXPECT_FALSE(fs::exists(dir_ / "CURRENT.tmp"));

  const auto temp = dir_ / "snapshot_1.tmp";
  // The third argument names the temporary; without it the name is the target's with .tmp added.
  ASSERT_TRUE(atomic_replace(dir_ / "snapshot_1.bin", "payload", temp));
  EXPECT_EQ(read_file(dir_ / "snapshot_1.bin").value(), "payload");
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(FileUtilTest, FailedAtomicReplaceKeepsTargetAndRemovesTemporary) {
  // Renaming a file over a non-empty directory fails after the temporary was written.
  const auto target = dir_ / "busy";
  fs::create_directory(target);
  ASSERT_TRUE(write_file_synced(target / "inside", "keep"));
  // The rename is the step that fails, so the temporary exists by then and has to be cleaned up.
  auto status = atomic_replace(target, "new");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), DBError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read_file(target / "inside").value(), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "busy.tmp"));
}

TEST_F(FileUtilTest, RenameSyncedMovesAcrossDirectories) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  ASSERT_TRUE(write_file_synced(dir_ / "a" / "f", "one"));
  ASSERT_TRUE(write_file_synced(dir_ / "b" / "f", "two"));
  // The destination already exists, and its old content "two" is replaced.
  ASSERT_TRUE(rename_synced(dir_ / "a" / "f", dir_ / "b" / "f"));
  EXPECT_FALSE(fs::exists(dir_ / "a" / "f"));
  EXPECT_EQ(read_file(dir_ / "b" / "f").value(), "one");
}

TEST_F(FileUtilTest, ListingHoldsEveryNameButTheDots) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(write_file_synced(dir_ / name, name));
  fs::create_directory(dir_ / "sub");
  fs::create_symlink("nowhere", dir_ / "dangling");  // listed by name: nothing is read through it
  auto listing = list_directory(dir_);
  ASSERT_TRUE(listing) << listing.error().to_string();
  // Directory order is not defined, so the names are sorted before they are compared.
  std::sort(listing->names.begin(), listing->names.end());
  EXPECT_EQ(listing->names, (std::vector<std::string>{"a", "b", "c", "dangling", "sub"}));
  EXPECT_EQ(listing->unreadable, 0u);
  EXPECT_TRUE(listing->complete);

  const auto missing = list_directory(dir_ / "absent");
  ASSERT_FALSE(missing);
  expect_io_errno(missing.error(), ENOENT);
}

TEST_F(FileUtilTest, ListingSkipsAnUnreadableEntryAndGoesOn) {
  const std::vector<std::string> all = {"1", "2", "3", "4", "5", "6"};
  for (const std::string& name : all) ASSERT_TRUE(write_file_synced(dir_ / name, name));
  // Declared outside the block so that the result outlives the armed fault and is checked after it
  // is gone.
  std::optional<DirectoryListing> listing;
  {
    // The very first read fails and takes one entry with it.
    const auto fault = fault_injection::ReaddirFault::arm({dir_, 0, 1, true});
    auto listed = list_directory(dir_);
    ASSERT_TRUE(listed) << listed.error().to_string();
    listing = std::move(*listed);
  }
  EXPECT_EQ(listing->unreadable, 1u);
  EXPECT_TRUE(listing->complete);
  ASSERT_EQ(listing->names.size(), all.size() - 1) << "the entries after the unreadable one are listed";
  // Which entry gets lost depends on directory order, so only the count and membership in the
  // original set can be checked.
  for (const std::string& name : listing->names) {
    EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << name;
  }
}

TEST_F(FileUtilTest, ListingEndsIncompleteWhenReadsKeepFailing) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(write_file_synced(dir_ / name, name));
  // Every read after the first fails where it stands, as a damaged directory block does.
  const auto fault = fault_injection::ReaddirFault::arm({dir_, 1, 1'000'000, false});
  const auto listing = list_directory(dir_);
  // Failing reads still give a listing, marked incomplete; a directory that is absent gives an
  // error instead.
  ASSERT_TRUE(listing) << listing.error().to_string();
  EXPECT_FALSE(listing->complete);
  EXPECT_GT(listing->unreadable, 0u);
  EXPECT_LT(listing->unreadable, 100u) << "gives up instead of retrying for ever";
  // Only the first read can succeed, and it may return one of the dot entries, so there is one
  // name or none.
  EXPECT_LE(listing->names.size(), 1u);
}

TEST(NumberedNames, ParseTheNumberBeforeTheExtension) {
  // The whole stem must be a number that fits 64 bits: 18446744073709551615 is the largest, and
  // one more is refused. A leading plus is accepted, a minus is not, and the extension must end
  // the name.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"000123.sst", 123},
      {"+7.sst", 7},
      {"18446744073709551615.sst", 18446744073709551615ull},
      {"18446744073709551616.sst", std::nullopt},
      {"notes.sst", std::nullopt},
      {"12a.sst", std::nullopt},
      {"000123.sst.tmp", std::nullopt},
      {".sst", std::nullopt},
      {"+.sst", std::nullopt},
      {"-1.sst", std::nullopt},
      {"000123.gsst", std::nullopt},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(parse_numbered_name(name, ".sst"), number) << name;
}

TEST_F(FileUtilTest, LargestNumberedFileOfAnExtension) {
  for (const char* name : {"000004.wal", "000009.wal", "000002.wal", "000010.sst"}) {
    ASSERT_TRUE(write_file_synced(dir_ / name, name));
  }
  // 000010.sst holds a larger number but has another extension, so the answer is 9.
  EXPECT_EQ(max_numbered_file(dir_, ".wal"), 9u);
  // A missing directory counts as having no numbered files and gives 0.
  EXPECT_EQ(max_numbered_file(dir_ / "absent", ".wal"), 0u);
}

}  // namespace
}  // namespace zududor::util

#include "util/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace zududor::util {
namespace {

namespace fs = std::filesystem;

class FileUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(testing::TempDir()) / "file_util_XXXXXX").string();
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
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(write_file_synced(path, big));
  EXPECT_EQ(read_file(path).value(), big);
  ASSERT_TRUE(write_file_synced(path, "short"));
  EXPECT_EQ(read_file(path).value(), "short");
  ASSERT_TRUE(write_file_synced(path, ""));
  EXPECT_EQ(read_file(path).value(), "");
}

TEST_F(FileUtilTest, NewFilesGetMode0666LessTheUmask) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(write_file_synced(dir_ / "f", "x"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(FileUtilTest, ErrorsCarryTheSystemError) {
  expect_io_errno(read_file(dir_ / "missing").error(), ENOENT);
  expect_io_errno(write_file_synced(dir_ / "no" / "such", "x").error(), ENOENT);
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
  ASSERT_TRUE(atomic_replace(dir_ / "snapshot_1.bin", "payload", temp));
  EXPECT_EQ(read_file(dir_ / "snapshot_1.bin").value(), "payload");
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(FileUtilTest, FailedAtomicReplaceKeepsTargetAndRemovesTemporary) {
  // Renaming a file over a non-empty directory fails after the temporary was written.
  const auto target = dir_ / "busy";
  fs::create_directory(target);
  ASSERT_TRUE(write_file_synced(target / "inside", "keep"));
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
  ASSERT_TRUE(rename_synced(dir_ / "a" / "f", dir_ / "b" / "f"));
  EXPECT_FALSE(fs::exists(dir_ / "a" / "f"));
  EXPECT_EQ(read_file(dir_ / "b" / "f").value(), "one");
}

}  // namespace
}  // namespace zududor::util

/*
 * Checks that table file names are the file number padded with zeros to six digits, and that
 * copying a metadata object copies its fields but keeps one compaction flag common to all the
 * copies.
 */
#include <gtest/gtest.h>

#include "engine/version/file_meta.h"

namespace zududor::engine::version {
namespace {

TEST(FileMetaDataTest, FileNames) {
  EXPECT_EQ(sst_file_name(7), "000007.sst");
  EXPECT_EQ(sst_file_name(1234567), "1234567.sst");
  EXPECT_EQ(FileMetaData(42, 0, 0, "", "").file_name(), "000042.sst");
}

TEST(FileMetaDataTest, CopiesShareTheCompactionFlag) {
  const FileMetaData original(7, 100, 3, "a", "z");
  const FileMetaData copy = original;  // as a new version copies it
  EXPECT_FALSE(copy.being_compacted());
  // The setter works on a const object because the flag is state behind it, so either copy can
  // flip it for both.
  original.set_being_compacted(true);
  EXPECT_TRUE(copy.being_compacted());
  copy.set_being_compacted(false);
  EXPECT_FALSE(original.being_compacted());
  EXPECT_EQ(copy.number(), 7u);
  EXPECT_EQ(copy.file_size(), 100u);
  EXPECT_EQ(copy.num_entries(), 3u);
  EXPECT_EQ(copy.smallest(), "a");
  EXPECT_EQ(copy.largest(), "z");

  const FileMetaData other(7, 100, 3, "a", "z");  // a new file: its own flag
  original.set_being_compacted(true);
  EXPECT_FALSE(other.being_compacted());
}

}  // namespace
}  // namespace zududor::engine::version

// A small database whose manifest is damaged in every way one flipped bit or one cut can
// damage it. Each damaged copy is opened: the open either recovers exactly the state the
// manifest recorded, or refuses with Corruption; either way no file of the SST directory is
// deleted or changed, and a refused open leaves the manifest as it found it.
//
// The manifest holds several edits: family adds, flushes of two families, a compaction that
// removes its inputs, a family created, flushed and dropped, and the counter records of three
// opens. Every byte gets one flipped bit (a different bit from byte to byte); ZUDUDOR_STRESS=1
// flips every bit of every byte, and every byte whole.
#include <cstdlib>
#include <map>

#include "db_test_util.h"

namespace zududor::db {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kManifest = "manifest/MANIFEST-000001";

util::OpenOptions damage_options() {
  util::OpenOptions options = testing::small_options();
  options.level0_file_num_compaction_trigger = 2;
  options.max_background_flushes = 1;
  options.max_background_compactions = 1;
  return options;
}

using Contents = std::map<std::string, std::map<std::string, std::string>>;  // family name -> pairs

// Name -> bytes of every file in the SST directory.
std::map<std::string, std::string> sst_files(const fs::path& db) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(db / "sst")) {
    files.emplace(entry.path().filename().string(), testing::read_file(entry.path()));
  }
  return files;
}

Contents contents(DBImpl& db) {
  Contents all;
  for (const auto& cf : db.version_set()->get_all_cfds()) all[cf->name()] = testing::scan_all(db, cf->id());
  return all;
}

void put_and_flush(DBImpl& db, std::uint32_t cf, std::string_view prefix) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(db.put(cf, fmt::format("{}{:02}", prefix, i), fmt::format("{}-value-{}", prefix, i)));
  }
  ASSERT_TRUE(db.flush(cf));
}

class ManifestDamageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pristine_ = new TempDir;
    const fs::path path = pristine_->path();
    {
      auto db = testing::open_ok(path, damage_options());
      ASSERT_TRUE(db);
      put_and_flush(*db, 1, "a");
      auto extra = db->create_column_family("extra", nullptr);
      ASSERT_TRUE(extra) << extra.error().to_string();
      put_and_flush(*db, (*extra)->id(), "x");
      // The second level-0 table, over the same keys: merged with the first into level 1
      // (tables that share no key would move down unmerged).
      put_and_flush(*db, 1, "a");
      ASSERT_TRUE(testing::wait_until([&] { return db->version_set()->get_cfd(1)->current()->num_files(0) == 0; }));
      auto gone = db->create_column_family("gone", nullptr);
      ASSERT_TRUE(gone) << gone.error().to_string();
      put_and_flush(*db, (*gone)->id(), "g");
      ASSERT_TRUE(db->drop_column_family((*gone)->id()));
      put_and_flush(*db, 1, "c");
      db->close();
    }
    // Two more opens: the first deletes the dropped family's table and the compaction's
    // inputs are long gone, so every file left is recorded.
    for (int open = 0; open < 2; ++open) {
      auto db = testing::open_ok(path, damage_options());
      ASSERT_TRUE(db);
      if (open == 1) expected_ = new Contents(contents(*db));
      db->close();
    }
  }
  static void TearDownTestSuite() {
    delete expected_;
    delete pristine_;
  }

  void SetUp() override {
    if (expected_ == nullptr) GTEST_SKIP() << "the pristine database could not be built";
    manifest_ = testing::read_file(pristine_->path() / kManifest);
    ASSERT_GT(manifest_.size(), 200u);
    tables_ = sst_files(pristine_->path());
    ASSERT_EQ(tables_.size(), 3u) << "cf_user's level-1 and level-0 tables and extra's table";
  }

  // Opens a copy of the pristine database whose manifest is `damaged`; returns whether the
  // open succeeded after checking the outcome.
  bool open_damaged(const std::string& damaged, const std::string& what) {
    SCOPED_TRACE(what);
    TempDir work;
    fs::copy(pristine_->path(), work.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove(work / "LOCK");
    testing::write_file(work / kManifest, damaged);
    bool opened = false;
    {
      auto db = DBImpl::open_with_options(work.path(), damage_options());
      if (db) {
        opened = true;
        EXPECT_EQ(contents(**db), *expected_) << "a successful open recovers exactly the recorded state";
        (*db)->close();
      } else {
        EXPECT_EQ(db.error().kind(), DBError::Kind::Corruption) << db.error().to_string();
        EXPECT_EQ(testing::read_file(work / kManifest), damaged) << "a refused open changes nothing";
      }
    }
    EXPECT_EQ(sst_files(work.path()), tables_) << "no table is ever deleted or changed";
    return opened;
  }

  static TempDir* pristine_;
  static Contents* expected_;
  std::string manifest_;
  std::map<std::string, std::string> tables_;
};

TempDir* ManifestDamageTest::pristine_ = nullptr;
Contents* ManifestDamageTest::expected_ = nullptr;

TEST_F(ManifestDamageTest, PristineCopyOpensWithItsState) { EXPECT_TRUE(open_damaged(manifest_, "pristine")); }

// Every record is protected by its checksum, and a damaged length field is told from a torn
// end by the checksum of the bytes that are there: no flipped bit passes for a crash.
TEST_F(ManifestDamageTest, EveryFlippedBitIsRefused) {
  const char* stress = std::getenv("ZUDUDOR_STRESS");
  const bool all_bits = stress != nullptr && std::string_view(stress) == "1";
  for (std::size_t offset = 0; offset < manifest_.size(); ++offset) {
    std::vector<std::uint8_t> masks = {static_cast<std::uint8_t>(1u << (offset % 8))};
    if (all_bits) masks = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0xFF};
    for (const std::uint8_t mask : masks) {
      std::string damaged = manifest_;
      damaged[offset] = static_cast<char>(damaged[offset] ^ mask);
      const std::string what = fmt::format("byte {} xor {:#04x}", offset, mask);
      EXPECT_FALSE(open_damaged(damaged, what)) << what;
      if (HasFailure()) return;
    }
  }
}

// A cut is what a crash leaves, so some cuts open (those that lose only counter records);
// every cut that loses a record of a table fails, since that table is on disk.
TEST_F(ManifestDamageTest, EveryCutRecoversTheRecordedStateOrIsRefused) {
  std::size_t opened = 0;
  for (std::size_t length = 0; length < manifest_.size(); ++length) {
    if (open_damaged(manifest_.substr(0, length), fmt::format("cut to {} bytes", length))) ++opened;
    if (HasFailure()) return;
  }
  EXPECT_GT(opened, 0u) << "cuts that lose only the last counter records open";
  EXPECT_LT(opened, manifest_.size() / 2);
}

}  // namespace
}  // namespace zududor::db

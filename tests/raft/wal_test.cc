// The Raft WAL on disk: what a reopen recovers, torn and damaged files, failing syncs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "db/db_test_util.h"
#include "raft/wal.h"

namespace zududor::raft {
namespace {

namespace fs = std::filesystem;
using db::testing::TempDir;

std::vector<LogEntry> entries(std::uint64_t term, std::uint64_t first, std::uint64_t last, std::size_t size = 8) {
  std::vector<LogEntry> out;
  for (std::uint64_t i = first; i <= last; ++i) {
    std::string data(1, '\0');
    data += std::to_string(i);
    data.resize(size, static_cast<char>('a' + i % 26));
    out.push_back(LogEntry{std::move(data), term, i});
  }
  return out;
}

RaftWalManager::Opened open_ok(const fs::path& path, RaftWalOptions options = {}) {
  auto opened = RaftWalManager::open(path, std::move(options));
  EXPECT_TRUE(opened) << opened.error().to_string();
  return std::move(*opened);
}

std::vector<std::uint64_t> indexes(const RaftWalSnapshot& state) {
  std::vector<std::uint64_t> out;
  for (const LogEntry& e : state.entries) out.push_back(e.index);
  return out;
}

// The length of the log in the file at `path`: the file without the zeros allocated after it.
std::uint64_t log_length(const fs::path& path) {
  const std::string bytes = db::testing::read_file(path);
  const std::size_t last = bytes.find_last_not_of('\0');
  return last == std::string::npos ? 0 : last + 1;
}

// A file whose writes or syncs fail once told to.
struct Faults {
  std::atomic<bool> fail_write{false};
  std::atomic<bool> fail_sync{false};
};

class FaultyFile final : public RaftWalFile {
 public:
  FaultyFile(std::unique_ptr<RaftWalFile> inner, std::shared_ptr<Faults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}
  Status append(std::string_view data) override {
    if (faults_->fail_write) return fail(DBError::io_errno(ENOSPC));
    return inner_->append(data);
  }
  Status sync() override {
    if (faults_->fail_sync) return fail(DBError::io_errno(EIO));
    return inner_->sync();
  }

 private:
  std::unique_ptr<RaftWalFile> inner_;
  std::shared_ptr<Faults> faults_;
};

RaftWalOptions faulty(const std::shared_ptr<Faults>& faults) {
  RaftWalOptions options;
  options.open_file = [faults](const fs::path& path, std::uint64_t length) -> Result<std::unique_ptr<RaftWalFile>> {
    ZUDUDOR_ASSIGN_OR_RETURN(auto file, open_posix_wal_file(path, length));
    return std::unique_ptr<RaftWalFile>(std::make_unique<FaultyFile>(std::move(file), faults));
  };
  return options;
}

TEST(RaftWalTest, ReopenRecoversWhatWasPersisted) {
  for (const bool io_thread : {true, false}) {
    TempDir dir;
    const fs::path path = dir / "raft.wal";
    {
      auto opened = open_ok(path, RaftWalOptions{.no_io_thread = !io_thread});
      EXPECT_EQ(opened.state.term, 0u);
      EXPECT_TRUE(opened.state.entries.empty());
      EXPECT_TRUE(fs::exists(path));
      ASSERT_TRUE(opened.wal->persist_hard_state(2, 7));
      ASSERT_TRUE(opened.wal->persist_entries(entries(2, 1, 10)));
      ASSERT_TRUE(opened.wal->persist_entries({}));
      EXPECT_EQ(opened.wal->sync_count(), 2u);  // an empty list writes nothing
    }
    const auto reopened = open_ok(path);
    EXPECT_EQ(reopened.state.term, 2u);
    EXPECT_EQ(reopened.state.voted_for, 7u);
    EXPECT_EQ(reopened.state.entries, entries(2, 1, 10));
  }
}

TEST(RaftWalTest, ReplayAfterCompaction) {
  TempDir dir;
  const fs::path path = dir / "raft.wal";
  {
    auto opened = open_ok(path);
    ASSERT_TRUE(opened.wal->persist_entries(entries(1, 1, 10)));
    ASSERT_TRUE(opened.wal->persist_truncate(6, 1));
    ASSERT_TRUE(opened.wal->persist_entries(entries(1, 11, 12)));
  }
  {
    auto opened = open_ok(path);
    EXPECT_EQ(opened.state.snapshot_index, 6u);
    EXPECT_EQ(opened.state.snapshot_term, 1u);
    EXPECT_EQ(indexes(opened.state), (std::vector<std::uint64_t>{7, 8, 9, 10, 11, 12}));
    // The group goes on appending to the same file.
    ASSERT_TRUE(opened.wal->persist_truncate(11, 1));
  }
  const auto last = open_ok(path);
  EXPECT_EQ(last.state.snapshot_index, 11u);
  EXPECT_EQ(indexes(last.state), (std::vector<std::uint64_t>{12}));
}

// A crash during the last append leaves its record incomplete; that is the end of the log.
TEST(RaftWalTest, TornTailIsCutOff) {
  struct Case {
    const char* name;
    std::size_t last_entry_size;  // beyond 32 KiB the record spans blocks
    std::uint64_t keep_of_last;   // bytes of the last record's framing that survive
  };
  constexpr std::uint64_t kToBlockEnd = 0;  // exactly its first fragment
  const Case cases[] = {
      {"single fragment cut in its payload", 100, 50},
      {"single fragment cut in its header", 100, 3},
      {"first of several fragments complete", 70000, kToBlockEnd},
      {"cut inside a middle fragment", 70000, 40000},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir / "raft.wal";
    std::uintmax_t before_last = 0;
    {
      auto opened = open_ok(path);
      ASSERT_TRUE(opened.wal->persist_entries(entries(1, 1, 3)));
      before_last = opened.wal->file_length();
      ASSERT_EQ(log_length(path), before_last);
      ASSERT_TRUE(opened.wal->persist_entries(entries(1, 4, 4, c.last_entry_size)));
    }
    const std::uint64_t keep = c.keep_of_last == kToBlockEnd ? 32768 - before_last % 32768 : c.keep_of_last;
    fs::resize_file(path, before_last + keep);
    {
      auto opened = open_ok(path);
      EXPECT_EQ(indexes(opened.state), (std::vector<std::uint64_t>{1, 2, 3})) << c.name;
      EXPECT_EQ(fs::file_size(path), before_last) << c.name;
      // Appends continue after the last intact record and read back cleanly.
      ASSERT_TRUE(opened.wal->persist_entries(entries(2, 4, 5)));
    }
    const auto reopened = open_ok(path);
    EXPECT_EQ(indexes(reopened.state), (std::vector<std::uint64_t>{1, 2, 3, 4, 5})) << c.name;
    EXPECT_EQ(reopened.state.entries.back().term, 2u);
  }
}

// The file is allocated ahead of the log, so a crash during a write can also leave the
// sectors of the write that did not reach the disk as they were: zeros past the old end.
TEST(RaftWalTest, TornWriteInAllocatedSpaceIsCutOff) {
  constexpr std::size_t kSector = 512;
  struct Case {
    const char* name;
    std::size_t last_entry_size;
    std::uint64_t lost_from;  // the lost sectors cover these bytes of the last record's framing
    std::uint64_t lost_bytes;
  };
  constexpr std::uint64_t kToBlockEnd = 0;
  const Case cases[] = {
      {"the sector of its header", 3000, 0, 1},
      {"a sector of its payload", 3000, 1500, 1},
      {"a sector of a later block", 70000, 40000, 1},
      {"its whole first block, not the next", 70000, 0, kToBlockEnd},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir / "raft.wal";
    std::uint64_t before_last = 0;
    std::string old_bytes;
    {
      auto opened = open_ok(path);
      ASSERT_TRUE(opened.wal->persist_entries(entries(1, 1, 3)));
      before_last = opened.wal->file_length();
      old_bytes = db::testing::read_file(path);
      ASSERT_TRUE(opened.wal->persist_entries(entries(1, 4, 4, c.last_entry_size)));
    }
    std::string bytes = db::testing::read_file(path);
    old_bytes.resize(bytes.size(), '\0');
    const std::uint64_t lost_bytes = c.lost_bytes == kToBlockEnd ? 32768 - before_last % 32768 : c.lost_bytes;
    const std::uint64_t first = (before_last + c.lost_from) / kSector * kSector;
    const std::uint64_t end = before_last + c.lost_from + lost_bytes;
    for (std::uint64_t sector = first; sector < end; sector += kSector) {
      bytes.replace(sector, kSector, old_bytes, sector, kSector);
    }
    db::testing::write_file(path, bytes);
    {
      auto opened = open_ok(path);
      EXPECT_EQ(indexes(opened.state), (std::vector<std::uint64_t>{1, 2, 3})) << c.name;
      EXPECT_EQ(opened.wal->file_length(), before_last) << c.name;
      ASSERT_TRUE(opened.wal->persist_entries(entries(2, 4, 5)));
    }
    const auto reopened = open_ok(path);
    EXPECT_EQ(indexes(reopened.state), (std::vector<std::uint64_t>{1, 2, 3, 4, 5})) << c.name;
    EXPECT_EQ(reopened.state.entries.back().term, 2u);
  }
}

// Zeros after the last record are space allocated ahead, not a torn record: a reopen keeps
// them and writes over them.
TEST(RaftWalTest, ZerosAfterTheLogAreKept) {
  TempDir dir;
  const fs::path path = dir / "raft.wal";
  {
    auto opened = open_ok(path);
    ASSERT_TRUE(opened.wal->persist_entries(entries(1, 1, 3)));
    if (fs::file_size(path) > opened.wal->file_length()) {
      EXPECT_GE(fs::file_size(path), kWalPreallocateBytes) << "allocated ahead in whole steps";
    }
  }
  const std::uint64_t length = log_length(path);
  fs::resize_file(path, length + (1 << 20));  // the same on a file system that cannot allocate ahead
  {
    auto opened = open_ok(path);
    EXPECT_EQ(indexes(opened.state), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(opened.wal->file_length(), length);
    EXPECT_EQ(fs::file_size(path), length + (1 << 20)) << "the zeros were cut off";
    ASSERT_TRUE(opened.wal->persist_entries(entries(1, 4, 5)));
  }
  EXPECT_EQ(indexes(open_ok(path).state), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(RaftWalTest, DamageIsCorruption) {
  struct Case {
    const char* name;
    bool damage_last;  // the last record's payload, else the first's
  };
  for (const Case c : {Case{"damage before later records", false}, Case{"whole last fragment garbled", true}}) {
    TempDir dir;
    const fs::path path = dir / "raft.wal";
    std::uintmax_t before_last = 0;
    {
      auto opened = open_ok(path);
      ASSERT_TRUE(opened.wal->persist_entries(entries(1, 1, 1)));
      ASSERT_TRUE(opened.wal->persist_entries(entries(1, 2, 2, 40000)));  // the last record lands in the next block
      before_last = opened.wal->file_length();
      ASSERT_TRUE(opened.wal->persist_entries(entries(1, 3, 3)));
    }
    std::string bytes = db::testing::read_file(path);
    bytes[(c.damage_last ? before_last : 0) + 12] ^= 0x40;  // inside the payload
    db::testing::write_file(path, bytes);
    const auto opened = RaftWalManager::open(path);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(opened.error().is(DBError::Kind::Corruption)) << opened.error().to_string();
    EXPECT_EQ(db::testing::read_file(path), bytes) << "a damaged log is left as it is";
  }
}

TEST(RaftWalTest, FailedWriteOrSyncStopsTheWal) {
  for (const bool fail_sync : {true, false}) {
    for (const bool io_thread : {true, false}) {
      TempDir dir;
      const fs::path path = dir / "raft.wal";
      auto faults = std::make_shared<Faults>();
      RaftWalOptions options = faulty(faults);
      options.no_io_thread = !io_thread;
      {
        auto opened = open_ok(path, options);
        ASSERT_TRUE(opened.wal->persist_entries(entries(1, 1, 2)));
        (fail_sync ? faults->fail_sync : faults->fail_write) = true;
        const Status failed = opened.wal->persist_entries(entries(1, 3, 3));
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().is(DBError::Kind::Io));
        // The file's end is unknown now: nothing more is acknowledged, also once the disk recovers.
        faults->fail_sync = false;
        faults->fail_write = false;
        EXPECT_FALSE(opened.wal->persist_hard_state(5, 1));
        EXPECT_FALSE(opened.wal->persist_truncate(1, 1));
        EXPECT_FALSE(opened.wal->persist_truncate_async(1, 1));
      }
      const auto reopened = open_ok(path);
      EXPECT_EQ(reopened.state.term, 0u);
      const std::vector<std::uint64_t> held = indexes(reopened.state);
      // What was synced before the failure is there; the failed entry may or may not be.
      ASSERT_GE(held.size(), 2u);
      EXPECT_EQ(held[0], 1u);
      EXPECT_EQ(held[1], 2u);
    }
  }
}

// A file that notes which thread appends to it and whether two passes ever overlap; its first
// sync waits until the test opens the gate.
class GatedFile final : public RaftWalFile {
 public:
  struct Shared {
    std::promise<void> first_sync_entered;
    std::promise<void> gate;
    std::shared_future<void> gate_open = gate.get_future().share();
    std::atomic<int> busy{0};
    std::atomic<bool> overlapped{false};
    std::atomic<std::thread::id> last_appender{};
    std::atomic<int> syncs{0};
  };
  GatedFile(std::unique_ptr<RaftWalFile> inner, std::shared_ptr<Shared> shared)
      : inner_(std::move(inner)), shared_(std::move(shared)) {}
  Status append(std::string_view data) override {
    Busy busy(*shared_);
    shared_->last_appender = std::this_thread::get_id();
    return inner_->append(data);
  }
  Status sync() override {
    Busy busy(*shared_);
    if (shared_->syncs++ == 0) {
      shared_->first_sync_entered.set_value();
      shared_->gate_open.wait();
    }
    return inner_->sync();
  }

 private:
  struct Busy {
    explicit Busy(Shared& s) : shared(s) {
      // A pass appends and then syncs on one thread; another thread's operation meanwhile is
      // a second writer.
      if (shared.busy++ != 0) shared.overlapped = true;
    }
    ~Busy() { --shared.busy; }
    Shared& shared;
  };
  std::unique_ptr<RaftWalFile> inner_;
  std::shared_ptr<Shared> shared_;
};

// A blocking write on an idle WAL is written and synced by its caller; one made while the I/O
// thread has records handed over before it lands after them, never alongside them.
TEST(RaftWalTest, BlockingWritesFollowTheRecordsHandedOverBefore) {
  TempDir dir;
  const fs::path path = dir / "raft.wal";
  auto gated = std::make_shared<GatedFile::Shared>();
  RaftWalOptions options;
  options.open_file = [gated](const fs::path& file, std::uint64_t length) -> Result<std::unique_ptr<RaftWalFile>> {
    ZUDUDOR_ASSIGN_OR_RETURN(auto inner, open_posix_wal_file(file, length));
    return std::unique_ptr<RaftWalFile>(std::make_unique<GatedFile>(std::move(inner), gated));
  };
  {
    auto opened = open_ok(path, options);
    std::vector<std::promise<Status>> async_done(2);
    opened.wal->persist_entries_async(entries(1, 1, 3), [&](Status s) { async_done[0].set_value(s); });
    gated->first_sync_entered.get_future().wait();  // the I/O thread's pass is under way
    opened.wal->persist_entries_async(entries(1, 4, 5), [&](Status s) { async_done[1].set_value(s); });
    auto blocking = std::async(std::launch::async, [&] { return opened.wal->persist_entries(entries(1, 6, 8)); });
    gated->gate.set_value();
    EXPECT_TRUE(blocking.get());
    for (auto& done : async_done) EXPECT_TRUE(done.get_future().get());

    ASSERT_TRUE(opened.wal->persist_entries(entries(1, 9, 9)));
    EXPECT_EQ(gated->last_appender.load(), std::this_thread::get_id()) << "an idle WAL is written by its caller";
    opened.wal->persist_entries_async(entries(1, 10, 10), [](Status) {});
    EXPECT_FALSE(gated->overlapped.load());
  }
  EXPECT_EQ(open_ok(path).state.entries, entries(1, 1, 10));
}

// Options under which a file of a few KiB is worth rewriting.
RaftWalOptions rewriting(bool io_thread = true) {
  RaftWalOptions options;
  options.rewrite_min_bytes = 4096;
  options.no_io_thread = !io_thread;
  return options;
}

// A log of entries 1..`last` in term 3 with 100 bytes of data each.
RaftLog hundred_byte_log(std::uint64_t last) {
  RaftLog log;
  for (std::uint64_t i = 1; i <= last; ++i) log.append_entry(3, entries(3, i, i, 100).front().data.copy());
  return log;
}

TEST(RaftWalTest, RewriteKeepsOnlyWhatTheLogNeeds) {
  for (const bool io_thread : {true, false}) {
    TempDir dir;
    const fs::path path = dir / "raft.wal";
    RaftLog log = hundred_byte_log(200);
    {
      auto opened = open_ok(path, rewriting(io_thread));
      ASSERT_TRUE(opened.wal->persist_hard_state(3, 2));
      ASSERT_TRUE(opened.wal->persist_entries(log.slice(1, 200)));
      // Not worth it while the file holds little beyond the log.
      ASSERT_TRUE(opened.wal->maybe_rewrite(3, 2, log));
      const std::uint64_t before = log_length(path);
      ASSERT_TRUE(opened.wal->persist_truncate(195, 3));
      log.compact(195, 3);
      ASSERT_TRUE(opened.wal->maybe_rewrite(3, 2, log));
      // Appends go to the new file; once one is durable, so is the rewrite before it.
      ASSERT_TRUE(opened.wal->persist_entries(entries(4, 201, 201)));
      EXPECT_LT(log_length(path), before / 10);
      EXPECT_EQ(opened.wal->file_length(), log_length(path));
    }
    const auto reopened = open_ok(path);
    EXPECT_EQ(reopened.state.term, 3u);
    EXPECT_EQ(reopened.state.voted_for, 2u);
    EXPECT_EQ(reopened.state.snapshot_index, 195u);
    EXPECT_EQ(reopened.state.snapshot_term, 3u);
    EXPECT_EQ(indexes(reopened.state), (std::vector<std::uint64_t>{196, 197, 198, 199, 200, 201}));
    EXPECT_EQ(reopened.state.entries.front().data, log.at(196).data);
  }
}

// Entries handed over without waiting are framed by the writer, for the offset the caller
// sized them at; records the caller frames itself continue after them.
TEST(RaftWalTest, EntriesFramedByTheWriterInterleaveWithRecordsFramedByTheCaller) {
  for (const bool io_thread : {true, false}) {
    SCOPED_TRACE(io_thread ? "I/O thread" : "no I/O thread");
    TempDir dir;
    const fs::path path = dir / "raft.wal";
    std::vector<LogEntry> written;
    std::atomic<int> reported{0};
    {
      RaftWalOptions options;
      options.no_io_thread = !io_thread;
      auto opened = open_ok(path, options);
      for (std::uint64_t i = 1; i <= 30; ++i) {
        const std::vector<LogEntry> entry = entries(2, i, i, 5000 + 311 * i);  // spans blocks
        if (i % 3 == 0) {
          ASSERT_TRUE(opened.wal->persist_entries(entry));
        } else {
          opened.wal->persist_entries_async(entry, [&](Status outcome) {
            EXPECT_TRUE(outcome);
            ++reported;
          });
        }
        written.push_back(entry.front());
      }
      // A blocking write covers those handed over before it.
      ASSERT_TRUE(opened.wal->persist_entries(entries(2, 31, 31)));
      written.push_back(entries(2, 31, 31).front());
      EXPECT_EQ(opened.wal->file_length(), log_length(path));
    }
    EXPECT_EQ(reported.load(), 20);  // the WAL's thread has stopped
    EXPECT_EQ(open_ok(path).state.entries, written);
  }
}

// The new file is framed on the WAL's thread after the records behind it were framed for a
// file of the length it was sized at: a log of runs of both entry classes that spans several
// blocks reads back whole, with the records appended after it.
TEST(RaftWalTest, ARewrittenLogSpanningBlocksReadsBackWithTheRecordsAfterIt) {
  for (const bool io_thread : {true, false}) {
    SCOPED_TRACE(io_thread ? "I/O thread" : "no I/O thread");
    TempDir dir;
    const fs::path path = dir / "raft.wal";
    RaftLog log;
    for (std::uint64_t i = 1; i <= 60; ++i) {
      // Runs of plain and vector entries (first byte 0 or 1), of sizes that fall across blocks.
      std::string data(1000 + 997 * (i % 7), static_cast<char>('a' + i % 26));
      data[0] = static_cast<char>(i % 5 < 2 ? 1 : 0);
      log.append_entry(3, std::move(data));
    }
    {
      auto opened = open_ok(path, rewriting(io_thread));
      ASSERT_TRUE(opened.wal->persist_hard_state(3, 2));
      ASSERT_TRUE(opened.wal->persist_entries(log.slice(1, 60)));
      ASSERT_TRUE(opened.wal->persist_truncate(20, 3));
      log.compact(20, 3);
      ASSERT_TRUE(opened.wal->maybe_rewrite(3, 2, log));
      ASSERT_TRUE(opened.wal->persist_entries(entries(4, 61, 61)));
      EXPECT_EQ(opened.wal->file_length(), log_length(path));
    }
    const auto reopened = open_ok(path);
    EXPECT_EQ(reopened.state.snapshot_index, 20u);
    ASSERT_EQ(reopened.state.entries.size(), 41u);
    for (std::uint64_t i = 21; i <= 60; ++i) EXPECT_EQ(reopened.state.entries[i - 21], log.at(i)) << "entry " << i;
    EXPECT_EQ(reopened.state.entries.back(), entries(4, 61, 61).front());
  }
}

// A point where the WAL's thread stops until the test lets it go on.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  void pass() {
    entered.set_value();
    released.wait();
  }
};

// A file whose next sync, once armed, waits at a gate.
class HeldSyncFile final : public RaftWalFile {
 public:
  HeldSyncFile(std::unique_ptr<RaftWalFile> inner, std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<bool>> armed)
      : inner_(std::move(inner)), gate_(std::move(gate)), armed_(std::move(armed)) {}
  Status append(std::string_view data) override { return inner_->append(data); }
  Status sync() override {
    if (armed_->exchange(false)) gate_->pass();
    return inner_->sync();
  }

 private:
  std::unique_ptr<RaftWalFile> inner_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<std::atomic<bool>> armed_;
};

// The rewrite is a boundary in the stream of records: those handed over before it reach the
// old file first, those after it the new one, and the caller never waits for it. The old
// file's sync is held so that records queue on both sides of the hand-over; opening the new
// file is held to show that the caller returned before the rewrite finished.
TEST(RaftWalTest, RecordsAroundARewriteReplayInOrderFromTheNewFile) {
  TempDir dir;
  const fs::path path = dir / "raft.wal";
  auto sync_gate = std::make_shared<Gate>();
  auto sync_armed = std::make_shared<std::atomic<bool>>(false);
  auto reopen_gate = std::make_shared<Gate>();
  RaftWalOptions options = rewriting();
  options.open_file = [=, opens = 0](const fs::path& file,
                                     std::uint64_t length) mutable -> Result<std::unique_ptr<RaftWalFile>> {
    if (opens++ == 1) reopen_gate->pass();  // the rewrite opens the new file
    ZUDUDOR_ASSIGN_OR_RETURN(auto inner, open_posix_wal_file(file, length));
    return std::unique_ptr<RaftWalFile>(std::make_unique<HeldSyncFile>(std::move(inner), sync_gate, sync_armed));
  };
  RaftLog log = hundred_byte_log(200);
  auto append = [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i <= last; ++i) log.append_entry(3, entries(3, i, i, 100).front().data.copy());
    return log.slice(first, last - first + 1);
  };
  std::vector<std::promise<Status>> async_done(2);
  std::uintmax_t before = 0;
  {
    auto opened = open_ok(path, options);
    RaftWal& wal = *opened.wal;
    ASSERT_TRUE(wal.persist_hard_state(3, 2));
    ASSERT_TRUE(wal.persist_entries(log.slice(1, 200)));
    before = log_length(path);

    *sync_armed = true;
    wal.persist_entries_async(append(201, 202), [&](Status s) { async_done[0].set_value(s); });
    sync_gate->entered.get_future().wait();  // the I/O thread holds 201..202 unsynced
    log.compact(195, 3);
    ASSERT_TRUE(wal.persist_truncate_async(195, 3));
    auto rewrite = std::async(std::launch::async, [&] { return wal.maybe_rewrite(3, 2, log); });
    const bool returned = rewrite.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned) {
      sync_gate->release.set_value();
      reopen_gate->release.set_value();
    }
    ASSERT_TRUE(returned) << "the caller waited for the rewrite";
    ASSERT_TRUE(rewrite.get());

    wal.persist_entries_async(append(203, 203), [&](Status s) { async_done[1].set_value(s); });
    auto blocking = std::async(std::launch::async, [&] { return wal.persist_entries(append(204, 204)); });
    sync_gate->release.set_value();
    reopen_gate->entered.get_future().wait();  // the new file is in place, not yet appended to
    EXPECT_TRUE(async_done[0].get_future().get());
    EXPECT_NE(blocking.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "a record handed over after the rewrite was reported durable before it";
    reopen_gate->release.set_value();
    EXPECT_TRUE(blocking.get());
    EXPECT_TRUE(async_done[1].get_future().get());
  }
  EXPECT_LT(log_length(path), before / 10);
  const auto reopened = open_ok(path);
  EXPECT_EQ(reopened.state.term, 3u);
  EXPECT_EQ(reopened.state.voted_for, 2u);
  EXPECT_EQ(reopened.state.snapshot_index, 195u);
  EXPECT_EQ(reopened.state.entries, std::vector<LogEntry>(log.slice(196, 9).begin(), log.slice(196, 9).end()));
}

// Records handed over after a rewrite are framed for the new file: when it cannot be put in
// place they cannot go to the old one either, so the WAL stops.
TEST(RaftWalTest, AFailedRewriteStopsTheWal) {
  for (const bool io_thread : {true, false}) {
    TempDir dir;
    const fs::path path = dir / "raft.wal";
    RaftLog log = hundred_byte_log(200);
    {
      auto opened = open_ok(path, rewriting(io_thread));
      ASSERT_TRUE(opened.wal->persist_entries(log.slice(1, 200)));
      // The new file cannot be written where the rewrite puts it.
      fs::create_directories(dir / "raft.wal.rewrite" / "in-the-way");
      log.compact(195, 3);
      ASSERT_TRUE(opened.wal->persist_truncate(195, 3));
      ASSERT_TRUE(opened.wal->maybe_rewrite(3, std::nullopt, log));
      const Status failed = opened.wal->persist_entries(entries(3, 201, 201));
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().is(DBError::Kind::Io)) << failed.error().to_string();
      EXPECT_FALSE(opened.wal->persist_hard_state(4, 1));
      EXPECT_FALSE(opened.wal->persist_truncate(196, 3));
      EXPECT_FALSE(opened.wal->persist_truncate_async(196, 3));
      EXPECT_FALSE(opened.wal->maybe_rewrite(3, std::nullopt, log));
      std::promise<Status> async_done;
      opened.wal->persist_entries_async(entries(3, 202, 202), [&](Status s) { async_done.set_value(s); });
      EXPECT_FALSE(async_done.get_future().get());
    }
    // The old file is untouched since the rewrite was handed over.
    fs::remove_all(dir / "raft.wal.rewrite");
    const auto reopened = open_ok(path);
    EXPECT_EQ(reopened.state.snapshot_index, 195u);
    EXPECT_EQ(indexes(reopened.state), (std::vector<std::uint64_t>{196, 197, 198, 199, 200}));
  }
}

// A file whose closing waits until the test opens the gate, as closing a replaced file of
// gigabytes waits for the file system to free its blocks.
class SlowClosingFile final : public RaftWalFile {
 public:
  SlowClosingFile(std::unique_ptr<RaftWalFile> inner, std::shared_future<void> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  ~SlowClosingFile() override { gate_.wait(); }
  Status append(std::string_view data) override { return inner_->append(data); }
  Status sync() override { return inner_->sync(); }

 private:
  std::unique_ptr<RaftWalFile> inner_;
  std::shared_future<void> gate_;
};

// The group's core runs the rewrite: it must not wait while the replaced file is closed.
TEST(RaftWalTest, ARewriteDoesNotWaitForTheReplacedFileToClose) {
  TempDir dir;
  const fs::path path = dir / "raft.wal";
  std::promise<void> gate;
  const std::shared_future<void> gate_open = gate.get_future().share();
  RaftWalOptions options = rewriting();
  options.open_file = [gate_open, first = true](const fs::path& file,
                                                std::uint64_t length) mutable -> Result<std::unique_ptr<RaftWalFile>> {
    ZUDUDOR_ASSIGN_OR_RETURN(auto inner, open_posix_wal_file(file, length));
    if (!std::exchange(first, false)) return inner;
    return std::unique_ptr<RaftWalFile>(std::make_unique<SlowClosingFile>(std::move(inner), gate_open));
  };
  RaftLog log = hundred_byte_log(200);
  {
    auto opened = open_ok(path, options);
    ASSERT_TRUE(opened.wal->persist_entries(log.slice(1, 200)));
    log.compact(195, 3);
    ASSERT_TRUE(opened.wal->persist_truncate(195, 3));
    auto rewrite = std::async(std::launch::async, [&] { return opened.wal->maybe_rewrite(3, std::nullopt, log); });
    const bool returned = rewrite.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    gate.set_value();
    EXPECT_TRUE(returned) << "the rewrite waited for the replaced file to close";
    ASSERT_TRUE(rewrite.get());
    ASSERT_TRUE(opened.wal->persist_entries(entries(3, 201, 201)));
  }
  const auto reopened = open_ok(path);
  EXPECT_EQ(indexes(reopened.state), (std::vector<std::uint64_t>{196, 197, 198, 199, 200, 201}));
}

TEST(RaftWalTest, AnUnfinishedRewriteIsDiscarded) {
  TempDir dir;
  const fs::path path = dir / "raft.wal";
  {
    auto opened = open_ok(path);
    ASSERT_TRUE(opened.wal->persist_entries(entries(1, 1, 3)));
  }
  db::testing::write_file(dir / "raft.wal.rewrite", "half a new file");
  const auto reopened = open_ok(path);
  EXPECT_EQ(indexes(reopened.state), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(fs::exists(dir / "raft.wal.rewrite"));
}

TEST(RaftWalTest, MissingDirectoryFailsTheOpen) {
  TempDir dir;
  const auto opened = RaftWalManager::open(dir / "missing" / "raft.wal");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is(DBError::Kind::Io));
}

}  // namespace
}  // namespace zududor::raft

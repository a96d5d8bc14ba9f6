#include "raft/wal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "engine/wal/wal_file.h"
#include "engine/wal/wal_reader.h"
#include "util/blocking_pool.h"
#include "util/file_util.h"
#include "util/logging/logging.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace zududor::raft {
namespace {

constexpr std::string_view kLogTarget = "zududor::raft::wal";
constexpr std::size_t kEncoderBufferBytes = 4 << 20;
constexpr std::size_t kMinRecycledBytes = 64 << 10;
constexpr std::size_t kMaxSpareBuffers = 4;

std::string new_encoder_buffer() {
  std::string buffer;
  buffer.reserve(kEncoderBufferBytes);
  return buffer;
}

// Where a rewrite writes the new file before renaming it over the WAL.
std::filesystem::path rewrite_path(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  aside += ".rewrite";
  return aside;
}

// Cuts the file at `path` to `length` bytes and syncs it.
Status truncate_synced(const std::filesystem::path& path, std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(DBError::io_errno(errno));
  Status outcome;
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0 || ::fsync(fd) != 0) outcome = fail(DBError::io_errno(errno));
  ::close(fd);
  return outcome;
}

// Where `head`, then the records of `entries`, end once framed from the file offset `offset`.
std::uint64_t framed_end(std::uint64_t offset, std::span<const std::string> head, std::span<const LogEntry> entries) {
  using engine::wal::WalWriter;
  for (const std::string& record : head) offset = WalWriter::framed_end(offset, record.size());
  for (const std::size_t size : entries_record_sizes(entries)) offset = WalWriter::framed_end(offset, size);
  return offset;
}

// Frames `head`, then the records of `entries`, for the file offset `offset`; they must end at
// `end` (framed_end), where the records handed over after them were framed from.
Result<std::string> frame(std::uint64_t offset, std::uint64_t end, std::span<const std::string> head,
                          std::span<const LogEntry> entries) {
  engine::wal::WalWriter writer(std::make_unique<engine::wal::StringSink>(end - offset), offset);
  for (const std::string& record : head) ZUDUDOR_TRY(writer.append(record));
  for (const std::string& record : encode_entries(entries)) ZUDUDOR_TRY(writer.append(record));
  std::string bytes = static_cast<engine::wal::StringSink&>(writer.sink()).take();
  if (offset + bytes.size() != end) {
    return fail(DBError::other(
        fmt::format("raft WAL records framed at offset {} end at {}, not at {}", offset, offset + bytes.size(), end)));
  }
  return bytes;
}

}  // namespace

// The encoder's in-memory sink; its buffer is swapped out whole for each hand-over.
class RaftWalManager::BufferSink final : public engine::wal::WalSink {
 public:
  explicit BufferSink(std::string buffer) : buffer_(std::move(buffer)) {}
  Status append(std::string_view data) override {
    buffer_.append(data);
    return {};
  }
  // The framed bytes so far; `spare` (emptied) takes their place.
  std::string exchange(std::string spare) {
    spare.clear();
    return std::exchange(buffer_, std::move(spare));
  }

 private:
  std::string buffer_;
};

Result<RaftWalManager::Replayed> RaftWalManager::replay(const std::filesystem::path& path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) return fail(DBError::io(ec));
  if (!exists) return Replayed{};

  ZUDUDOR_ASSIGN_OR_RETURN(auto source, engine::wal::WalFileSource::open(path));
  engine::wal::WalReader reader(std::move(source));
  WalReplay fold;
  for (;;) {
    auto record = reader.next_record();
    if (!record) {
      if (reader.damage().torn_tail) break;  // the log ends inside its last record
      return fail(DBError::corruption(record.error().debug()));
    }
    if (!*record) break;
    ZUDUDOR_TRY(fold.add(**record));
  }

  const engine::wal::WalDamage& damage = reader.damage();
  const std::uint64_t end = reader.end_of_last_record();
  if (damage.first_mid_log_offset && *damage.first_mid_log_offset < end) {
    return fail(DBError::corruption(fmt::format("raft WAL damaged at offset {}: {} bytes lost before later records",
                                                *damage.first_mid_log_offset, damage.mid_log_bytes)));
  }
  if (damage.last_bad_fragment_offset && *damage.last_bad_fragment_offset >= end) {
    return fail(DBError::corruption(
        fmt::format("raft WAL damaged at offset {} after its last intact record", *damage.last_bad_fragment_offset)));
  }
  if (damage.torn_tail || damage.first_mid_log_offset) {
    // Nothing after the last intact record was ever acknowledged: its sync had not returned.
    // Zeros after it are space allocated ahead and stay.
    const std::uint64_t length = std::filesystem::file_size(path, ec);
    if (ec) return fail(DBError::io(ec));
    LOG_WARN("[raft-wal] {} ends in a torn record after offset {}; cutting {} bytes off", text::debug_path(path), end,
             length - end);
    ZUDUDOR_TRY(truncate_synced(path, end));
  }
  const RaftWalSnapshot& state = fold.state();
  LOG_INFO("[raft-wal] replay complete: {} records, term={}, entries={}, snapshot_index={}", fold.records(),
           state.term, state.entries.size(), state.snapshot_index);
  return Replayed{fold.take(), end};
}

Result<RaftWalManager::Opened> RaftWalManager::open(const std::filesystem::path& path, RaftWalOptions options) {
  LOG_INFO("[raft-wal] opening WAL at {} no_fsync={} no_io_thread={}", text::debug_path(path), options.no_fsync,
           options.no_io_thread);
  std::error_code ignored;
  std::filesystem::remove(rewrite_path(path), ignored);  // a rewrite that a crash cut short
  ZUDUDOR_ASSIGN_OR_RETURN(Replayed replayed, replay(path));
  ZUDUDOR_ASSIGN_OR_RETURN(std::unique_ptr<RaftWalFile> file, options.open_file(path, replayed.log_length));
  const bool io_thread = !options.no_io_thread;
  std::shared_ptr<RaftWalManager> wal(
      new RaftWalManager(path, std::move(options), std::move(file), replayed.log_length));
  if (io_thread) {
    wal->io_thread_ = std::thread([raw = wal.get()] { raw->io_loop(); });
    util::name_thread(wal->io_thread_, "raft-wal");
  }
  return Opened{std::move(wal), std::move(replayed.state)};
}

RaftWalManager::RaftWalManager(std::filesystem::path path, RaftWalOptions options, std::unique_ptr<RaftWalFile> file,
                               std::uint64_t file_length)
    : path_(std::move(path)), options_(std::move(options)), file_(std::move(file)), file_length_(file_length) {
  auto sink = std::make_unique<BufferSink>(take_spare_buffer());
  sink_ = sink.get();
  encoder_ = std::make_unique<engine::wal::WalWriter>(std::move(sink), file_length);
}

void RaftWalManager::continue_encoder_at(std::uint64_t length) {
  encoder_->continue_at(length);
  file_length_ = length;
}

Status RaftWalManager::stopped() {
  std::lock_guard lock(sync_mutex_);
  if (failure_) return fail(*failure_);
  return {};
}

RaftWalManager::~RaftWalManager() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  if (io_thread_.joinable()) io_thread_.join();
}

Status RaftWalManager::persist_entries(std::span<const LogEntry> entries) {
  if (entries.empty()) return {};
  const std::vector<std::string> records = encode_entries(entries);
  return persist(records);
}

void RaftWalManager::persist_entries_async(std::span<const LogEntry> entries, std::function<void(Status)> done) {
  if (entries.empty()) {
    done({});
    return;
  }
  if (Status live = stopped(); !live) {
    done(std::move(live));
    return;
  }
  FlushEntry entry{.entries = {entries.begin(), entries.end()},
                   .offset = file_length_,
                   .end = framed_end(file_length_, {}, entries),
                   .sequence = ++write_sequence_};
  {
    std::lock_guard lock(sync_mutex_);
    async_waiters_.emplace_back(entry.sequence, std::move(done));
  }
  continue_encoder_at(entry.end);
  hand_over(std::move(entry), /*write_when_idle=*/false);
}

Status RaftWalManager::persist_hard_state(std::uint64_t term, std::optional<std::uint64_t> voted_for) {
  const std::string record = encode_hard_state_record(term, voted_for);
  return persist({&record, 1});
}

Status RaftWalManager::persist_truncate(std::uint64_t snapshot_index, std::uint64_t snapshot_term) {
  const std::string record = encode_truncate_record(snapshot_index, snapshot_term);
  return persist({&record, 1});
}

Status RaftWalManager::persist_truncate_async(std::uint64_t snapshot_index, std::uint64_t snapshot_term) {
  const std::string record = encode_truncate_record(snapshot_index, snapshot_term);
  return persist_without_waiting({&record, 1});
}

Status RaftWalManager::persist(std::span<const std::string> records) {
  ZUDUDOR_TRY(stopped());
  for (const std::string& record : records) ZUDUDOR_TRY(encoder_->append(record));  // memory: cannot fail
  const std::uint64_t sequence = ++write_sequence_;
  drain_encoder_to_queue(sequence, /*write_when_idle=*/true);
  return wait_for_sync(sequence);
}

Status RaftWalManager::persist_without_waiting(std::span<const std::string> records) {
  ZUDUDOR_TRY(stopped());
  for (const std::string& record : records) ZUDUDOR_TRY(encoder_->append(record));  // memory: cannot fail
  drain_encoder_to_queue(++write_sequence_, /*write_when_idle=*/false);
  return {};
}

void RaftWalManager::drain_encoder_to_queue(std::uint64_t sequence, bool write_when_idle) {
  FlushEntry entry{.bytes = sink_->exchange(take_spare_buffer()), .sequence = sequence};
  file_length_ += entry.bytes.size();
  hand_over(std::move(entry), write_when_idle);
}

void RaftWalManager::hand_over(FlushEntry entry, bool write_when_idle) {
  const std::uint64_t sequence = entry.sequence;
  bool write_here = false;
  {
    std::lock_guard lock(queue_mutex_);
    // Once nothing is queued or being written, everything handed over before is in the file:
    // writing these bytes now keeps the file in the order they were handed over.
    write_here = options_.no_io_thread || (write_when_idle && queue_.empty() && !writing_);
    if (write_here) {
      writing_ = true;
    } else {
      queue_.push_back(std::move(entry));
    }
  }
  if (!write_here) {
    queue_cv_.notify_one();
    return;
  }
  finish_pass(sequence, write_pass({&entry, 1}));
  recycle(std::move(entry.bytes));
}

Status RaftWalManager::maybe_rewrite(std::uint64_t term, std::optional<std::uint64_t> voted_for, const RaftLog& log) {
  ZUDUDOR_TRY(stopped());
  // The hard state and truncate records, then per entry its data and about 27 bytes of
  // index, term, record header and framing.
  const std::uint64_t live = 64 + 27 * log.size() + log.bytes_between(log.snapshot_index(), log.last_index());
  if (file_length_ < std::max(options_.rewrite_min_bytes, 4 * live)) return {};

  NewFile file;
  file.head = {encode_hard_state_record(term, voted_for),
               encode_truncate_record(log.snapshot_index(), log.snapshot_term())};
  const std::span<const LogEntry> entries = log.slice(log.snapshot_index() + 1, log.size());
  file.entries.assign(entries.begin(), entries.end());
  file.length = framed_end(0, file.head, file.entries);
  LOG_INFO("[raft-wal] rewriting {}: {} bytes of history down to {}", text::debug_path(path_), file_length_,
           file.length);
  // The framing depends on the offset in the file: what is handed over from now on is framed
  // for the new file, which the I/O thread puts in place before writing it.
  continue_encoder_at(file.length);
  const std::uint64_t sequence = ++write_sequence_;
  hand_over(FlushEntry{.sequence = sequence, .new_file = std::move(file)}, /*write_when_idle=*/false);
  return {};
}

Status RaftWalManager::replace_file(const NewFile& file) {
  Result<std::string> bytes = frame(0, file.length, file.head, file.entries);
  Status outcome = bytes ? Status{} : fail(bytes.error());
  const std::filesystem::path aside = rewrite_path(path_);
  if (outcome) outcome = util::write_file_synced(aside, *bytes);
  if (outcome) outcome = util::rename_synced(aside, path_);
  std::unique_ptr<RaftWalFile> replacement;
  if (outcome) {
    if (auto opened = options_.open_file(path_, file.length)) {
      replacement = std::move(*opened);
    } else {
      outcome = fail(opened.error());
    }
  }
  if (!outcome) {
    LOG_ERROR("[raft-wal] rewrite of {} failed, stopping the WAL: {}", text::debug_path(path_),
              outcome.error().to_string());
    std::error_code ignored;
    std::filesystem::remove(aside, ignored);
    return outcome;
  }
  // Closing the replaced file frees its blocks, which for a history of gigabytes keeps the
  // file system busy for a second or more; the records queued meanwhile would wait for it.
  util::BlockingPool::shared().spawn([replaced = std::exchange(file_, std::move(replacement))] {});
  LOG_INFO("[raft-wal] rewrote {}: {} bytes", text::debug_path(path_), file.length);
  return {};
}

Status RaftWalManager::wait_for_sync(std::uint64_t sequence) {
  std::unique_lock lock(sync_mutex_);
  sync_cv_.wait(lock, [&] { return synced_sequence_ >= sequence || failure_.has_value(); });
  if (synced_sequence_ >= sequence) return {};
  return fail(*failure_);
}

Status RaftWalManager::write_pass(std::span<const FlushEntry> entries) {
  // After a failure the file's end is unknown: nothing more is written after it.
  ZUDUDOR_TRY(stopped());
  const FlushEntry* new_file = entries.back().new_file ? &entries.back() : nullptr;
  if (new_file) entries = entries.first(entries.size() - 1);
  if (!entries.empty()) ZUDUDOR_TRY(write_and_sync(entries));
  return new_file ? replace_file(*new_file->new_file) : Status{};
}

Status RaftWalManager::write_and_sync(std::span<const FlushEntry> entries) {
  for (const FlushEntry& entry : entries) {
    Status written;
    if (entry.entries.empty()) {
      written = file_->append(entry.bytes);
    } else if (Result<std::string> framed = frame(entry.offset, entry.end, {}, entry.entries)) {
      written = file_->append(*framed);
    } else {
      written = fail(framed.error());
    }
    if (!written) {
      LOG_ERROR("[raft-wal] I/O thread write error: {}", written.error().to_string());
      return written;
    }
  }
  if (options_.no_fsync) return {};
  if (auto synced = file_->sync(); !synced) {
    LOG_ERROR("[raft-wal] sync of {} failed: {}", text::debug_path(path_), synced.error().to_string());
    return synced;
  }
  sync_count_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

void RaftWalManager::finish_pass(std::uint64_t sequence, const Status& outcome) {
  std::vector<std::function<void(Status)>> finished;
  Status reported;
  {
    std::lock_guard lock(sync_mutex_);
    if (outcome) {
      synced_sequence_ = std::max(synced_sequence_, sequence);
    } else if (!failure_) {
      failure_ = outcome.error();
    }
    if (failure_) reported = fail(*failure_);
    // After a failure every waiter is told; otherwise those the pass made durable.
    while (!async_waiters_.empty() && (failure_ || async_waiters_.front().first <= synced_sequence_)) {
      finished.push_back(std::move(async_waiters_.front().second));
      async_waiters_.pop_front();
    }
  }
  {
    // The outcome is recorded, so the file is free before anyone learns it: a waiter woken
    // below may write the next records itself, and the I/O thread takes what was queued
    // meanwhile.
    std::lock_guard lock(queue_mutex_);
    writing_ = false;
  }
  queue_cv_.notify_one();
  sync_cv_.notify_all();
  for (auto& done : finished) done(reported);
}

void RaftWalManager::io_loop() {
  std::vector<FlushEntry> pass;
  for (;;) {
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [&] { return (!queue_.empty() || stopping_) && !writing_; });
      if (queue_.empty()) return;  // stopping, and everything queued is written
      // A pass ends with a new file: what was queued after it is framed for that file.
      while (!queue_.empty() && (pass.empty() || !pass.back().new_file)) {
        pass.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      writing_ = true;
    }
    finish_pass(pass.back().sequence, write_pass(pass));
    for (FlushEntry& entry : pass) recycle(std::move(entry.bytes));
    pass.clear();
  }
}

std::string RaftWalManager::take_spare_buffer() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      std::string buffer = std::move(pool_.back());
      pool_.pop_back();
      return buffer;
    }
  }
  return new_encoder_buffer();
}

void RaftWalManager::recycle(std::string buffer) {
  if (buffer.capacity() < kMinRecycledBytes) return;
  buffer.clear();
  std::lock_guard lock(pool_mutex_);
  if (pool_.size() < kMaxSpareBuffers) pool_.push_back(std::move(buffer));
}

}  // namespace zududor::raft

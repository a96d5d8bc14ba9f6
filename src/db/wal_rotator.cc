/*
 * Appends batch bodies to a current log file and switches to the next numbered file at each
 * rotation. A WalFile guards its writer with its own mutex, while WalRotator swaps the current
 * file atomically, so appending takes none of the rotator's mutexes. Opening creates the first
 * file and a spare; a rotation takes the spare, lists it as live, makes it current and prepares
 * another. Cleanup later deletes live files by number.
 */
#include "db/wal_rotator.h"

#include <system_error>

#include "db/file_names.h"
#include "engine/wal/wal_file.h"
#include "util/file_util.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::db {

namespace {
constexpr std::string_view kLogTarget = "zududor::db::wal_rotator";
}  // namespace

Result<std::shared_ptr<WalFile>> WalFile::create(const std::filesystem::path& path) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto sink, engine::wal::WalFileSink::create(path, kBufferSize));
  return std::shared_ptr<WalFile>(new WalFile(std::make_unique<engine::wal::WalWriter>(std::move(sink))));
}

Status WalFile::append(std::string_view record) {
  std::lock_guard lock(mutex_);
  return writer_->append(record);
}

Status WalFile::append_all(std::span<const std::string_view> bodies) {
  std::lock_guard lock(mutex_);
  for (const std::string_view body : bodies) {
    if (!body.empty()) ZUDUDOR_TRY(writer_->append(body));
  }
  return flush_locked();
}

Status WalFile::flush() {
  std::lock_guard lock(mutex_);
  return flush_locked();
}

// Callers hold mutex_. The cast holds because create() builds the writer over a WalFileSink.
Status WalFile::flush_locked() { return static_cast<engine::wal::WalFileSink&>(writer_->sink()).flush(); }

WalRotator::WalRotator(std::filesystem::path dir, std::uint64_t number, std::shared_ptr<WalFile> first)
    : dir_(std::move(dir)), current_(first), current_number_(number) {
  live_.emplace(number, std::move(first));
}

Result<std::unique_ptr<WalRotator>> WalRotator::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(DBError::io(ec));
  // An unused spare counts too: if a run ended on 8 with spare 9, the next one starts at 10.
  const std::uint64_t first = util::max_numbered_file(dir, ".wal") + 1;
  ZUDUDOR_ASSIGN_OR_RETURN(auto file, WalFile::create(dir / wal_file_name(first)));
  std::unique_ptr<WalRotator> rotator(new WalRotator(dir, first, std::move(file)));
  rotator->prepare_spare(first + 1);
  return rotator;
}

void WalRotator::prepare_spare(std::uint64_t number) {
  // Created before taking the lock, so spare_mutex_ is not held during file creation.
  auto file = WalFile::create(dir_ / wal_file_name(number));
  std::lock_guard lock(spare_mutex_);
  if (file) {
    spare_.emplace(number, std::move(*file));
  } else {
    spare_.reset();  // the next rotation creates its file itself
  }
}

Status WalRotator::append_batch(std::span<const std::string_view> bodies) {
  // The returned shared pointer keeps the file open through the append, even if a rotation
  // replaces it meanwhile.
  return current()->append_all(bodies);
}

Result<std::uint64_t> WalRotator::rotate() {
  // Held to the end, so two rotations cannot pick the same number.
  std::lock_guard rotate_lock(rotate_mutex_);
  (void)current()->flush();  // the bytes only go to the operating system; a failure changes nothing here
  const std::uint64_t number = current_number() + 1;
  std::shared_ptr<WalFile> file;
  {
    std::lock_guard lock(spare_mutex_);
    if (spare_ && spare_->first == number) file = std::move(spare_->second);
    spare_.reset();
  }
  if (!file) {
    ZUDUDOR_ASSIGN_OR_RETURN(file, WalFile::create(dir_ / wal_file_name(number)));
  }
  {
    std::lock_guard lock(live_mutex_);
    live_[number] = file;
  }
  current_.store(std::move(file));
  // Stored after the file, so a thread that reads the new number also finds that file, or a later
  // one, in current().
  current_number_.store(number, std::memory_order_release);
  prepare_spare(number + 1);
  return number;
}

void WalRotator::cleanup(std::uint64_t min_live) {
  std::lock_guard lock(live_mutex_);
  // The current file always stays: new records go to it.
  const std::uint64_t current = current_number();
  // The map is ordered, so the loop stops at the current number: with files 3, 4 and 5, current 5
  // and min_live 9, it deletes 3 and 4.
  for (auto it = live_.begin(); it != live_.end() && it->first < min_live && it->first != current;) {
    const std::filesystem::path path = dir_ / wal_file_name(it->first);
    const std::uint64_t number = it->first;
    // The entry goes before the removal is tried, so a failed deletion is not retried by later
    // calls.
    it = live_.erase(it);
    std::error_code ec;
    if (std::filesystem::remove(path, ec); ec) {
      LOG_WARN("[WAL] failed to delete {}: {}", text::debug_path(path), ec.message());
    } else {
      LOG_DEBUG("[WAL] deleted log_number={}", number);
    }
  }
}

}  // namespace zududor::db

/*
 * Writes files so that they survive a crash, reads them whole, and lists directories of numbered
 * files. Durability takes two syncs: one of the file for its content, one of its directory for its
 * name, and the replace functions chain them in that order around a rename. System call failures
 * come back as errors built from errno, while an owning descriptor type closes the file on each
 * early return.
 */
#include "util/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::util {

namespace {

constexpr std::string_view kLogTarget = "zududor::util::file_util";

// Read failures in a row after which a directory listing gives up: a failure that does not
// go away leaves the directory stream where it was, and retrying it for ever would hang.
constexpr int kMaxReadFailuresInARow = 8;

// Owns one file descriptor; close errors are reported by close_checked().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so its destructor does not close the descriptor now owned here.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Clears fd_ before closing so that the destructor cannot close the same number again, which
  // another thread may have been given meanwhile. Call it at most once.
  Status close_checked() {
    const int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (::close(fd) != 0) return fail(DBError::io_errno(errno));
    return {};
  }

 private:
  int fd_;
};

Result<Fd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(DBError::io_errno(errno));
  return Result<Fd>(std::in_place, fd);
}

Status fsync_fd(int fd) {
  if (::fsync(fd) != 0) return fail(DBError::io_errno(errno));
  return {};
}

// A bare name such as "CURRENT" has an empty parent, which cannot be opened, so "." stands for it.
std::filesystem::path dir_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

// Truncates an existing file at once, so a failure part-way leaves partial content; atomic_replace
// keeps the old content until the new is complete. The directory is not synced here.
Status write_file_synced(const std::filesystem::path& path, std::string_view data) {
  ZUDUDOR_ASSIGN_OR_RETURN(Fd fd, open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DBError::io_errno(errno));
    }
    // write may accept fewer bytes than asked, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ZUDUDOR_TRY(fsync_fd(fd.get()));
  return fd.close_checked();
}

Result<std::string> read_file(const std::filesystem::path& path) {
  ZUDUDOR_ASSIGN_OR_RETURN(Fd fd, open_fd(path, O_RDONLY));
  std::string content;
  struct stat st {};
  // The size is only a hint for the reservation: the loop reads until end of file, so a file that
  // grows or reports size 0 is still read.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DBError::io_errno(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ZUDUDOR_TRY(fd.close_checked());
  return content;
}

Status sync_dir(const std::filesystem::path& dir) {
  ZUDUDOR_ASSIGN_OR_RETURN(Fd fd, open_fd(dir, O_RDONLY | O_DIRECTORY));
  ZUDUDOR_TRY(fsync_fd(fd.get()));
  return fd.close_checked();
}

// An error from either directory sync is returned after the rename has already taken effect, so
// failure does not mean that `from` still exists.
Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(DBError::io_errno(errno));
  const auto to_dir = dir_of(to);
  ZUDUDOR_TRY(sync_dir(to_dir));
  if (const auto from_dir = dir_of(from); from_dir != to_dir) ZUDUDOR_TRY(sync_dir(from_dir));
  return {};
}

// `temp` must be on the same file system as `target`, since rename cannot cross file systems. Its
// data is synced before the rename; otherwise a crash could leave `target` naming incomplete
// content.
Status atomic_replace(const std::filesystem::path& target, std::string_view data,
                      const std::filesystem::path& temp) {
  auto written = write_file_synced(temp, data);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = fail(DBError::io_errno(errno));
  if (!written) {
    ::unlink(temp.c_str());  // best effort: the error that matters is the one above
    return written;
  }
  // An error here comes after the switch: `target` already holds the new data, but its directory
  // entry may not be durable.
  return sync_dir(dir_of(target));
}

Status atomic_replace(const std::filesystem::path& target, std::string_view data) {
  auto temp = target;
  // Appends to the name itself, so "D/CURRENT" gives "D/CURRENT.tmp", in the same directory as the
  // target.
  temp += ".tmp";
  return atomic_replace(target, data, temp);
}

Result<DirectoryListing> list_directory(const std::filesystem::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return fail(DBError::io_errno(errno));
  DirectoryListing listing;
  int failures_in_a_row = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry != nullptr) {
      failures_in_a_row = 0;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") listing.names.emplace_back(name);
      continue;
    }
    const int error = errno;
    if (error == 0) break;  // the end of the directory
    ++listing.unreadable;
    LOG_WARN("skipping an unreadable entry of {}: {}", text::debug_path(dir),
             std::error_code(error, std::system_category()).message());
    // Any entry read in between resets this count, so scattered failures only add to `unreadable`,
    // while eight in a row end the listing.
    if (++failures_in_a_row == kMaxReadFailuresInARow) {
      LOG_WARN("giving up listing {} after {} failed reads in a row; the listing is incomplete",
               text::debug_path(dir), kMaxReadFailuresInARow);
      listing.complete = false;
      break;
    }
  }
  ::closedir(stream);
  return listing;
}

// With extension ".sst", "000123.sst" and "+123.sst" both give 123, while ".sst", "12a.sst" and a
// number past 64 bits give nullopt.
std::optional<std::uint64_t> parse_numbered_name(std::string_view name, std::string_view extension) {
  if (name.size() <= extension.size() || !name.ends_with(extension)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - extension.size());
  // from_chars does not accept a plus sign, so one is dropped here; a second one still fails.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// Compares numbers, not text, so "12.sst" beats "7.sst". The result is 0 both when no name matches
// and when the directory cannot be opened.
std::uint64_t max_numbered_file(const std::filesystem::path& dir, std::string_view extension) {
  const auto listing = util::list_directory(dir);
  if (!listing) return 0;
  std::uint64_t largest = 0;
  for (const std::string& name : listing->names) {
    if (const auto number = parse_numbered_name(name, extension)) largest = std::max(largest, *number);
  }
  return largest;
}

}  // namespace zududor::util

/*
 * Collects appended bytes in memory and writes them to one descriptor in order. append() and
 * sync() drain the buffer through flush(), which hands it to write_fully(). record() keeps the
 * first I/O failure in error_, which later operations check before doing any work. A descriptor of
 * -1 marks a closed writer: appends and flushes then fail, while repeating a successful close()
 * does nothing.
 */
#include "engine/sst/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zududor::engine::sst {

Result<std::unique_ptr<BufferedFileWriter>> BufferedFileWriter::create(const std::filesystem::path& path,
                                                                       std::size_t buffer_size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(DBError::io_errno(errno));
  return std::unique_ptr<BufferedFileWriter>(new BufferedFileWriter(path, fd, buffer_size, 0));
}

Result<std::unique_ptr<BufferedFileWriter>> BufferedFileWriter::open_for_append(const std::filesystem::path& path,
                                                                                std::size_t buffer_size) {
  // Without O_CREAT a missing file is an error; fstat then supplies the length that size() starts
  // from.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fail(DBError::io_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(DBError::io_errno(error));
  }
  return std::unique_ptr<BufferedFileWriter>(
      new BufferedFileWriter(path, fd, buffer_size, static_cast<std::uint64_t>(st.st_size)));
}

BufferedFileWriter::BufferedFileWriter(std::filesystem::path path, int fd, std::size_t buffer_size,
                                       std::uint64_t initial_size)
    : path_(std::move(path)), fd_(fd), buffer_size_(buffer_size), size_(initial_size) {
  buffer_.reserve(buffer_size_);
}

BufferedFileWriter::~BufferedFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status BufferedFileWriter::record(Status status) {
  // A Status tests true while it holds no error, so only the first failure is stored.
  if (!status && error_) error_ = status;
  return status;
}

Status BufferedFileWriter::write_fully(std::string_view data) {
  while (!data.empty()) {
    // write() may take only part of the data, so the loop drops what was taken and goes on.
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DBError::io_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status BufferedFileWriter::append(std::string_view data) {
  ZUDUDOR_TRY(error_);
  if (fd_ < 0) return fail(DBError::io("write to a closed file"));
  size_ += data.size();
  if (buffer_.size() + data.size() <= buffer_size_) {
    buffer_.append(data);
    return {};
  }
  // Older bytes must go out first to keep file order. With a 100-byte buffer holding 80, 20 more
  // fit, 30 cause a flush and are then buffered, and 150 are written directly.
  ZUDUDOR_TRY(flush());
  if (data.size() >= buffer_size_) return record(write_fully(data));
  buffer_.append(data);
  return {};
}

Status BufferedFileWriter::flush() {
  ZUDUDOR_TRY(error_);
  if (fd_ < 0) return fail(DBError::io("write to a closed file"));
  if (buffer_.empty()) return {};
  ZUDUDOR_TRY(record(write_fully(buffer_)));
  buffer_.clear();
  return {};
}

Status BufferedFileWriter::sync() {
  ZUDUDOR_TRY(flush());
  if (::fdatasync(fd_) != 0) return record(fail(DBError::io_errno(errno)));
  return {};
}

Status BufferedFileWriter::close() {
  ZUDUDOR_TRY(error_);
  if (fd_ < 0) return {};
  // The flush result is held back so that the descriptor is closed even when flushing fails.
  const Status flushed = flush();
  const int fd = fd_;
  fd_ = -1;
  // close() reports delayed write errors on some file systems; it is never retried.
  const bool closed = ::close(fd) == 0;
  ZUDUDOR_TRY(flushed);
  if (!closed) return record(fail(DBError::io_errno(errno)));
  return {};
}

}  // namespace zududor::engine::sst

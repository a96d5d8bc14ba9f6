/*
 * Opens the file-backed ends of a log: the sink factories wrap a buffered writer, while the source
 * owns a raw descriptor until its destructor closes it.
 */
#include "engine/wal/wal_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zududor::engine::wal {

Result<std::unique_ptr<WalFileSink>> WalFileSink::create(const std::filesystem::path& path,
                                                         std::size_t buffer_size) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto file, sst::BufferedFileWriter::create(path, buffer_size));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<WalFileSink>(new WalFileSink(std::move(file)));
}

Result<std::unique_ptr<WalFileSink>> WalFileSink::open_for_append(const std::filesystem::path& path,
                                                                  std::size_t buffer_size) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto file, sst::BufferedFileWriter::open_for_append(path, buffer_size));
  return std::unique_ptr<WalFileSink>(new WalFileSink(std::move(file)));
}

Result<std::unique_ptr<WalFileSource>> WalFileSource::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(DBError::io_errno(errno));
  return std::unique_ptr<WalFileSource>(new WalFileSource(fd));
}

WalFileSource::~WalFileSource() { ::close(fd_); }

Result<std::size_t> WalFileSource::read(char* dst, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, dst, n);
    // A short count is no error: WalReader::read_block keeps asking until its block is full or it
    // gets 0, the end of the file.
    if (got >= 0) return static_cast<std::size_t>(got);
    // EINTR means a signal came before any byte was read, so repeating the call loses nothing.
    if (errno != EINTR) return fail(DBError::io_errno(errno));
  }
}

}  // namespace zududor::engine::wal

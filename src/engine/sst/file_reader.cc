/*
 * Maps a whole file once at open, closes the descriptor, and then serves byte ranges straight from
 * memory. The copying read goes through view(), so one range check guards both ways of reading. No
 * method changes the object after open, so calls need no order.
 */
#include "engine/sst/file_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zududor::engine::sst {

Result<RandomAccessFile> RandomAccessFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(DBError::io_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return fail(DBError::io_errno(err));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::shared_ptr<const void> mapping;
  // mmap rejects a zero length, so an empty file keeps a null mapping and still opens.
  if (size > 0) {
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return fail(DBError::io_errno(err));
    }
    mapping = std::shared_ptr<const void>(base, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
  }
  ::close(fd);  // the mapping keeps the file open
  return RandomAccessFile(std::move(mapping), size);
}

Result<std::string_view> RandomAccessFile::view(std::uint64_t offset, std::size_t n) const {
  // Subtracting avoids overflow in offset + n: with size 100 and offset 90, n = 20 fails because
  // 20 > 10.
  if (offset > size_ || n > size_ - offset) return fail(DBError::io("unexpected end of file"));
  if (n == 0) return std::string_view();
  return std::string_view(static_cast<const char*>(mapping_.get()) + offset, n);
}

Status RandomAccessFile::read_exact(std::uint64_t offset, std::size_t n, char* dst) const {
  ZUDUDOR_ASSIGN_OR_RETURN(const std::string_view bytes, view(offset, n));
  if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
  return {};
}

}  // namespace zududor::engine::sst

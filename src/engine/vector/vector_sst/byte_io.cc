/*
 * Moves file bytes in and out for the vector SST code. Both view() overrides check the range first
 * and then return a window into the source's own bytes. read() is built on view(), so it reports
 * the same range failure and differs only in copying the result.
 */
#include "engine/vector/vector_sst/byte_io.h"

namespace zududor::engine::vector::vector_sst {

namespace {

// Subtracts instead of adding so that a huge offset or n cannot wrap: size 100, offset 90 and n 20
// test 20 <= 10 and fail. An empty range at offset == size passes.
bool in_range(std::uint64_t offset, std::uint64_t n, std::uint64_t size) { return offset <= size && n <= size - offset; }

DBError short_read() { return DBError::io("failed to fill whole buffer"); }

}  // namespace

Status StringSink::append(std::string_view bytes) {
  out_.append(bytes);
  return {};
}

Result<std::string> ByteSource::read(std::uint64_t offset, std::uint64_t n) const {
  ZUDUDOR_ASSIGN_OR_RETURN(const std::string_view bytes, view(offset, n));
  return std::string(bytes);
}

Result<std::string_view> MemorySource::view(std::uint64_t offset, std::uint64_t n) const {
  if (!in_range(offset, n, bytes_.size())) return fail(short_read());
  return std::string_view(bytes_).substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
  ZUDUDOR_ASSIGN_OR_RETURN(sst::RandomAccessFile file, sst::RandomAccessFile::open(path));
  // Plain new is needed because std::make_unique cannot reach the private constructor.
  return std::unique_ptr<FileSource>(new FileSource(std::move(file)));
}

Result<std::string_view> FileSource::view(std::uint64_t offset, std::uint64_t n) const {
  if (!in_range(offset, n, file_.size())) return fail(short_read());
  return file_.view(offset, static_cast<std::size_t>(n));
}

}  // namespace zududor::engine::vector::vector_sst

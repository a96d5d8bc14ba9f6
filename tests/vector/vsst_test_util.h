// Helpers for the vector storage tests: byte builders that lay out vector SST v2 bytes with their
// own code (so golden tests do not reuse the code under test), and a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace zududor::engine::vector::test_util {

inline std::string hex_bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

inline std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

inline std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

inline std::string f32(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return le32(bits);
}

inline std::string leb128(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A framed block: the zstd (level 1) payload, type byte 7, CRC-32 of the compressed bytes.
inline std::string frame(std::string_view payload) {
  std::string compressed(ZSTD_compressBound(payload.size()), '\0');
  const std::size_t n = ZSTD_compress(compressed.data(), compressed.size(), payload.data(), payload.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  compressed.resize(n);
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(compressed.data()), static_cast<uInt>(compressed.size())));
  return compressed + '\x07' + le32(crc);
}

struct Handle {
  std::uint64_t offset;
  std::uint64_t size;
};

// Appends a framed block to `file` and returns its handle.
inline Handle append_framed(std::string& file, std::string_view payload) {
  const std::string framed = frame(payload);
  const Handle handle{file.size(), framed.size()};
  file += framed;
  return handle;
}

inline std::string fixed_handle(Handle h) { return le64(h.offset) + le64(h.size); }

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zududor-vector-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zududor::engine::vector::test_util

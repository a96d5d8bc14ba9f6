// Helpers for the SST tests: hex byte strings, internal keys, temporary directories and
// tables built through the real TableBuilder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/mem/internal_key.h"
#include "engine/sst/block/filter_block_builder.h"
#include "engine/sst/file_writer.h"
#include "engine/sst/table_builder.h"
#include "util/filter_policy.h"
#include "util/options.h"

namespace zududor::engine::sst::testing {

// "AC 02 05" -> the three bytes.
inline std::string hex(std::string_view text) {
  std::string out;
  // Holds the high digit of a pair until its partner arrives; -1 means none is waiting. For "AC",
  // A waits as 10, then C gives 10 * 16 + 12 = 172.
  int nibble = -1;
  for (const char c : text) {
    int v;
    // Characters that are not hex digits are skipped without touching nibble, so spaces may stand
    // anywhere, even inside a pair.
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

inline std::string ikey(std::string_view user, std::uint64_t seq, mem::ValueType type = mem::ValueType::Put) {
  return mem::InternalKey::encode(user, seq, type);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zududor-sst-XXXXXX").string();
    // mkdtemp creates the directory and writes its real name over the X characters, so it needs a
    // writable buffer, and path_ can be set only after the call.
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload does not throw on a file system error, which must not escape a
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An existing file is replaced in full. The stream closes on return, so a reader opened next sees
// the bytes.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Tests fill this in by position, as in TableOptions{4096, 16, ...}, so the field order matters. A
// null filter_policy means a table without a filter.
struct TableOptions {
  std::uint64_t block_size = 16384;
  std::uint32_t restart_interval = 16;
  std::shared_ptr<const util::FilterPolicy> filter_policy;
  util::CompressionType compression = util::CompressionType::NoCompression;
};

inline std::shared_ptr<const util::FilterPolicy> default_bloom() {
  return std::make_shared<const util::BloomFilterPolicy>(10, 6);
}

inline TableBuilder make_builder(const std::filesystem::path& path, std::uint64_t number, const TableOptions& options) {
  auto writer = BufferedFileWriter::create(path);
  EXPECT_TRUE(writer) << writer.error().to_string();
  std::optional<block::FilterBlockBuilder> filter;
  if (options.filter_policy) filter.emplace(options.filter_policy);
  return TableBuilder(number, std::move(*writer), options.block_size, options.restart_interval, std::move(filter),
                      options.compression);
}

// Writes `entries` (internal keys in order) as table `number` in `path`.
inline version::FileMetaData build_table(const std::filesystem::path& path, std::uint64_t number,
                                         const std::vector<std::pair<std::string, std::string>>& entries,
                                         const TableOptions& options = {}) {
  TableBuilder builder = make_builder(path, number, options);
  for (const auto& [key, value] : entries) {
    // A refused entry is recorded as a test failure and the loop goes on with the rest.
    const Status added = builder.add(key, value);
    EXPECT_TRUE(added) << added.error().to_string();
  }
  auto meta = std::move(builder).finish();
  if (!meta) {
    ADD_FAILURE() << meta.error().to_string();
    // The failure is already recorded; this empty metadata only gives the function a value to
    // return.
    return version::FileMetaData(number, 0, 0, {}, {});
  }
  return std::move(*meta);
}

}  // namespace zududor::engine::sst::testing

// Shared pieces of the database tests: temporary directories, a merge operator whose results
// show the order of their operands, options for small databases, and condition waits.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db_impl.h"
#include "engine/version/merge_operator.h"

namespace zududor::db::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zududor-db-XXXXXX").string();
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
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Joins the existing value and the operands oldest first with ',': "base,op1,op2". A
// combined operand holds its parts oldest first too, so merging it equals merging its parts.
class AppendOperator final : public engine::version::MergeOperator {
 public:
  std::optional<std::string> full_merge(std::string_view, std::optional<std::string_view> existing,
                                        std::span<const std::string_view> operands) const override {
    std::string out(existing.value_or(""));
    bool first = !existing.has_value();
    for (auto it = operands.rbegin(); it != operands.rend(); ++it) {
      if (!first) out += ',';
      out += *it;
      first = false;
    }
    return out;
  }
  std::optional<std::string> partial_merge(std::string_view, std::string_view left,
                                           std::string_view right) const override {
    return std::string(right) + "," + std::string(left);
  }
};

// A database that flushes often and runs few threads: a memtable holds `write_buffer_size`
// bytes.
inline util::OpenOptions small_options(std::uint64_t write_buffer_size = 1 << 20) {
  util::OpenOptions options;
  options.write_buffer_size = write_buffer_size;
  options.max_background_flushes = 2;
  options.max_background_compactions = 2;
  options.block_cache_capacity = 4 << 20;
  options.block_cache_shards = 4;
  return options;
}

inline std::shared_ptr<DBImpl> open_ok(const std::filesystem::path& path, const util::OpenOptions& options) {
  auto db = DBImpl::open_with_options(path, options);
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  return db ? *db : nullptr;
}

// Polls `done` every millisecond until it holds or the (generous) deadline passes.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::optional<std::string> get_ok(DBImpl& db, std::uint32_t cf, std::string_view key) {
  auto value = db.get(cf, key);
  EXPECT_TRUE(value.has_value()) << value.error().to_string();
  return value ? *value : std::nullopt;
}

// Every live pair of the column family, paging through scan.
inline std::map<std::string, std::string> scan_all(DBImpl& db, std::uint32_t cf, std::string_view prefix = {}) {
  std::map<std::string, std::string> all;
  std::string cursor;
  for (;;) {
    auto page = db.scan(cf, prefix, cursor, DBImpl::kMaxScanLimit);
    EXPECT_TRUE(page.has_value()) << page.error().to_string();
    if (!page) return all;
    for (auto& [key, value] : page->entries) all.emplace(std::move(key), std::move(value));
    if (page->next_cursor.empty()) return all;
    cursor = page->next_cursor;
  }
}

inline const CfStats* stats_of(const std::vector<CfStats>& stats, std::uint32_t cf) {
  for (const CfStats& s : stats) {
    if (s.cf_id == cf) return &s;
  }
  return nullptr;
}

inline std::uint64_t sst_files(DBImpl& db, std::uint32_t cf) {
  const auto stats = db.get_stats();
  const CfStats* s = stats_of(stats, cf);
  return s ? s->sst_file_count : 0;
}

// The names in a directory with the extension, sorted.
inline std::vector<std::string> files_with(const std::filesystem::path& dir, std::string_view extension) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(extension)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zududor::db::testing

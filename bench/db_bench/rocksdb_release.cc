// Loads the plugin that holds RocksDB's release build (rocksdb_engine.cc compiled with
// DB_BENCH_ROCKSDB_PLUGIN), when it was built beside the db_bench executable.
#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "bench/db_bench/engine.h"

namespace db_bench {

std::optional<EngineKind> rocksdb_release_engine() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const std::filesystem::path plugin = executable.parent_path() / "db_bench_rocksdb_release.so";
  if (!std::filesystem::exists(plugin, ec)) return std::nullopt;
  // Never closed: engines opened through it live until the process ends.
  void* handle = ::dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fmt::print(stderr, "db_bench: cannot load {}: {}\n", plugin.string(), ::dlerror());
    return std::nullopt;
  }
  using Open = Engine* (*)(const OpenSettings*);
  const auto open = reinterpret_cast<Open>(::dlsym(handle, "db_bench_open_rocksdb"));
  if (open == nullptr) {
    fmt::print(stderr, "db_bench: {} has no db_bench_open_rocksdb\n", plugin.string());
    return std::nullopt;
  }
  return EngineKind{"rocksdb-rel", "exact (statistics tickers FLUSH_WRITE_BYTES + COMPACT_WRITE_BYTES)",
                    [open](const OpenSettings& settings) { return std::unique_ptr<Engine>(open(&settings)); }};
}

}  // namespace db_bench

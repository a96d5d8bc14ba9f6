// VectorIndexManager: saving to and loading from the vector index directory (see manager.h).
#include <fmt/format.h>

#include <mutex>

#include "engine/vector/manager.h"
#include "engine/vector/persistence.h"
#include "util/coding.h"
#include "util/crc32c.h"
#include "util/file_util.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::engine::vector {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::vector::manager";
constexpr std::string_view kAppliedIndexFile = "RAFT_APPLIED_INDEX";

// The applied-index record: u64 index, then the CRC-32C of those 8 bytes (little-endian).
std::string encode_applied(std::uint64_t index) {
  std::string out;
  coding::put_fixed64(out, index);
  coding::put_fixed32(out, crc32c::value(out));
  return out;
}

std::optional<std::uint64_t> decode_applied(std::string_view bytes) {
  if (bytes.size() != 12 || crc32c::value(bytes.substr(0, 8)) != coding::decode_fixed32(bytes.data() + 8)) {
    return std::nullopt;
  }
  return coding::decode_fixed64(bytes.data());
}

// The part of a file name after its last dot; none when the only dot is the first character.
std::optional<std::string_view> extension_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

}  // namespace

TextStatus VectorIndexManager::save_to_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return text_error(fmt::format("create dir {}: {}", text::debug_path(dir), ec.message()));
  std::lock_guard saving(save_mutex_);
  // Every write applied by now is in what this save writes.
  const std::uint64_t applied = applied_index_.load();
  bool complete = true;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [name, entry] : indexes_) {
      if (const auto* spfresh = std::get_if<std::shared_ptr<SpFreshIndex>>(&entry)) {
        const std::filesystem::path path = dir / (name + ".vsst2");
        if (auto written = flush_spfresh_to_sst(**spfresh, path); !written) return written;
        LOG_INFO("[VectorIndexManager] persisted SPFresh index '{}' to {}", name, text::debug_path(path));
      } else if (const auto* lsm = std::get_if<LsmEntry>(&entry)) {
        if (auto flushed = lsm->index->store()->flush(); !flushed) {
          LOG_ERROR("[VectorIndexManager] failed to flush SpFreshLsm '{}' store: {}", name, flushed.error().to_string());
          complete = false;
          continue;
        }
        LOG_INFO("[VectorIndexManager] flushed SpFreshLsm index '{}' store", name);
      }
    }
  }
  {
    std::lock_guard dir_lock(dir_mutex_);
    persist_dir_ = dir;
  }
  if (complete && applied > durable_index_.load()) {
    if (auto recorded = util::atomic_replace(dir / kAppliedIndexFile, encode_applied(applied)); !recorded) {
      LOG_ERROR("[VectorIndexManager] cannot record the applied raft index in {}: {}", text::debug_path(dir),
                recorded.error().to_string());
    } else {
      durable_index_.store(applied);
    }
  }
  return {};
}

TextResult<std::size_t> VectorIndexManager::load_from_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  if (ec || !std::filesystem::exists(status)) return std::size_t{0};
  auto listing = util::list_directory(dir);
  if (!listing) return text_error(fmt::format("read_dir {}: {}", text::debug_path(dir), listing.error().message()));
  std::size_t loaded = 0;
  for (const std::string& file_name : listing->names) {
    const auto extension = extension_of(file_name);
    if (!extension || (*extension != "vsst2" && *extension != "spfr")) continue;
    const std::filesystem::path path = dir / file_name;
    const std::string name = file_name.substr(0, file_name.size() - extension->size() - 1);
    if (!text::is_valid_utf8(name)) {
      LOG_WARN("[VectorIndexManager] skipped {}: invalid filename: {}", text::debug_path(path), text::debug_path(path));
      continue;
    }
    if (auto fault = index_name_fault(name)) {
      LOG_WARN("[VectorIndexManager] skipped {}: {}", text::debug_path(path), *fault);
      continue;
    }
    TextResult<std::unique_ptr<SpFreshIndex>> index;
    if (*extension == "vsst2") {
      index = recover_spfresh_from_sst(path);
    } else {
      auto bytes = util::read_file(path);
      index = bytes ? SpFreshIndex::from_bytes(*bytes)
                    : text_error(fmt::format("read {}: {}", text::debug_path(path), bytes.error().message()));
    }
    if (!index) {
      LOG_WARN("[VectorIndexManager] skipped {}: {}", text::debug_path(path), index.error());
      continue;
    }
    register_loaded(name, std::shared_ptr<SpFreshIndex>(std::move(*index)));
    LOG_INFO("[VectorIndexManager] loaded {}SPFresh index '{}' from {}", *extension == "spfr" ? "legacy " : "", name,
             text::debug_path(path));
    ++loaded;
  }
  if (auto record = util::read_file(dir / kAppliedIndexFile)) {
    if (const auto applied = decode_applied(*record)) {
      durable_index_.store(*applied);
      note_applied_index(*applied);
    } else {
      LOG_ERROR("[VectorIndexManager] ignoring a damaged {} in {}", kAppliedIndexFile, text::debug_path(dir));
    }
  }
  std::lock_guard dir_lock(dir_mutex_);
  persist_dir_ = dir;
  return loaded;
}

void VectorIndexManager::register_loaded(const std::string& name, std::shared_ptr<SpFreshIndex> index) {
  std::unique_lock lock(mutex_);
  indexes_.insert_or_assign(name, std::move(index));
}

void VectorIndexManager::remove_files(const std::string& name, bool spfresh,
                                      const std::optional<std::filesystem::path>& store_dir) {
  std::error_code ec;
  if (store_dir) {
    std::filesystem::remove_all(*store_dir, ec);
    if (!ec) (void)util::sync_dir(store_dir->parent_path());
  } else if (spfresh) {
    std::optional<std::filesystem::path> dir;
    {
      std::lock_guard dir_lock(dir_mutex_);
      dir = persist_dir_;
    }
    if (!dir) return;
    bool removed = false;
    for (const char* extension : {".vsst2", ".spfr"}) {
      removed |= std::filesystem::remove(*dir / (name + extension), ec);
      if (ec) break;
    }
    if (!ec && removed) (void)util::sync_dir(*dir);
  }
  if (ec) LOG_ERROR("[VectorIndexManager] cannot remove the files of dropped index '{}': {}", name, ec.message());
}

}  // namespace zududor::engine::vector

// VectorIndexManager: saving to and loading from the vector index directory (see manager.h).
#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <type_traits>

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
constexpr std::string_view kVectorsExtension = "vecs";
constexpr std::string_view kVectorsMagic = "ZDVECS01";
constexpr std::string_view kVersionsExtension = "vver";
constexpr std::string_view kVersionsMagic = "ZDVVER01";

// The applied-index record: u64 index, then the CRC-32C of those 8 bytes (little-endian).
std::string encode_applied(std::uint64_t index) {
  // Builds the 12-byte record. The checksum argument is computed before put_fixed32 appends to
  // `out`, so it covers just the 8 index bytes, which is the range decode_applied checks.
  std::string out;
  coding::put_fixed64(out, index);
  coding::put_fixed32(out, crc32c::value(out));
  return out;
}

std::optional<std::uint64_t> decode_applied(std::string_view bytes) {
  // The length test comes first and short-circuits, so neither the substr nor the read at offset 8
  // can run past a shorter record. A longer record is refused too.
  if (bytes.size() != 12 || crc32c::value(bytes.substr(0, 8)) != coding::decode_fixed32(bytes.data() + 8)) {
    return std::nullopt;
  }
  return coding::decode_fixed64(bytes.data());
}

// The vectors file of an in-memory index (format in manager.h).
template <class Index>
std::string encode_vectors(const Index& index) {
  // The entries go into their own buffer because the count that precedes them is known only once
  // the visit has ended.
  std::string body;
  std::uint64_t count = 0;
  index.for_each_vector([&](std::uint64_t id, std::span<const float> vector) {
    coding::put_fixed64(body, id);
    coding::put_fixed32(body, static_cast<std::uint32_t>(vector.size()));
    // The floats are copied as they lie in memory, and decode_vectors copies them back the same
    // way, so each value returns bit for bit.
    body.append(reinterpret_cast<const char*>(vector.data()), vector.size_bytes());
    ++count;
  });
  std::string out(kVectorsMagic);
  coding::put_fixed64(out, count);
  out += body;
  // The checksum covers the magic, the count and all entries. One vector of 3 floats gives 8 + 8 +
  // (8 + 4 + 12) + 4 = 44 bytes.
  coding::put_fixed32(out, crc32c::value(out));
  return out;
}

using SavedVectors = std::vector<std::pair<std::uint64_t, std::vector<float>>>;

// Checks every length against what remains before reading it.
TextResult<SavedVectors> decode_vectors(std::string_view bytes) {
  // The header is 8 bytes of magic and 8 of count, so the shortest file accepted, that of an empty
  // index, has 16 + 4 = 20 bytes.
  constexpr std::size_t kHeader = kVectorsMagic.size() + 8;
  if (bytes.size() < kHeader + 4 || !bytes.starts_with(kVectorsMagic)) return text_error("not a saved vectors file");
  const std::string_view body = bytes.substr(0, bytes.size() - 4);
  // Checked before the count or any length is used, so accidental damage is normally reported here
  // and not as an odd entry further on.
  if (crc32c::value(body) != coding::decode_fixed32(bytes.data() + body.size())) return text_error("checksum mismatch");
  std::uint64_t count = coding::decode_fixed64(body.data() + kVectorsMagic.size());
  std::size_t at = kHeader;
  SavedVectors vectors;
  for (; count > 0; --count) {
    // `at` never passes the end of `body`: it starts at a header known to fit and moves only over
    // bytes already checked. The unsigned subtraction therefore cannot wrap.
    if (body.size() - at < 12) return text_error("truncated vector entry");
    const std::uint64_t id = coding::decode_fixed64(body.data() + at);
    const std::uint32_t length = coding::decode_fixed32(body.data() + at + 8);
    at += 12;
    // Compares in whole floats before allocating. With 14 bytes left, 14 / 4 = 3, so a length of 4
    // is refused and no vector of that size is created.
    if ((body.size() - at) / sizeof(float) < length) return text_error("truncated vector entry");
    std::vector<float> vector(length);
    std::memcpy(vector.data(), body.data() + at, length * sizeof(float));
    at += length * sizeof(float);
    vectors.emplace_back(id, std::move(vector));
  }
  // Entries must end exactly where the checksum starts, so a count that is too small is an error
  // just like one that is too large.
  if (at != body.size()) return text_error("bytes after the last vector");
  return vectors;
}

// A decoded versions file: the clock as it stood at the save, and the version of each id.
struct SavedVersions {
  std::uint64_t clock = 0;
  std::unordered_map<std::uint64_t, std::uint64_t> of_id;
};

// Checks the count against what remains before reading the entries.
TextResult<SavedVersions> decode_versions(std::string_view bytes) {
  constexpr std::size_t kHeader = kVersionsMagic.size() + 16;
  if (bytes.size() < kHeader + 4 || !bytes.starts_with(kVersionsMagic)) return text_error("not a saved versions file");
  const std::string_view body = bytes.substr(0, bytes.size() - 4);
  if (crc32c::value(body) != coding::decode_fixed32(bytes.data() + body.size())) return text_error("checksum mismatch");
  SavedVersions saved;
  saved.clock = coding::decode_fixed64(body.data() + kVersionsMagic.size());
  const std::uint64_t count = coding::decode_fixed64(body.data() + kVersionsMagic.size() + 8);
  // Divides the size where multiplying the count could wrap: a count of 2^60 + 1 times 16 comes
  // out as 16 in 64 bits and would match a single entry. The remainder test refuses a partial
  // entry, such as 40 bytes (2 entries and 8 bytes over).
  if ((body.size() - kHeader) / 16 != count || (body.size() - kHeader) % 16 != 0) {
    return text_error("the count does not match the entries");
  }
  for (std::size_t at = kHeader; at < body.size(); at += 16) {
    // If an id occurs twice, the later entry wins. The count was compared with the bytes, not with
    // the size of this map.
    saved.of_id[coding::decode_fixed64(body.data() + at)] = coding::decode_fixed64(body.data() + at + 8);
  }
  return saved;
}

// The contents of `path` as `decode` reads them, or the text of the read or decode failure.
template <class Decode>
auto read_saved(const std::filesystem::path& path, Decode decode) -> decltype(decode(std::string_view())) {
  auto bytes = util::read_file(path);
  if (!bytes) return text_error(fmt::format("read {}: {}", text::debug_path(path), bytes.error().message()));
  // `decode` sees a view of the local buffer, which is gone after the return, so its result must
  // own whatever it keeps.
  return decode(*bytes);
}

// The part of a file name after its last dot; none when the only dot is the first character.
std::optional<std::string_view> extension_of(std::string_view file_name) {
  // "a.b.vecs" gives "vecs", ".vecs" gives none, and "a." gives an empty extension. The result
  // points into the caller's string and must not outlive it.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

}  // namespace

std::filesystem::path VectorIndexManager::applied_index_path(const std::filesystem::path& dir) {
  return dir / kAppliedIndexFile;
}

// Takes versions_mutex_ itself, so the caller must not hold it. A name without versions still gets
// a full file with the clock and a count of 0, which load_versions turns back into having no
// entry.
std::string VectorIndexManager::encode_versions(const std::string& name) const {
  std::string out(kVersionsMagic);
  coding::put_fixed64(out, version_clock_.load());
  std::lock_guard lock(versions_mutex_);
  const auto index = versions_.find(name);
  coding::put_fixed64(out, index == versions_.end() ? 0 : index->second.size());
  if (index != versions_.end()) {
    for (const auto& [id, version] : index->second) {
      coding::put_fixed64(out, id);
      coding::put_fixed64(out, version);
    }
  }
  coding::put_fixed32(out, crc32c::value(out));
  return out;
}

// Replaces the versions of `name` with those in the file; nothing is merged. Returns false when no
// such index is held, and an error when the file cannot be read or decoded, in both cases before
// the clock or the map is touched.
TextResult<bool> VectorIndexManager::load_versions(const std::string& name, const std::filesystem::path& path) {
  auto saved = read_saved(path, decode_versions);
  if (!saved) return text_error(std::move(saved).error());
  // mutex_ is taken before versions_mutex_, the same order as in save_to_dir, which calls
  // encode_versions under mutex_. Keep that order, as the reverse could deadlock.
  std::shared_lock registry(mutex_);
  if (!indexes_.contains(name)) return false;
  // The clock is handled before the entries are looked at, so a file with no ids still passes its
  // clock on.
  raise_version_clock(saved->clock);
  std::lock_guard lock(versions_mutex_);
  if (saved->of_id.empty()) {
    versions_.erase(name);
  } else {
    versions_.insert_or_assign(name, std::move(saved->of_id));
  }
  return true;
}

// Writes each index, then its versions, then the applied-index record. The first file that cannot
// be written ends the save with an error, leaving the files already replaced in place and the
// record untouched. A store that fails to flush, or a record that cannot be written, is only
// logged and the save still returns success.
TextStatus VectorIndexManager::save_to_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return text_error(fmt::format("create dir {}: {}", text::debug_path(dir), ec.message()));
  // One save at a time: flush_spfresh_to_sst uses a fixed temporary path for each target, which
  // two saves into one directory would both write.
  std::lock_guard saving(save_mutex_);
  // Every write applied by now is in what this save writes.
  const std::uint64_t applied = applied_index_.load();
  bool complete = true;
  {
    // Held shared while all the files are written, so whatever needs mutex_ exclusively, such as
    // register_loaded, waits for the whole loop.
    std::shared_lock lock(mutex_);
    for (const auto& [name, entry] : indexes_) {
      if (const auto* spfresh = std::get_if<std::shared_ptr<SpFreshIndex>>(&entry)) {
        const std::filesystem::path path = dir / (name + ".vsst2");
        if (auto written = flush_spfresh_to_sst(**spfresh, path); !written) return written;
        LOG_INFO("[VectorIndexManager] persisted SPFresh index '{}' to {}", name, text::debug_path(path));
      } else if (const auto* lsm = std::get_if<LsmEntry>(&entry)) {
        if (auto flushed = lsm->index->store()->flush(); !flushed) {
          LOG_ERROR("[VectorIndexManager] failed to flush SpFreshLsm '{}' store: {}", name, flushed.error().to_string());
          // The other indexes are still saved, but the applied index will not be recorded. The
          // `continue` also passes over this index's versions file, which stays as the last save
          // left it.
          complete = false;
          continue;
        }
        LOG_INFO("[VectorIndexManager] flushed SpFreshLsm index '{}' store", name);
      } else {
        std::string encoded;
        // The visitor is instantiated for every kind of entry, so `if constexpr` drops the two
        // kinds that the branches above deal with. Whenever this branch runs, the entry is one of
        // the others and `encoded` gets filled.
        std::visit(
            [&](const auto& index) {
              using Kind = std::decay_t<decltype(index)>;
              if constexpr (!std::is_same_v<Kind, LsmEntry> && !std::is_same_v<Kind, std::shared_ptr<SpFreshIndex>>) {
                encoded = encode_vectors(*index);
              }
            },
            entry);
        const std::filesystem::path path = dir / fmt::format("{}.{}", name, kVectorsExtension);
        if (auto written = util::atomic_replace(path, encoded); !written) {
          return text_error(fmt::format("write {}: {}", text::debug_path(path), written.error().to_string()));
        }
        LOG_DEBUG("[VectorIndexManager] saved the vectors of index '{}' to {}", name, text::debug_path(path));
      }
      // Reached by all kinds of index, including one whose vectors live in its own store and have
      // no file here.
      const std::filesystem::path versions = dir / fmt::format("{}.{}", name, kVersionsExtension);
      if (auto written = util::atomic_replace(versions, encode_versions(name)); !written) {
        return text_error(fmt::format("write {}: {}", text::debug_path(versions), written.error().to_string()));
      }
    }
  }
  {
    std::lock_guard dir_lock(dir_mutex_);
    // Set only once the loop has ended without an early return. remove_files deletes from this
    // directory.
    persist_dir_ = dir;
  }
  // The record vouches for the files, so it is written last: if the save stops earlier, the old,
  // lower index remains. A failed write leaves durable_index_ unchanged, so the next complete save
  // tries again.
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

// Inserts the saved vectors into an index that already exists. Returns false if the name is not
// held or belongs to an SPFresh or LSM index, which are not filled from this kind of file.
TextResult<bool> VectorIndexManager::fill_from_file(const std::string& name, const std::filesystem::path& path) {
  // The file is decoded in full before the first insert, so a damaged one changes nothing in the
  // index.
  auto vectors = read_saved(path, decode_vectors);
  if (!vectors) return text_error(std::move(vectors).error());
  {
    std::shared_lock lock(mutex_);
    const auto it = indexes_.find(name);
    if (it == indexes_.end() || std::holds_alternative<LsmEntry>(it->second) ||
        std::holds_alternative<std::shared_ptr<SpFreshIndex>>(it->second)) {
      return false;
    }
  }
  for (auto& [id, vector] : *vectors) {
    // An insert that fails partway leaves the earlier vectors in the index; the error makes
    // load_from_dir treat the files as not whole.
    if (auto inserted = insert(name, id, std::move(vector)); !inserted) return text_error(inserted.error());
  }
  return true;
}

// Registers saved SPFresh indexes, fills in-memory indexes that must already exist, then applies
// versions and finally the applied-index record. A file that cannot be loaded is logged and
// skipped, so the call can succeed with fewer indexes than were saved. The returned number leaves
// out versions files.
TextResult<std::size_t> VectorIndexManager::load_from_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  // With no directory there is nothing to load, and persist_dir_ keeps its value.
  if (ec || !std::filesystem::exists(status)) return std::size_t{0};
  auto listing = util::list_directory(dir);
  if (!listing) return text_error(fmt::format("read_dir {}: {}", text::debug_path(dir), listing.error().message()));
  std::size_t loaded = 0;
  // Whether every saved index came back: only then do the files hold what the record says.
  bool whole = listing->complete && listing->unreadable == 0;
  // Whether the file at `path` went into an index; a file that could not be read makes the
  // files not whole, and one for an index the manager does not hold is skipped (`unheld`).
  const auto taken = [&](const std::filesystem::path& path, const TextResult<bool>& put, std::string_view unheld) {
    if (put && *put) return true;
    LOG_WARN("[VectorIndexManager] skipped {}: {}", text::debug_path(path), put ? std::string(unheld) : put.error());
    if (!put) whole = false;
    return false;
  };
  // The versions go to the indexes the other files (or the caller) made, so they come last.
  std::vector<std::pair<std::string, std::filesystem::path>> versions;
  for (const std::string& file_name : listing->names) {
    const auto extension = extension_of(file_name);
    // Temporary files such as "a.vsst2.tmp" have the extension "tmp", so one left by an
    // interrupted flush is passed over here.
    if (!extension || (*extension != "vsst2" && *extension != "spfr" && *extension != kVectorsExtension &&
                       *extension != kVersionsExtension)) {
      continue;
    }
    const std::filesystem::path path = dir / file_name;
    // Cuts off the last extension and its dot, keeping dots within the name: "docs.en.vecs" has 12
    // characters, and 12 - 4 - 1 = 7 leaves "docs.en".
    const std::string name = file_name.substr(0, file_name.size() - extension->size() - 1);
    if (!text::is_valid_utf8(name)) {
      LOG_WARN("[VectorIndexManager] skipped {}: invalid filename: {}", text::debug_path(path), text::debug_path(path));
      continue;
    }
    if (auto fault = index_name_fault(name)) {
      LOG_WARN("[VectorIndexManager] skipped {}: {}", text::debug_path(path), *fault);
      continue;
    }
    if (*extension == kVersionsExtension) {
      versions.emplace_back(name, path);
      continue;
    }
    if (*extension == kVectorsExtension) {
      if (taken(path, fill_from_file(name, path), fmt::format("no in-memory index '{}' to fill", name))) {
        LOG_INFO("[VectorIndexManager] loaded the vectors of index '{}' from {}", name, text::debug_path(path));
        ++loaded;
      }
      continue;
    }
    TextResult<std::unique_ptr<SpFreshIndex>> index =
        *extension == "vsst2" ? recover_spfresh_from_sst(path) : read_saved(path, SpFreshIndex::from_bytes);
    if (!index) {
      LOG_WARN("[VectorIndexManager] skipped {}: {}", text::debug_path(path), index.error());
      whole = false;
      continue;
    }
    register_loaded(name, std::shared_ptr<SpFreshIndex>(std::move(*index)));
    LOG_INFO("[VectorIndexManager] loaded {}SPFresh index '{}' from {}", *extension == "spfr" ? "legacy " : "", name,
             text::debug_path(path));
    ++loaded;
  }
  // The result is dropped because versions files are not counted, but the call still matters: an
  // unreadable one clears `whole` and so affects the record below.
  for (const auto& [name, path] : versions) {
    (void)taken(path, load_versions(name, path), fmt::format("no index '{}' to give versions", name));
  }
  // Looked at last, when `whole` is final. If the record is missing, damaged or not backed by
  // every file, durable_index_ stays as it was.
  if (auto record = util::read_file(dir / kAppliedIndexFile)) {
    const auto applied = decode_applied(*record);
    if (!applied) {
      LOG_ERROR("[VectorIndexManager] ignoring a damaged {} in {}", kAppliedIndexFile, text::debug_path(dir));
    } else if (!whole) {
      LOG_ERROR("[VectorIndexManager] not every saved index in {} could be read back: raft index {} is not taken as held",
                text::debug_path(dir), *applied);
    } else {
      durable_index_.store(*applied);
      note_applied_index(*applied);
    }
  }
  std::lock_guard dir_lock(dir_mutex_);
  persist_dir_ = dir;
  return loaded;
}

// Takes mutex_ exclusively, so the caller must not hold it. An index already registered under the
// name is replaced.
void VectorIndexManager::register_loaded(const std::string& name, std::shared_ptr<SpFreshIndex> index) {
  std::unique_lock lock(mutex_);
  indexes_.insert_or_assign(name, std::move(index));
}

void VectorIndexManager::remove_files(const std::string& name, const std::optional<std::filesystem::path>& store_dir) {
  std::error_code ec;
  if (store_dir) {
    std::filesystem::remove_all(*store_dir, ec);
    // Syncing the parent directory makes the removal itself last through a crash. Its result is
    // ignored, so only removal errors are logged.
    if (!ec) (void)util::sync_dir(store_dir->parent_path());
  }
  std::optional<std::filesystem::path> dir;
  {
    std::lock_guard dir_lock(dir_mutex_);
    // Copied under the lock so that the deletions below run without holding dir_mutex_.
    dir = persist_dir_;
  }
  if (!ec && dir) {
    bool removed = false;
    // Every extension load_from_dir accepts is tried, since any one left behind could be loaded
    // again under this name. A file that does not exist is no error: remove() returns false and
    // leaves `ec` clear.
    for (const std::string_view extension :
         {std::string_view("vsst2"), std::string_view("spfr"), kVectorsExtension, kVersionsExtension}) {
      removed |= std::filesystem::remove(*dir / fmt::format("{}.{}", name, extension), ec);
      // Stops at once, because the next successful remove() would clear `ec` and the failure would
      // never be logged.
      if (ec) break;
    }
    if (!ec && removed) (void)util::sync_dir(*dir);
  }
  if (ec) LOG_ERROR("[VectorIndexManager] cannot remove the files of dropped index '{}': {}", name, ec.message());
}

}  // namespace zududor::engine::vector

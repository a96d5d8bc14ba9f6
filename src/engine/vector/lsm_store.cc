/*
 * Runs the write, read, flush and compaction paths of a log-structured vector store. Batches go
 * into the active buffer under a shared lock; a flush freezes that buffer under the exclusive
 * lock, writes it to a file and swaps in a new Version, and a compaction swaps in its merged file
 * the same way. Reads copy the buffer and Version pointers once and then work without the state
 * lock, so a published Version must not be modified. maintenance_mutex_ is taken before
 * state_mutex_ and keeps the file list steady while files are being written.
 */
#include "engine/vector/lsm_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <type_traits>

#include "util/file_util.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::engine::vector {

namespace {

constexpr std::string_view kLogTarget = "zududor::engine::vector::lsm_store";

struct DirListing {
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> files;  // complete files
  std::vector<std::filesystem::path> temporary;
  // Counts temporary files too, so a new file cannot get the number, and with it the temporary
  // name, of a leftover one.
  std::uint64_t highest_number = 0;
};

// Names that do not parse as files of this store are skipped, so other stores and unrelated files
// can share the directory.
Result<DirListing> list_store_files(const std::filesystem::path& dir, std::string_view name) {
  DirListing listing;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto parsed = parse_lsm_file_name(name, it->path().filename().native());
    if (!parsed) continue;
    listing.highest_number = std::max(listing.highest_number, parsed->number);
    if (parsed->temporary) {
      listing.temporary.push_back(it->path());
    } else {
      listing.files.emplace_back(parsed->number, it->path());
    }
  }
  // A failure to open the directory or to advance ends the loop through ec; without this check a
  // partial listing would pass for a complete one.
  if (ec) return fail(DBError::io(ec));
  return listing;
}

// A path that is already gone counts as success, because std::filesystem::remove reports an error
// only when the removal itself fails.
Status remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return fail(DBError::io(ec));
  return {};
}

}  // namespace

// ---- opening ----

VectorLsmStore::VectorLsmStore(std::filesystem::path dir, std::string name, VectorLsmConfig config,
                               std::uint64_t next_file_number, std::shared_ptr<const Version> version,
                               std::shared_ptr<LsmBlockCache> block_cache)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      config_(config),
      block_cache_(std::move(block_cache)),
      active_(std::make_shared<VectorMemBuffer>()),
      version_(std::move(version)),
      next_file_number_(next_file_number) {}

Result<std::shared_ptr<VectorLsmStore>> VectorLsmStore::create(const std::filesystem::path& dir, std::string name,
                                                               VectorLsmConfig config) {
  return start(dir, std::move(name), config, false);
}

Result<std::shared_ptr<VectorLsmStore>> VectorLsmStore::open(const std::filesystem::path& dir, std::string name,
                                                             VectorLsmConfig config) {
  return start(dir, std::move(name), config, true);
}

Result<std::shared_ptr<VectorLsmStore>> VectorLsmStore::start(const std::filesystem::path& dir, std::string name,
                                                              VectorLsmConfig config, bool adopt_files) {
  // With a limit of 1, the single file a merge produces would make the next level due at once, and
  // compact_due_levels_locked would push it down level after level without end.
  if (config.level_file_limit < 2) {
    return fail(DBError::invalid_argument(fmt::format("level_file_limit must be at least 2, got {}", config.level_file_limit)));
  }
  // The name becomes part of each file name: a slash would point into another directory and a zero
  // byte would cut the path short.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return fail(DBError::invalid_argument(fmt::format("store name {} cannot name files", text::debug_str(name))));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(DBError::io(ec));
  ZUDUDOR_ASSIGN_OR_RETURN(const DirListing listing, list_store_files(dir, name));

  auto block_cache = std::make_shared<LsmBlockCache>(config.block_cache_bytes, lsm_vector_block_bytes(config.dim));
  auto version = std::make_shared<Version>();
  if (adopt_files) {
    for (const auto& temp : listing.temporary) ZUDUDOR_TRY(remove_file(temp));
    const LsmFileFormat expected{config.dim, config.metric, config.code_len};
    std::vector<std::shared_ptr<const SstFileHandle>> files;
    // Gathered from all files before any is installed, since the directory order is unspecified
    // and an input may be listed ahead of the output that replaces it.
    std::set<std::uint64_t> replaced;
    for (const auto& [number, path] : listing.files) {
      ZUDUDOR_ASSIGN_OR_RETURN(auto file, SstFileHandle::open(path, number, block_cache));
      // Checked for each file before the loop below deletes compaction inputs, so opening with the
      // wrong configuration fails with the complete files still in place.
      const LsmFileFormat found = file->format();
      if (found != expected) {
        return fail(DBError::invalid_argument(fmt::format(
            "{} holds dimension {}, metric {}, code length {}; the store has {}, {}, {}", text::debug_path(path),
            found.dim, found.metric.name(), found.code_len, expected.dim, expected.metric.name(), expected.code_len)));
      }
      replaced.insert(file->placement().replaces.begin(), file->placement().replaces.end());
      files.push_back(std::move(file));
    }
    // A compaction's inputs that outlived it: its output holds their data.
    for (auto& file : files) {
      if (replaced.contains(file->number())) {
        ZUDUDOR_TRY(remove_file(file->path()));
        continue;
      }
      const std::uint32_t level = file->placement().level;
      // A level may have no files while a deeper one does; resizing leaves an empty list there, so
      // the index in levels stays the level number.
      if (version->levels.size() <= level) version->levels.resize(level + 1);
      version->levels[level].push_back(std::move(file));
    }
    for (auto& level : version->levels) {
      // Numbers grow in the order files are written, and within a level a later file holds newer
      // data, so descending numbers give the newest-first order the reads rely on.
      std::sort(level.begin(), level.end(), [](const auto& a, const auto& b) { return a->number() > b->number(); });
    }
  }
  // The constructor is private, which std::make_shared cannot reach. Numbering starts at 1 in an
  // empty directory, and at 8 when the highest number found is 7.
  return std::shared_ptr<VectorLsmStore>(
      new VectorLsmStore(dir, std::move(name), config, listing.highest_number + 1, std::move(version), std::move(block_cache)));
}

// ---- writes ----

Status VectorLsmStore::check_op(const VectorOp& op) const {
  if (const auto* insert = std::get_if<InsertVector>(&op); insert && insert->vector.size() != config_.dim) {
    return fail(DBError::invalid_argument(
        fmt::format("vector dimension mismatch: expected {}, got {}", config_.dim, insert->vector.size())));
  }
  if (const auto* code = std::get_if<InsertCode>(&op); code && code->code.size() != config_.code_len) {
    return fail(DBError::invalid_argument(
        fmt::format("code length mismatch: expected {}, got {}", config_.code_len, code->code.size())));
  }
  if (const auto* meta = std::get_if<PutMeta>(&op); meta && meta->key.starts_with(kReservedMetaPrefix)) {
    return fail(DBError::invalid_argument("metadata keys starting with byte 0xff are reserved for the store"));
  }
  return {};
}

Status VectorLsmStore::apply_batch(const VectorWriteBatch& batch) {
  // A separate pass over the whole batch before the first write: nothing undoes an op once it is
  // in the buffer, so a bad op must be found before any is applied.
  for (const VectorOp& op : batch.ops()) ZUDUDOR_TRY(check_op(op));
  bool puts_vectors = false;
  std::size_t buffered = 0;
  {
    // Shared: batches run side by side; a flush's freeze waits until the batch is in.
    std::shared_lock lock(state_mutex_);
    // Other batches may be in this loop at the same moment, as the lock is only shared; it
    // protects the active_ pointer, while the buffer has to order the concurrent calls itself.
    for (const VectorOp& op : batch.ops()) {
      std::visit(
          [this, &puts_vectors](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, InsertVector>) {
              active_->put_vector(o.id, o.vector);
              puts_vectors = true;
            } else if constexpr (std::is_same_v<T, DeleteVector>) {
              active_->delete_vector(o.id);
            } else if constexpr (std::is_same_v<T, InsertCode>) {
              active_->put_code(o.id, o.cluster_id, o.code);
            } else {
              active_->put_meta(o.key, o.value);
            }
          },
          op);
    }
    // Read before the lock is released, because a flush may replace active_ right afterwards. The
    // count covers the whole buffer, including what other batches added.
    buffered = active_->vector_count();
  }
  // Runs after the shared lock is released, since the flush takes state_mutex_ exclusively and
  // would otherwise wait for this very thread. Batches without vectors never get here, which is
  // what lets rebalance() call apply_batch while maintenance_mutex_ is held.
  if (puts_vectors && buffered >= config_.flush_threshold) flush_from_batch();
  return {};
}

// Two checks can refuse the op: the batch's own when it is added, reported here as
// InvalidArgument, and the dimension check in apply_batch.
Status VectorLsmStore::put_vector(std::uint64_t id, std::span<const float> vector) {
  VectorWriteBatch batch;
  if (auto added = batch.insert_vector(name_, id, {vector.begin(), vector.end()}); !added) {
    return fail(DBError::invalid_argument(added.error()));
  }
  return apply_batch(batch);
}

Status VectorLsmStore::delete_vector(std::uint64_t id) {
  VectorWriteBatch batch;
  if (auto added = batch.delete_vector(name_, id); !added) return fail(DBError::invalid_argument(added.error()));
  return apply_batch(batch);
}

Status VectorLsmStore::put_code(std::uint64_t id, std::uint32_t cluster_id, std::vector<std::uint8_t> code) {
  VectorWriteBatch batch;
  if (auto added = batch.insert_code(name_, id, cluster_id, std::move(code)); !added) {
    return fail(DBError::invalid_argument(added.error()));
  }
  return apply_batch(batch);
}

Status VectorLsmStore::put_meta(std::string_view key, std::string_view value) {
  VectorWriteBatch batch;
  if (auto added = batch.put_meta(name_, std::string(key), std::string(value)); !added) {
    return fail(DBError::invalid_argument(added.error()));
  }
  return apply_batch(batch);
}

// ---- reads ----

VectorLsmStore::Snapshot VectorLsmStore::snapshot() const {
  // Both pointers are copied under one lock. Taken separately, a flush in between could move a
  // buffer out of active_ and into a file, and the reader would see it twice or not at all. The
  // active buffer is shared, not copied, so writes made after the snapshot can still show up in it
  // until it is frozen.
  std::shared_lock lock(state_mutex_);
  return {active_, version_};
}

// An id that was never written and one that was deleted look the same to the caller: get_vectors
// leaves out both, and the result is an empty optional.
Result<std::optional<std::vector<float>>> VectorLsmStore::get_vector(std::uint64_t id) const {
  ZUDUDOR_ASSIGN_OR_RETURN(auto found, get_vectors(std::span<const std::uint64_t>(&id, 1)));
  if (found.empty()) return std::optional<std::vector<float>>();
  return std::optional<std::vector<float>>(std::move(found.front().second));
}

Result<std::vector<std::pair<std::uint64_t, std::vector<float>>>> VectorLsmStore::get_vectors(
    std::span<const std::uint64_t> ids) const {
  const Snapshot snap = snapshot();
  // The newest layer that knows an id decides; each file is asked once for all the ids still
  // open, so a vector block holding several of them is read once.
  std::vector<VectorLookup> found(ids.size());
  // Holds positions in ids, not ids, so answers go straight to their slot in found. An id given
  // twice has two positions and is returned twice.
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    found[i] = snap.active->lookup_vector(ids[i]);
    for (auto buffer = snap.version->frozen.begin();
         found[i].state == VectorLookup::State::Absent && buffer != snap.version->frozen.end(); ++buffer) {
      found[i] = (*buffer)->lookup_vector(ids[i]);
    }
    // Absent means only that the layer knows nothing of the id. Any other state settles it, so a
    // deletion in a buffer keeps the files from being asked.
    if (found[i].state == VectorLookup::State::Absent) open.push_back(i);
  }
  for (const FileList& level : snap.version->levels) {
    for (const auto& file : level) {
      if (open.empty()) break;
      std::vector<std::uint64_t> asked;
      asked.reserve(open.size());
      for (const std::size_t i : open) asked.push_back(ids[i]);
      // Answers line up with asked, and so with open: answers[j] belongs to ids[open[j]]. With
      // open = {0, 2}, answers[1] is for ids[2].
      ZUDUDOR_ASSIGN_OR_RETURN(auto answers, file->lookup_vectors(asked));
      std::vector<std::size_t> still_open;
      for (std::size_t j = 0; j < open.size(); ++j) {
        if (answers[j].state == VectorLookup::State::Absent) {
          still_open.push_back(open[j]);
        } else {
          found[open[j]] = std::move(answers[j]);
        }
      }
      open = std::move(still_open);
    }
  }
  std::vector<std::pair<std::uint64_t, std::vector<float>>> out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Deleted ids were settled above but are not Present, so they drop out here together with the
    // ids no layer knew.
    if (found[i].state == VectorLookup::State::Present) out.emplace_back(ids[i], std::move(found[i].vector));
  }
  return out;
}

Result<std::vector<std::pair<std::uint64_t, std::vector<float>>>> VectorLsmStore::scan_all_vectors() const {
  const Snapshot snap = snapshot();
  std::map<std::uint64_t, std::vector<float>> live;
  // Oldest layer first; each layer's deletions hide what came before it.
  for (auto level = snap.version->levels.rbegin(); level != snap.version->levels.rend(); ++level) {
    for (auto file = level->rbegin(); file != level->rend(); ++file) {
      ZUDUDOR_ASSIGN_OR_RETURN(auto vectors, (*file)->scan_vectors());
      // Deletions go before the same file's vectors: an id that was deleted and then rewritten
      // within one layer must survive, and the reverse order would erase it.
      for (const std::uint64_t id : (*file)->deleted()) live.erase(id);
      for (auto& [id, vector] : vectors) live.insert_or_assign(id, std::move(vector));
    }
  }
  const auto apply_buffer = [&live](const VectorMemBuffer& buffer) {
    for (const std::uint64_t id : buffer.deleted_ids()) live.erase(id);
    for (auto& [id, vector] : buffer.scan_vectors()) live.insert_or_assign(id, std::move(vector));
  };
  for (auto buffer = snap.version->frozen.rbegin(); buffer != snap.version->frozen.rend(); ++buffer) apply_buffer(**buffer);
  // The active buffer comes last because it is newer than the frozen buffers and the files, so its
  // entries win.
  apply_buffer(*snap.active);
  return std::vector<std::pair<std::uint64_t, std::vector<float>>>(std::make_move_iterator(live.begin()),
                                                                   std::make_move_iterator(live.end()));
}

Result<std::vector<LayerCode>> VectorLsmStore::scan_all_codes() const {
  const Snapshot snap = snapshot();
  std::map<std::uint64_t, LayerCode> live;
  // Takes one layer at a time, from oldest to newest, and lets its contents go on return, so only
  // the live codes pile up in memory.
  const auto apply_layer = [&live](LayerContents contents) {
    for (const std::uint64_t id : contents.deleted) live.erase(id);
    for (LayerCode& c : contents.codes) live.insert_or_assign(c.id, std::move(c));
  };
  for (auto level = snap.version->levels.rbegin(); level != snap.version->levels.rend(); ++level) {
    for (auto file = level->rbegin(); file != level->rend(); ++file) {
      // Loads the whole layer, vectors included, although only its codes and deletions are used
      // here.
      ZUDUDOR_ASSIGN_OR_RETURN(LayerContents contents, (*file)->read_contents());
      apply_layer(std::move(contents));
    }
  }
  for (auto buffer = snap.version->frozen.rbegin(); buffer != snap.version->frozen.rend(); ++buffer) {
    apply_layer((*buffer)->contents());
  }
  apply_layer(snap.active->contents());
  std::vector<LayerCode> out;
  out.reserve(live.size());
  for (auto& [id, code] : live) out.push_back(std::move(code));
  return out;
}

Result<std::optional<std::string>> VectorLsmStore::get_meta(std::string_view key) const {
  // Reserved keys read as having no value rather than as an error, so callers cannot see entries
  // that the store keeps for itself.
  if (key.starts_with(kReservedMetaPrefix)) return std::optional<std::string>();
  const Snapshot snap = snapshot();
  // The first layer that holds the key decides, newest first. Metadata has no deletions, so no
  // layer can hide a value without giving another.
  if (auto value = snap.active->get_meta(key)) return value;
  for (const auto& buffer : snap.version->frozen) {
    if (auto value = buffer->get_meta(key)) return value;
  }
  for (const FileList& level : snap.version->levels) {
    for (const auto& file : level) {
      if (const auto value = file->get_meta(key)) return std::optional<std::string>(*value);
    }
  }
  return std::optional<std::string>();
}

// ---- flush ----

void VectorLsmStore::flush_from_batch() {
  int idle = 0;
  // Moves the count from 0 to 1 only if no flush or compaction is running or waiting; otherwise
  // the batch returns and its data stays buffered for a later flush.
  if (!flushing_.compare_exchange_strong(idle, 1)) return;  // another flush is on it; do not wait
  {
    std::lock_guard lock(maintenance_mutex_);
    if (Status flushed = flush_locked(); !flushed) {
      // A failed flush also skips the compaction. The error stops here because the batch itself
      // has already been applied.
      LOG_ERROR("[VectorLSM] flush failed: {}", flushed.error().to_string());
    } else if (Status compacted = compact_due_levels_locked(); !compacted) {
      LOG_ERROR("[VectorLSM] compaction failed: {}", compacted.error().to_string());
    }
  }
  // Subtracts instead of storing 0, because flush() or compact() may have raised the count
  // meanwhile: from 1 to 2 by a waiting flush, then back to 1 here.
  flushing_.fetch_sub(1);
}

Status VectorLsmStore::flush() {
  // Raised before waiting for the mutex, so batches that reach the threshold from now on do not
  // queue up behind this flush.
  flushing_.fetch_add(1);
  Status flushed;
  {
    std::lock_guard lock(maintenance_mutex_);
    flushed = flush_locked();
  }
  flushing_.fetch_sub(1);
  return flushed;
}

Result<std::shared_ptr<const SstFileHandle>> VectorLsmStore::write_file_locked(const LayerContents& contents,
                                                                               const LsmFilePlacement& placement) {
  // The number is used up even if the write fails. Gaps do no harm, since only the order of the
  // numbers matters.
  const std::uint64_t number = next_file_number_.fetch_add(1);
  const std::filesystem::path path = file_path(number);
  ZUDUDOR_TRY(write_lsm_file(path, contents, format(), placement));
  auto file = SstFileHandle::open(path, number, block_cache_);
  if (!file) {
    // Not installed, so it must not be adopted by a later open either.
    (void)remove_file(path);
    return fail(std::move(file).error());
  }
  return file;
}

Status VectorLsmStore::flush_locked() {
  {
    // The exclusive lock waits for batches still writing and keeps new ones out, so once frozen
    // the buffer gets no more writes and can be read without state_mutex_.
    std::unique_lock lock(state_mutex_);
    if (!active_->empty()) {
      // Works on a copy because readers may hold the current Version. Only the lists of pointers
      // are copied, not buffers or file data.
      auto next = std::make_shared<Version>(*version_);
      next->frozen.insert(next->frozen.begin(), std::move(active_));
      // active_ is null after the move above; it must point to a new buffer before the lock is
      // released, as writers and readers use it without a check.
      active_ = std::make_shared<VectorMemBuffer>();
      version_ = std::move(next);
    }
  }
  // Oldest first, so that files keep the order of the buffers they come from. A failure leaves
  // this and the newer frozen buffers in place, readable, for the next flush.
  for (;;) {
    std::shared_ptr<const VectorMemBuffer> oldest;
    {
      std::shared_lock lock(state_mutex_);
      if (version_->frozen.empty()) return {};
      oldest = version_->frozen.back();
    }
    // Written without state_mutex_, so reads and writes go on during the slow part. The buffer
    // stays in the frozen list, and readable, until its file is installed.
    ZUDUDOR_ASSIGN_OR_RETURN(auto file, write_file_locked(oldest->contents(), LsmFilePlacement{}));
    {
      std::unique_lock lock(state_mutex_);
      auto next = std::make_shared<Version>(*version_);
      // Still the buffer just written: the frozen list changes only under maintenance_mutex_,
      // which the caller holds. Dropping it and adding the file in one new Version means a reader
      // finds the data in exactly one of the two.
      next->frozen.pop_back();
      if (next->levels.empty()) next->levels.emplace_back();
      next->levels[0].insert(next->levels[0].begin(), file);
      version_ = std::move(next);
    }
    LOG_INFO("[VectorLSM] flushed {} vectors to {} (file #{})", file->vector_count(), text::debug_path(file->path()),
             file->number());
  }
}

// ---- compaction ----

Status VectorLsmStore::compact() {
  flushing_.fetch_add(1);
  Status compacted;
  {
    std::lock_guard lock(maintenance_mutex_);
    FileList all;
    // At least 1, so a full compaction always moves data out of level 0. Files on levels 0 and 2
    // are merged into level 2.
    std::uint32_t deepest = 1;
    {
      std::shared_lock state_lock(state_mutex_);
      for (std::size_t level = 0; level < version_->levels.size(); ++level) {
        const FileList& files = version_->levels[level];
        // Levels are added from 0 down, each newest first, which gives the newest-first order that
        // merge_layers needs.
        all.insert(all.end(), files.begin(), files.end());
        if (!files.empty()) deepest = std::max<std::uint32_t>(deepest, static_cast<std::uint32_t>(level));
      }
    }
    // A lone file without deletions already on the target level would only be rewritten as itself.
    // One on level 0 is not settled, because deepest is at least 1.
    const bool settled = all.size() == 1 && all.front()->deleted().empty() && all.front()->placement().level == deepest;
    if (!all.empty() && !settled) compacted = compact_files_locked(all, deepest, true);
  }
  flushing_.fetch_sub(1);
  return compacted;
}

Status VectorLsmStore::compact_due_levels_locked() {
  for (;;) {
    // Holds the Version for the whole round: compact_files_locked gets a reference to one of its
    // lists and replaces version_ while still using it.
    std::shared_ptr<const Version> version = snapshot().version;
    const auto& levels = version->levels;
    // Looks for the shallowest full level, then starts over after each merge, as the output may
    // fill the next one. With a limit of 4, four files on level 0 and three on level 1 lead to a
    // merge into level 1 and then one into level 2.
    std::size_t level = 0;
    while (level < levels.size() && levels[level].size() < config_.level_file_limit) ++level;
    if (level == levels.size()) return {};
    // Deletions can go when the output will be the oldest file of the store.
    bool nothing_older = true;
    // Files already on the output level count as older too, so deletions are dropped only if that
    // level and those below it are empty.
    for (std::size_t deeper = level + 1; deeper < levels.size(); ++deeper) nothing_older &= levels[deeper].empty();
    ZUDUDOR_TRY(compact_files_locked(levels[level], static_cast<std::uint32_t>(level + 1), nothing_older));
  }
}

// Expects inputs newest first. An error while reading or writing returns before version_ is
// touched, so the inputs stay installed and the compaction can be tried again.
Status VectorLsmStore::compact_files_locked(const FileList& inputs, std::uint32_t output_level, bool drop_deletions) {
  std::vector<LayerContents> layers;
  layers.reserve(inputs.size());
  LsmFilePlacement placement{output_level, {}};
  for (const auto& file : inputs) {
    ZUDUDOR_ASSIGN_OR_RETURN(LayerContents contents, file->read_contents());
    layers.push_back(std::move(contents));
    placement.replaces.push_back(file->number());
  }
  std::sort(placement.replaces.begin(), placement.replaces.end());
  LayerContents merged = merge_layers(std::move(layers), drop_deletions);

  std::shared_ptr<const SstFileHandle> output;
  // Empty when the deletions were dropped and nothing else survived; the inputs are then removed
  // without a file to replace them.
  if (!merged.empty()) {
    ZUDUDOR_ASSIGN_OR_RETURN(output, write_file_locked(merged, placement));
  }
  {
    std::unique_lock lock(state_mutex_);
    auto next = std::make_shared<Version>(*version_);
    for (FileList& level : next->levels) {
      // Compares handles, not numbers or levels, so files that were not part of this merge stay
      // where they are.
      std::erase_if(level, [&inputs](const auto& file) { return std::find(inputs.begin(), inputs.end(), file) != inputs.end(); });
    }
    if (output) {
      if (next->levels.size() <= output_level) next->levels.resize(output_level + 1);
      auto& level = next->levels[output_level];
      // Goes to the front: the inputs came from shallower levels or were all the files, so the
      // output is newer than whatever remains on this level.
      level.insert(level.begin(), output);
    }
    while (!next->levels.empty() && next->levels.back().empty()) next->levels.pop_back();
    // Empty levels at the end have been trimmed by now; empty ones in between stay, since the
    // position in the list is the level number.
    version_ = std::move(next);
  }
  // Readers that still hold an input keep reading it through its mapping. Without an output
  // naming the inputs, the oldest go first, each removal made durable, so that a crash in
  // between never leaves a newer input's data without the deletions that came after it.
  for (auto input = inputs.rbegin(); input != inputs.rend(); ++input) {
    // No new snapshot reaches the file: its blocks would only take room from the output's.
    block_cache_->erase_file((*input)->number());
    Status removed = remove_file((*input)->path());
    if (removed && !output) removed = util::sync_dir(dir_);
    // Only a warning: the new Version is already in place and no longer refers to the file, so the
    // compaction itself has succeeded.
    if (!removed) {
      LOG_WARN("[VectorLSM] cannot remove compacted file {}: {}", text::debug_path((*input)->path()),
               removed.error().to_string());
    }
  }
  if (output) {
    LOG_INFO("[VectorLSM] compacted {} files into {} (file #{}, level {})", inputs.size(),
             text::debug_path(output->path()), output->number(), output_level);
    // Comes last because it moves the vectors out of merged, which the file had to be written from
    // first.
    rebalance(std::move(merged.vectors));
  }
  return {};
}

// ---- rebalancing ----

void VectorLsmStore::set_rebalancer(std::shared_ptr<CompactionRebalancer> rebalancer) {
  std::unique_lock lock(rebalancer_mutex_);
  rebalancer_ = std::move(rebalancer);
}

void VectorLsmStore::rebalance(std::vector<LayerVector> vectors) {
  std::shared_ptr<CompactionRebalancer> rebalancer;
  {
    std::shared_lock lock(rebalancer_mutex_);
    // Copies the pointer so the lock is not held during the rebalancer's work: set_rebalancer need
    // not wait, and a replaced rebalancer lives until this call ends.
    rebalancer = rebalancer_;
  }
  if (!rebalancer || vectors.empty()) return;
  std::vector<FlushedVectorRecord> records;
  records.reserve(vectors.size());
  for (LayerVector& v : vectors) records.push_back({v.id, v.cluster_id, std::move(v.vector)});
  auto updates = rebalancer->rebalance(std::move(records));
  if (!updates) {
    LOG_WARN("[VectorLSM] rebalance failed: {}", updates.error().to_string());
    return;
  }
  // Updates are filtered before they are added because apply_batch refuses a batch as a whole: one
  // code of the wrong length would discard all the others.
  VectorWriteBatch batch;
  for (CodeUpdate& update : *updates) {
    // One unusable update must not cost the others their place.
    if (update.posting > std::numeric_limits<std::uint32_t>::max() || update.code.size() != config_.code_len) {
      LOG_WARN("[VectorLSM] rebalance update for vector {} refused: posting {}, code of {} bytes", update.id,
               update.posting, update.code.size());
      continue;
    }
    if (auto added = batch.insert_code(name_, update.id, static_cast<std::uint32_t>(update.posting), std::move(update.code));
        !added) {
      LOG_WARN("[VectorLSM] rebalance code update for vector {} refused: {}", update.id, added.error());
    }
  }
  // The batch holds only codes, so it cannot start a flush, which would need the maintenance mutex
  // this thread already holds. The new codes land in the active buffer and shadow those in the
  // merged file.
  if (Status applied = apply_batch(batch); !applied) {
    LOG_WARN("[VectorLSM] rebalance code updates refused: {}", applied.error().to_string());
  }
}

// ---- inspection ----

std::size_t VectorLsmStore::buffered_vector_count() const { return snapshot().active->vector_count(); }

std::vector<std::vector<std::uint64_t>> VectorLsmStore::level_file_numbers() const {
  const Snapshot snap = snapshot();
  std::vector<std::vector<std::uint64_t>> out;
  for (const FileList& level : snap.version->levels) {
    // Added for empty levels as well, so the position in the result is the level number.
    auto& numbers = out.emplace_back();
    for (const auto& file : level) numbers.push_back(file->number());
  }
  return out;
}

}  // namespace zududor::engine::vector

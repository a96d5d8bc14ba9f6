/*
 * Keeps named vector indexes of seven kinds in one map and sends each operation to the right kind
 * with std::visit. Creates and drops hold mutex_ exclusively, while reads, writes and training
 * share it and look up the entry inside the lock. Replicated writes come in through apply_batch,
 * which checks an id's recorded version, calls the ordinary insert or remove, and then records the
 * outcome. Versions sit in a separate map behind versions_mutex_, which is taken after mutex_
 * wherever both are held. Errors of the LSM kind are turned into text here, so callers see one
 * error form.
 */
#include "engine/vector/manager.h"

#include <fmt/format.h>

#include <mutex>
#include <type_traits>

#include "util/logging/logging.h"
#include "util/random.h"
#include "util/text.h"

namespace zududor::engine::vector {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::vector::manager";

// Inherits the call operator of every lambda so std::visit can choose among them by overload
// resolution. A lambda naming an exact type beats a `const auto&` one on an equal match, so the
// generic lambda takes only the kinds not listed.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

std::string not_found(std::string_view name) { return fmt::format("vector index '{}' not found", name); }

// Keeps a uniform sample of everything offered (reservoir sampling, algorithm R).
class Reservoir {
 public:
  // A size of 0 would keep nothing; sample_vectors replaces 0 with its default before it gets
  // here.
  explicit Reservoir(std::uint64_t size) : size_(size) {}
  void offer(std::span<const float> v) {
    // Counted before the draw, so the current vector is among the candidates and the range below
    // is never empty.
    ++seen_;
    if (sample_.size() < size_) {
      sample_.emplace_back(v.begin(), v.end());
      return;
    }
    // The nth vector stays with probability size_/n. With size_ 2, the third vector draws from 0
    // to 2: slots 0 and 1 replace a kept vector, 2 discards the new one.
    const std::uint64_t slot = random::uniform(0, seen_ - 1);
    // The floats are copied, so the caller's span need only live for the call; assign can reuse
    // the storage of the replaced vector.
    if (slot < size_) sample_[slot].assign(v.begin(), v.end());
  }
  // Callable only on an rvalue, because it empties the reservoir.
  std::vector<std::vector<float>> take() && { return std::move(sample_); }

 private:
  std::uint64_t size_;
  // Counts every vector offered, including those discarded; sample_.size() stops growing at size_
  // and could not give the odds.
  std::uint64_t seen_ = 0;
  std::vector<std::vector<float>> sample_;
};

}  // namespace

std::optional<std::string> file_name_fault(std::string_view what, std::string_view name) {
  // Checked first because front() below needs at least one character.
  if (name.empty()) return fmt::format("{} must not be empty", what);
  // Length is counted in bytes, not characters: 200 bytes pass and 201 are refused.
  if (name.size() > kMaxIndexNameLength) {
    return fmt::format("{} is {} bytes long; at most {} are allowed", what, name.size(), kMaxIndexNameLength);
  }
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fmt::format("{} {} must not contain '/', '\\' or NUL", what, text::debug_str(name));
  }
  // This also refuses "." and "..", which as a path component would mean the parent of all stores
  // or a directory above it.
  if (name.front() == '.') return fmt::format("{} {} must not start with '.'", what, text::debug_str(name));
  return std::nullopt;
}

std::optional<std::string> index_name_fault(std::string_view name) {
  auto fault = file_name_fault("vector index name", name);
  if (!fault) return std::nullopt;
  // Passing the fault through DBError adds the prefix that file_name_fault leaves out, so both
  // functions share one set of rules.
  return DBError::invalid_argument(std::move(*fault)).to_string();
}

std::filesystem::path VectorIndexManager::lsm_store_dir(const std::filesystem::path& data_dir, std::string_view name) {
  // Does not check the name itself; create_with does so before the build step that asks for this
  // path.
  return data_dir / "spfresh_lsm" / std::string(name);
}

// ---- registry ----

template <class Build>
TextStatus VectorIndexManager::create_with(std::string_view name, Build&& build) {
  // Needs no registry state, so a bad name is refused without waiting for the lock.
  if (auto fault = index_name_fault(name)) return text_error(std::move(*fault));
  // Held through build(), so two creates of one name cannot both build it. The price is that every
  // other registry operation waits until the build ends.
  std::unique_lock lock(mutex_);
  // Must come before build(): for the LSM kind, building a second index would work on the store
  // directory of the one already registered.
  if (indexes_.contains(std::string(name))) return text_error(fmt::format("vector index '{}' already exists", name));
  TextResult<IndexEntry> built = build();
  // A failed build returns before the emplace, so the registry is unchanged.
  if (!built) return std::unexpected(std::move(built).error());
  indexes_.emplace(std::string(name), std::move(*built));
  return {};
}

namespace {
template <class T>
TextResult<std::shared_ptr<T>> shared(TextResult<std::unique_ptr<T>> made) {
  // Hands on the error text unchanged; on success, ownership moves from the unique_ptr into a
  // shared_ptr that can become an IndexEntry alternative.
  if (!made) return std::unexpected(std::move(made).error());
  return std::shared_ptr<T>(std::move(*made));
}
}  // namespace

// The lambda only describes the build; create_with runs it under the exclusive lock once the name
// has passed. Its declared return type turns the typed pointer into the registry's variant. The
// other in-memory kinds follow the same pattern.
TextStatus VectorIndexManager::create_index(std::string_view name, const HnswConfig& config) {
  return create_with(name, [&]() -> TextResult<IndexEntry> { return shared(HnswIndex::create(config)); });
}

TextStatus VectorIndexManager::create_pq_index(std::string_view name, const PqHnswConfig& config) {
  return create_with(name, [&]() -> TextResult<IndexEntry> { return shared(PqHnswIndex::create(config)); });
}

TextStatus VectorIndexManager::create_sq_index(std::string_view name, const SqHnswConfig& config) {
  return create_with(name, [&]() -> TextResult<IndexEntry> { return shared(SqHnswIndex::create(config)); });
}

TextStatus VectorIndexManager::create_ivf_pq_index(std::string_view name, const IvfPqConfig& config) {
  return create_with(name, [&]() -> TextResult<IndexEntry> { return shared(IvfPqIndex::create(config)); });
}

TextStatus VectorIndexManager::create_ivf_sq_index(std::string_view name, const IvfSqConfig& config) {
  return create_with(name, [&]() -> TextResult<IndexEntry> { return shared(IvfSqIndex::create(config)); });
}

TextStatus VectorIndexManager::create_spfresh_index(std::string_view name, const SpFreshConfig& config) {
  return create_with(name, [&]() -> TextResult<IndexEntry> { return shared(SpFreshIndex::create(config)); });
}

TextStatus VectorIndexManager::create_spfresh_lsm_index(std::string_view name, const SpFreshConfig& config,
                                                        const std::filesystem::path& data_dir,
                                                        SpFreshLsmOptions options) {
  return create_with(name, [&]() -> TextResult<IndexEntry> {
    const std::filesystem::path store_dir = lsm_store_dir(data_dir, name);
    auto index = SpFreshLsmIndex::create(config, store_dir, name, options);
    // The index name is added here because the error that comes back is a DBError, turned into
    // text for the caller.
    if (!index) return text_error(fmt::format("create SpFreshLsm '{}': {}", name, index.error().to_string()));
    // The directory is kept beside the index so that drop_index can still find the files, whatever
    // data_dir was used at creation.
    return LsmEntry{std::move(*index), store_dir};
  });
}

TextStatus VectorIndexManager::drop_index(std::string_view name) {
  // Exclusive, so it waits for running operations to finish; none can still hold a pointer from
  // find() when the entry goes.
  std::unique_lock lock(mutex_);
  const auto it = indexes_.find(std::string(name));
  if (it == indexes_.end()) return text_error(not_found(name));
  std::optional<std::filesystem::path> store_dir;
  // Copied out now because the path lives inside the entry that is about to be erased.
  if (const auto* lsm = std::get_if<LsmEntry>(&it->second)) store_dir = lsm->store_dir;
  // The index (and its store, with the store's directory lock) goes first, then its files.
  indexes_.erase(it);
  {
    // Without this, a later index of the same name would inherit old versions and skip inserts
    // numbered below them.
    std::lock_guard versions(versions_mutex_);
    versions_.erase(std::string(name));
  }
  // Still under the exclusive lock, so a new index of this name cannot be created while the old
  // files are being removed.
  remove_files(std::string(name), store_dir);
  return {};
}

// Returns copies in the map's own order, which is unspecified; a caller that needs a stable order
// must sort.
std::vector<std::string> VectorIndexManager::list_indices() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  names.reserve(indexes_.size());
  for (const auto& [name, entry] : indexes_) names.push_back(name);
  return names;
}

// Takes no lock itself, since the caller already holds mutex_ and must not lock it again on the
// same thread. The pointer is valid only while that lock is held, because a drop destroys the
// entry.
TextResult<const VectorIndexManager::IndexEntry*> VectorIndexManager::find(std::string_view name) const {
  const auto it = indexes_.find(std::string(name));
  if (it == indexes_.end()) return text_error(not_found(name));
  return &it->second;
}

// ---- data path ----

TextStatus VectorIndexManager::insert(std::string_view name, std::uint64_t id, std::vector<float> vector) {
  // Shared is enough although the index changes: the lock guards the map and the lifetime of its
  // entries, not the contents of an index.
  std::shared_lock lock(mutex_);
  auto entry = find(name);
  if (!entry) return std::unexpected(entry.error());
  return std::visit(Overloaded{[&](const LsmEntry& e) -> TextStatus {
                                 if (auto done = e.index->insert(id, vector); !done) {
                                   return text_error(done.error().to_string());
                                 }
                                 return {};
                               },
                               [&](const auto& index) -> TextStatus { return index->insert(id, std::move(vector)); }},
                    **entry);
}

TextResult<bool> VectorIndexManager::remove(std::string_view name, std::uint64_t id) {
  std::shared_lock lock(mutex_);
  auto entry = find(name);
  if (!entry) return std::unexpected(entry.error());
  return std::visit(Overloaded{[&](const LsmEntry& e) -> TextResult<bool> {
                                 auto removed = e.index->remove(id);
                                 // An error and a false result are different: false comes back as
                                 // a successful value, and apply_delete treats it as done.
                                 if (!removed) return text_error(removed.error().to_string());
                                 return *removed;
                               },
                               [&](const auto& index) -> TextResult<bool> { return index->remove(id); }},
                    **entry);
}

TextResult<std::vector<Neighbor>> VectorIndexManager::search(std::string_view name, std::span<const float> query,
                                                             std::uint64_t k,
                                                             std::optional<std::uint64_t> width) const {
  std::shared_lock lock(mutex_);
  auto entry = find(name);
  if (!entry) return std::unexpected(entry.error());
  return std::visit(Overloaded{[&](const LsmEntry& e) -> TextResult<std::vector<Neighbor>> {
                                 auto found = e.index->search(query, k, width);
                                 if (!found) return text_error(found.error().to_string());
                                 return std::move(*found);
                               },
                               [&](const std::shared_ptr<HnswIndex>& index) -> TextResult<std::vector<Neighbor>> {
                                 // This kind takes its width as an optional std::size_t, so the
                                 // value is converted by hand and an absent width stays absent.
                                 std::optional<std::size_t> ef;
                                 if (width) ef = static_cast<std::size_t>(*width);
                                 return index->search(query, static_cast<std::size_t>(k), ef);
                               },
                               [&](const auto& index) -> TextResult<std::vector<Neighbor>> {
                                 return index->search(query, k, width);
                               }},
                    **entry);
}

TextResult<std::optional<std::vector<float>>> VectorIndexManager::get_vector(std::string_view name,
                                                                            std::uint64_t id) const {
  std::shared_lock lock(mutex_);
  auto entry = find(name);
  if (!entry) return std::unexpected(entry.error());
  return std::visit(Overloaded{[&](const LsmEntry& e) -> TextResult<std::optional<std::vector<float>>> {
                                 // Reads from the index's store directly rather than through the
                                 // index, as sample_vectors does for its scan.
                                 auto found = e.index->store()->get_vector(id);
                                 if (!found) return text_error(found.error().to_string());
                                 return std::move(*found);
                               },
                               [&](const auto& index) -> TextResult<std::optional<std::vector<float>>> {
                                 return index->get_vector(id);
                               }},
                    **entry);
}

TextResult<VectorSample> VectorIndexManager::sample_vectors(std::string_view name, std::uint64_t max_samples) const {
  if (max_samples == 0) max_samples = 1000;
  std::shared_lock lock(mutex_);
  auto entry = find(name);
  if (!entry) return std::unexpected(entry.error());
  // Memory for the sample is bounded by max_samples. An index holding fewer vectors gives back all
  // of them, in the order they were visited.
  Reservoir reservoir(max_samples);
  const auto offer = [&reservoir](std::uint64_t, std::span<const float> v) { reservoir.offer(v); };
  VectorSample sample;
  const TextStatus read = std::visit(
      Overloaded{[&](const LsmEntry& e) -> TextStatus {
                   sample.dim = e.index->config().dim;
                   auto all = e.index->store()->scan_all_vectors();
                   // A failed scan returns before anything is offered, so no partial sample can
                   // reach the caller.
                   if (!all) return text_error(all.error().to_string());
                   for (const auto& [id, v] : *all) reservoir.offer(v);
                   return {};
                 },
                 [&](const std::shared_ptr<HnswIndex>& index) -> TextStatus {
                   sample.dim = index->config().dim;
                   index->for_each_vector(offer);
                   return {};
                 },
                 [&](const std::shared_ptr<PqHnswIndex>& index) -> TextStatus {
                   // The quantized HNSW kinds expose configuration and vectors through their inner
                   // graph, hence the extra hnsw() step that the generic lambda lacks.
                   sample.dim = index->hnsw().config().dim;
                   index->hnsw().for_each_vector(offer);
                   return {};
                 },
                 [&](const std::shared_ptr<SqHnswIndex>& index) -> TextStatus {
                   sample.dim = index->hnsw().config().dim;
                   index->hnsw().for_each_vector(offer);
                   return {};
                 },
                 [&](const auto& index) -> TextStatus {
                   sample.dim = index->config().dim;
                   index->for_each_vector(offer);
                   return {};
                 }},
      **entry);
  if (!read) return std::unexpected(read.error());
  sample.vectors = std::move(reservoir).take();
  return sample;
}

TextStatus VectorIndexManager::train_pq(std::string_view name) {
  std::shared_lock lock(mutex_);
  auto entry = find(name);
  if (!entry) return std::unexpected(entry.error());
  // Plain HNSW needs its own overload, which wins over the generic one below that would call
  // train() on it.
  return std::visit(Overloaded{[&](const std::shared_ptr<HnswIndex>&) -> TextStatus {
                                 return text_error(fmt::format("index '{}' is not quantization-enabled", name));
                               },
                               [&](const LsmEntry& e) -> TextStatus {
                                 if (auto done = e.index->train(); !done) return text_error(done.error().to_string());
                                 return {};
                               },
                               [&](const auto& index) -> TextStatus { return index->train(); }},
                    **entry);
}

TextStatus VectorIndexManager::train_with_centroids(std::string_view name, std::vector<float> centroids) {
  std::shared_lock lock(mutex_);
  const auto unsupported = [&] {
    return text_error(
        fmt::format("index '{}' does not support train_with_centroids (only IVF-PQ/IVF-SQ/SpFreshLsm)", name));
  };
  const auto it = indexes_.find(std::string(name));
  // Looks the name up directly instead of using find(), so a missing index gives the same text as
  // an unsupported kind.
  if (it == indexes_.end()) return unsupported();
  return std::visit(Overloaded{[&](const std::shared_ptr<IvfPqIndex>& index) -> TextStatus {
                                 // Several branches move the centroids, but std::visit runs
                                 // exactly one of them, so they are moved at most once.
                                 return index->train_with_centroids(std::move(centroids));
                               },
                               [&](const std::shared_ptr<IvfSqIndex>& index) -> TextStatus {
                                 return index->train_with_centroids(std::move(centroids));
                               },
                               [&](const LsmEntry& e) -> TextStatus {
                                 if (auto done = e.index->train_with_centroids(std::move(centroids)); !done) {
                                   return text_error(done.error().to_string());
                                 }
                                 return {};
                               },
                               [&](const auto&) -> TextStatus { return unsupported(); }},
                    it->second);
}

TextResult<std::uint64_t> VectorIndexManager::index_dim(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto entry = find(name);
  if (!entry) return std::unexpected(entry.error());
  // Each lambda states its return type because std::visit requires all of them to return the same
  // one.
  return std::visit(Overloaded{[](const std::shared_ptr<PqHnswIndex>& i) -> std::uint64_t { return i->hnsw().config().dim; },
                               [](const std::shared_ptr<SqHnswIndex>& i) -> std::uint64_t { return i->hnsw().config().dim; },
                               [](const LsmEntry& e) -> std::uint64_t { return e.index->config().dim; },
                               [](const auto& i) -> std::uint64_t { return i->config().dim; }},
                    **entry);
}

std::vector<VectorIndexStats> VectorIndexManager::get_stats() const {
  // Writers share this lock too, so the counts of different indexes may come from slightly
  // different moments.
  std::shared_lock lock(mutex_);
  std::vector<VectorIndexStats> out;
  out.reserve(indexes_.size());
  for (const auto& [name, entry] : indexes_) {
    VectorIndexStats s;
    s.index_name = name;
    // There is no generic lambda here, so a kind added to IndexEntry will not compile until it is
    // given a type name in this list.
    std::visit(Overloaded{[&](const std::shared_ptr<HnswIndex>& i) {
                            s = {name, "HNSW", i->config().dim, i->len()};
                          },
                          [&](const std::shared_ptr<PqHnswIndex>& i) {
                            s = {name, "PQ_HNSW", i->hnsw().config().dim, i->len()};
                          },
                          [&](const std::shared_ptr<IvfPqIndex>& i) {
                            s = {name, "IVF_PQ", i->config().dim, i->len()};
                          },
                          [&](const std::shared_ptr<SqHnswIndex>& i) {
                            s = {name, "SQ_HNSW", i->hnsw().config().dim, i->len()};
                          },
                          [&](const std::shared_ptr<IvfSqIndex>& i) {
                            s = {name, "IVF_SQ", i->config().dim, i->len()};
                          },
                          [&](const std::shared_ptr<SpFreshIndex>& i) {
                            s = {name, "SPFresh", i->config().dim, i->len()};
                          },
                          [&](const LsmEntry& e) {
                            s = {name, "SPFresh_LSM", e.index->config().dim, e.index->count()};
                          }},
               entry);
    out.push_back(std::move(s));
  }
  return out;
}

void VectorIndexManager::apply_batch(const VectorWriteBatch& batch) {
  for (const VectorOp& op : batch.ops()) {
    if (const auto* put = std::get_if<InsertVector>(&op)) {
      apply_insert(*put);
    } else if (const auto* del = std::get_if<DeleteVector>(&op)) {
      apply_delete(*del);
    }
  }
}

void VectorIndexManager::apply_insert(const InsertVector& put) {
  // Raised before any early return, so a skipped or refused write still moves the clock and later
  // versions are assigned above it.
  raise_version_clock(put.version);
  // A newer write of the id is kept: this one was replaced before it arrived.
  if (put.version != 0 && version_of(put.index_name, put.id) > put.version) return;
  // The vector is copied because the batch is const. On failure the return below leaves the
  // recorded version as it was.
  if (auto done = insert(put.index_name, put.id, put.vector); !done) {
    LOG_WARN("[VectorIndexManager] apply InsertVector: {}", done.error());
    return;
  }
  record_version(put.index_name, put.id, put.version);
}

void VectorIndexManager::apply_delete(const DeleteVector& del) {
  raise_version_clock(del.older_than);
  // The copy kept is the one the bound's write replaced only when it is older.
  if (del.older_than != 0 && version_of(del.index_name, del.id) >= del.older_than) return;
  // Only an error stops here; the bool is ignored, so deleting an id the index does not hold
  // counts as applied.
  if (auto done = remove(del.index_name, del.id); !done) {
    LOG_WARN("[VectorIndexManager] apply DeleteVector: {}", done.error());
    return;
  }
  // Version 0 forgets the id, so its next insert is compared with 0 and applies.
  record_version(del.index_name, del.id, 0);
}

void VectorIndexManager::raise_version_clock(std::uint64_t version) {
  std::uint64_t current = version_clock_.load();
  // A failed exchange reloads current, so the loop tests again against the latest value. Raising 5
  // to 9 while another thread stores 12 ends with 12; the clock never goes down.
  while (current < version && !version_clock_.compare_exchange_weak(current, version)) {
  }
}

// Returns 0 alike for an unknown index, an unknown id and an id without a version. It takes only
// versions_mutex_, so it can be called with or without mutex_ held.
std::uint64_t VectorIndexManager::version_of(std::string_view name, std::uint64_t id) const {
  std::lock_guard lock(versions_mutex_);
  const auto index = versions_.find(std::string(name));
  if (index == versions_.end()) return 0;
  const auto it = index->second.find(id);
  return it == index->second.end() ? 0 : it->second;
}

void VectorIndexManager::record_version(const std::string& name, std::uint64_t id, std::uint64_t version) {
  // insert and remove have released mutex_ by now, so a drop may have come between. Holding it
  // shared until the end keeps the index registered while its version is written.
  std::shared_lock registry(mutex_);
  if (!indexes_.contains(name)) return;  // dropped meanwhile: its versions went with it
  std::lock_guard lock(versions_mutex_);
  if (version != 0) {
    versions_[name][id] = version;
    return;
  }
  // Uses find rather than operator[], which would create an empty table just to erase from it.
  const auto index = versions_.find(name);
  if (index == versions_.end()) return;
  index->second.erase(id);
  // Removes the table with its last id, so indexes written without versions take no room in the
  // map.
  if (index->second.empty()) versions_.erase(index);
}

// Moves the index only upwards, with the same loop as raise_version_clock: a report of 8 after 10
// leaves 10.
void VectorIndexManager::note_applied_index(std::uint64_t index) {
  std::uint64_t current = applied_index_.load();
  while (current < index && !applied_index_.compare_exchange_weak(current, index)) {
  }
}

}  // namespace zududor::engine::vector

// VectorIndexManager: the registry of the named vector indexes of one storage node.
//
// Seven kinds: Hnsw, PqHnsw, IvfPq, SqHnsw, IvfSq (in memory, their vectors saved to and loaded
// from a directory), SpFresh (saved to and loaded from a directory) and SpFreshLsm (raw vectors
// in its own vector LSM store). Every operation
// runs on the calling thread. One reader-writer lock guards the registry: creates, drops and the
// registrations of a load take it exclusively; every other operation shares it for its whole
// run, the index's work included, so a drop waits until no operation uses the index. Lock
// order: the registry, then an index's own lock, then its store's.
//
// Errors are plain texts: the kinds' own texts unchanged, a DBError as its display text, and the
// manager's: "vector index '{}' already exists", "vector index '{}' not found", "index '{}' is
// not quantization-enabled", "index '{}' does not support train_with_centroids (only
// IVF-PQ/IVF-SQ/SpFreshLsm)", "create SpFreshLsm '{}': {}". Index names become file names, so
// a create refuses (with an "Invalid argument: " text) an empty name, one holding '/', '\' or
// NUL, one starting with '.', and one longer than kMaxIndexNameLength bytes.
//
// Files (save_to_dir / load_from_dir; manager_persist.cc):
//   {dir}/{name}.vsst2          one saved SpFresh index (persistence.h);
//   {dir}/{name}.spfr           a legacy SpFresh index, read only;
//   {dir}/{name}.vecs           the vectors of in-memory index {name}: "ZDVECS01", the count
//                               (u64), per vector its id (u64), its length (u32) and its floats,
//                               then the CRC-32C of everything before it (u32), little-endian;
//   {dir}/{name}.vver           the versions of index {name} (any kind): "ZDVVER01", the
//                               version clock (u64), the count (u64), per id the id and its
//                               version (u64 each), then the CRC-32C of everything before it;
//                               saves made before versions existed have none (every id at 0);
//   {dir}/spfresh_lsm/{name}/   the store of SpFreshLsm index {name} created with data dir {dir};
//   {dir}/RAFT_APPLIED_INDEX    the last Raft index whose vector writes the saved files hold.
// A drop removes the dropped index's files, so it does not come back at the next load. Every
// file is written to a temporary name and renamed into place (the directory synced), so a
// crash leaves the old or the new file whole.
//
// Replication: apply_batch applies a VectorWriteBatch of a committed Raft entry; the state
// machine then reports the entry's index (note_applied_index). A save records the index that
// was applied when it began: every write up to it is in the files it then writes, so after a
// restart the entries after it are applied again (puts and deletes by id, applied again in log
// order over a state that already holds some of them, end in the same state), and the log is
// kept from that index on (durable_index). A load takes the recorded index only when it could
// read every saved index back; otherwise durable_index stays 0 and the caller, which finds
// the record in place (applied_index_path), knows the files do not hold what the record says.
//
// Versions. The writer of a batch may give an insert a version and a delete a bound
// (write_batch.h), so that copies of one id written on several nodes replace one another in
// version order, whatever order their writes arrive in. apply_batch keeps each id's version:
// a versioned insert is skipped when the id is kept at a higher version; a bounded delete
// removes only a copy kept below its bound (an id written without a version counts as 0);
// inserts and deletes without either always apply and leave the id without a version. The
// version clock is the highest version or bound applied; it is saved with the versions, so
// a writer that assigns versions above it orders its writes after everything this manager
// has seen, also after a restart. Applying a log suffix again over saved files ends in the
// same state: for each id the highest-versioned insert decides, and bounds compare with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/vector/hnsw.h"
#include "engine/vector/ivf_pq.h"
#include "engine/vector/ivf_sq.h"
#include "engine/vector/pq_hnsw.h"
#include "engine/vector/spfresh.h"
#include "engine/vector/spfresh_lsm.h"
#include "engine/vector/sq_hnsw.h"
#include "engine/vector/types.h"
#include "engine/vector/write_batch.h"

namespace zududor::engine::vector {

struct VectorIndexStats {
  std::string index_name;
  std::string index_type;  // "HNSW", "PQ_HNSW", "IVF_PQ", "SQ_HNSW", "IVF_SQ", "SPFresh", "SPFresh_LSM"
  std::uint64_t dim = 0;
  std::uint64_t num_vectors = 0;
};

struct VectorSample {
  std::vector<std::vector<float>> vectors;
  std::uint64_t dim = 0;
};

// Longest index name in bytes: "{name}.vsst2.tmp" and the store's "{name}_{n:06}.vsst2.tmp" stay
// within the 255 bytes of a file name.
inline constexpr std::size_t kMaxIndexNameLength = 200;

// Nothing for a usable name; otherwise the "Invalid argument: ..." text of its fault.
std::optional<std::string> index_name_fault(std::string_view name);
// The rule of index_name_fault for any name that becomes part of a file name, the fault
// without the "Invalid argument: " prefix; `what` opens it ("vector index name", ...).
std::optional<std::string> file_name_fault(std::string_view what, std::string_view name);

class VectorIndexManager {
 public:
  VectorIndexManager() = default;
  VectorIndexManager(const VectorIndexManager&) = delete;
  VectorIndexManager& operator=(const VectorIndexManager&) = delete;

  TextStatus create_index(std::string_view name, const HnswConfig& config);
  TextStatus create_pq_index(std::string_view name, const PqHnswConfig& config);
  TextStatus create_sq_index(std::string_view name, const SqHnswConfig& config);
  TextStatus create_ivf_pq_index(std::string_view name, const IvfPqConfig& config);
  TextStatus create_ivf_sq_index(std::string_view name, const IvfSqConfig& config);
  TextStatus create_spfresh_index(std::string_view name, const SpFreshConfig& config);
  // The index's store lives in {data_dir}/spfresh_lsm/{name}/ and is restored from its files.
  TextStatus create_spfresh_lsm_index(std::string_view name, const SpFreshConfig& config,
                                      const std::filesystem::path& data_dir, SpFreshLsmOptions options = {});
  TextStatus drop_index(std::string_view name);
  std::vector<std::string> list_indices() const;

  TextStatus insert(std::string_view name, std::uint64_t id, std::vector<float> vector);
  TextResult<bool> remove(std::string_view name, std::uint64_t id);
  // `width` is ef for the HNSW kinds and the lists to probe for the others.
  TextResult<std::vector<Neighbor>> search(std::string_view name, std::span<const float> query, std::uint64_t k,
                                           std::optional<std::uint64_t> width) const;
  TextResult<std::optional<std::vector<float>>> get_vector(std::string_view name, std::uint64_t id) const;
  // A uniform random sample (reservoir sampling) of at most max_samples vectors (1000 for 0).
  TextResult<VectorSample> sample_vectors(std::string_view name, std::uint64_t max_samples) const;
  TextStatus train_pq(std::string_view name);
  TextStatus train_with_centroids(std::string_view name, std::vector<float> centroids);
  std::vector<VectorIndexStats> get_stats() const;
  // The dimension of index `name`, or the "not found" text: lets a writer refuse a vector the
  // index would refuse before the write is replicated.
  TextResult<std::uint64_t> index_dim(std::string_view name) const;

  // Applies the inserts and deletes of `batch` in order, each on its own, by the version rules
  // above; a refused op is logged at warn ("[VectorIndexManager] apply InsertVector: {}") and
  // the others still apply. Code and metadata ops are skipped. One caller at a time (the
  // group's core applies entries one after another).
  void apply_batch(const VectorWriteBatch& batch);

  // The version index `name` keeps `id` at: 0 when it was written without one or is not kept.
  std::uint64_t version_of(std::string_view name, std::uint64_t id) const;
  // The highest version or bound applied or loaded (0 before any).
  std::uint64_t version_clock() const { return version_clock_.load(); }

  // Writes every SpFresh index to {dir}/{name}.vsst2 and the vectors of every in-memory index
  // to {dir}/{name}.vecs (the first failure stops the save and is returned: "write {}: {}") and
  // flushes every SpFreshLsm store (a failure is logged and the save goes on, but then records
  // no new applied index). "create dir {}: {}" when the directory cannot be made.
  TextStatus save_to_dir(const std::filesystem::path& dir);
  // Registers an SpFresh index for every "{name}.vsst2" and "{name}.spfr" file of `dir`
  // (replacing one of that name), puts the vectors of every "{name}.vecs" file into the
  // in-memory index {name} created before the load, and returns how many indexes it loaded. A
  // file that holds no saved index, whose name is no index name, or whose index the manager
  // does not hold, is skipped and logged; it never stops the others. A missing directory gives
  // 0; one that cannot be listed "read_dir {}: {}".
  //
  // Create the recorded indexes first, then load: a saved SpFresh index replaces its empty
  // namesake and the in-memory ones are filled.
  TextResult<std::size_t> load_from_dir(const std::filesystem::path& dir);

  // The highest Raft index whose vector writes have been applied, as the state machine reports.
  void note_applied_index(std::uint64_t index);
  // The Raft index through which the saved files hold every vector write: what the last save
  // recorded, or what the last load read (0 when nothing was saved).
  std::uint64_t durable_index() const { return durable_index_.load(); }

  // The file in which a save of `dir` records the Raft index it covers.
  static std::filesystem::path applied_index_path(const std::filesystem::path& dir);

  // The store directory of SpFreshLsm index `name` created with `data_dir`.
  static std::filesystem::path lsm_store_dir(const std::filesystem::path& data_dir, std::string_view name);

 private:
  struct LsmEntry {
    std::shared_ptr<SpFreshLsmIndex> index;
    std::filesystem::path store_dir;
  };
  using IndexEntry = std::variant<std::shared_ptr<HnswIndex>, std::shared_ptr<PqHnswIndex>, std::shared_ptr<IvfPqIndex>,
                                  std::shared_ptr<SqHnswIndex>, std::shared_ptr<IvfSqIndex>,
                                  std::shared_ptr<SpFreshIndex>, LsmEntry>;
  using Registry = std::unordered_map<std::string, IndexEntry>;

  template <class Build>
  TextStatus create_with(std::string_view name, Build&& build);
  // The entry of `name` (under the caller's lock), or the "not found" text.
  TextResult<const IndexEntry*> find(std::string_view name) const;
  void register_loaded(const std::string& name, std::shared_ptr<SpFreshIndex> index);
  // Puts the vectors saved in `path` into in-memory index `name`: false when the manager holds
  // no such index.
  TextResult<bool> fill_from_file(const std::string& name, const std::filesystem::path& path);
  // Removes the saved files of a dropped index (its store, for an SpFreshLsm index).
  void remove_files(const std::string& name, const std::optional<std::filesystem::path>& store_dir);
  // The version rules of apply_batch for one insert or delete.
  void apply_insert(const InsertVector& put);
  void apply_delete(const DeleteVector& del);
  void raise_version_clock(std::uint64_t version);
  // Sets (0: forgets) the version of `id` in index `name`.
  void record_version(const std::string& name, std::uint64_t id, std::uint64_t version);
  // The versions file of index `name` (format above), or the loaded table into the manager.
  std::string encode_versions(const std::string& name) const;
  TextResult<bool> load_versions(const std::string& name, const std::filesystem::path& path);

  mutable std::shared_mutex mutex_;
  Registry indexes_;
  // The directory of the last save or load, where a drop removes SpFresh files.
  mutable std::mutex dir_mutex_;  // guards persist_dir_
  std::optional<std::filesystem::path> persist_dir_;
  std::atomic<std::uint64_t> applied_index_{0};
  std::atomic<std::uint64_t> durable_index_{0};
  std::mutex save_mutex_;  // one save at a time: saves share temporary file names
  // Index name -> id -> version, for the ids kept with a version. Taken after mutex_, never
  // the other way round.
  mutable std::mutex versions_mutex_;
  std::unordered_map<std::string, std::unordered_map<std::uint64_t, std::uint64_t>> versions_;
  std::atomic<std::uint64_t> version_clock_{0};
};

}  // namespace zududor::engine::vector

// VectorLsmStore: the raw vectors, quantized codes and metadata of one vector index, kept in
// log-structured form.
//
// Writes land in a VectorMemBuffer. When a batch that puts vectors leaves the buffer holding
// flush_threshold vectors or more, the buffer is frozen (a fresh one takes the writes) and
// written as a new vector SST v2 file of level 0. Files are arranged in levels: when a level
// holds level_file_limit files, they are merged into one file at the front of the next level,
// and the registered CompactionRebalancer is handed the merged vectors (see store.h). Newer
// data shadows older: the buffer, then the frozen buffers, then level 0 newest first, then
// level 1 newest first, and so on; a deletion hides the id in everything older. A compaction
// holds the files it merges in memory (the rebalancer takes the merged vectors as one list).
//
// Durability: a write is durable once a flush has installed its file. Files are written under a
// temporary name, synced, renamed and the directory synced; the files a compaction replaced are
// removed only after its output is in place (the output names them, so a store reopened after a
// crash removes any that remain). A flush that fails keeps the frozen buffer readable and is
// retried, whole, by the next flush; the failure is returned by flush() and logged when a batch
// triggered it.
//
// Names: file number n of store "idx" is dir/idx_00000n.vsst2 (at least six digits), written
// as idx_00000n.vsst2.tmp.
//
// Point reads keep the vector blocks they decompress in a cache of block_cache_bytes (decoded
// size), least recently used first out; a block of a file that a compaction replaced leaves
// the cache with the file. Scans and compactions read around the cache.
//
// Threads: any thread may call anything. A batch is applied as a whole to one buffer (a flush
// never splits it). Reads take a snapshot of the buffers and files and never block on a flush
// or a compaction. One flush or compaction runs at a time.
//
// Lock order and the rebalancer: a compaction calls the rebalancer on its own thread, holding
// none of the store's locks but the one that keeps flushes and compactions apart. So call
// apply_batch with InsertVector ops, flush() and compact() holding no lock that the rebalancer
// takes: they may run a compaction or wait for one. Writes without InsertVector ops and reads
// never do.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/lsm_block_cache.h"
#include "engine/vector/lsm_file.h"
#include "engine/vector/lsm_layer.h"
#include "engine/vector/mem_buffer.h"
#include "engine/vector/store.h"
#include "engine/vector/write_batch.h"
#include "error/db_error.h"

namespace zududor::engine::vector {

struct VectorLsmConfig {
  std::uint64_t flush_threshold = 100000;  // buffered vectors at which a batch flushes
  std::uint32_t dim = 0;                   // components of every vector
  std::uint8_t code_len = 0;               // bytes of every code
  DistanceMetric metric = DistanceMetric::L2;
  std::size_t level_file_limit = 4;  // files a level collects before they merge (at least 2)
  // Bytes of decoded vector blocks kept for point reads (see lsm_block_cache.h); 0 keeps none,
  // and every point read then decompresses the block it reads from.
  std::size_t block_cache_bytes = kDefaultLsmBlockCacheBytes;
};

class VectorLsmStore {
 public:
  // A new, empty store over `dir` (created with its parents). Files an earlier store of the same
  // name left in `dir` are neither read nor replaced: numbering continues after the highest (a
  // later open() adopts the files of both).
  static Result<std::shared_ptr<VectorLsmStore>> create(const std::filesystem::path& dir, std::string name,
                                                        VectorLsmConfig config);
  // The store whose files are in `dir`: adopts them, and removes what an interrupted flush or
  // compaction left behind. A file written with another dimension, metric or code length is
  // InvalidArgument; a damaged file is the reader's error (Corruption).
  static Result<std::shared_ptr<VectorLsmStore>> open(const std::filesystem::path& dir, std::string name,
                                                      VectorLsmConfig config);

  VectorLsmStore(const VectorLsmStore&) = delete;
  VectorLsmStore& operator=(const VectorLsmStore&) = delete;

  // ---- writes ----
  // Applies every op in order to the buffer (the ops' index names are not looked at). Checked
  // first, as a whole: a vector of other than dim components ("vector dimension mismatch:
  // expected {}, got {}"), a code of other than code_len bytes ("code length mismatch: expected
  // {}, got {}") or a metadata key starting with byte 0xff is InvalidArgument and nothing is
  // applied. Otherwise it succeeds, also when the flush it triggers fails (that is logged).
  Status apply_batch(const VectorWriteBatch& batch);
  // One-op batches under the store's name.
  Status put_vector(std::uint64_t id, std::span<const float> vector);
  Status delete_vector(std::uint64_t id);
  Status put_code(std::uint64_t id, std::uint32_t cluster_id, std::vector<std::uint8_t> code);
  Status put_meta(std::string_view key, std::string_view value);

  // ---- reads ----
  Result<std::optional<std::vector<float>>> get_vector(std::uint64_t id) const;
  // The (id, vector) pairs of the ids that have one, in the given order.
  Result<std::vector<std::pair<std::uint64_t, std::vector<float>>>> get_vectors(std::span<const std::uint64_t> ids) const;
  // Every live vector, by ascending id.
  Result<std::vector<std::pair<std::uint64_t, std::vector<float>>>> scan_all_vectors() const;
  // Every live code with its cluster id, by ascending id.
  Result<std::vector<LayerCode>> scan_all_codes() const;
  Result<std::optional<std::string>> get_meta(std::string_view key) const;

  // ---- maintenance ----
  // Writes the buffer (and any buffer whose earlier flush failed) into level-0 files. Nothing
  // buffered: no file. Never calls the rebalancer.
  Status flush();
  // Merges every file into one (dropping deletions, as nothing older remains) and hands its
  // vectors to the rebalancer. The buffer is not flushed first.
  Status compact();
  void set_rebalancer(std::shared_ptr<CompactionRebalancer> rebalancer);

  // ---- inspection ----
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& name() const { return name_; }
  const VectorLsmConfig& config() const { return config_; }
  std::size_t buffered_vector_count() const;
  const LsmBlockCache& block_cache() const { return *block_cache_; }
  // The file numbers of each level, newest first.
  std::vector<std::vector<std::uint64_t>> level_file_numbers() const;

 private:
  using FileList = std::vector<std::shared_ptr<const SstFileHandle>>;
  // The buffers on their way to files and the installed files; replaced, never changed.
  struct Version {
    std::vector<std::shared_ptr<const VectorMemBuffer>> frozen;  // newest first
    std::vector<FileList> levels;                                // each newest first
  };
  struct Snapshot {
    std::shared_ptr<VectorMemBuffer> active;
    std::shared_ptr<const Version> version;
  };

  VectorLsmStore(std::filesystem::path dir, std::string name, VectorLsmConfig config, std::uint64_t next_file_number,
                 std::shared_ptr<const Version> version, std::shared_ptr<LsmBlockCache> block_cache);
  static Result<std::shared_ptr<VectorLsmStore>> start(const std::filesystem::path& dir, std::string name,
                                                       VectorLsmConfig config, bool adopt_files);

  Status check_op(const VectorOp& op) const;
  Snapshot snapshot() const;
  LsmFileFormat format() const { return {config_.dim, config_.metric, config_.code_len}; }
  std::filesystem::path file_path(std::uint64_t number) const { return dir_ / lsm_file_name(name_, number); }

  // The flush and compaction steps; the caller holds maintenance_mutex_.
  void flush_from_batch();
  Status flush_locked();
  Status compact_due_levels_locked();
  Status compact_files_locked(const FileList& inputs, std::uint32_t output_level, bool drop_deletions);
  Result<std::shared_ptr<const SstFileHandle>> write_file_locked(const LayerContents& contents,
                                                                 const LsmFilePlacement& placement);
  void rebalance(std::vector<LayerVector> vectors);

  const std::filesystem::path dir_;
  const std::string name_;
  const VectorLsmConfig config_;
  const std::shared_ptr<LsmBlockCache> block_cache_;

  mutable std::shared_mutex state_mutex_;  // guards the two pointers below
  std::shared_ptr<VectorMemBuffer> active_;
  std::shared_ptr<const Version> version_;

  std::mutex maintenance_mutex_;      // one flush or compaction at a time
  std::atomic<int> flushing_{0};      // flushes and compactions running; a batch flushes only when none is
  std::atomic<std::uint64_t> next_file_number_;

  mutable std::shared_mutex rebalancer_mutex_;
  std::shared_ptr<CompactionRebalancer> rebalancer_;
};

static_assert(VectorStore<VectorLsmStore>);

}  // namespace zududor::engine::vector

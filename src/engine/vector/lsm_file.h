// The files of a vector LSM store: their names, how a layer is written durably as a vector SST
// v2 file, and SstFileHandle, one installed file with its reader.
//
// A store file is a vector SST v2 file whose metadata also carries the store's own records,
// under keys that start with the byte 0xff (refused for callers' metadata):
//   "\xff" "level"     u32, the file's level; absent for level 0 (a flush);
//   "\xff" "replaces"  u64 numbers of the files a compaction merged into this one;
//   "\xff" "deleted"   u64 ids deleted in this layer, ascending.
// So a flush of vectors, codes and metadata without deletions is exactly a plain vector SST v2
// file, and a store reopened after a crash knows each file's place and which leftover files a
// finished compaction had replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/lsm_block_cache.h"
#include "engine/vector/lsm_layer.h"
#include "engine/vector/store.h"
#include "engine/vector/vector_sst/reader.h"
#include "error/db_error.h"

namespace zududor::engine::vector {

inline constexpr std::string_view kReservedMetaPrefix = "\xff";
// Levels a store file may claim; each level holds the merge of several files of the one above,
// so real stores stay far below.
inline constexpr std::uint32_t kMaxLsmLevels = 64;

// Settings every file of a store is written with.
struct LsmFileFormat {
  std::uint32_t dim = 0;
  DistanceMetric metric = DistanceMetric::L2;
  std::uint8_t code_len = 0;
  friend bool operator==(const LsmFileFormat&, const LsmFileFormat&) = default;
};

// "{name}_{number:06}.vsst2": idx_000001.vsst2, ..., idx_1000000.vsst2.
std::string lsm_file_name(std::string_view store_name, std::uint64_t number);

struct ParsedLsmFileName {
  std::uint64_t number = 0;
  bool temporary = false;  // "<file name>.tmp": a write that never finished
};
// The number of a file of store `store_name`, or nothing for any other name.
std::optional<ParsedLsmFileName> parse_lsm_file_name(std::string_view store_name, std::string_view file_name);

// Where a file sits among the store's files.
struct LsmFilePlacement {
  std::uint32_t level = 0;
  std::vector<std::uint64_t> replaces;  // ascending
};

// Writes `contents` to `path` so that the name appears only with complete, synced bytes: the
// file is written under "<path>.tmp" (vector blocks of at most 4096 vectors in id order, one
// code block per cluster in ascending cluster order, the metadata by key, then the store's
// records), synced, renamed to `path`, and the directory synced. On failure the temporary file
// is removed and `path` is as it was. An existing file at `path` is never replaced (Io). The
// writer's refusals (a vector of the wrong length, a code of the wrong length) come back
// unchanged.
Status write_lsm_file(const std::filesystem::path& path, const LayerContents& contents, const LsmFileFormat& format,
                      const LsmFilePlacement& placement);

// Vectors per vector block of a store file, and the decoded size of a full block.
inline constexpr std::size_t kLsmVectorsPerBlock = 4096;
constexpr std::size_t lsm_vector_block_bytes(std::uint32_t dim) {
  return 4 + kLsmVectorsPerBlock * (8 + 4 * std::size_t{dim});
}

// One installed file of a store. It holds the file's reader (whose source is the mapped file,
// so the handle stays readable after the file is unlinked) and the file's deletions. Point
// reads take the file's vector blocks from the store's block cache, and put the blocks they
// read there; scans read around it (a scan would push out the blocks point reads keep coming
// back to). The handle's blocks leave the cache when the handle goes. Immutable (but for the
// cache) and safe to share between threads.
class SstFileHandle {
 public:
  // `cache` may be null: the handle then reads every block from the file.
  static Result<std::shared_ptr<const SstFileHandle>> open(const std::filesystem::path& path, std::uint64_t number,
                                                           std::shared_ptr<LsmBlockCache> cache);
  ~SstFileHandle();
  SstFileHandle(const SstFileHandle&) = delete;
  SstFileHandle& operator=(const SstFileHandle&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t number() const { return number_; }
  std::uint64_t vector_count() const { return reader_.vector_count(); }
  const LsmFilePlacement& placement() const { return placement_; }
  LsmFileFormat format() const;
  const std::vector<std::uint64_t>& deleted() const { return deleted_; }

  Result<VectorLookup> lookup_vector(std::uint64_t id) const;
  // lookup_vector for many ids, taking each vector block once: out[i] answers ids[i].
  Result<std::vector<VectorLookup>> lookup_vectors(std::span<const std::uint64_t> ids) const;
  // Every vector of the file (its deletions are deleted()).
  Result<std::vector<std::pair<std::uint64_t, std::vector<float>>>> scan_vectors() const {
    return reader_.scan_all_vectors();
  }
  // The file's callers' metadata (not the store's records).
  std::optional<std::string_view> get_meta(std::string_view key) const;
  // Everything the file holds, as a layer.
  Result<LayerContents> read_contents() const;

 private:
  SstFileHandle(std::filesystem::path path, std::uint64_t number, vector_sst::VectorSstV2Reader reader,
                LsmFilePlacement placement, std::vector<std::uint64_t> deleted, std::shared_ptr<LsmBlockCache> cache)
      : path_(std::move(path)),
        number_(number),
        reader_(std::move(reader)),
        placement_(std::move(placement)),
        deleted_(std::move(deleted)),
        cache_(std::move(cache)) {}

  // Vector block `block`, from the cache or read (and cached).
  Result<std::shared_ptr<const vector_sst::VectorBlock>> vector_block(std::uint32_t block) const;

  std::filesystem::path path_;
  std::uint64_t number_;
  vector_sst::VectorSstV2Reader reader_;
  LsmFilePlacement placement_;
  std::vector<std::uint64_t> deleted_;  // ascending
  std::shared_ptr<LsmBlockCache> cache_;
};

}  // namespace zududor::engine::vector

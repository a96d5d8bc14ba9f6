// The catalogue snapshot store: durable copies of the catalogue state for a catalogue member
// with a data directory. FileMetadataStore keeps them as snapshot files (snapshot_file.h) in
// "<data dir>/metadata".
//
// Saving writes the file through its ".tmp" twin (write, fsync, rename, fsync of the
// directory) and then keeps only the two snapshots with the highest indexes, never removing
// the file it has just written.
//
// Loading takes the newest snapshot that reads back intact. Newer files that do not are
// moved aside (renamed with ".unreadable" appended, the directory synced) so that they never
// stand ahead of good ones again. When snapshot files exist but none reads back, loading
// fails and moves nothing: the caller must not start from an empty catalogue and then prune
// the files an operator could still repair.
//
// The store holds no lock and no open file; its operations are blocking file-system calls
// on the caller's thread. One directory serves one store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/state.h"

namespace zududor::metadata {

struct LoadedSnapshot {
  std::uint64_t index = 0;
  std::uint64_t term = 0;
  MetadataState state;  // with its shard index rebuilt
  std::filesystem::path path;  // the file it was read from
  // Newer snapshot files that did not read back, as they were moved aside, newest first.
  std::vector<std::filesystem::path> set_aside;
};

struct SnapshotData {
  std::uint64_t index = 0;
  std::uint64_t term = 0;
  std::string payload;
};

class MetadataStore {
 public:
  virtual ~MetadataStore() = default;

  // Writes `state` as the snapshot at (index, term).
  std::expected<void, std::string> save_snapshot(std::uint64_t index, std::uint64_t term,
                                                 const MetadataState& state);
  // Writes an already encoded state (state_codec.h) as the snapshot at (index, term).
  virtual std::expected<void, std::string> save_payload(std::uint64_t index, std::uint64_t term,
                                                        std::string_view payload) = 0;
  // The newest snapshot that reads back intact; nullopt when there is no snapshot at all; an
  // error when snapshots exist but none reads back.
  virtual std::expected<std::optional<LoadedSnapshot>, std::string> load_latest_snapshot() = 0;
  // The payload of the newest snapshot, undecoded; its read or check error if it is damaged
  // (older files are not tried); nullopt when there is none.
  virtual std::expected<std::optional<SnapshotData>, std::string> get_snapshot_data() = 0;
  // Removes every snapshot whose index is below `index`; stops at the first failed removal.
  virtual std::expected<void, std::string> purge_snapshots_before(std::uint64_t index) = 0;
};

class FileMetadataStore final : public MetadataStore {
 public:
  // Creates "<data_dir>/metadata" and its parents when missing.
  static std::expected<std::shared_ptr<FileMetadataStore>, std::string> open(const std::filesystem::path& data_dir);

  std::expected<void, std::string> save_payload(std::uint64_t index, std::uint64_t term,
                                                std::string_view payload) override;
  std::expected<std::optional<LoadedSnapshot>, std::string> load_latest_snapshot() override;
  std::expected<std::optional<SnapshotData>, std::string> get_snapshot_data() override;
  std::expected<void, std::string> purge_snapshots_before(std::uint64_t index) override;

  struct Entry {
    std::uint64_t index = 0;  // from the file name
    std::filesystem::path path;
  };
  // The snapshot files of the directory in ascending index order (stable for equal
  // indexes); empty when the directory cannot be read.
  std::vector<Entry> list_snapshots() const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit FileMetadataStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Renames unreadable snapshot files out of the listing; returns their new paths.
  std::vector<std::filesystem::path> set_aside(const std::vector<std::filesystem::path>& unreadable) const;

  std::filesystem::path dir_;
};

}  // namespace zududor::metadata

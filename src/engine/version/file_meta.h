// FileMetaData: what the version set knows about one SST file of a column family.
//
// Immutable after construction except for the being-compacted flag. Copies share that flag (a
// copy made for a new version sees a compaction registered through any other copy), so a plain
// C++ copy is the "copy for a new version".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zududor::engine::version {

// The name of SST file `number`: the number in decimal, zero-padded to at least six digits,
// then ".sst" (7 -> "000007.sst", 1234567 -> "1234567.sst").
std::string sst_file_name(std::uint64_t number);

// A graph SST (".gsst") is recorded in a version like a table, at level 0, with these bounds:
// nine 0x00 bytes and nine 0xFF bytes. No table can have them (an internal key ending in 0xFF
// carries no valid value type), so the bounds mark the record as a graph SST across reopens
// without a field of their own in the manifest. Graph SSTs are not tables: nothing opens them
// through the table cache, looks keys up in them or compacts them.
inline constexpr std::string_view kGraphSstSmallestKey{"\0\0\0\0\0\0\0\0\0", 9};
inline constexpr std::string_view kGraphSstLargestKey{"\xff\xff\xff\xff\xff\xff\xff\xff\xff", 9};

class FileMetaData {
 public:
  // A new file with a fresh, clear being-compacted flag.
  FileMetaData(std::uint64_t number, std::uint64_t file_size, std::uint64_t num_entries, std::string smallest,
               std::string largest);

  std::uint64_t number() const { return number_; }
  std::uint64_t file_size() const { return file_size_; }
  std::uint64_t num_entries() const { return num_entries_; }
  // The file's first and last internal keys.
  const std::string& smallest() const { return smallest_; }
  const std::string& largest() const { return largest_; }
  // Whether the record is a graph SST rather than a table (see kGraphSstSmallestKey).
  bool is_graph_sst() const { return smallest_ == kGraphSstSmallestKey && largest_ == kGraphSstLargestKey; }
  // The file's name in the SST directory: "{:06}.gsst" for a graph SST, else "{:06}.sst".
  std::string file_name() const;

  // Set while a registered compaction holds the file; shared by every copy.
  bool being_compacted() const { return being_compacted_->load(std::memory_order_acquire); }
  void set_being_compacted(bool value) const { being_compacted_->store(value, std::memory_order_release); }

 private:
  std::uint64_t number_;
  std::uint64_t file_size_;
  std::uint64_t num_entries_;
  std::string smallest_;
  std::string largest_;
  std::shared_ptr<std::atomic<bool>> being_compacted_;
};

// Versions, edits, plans and results share a file's metadata by reference count.
using FileMetaPtr = std::shared_ptr<const FileMetaData>;

}  // namespace zududor::engine::version

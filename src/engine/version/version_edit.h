// VersionEdit: one change to one column family, as recorded in the manifest.
//
// An edit adds or drops a column family, or changes its file lists (new and deleted SST
// files per level), and may carry three counters: the next file number, the last sequence
// number covered by the files it records, and the smallest write-ahead log still needed.
//
// Record encoding: a sequence of entries, each a tag byte and its fields, integers
// little-endian:
//   1 plain header        cf_id u32, cf_type u8
//   2 column-family add   cf_id u32, cf_type u8, name (u32 length, UTF-8 bytes)
//   3 column-family drop  cf_id u32, cf_type u8
//   4 new file            level u8, number u64, file_size u64, num_entries u64,
//                         smallest (u32 length, bytes), largest (u32 length, bytes)
//   5 deleted file        level u8, number u64
//   6 next_file u64   7 last_seq u64   8 min_log u64
// The encoder writes one header, then the new files, the deleted files and the present
// counters in that order. The decoder accepts entries in any order and number: a header sets
// cf_id and cf_type (and the add or drop flag, never cleared by a later header), file entries
// append, a later counter replaces an earlier one. The manifest format is fixed: other
// programs' stores must keep reading it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mem/cf_type.h"
#include "engine/version/file_meta.h"
#include "error/db_error.h"

namespace zududor::engine::version {

struct NewFileEntry {
  std::uint32_t level = 0;  // 0 to 6 are a version's levels; others are ignored when applied
  FileMetaPtr meta;
};

struct DeletedFileEntry {
  std::uint32_t level = 0;
  std::uint64_t number = 0;

  friend bool operator==(const DeletedFileEntry&, const DeletedFileEntry&) = default;
};

struct VersionEdit {
  std::uint32_t cf_id = 0;
  mem::CfType cf_type = mem::CfType::User;
  bool is_cf_add = false;
  bool is_cf_drop = false;
  std::optional<std::string> cf_name;  // set in every add
  std::vector<NewFileEntry> new_files;
  std::vector<DeletedFileEntry> deleted_files;
  std::optional<std::uint64_t> next_file;
  std::optional<std::uint64_t> last_seq;
  std::optional<std::uint64_t> min_log;

  // Appends a new file at `level` with a fresh, clear being-compacted flag.
  void add_file(std::uint32_t level, std::uint64_t number, std::uint64_t file_size, std::uint64_t num_entries,
                std::string smallest, std::string largest);
  void delete_file(std::uint32_t level, std::uint64_t number) { deleted_files.push_back({level, number}); }

  bool changes_files() const { return !new_files.empty() || !deleted_files.empty(); }
};

// The edit as one manifest record. An add must carry a name (asserted).
std::string encode_version_edit(const VersionEdit& edit);

// Decodes one record; stops at the first malformed entry and refuses the whole record with
// Corruption: "unexpected eof" (short fixed fields), "Invalid column family type {}",
// "unknown VersionEdit tag {}", or the length-prefixed field readers' errors. An empty
// record is the default edit.
Result<VersionEdit> decode_version_edit(std::string_view record);

}  // namespace zududor::engine::version

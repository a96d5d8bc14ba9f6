// Decoding any bytes as a manifest record is safe; a decoded edit re-encodes to a record that
// decodes to the same edit, and applying it to a version works whatever levels it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/version/version.h"
#include "engine/version/version_edit.h"

using namespace zududor::engine::version;

namespace {

bool same_files(const VersionEdit& a, const VersionEdit& b) {
  if (a.new_files.size() != b.new_files.size() || a.deleted_files != b.deleted_files) return false;
  for (std::size_t i = 0; i < a.new_files.size(); ++i) {
    const FileMetaData& x = *a.new_files[i].meta;
    const FileMetaData& y = *b.new_files[i].meta;
    if ((a.new_files[i].level & 0xFF) != b.new_files[i].level || x.number() != y.number() ||
        x.file_size() != y.file_size() || x.num_entries() != y.num_entries() || x.smallest() != y.smallest() ||
        x.largest() != y.largest()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto edit = decode_version_edit(input);
  if (!edit) return 0;

  // The encoder writes one header; an add wins over a drop, so compare the flags it keeps.
  const auto again = decode_version_edit(encode_version_edit(*edit));
  if (!again || again->cf_id != edit->cf_id || again->cf_type != edit->cf_type ||
      again->is_cf_add != edit->is_cf_add || again->is_cf_drop != (edit->is_cf_drop && !edit->is_cf_add) ||
      again->cf_name != edit->cf_name || !same_files(*edit, *again) || again->next_file != edit->next_file ||
      again->last_seq != edit->last_seq || again->min_log != edit->min_log) {
    std::abort();
  }

  const VersionPtr version = Version::apply_edit(*Version::new_empty(nullptr), *edit);
  std::size_t kept = 0;
  for (const NewFileEntry& file : edit->new_files) kept += file.level < kNumLevels ? 1 : 0;
  if (version->total_files() != kept) std::abort();
  for (std::uint32_t level = 0; level <= kNumLevels; ++level) {
    (void)version->pick_overlapping_files(level, edit->cf_name.value_or(""), "\xff\xff");
  }
  return 0;
}

/*
 * Derives new versions by editing a copy of a base version's level lists, and finds the files that
 * matter for a key or a key range. Point lookups share one traversal, visit_files_holding, which
 * offers candidate tables newest first; get and files_holding differ only in the visitor they
 * pass. The searches below level 0 rely on the order that sort_level restores after files are
 * added. Levels hold shared pointers, so versions have most of their metadata in common.
 */
#include "engine/version/version.h"

#include <algorithm>
#include <numeric>

#include "engine/mem/internal_key.h"
#include "util/coding.h"

namespace zududor::engine::version {
namespace {

std::string_view smallest_user_key(const FileMetaData& file) { return mem::extract_user_key(file.smallest()); }
std::string_view largest_user_key(const FileMetaData& file) { return mem::extract_user_key(file.largest()); }

// Both ends are inclusive. A true result means only that the key falls in the range: a file from
// "b" to "f" passes for "d" whether or not it has such an entry.
bool holds_user_key(const FileMetaData& file, std::string_view user_key) {
  return smallest_user_key(file) <= user_key && user_key <= largest_user_key(file);
}

// The sequence number in an internal key's trailer; 0 for a key too short to have one.
std::uint64_t sequence_of(std::string_view internal_key) {
  if (internal_key.size() < mem::kInternalKeyTrailerSize) return 0;
  const std::uint64_t trailer =
      coding::decode_fixed64_be(internal_key.data() + internal_key.size() - mem::kInternalKeyTrailerSize);
  // The trailer is stored inverted, with the sequence above the low 8 bits. Sequence 5 with a low
  // byte of 1 is 0x501, stored as 0xFFFFFFFFFFFFFAFE; inverting and shifting gives 5 again.
  return (~trailer) >> 8;
}

// New files are appended before this runs, so the stable sort places them after older files with
// an equal key. Level 0 compares user keys alone, the deeper levels whole internal keys.
void sort_level(std::uint32_t level, Version::LevelFiles& files) {
  if (level == 0) {
    std::stable_sort(files.begin(), files.end(), [](const FileMetaPtr& a, const FileMetaPtr& b) {
      return largest_user_key(*a) < largest_user_key(*b);
    });
  } else {
    std::stable_sort(files.begin(), files.end(), [](const FileMetaPtr& a, const FileMetaPtr& b) {
      return mem::compare_internal_keys(a->smallest(), b->smallest()) < 0;
    });
  }
}

}  // namespace

Version::Version(std::shared_ptr<const sst::TableCache> table_cache, std::array<LevelFiles, kNumLevels> levels)
    : table_cache_(std::move(table_cache)), levels_(std::move(levels)) {}

VersionPtr Version::new_empty(std::shared_ptr<const sst::TableCache> table_cache) {
  return std::make_shared<const Version>(std::move(table_cache), std::array<LevelFiles, kNumLevels>{});
}

VersionPtr Version::apply_edit(const Version& base, const VersionEdit& edit) {
  // The copy duplicates pointers, and the edits below touch only the copy, so readers holding
  // `base` see no change.
  std::array<LevelFiles, kNumLevels> levels = base.levels_;
  for (const DeletedFileEntry& deleted : edit.deleted_files) {
    // A decoded level is one byte and can be as high as 255; without this test it would index past
    // the array.
    if (deleted.level >= kNumLevels) continue;
    std::erase_if(levels[deleted.level], [&](const FileMetaPtr& f) { return f->number() == deleted.number; });
  }
  std::array<bool, kNumLevels> touched{};
  for (const NewFileEntry& added : edit.new_files) {
    if (added.level >= kNumLevels) continue;
    // A copy shares the edit's being-compacted flag, so a plan registered against either sees it.
    levels[added.level].push_back(std::make_shared<const FileMetaData>(*added.meta));
    touched[added.level] = true;
  }
  // Levels that only lost files need no sort, since erasing keeps the order of the rest.
  for (std::uint32_t level = 0; level < kNumLevels; ++level) {
    if (touched[level]) sort_level(level, levels[level]);
  }
  return std::make_shared<const Version>(base.table_cache_, std::move(levels));
}

Result<std::optional<LookupResult>> Version::get_from_sst(const sst::TableCache& table_cache,
                                                          const FileMetaData& file, std::string_view user_key) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto reader, table_cache.find_table(file));
  ZUDUDOR_ASSIGN_OR_RETURN(LookupResult result, reader->get(user_key));
  // Only absence becomes nullopt. A deletion remains a result, so that get stops at it instead of
  // finding an older value in a deeper level.
  if (result.is_absent()) return std::nullopt;
  return result;
}

template <class Visit>
bool Version::visit_files_holding(std::string_view user_key, Visit&& visit) const {
  if (!levels_[0].empty()) {
    std::vector<FileMetaPtr> level0;
    for (const FileMetaPtr& file : levels_[0]) {
      if (!file->is_graph_sst() && holds_user_key(*file, user_key)) level0.push_back(file);
    }
    // The level's own order is by key and says nothing about age, hence this sort. Files 11 and 12
    // whose smallest keys carry sequences 90 and 40 are visited as 11, then 12, although 12 is the
    // higher number.
    std::sort(level0.begin(), level0.end(), [](const FileMetaPtr& a, const FileMetaPtr& b) {
      const std::uint64_t seq_a = sequence_of(a->smallest());
      const std::uint64_t seq_b = sequence_of(b->smallest());
      if (seq_a != seq_b) return seq_a > seq_b;
      return a->number() > b->number();
    });
    for (const FileMetaPtr& file : level0) {
      if (visit(file)) return true;
    }
  }
  for (std::uint32_t level = 1; level < kNumLevels; ++level) {
    // Files here share no user key, so ordering them by smallest key orders their largest keys as
    // well, which the binary search needs.
    const LevelFiles& level_files = levels_[level];
    // The first file whose largest user key is not below the key; it holds the key when its
    // smallest user key is not above it.
    const auto it = std::partition_point(level_files.begin(), level_files.end(),
                                         [&](const FileMetaPtr& f) { return largest_user_key(*f) < user_key; });
    // With largest keys "f", "m" and "t", a lookup of "h" lands on the second file. If that file
    // starts at "j", the key lies in a gap and the search moves on to the next level.
    if (it == level_files.end() || user_key < smallest_user_key(**it) || (*it)->is_graph_sst()) continue;
    if (visit(*it)) return true;
  }
  return false;
}

std::vector<FileMetaPtr> Version::files_holding(std::string_view user_key) const {
  std::vector<FileMetaPtr> files;
  visit_files_holding(user_key, [&](const FileMetaPtr& file) {
    files.push_back(file);
    // Never stopping the traversal is what collects every candidate.
    return false;
  });
  return files;
}

Result<std::optional<LookupResult>> Version::get(std::string_view user_key) const {
  // Starts as a successful "nothing", which is the answer when no file's range holds the key.
  Result<std::optional<LookupResult>> outcome = std::optional<LookupResult>();
  visit_files_holding(user_key, [&](const FileMetaPtr& file) {
    outcome = get_from_sst(*table_cache_, *file, user_key);
    return !outcome || outcome->has_value();  // an error or the newest entry ends the search
  });
  return outcome;
}

std::vector<FileMetaPtr> Version::pick_overlapping_files(std::uint32_t level, std::string_view begin,
                                                         std::string_view end) const {
  std::vector<FileMetaPtr> picked;
  if (level >= kNumLevels) return picked;
  const std::string_view begin_user = mem::extract_user_key(begin);
  const std::string_view end_user = mem::extract_user_key(end);
  for (const FileMetaPtr& file : levels_[level]) {
    if (smallest_user_key(*file) > end_user) {
      // Level 0 is ordered by largest key, so a later file may still start lower. For an end of
      // "c", the file "d" to "e" is passed over, yet "a" to "f" after it overlaps.
      if (level == 0) continue;
      break;  // levels 1 to 6 are sorted by their smallest key: nothing further can overlap
    }
    // Both comparisons are strict, so a file that merely touches the range at one user key is
    // picked.
    if (largest_user_key(*file) < begin_user) continue;
    picked.push_back(file);
  }
  return picked;
}

std::uint64_t Version::level_bytes(std::uint32_t level) const {
  // at() throws for a level above 6, unlike pick_overlapping_files, which returns an empty list.
  const LevelFiles& files = levels_.at(level);
  return std::accumulate(files.begin(), files.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const FileMetaPtr& f) { return sum + f->file_size(); });
}

std::size_t Version::total_files() const {
  std::size_t total = 0;
  for (const LevelFiles& files : levels_) total += files.size();
  return total;
}

}  // namespace zududor::engine::version

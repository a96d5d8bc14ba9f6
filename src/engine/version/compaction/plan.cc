/*
 * Answers the questions compaction asks of a plan: which files it reads, what key range they span,
 * and whether they can change level unmerged. Ranges are compared as internal keys, but the move
 * test uses user keys, because two versions of one user key have to meet in a merge. Nothing here
 * changes the plan.
 */
#include "engine/version/compaction/plan.h"

#include <algorithm>

#include "engine/mem/internal_key.h"
#include "engine/version/compaction/key_bounds.h"

namespace zududor::engine::version::compaction {

// The two ends may come from different files: [a..k] and [c..z] give a..z.
std::optional<std::pair<std::string, std::string>> key_range_of(std::span<const FileMetaPtr> files) {
  if (files.empty()) return std::nullopt;
  const FileMetaData* smallest = files.front().get();
  const FileMetaData* largest = files.front().get();
  for (const FileMetaPtr& file : files.subspan(1)) {
    if (mem::compare_internal_keys(file->smallest(), smallest->smallest()) < 0) smallest = file.get();
    if (mem::compare_internal_keys(file->largest(), largest->largest()) > 0) largest = file.get();
  }
  return std::pair{smallest->smallest(), largest->largest()};
}

std::vector<FileMetaPtr> CompactionPlan::all_input_files() const {
  std::vector<FileMetaPtr> files;
  files.reserve(upper.files.size() + lower.files.size());
  files.insert(files.end(), upper.files.begin(), upper.files.end());
  files.insert(files.end(), lower.files.begin(), lower.files.end());
  return files;
}

std::optional<PlanDetail> CompactionPlan::get_detail_info() const {
  const std::vector<FileMetaPtr> files = all_input_files();
  auto range = key_range_of(files);
  if (!range) return std::nullopt;
  PlanDetail detail;
  detail.file_numbers.reserve(files.size());
  for (const FileMetaPtr& file : files) detail.file_numbers.push_back(file->number());
  detail.smallest = std::move(range->first);
  detail.largest = std::move(range->second);
  return detail;
}

bool CompactionPlan::is_trivial_move() const {
  if (upper.files.empty() || !lower.files.empty()) return false;
  std::vector<const FileMetaData*> files;
  files.reserve(upper.files.size());
  for (const FileMetaPtr& file : upper.files) files.push_back(file.get());
  // Sorting a list of pointers leaves the plan's own file order untouched. Once sorted, comparing
  // neighbours proves all files disjoint; the strict test makes [a..c] and [c..f] fail, since both
  // may hold versions of c.
  std::sort(files.begin(), files.end(), [](const FileMetaData* a, const FileMetaData* b) {
    return smallest_user_key(*a) < smallest_user_key(*b);
  });
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (!(largest_user_key(*files[i - 1]) < smallest_user_key(*files[i]))) return false;
  }
  return true;
}

}  // namespace zududor::engine::version::compaction

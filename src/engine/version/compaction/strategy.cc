/*
 * Decides which files of a column family to compact next and turns the choice into a plan. The
 * level strategy scores each level by how far its free files exceed a limit, takes the worst
 * level, and pairs files from it with the overlapping files one level down. When asked for quiet
 * work it uses other rules, which weigh the size of a merge against what it rewrites or the space
 * held above the deepest level. All level plans pass through build_compaction_plan, which refuses
 * one whose lower files are already being compacted. The universal strategy reports oversized
 * levels but yields no plan.
 */
#include "engine/version/compaction/strategy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "engine/version/compaction/key_bounds.h"

namespace zududor::engine::version::compaction {

namespace {

// Levels deeper than this have no level below them to compact into.
constexpr std::uint32_t kLastLevel = kNumLevels - 1;

// f64 to u64 with saturation: negative or NaN to 0, too large to the maximum.
std::uint64_t saturating_u64(double value) {
  // Written as a negated comparison so that NaN, for which each ordered comparison is false, also
  // gives 0.
  if (!(value > 0.0)) return 0;
  // The constant is 2^64, the first double above the integer range; casting it or anything larger
  // would be undefined behaviour.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t total_size(const std::vector<FileMetaPtr>& files) {
  std::uint64_t sum = 0;
  for (const FileMetaPtr& file : files) sum += file->file_size();
  return sum;
}

// The ratio between the targets of adjacent levels.
double effective_multiplier(double level_multiplier) { return level_multiplier > 1.0 ? level_multiplier : 10.0; }

}  // namespace

// A style without a universal part must carry a level part, which is dereferenced directly. The
// level sizes come from the style, while the multiplier and the dynamic flag come from user_cf.
std::unique_ptr<CompactionStrategy> CompactionStrategy::from_config(const util::CompactionStyleConfigFile& style,
                                                                    const util::Options& options) {
  if (const auto* universal = style.universal()) {
    return std::make_unique<UniversalCompactionStrategy>(universal->max_file_count, universal->max_total_size);
  }
  return std::make_unique<LevelCompactionStrategy>(style.level()->max_level_sizes, options.user_cf.level_multiplier,
                                                   static_cast<std::uint32_t>(options.level0_file_num_compaction_trigger),
                                                   options.user_cf.level_compaction_dynamic_size);
}

// The file's range is closed but the requested one excludes its end: for begin c and end f, a file
// [a..c] overlaps and a file [f..k] does not. An absent bound leaves that side open.
bool CompactionStrategy::overlaps(const FileMetaData& file, std::optional<std::string_view> begin,
                                  std::optional<std::string_view> end) {
  return (!begin || !(largest_user_key(file) < *begin)) && (!end || smallest_user_key(file) < *end);
}

LevelCompactionStrategy::LevelCompactionStrategy(std::vector<std::uint64_t> max_level_sizes, double level_multiplier,
                                                 std::uint32_t level0_file_num_compaction_trigger,
                                                 bool level_compaction_dynamic_size)
    : max_level_sizes_(std::move(max_level_sizes)),
      level_multiplier_(level_multiplier),
      level0_file_num_compaction_trigger_(level0_file_num_compaction_trigger),
      level_compaction_dynamic_size_(level_compaction_dynamic_size) {}

// Entry i is the target of level i + 1, as level 0 has none. With dynamic sizing the targets are
// derived upwards from the deepest level holding data, so they follow the real data size instead
// of the configured sizes; only the first configured size still matters, as the floor. With no
// data below level 0 the configured sizes are returned unchanged.
std::vector<std::uint64_t> LevelCompactionStrategy::level_targets(const Version& version) const {
  if (!level_compaction_dynamic_size_ || max_level_sizes_.empty()) return max_level_sizes_;
  const std::size_t n = max_level_sizes_.size();
  const std::uint64_t base = max_level_sizes_.front();
  // A configured multiplier of 1 or less is replaced by 10, so the division below always shrinks
  // the target on the way up.
  const double multiplier = effective_multiplier(level_multiplier_);

  // Level i + 1's actual size; levels past the last one count as empty.
  auto actual = [&](std::size_t i) -> std::uint64_t { return i + 1 <= kLastLevel ? version.level_bytes(i + 1) : 0; };
  std::optional<std::size_t> deepest;
  for (std::size_t i = 0; i < n; ++i) {
    if (actual(i) != 0) deepest = i;
  }
  if (!deepest) return max_level_sizes_;

  // Entries past the deepest level stay 0. Those levels hold no bytes, so the size test in
  // needs_compaction cannot select them.
  std::vector<std::uint64_t> targets(n, 0);
  targets[*deepest] = std::max(actual(*deepest), base);
  // Example with a base of 10 MB, a multiplier of 10 and 500 MB in level 3 as the deepest: level 3
  // gets 500, level 2 gets 50, and level 1 would get 5 but is raised to 10.
  for (std::size_t j = *deepest; j-- > 0;) {
    targets[j] = std::max(saturating_u64(static_cast<double>(targets[j + 1]) / multiplier), base);
  }
  return targets;
}

// Returns the level with the highest score together with its candidate files, or nothing when no
// level is over its limit. Files of running compactions are left out before scoring, so bytes
// already on their way down do not make a level due again. With a trigger of 4, six free level-0
// files score 1.5, and lose to a level holding 300 MB against a target of 100 MB, which scores 3.
std::optional<LevelCandidates> LevelCompactionStrategy::needs_compaction(const Version& version,
                                                                         const RunningFiles& running,
                                                                         std::optional<std::string_view> begin,
                                                                         std::optional<std::string_view> end) const {
  const std::vector<std::uint64_t> targets = level_targets(version);
  std::optional<LevelCandidates> best;
  double best_score = 0.0;
  for (std::uint32_t level = 0; level < kNumLevels; ++level) {
    std::vector<FileMetaPtr> candidates;
    for (const FileMetaPtr& file : version.files(level)) {
      if (!running.contains(file->number()) && overlaps(*file, begin, end)) candidates.push_back(file);
    }
    if (candidates.empty()) continue;

    std::optional<double> score;
    if (level == 0) {
      // There is at least one candidate here, so a trigger of 0 makes level 0 due with an infinite
      // score, and the division is never reached with a zero divisor.
      if (candidates.size() >= level0_file_num_compaction_trigger_) {
        score = level0_file_num_compaction_trigger_ == 0
                    ? std::numeric_limits<double>::infinity()
                    : static_cast<double>(candidates.size()) / level0_file_num_compaction_trigger_;
      }
      // A few large level-0 files hold overlapping versions of the same keys that nothing
      // would merge while writes stay quiet; once they outgrow level 1's target they are due
      // as well, whatever their number.
      const std::uint64_t size = total_size(candidates);
      // A missing or zero level 1 target switches this size rule off and leaves only the file
      // count. When both rules apply, the larger score counts.
      if (!targets.empty() && targets[0] != 0 && size > targets[0]) {
        score = std::max(score.value_or(0.0), static_cast<double>(size) / static_cast<double>(targets[0]));
      }
    } else if (level < kLastLevel && level - 1 < targets.size()) {
      // The last level has no level below it to compact into; scoring it would let it win
      // every attempt and starve the levels above, level 0 included, until writes stop.
      const std::uint64_t size = total_size(candidates);
      // Levels beyond the configured sizes have no target and are never scored. A target of 0
      // makes a level holding any free bytes infinitely urgent.
      const std::uint64_t target = targets[level - 1];
      if (size > target) {
        score = target == 0 ? std::numeric_limits<double>::infinity()
                            : static_cast<double>(size) / static_cast<double>(target);
      }
    }
    // The strict comparison gives ties, two infinite scores included, to the shallower level. The
    // candidates are moved out, so they must not be used after this.
    if (score && *score > best_score) {
      best_score = *score;
      best = LevelCandidates{level, std::move(candidates)};
    }
  }
  return best;
}

// Level 0 goes into one plan with all its candidates. On deeper levels each plan starts from a
// single file, so a compaction stays small, and the next largest file is tried when a plan is
// refused.
std::optional<CompactionPlan> LevelCompactionStrategy::pick_compaction(const Version& version,
                                                                       const RunningFiles& running,
                                                                       std::uint32_t cf_id,
                                                                       std::optional<std::string_view> begin,
                                                                       std::optional<std::string_view> end) const {
  std::optional<LevelCandidates> due = needs_compaction(version, running, begin, end);
  if (!due) return std::nullopt;
  if (due->level == 0) return build_compaction_plan(version, cf_id, 0, std::move(due->files));

  // Largest candidate first; the stable sort keeps the version's order among equal sizes.
  std::stable_sort(due->files.begin(), due->files.end(),
                   [](const FileMetaPtr& a, const FileMetaPtr& b) { return a->file_size() > b->file_size(); });
  const std::vector<FileMetaPtr>& level_files = version.files(due->level);
  std::unordered_set<std::uint64_t> taken;
  for (const FileMetaPtr& candidate : due->files) {
    // A file drawn into an earlier group is not tried as a starting point again, because the plan
    // of that group has already been refused.
    if (!taken.insert(candidate->number()).second) continue;
    std::vector<FileMetaPtr> group{candidate};
    // Grow the group to every file of the level that meets its user-key range, until a pass
    // adds nothing; the range stays fixed during one pass.
    for (bool grew = true; grew;) {
      grew = false;
      // Recomputed on each pass because a new member can widen the range. From [d..h], a file
      // [h..m] joins in the first pass, and only then does [m..p] meet the range and join in the
      // second. The loop ends because each repeated pass has added at least one file of a finite
      // list.
      const auto range = key_range_of(group);
      const std::string lo(mem::extract_user_key(range->first));
      const std::string hi(mem::extract_user_key(range->second));
      for (const FileMetaPtr& file : level_files) {
        if (file->being_compacted()) continue;
        const bool in_group = std::any_of(group.begin(), group.end(),
                                          [&](const FileMetaPtr& g) { return g->number() == file->number(); });
        if (in_group || !user_ranges_overlap(smallest_user_key(*file), largest_user_key(*file), lo, hi)) continue;
        group.push_back(file);
        taken.insert(file->number());
        grew = true;
      }
    }
    if (auto plan = build_compaction_plan(version, cf_id, due->level, std::move(group))) return plan;
  }
  return std::nullopt;
}

// The default for a style with no quiet work; a strategy that has some overrides it.
std::optional<CompactionPlan> CompactionStrategy::pick_quiet_compaction(const Version&, const RunningFiles&,
                                                                         std::uint32_t) const {
  return std::nullopt;
}

// The space merge is considered only when level 0 offers no plan.
std::optional<CompactionPlan> LevelCompactionStrategy::pick_quiet_compaction(const Version& version,
                                                                             const RunningFiles& running,
                                                                             std::uint32_t cf_id) const {
  if (auto plan = pick_level0_merge(version, running, cf_id)) return plan;
  return pick_space_merge(version, running, cf_id);
}

// Merges the whole of level 0 into level 1 without waiting for the file trigger, provided the
// rewrite is worth its cost. With a multiplier of 10, 20 MB of level-0 files may pull in at most
// 200 MB from level 1. If nothing overlaps below, no plan is returned.
std::optional<CompactionPlan> LevelCompactionStrategy::pick_level0_merge(const Version& version,
                                                                         const RunningFiles& running,
                                                                         std::uint32_t cf_id) const {
  const std::vector<FileMetaPtr>& level0 = version.files(0);
  // A running level-0 compaction holds older tables: newer ones must not pass them on the way
  // down. Its installation schedules the column family again.
  if (level0.empty() || std::any_of(level0.begin(), level0.end(), [&](const FileMetaPtr& file) {
        return running.contains(file->number());
      })) {
    return std::nullopt;
  }
  std::optional<CompactionPlan> plan = build_compaction_plan(version, cf_id, 0, level0);
  if (!plan) return std::nullopt;
  const double upper = static_cast<double>(total_size(plan->upper.files));
  const double lower = static_cast<double>(total_size(plan->lower.files));
  if (plan->lower.files.empty() || lower > upper * effective_multiplier(level_multiplier_)) return std::nullopt;
  return plan;
}

// Pushes down the deepest non-empty level above the last one when the levels between level 0 and
// the last hold too much relative to it. With a multiplier of 10 the limit is a fifth of the last
// level: 1000 MB there allows 200 MB above it, and one byte more makes the merge due. Level 0 is
// not counted.
std::optional<CompactionPlan> LevelCompactionStrategy::pick_space_merge(const Version& version,
                                                                        const RunningFiles& running,
                                                                        std::uint32_t cf_id) const {
  std::uint32_t last = 0;
  for (std::uint32_t level = 1; level < kNumLevels; ++level) {
    if (!version.files(level).empty()) last = level;
  }
  std::uint64_t above = 0;
  std::optional<std::uint32_t> source;
  for (std::uint32_t level = 1; level < last; ++level) {
    const std::uint64_t bytes = version.level_bytes(level);
    above += bytes;
    if (bytes != 0) source = level;
  }
  // Also the way out when level 1 is the deepest level with files or none has any, since the loop
  // above then has nothing to visit.
  if (!source) return std::nullopt;
  // Computed in doubles, so the multiplication cannot wrap around as it could in 64-bit integers.
  if (static_cast<double>(above) * effective_multiplier(level_multiplier_) <=
      2.0 * static_cast<double>(version.level_bytes(last))) {
    return std::nullopt;
  }
  const std::vector<FileMetaPtr>& files = version.files(*source);
  // A compaction holding part of the level finishes first; its installation schedules the
  // column family again.
  if (std::any_of(files.begin(), files.end(), [&](const FileMetaPtr& file) { return running.contains(file->number()); })) {
    return std::nullopt;
  }
  return build_compaction_plan(version, cf_id, *source, files);
}

// Expects files of one level and adds the files of the next level that overlap their combined
// range. An empty selection or the last level yields no plan, as there would be nothing to move or
// nowhere to move it.
std::optional<CompactionPlan> LevelCompactionStrategy::build_compaction_plan(const Version& version,
                                                                             std::uint32_t cf_id,
                                                                             std::uint32_t level,
                                                                             std::vector<FileMetaPtr> files) {
  if (files.empty() || level >= kLastLevel) return std::nullopt;
  // Must be taken before the files are moved into the plan below. It covers the whole selection,
  // so a gap between two selected files can also bring in lower files.
  const auto range = key_range_of(files);
  std::vector<FileMetaPtr> lower = version.pick_overlapping_files(level + 1, range->first, range->second);
  // One busy lower file refuses the whole plan: leaving it out would put output over a key range
  // that another compaction is still rewriting.
  if (std::any_of(lower.begin(), lower.end(), [](const FileMetaPtr& f) { return f->being_compacted(); })) {
    return std::nullopt;
  }
  return CompactionPlan{{level, std::move(files)}, {level + 1, std::move(lower)}, level + 1, cf_id};
}

UniversalCompactionStrategy::UniversalCompactionStrategy(std::uint64_t max_file_count, std::uint64_t max_total_size)
    : max_file_count_(max_file_count), max_total_size_(max_total_size) {}

// Reports the first level, from 0 down, whose free files exceed either limit, without ranking
// levels by urgency. Both limits are inclusive: with a maximum of 4 files, the fifth makes the
// level due. The key bounds are ignored.
std::optional<LevelCandidates> UniversalCompactionStrategy::needs_compaction(const Version& version,
                                                                             const RunningFiles& running,
                                                                             std::optional<std::string_view>,
                                                                             std::optional<std::string_view>) const {
  for (std::uint32_t level = 0; level < kNumLevels; ++level) {
    std::vector<FileMetaPtr> candidates;
    for (const FileMetaPtr& file : version.files(level)) {
      if (!running.contains(file->number())) candidates.push_back(file);
    }
    if (candidates.size() > max_file_count_ || total_size(candidates) > max_total_size_) {
      return LevelCandidates{level, std::move(candidates)};
    }
  }
  return std::nullopt;
}

// Yields nothing even for a level that needs_compaction reports, so a caller must not take a
// reported level as a promise of a plan.
std::optional<CompactionPlan> UniversalCompactionStrategy::pick_compaction(const Version&, const RunningFiles&,
                                                                           std::uint32_t,
                                                                           std::optional<std::string_view>,
                                                                           std::optional<std::string_view>) const {
  return std::nullopt;
}

}  // namespace zududor::engine::version::compaction

/*
 * Turns an SPFresh index into a single file and back. Flushing takes a snapshot, builds the file
 * in memory as vector blocks, code blocks and metadata, then writes it beside the target and
 * renames it into place. Recovery reads the same parts into a snapshot and builds the index from
 * that; config and stats are required, while the PQ data, centroids and id map may be absent. Both
 * directions spell out the metadata keys and byte layouts by hand, so a change to one must be
 * matched in the other.
 */
#include "engine/vector/persistence.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "engine/vector/vector_sst/reader.h"
#include "engine/vector/vector_sst/writer.h"
#include "util/coding.h"
#include "util/file_util.h"
#include "util/text.h"

namespace zududor::engine::vector {
namespace {

using vector_sst::VectorSstV2Reader;
using vector_sst::VectorSstV2Writer;

constexpr std::size_t kVectorsPerBlock = 4096;
// A u32 list count, three u64 counters and one byte for the trained flag: 4 + 3 * 8 + 1 = 29.
constexpr std::size_t kStatsBytes = 29;

// A u64 count followed by the raw floats, as decode_f32_slice expects: 3 floats take 8 + 12 = 20
// bytes.
std::string counted_floats(std::span<const float> values) {
  std::string out;
  out.reserve(8 + 4 * values.size());
  coding::put_fixed64(out, values.size());
  const std::size_t at = out.size();
  out.resize(at + 4 * values.size());
  // data() of an empty span may be null, which memcpy must not be given even for zero bytes.
  if (!values.empty()) std::memcpy(out.data() + at, values.data(), 4 * values.size());
  return out;
}

std::string error_text(const DBError& e) { return e.to_string(); }

}  // namespace

// "a.vsst2" and "a.spfr" both give "a.vsst2.tmp". The file stays in the target's directory, so the
// rename does not cross file systems.
std::filesystem::path spfresh_temp_path(const std::filesystem::path& target) {
  if (target.extension() == ".vsst2") return std::filesystem::path(target.native() + ".tmp");
  std::filesystem::path temp = target;
  return temp.replace_extension("vsst2.tmp");
}

TextStatus flush_spfresh_to_sst(const SpFreshIndex& index, const std::filesystem::path& target) {
  const SpFreshSnapshot snap = index.snapshot_for_persist();
  // The stats hold this count in 32 bits; without the check, 2^32 + 1 lists would be stored as 1.
  if (snap.num_lists > std::numeric_limits<std::uint32_t>::max()) {
    return text_error(fmt::format("cannot store {} posting lists: at most 4294967295 fit", snap.num_lists));
  }
  const std::uint8_t code_len = snap.pq_bytes ? static_cast<std::uint8_t>(snap.config.pq.num_sub) : 0;
  std::string bytes;
  vector_sst::StringSink sink(bytes);
  VectorSstV2Writer writer(sink, static_cast<std::uint32_t>(snap.config.dim), snap.config.metric, code_len);

  // Sorts pointers so that the vectors themselves are not moved or copied. They stay valid because
  // snap.vectors does not change afterwards.
  std::vector<const std::pair<std::uint64_t, std::vector<float>>*> sorted;
  sorted.reserve(snap.vectors.size());
  for (const auto& entry : snap.vectors) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::unordered_map<std::uint64_t, std::uint32_t> posting_of(snap.id_map.begin(), snap.id_map.end());
  // 10000 vectors make blocks of 4096, 4096 and 1808; an index without vectors writes no vector
  // block.
  for (std::size_t start = 0; start < sorted.size(); start += kVectorsPerBlock) {
    writer.start_vec_block();
    const std::size_t end = std::min(sorted.size(), start + kVectorsPerBlock);
    for (std::size_t i = start; i < end; ++i) {
      // A vector without a posting is written with 0, which is also a valid posting number. The id
      // map stored below lists just the real assignments, and recovery takes them from there.
      const auto found = posting_of.find(sorted[i]->first);
      if (auto added = writer.add_vector(sorted[i]->first, sorted[i]->second,
                                         found == posting_of.end() ? 0 : found->second);
          !added) {
        (void)writer.finish_vec_block();
        return text_error(added.error().message());
      }
    }
    if (auto done = writer.finish_vec_block(); !done) return text_error("finish_vec_block: " + error_text(done.error()));
  }
  for (const auto& [p, entries] : snap.postings) {
    writer.start_code_block(p);
    for (const PostingEntry& e : entries) {
      if (auto added = writer.add_code(e.id, e.code); !added) {
        (void)writer.finish_code_block();
        return text_error(added.error().message());
      }
    }
    if (auto done = writer.finish_code_block(); !done) return text_error("finish_code_block: " + error_text(done.error()));
  }
  writer.add_meta("spfresh_config", snap.config.to_json());
  if (snap.pq_bytes) writer.add_meta("spfresh_pq", *snap.pq_bytes);
  if (snap.trained && !snap.centroids.empty()) writer.add_meta("spfresh_centroids", counted_floats(snap.centroids));
  if (!snap.id_map.empty()) {
    std::string map;
    map.reserve(8 + 12 * snap.id_map.size());
    coding::put_fixed64(map, snap.id_map.size());
    for (const auto& [id, p] : snap.id_map) {
      coding::put_fixed64(map, id);
      coding::put_fixed32(map, p);
    }
    writer.add_meta("spfresh_id_map", map);
  }
  // The order fixes the offsets recovery reads: list count at 0, splits at 4, merges at 12,
  // compactions at 20, trained flag at 28.
  std::string stats;
  coding::put_fixed32(stats, static_cast<std::uint32_t>(snap.num_lists));
  coding::put_fixed64(stats, snap.counters.split_count);
  coding::put_fixed64(stats, snap.counters.merge_count);
  coding::put_fixed64(stats, snap.counters.compaction_count);
  stats.push_back(snap.trained ? 1 : 0);
  writer.add_meta("spfresh_stats", stats);
  // Uses up the writer, and must come before `bytes` is written out, since the sink is still being
  // filled until then.
  if (auto done = std::move(writer).finish(); !done) return text_error("finish: " + error_text(done.error()));

  const std::filesystem::path temp = spfresh_temp_path(target);
  // The data is synced under the temporary name before the rename, so a crash leaves the target as
  // either the old file or the complete new one.
  if (auto written = util::write_file_synced(temp, bytes); !written) {
    return text_error(fmt::format("write {}: {}", text::debug_path(temp), written.error().message()));
  }
  if (auto renamed = util::rename_synced(temp, target); !renamed) {
    return text_error(fmt::format("rename {} → {}: {}", text::debug_path(temp), text::debug_path(target),
                                  renamed.error().message()));
  }
  return {};
}

TextResult<std::unique_ptr<SpFreshIndex>> recover_spfresh_from_sst(const std::filesystem::path& path) {
  auto bytes = util::read_file(path);
  if (!bytes) return text_error(fmt::format("read {}: {}", text::debug_path(path), bytes.error().message()));
  return recover_from_bytes(std::move(*bytes));
}

TextResult<std::unique_ptr<SpFreshIndex>> recover_from_bytes(std::string file_bytes) {
  // Taken before the string is moved into the source, after which its size no longer tells
  // anything.
  const std::uint64_t length = file_bytes.size();
  auto opened = VectorSstV2Reader::open(std::make_unique<vector_sst::MemorySource>(std::move(file_bytes)), length);
  if (!opened) return text_error("open VectorSstV2: " + error_text(opened.error()));
  const VectorSstV2Reader& reader = *opened;

  const auto config_json = reader.get_meta("spfresh_config");
  if (!config_json) return text_error("missing spfresh_config metadata");
  auto config = SpFreshConfig::from_json(*config_json);
  if (!config) return text_error("deserialize config: " + config.error().to_string());
  SpFreshSnapshot snap;
  snap.config = *config;

  const auto stats = reader.get_meta("spfresh_stats");
  if (!stats) return text_error("missing spfresh_stats metadata");
  // Only a minimum: bytes beyond the 29 known ones are ignored.
  if (stats->size() < kStatsBytes) return text_error("stats metadata too short");
  snap.num_lists = coding::decode_fixed32(stats->data());
  snap.counters.split_count = coding::decode_fixed64(stats->data() + 4);
  snap.counters.merge_count = coding::decode_fixed64(stats->data() + 12);
  snap.counters.compaction_count = coding::decode_fixed64(stats->data() + 20);
  snap.trained = (*stats)[28] == 1;

  auto vectors = reader.scan_all_vectors();
  if (!vectors) return text_error("scan vectors: " + error_text(vectors.error()));
  snap.vectors = std::move(*vectors);
  if (const auto pq = reader.get_meta("spfresh_pq")) snap.pq_bytes = std::string(*pq);
  if (const auto centroids = reader.get_meta("spfresh_centroids")) snap.centroids = decode_f32_slice(*centroids);
  for (const auto& dir : reader.cluster_directory()) {
    auto codes = reader.scan_cluster(dir.cluster_id);
    if (!codes) return text_error(fmt::format("scan cluster {}: {}", dir.cluster_id, error_text(codes.error())));
    // A posting list with no codes is not put into the snapshot, though num_lists from the stats
    // may still count it.
    if (codes->empty()) continue;
    std::vector<PostingEntry> entries;
    entries.reserve(codes->size());
    for (auto& [id, code] : *codes) entries.push_back({id, std::move(code)});
    snap.postings.emplace_back(dir.cluster_id, std::move(entries));
  }
  if (const auto map = reader.get_meta("spfresh_id_map")) {
    auto decoded = decode_id_map(*map);
    // A damaged id map fails the whole recovery, unlike centroids, which decode_f32_slice shortens
    // to what is there.
    if (!decoded) return std::unexpected(decoded.error());
    snap.id_map = std::move(*decoded);
  }
  return SpFreshIndex::from_snapshot(std::move(snap));
}

TextResult<std::vector<std::pair<std::uint64_t, std::uint32_t>>> decode_id_map(std::string_view value) {
  if (value.size() < 8) return text_error("id_map too short");
  const std::uint64_t n = coding::decode_fixed64(value.data());
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    // The count is not used to reserve memory, so an absurd one just runs into this check. With n
    // = 2 and 25 bytes, the second entry starts at 20, has 5 bytes left and is refused. Bytes
    // after the last entry are ignored.
    const std::size_t at = 8 + 12 * i;
    if (value.size() < at || value.size() - at < 12) return text_error("id_map truncated");
    out.emplace_back(coding::decode_fixed64(value.data() + at), coding::decode_fixed32(value.data() + at + 8));
  }
  return out;
}

std::vector<float> decode_f32_slice(std::string_view value) {
  if (value.size() < 8) return {};
  // Takes the smaller of the stated count and what fits: a count of 5 in 22 bytes gives (22 - 8) /
  // 4 = 3 floats. No error is reported, so a caller that needs an exact number must check the
  // size.
  const std::uint64_t n = std::min<std::uint64_t>(coding::decode_fixed64(value.data()), (value.size() - 8) / 4);
  std::vector<float> out(n);
  if (n != 0) std::memcpy(out.data(), value.data() + 8, 4 * n);
  return out;
}

}  // namespace zududor::engine::vector

/*
 * Writes a layer as one store file and serves reads from such a file. Writing goes through a
 * temporary file that is synced and then renamed. Opening decodes the store's own records once, so
 * placement and deletions are later answered from memory. A point lookup asks the reader's index
 * first, then the deletions, and fetches vector blocks through the cache. read_contents reverses
 * the writer's grouping by cluster and gives back a layer ordered by id.
 */
#include "engine/vector/lsm_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <tuple>

#include "engine/sst/file_writer.h"
#include "engine/vector/vector_sst/writer.h"
#include "util/coding.h"
#include "util/file_util.h"
#include "util/text.h"

namespace zududor::engine::vector {

namespace {

// The prefix is a separate literal because a hex escape takes in the hex digits that follow it:
// joined to "deleted", it would swallow the "de" as well.
constexpr std::string_view kLevelKey = "\xff" "level";
constexpr std::string_view kReplacesKey = "\xff" "replaces";
constexpr std::string_view kDeletedKey = "\xff" "deleted";
constexpr std::string_view kExtension = ".vsst2";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kWriteBufferSize = 1 << 20;

std::string encode_u64_list(const std::vector<std::uint64_t>& values) {
  std::string out;
  out.reserve(values.size() * 8);
  for (const std::uint64_t v : values) coding::put_fixed64(out, v);
  return out;
}

// A strictly ascending list of u64 values.
Result<std::vector<std::uint64_t>> decode_u64_list(std::string_view bytes, std::string_view what) {
  // Each value takes 8 bytes, so 20 bytes are refused as corruption, while an empty record decodes
  // to an empty list.
  if (bytes.size() % 8 != 0) return fail(DBError::corruption(fmt::format("{} record of {} bytes", what, bytes.size())));
  std::vector<std::uint64_t> out(bytes.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = coding::decode_fixed64(bytes.data() + 8 * i);
    // Equal neighbours fail too, so 3, 7, 7 is refused. lookup_vectors runs a binary search on the
    // decoded deletions and depends on this order.
    if (i > 0 && out[i] <= out[i - 1]) return fail(DBError::corruption(fmt::format("{} record is not ascending", what)));
  }
  return out;
}

Status write_contents(vector_sst::VectorSstV2Writer& writer, const LayerContents& contents,
                      const LsmFilePlacement& placement) {
  // 10000 vectors make blocks of 4096, 4096 and 1808; a layer without vectors starts no block.
  for (std::size_t start = 0; start < contents.vectors.size(); start += kLsmVectorsPerBlock) {
    writer.start_vec_block();
    const std::size_t end = std::min(contents.vectors.size(), start + kLsmVectorsPerBlock);
    for (std::size_t i = start; i < end; ++i) {
      const LayerVector& v = contents.vectors[i];
      if (Status added = writer.add_vector(v.id, v.vector, v.cluster_id); !added) {
        (void)writer.finish_vec_block();
        // The block is closed even on failure, but the caller gets the error of the refused
        // vector, not the outcome of closing.
        return added;
      }
    }
    ZUDUDOR_TRY(writer.finish_vec_block());
  }

  // Codes are kept by id; a file holds them by cluster.
  std::vector<const LayerCode*> by_cluster;
  by_cluster.reserve(contents.codes.size());
  for (const LayerCode& code : contents.codes) by_cluster.push_back(&code);
  // The stable sort keeps the codes of one cluster in the order they arrived, by id. Sorting
  // pointers leaves contents untouched and copies no code.
  std::stable_sort(by_cluster.begin(), by_cluster.end(),
                   [](const LayerCode* a, const LayerCode* b) { return a->cluster_id < b->cluster_id; });
  // The inner loop takes at least one code, so start always advances: clusters 2, 2, 5 give one
  // block from positions 0 and 1 and another from position 2.
  for (std::size_t start = 0; start < by_cluster.size();) {
    const std::uint32_t cluster = by_cluster[start]->cluster_id;
    writer.start_code_block(cluster);
    std::size_t i = start;
    for (; i < by_cluster.size() && by_cluster[i]->cluster_id == cluster; ++i) {
      if (Status added = writer.add_code(by_cluster[i]->id, by_cluster[i]->code); !added) {
        (void)writer.finish_code_block();
        return added;
      }
    }
    ZUDUDOR_TRY(writer.finish_code_block());
    start = i;
  }

  for (const auto& [key, value] : contents.metadata) writer.add_meta(key, value);
  if (placement.level > 0) {
    std::string level;
    coding::put_fixed32(level, placement.level);
    writer.add_meta(kLevelKey, level);
  }
  // Both lists must already be strictly ascending: the encoder does not check, but
  // SstFileHandle::open refuses a file whose list is not.
  if (!placement.replaces.empty()) writer.add_meta(kReplacesKey, encode_u64_list(placement.replaces));
  if (!contents.deleted.empty()) writer.add_meta(kDeletedKey, encode_u64_list(contents.deleted));
  return {};
}

Status write_synced(const std::filesystem::path& temp, const LayerContents& contents, const LsmFileFormat& format,
                    const LsmFilePlacement& placement) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto file, sst::BufferedFileWriter::create(temp, kWriteBufferSize));
  vector_sst::FileSink sink(*file);
  vector_sst::VectorSstV2Writer writer(sink, format.dim, format.metric, format.code_len);
  ZUDUDOR_TRY(write_contents(writer, contents, placement));
  ZUDUDOR_TRY(std::move(writer).finish());
  // The sync has to precede the rename in write_lsm_file, so that the final name cannot appear
  // over bytes not yet on disk. The result of close is returned as well, so a failed close also
  // prevents the rename.
  ZUDUDOR_TRY(file->sync());
  return file->close();
}

}  // namespace

std::string lsm_file_name(std::string_view store_name, std::uint64_t number) {
  return fmt::format("{}_{:06}{}", store_name, number, kExtension);
}

// For store idx, "idx_000001.vsst2.tmp" gives number 1 marked temporary. "idx_a_000001.vsst2"
// leaves "a_000001", which fails the digit test, so a store does not claim files of another whose
// name merely begins like its own.
std::optional<ParsedLsmFileName> parse_lsm_file_name(std::string_view store_name, std::string_view file_name) {
  // The length test comes before the index, so a name equal to the store's is rejected without
  // reading past its end.
  if (!file_name.starts_with(store_name) || file_name.size() <= store_name.size() ||
      file_name[store_name.size()] != '_') {
    return std::nullopt;
  }
  std::string_view rest = file_name.substr(store_name.size() + 1);
  ParsedLsmFileName parsed;
  if (rest.ends_with(kTempSuffix)) {
    parsed.temporary = true;
    rest.remove_suffix(kTempSuffix.size());
  }
  if (!rest.ends_with(kExtension)) return std::nullopt;
  rest.remove_suffix(kExtension.size());
  if (rest.size() < 6 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parsed.number);
  // The digits may still exceed 64 bits; from_chars then reports an error and the name counts as
  // foreign.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return parsed;
}

Status write_lsm_file(const std::filesystem::path& path, const LayerContents& contents, const LsmFileFormat& format,
                      const LsmFilePlacement& placement) {
  // File numbers only grow, so the name is new; a file already there belongs to someone else
  // (another store of the same name) and is never replaced.
  std::error_code ec;
  // If the existence check itself fails, the file is treated as present, since nothing shows that
  // the name is free.
  if (std::filesystem::exists(path, ec) || ec) {
    return fail(DBError::io(fmt::format("refusing to replace the existing file {}", text::debug_path(path))));
  }
  std::filesystem::path temp = path;
  temp += kTempSuffix;
  Status written = write_synced(temp, contents, format, placement);
  if (written) written = util::rename_synced(temp, path);
  if (!written) {
    // A separate error code keeps a failed removal from hiding the error that is returned.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return written;
}

Result<std::shared_ptr<const SstFileHandle>> SstFileHandle::open(const std::filesystem::path& path,
                                                                 std::uint64_t number,
                                                                 std::shared_ptr<LsmBlockCache> cache) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto source, vector_sst::FileSource::open(path));
  // Read before source is moved into the reader; inside the call below, the order of the two
  // arguments would not be guaranteed.
  const std::uint64_t length = source->size();
  ZUDUDOR_ASSIGN_OR_RETURN(auto reader, vector_sst::VectorSstV2Reader::open(std::move(source), length));
  LsmFilePlacement placement;
  if (const auto level = reader.get_meta(kLevelKey)) {
    // The size is checked first because the decoder reads four bytes. Of the levels, 63 is the
    // last accepted and 64 is refused.
    if (level->size() != 4) return fail(DBError::corruption(fmt::format("level record of {} bytes", level->size())));
    placement.level = coding::decode_fixed32(level->data());
    if (placement.level >= kMaxLsmLevels) return fail(DBError::corruption(fmt::format("level {} is too deep", placement.level)));
  }
  if (const auto replaces = reader.get_meta(kReplacesKey)) {
    ZUDUDOR_ASSIGN_OR_RETURN(placement.replaces, decode_u64_list(*replaces, "replaced files"));
  }
  std::vector<std::uint64_t> deleted;
  if (const auto ids = reader.get_meta(kDeletedKey)) {
    ZUDUDOR_ASSIGN_OR_RETURN(deleted, decode_u64_list(*ids, "deleted ids"));
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const SstFileHandle>(
      new SstFileHandle(path, number, std::move(reader), std::move(placement), std::move(deleted), std::move(cache)));
}

SstFileHandle::~SstFileHandle() {
  // The store drops a replaced file's blocks when it replaces it; a reader that still held the
  // file then may have put some back since.
  if (cache_) cache_->erase_file(number_);
}

LsmFileFormat SstFileHandle::format() const {
  const auto& footer = reader_.footer();
  return {footer.dim, footer.metric, footer.code_len};
}

Result<VectorLookup> SstFileHandle::lookup_vector(std::uint64_t id) const {
  ZUDUDOR_ASSIGN_OR_RETURN(auto found, lookup_vectors(std::span<const std::uint64_t>(&id, 1)));
  // lookup_vectors returns one answer per id, so front() exists for this single one.
  return std::move(found.front());
}

Result<std::vector<VectorLookup>> SstFileHandle::lookup_vectors(std::span<const std::uint64_t> ids) const {
  std::vector<VectorLookup> out(ids.size());
  // (block, slot, position in ids) of every id the file holds, grouped by block.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::size_t>> wanted;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A vector in the file wins over a deletion of the same id. An id found in neither place keeps
    // the state of a default VectorLookup.
    if (const vector_sst::VectorIndexEntry* entry = reader_.find_vector(ids[i])) {
      wanted.emplace_back(entry->block, entry->slot, i);
    } else if (std::binary_search(deleted_.begin(), deleted_.end(), ids[i])) {
      out[i].state = VectorLookup::State::Deleted;
    }
  }
  // Entries (2,7,0), (0,3,1), (2,1,2) sort to block 0 and then block 2 twice, so block 2 is
  // fetched once. The third member carries each answer back to its place in out.
  std::sort(wanted.begin(), wanted.end());
  // One block held at a time, so that a reader keeps at most one block from eviction.
  std::shared_ptr<const vector_sst::VectorBlock> block;
  std::uint32_t loaded = 0;
  for (const auto& [b, slot, i] : wanted) {
    // The null test covers the first round, where loaded is 0 although block 0 has not been
    // fetched.
    if (!block || loaded != b) {
      block.reset();
      ZUDUDOR_ASSIGN_OR_RETURN(block, vector_block(b));
      loaded = b;
    }
    out[i] = VectorLookup{VectorLookup::State::Present, block->entry(slot).second};
  }
  return out;
}

// No lock spans the miss and the insertion, so two threads may both read the same block; each gets
// a valid copy. A failed read returns its error and caches nothing.
Result<std::shared_ptr<const vector_sst::VectorBlock>> SstFileHandle::vector_block(std::uint32_t block) const {
  if (cache_) {
    if (auto cached = cache_->lookup(number_, block)) return cached;
  }
  ZUDUDOR_ASSIGN_OR_RETURN(vector_sst::VectorBlock read, reader_.read_vector_block(block));
  auto shared = std::make_shared<const vector_sst::VectorBlock>(std::move(read));
  if (cache_) cache_->insert(number_, block, shared);
  // The caller shares ownership, so the block stays usable even if the cache did not keep it or
  // drops it later.
  return shared;
}

std::optional<std::string_view> SstFileHandle::get_meta(std::string_view key) const {
  if (key.starts_with(kReservedMetaPrefix)) return std::nullopt;
  return reader_.get_meta(key);
}

Result<LayerContents> SstFileHandle::read_contents() const {
  LayerContents out;
  ZUDUDOR_ASSIGN_OR_RETURN(auto vectors, reader_.scan_all_vectors());
  const auto& index = reader_.vector_index();
  out.vectors.reserve(vectors.size());
  for (auto& [id, vector] : vectors) {
    // The scan yields only ids and vectors, so the cluster is found by binary search in the
    // reader's index, which must be ascending by id for this.
    const auto entry = std::lower_bound(index.begin(), index.end(), id,
                                        [](const vector_sst::VectorIndexEntry& e, std::uint64_t v) { return e.id < v; });
    out.vectors.push_back({id, entry->cluster_id, std::move(vector)});
  }
  std::sort(out.vectors.begin(), out.vectors.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  const auto& directory = reader_.cluster_directory();
  for (std::size_t i = 0; i < directory.size(); ++i) {
    const std::uint32_t cluster = directory[i].cluster_id;
    if (i > 0 && cluster == directory[i - 1].cluster_id) continue;  // a cluster reads as its first block
    ZUDUDOR_ASSIGN_OR_RETURN(auto codes, reader_.scan_cluster(cluster));
    for (auto& [id, code] : codes) out.codes.push_back({id, cluster, std::move(code)});
  }
  // The codes were gathered cluster by cluster; this brings back the id order that write_contents
  // expects when it groups them again.
  std::sort(out.codes.begin(), out.codes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const auto& [key, value] : reader_.metadata()) {
    // The store's records stay out of the metadata: deletions travel in out.deleted, and the
    // placement belongs to this file, not to the layer.
    if (!key.starts_with(kReservedMetaPrefix)) out.metadata.emplace_back(key, value);
  }
  // A key stored twice counts with its first value, as in get_meta.
  std::stable_sort(out.metadata.begin(), out.metadata.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // std::unique keeps the first of equal neighbours, so a=1, b=2, a=3 becomes a=1, b=2. This needs
  // the stable sort above.
  out.metadata.erase(std::unique(out.metadata.begin(), out.metadata.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }),
                     out.metadata.end());
  out.deleted = deleted_;
  return out;
}

}  // namespace zududor::engine::vector

/*
 * Keeps two name-to-request maps in step with one checksummed file. Loading decodes that file into
 * a fresh catalogue, and any decoding failure drops the whole catalogue instead of returning a
 * partial one. Each change edits its map first, because the writer serialises straight from the
 * maps, and then undoes the edit if the write fails. One mutex is held across both steps, so
 * readers never see an entry whose write is still pending.
 */
#include "network/service/index_catalogue.h"

#include <fmt/format.h>

#include <optional>

#include "util/coding.h"
#include "util/crc32c.h"
#include "util/file_util.h"

namespace zududor::network::service {
namespace {

constexpr std::string_view kMagic = "ZDIDXC01";
// These kind bytes are stored in the file, so changing a value makes existing catalogues
// unreadable or misread.
constexpr char kVectorRecord = 1;
constexpr char kGraphRecord = 2;

DBError damaged(std::string_view why) { return DBError::corruption(fmt::format("index catalogue: {}", why)); }

}  // namespace

Result<std::unique_ptr<IndexCatalogue>> IndexCatalogue::load(const std::filesystem::path& dir) {
  auto catalogue = std::unique_ptr<IndexCatalogue>(new IndexCatalogue(dir / kFileName));
  std::error_code ec;
  if (!std::filesystem::exists(catalogue->path_, ec)) return catalogue;
  ZUDUDOR_ASSIGN_OR_RETURN(std::string content, util::read_file(catalogue->path_));
  // The smallest valid file is 12 bytes: the 8-byte magic plus the 4-byte checksum. This check
  // keeps the subtractions below from wrapping; at exactly 12 bytes, body_end is 8, the record
  // area is empty and the catalogue loads with no indexes.
  if (content.size() < kMagic.size() + 4 || !std::string_view(content).starts_with(kMagic)) {
    return fail(damaged("not a catalogue file"));
  }
  const std::size_t body_end = content.size() - 4;
  if (crc32c::value(std::string_view(content).substr(0, body_end)) != coding::decode_fixed32(content.data() + body_end)) {
    return fail(damaged("checksum mismatch"));
  }
  std::string_view in = std::string_view(content).substr(kMagic.size(), body_end - kMagic.size());
  while (!in.empty()) {
    const char kind = in.front();
    in.remove_prefix(1);
    // Each read consumes its bytes from the front of `in`, so fields must be read in the order
    // save() appends them. A missing name also leaves `request` empty, so one check covers both.
    const auto name = coding::get_length_prefixed(in);
    const auto request = name ? coding::get_length_prefixed(in) : std::nullopt;
    if (!request) return fail(damaged("truncated record"));
    if (kind == kVectorRecord) {
      VectorRecord record;
      const auto created_after = coding::get_varint64(in);
      if (!created_after || !record.request.ParseFromArray(request->data(), static_cast<int>(request->size()))) {
        return fail(damaged("bad record"));
      }
      record.created_after = *created_after;
      catalogue->vectors_[std::string(*name)] = std::move(record);
    } else if (kind == kGraphRecord) {
      CreateGraphIndexRequest parsed;
      if (!parsed.ParseFromArray(request->data(), static_cast<int>(request->size()))) return fail(damaged("bad record"));
      catalogue->graphs_[std::string(*name)] = std::move(parsed);
    } else {
      // An unknown kind cannot be skipped, since what follows its request depends on the kind, as
      // the vector record's trailing varint shows.
      return fail(damaged("unknown record kind"));
    }
  }
  return catalogue;
}

Status IndexCatalogue::save() const {
  std::string out(kMagic);
  const auto append = [&](char kind, const std::string& name, const google::protobuf::Message& request) {
    out.push_back(kind);
    coding::put_length_prefixed(out, name);
    coding::put_length_prefixed(out, request.SerializeAsString());
  };
  for (const auto& [name, record] : vectors_) {
    append(kVectorRecord, name, record.request);
    coding::put_varint64(out, record.created_after);
  }
  for (const auto& [name, request] : graphs_) append(kGraphRecord, name, request);
  // The checksum is computed before put_fixed32 appends to `out`, so it covers the magic and the
  // records but not itself, matching the range load() checks.
  coding::put_fixed32(out, crc32c::value(out));
  return util::atomic_replace(path_, out);
}

Status IndexCatalogue::add_vector_index(const CreateVectorIndexRequest& request, std::uint64_t created_after) {
  std::lock_guard lock(mutex_);
  // An existing name is replaced, and its old record is set aside so that a failed save can
  // restore it.
  const auto [it, added] = vectors_.try_emplace(request.index_name());
  std::optional<VectorRecord> previous;
  if (!added) previous = std::move(it->second);
  it->second = {request, created_after};
  if (Status saved = save(); !saved) {
    // The caller takes the index back: a record the file did not take must not reach it with a
    // later rewrite, nor filter the log of an index that does not exist.
    if (previous) {
      it->second = std::move(*previous);
    } else {
      vectors_.erase(it);
    }
    return saved;
  }
  return {};
}

bool IndexCatalogue::predates_vector_index(std::string_view name, std::uint64_t log_index) const {
  std::lock_guard lock(mutex_);
  const auto it = vectors_.find(name);
  // The bound is inclusive: with created_after 40, entry 40 predates the index and entry 41 does
  // not. An unknown name gives false.
  return it != vectors_.end() && log_index <= it->second.created_after;
}

Status IndexCatalogue::remove_vector_index(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = vectors_.find(name);
  // Removing an unknown name succeeds without rewriting the file.
  if (it == vectors_.end()) return {};
  VectorRecord removed = std::move(it->second);
  vectors_.erase(it);
  if (Status saved = save(); !saved) {
    // The caller keeps the index: its record stays, for the next rewrite to keep it too.
    vectors_.emplace(name, std::move(removed));
    return saved;
  }
  return {};
}

Status IndexCatalogue::add_graph_index(const CreateGraphIndexRequest& request) {
  std::lock_guard lock(mutex_);
  const auto [it, added] = graphs_.try_emplace(request.name());
  std::optional<CreateGraphIndexRequest> previous;
  if (!added) previous = std::move(it->second);
  it->second = request;
  if (Status saved = save(); !saved) {
    // The caller takes the graph back: a later rewrite must not record it.
    if (previous) {
      it->second = std::move(*previous);
    } else {
      graphs_.erase(it);
    }
    return saved;
  }
  return {};
}

std::map<std::string, CreateVectorIndexRequest> IndexCatalogue::vector_indexes() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, CreateVectorIndexRequest> out;
  // Only the requests are copied out; created_after is consulted through predates_vector_index.
  for (const auto& [name, record] : vectors_) out.emplace(name, record.request);
  return out;
}

std::map<std::string, CreateGraphIndexRequest> IndexCatalogue::graph_indexes() const {
  std::lock_guard lock(mutex_);
  return graphs_;
}

}  // namespace zududor::network::service

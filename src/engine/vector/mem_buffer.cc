/*
 * Holds recent writes in maps behind one lock and answers reads with copies, so results stay valid
 * after the lock is released. Ids are added to deleted_ and never taken out, so reads that tell
 * live from deleted must consult vectors_ as well. No method calls another, which matters because
 * the lock is not recursive. contents() gathers everything under one shared lock, so its four
 * lists describe the same moment.
 */
#include "engine/vector/mem_buffer.h"

#include <algorithm>
#include <mutex>

namespace zududor::engine::vector {

void VectorMemBuffer::put_vector(std::uint64_t id, std::span<const float> vector) {
  std::unique_lock lock(mutex_);
  // Overwrites any earlier vector of the id and leaves deleted_ alone.
  vectors_[id].assign(vector.begin(), vector.end());
}

std::optional<std::vector<float>> VectorMemBuffer::get_vector(std::uint64_t id) const {
  std::shared_lock lock(mutex_);
  const auto it = vectors_.find(id);
  if (it == vectors_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::uint64_t, std::vector<float>>> VectorMemBuffer::get_vectors(
    std::span<const std::uint64_t> ids) const {
  std::shared_lock lock(mutex_);
  std::vector<std::pair<std::uint64_t, std::vector<float>>> out;
  for (const std::uint64_t id : ids) {
    // Ids without a vector are left out and repeated ids are repeated: asking for 5, 9, 5 when
    // only 5 is held gives two pairs.
    if (const auto it = vectors_.find(id); it != vectors_.end()) out.emplace_back(id, it->second);
  }
  return out;
}

void VectorMemBuffer::delete_vector(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  vectors_.erase(id);
  codes_.erase(id);
  // Recorded even if this buffer never held the id, because an older layer may.
  deleted_.insert(id);
}

void VectorMemBuffer::put_code(std::uint64_t id, std::uint32_t cluster_id, std::vector<std::uint8_t> code) {
  std::unique_lock lock(mutex_);
  codes_[id] = Code{cluster_id, std::move(code)};
}

void VectorMemBuffer::put_meta(std::string_view key, std::string_view value) {
  std::unique_lock lock(mutex_);
  // The map's transparent comparator lets the view be looked up directly; a key string is built
  // only for a new key.
  const auto it = metadata_.find(key);
  if (it != metadata_.end()) {
    it->second.assign(value);
  } else {
    metadata_.emplace(std::string(key), std::string(value));
  }
}

bool VectorMemBuffer::is_deleted(std::uint64_t id) const {
  std::shared_lock lock(mutex_);
  // After deleting 7 and putting it again, 7 is in both sets and counts as live.
  return deleted_.contains(id) && !vectors_.contains(id);
}

std::vector<std::uint64_t> VectorMemBuffer::deleted_ids() const {
  std::vector<std::uint64_t> out;
  {
    std::shared_lock lock(mutex_);
    for (const std::uint64_t id : deleted_) {
      if (!vectors_.contains(id)) out.push_back(id);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t VectorMemBuffer::vector_count() const {
  std::shared_lock lock(mutex_);
  return vectors_.size();
}

bool VectorMemBuffer::empty() const {
  std::shared_lock lock(mutex_);
  return vectors_.empty() && codes_.empty() && metadata_.empty() && deleted_.empty();
}

std::vector<std::pair<std::uint64_t, std::vector<float>>> VectorMemBuffer::scan_vectors() const {
  std::shared_lock lock(mutex_);
  return {vectors_.begin(), vectors_.end()};
}

VectorLookup VectorMemBuffer::lookup_vector(std::uint64_t id) const {
  std::shared_lock lock(mutex_);
  // vectors_ must be asked first, or an id deleted and put again would be reported as deleted.
  if (const auto it = vectors_.find(id); it != vectors_.end()) return {VectorLookup::State::Present, it->second};
  if (deleted_.contains(id)) return {VectorLookup::State::Deleted, {}};
  return {};
}

std::optional<std::string> VectorMemBuffer::get_meta(std::string_view key) const {
  std::shared_lock lock(mutex_);
  const auto it = metadata_.find(key);
  if (it == metadata_.end()) return std::nullopt;
  return it->second;
}

LayerContents VectorMemBuffer::contents() const {
  LayerContents out;
  std::shared_lock lock(mutex_);
  out.vectors.reserve(vectors_.size());
  for (const auto& [id, vector] : vectors_) {
    const auto code = codes_.find(id);
    out.vectors.push_back({id, code == codes_.end() ? 0 : code->second.cluster_id, vector});
  }
  out.codes.reserve(codes_.size());
  for (const auto& [id, code] : codes_) out.codes.push_back({id, code.cluster_id, code.bytes});
  // Copied from an ordered map, so it is already in key order and needs no sort below.
  out.metadata.assign(metadata_.begin(), metadata_.end());
  out.deleted.assign(deleted_.begin(), deleted_.end());
  // `out` belongs to this call alone, so the sorting need not hold up writers.
  lock.unlock();
  std::sort(out.vectors.begin(), out.vectors.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::sort(out.codes.begin(), out.codes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::sort(out.deleted.begin(), out.deleted.end());
  return out;
}

}  // namespace zududor::engine::vector

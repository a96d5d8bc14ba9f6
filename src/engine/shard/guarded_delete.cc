/*
 * Turns guarded deletes into a Raft entry (kind byte, count, then family, key and value for each)
 * and reads them back from the bytes after the kind byte, all or nothing.
 */
#include "engine/shard/guarded_delete.h"

#include "raft/entry_kind.h"
#include "util/coding.h"

namespace zududor::engine::shard {

std::string encode_guarded_deletes_entry(std::span<const GuardedDelete> deletes) {
  std::string out(1, static_cast<char>(raft::EntryKind::GuardedDeletes));
  coding::put_varint64(out, deletes.size());
  for (const GuardedDelete& d : deletes) {
    coding::put_varint32(out, d.cf);
    coding::put_length_prefixed(out, d.key);
    coding::put_length_prefixed(out, d.value);
  }
  return out;
}

std::optional<std::vector<GuardedDelete>> decode_guarded_deletes(std::string_view payload) {
  const auto count = coding::get_varint64(payload);
  // The bound also caps the reserve below, so a corrupt count cannot request memory out of
  // proportion to the payload.
  if (!count || *count > payload.size()) return std::nullopt;  // each delete takes 3 bytes at least
  std::vector<GuardedDelete> deletes;
  deletes.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto cf = coding::get_varint32(payload);
    // Reads consume payload in the encoder's order; a failed one makes the later ones nullopt, so
    // testing value covers all three.
    const auto key = cf ? coding::get_length_prefixed(payload) : std::nullopt;
    const auto value = key ? coding::get_length_prefixed(payload) : std::nullopt;
    if (!value) return std::nullopt;
    deletes.push_back(GuardedDelete{*cf, std::string(*key), std::string(*value)});
  }
  if (!payload.empty()) return std::nullopt;
  return deletes;
}

}  // namespace zududor::engine::shard

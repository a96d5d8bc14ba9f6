/*
 * Turns a whole catalogue into bytes and back. encode_state and decode_state walk the same fields
 * in the same order with no tags between them, so a change to one needs the matching change in the
 * other. Both hand maps to one generic helper each, which picks the key and value coding by
 * overload.
 */
#include "metadata/state_codec.h"

#include <algorithm>
#include <vector>

namespace zududor::metadata {

namespace {

void encode_key(util::CompactWriter& w, std::uint64_t k) { w.u64(k); }
void encode_key(util::CompactWriter& w, std::uint32_t k) { w.u32(k); }
void encode_key(util::CompactWriter& w, const std::string& k) { w.text(k); }

void encode_value(util::CompactWriter& w, std::uint64_t v) { w.u64(v); }
void encode_value(util::CompactWriter& w, const std::string& v) { w.text(v); }
void encode_value(util::CompactWriter& w, const agent::BranchMeta& v) { agent::encode(w, v); }
// Catches the record types without an overload of their own; the unqualified call finds encode
// through the argument's namespace.
template <class R>
void encode_value(util::CompactWriter& w, const R& v) {
  encode(w, v);
}

void decode_key(util::CompactReader& r, std::uint64_t& k) { k = r.u64(); }
void decode_key(util::CompactReader& r, std::uint32_t& k) { k = r.u32(); }
void decode_key(util::CompactReader& r, std::string& k) { k = r.text(); }

void decode_value(util::CompactReader& r, std::uint64_t& v) { v = r.u64(); }
void decode_value(util::CompactReader& r, std::string& v) { v = r.text(); }
void decode_value(util::CompactReader& r, agent::BranchMeta& v) { agent::decode(r, v); }
template <class R>
void decode_value(util::CompactReader& r, R& v) {
  decode(r, v);
}

template <class Map>
void encode_map(util::CompactWriter& w, const Map& map) {
  // Equal unordered maps can iterate in different orders, hence the sort. It moves pointers, so no
  // record is copied: keys 10, 2, 7 go out as count 3, then 2, 7, 10.
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  w.count(entries.size());
  for (const auto* entry : entries) {
    encode_key(w, entry->first);
    encode_value(w, entry->second);
  }
}

// Every map entry takes at least 4 bytes (the smallest key), which bounds the count.
template <class Map>
Map decode_map(util::CompactReader& r) {
  Map map;
  const std::uint64_t n = r.count(4);
  for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
    typename Map::key_type key{};
    typename Map::mapped_type value{};
    decode_key(r, key);
    decode_value(r, value);
    // An entry whose key or value failed to read is dropped here, and the loop condition then ends
    // the loop.
    if (r.ok()) map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

}  // namespace

std::string encode_state(const MetadataState& s) {
  std::string out;
  util::CompactWriter w(out);
  encode_map(w, s.shards);
  encode_map(w, s.column_families);
  encode_map(w, s.cf_names);
  encode_map(w, s.nodes);
  w.u64(s.next_shard_id);
  encode_map(w, s.vector_indexes);
  encode_map(w, s.graph_indexes);
  encode_map(w, s.branches);
  w.u64(s.next_branch_id);
  encode_map(w, s.watches);
  w.u64(s.next_watch_id);
  if (!s.leader_terms.empty()) encode_map(w, s.leader_terms);
  return out;
}

std::expected<MetadataState, std::string> decode_state(std::string_view payload) {
  util::CompactReader r(payload);
  // The constructor puts the built-in families in, but the assignments below replace whole maps,
  // so just the payload's families remain.
  MetadataState s;
  s.shards = decode_map<decltype(s.shards)>(r);
  s.column_families = decode_map<decltype(s.column_families)>(r);
  s.cf_names = decode_map<decltype(s.cf_names)>(r);
  s.nodes = decode_map<decltype(s.nodes)>(r);
  s.next_shard_id = r.u64();
  s.vector_indexes = decode_map<decltype(s.vector_indexes)>(r);
  s.graph_indexes = decode_map<decltype(s.graph_indexes)>(r);
  s.branches = decode_map<decltype(s.branches)>(r);
  s.next_branch_id = r.u64();
  s.watches = decode_map<decltype(s.watches)>(r);
  s.next_watch_id = r.u64();
  // One check covers all the reads above; a partly filled state is never returned.
  if (!r.ok()) return std::unexpected(r.error());
  // What follows is the leader terms when it reads as such; other trailing bytes are ignored,
  // as they were before the terms were written.
  util::CompactReader tail = r;
  if (tail.remaining() == 0) return s;
  auto terms = decode_map<decltype(s.leader_terms)>(tail);
  // The terms are taken whole or not at all: if the second of three entries is cut short, the
  // first is discarded too.
  if (tail.ok()) s.leader_terms = std::move(terms);
  return s;
}

}  // namespace zududor::metadata

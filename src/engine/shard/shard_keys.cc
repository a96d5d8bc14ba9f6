/*
 * Turns the key range of a shard into bytes and back, finds the range a database has stored, and
 * walks the keys inside a range. The stored record and the seed log entry share one range encoding
 * behind different headers. Their decoders eat the input from the front and refuse leftover bytes,
 * so a longer value is malformed rather than partly read. Keys the node keeps for itself stand
 * outside the range rules: they are accepted whatever the range and skipped by the walk.
 */
#include "engine/shard/shard_keys.h"

#include <fmt/format.h>

#include "db/applied_index.h"
#include "db/db_iter.h"
#include "engine/shard/reserved_keys.h"
#include "raft/entry_kind.h"
#include "util/coding.h"
#include "util/text.h"

namespace zududor::engine::shard {
namespace {

constexpr std::uint8_t kRecordVersion = 1;
constexpr std::uint8_t kSeed = 1;

void put_range(std::string& out, const KeyRange& range) {
  coding::put_length_prefixed(out, range.start);
  coding::put_length_prefixed(out, range.end);
}

std::optional<KeyRange> get_range(std::string_view& in) {
  const auto start = coding::get_length_prefixed(in);
  // The end is read only after a start was found, so the one check below covers a failure of
  // either.
  const auto end = start ? coding::get_length_prefixed(in) : std::nullopt;
  if (!end) return std::nullopt;
  return KeyRange{std::string(*start), std::string(*end)};
}

std::optional<std::uint8_t> get_byte(std::string_view& in) {
  if (in.empty()) return std::nullopt;
  const auto byte = static_cast<std::uint8_t>(in.front());
  in.remove_prefix(1);
  return byte;
}

// Keys under the front end's reserved prefix don't count here, so they obey the range like
// ordinary keys.
bool node_record(std::string_view key) {
  const auto prefix = reserved_prefix_of(key);
  return prefix && *prefix != kFrontEndRecordPrefix;
}

// The index a family's applied-index record holds; 0 without one.
Result<std::uint64_t> applied_index(db::DBImpl& db, std::uint32_t cf_id) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto value, db.get(cf_id, db::kAppliedIndexKey));
  if (!value) return 0;
  const auto index = db::decode_applied_index(*value);
  if (!index) return fail(DBError::corruption(fmt::format("malformed {} in cf={}", db::kAppliedIndexKey, cf_id)));
  return *index;
}

}  // namespace

std::string describe(const KeyRange& range) {
  return fmt::format("[{}, {})", text::debug_bytes(range.start), range.end.empty() ? ".." : text::debug_bytes(range.end));
}

bool takes(const KeyRange& keys, std::string_view key) { return node_record(key) || keys.contains(key); }

std::string outside_keys(std::uint64_t shard_id, std::string_view key, const KeyRange& keys) {
  return fmt::format("shard split: key {} is outside the keys {} of shard {}", text::debug_bytes(key), describe(keys),
                     shard_id);
}

std::string encode_shard_keys(const KeyRange& keys) {
  std::string out(1, static_cast<char>(kRecordVersion));
  put_range(out, keys);
  return out;
}

std::optional<KeyRange> decode_shard_keys(std::string_view value) {
  // An empty value yields no byte, which compares unequal to the version, so it is refused here
  // too.
  if (get_byte(value) != kRecordVersion) return std::nullopt;
  auto range = get_range(value);
  if (!value.empty()) return std::nullopt;
  return range;
}

std::string encode_seed_entry(const SeedEntry& entry) {
  std::string out(1, static_cast<char>(raft::EntryKind::ShardKeys));
  out.push_back(static_cast<char>(kSeed));
  coding::put_varint64(out, entry.child);
  put_range(out, entry.range);
  return out;
}

// Expects the payload without the leading kind byte that encode_seed_entry writes; the first byte
// read here is the seed tag.
std::optional<SeedEntry> decode_seed_entry(std::string_view payload) {
  if (get_byte(payload) != kSeed) return std::nullopt;
  const auto child = coding::get_varint64(payload);
  auto range = child ? get_range(payload) : std::nullopt;
  if (!range || !payload.empty()) return std::nullopt;
  return SeedEntry{*child, std::move(*range)};
}

Result<KeyRange> read_stored_shard_keys(db::DBImpl& db) {
  // Each Seed writes the record into every family with its index, so a family's record is
  // the one in force at the last entry the family holds; the group resumes after the family
  // holding the fewest.
  std::optional<std::pair<std::uint64_t, KeyRange>> resumed;
  for (const std::uint32_t cf_id : db.version_set()->column_families()) {
    if (!db.get_cfd(cf_id)) continue;
    ZUDUDOR_ASSIGN_OR_RETURN(const std::uint64_t index, applied_index(db, cf_id));
    ZUDUDOR_ASSIGN_OR_RETURN(auto value, db.get(cf_id, kShardKeysKey));
    KeyRange keys;
    if (value) {
      auto decoded = decode_shard_keys(*value);
      if (!decoded) return fail(DBError::corruption(fmt::format("malformed {} in cf={}", kShardKeysKey, cf_id)));
      keys = std::move(*decoded);
    }
    // The lowest index wins, and the first family listed wins a tie: with indexes 7, 5 and 9 the
    // range comes from the family at 5. A family without a range record still competes, with a
    // default range, and one without an applied index counts as 0.
    if (!resumed || index < resumed->first) resumed.emplace(index, std::move(keys));
  }
  return resumed ? std::move(resumed->second) : KeyRange{};
}

Status walk_keys(db::DBImpl& db, std::uint32_t cf_id, const KeyRange& range,
                 const std::function<void(std::string_view key, std::string value)>& visit) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto view, db.read_view(cf_id));
  const std::uint64_t sequence = db.last_sequence();  // after the view (read_view.h)
  ZUDUDOR_ASSIGN_OR_RETURN(auto it, db::DbIterator::create(std::move(view), sequence, range.start, ""));
  // The end is exclusive, and an empty end runs to the last key: [b, d) visits b and cz but not d.
  for (it->seek(range.start); it->valid() && (range.end.empty() || it->key() < range.end); it->next()) {
    if (node_record(it->key())) continue;
    visit(it->key(), it->take_value());
  }
  // A read error may also end the loop, so visit may have seen only some of the keys when this
  // isn't ok.
  return it->status();
}

}  // namespace zududor::engine::shard

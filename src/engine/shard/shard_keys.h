// The keys a shard's database holds, as the shard's own Raft log decided them, and the Seed
// entry through which a shard hands the top of its keys to a new shard.
//
// A shard's range in the catalogue and the keys its database holds are kept apart on purpose:
// the catalogue changes a range at once (a split gives the upper part to a new shard), while
// the keys themselves move in the parent's log, ordered with its writes:
//
//   Seed {child, range}
//                   the catalogue made shard `child` over `range`, next above this one on the
//                   same nodes. When this shard's keys [s, t) reach above range.start = k
//                   (and s < k), every replica copies its keys [k, t) into the child's folder
//                   as they stand at this log index, records [k, t) there, and drops them from
//                   its own database, which keeps [s, k): no write of the parent is lost or
//                   kept twice, and the child's replicas start from equal data. When they do
//                   not reach there, the child's folder is made empty. Either way the child's
//                   folder exists from then on, and a shard whose folder does not exist yet
//                   never starts while a possible parent is hosted on its node (ShardEngine).
//
// The record, kShardKeysKey in every column family of a shard's database, is written with
// each Seed in the same batch as the applied-index record, so each family's copy matches the
// entries that family holds. A database without one holds every key it was sent: a new
// shard's, or one written before shards recorded their keys; the catalogue routed it only
// keys of its range.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/db_impl.h"
#include "error/db_error.h"

namespace zududor::engine::shard {

inline constexpr std::string_view kShardKeysKey = "_raft/shard_keys";

// [start, end); an empty end is unbounded above. The default holds every key.
struct KeyRange {
  std::string start;
  std::string end;

  bool contains(std::string_view key) const { return start <= key && (end.empty() || key < end); }
  // Whether [start, end) and [from, to) share a key (empty ends unbounded).
  bool meets(std::string_view from, std::string_view to) const {
    return (end.empty() || from < end) && (to.empty() || start < to);
  }
  friend bool operator==(const KeyRange&, const KeyRange&) = default;
};

// "[{start}, {end})" with the keys as decimal byte lists; an unbounded end shows as "..".
std::string describe(const KeyRange& range);

// Whether a shard holding `keys` takes `key`: one of them, or a record under a prefix the
// node owns (reserved_keys.h), which the node keeps in a shard's database whatever its keys
// and which a split never hands over.
bool takes(const KeyRange& keys, std::string_view key);
// The refusal of a key a shard does not hold: "shard split: key {} is outside the keys {} of
// shard {}" (the gateway retries it, after it looked the shard up again).
std::string outside_keys(std::uint64_t shard_id, std::string_view key, const KeyRange& keys);

// The keys a shard's state machine holds now, published for readers on other threads.
class ShardKeysView {
 public:
  std::shared_ptr<const KeyRange> load() const { return keys_.load(); }
  void store(KeyRange keys) { keys_.store(std::make_shared<const KeyRange>(std::move(keys))); }

 private:
  std::atomic<std::shared_ptr<const KeyRange>> keys_{std::make_shared<const KeyRange>()};
};

// The record's value: a version byte and the two keys, each behind its length.
std::string encode_shard_keys(const KeyRange& keys);
std::optional<KeyRange> decode_shard_keys(std::string_view value);

struct SeedEntry {
  std::uint64_t child = 0;
  KeyRange range;
  friend bool operator==(const SeedEntry&, const SeedEntry&) = default;
};

// The data of a Raft entry: kind byte raft::EntryKind::ShardKeys, then the entry.
std::string encode_seed_entry(const SeedEntry& entry);
// The entry behind the kind byte; nothing when the bytes do not hold one.
std::optional<SeedEntry> decode_seed_entry(std::string_view payload);

// The record of the column family holding the fewest applied entries (where the group resumes
// applying); every key when that family holds none.
Result<KeyRange> read_stored_shard_keys(db::DBImpl& db);

// Calls `visit` with every live key of family `cf_id` in `range`, in key order, with its
// value, as the database holds them now; the records under the node's own prefixes are left
// out.
Status walk_keys(db::DBImpl& db, std::uint32_t cf_id, const KeyRange& range,
                 const std::function<void(std::string_view key, std::string value)>& visit);

}  // namespace zududor::engine::shard

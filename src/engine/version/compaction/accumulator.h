// Accumulator: resolves the versions of one user key, newest first, into the entries that
// stand for them.
//
// Compaction feeds it every input version of a key in merge order and writes what it
// resolves into the output table; the point read feeds it the versions it can see and asks
// for the outcome (finalize).
//
// Retention. Live snapshots cut the sequence space into stripes: a version belongs to the
// stripe of the smallest snapshot at or above its sequence, or to the newest stripe above
// every snapshot. Readers of one stripe see only the newest version in it, so per stripe:
//   - the newest Put, PutWithTTL or Delete is the stripe's base; every older version in the
//     stripe is dropped;
//   - merge operands above the base are resolved onto it with the merge operator (onto
//     nothing for a Delete, and for operands at the bottom of a key that no deeper level
//     holds); when the operator is missing or declines, they stay as they are, above the base,
//     which is kept too;
//   - operands that no base in their stripe ends stay operands (partially merged into one
//     when the operator allows) on top of the older stripes.
// Every written entry keeps the sequence number of the newest version it stands for, so it
// stays in its stripe, and the entries of a key stay in strictly descending sequence order.
//
// Expiry. An expired PutWithTTL reads as deleted, so it is kept as a Delete at its own
// sequence: it hides older versions, never newer ones. An expired merge operand reads as
// absent and is dropped. Operands and bases with an expiry are never folded into a merged
// value (the merged value would expire with one of them, or live on after it); they are
// written as they were stored, with their own expiries.
//
// Tombstones. A Delete is dropped only when the key is at its base level (no deeper level
// holds it) and nothing older of the key is written after it.
//
// One accumulator serves one compaction run (or one read) on one thread, key after key; its
// buffers are reused, so steady-state work allocates nothing per entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mem/internal_key.h"
#include "engine/sst/table_builder.h"
#include "engine/version/merge_operator.h"
#include "error/db_error.h"

namespace zududor::engine::version::compaction {

// One entry the accumulator resolved, in its stored form: Merge and PutWithTTL values begin
// with their 8-byte little-endian expiry.
struct ResolvedEntry {
  std::uint64_t sequence = 0;
  mem::ValueType type = mem::ValueType::Put;
  std::string_view value;
};

// What a reader at the newest stripe sees.
struct ReadOutcome {
  enum class Kind : std::uint8_t {
    FullValue,   // values[0]: the value (a base, or the merge of operands onto one)
    OneOperand,  // values[0]: a single operand, or the partial merge of several
    Unresolved,  // values: the operands newest first; no operator could combine them
    Deleted,
    Nothing,
  };
  Kind kind = Kind::Nothing;
  std::vector<std::string> values;
};

class Accumulator {
 public:
  // `snapshots`: live snapshot sequences, ascending (empty when none is live; a reader passes
  // none and feeds only the versions it can see). `merge_operator` may be null. `now_ms`:
  // the time expiries are tested against, milliseconds since the Unix epoch.
  Accumulator(std::vector<std::uint64_t> snapshots, const MergeOperator* merge_operator, std::uint64_t now_ms);

  // Starts the versions of `user_key`. `base_level`: no deeper level holds this key, so the
  // oldest version absorbed is the oldest there is.
  void start(std::string_view user_key, bool base_level);

  // Takes the next older version of the key. Returns true when every version still to come
  // is hidden from every reader (the caller may skip them; they would be dropped anyway).
  bool absorb(std::uint64_t sequence, mem::ValueType type, std::string_view stored_value);

  // The entries that stand for everything absorbed since start(), newest first. Ends the
  // key: nothing more may be absorbed before the next start(). The views stay valid until
  // then.
  std::span<const ResolvedEntry> resolve();

  // Writes resolve()'s entries into `builder` as internal keys of the current user key and
  // returns the key and value bytes added. The first failing add is returned unchanged.
  Result<std::uint64_t> flush_to(sst::TableBuilder& builder);

  // The outcome for a reader of the newest stripe. Operands that stay unmerged in storage
  // (an expiry on them or on their base forbids folding them into one stored value) are
  // merged for the reader onto the base beneath them, when the key's versions end there:
  // a reader sees the value those versions have now.
  ReadOutcome finalize();

  const std::string& user_key() const { return user_key_; }

 private:
  struct Operand {
    std::uint64_t sequence;
    std::uint64_t expiry;
    std::size_t slot;
  };
  struct Output {
    std::uint64_t sequence;
    mem::ValueType type;
    std::size_t slot;
  };

  // Index of the stripe `sequence` belongs to: 0 for sequences at or below the smallest
  // snapshot, snapshots.size() above every snapshot.
  std::size_t stripe_of(std::uint64_t sequence) const;
  // Copies `bytes` into a buffer that lives until the next start(); returns its index.
  std::size_t store(std::string_view bytes);
  void emit(std::uint64_t sequence, mem::ValueType type, std::size_t slot);

  // The stripe's base arrived: a live put, or a tombstone (Delete, expired PutWithTTL).
  void resolve_onto_base(std::uint64_t sequence, mem::ValueType type, std::string_view stored, std::uint64_t expiry);
  void resolve_onto_tombstone(std::uint64_t sequence);
  // Ends the current stripe: operands that no base ended are written as operands, or, at
  // the bottom of a key no deeper level holds, merged onto nothing.
  void close_stripe(bool key_ends);
  // Merges the pending operands onto `base` (nothing for a tombstone) into one Put at the
  // newest operand's sequence; false when the operator is missing, declines, or an expiry
  // forbids folding.
  bool try_full_merge(std::optional<std::string_view> base);
  // Writes the pending operands: partially merged into one when possible, else as stored.
  void emit_pending_operands();
  bool pending_fold_allowed() const;
  std::string_view payload_of(const Operand& op) const;
  // finalize's merge of the newest stripe's operands onto what lies beneath them (entries
  // from index `below` on); nothing when that is unknown or the operator is missing or
  // declines.
  std::optional<std::string> merge_for_reader(std::span<const ResolvedEntry> entries, std::size_t below,
                                              std::size_t stripe, const std::vector<std::string>& operands);

  const std::vector<std::uint64_t> snapshots_;
  const MergeOperator* const merge_operator_;
  const std::uint64_t now_ms_;

  std::string user_key_;
  bool base_level_ = false;
  std::size_t stripe_ = 0;
  bool stripe_resolved_ = false;
  bool any_absorbed_ = false;
  bool resolved_ = false;  // resolve() ran for this key

  std::vector<std::string> slots_;  // reused buffers; the first slots_used_ are live
  std::size_t slots_used_ = 0;
  std::vector<Operand> pending_;
  std::vector<Output> outputs_;
  std::vector<ResolvedEntry> resolved_entries_;
  std::vector<std::string_view> operand_views_;
  std::string key_buffer_;
};

}  // namespace zududor::engine::version::compaction

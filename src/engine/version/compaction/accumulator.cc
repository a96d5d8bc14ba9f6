/*
 * Settles the versions of one key through start(), a run of absorb() calls, and then resolve(),
 * flush_to() or finalize(). Merge operands wait in pending_ until a base, a change of stripe or
 * the end of the key moves them into outputs_. The other two closing calls build on resolve(),
 * which turns outputs_ into views. Value bytes live in slots_, and pending_ and outputs_ refer to
 * them by index, so they survive growth of slots_. Versions must arrive in descending sequence
 * order, because pending_.front() is taken as the newest.
 */
#include "engine/version/compaction/accumulator.h"

#include <algorithm>

#include "engine/mem/memtable.h"

namespace zududor::engine::version::compaction {

namespace {

// Marks an output that has no stored bytes, as a tombstone does; resolve() gives it an empty value
// instead of indexing slots_.
constexpr std::size_t kEmptySlot = static_cast<std::size_t>(-1);

}  // namespace

Accumulator::Accumulator(std::vector<std::uint64_t> snapshots, const MergeOperator* merge_operator,
                         std::uint64_t now_ms)
    : snapshots_(std::move(snapshots)), merge_operator_(merge_operator), now_ms_(now_ms) {}

void Accumulator::start(std::string_view user_key, bool base_level) {
  user_key_.assign(user_key);
  base_level_ = base_level;
  stripe_ = 0;
  stripe_resolved_ = false;
  any_absorbed_ = false;
  resolved_ = false;
  // Only the count is reset: the strings in slots_ keep their capacity, and store() overwrites
  // them for the next key.
  slots_used_ = 0;
  pending_.clear();
  outputs_.clear();
  resolved_entries_.clear();
}

// Relies on snapshots_ being ascending. With snapshots {10, 20}, sequence 25 gives stripe 2, 20
// gives 1, and both 10 and 5 give 0.
std::size_t Accumulator::stripe_of(std::uint64_t sequence) const {
  return static_cast<std::size_t>(std::lower_bound(snapshots_.begin(), snapshots_.end(), sequence) -
                                  snapshots_.begin());
}

std::size_t Accumulator::store(std::string_view bytes) {
  // Growing slots_ may move its strings and invalidate views into them, so callers finish with
  // such views before they store again.
  if (slots_used_ == slots_.size()) slots_.emplace_back();
  slots_[slots_used_].assign(bytes);
  return slots_used_++;
}

void Accumulator::emit(std::uint64_t sequence, mem::ValueType type, std::size_t slot) {
  outputs_.push_back({sequence, type, slot});
}

bool Accumulator::absorb(std::uint64_t sequence, mem::ValueType type, std::string_view stored_value) {
  const std::size_t stripe = stripe_of(sequence);
  if (!any_absorbed_ || stripe != stripe_) {
    // Runs before stripe_ changes, so the newer stripe's operands reach outputs_ ahead of anything
    // older. They may not be merged onto nothing here, because an older version of the key has
    // just arrived.
    if (any_absorbed_) close_stripe(/*key_ends=*/false);
    stripe_ = stripe;
    stripe_resolved_ = false;
  }
  any_absorbed_ = true;
  // The stripe already has its base, so this version is dropped. In stripe 0 the same holds for
  // all that follow, since lower sequences cannot leave it.
  if (stripe_resolved_) return stripe_ == 0;

  switch (type) {
    case mem::ValueType::Merge: {
      const mem::ExpiringValue operand = mem::split_expiry(stored_value);
      if (mem::is_expired(operand.expiry, now_ms_)) return false;
      pending_.push_back({sequence, operand.expiry, store(stored_value)});
      return false;
    }
    case mem::ValueType::Put:
      resolve_onto_base(sequence, type, stored_value, 0);
      break;
    case mem::ValueType::PutWithTTL: {
      const mem::ExpiringValue value = mem::split_expiry(stored_value);
      if (mem::is_expired(value.expiry, now_ms_)) {
        resolve_onto_tombstone(sequence);
      } else {
        resolve_onto_base(sequence, type, stored_value, value.expiry);
      }
      break;
    }
    case mem::ValueType::Delete:
      resolve_onto_tombstone(sequence);
      break;
  }
  stripe_resolved_ = true;
  return stripe_ == 0;
}

// Without an expiry, operands at 9 and 8 over a Put at 7 become one Put at 9, and the base is not
// written. If folding is ruled out or declined, the operands are written first and the base after
// them, which keeps the sequences descending.
void Accumulator::resolve_onto_base(std::uint64_t sequence, mem::ValueType type, std::string_view stored,
                                    std::uint64_t expiry) {
  if (!pending_.empty()) {
    const std::string_view payload = type == mem::ValueType::Put ? stored : mem::split_expiry(stored).payload;
    if (expiry == 0 && try_full_merge(payload)) return;
    emit_pending_operands();
  }
  emit(sequence, type, store(stored));
}

void Accumulator::resolve_onto_tombstone(std::uint64_t sequence) {
  if (!pending_.empty()) {
    // A successful merge replaces the tombstone too: the resulting Put hides older versions just
    // as the Delete would have.
    if (try_full_merge(std::nullopt)) return;
    emit_pending_operands();
  }
  emit(sequence, mem::ValueType::Delete, kEmptySlot);
}

void Accumulator::close_stripe(bool key_ends) {
  if (pending_.empty()) return;
  // Merging onto nothing is right only when no older version exists, neither in this input nor in
  // a deeper level; otherwise the result would hide a base that still counts.
  if (key_ends && base_level_ && try_full_merge(std::nullopt)) return;
  emit_pending_operands();
}

bool Accumulator::pending_fold_allowed() const {
  return merge_operator_ != nullptr &&
         std::all_of(pending_.begin(), pending_.end(), [](const Operand& op) { return op.expiry == 0; });
}

std::string_view Accumulator::payload_of(const Operand& op) const {
  return mem::split_expiry(slots_[op.slot]).payload;
}

bool Accumulator::try_full_merge(std::optional<std::string_view> base) {
  if (!pending_fold_allowed()) return false;
  operand_views_.clear();
  for (const Operand& op : pending_) operand_views_.push_back(payload_of(op));
  // The operands are passed newest first, as views into slots_; the result is an owned string, so
  // storing it afterwards is harmless.
  std::optional<std::string> merged = merge_operator_->full_merge(user_key_, base, operand_views_);
  if (!merged) return false;
  const std::uint64_t sequence = pending_.front().sequence;
  pending_.clear();
  emit(sequence, mem::ValueType::Put, store(*merged));
  return true;
}

// Folds from the newest operand towards the oldest, passing the newer part as the first operand.
// If one step declines, the partial result is discarded and every operand is written unchanged
// from its existing slot, so pending_ must stay intact until then.
void Accumulator::emit_pending_operands() {
  if (pending_.size() > 1 && pending_fold_allowed()) {
    std::string combined(payload_of(pending_.front()));
    bool folded = true;
    for (std::size_t i = 1; i < pending_.size() && folded; ++i) {
      std::optional<std::string> next = merge_operator_->partial_merge(user_key_, combined, payload_of(pending_[i]));
      if (next) {
        combined = std::move(*next);
      } else {
        folded = false;
      }
    }
    if (folded) {
      // Every part had no expiry, and neither has the combined operand.
      std::string stored(mem::kExpiryPrefixSize, '\0');
      stored += combined;
      emit(pending_.front().sequence, mem::ValueType::Merge, store(stored));
      pending_.clear();
      return;
    }
  }
  for (const Operand& op : pending_) emit(op.sequence, mem::ValueType::Merge, op.slot);
  pending_.clear();
}

std::span<const ResolvedEntry> Accumulator::resolve() {
  // Makes repeated calls harmless: a caller may check for emptiness and then call flush_to(),
  // which resolves again, without closing the stripe twice.
  if (resolved_) return resolved_entries_;
  resolved_ = true;
  if (any_absorbed_) close_stripe(/*key_ends=*/true);
  // Nothing older of the key exists below a trailing tombstone at the base level: it hides
  // nothing and can go.
  if (base_level_) {
    while (!outputs_.empty() && outputs_.back().type == mem::ValueType::Delete) outputs_.pop_back();
  }
  resolved_entries_.reserve(outputs_.size());
  // The views are taken only now, when nothing more will be stored for this key and slots_ no
  // longer grows.
  for (const Output& out : outputs_) {
    const std::string_view value = out.slot == kEmptySlot ? std::string_view{} : std::string_view(slots_[out.slot]);
    resolved_entries_.push_back({out.sequence, out.type, value});
  }
  return resolved_entries_;
}

Result<std::uint64_t> Accumulator::flush_to(sst::TableBuilder& builder) {
  std::uint64_t bytes = 0;
  for (const ResolvedEntry& entry : resolve()) {
    key_buffer_.clear();
    mem::InternalKey::encode_to(key_buffer_, user_key_, entry.sequence, entry.type);
    ZUDUDOR_TRY(builder.add(key_buffer_, entry.value));
    bytes += key_buffer_.size() + entry.value.size();
  }
  return bytes;
}

ReadOutcome Accumulator::finalize() {
  const std::span<const ResolvedEntry> entries = resolve();
  ReadOutcome outcome;
  // A lone Delete ends up here as Nothing when the key is at its base level, because resolve() has
  // dropped it; otherwise it is reported as Deleted.
  if (entries.empty()) return outcome;
  const ResolvedEntry& newest = entries.front();
  switch (newest.type) {
    case mem::ValueType::Delete:
      outcome.kind = ReadOutcome::Kind::Deleted;
      return outcome;
    case mem::ValueType::Put:
      outcome.kind = ReadOutcome::Kind::FullValue;
      outcome.values.emplace_back(newest.value);
      return outcome;
    case mem::ValueType::PutWithTTL:
      outcome.kind = ReadOutcome::Kind::FullValue;
      outcome.values.emplace_back(mem::split_expiry(newest.value).payload);
      return outcome;
    case mem::ValueType::Merge:
      break;
  }
  // The operands on top of the newest stripe, newest first.
  const std::size_t stripe = stripe_of(newest.sequence);
  // Ends as the index of the first entry that is not an operand of the newest stripe, or as
  // entries.size() when there is none.
  std::size_t below = 0;
  for (; below < entries.size(); ++below) {
    const ResolvedEntry& entry = entries[below];
    if (entry.type != mem::ValueType::Merge || stripe_of(entry.sequence) != stripe) break;
    outcome.values.emplace_back(mem::split_expiry(entry.value).payload);
  }
  if (std::optional<std::string> merged = merge_for_reader(entries, below, stripe, outcome.values)) {
    outcome.kind = ReadOutcome::Kind::FullValue;
    outcome.values = {std::move(*merged)};
    return outcome;
  }
  outcome.kind = outcome.values.size() == 1 ? ReadOutcome::Kind::OneOperand : ReadOutcome::Kind::Unresolved;
  return outcome;
}

std::optional<std::string> Accumulator::merge_for_reader(std::span<const ResolvedEntry> entries, std::size_t below,
                                                         std::size_t stripe,
                                                         const std::vector<std::string>& operands) {
  if (merge_operator_ == nullptr) return std::nullopt;
  // What the operands stand on: the stripe's base (a live put, or a tombstone meaning
  // nothing), or nothing at all when the key has no older version anywhere.
  std::optional<std::string_view> base;
  // The entry at `below` is in the same stripe, so it is the base. For example, an operand at 9
  // with an expiry over a Put at 7 stays as two entries in storage but is merged here. A Delete
  // leaves `base` empty.
  if (below < entries.size() && stripe_of(entries[below].sequence) == stripe) {
    const ResolvedEntry& entry = entries[below];
    if (entry.type == mem::ValueType::Put) base = entry.value;
    if (entry.type == mem::ValueType::PutWithTTL) base = mem::split_expiry(entry.value).payload;
  } else if (below < entries.size() || !base_level_) {
    return std::nullopt;  // older versions lie in other stripes or deeper levels
  }
  operand_views_.assign(operands.begin(), operands.end());
  return merge_operator_->full_merge(user_key_, base, operand_views_);
}

}  // namespace zududor::engine::version::compaction

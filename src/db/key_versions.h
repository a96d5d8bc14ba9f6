// KeyVersions: the resolution of one user key's versions, newest first, into what a reader
// sees, through the compaction accumulator (one resolver for reads and compactions).
//
// Versions above the read sequence are skipped. The caller feeds each version once, from one
// read view (read_view.h), which never lists a flushed memtable beside its table. Nothing
// here recognises one entry in two places by an equal sequence number: a compaction may have
// folded operands into a value that carries the newest operand's sequence and stands for
// more than that entry. absorb() returns true once the key is decided (a base or a tombstone
// under the operands); the value is then what the versions stand for: merge operands
// resolved onto the base beneath them (nothing when there is none), expired values and
// deletions as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mem/internal_key.h"
#include "engine/version/compaction/accumulator.h"
#include "engine/version/merge_operator.h"

namespace zududor::db {

class KeyVersions {
 public:
  KeyVersions(std::uint64_t read_sequence, const engine::version::MergeOperator* merge_operator,
              std::uint64_t now_ms)
      : read_sequence_(read_sequence), accumulator_({}, merge_operator, now_ms) {}

  // Starts the versions of `user_key`.
  void start(std::string_view user_key) {
    accumulator_.start(user_key, /*base_level=*/true);
    decided_ = false;
  }

  // Takes the next older version; true once the key is decided.
  bool absorb(std::uint64_t sequence, engine::mem::ValueType type, std::string_view stored_value) {
    if (decided_ || sequence > read_sequence_) return decided_;
    decided_ = accumulator_.absorb(sequence, type, stored_value);
    return decided_;
  }

  bool decided() const { return decided_; }

  // What a reader sees; ends the key.
  std::optional<std::string> value() {
    engine::version::compaction::ReadOutcome outcome = accumulator_.finalize();
    using Kind = engine::version::compaction::ReadOutcome::Kind;
    if (outcome.kind == Kind::FullValue || outcome.kind == Kind::OneOperand) return std::move(outcome.values.front());
    return std::nullopt;
  }

 private:
  std::uint64_t read_sequence_;
  engine::version::compaction::Accumulator accumulator_;
  bool decided_ = false;
};

}  // namespace zududor::db

// KeyVersions: the resolution of one user key's versions, newest first, into what a reader
// sees, through the compaction accumulator (one resolver for reads and compactions). A key
// whose newest visible version is a plain put or a tombstone is decided by that version
// alone, without the accumulator: the common case of a read costs one copy of the value.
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

  // Starts the versions of `user_key`, which must stay valid until value().
  void start(std::string_view user_key) {
    user_key_ = user_key;
    state_ = State::Empty;
  }

  // Takes the next older version; true once the key is decided.
  bool absorb(std::uint64_t sequence, engine::mem::ValueType type, std::string_view stored_value) {
    if (decided() || sequence > read_sequence_) return decided();
    if (state_ == State::Empty) {
      // The newest visible version is a plain put or a tombstone: it alone decides the key,
      // the common case that needs no accumulator.
      if (type == engine::mem::ValueType::Put) {
        plain_value_.assign(stored_value);
        state_ = State::PlainValue;
        return true;
      }
      if (type == engine::mem::ValueType::Delete) {
        state_ = State::Deleted;
        return true;
      }
      accumulator_.start(user_key_, /*base_level=*/true);
      state_ = State::Accumulating;
    }
    if (accumulator_.absorb(sequence, type, stored_value)) state_ = State::AccumulatedDecided;
    return decided();
  }

  bool decided() const {
    return state_ == State::PlainValue || state_ == State::Deleted || state_ == State::AccumulatedDecided;
  }

  // What a reader sees; ends the key.
  std::optional<std::string> value() {
    std::optional<std::string> out(std::in_place);
    if (!value_into(*out)) out.reset();
    return out;
  }

  // value() into `out`, whose buffer may be swapped with an internal one (so a caller that
  // reads key after key allocates nothing for values that fit earlier ones). False, leaving
  // `out` unspecified, when the key reads as absent.
  bool value_into(std::string& out) {
    switch (state_) {
      case State::Empty:
      case State::Deleted:
        return false;
      case State::PlainValue:
        out.swap(plain_value_);
        return true;
      case State::Accumulating:
      case State::AccumulatedDecided:
        break;
    }
    engine::version::compaction::ReadOutcome outcome = accumulator_.finalize();
    using Kind = engine::version::compaction::ReadOutcome::Kind;
    if (outcome.kind != Kind::FullValue && outcome.kind != Kind::OneOperand) return false;
    out = std::move(outcome.values.front());
    return true;
  }

 private:
  enum class State : std::uint8_t {
    Empty,               // no visible version yet
    PlainValue,          // the newest visible version is a Put: plain_value_
    Deleted,             // the newest visible version is a Delete
    Accumulating,        // the accumulator holds the versions; undecided
    AccumulatedDecided,  // the accumulator holds the versions; decided
  };

  std::uint64_t read_sequence_;
  engine::version::compaction::Accumulator accumulator_;
  std::string_view user_key_;
  State state_ = State::Empty;
  std::string plain_value_;
};

}  // namespace zududor::db

// The agent-state records: an agent branch (BranchMeta with BranchStatus) and one causal step
// of an agent (CausalStep with StepType).
//
// Both records are stored and returned as compact JSON: one object, keys in field order, no
// whitespace. Readers take keys in any order, skip unknown keys, refuse a repeated key
// ("duplicate field `id`") and an absent one ("missing field `label`", the first absent in
// field order; only `embedding_id` may be absent), accept the record also as an array of its
// field values in order, and accept an enumeration as "Name" or {"Name":null}. Every reader
// error ends with " at line L column C".
//
// BranchMeta also has a compact binary form, used inside the catalogue's state snapshot: the
// four u64 fields (8 bytes each, little-endian), the status index as a u32, and the label as
// a u64 byte count and its UTF-8 bytes, 44 + |label| bytes in all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/compact_binary.h"
#include "util/json/read.h"
#include "util/json/writer.h"

namespace zududor::agent {

enum class BranchStatus : std::uint8_t {
  Active = 0,     // accepts writes; can be forked, merged or discarded
  Merged = 1,     // its writes were copied into the main data
  Discarded = 2,  // given up
};

enum class StepType : std::uint8_t { Observe = 0, Think = 1, Act = 2, Tool = 3, Result = 4 };

// The text forms: "Active", "Merged", "Discarded"; "Observe" ... "Result".
std::string_view name_of(BranchStatus status);
std::string_view name_of(StepType type);
// The step type of exactly one of the five names (case-sensitive).
std::optional<StepType> parse_step_type(std::string_view name);

struct BranchMeta {
  std::uint64_t id = 0;                   // never 0 for a stored branch (0 names the main data)
  std::uint64_t parent_id = 0;            // the branch forked from; 0 for the main data
  std::uint64_t parent_snapshot_seq = 0;  // the parent's sequence number at the fork
  std::uint64_t created_at = 0;           // milliseconds since the Unix epoch
  BranchStatus status = BranchStatus::Active;
  std::string label;

  friend bool operator==(const BranchMeta&, const BranchMeta&) = default;
};

struct CausalStep {
  std::uint64_t id = 0;
  std::string agent_id;
  StepType step_type = StepType::Observe;
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::uint64_t branch_id = 0;  // 0 for the main data
  std::optional<std::uint64_t> embedding_id;
  std::string metadata;  // opaque bytes, written as an array of numbers 0-255

  friend bool operator==(const CausalStep&, const CausalStep&) = default;
};

// ---- JSON ----

void write_json(json::Writer& w, BranchStatus status);
void write_json(json::Writer& w, StepType type);
void write_json(json::Writer& w, const BranchMeta& branch);
void write_json(json::Writer& w, const CausalStep& step);

json::Status read_json(json::Deserializer& d, BranchStatus& status);
json::Status read_json(json::Deserializer& d, StepType& type);
json::Status read_json(json::Deserializer& d, BranchMeta& branch);
json::Status read_json(json::Deserializer& d, CausalStep& step);

// The record's JSON text.
std::string to_json(const BranchMeta& branch);
std::string to_json(const CausalStep& step);
// One record from a JSON text that holds exactly it, with optional surrounding whitespace.
// Use error().to_string() for the text with its position.
json::Result<BranchMeta> branch_meta_from_json(std::string_view text);
json::Result<CausalStep> causal_step_from_json(std::string_view text);

// ---- compact binary form of BranchMeta ----

constexpr std::size_t kBranchMetaFixedSize = 44;
inline std::size_t encoded_size(const BranchMeta& branch) { return kBranchMetaFixedSize + branch.label.size(); }
void encode(util::CompactWriter& w, const BranchMeta& branch);
// Fails (through the reader) on a short input, a status index above 2 or a label that is
// not UTF-8.
void decode(util::CompactReader& r, BranchMeta& branch);

}  // namespace zududor::agent

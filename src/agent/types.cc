/*
 * Converts branch and step records to and from JSON, and branches also to and from a compact
 * binary form. Writers emit the fields one by one, while readers hand json::read_struct a list
 * that binds each key to a member. Enumerations pass through two name tables whose order ties the
 * text, the binary index and the enumerator value together.
 */
#include "agent/types.h"

#include <array>

namespace zududor::agent {

namespace {

// Entries stay in enumerator order, since the position is cast to and from the value: index 2,
// "Discarded", is BranchStatus::Discarded.
constexpr std::array<std::string_view, 3> kBranchStatusNames = {"Active", "Merged", "Discarded"};
constexpr std::array<std::string_view, 5> kStepTypeNames = {"Observe", "Think", "Act", "Tool", "Result"};

// Assigns `out` only after the read succeeds, so a failure leaves it unchanged. "Think" gives
// index 1, hence StepType::Think.
template <class E, std::size_t N>
json::Status read_names(json::Deserializer& d, E& out, const std::array<std::string_view, N>& names) {
  std::size_t index = 0;
  if (auto s = json::read_unit_enum(d, names, index); !s) return s;
  out = static_cast<E>(index);
  return {};
}

template <class T>
std::string write_to_string(const T& record) {
  json::Writer w;
  write_json(w, record);
  return std::move(w).take();
}

}  // namespace

// at() throws std::out_of_range for a value outside the table, such as a status cast from 3,
// instead of reading past its end.
std::string_view name_of(BranchStatus status) { return kBranchStatusNames.at(static_cast<std::size_t>(status)); }
std::string_view name_of(StepType type) { return kStepTypeNames.at(static_cast<std::size_t>(type)); }

std::optional<StepType> parse_step_type(std::string_view name) {
  for (std::size_t i = 0; i < kStepTypeNames.size(); ++i) {
    if (kStepTypeNames[i] == name) return static_cast<StepType>(i);
  }
  return std::nullopt;
}

void write_json(json::Writer& w, BranchStatus status) { w.value(name_of(status)); }
void write_json(json::Writer& w, StepType type) { w.value(name_of(type)); }

void write_json(json::Writer& w, const BranchMeta& b) {
  w.begin_object();
  w.key("id").value(b.id);
  w.key("parent_id").value(b.parent_id);
  w.key("parent_snapshot_seq").value(b.parent_snapshot_seq);
  w.key("created_at").value(b.created_at);
  w.key("status");
  write_json(w, b.status);
  w.key("label").value(b.label);
  w.end_object();
}

void write_json(json::Writer& w, const CausalStep& s) {
  w.begin_object();
  w.key("id").value(s.id);
  w.key("agent_id").value(s.agent_id);
  w.key("step_type");
  write_json(w, s.step_type);
  w.key("timestamp").value(s.timestamp);
  w.key("branch_id").value(s.branch_id);
  w.key("embedding_id");
  // An id of 0 is still a present id and is written as 0; only an empty optional becomes null.
  if (s.embedding_id) {
    w.value(*s.embedding_id);
  } else {
    w.null();
  }
  w.key("metadata").byte_array(s.metadata);
  w.end_object();
}

json::Status read_json(json::Deserializer& d, BranchStatus& status) { return read_names(d, status, kBranchStatusNames); }
json::Status read_json(json::Deserializer& d, StepType& type) { return read_names(d, type, kStepTypeNames); }

json::Status read_json(json::Deserializer& d, BranchMeta& b) {
  return json::read_struct(d, "struct BranchMeta", json::field("id", b.id), json::field("parent_id", b.parent_id),
                           json::field("parent_snapshot_seq", b.parent_snapshot_seq),
                           json::field("created_at", b.created_at), json::field("status", b.status),
                           json::field("label", b.label));
}

json::Status read_json(json::Deserializer& d, CausalStep& s) {
  // The metadata lambda pairs with byte_array in write_json: the bytes "AB" travel as [65,66], not
  // as a JSON string.
  return json::read_struct(
      d, "struct CausalStep", json::field("id", s.id), json::field("agent_id", s.agent_id),
      json::field("step_type", s.step_type), json::field("timestamp", s.timestamp),
      json::field("branch_id", s.branch_id), json::optional_field("embedding_id", s.embedding_id),
      json::field("metadata", [&](json::Deserializer& v) { return json::read_byte_array(v, s.metadata); }));
}

std::string to_json(const BranchMeta& branch) { return write_to_string(branch); }
std::string to_json(const CausalStep& step) { return write_to_string(step); }

json::Result<BranchMeta> branch_meta_from_json(std::string_view text) { return json::from_json<BranchMeta>(text); }
json::Result<CausalStep> causal_step_from_json(std::string_view text) { return json::from_json<CausalStep>(text); }

// The output carries no field names, so decode must read in this same order. A label of "main"
// gives 32 + 4 + 8 + 4 = 48 bytes.
void encode(util::CompactWriter& w, const BranchMeta& b) {
  w.u64(b.id);
  w.u64(b.parent_id);
  w.u64(b.parent_snapshot_seq);
  w.u64(b.created_at);
  w.variant(static_cast<std::uint32_t>(b.status));
  w.text(b.label);
}

// Errors stay in the reader, so the caller must check it before using `b`.
void decode(util::CompactReader& r, BranchMeta& b) {
  b.id = r.u64();
  b.parent_id = r.u64();
  b.parent_snapshot_seq = r.u64();
  b.created_at = r.u64();
  // The table size, 3, is the bound for the index, which keeps the cast within the declared
  // statuses.
  b.status = static_cast<BranchStatus>(r.variant(kBranchStatusNames.size()));
  b.label = r.text();
}

}  // namespace zududor::agent

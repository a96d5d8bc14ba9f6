/*
 * Turns a type name and a JSON text into one line of text that a test table can compare. Both
 * entry points wrap their way of reading in a callback and pass it to dispatch, which maps the
 * name to a C++ type. run then lets the callback drive read_json for that type, and gives either
 * the error text or "OK " with the value written back. The two routes therefore differ only in
 * where the Deserializer comes from.
 */
#include "outcome.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "records.h"
#include "util/json/value.h"

namespace zududor::json::testing {

namespace {

struct Unit {};
Status read_json(Deserializer& d, Unit&) { return d.read_unit(); }
void write_json(Writer& w, const Unit&) { w.null(); }

template <class T>
void write_any(Writer& w, const T& v) {
  // Types with a write_json of their own use it; the rest, such as numbers and strings, go to
  // Writer::value. Optionals and vectors take the more specialised overloads below, which recurse
  // for their contents.
  if constexpr (requires { write_json(w, v); }) {
    write_json(w, v);
  } else {
    w.value(v);
  }
}
template <class T>
void write_any(Writer& w, const std::optional<T>& v) {
  if (v) {
    write_any(w, *v);
  } else {
    w.null();
  }
}
template <class T>
void write_any(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const T& x : v) write_any(w, x);
  w.end_array();
}

template <class T>
std::string run(FunctionRef<Status(FunctionRef<Status(Deserializer&)>)> read_with) {
  T value{};
  auto s = read_with([&](Deserializer& d) { return read_json(d, value); });
  // On failure whatever was already read into value is dropped, and only the error text is
  // returned.
  if (!s) return s.error().to_string();
  Writer w;
  write_any(w, value);
  return "OK " + std::move(w).take();
}

std::string dispatch(std::string_view type, FunctionRef<Status(FunctionRef<Status(Deserializer&)>)> read_with) {
  if (type == "u64") return run<std::uint64_t>(read_with);
  if (type == "u32") return run<std::uint32_t>(read_with);
  if (type == "u16") return run<std::uint16_t>(read_with);
  if (type == "u8") return run<std::uint8_t>(read_with);
  if (type == "i64") return run<std::int64_t>(read_with);
  if (type == "i32") return run<std::int32_t>(read_with);
  if (type == "f64") return run<double>(read_with);
  if (type == "f32") return run<float>(read_with);
  if (type == "bool") return run<bool>(read_with);
  if (type == "string") return run<std::string>(read_with);
  if (type == "opt_u64") return run<std::optional<std::uint64_t>>(read_with);
  if (type == "vec_u8") return run<std::vector<std::uint8_t>>(read_with);
  if (type == "vec_f32") return run<std::vector<float>>(read_with);
  if (type == "unit") return run<Unit>(read_with);
  if (type == "branch_status") return run<BranchStatus>(read_with);
  if (type == "branch_meta") return run<BranchMeta>(read_with);
  if (type == "causal_step") return run<CausalStep>(read_with);
  if (type == "op") return run<MetadataOp>(read_with);
  if (type == "vim") return run<VectorIndexMeta>(read_with);
  if (type == "single") return run<Single>(read_with);
  if (type == "pair") return run<Pair>(read_with);
  if (type == "cf_options") return run<CfOptions>(read_with);
  if (type == "tuple") return run<std::pair<std::uint64_t, ShardStatus>>(read_with);
  // An unknown name throws instead of returning text, so a misspelt type in a table cannot pass
  // for an expected error.
  throw std::invalid_argument("unknown type " + std::string(type));
}

}  // namespace

std::string outcome(std::string_view type, std::string_view input) {
  return dispatch(type, [&](FunctionRef<Status(Deserializer&)> read) { return read_document(input, read); });
}

std::string tree_outcome(std::string_view type, std::string_view input, ValueReaderOptions options) {
  // A syntax error returns before dispatch, so the type name is not looked at in that case.
  auto tree = parse_value(input);
  if (!tree) return tree.error().to_string();
  return dispatch(type, [&](FunctionRef<Status(Deserializer&)> read) { return read_tree(*tree, read, options); });
}

}  // namespace zududor::json::testing

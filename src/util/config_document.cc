/*
 * Parses YAML through yaml-cpp and INI by a scan over lines, building the same kind of json::Value
 * tree from both. For YAML, the library loads the whole text first, and one YamlConverter then
 * walks the nodes recursively with a single node counter. For INI, lines and their trimmed pieces
 * stay views into the caller's text, because columns are computed from pointer differences. Both
 * parsers stop at the first error and return it, with a position when one is known.
 */
#include "util/config_document.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>
#include <string>

namespace zududor::util {

namespace {

// ---- YAML ----

constexpr std::size_t kMaxYamlDepth = 128;
constexpr std::size_t kMaxYamlNodes = std::size_t{1} << 20;

// yaml-cpp marks count lines and columns from 0, hence the + 1.
json::Position position_of(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0 || mark.column < 0) return {};
  return {static_cast<std::size_t>(mark.line) + 1, static_cast<std::size_t>(mark.column) + 1};
}

json::Error error_at(std::string message, json::Position at) {
  return at.line == 0 ? json::Error(std::move(message)) : json::Error(std::move(message), at.line, at.column);
}

bool is_plain_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// nullopt means the text is not a boolean; words such as yes, no, on and off are not recognised
// and stay text.
std::optional<bool> plain_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Converts one node; aliases are expanded, so the node budget bounds the work.
class YamlConverter {
 public:
  json::Result<json::Value> convert(const YAML::Node& node, std::size_t depth) {
    const json::Position at = position_of(node.Mark());
    // The root has depth 0, so a node at depth 128 is accepted and one at 129 fails.
    if (depth > kMaxYamlDepth) return std::unexpected(error_at("recursion limit exceeded", at));
    // Each visit counts, so a node reached through ten aliases is counted ten times. Map keys are
    // not counted.
    if (++nodes_ > kMaxYamlNodes) return std::unexpected(error_at("document too large after expanding aliases", at));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return json::Value::null(at);
      case YAML::NodeType::Scalar: return scalar(node, at);
      case YAML::NodeType::Sequence: {
        json::Value::Array elements;
        for (const YAML::Node& element : node) {
          auto value = convert(element, depth + 1);
          if (!value) return value;
          elements.push_back(std::move(*value));
        }
        return json::Value::array(std::move(elements), at);
      }
      case YAML::NodeType::Map: {
        json::Value::Object members;
        for (const auto& entry : node) {
          if (!entry.first.IsScalar()) {
            return std::unexpected(error_at("map keys must be scalars", position_of(entry.first.Mark())));
          }
          auto value = convert(entry.second, depth + 1);
          if (!value) return value;
          // The key is taken as raw text, so an unquoted true used as a key stays the string
          // "true".
          members.push_back({entry.first.Scalar(), std::move(*value)});
        }
        return json::Value::object(std::move(members), at);
      }
    }
    return json::Value::null(at);
  }

 private:
  static json::Value scalar(const YAML::Node& node, json::Position at) {
    const std::string& text = node.Scalar();
    // Plain scalars carry the non-specific tag "?"; quoted ones "!", explicit tags their name.
    if (node.Tag() == "?") {
      // Scalars with an explicit tag skip both tests, so `!!bool true` becomes text.
      if (is_plain_null(text)) return json::Value::null(at);
      if (auto b = plain_bool(text)) return json::Value::boolean(*b, at);
    }
    return json::Value::string(text, at);
  }

  std::size_t nodes_ = 0;
};

// ---- INI ----

constexpr std::string_view kBlanks = " \t\r";

// Carriage returns count as blanks, so lines ending in \r\n read like those ending in \n.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return s.substr(s.size());  // empty, still pointing into the line
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// 1-based column of `part`, a view into `line`.
std::size_t column_of(std::string_view line, std::string_view part) {
  // Both views must share one buffer. In the line `a = b`, the part `b` lies at offset 4 and gives
  // column 5.
  return static_cast<std::size_t>(part.data() - line.data()) + 1;
}

// The map member `key` of `map` that is itself a map, added when there is none.
json::Value& child_map(json::Value& map, std::string_view key, json::Position at) {
  json::Value::Object& members = map.as_object();
  // Members of the same name that are not maps are passed over, so a key `a` and a section `[a]`
  // can both end up in `map`. A repeated section finds its earlier map and adds to it.
  auto it = std::find_if(members.rbegin(), members.rend(), [&](const json::Value::Member& m) {
    return m.key == key && m.value.kind() == json::Value::Kind::kObject;
  });
  if (it != members.rend()) return it->value;
  members.push_back({std::string(key), json::Value::object({}, at)});
  return members.back().value;
}

// The value of a `key = value` line: text, or a list of texts when written in brackets.
json::Value ini_value(std::string_view line, std::string_view text, std::size_t line_number) {
  const json::Position at{line_number, column_of(line, text)};
  // The size test comes first because front() and back() need a non-empty view.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return json::Value::string(std::string(text), at);
  json::Value::Array elements;
  const std::string_view inside = text.substr(1, text.size() - 2);
  // `[]` and `[ ]` give an empty list, but `[a,]` gives two elements, "a" and an empty text. There
  // is no quoting: every comma separates.
  if (!trim(inside).empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = inside.find(',', start);
      // For the last item comma is npos, and substr() cuts the oversized length down to what
      // remains.
      const std::string_view item = trim(inside.substr(start, comma - start));
      elements.push_back(json::Value::string(std::string(item), {line_number, column_of(line, item)}));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return json::Value::array(std::move(elements), at);
}

}  // namespace

json::Result<json::Value> parse_yaml_document(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // e.msg is the bare message; what() would repeat the position that error_at() passes on
    // separately.
    return std::unexpected(error_at(e.msg, position_of(e.mark)));
  }
  // Checked before converting, since convert() would turn a null root into a null value instead of
  // a map.
  if (root.IsNull()) return json::Value::object({}, {1, 1});
  return YamlConverter().convert(root, 0);
}

json::Result<json::Value> parse_ini_document(std::string_view text) {
  json::Value root = json::Value::object({}, {1, 1});
  json::Value* section = &root;
  std::size_t line_number = 0;
  std::size_t start = 0;
  // With `<=`, the empty line after a final newline is visited too. For a text of 4 bytes ending
  // in a newline, the last pass has start 4 and sets it to 5, which ends the loop.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;

    const std::string_view content = trim(line);
    // Only whole lines are comments; a `;` or `#` after a value stays part of the value.
    if (content.empty() || content.front() == ';' || content.front() == '#') continue;
    const json::Position line_start{line_number, column_of(line, content)};

    if (content.front() == '[') {
      // Text after the bracket, as in `[a] ; note`, fails here as well.
      if (content.back() != ']') return std::unexpected(error_at("expected `]` at the end of a section header", line_start));
      const std::string_view name = trim(content.substr(1, content.size() - 2));
      // Section names are full paths, so each header walks down from the root. This also keeps
      // `section` valid: key lines grow only the section's own members, never the list that holds
      // the section itself.
      section = &root;
      std::size_t from = 0;
      while (true) {
        const std::size_t dot = name.find('.', from);
        const std::string_view part = trim(name.substr(from, dot - from));
        // Rejects `[]`, `[a.]` and `[a..b]`.
        if (part.empty()) return std::unexpected(error_at("empty name in section header", line_start));
        section = &child_map(*section, part, line_start);
        if (dot == std::string_view::npos) break;
        from = dot + 1;
      }
      continue;
    }

    // The first `=` splits the line, so `a = b=c` gives the value `b=c`. Dots in a key are not
    // split as they are in section names.
    const std::size_t equals = content.find('=');
    if (equals == std::string_view::npos) {
      return std::unexpected(error_at("expected `key = value` or `[section]`", line_start));
    }
    const std::string_view key = trim(content.substr(0, equals));
    if (key.empty()) return std::unexpected(error_at("empty key", line_start));
    const std::string_view value = trim(content.substr(equals + 1));
    // Repeated keys are appended, not replaced, and a key with nothing after `=` gets an empty
    // text.
    section->as_object().push_back(
        {std::string(key), ini_value(line, value, line_number)});
  }
  return root;
}

}  // namespace zududor::util

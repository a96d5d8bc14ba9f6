/*
 * Converts between graph column-family names and their graph and role through one shared role
 * table, and packs edge keys whose byte order is their sort order.
 */
#include "engine/sst/graph_sst/flush.h"

#include <array>

#include "util/coding.h"

namespace zududor::engine::sst::graph_sst {
namespace {

// The index is the stored role code, so the order must match GraphRole and must not change.
constexpr std::array<std::string_view, 6> kRoleTexts = {"adj", "vec", "sq", "edge", "erev", "node"};

}  // namespace

std::string_view graph_role_text(GraphRole role) {
  const auto code = static_cast<std::size_t>(role);
  return code < kRoleTexts.size() ? kRoleTexts[code] : std::string_view{};
}

std::optional<GraphCfName> parse_graph_cf_name(std::string_view name) {
  if (!name.starts_with("g:")) return std::nullopt;
  const std::string_view rest = name.substr(2);
  // "g:a:b:edge" splits into graph "a:b" and role "edge"; "g::adj" fails because its graph name is
  // empty.
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view role_text = rest.substr(colon + 1);
  for (std::size_t code = 0; code < kRoleTexts.size(); ++code) {
    if (kRoleTexts[code] == role_text) {
      return GraphCfName{std::string(rest.substr(0, colon)), static_cast<GraphRole>(code)};
    }
  }
  return std::nullopt;
}

std::string graph_cf_name(std::string_view graph, GraphRole role) {
  std::string name = "g:";
  name.append(graph);
  name.push_back(':');
  name.append(graph_role_text(role));
  return name;
}

std::string encode_edge_key(std::uint64_t source, std::uint16_t edge_type, std::uint64_t destination,
                            std::uint64_t timestamp) {
  std::string key;
  key.reserve(kEdgeKeySize);
  coding::put_fixed64_be(key, source);
  coding::put_fixed32_be(key, edge_type);
  coding::put_fixed64_be(key, destination);
  // Complementing reverses the order: timestamp 9 becomes a smaller value than timestamp 5, so
  // newer edges sort first.
  coding::put_fixed64_be(key, ~timestamp);
  return key;
}

}  // namespace zududor::engine::sst::graph_sst

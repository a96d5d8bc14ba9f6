/*
 * Builds a column family over an empty version and, for the Graph type alone, parses the name once
 * so that the accessors only return stored fields; a Graph name that fails to parse is accepted
 * without an error.
 */
#include "engine/version/column_family.h"

namespace zududor::engine::version {

ColumnFamilyData::ColumnFamilyData(std::uint32_t id, mem::CfType cf_type, std::string name,
                                   std::shared_ptr<const sst::TableCache> table_cache,
                                   MergeOperatorPtr merge_operator)
    : id_(id),
      cf_type_(cf_type),
      name_(std::move(name)),
      merge_operator_(std::move(merge_operator)),
      current_(Version::new_empty(std::move(table_cache))) {
  if (cf_type_ != mem::CfType::Graph) return;
  if (auto parsed = sst::graph_sst::parse_graph_cf_name(name_)) {
    graph_name_ = std::move(parsed->graph);
    graph_role_ = parsed->role;
  }
}

}  // namespace zududor::engine::version

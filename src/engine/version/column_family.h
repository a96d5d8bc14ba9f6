// ColumnFamilyData: one column family of a database, shared by reference count.
//
// Name, id, type, graph role and merge operator never change. The current version is
// replaced whole by the version set on every applied edit (under its mutex); readers load it
// without locking and keep the version they loaded for as long as they use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/mem/cf_type.h"
#include "engine/sst/graph_sst/flush.h"
#include "engine/sst/table_cache.h"
#include "engine/version/merge_operator.h"
#include "engine/version/version.h"

namespace zududor::engine::version {

class ColumnFamilyData {
 public:
  // A column family with an empty version over `table_cache`. A Graph column family whose
  // name parses as "g:<graph>:<role>" records that graph and role; every other one has
  // role None and no graph name.
  ColumnFamilyData(std::uint32_t id, mem::CfType cf_type, std::string name,
                   std::shared_ptr<const sst::TableCache> table_cache, MergeOperatorPtr merge_operator);

  static std::shared_ptr<ColumnFamilyData> create(std::uint32_t id, mem::CfType cf_type, std::string name,
                                                  std::shared_ptr<const sst::TableCache> table_cache,
                                                  MergeOperatorPtr merge_operator) {
    return std::make_shared<ColumnFamilyData>(id, cf_type, std::move(name), std::move(table_cache),
                                              std::move(merge_operator));
  }

  std::uint32_t id() const { return id_; }
  mem::CfType cf_type() const { return cf_type_; }
  const std::string& name() const { return name_; }
  const std::optional<std::string>& graph_name() const { return graph_name_; }
  sst::graph_sst::GraphRole graph_role() const { return graph_role_; }
  const MergeOperatorPtr& merge_operator() const { return merge_operator_; }

  VersionPtr current() const { return current_.load(std::memory_order_acquire); }
  // Publishes a new current version. Called by the version set, which serialises changes.
  void install_version(VersionPtr version) { current_.store(std::move(version), std::memory_order_release); }

 private:
  std::uint32_t id_;
  mem::CfType cf_type_;
  std::string name_;
  std::optional<std::string> graph_name_;
  sst::graph_sst::GraphRole graph_role_ = sst::graph_sst::GraphRole::None;
  MergeOperatorPtr merge_operator_;
  std::atomic<VersionPtr> current_;
};

using ColumnFamilyPtr = std::shared_ptr<ColumnFamilyData>;
using ColumnFamilyMap = std::unordered_map<std::uint32_t, ColumnFamilyPtr>;

}  // namespace zududor::engine::version

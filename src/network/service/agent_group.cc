/*
 * Opens and tears down one Raft group member whose agent records live in its own database. Control
 * runs database, record families, Raft node, core, managers, because each step uses the result of
 * an earlier one. A failed step undoes what is already running before the error is returned, and
 * the destructor unwinds in reverse.
 */
#include "network/service/agent_group.h"

#include <fmt/format.h>

namespace zududor::network::service {

std::expected<std::unique_ptr<AgentGroup>, std::string> AgentGroup::open(
    const std::filesystem::path& dir, raft::RaftConfig config, raft::CoreDeps deps,
    const engine::version::MergeOperatorMap& merge_operators) {
  auto db = db::DBImpl::open_internal(dir, merge_operators, std::nullopt);
  if (!db) return std::unexpected(fmt::format("failed to open the agent group's database: {}", db.error().to_string()));
  const auto close_on_failure = [&](std::string error) {
    (*db)->close();
    return std::unexpected(std::move(error));
  };
  auto families = open_own_families(**db);
  if (!families) return close_on_failure(std::move(families).error());

  config.wal_path = raft::wal_path_in(dir);
  auto group = raft::RaftNode::create(std::move(config), *db, std::move(deps));
  if (!group) return close_on_failure(fmt::format("failed to start the agent group: {}", group.error()));
  const raft::RaftNode raft = group->node.clone();
  raft.spawn(std::move(group->core));
  auto agents = GroupAgentContext::open(KvService::with_raft(*db, raft), *families,
                                        GroupAgentContext::Consistency::Group);
  if (!agents) {
    // The core is already running on this database, so it stops before the database closes.
    raft.close();
    return close_on_failure(std::move(agents).error());
  }
  return std::unique_ptr<AgentGroup>(new AgentGroup(std::move(*agents)));
}

AgentGroup::~AgentGroup() {
  // The copy keeps the database alive past agents_.reset(), since db() and raft() both reach
  // through agents_.
  const std::shared_ptr<db::DBImpl> database = db();
  raft().close();
  agents_.reset();
  database->flush_and_close();
}

}  // namespace zududor::network::service

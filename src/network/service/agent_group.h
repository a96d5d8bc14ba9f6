// AgentGroup: one member of the Raft group that holds the agent state of a shard-mode cluster
// (branches, causal steps and edges, compare-and-set values), so that the agent state, like
// every shard, survives the loss of any minority of its members.
//
// The member keeps a database of its own (no key-value request reaches it) with the agent
// records in the own-families layout (agent_context.h), its Raft WAL in the same directory,
// and a GroupAgentContext in Consistency::Group: writes are served by the group's leader only,
// reads behind the group's read barrier on any member. Every write is proposed through the
// group (DbStateMachine), so each member's database receives the group's applied writes and
// its write watchers see them.
//
// Open: the database in `dir` (created when missing) with the record families, the group
// (replaying its WAL), then the managers. Errors: "failed to open the agent group's database:
// {}", the families' error (open_own_families), "failed to start the agent group: {}", and
// the managers' (AgentContext::open).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/version/merge_operator.h"
#include "network/service/group_agent_context.h"
#include "raft/config.h"
#include "raft/node.h"

namespace zududor::network::service {

class AgentGroup {
 public:
  // `config` names the members (its wal_path is set here); `deps` carries the transport of a
  // group with other members.
  static std::expected<std::unique_ptr<AgentGroup>, std::string> open(const std::filesystem::path& dir,
                                                                      raft::RaftConfig config, raft::CoreDeps deps,
                                                                      const engine::version::MergeOperatorMap& merge_operators);
  // Stops the group's core, then flushes and closes the database.
  ~AgentGroup();
  AgentGroup(const AgentGroup&) = delete;
  AgentGroup& operator=(const AgentGroup&) = delete;

  GroupAgentContext& agents() const { return *agents_; }
  const raft::RaftNode& raft() const { return agents_->kv()->raft(); }
  const std::shared_ptr<db::DBImpl>& db() const { return agents_->kv()->db(); }

 private:
  explicit AgentGroup(std::shared_ptr<GroupAgentContext> agents) : agents_(std::move(agents)) {}

  std::shared_ptr<GroupAgentContext> agents_;
};

}  // namespace zududor::network::service

// GroupAgentContext: the agent managers (AgentContext) of one member of a Raft group, kept in
// step with what the group applied to the member's database.
//
// The managers hold the step counter, the compare-and-set version, the branch table and the
// edge indexes in memory, read from the database when they are opened, and they only see
// their own writes. The database also changes through entries the member did not propose: at
// a member that follows, and at one that leads again after another member led. Managers
// opened before such entries were applied would hand out step ids, branch ids and versions
// already taken (the write would overwrite the stored records) and miss branches and edges.
// So the managers are opened again from the database whenever it may have moved under them:
//   - at a member that leads, once per term: first a read barrier, which waits until every
//     entry the group committed before is applied here, then the open; while the member
//     leads in that term, only its own managers propose agent records;
//   - at a member that does not lead (its agent writes are refused by the group), whenever
//     its applied index has moved since they were opened.
// Each operation runs under a shared lock and managers are replaced under the exclusive one,
// so no write of replaced managers is in flight while new ones read the database.
//
// What a member answers (Consistency):
//   - Member: every operation, from what this member applied (a write at a member that does
//     not lead fails when the group refuses its proposal). A static cluster serves so.
//   - Group: a write only at the leader; elsewhere it is refused before anything is read or
//     written with UNAVAILABLE "not leader, hint: {}" (the leader's Raft address, or
//     "unknown"), so that the caller tries another member. Every operation served first
//     passes the group's read barrier (KvService::read_barrier), a read on the leader and on a
//     follower alike, so it sees every write the group acknowledged before it. A write needs
//     it too: it may be answered from the member's state without proposing anything (a
//     version mismatch, an unknown branch), and a leader that others have replaced without
//     its knowing would answer from a state they have moved past; on a leader whose lease
//     holds the barrier costs no round trip. A barrier that fails is answered UNAVAILABLE
//     with the group's text ("not leader, hint: {}", "leadership lost", ...). The agent group
//     of a shard-mode cluster serves so: what it answers never depends on which member the
//     gateway reached.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <grpcpp/support/status.h>

#include "network/service/agent_context.h"
#include "network/service/agent_handlers.h"
#include "network/service/kv_service.h"

namespace zududor::network::service {

class GroupAgentContext {
 public:
  enum class Consistency { Member, Group };

  // The managers over `kv`'s database in the `families` layout, writing through its Raft group
  // (write_trusted). Fails with the texts of AgentContext::open.
  static std::expected<std::shared_ptr<GroupAgentContext>, std::string> open(
      std::shared_ptr<KvService> kv, AgentFamilies families, Consistency consistency = Consistency::Member);

  // Runs `work(AgentContext&)` for an operation of kind `access` with managers that are up to
  // date for this member, and returns what it returns; the refusals above, or, when the
  // managers had to be opened again and that failed, INTERNAL with the read barrier's or the
  // open's error text instead.
  template <class F>
  auto run(agent_handlers::Access access, F&& work) -> decltype(work(std::declval<AgentContext&>())) {
    // One reading of the member's role decides both whether it may write and which managers
    // serve: the core marks a new leader as leading a moment before it publishes its status,
    // and managers opened for a member that still looked like a follower (without a barrier)
    // must never serve a leader's write.
    const std::expected<View, grpc::Status> view = admit(access);
    if (!view) return std::unexpected(view.error());
    {
      std::shared_lock lock(mutex_);
      if (loaded_for_ == *view) return work(*agents_);
    }
    std::unique_lock lock(mutex_);
    if (auto refreshed = refresh(*view); !refreshed) {
      return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, refreshed.error()));
    }
    return work(*agents_);
  }

  const AgentFamilies& families() const { return families_; }
  const std::shared_ptr<KvService>& kv() const { return kv_; }

  GroupAgentContext(const GroupAgentContext&) = delete;
  GroupAgentContext& operator=(const GroupAgentContext&) = delete;

 private:
  // What the database held when the managers were opened: a leader's term (leading true), or
  // the applied index of a member that did not lead.
  struct View {
    bool leading = false;
    std::uint64_t position = 0;
    friend bool operator==(const View&, const View&) = default;
  };

  GroupAgentContext(std::shared_ptr<KvService> kv, AgentFamilies families, Consistency consistency,
                    std::shared_ptr<AgentContext> agents, View loaded_for)
      : kv_(std::move(kv)),
        families_(families),
        consistency_(consistency),
        agents_(std::move(agents)),
        loaded_for_(loaded_for) {}

  // The member's view that the operation is served in, read after the barrier. Under
  // Consistency::Group: the barrier's refusal when it fails, and the refusal of a write when
  // the member does not lead.
  std::expected<View, grpc::Status> admit(agent_handlers::Access access) const;
  // UNAVAILABLE "not leader, hint: {}".
  grpc::Status not_leader() const;
  View current_view() const;
  // With mutex_ held exclusively: opens the managers again unless they were opened for `view`
  // (after a read barrier when it leads).
  std::expected<void, std::string> refresh(const View& view);

  const std::shared_ptr<KvService> kv_;
  const AgentFamilies families_;
  const Consistency consistency_;
  std::shared_mutex mutex_;
  std::shared_ptr<AgentContext> agents_;  // guarded by mutex_
  View loaded_for_;                       // guarded by mutex_
};

}  // namespace zududor::network::service

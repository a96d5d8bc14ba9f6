// The agent managers of a group member as its leadership begins and ends.
// - The core marks itself as leading a moment before it publishes the status that says so,
//   and it sends its first appends in between; a write arriving in that moment must be
//   refused, never served by managers opened without the barrier a leader's managers need
//   (they would answer from what this member happened to have applied, which may lack
//   entries the last leader committed).
// - A leader that another member has replaced without its knowing must not answer a write
//   from its own state (a version mismatch reporting its own, older version).
#include "network/service/group_agent_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "db/db_test_util.h"
#include "network/service/agent_handlers.h"
#include "network/service/kv_service.h"
#include "raft/core.h"
#include "raft/node.h"
#include "raft/transport.h"

namespace zududor::network::service {
namespace {

// Grants every vote at once, and runs `probe` on the core's thread at the first append, which
// the core sends right after it has won its election and before it publishes its status. No
// append is acknowledged: nothing the new leader proposes ever commits.
class ElectingTransport final : public raft::Transport {
 public:
  void set_probe(std::function<grpc::Status()> probe) {
    std::lock_guard lock(mutex_);
    probe_ = std::move(probe);
  }
  std::future<grpc::Status> probed() { return answer_.get_future(); }

  void request_vote(std::uint64_t, const raft::RequestVoteReq& request,
                    Callback<raft::RequestVoteResp> done) override {
    done(raft::RequestVoteResp{request.term, true});
  }
  void append_entries(std::uint64_t, raft::AppendEntriesReq, Callback<raft::AppendEntriesResp> done) override {
    std::function<grpc::Status()> probe;
    {
      std::lock_guard lock(mutex_);
      probe = std::exchange(probe_, nullptr);
    }
    if (probe) answer_.set_value(probe());
    done(std::unexpected(std::string("unreachable")));
  }

 private:
  std::mutex mutex_;
  std::function<grpc::Status()> probe_;
  std::promise<grpc::Status> answer_;
};

// Grants every vote and acknowledges every append in the term it was sent, until deposed:
// then every append is answered with a later term, as members that elected another leader
// answer.
class ObedientTransport final : public raft::Transport {
 public:
  void depose() { deposed_ = true; }

  void request_vote(std::uint64_t, const raft::RequestVoteReq& request, Callback<raft::RequestVoteResp> done) override {
    done(raft::RequestVoteResp{request.term, true});
  }
  void append_entries(std::uint64_t, raft::AppendEntriesReq request, Callback<raft::AppendEntriesResp> done) override {
    if (deposed_) return done(raft::AppendEntriesResp{request.term + 1, 0, 0, false});
    done(raft::AppendEntriesResp{request.term, 0, 0, true});
  }

 private:
  std::atomic<bool> deposed_{false};
};

// Member 1 of a three-member group, over a database of its own, with its agent managers
// serving the group (Consistency::Group). Its core runs once the test spawns it.
class GroupMember {
 public:
  GroupMember(std::shared_ptr<raft::Transport> transport, bool leader_leases) {
    db_ = db::testing::open_ok(dir_.path(), db::testing::small_options());
    if (!db_) return;
    raft::RaftConfig config;
    config.peers = {{1, "a"}, {2, "b"}, {3, "c"}};
    config.leader_leases = leader_leases;
    auto built = raft::RaftNode::create(config, db_, raft::CoreDeps{.transport = std::move(transport)});
    if (!built) return;
    raft_ = built->node.clone();
    core_ = std::move(built->core);
    auto agents = GroupAgentContext::open(KvService::with_raft(db_, *raft_), AgentFamilies::shared(),
                                          GroupAgentContext::Consistency::Group);
    if (agents) agents_ = std::move(*agents);
  }
  ~GroupMember() {
    if (raft_) raft_->close();
    if (db_) db_->close();
  }

  bool opened() const { return agents_ != nullptr; }
  void spawn() { raft_->spawn(std::move(core_)); }
  const raft::RaftNode& raft() const { return *raft_; }

  // A compare-and-set of key "k" in family 1 from `expected` to the value "v".
  agent_handlers::RpcResult<AgentCasPutResponse> cas(std::uint64_t expected) {
    AgentCasPutRequest request;
    request.set_cf(1);
    request.set_key("k");
    request.set_expected_seq(expected);
    request.set_new_value("v");
    return agents_->run(agent_handlers::Access::Write,
                        [&](AgentContext& context) { return agent_handlers::cas_put(context, request); });
  }

 private:
  db::testing::TempDir dir_;
  std::shared_ptr<db::DBImpl> db_;
  std::optional<raft::RaftNode> raft_;
  std::unique_ptr<raft::RaftCore> core_;
  std::shared_ptr<GroupAgentContext> agents_;
};

TEST(GroupAgentContextTest, AWriteAtTheMomentOfWinningIsRefusedUntilTheStatusShowsLeadership) {
  auto transport = std::make_shared<ElectingTransport>();
  GroupMember member(transport, /*leader_leases=*/true);
  ASSERT_TRUE(member.opened());
  std::future<grpc::Status> probed = transport->probed();
  transport->set_probe([&] {
    EXPECT_TRUE(member.raft().is_leader()) << "the probe runs once the core counts itself the leader";
    const auto answer = member.cas(7);  // not the version: served, it would be answered at once
    return answer ? grpc::Status::OK : answer.error();
  });
  member.spawn();
  const grpc::Status refused = probed.get();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE) << refused.error_message();
  EXPECT_TRUE(refused.error_message().starts_with("not leader, hint: ")) << refused.error_message();
}

TEST(GroupAgentContextTest, ALeaderReplacedWithoutKnowingItAnswersNoVersionOfItsOwn) {
  auto transport = std::make_shared<ObedientTransport>();
  // Without leases: a lease would vouch for the leadership a while.
  GroupMember member(transport, /*leader_leases=*/false);
  ASSERT_TRUE(member.opened());
  member.spawn();
  // Elected (every vote granted) and serving: the version moves from 0 to 1.
  auto written = member.cas(0);
  while (!written && written.error().error_message().starts_with("not leader")) written = member.cas(0);
  ASSERT_TRUE(written) << written.error().error_message();
  EXPECT_TRUE(written->success());
  EXPECT_EQ(written->new_seq(), 1u);

  // The others have elected another leader, which may have moved the version on; this member
  // learns it only when it next asks them. A mismatch answered now would report version 1.
  transport->depose();
  const auto answer = member.cas(5);
  ASSERT_FALSE(answer) << "answered with version " << answer->actual_seq();
  EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::UNAVAILABLE) << answer.error().error_message();
}

}  // namespace
}  // namespace zududor::network::service

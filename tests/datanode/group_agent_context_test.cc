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

TEST(GroupAgentContextTest, AWriteAtTheMomentOfWinningIsRefusedUntilTheStatusShowsLeadership) {
  db::testing::TempDir dir;
  const std::shared_ptr<db::DBImpl> db = db::testing::open_ok(dir.path(), db::testing::small_options());
  ASSERT_TRUE(db);
  raft::RaftConfig config;
  config.peers = {{1, "a"}, {2, "b"}, {3, "c"}};
  auto transport = std::make_shared<ElectingTransport>();
  auto built = raft::RaftNode::create(config, db, raft::CoreDeps{.transport = transport});
  ASSERT_TRUE(built) << built.error();
  const raft::RaftNode raft = built->node.clone();
  auto agents = GroupAgentContext::open(KvService::with_raft(db, raft), AgentFamilies::shared(),
                                        GroupAgentContext::Consistency::Group);
  ASSERT_TRUE(agents) << agents.error();

  std::future<grpc::Status> probed = transport->probed();
  transport->set_probe([&] {
    EXPECT_TRUE(raft.is_leader()) << "the probe runs once the core counts itself the leader";
    AgentCasPutRequest request;
    request.set_cf(1);
    request.set_key("k");
    request.set_expected_seq(7);  // not the version: served, it would be answered at once
    request.set_new_value("v");
    auto answer = (*agents)->run(agent_handlers::Access::Write,
                                 [&](AgentContext& context) { return agent_handlers::cas_put(context, request); });
    return answer ? grpc::Status::OK : answer.error();
  });
  raft.spawn(std::move(built->core));
  const grpc::Status refused = probed.get();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE) << refused.error_message();
  EXPECT_TRUE(refused.error_message().starts_with("not leader, hint: ")) << refused.error_message();

  raft.close();
  db->close();
}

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

TEST(GroupAgentContextTest, ALeaderReplacedWithoutKnowingItAnswersNoVersionOfItsOwn) {
  db::testing::TempDir dir;
  const std::shared_ptr<db::DBImpl> db = db::testing::open_ok(dir.path(), db::testing::small_options());
  ASSERT_TRUE(db);
  raft::RaftConfig config;
  config.peers = {{1, "a"}, {2, "b"}, {3, "c"}};
  config.leader_leases = false;  // the lease would otherwise vouch for the leadership a while
  auto transport = std::make_shared<ObedientTransport>();
  auto built = raft::RaftNode::create(config, db, raft::CoreDeps{.transport = transport});
  ASSERT_TRUE(built) << built.error();
  const raft::RaftNode raft = built->node.clone();
  auto agents = GroupAgentContext::open(KvService::with_raft(db, raft), AgentFamilies::shared(),
                                        GroupAgentContext::Consistency::Group);
  ASSERT_TRUE(agents) << agents.error();
  raft.spawn(std::move(built->core));

  const auto cas = [&](std::uint64_t expected) {
    AgentCasPutRequest request;
    request.set_cf(1);
    request.set_key("k");
    request.set_expected_seq(expected);
    request.set_new_value("v");
    return (*agents)->run(agent_handlers::Access::Write,
                          [&](AgentContext& context) { return agent_handlers::cas_put(context, request); });
  };
  // Elected (every vote granted) and serving: the version moves from 0 to 1.
  auto written = cas(0);
  while (!written && written.error().error_message().starts_with("not leader")) written = cas(0);
  ASSERT_TRUE(written) << written.error().error_message();
  EXPECT_TRUE(written->success());
  EXPECT_EQ(written->new_seq(), 1u);

  // The others have elected another leader, which may have moved the version on; this member
  // learns it only when it next asks them. A mismatch answered now would report version 1.
  transport->depose();
  const auto answer = cas(5);
  ASSERT_FALSE(answer) << "answered with version " << answer->actual_seq();
  EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::UNAVAILABLE) << answer.error().error_message();

  raft.close();
  db->close();
}

}  // namespace
}  // namespace zududor::network::service

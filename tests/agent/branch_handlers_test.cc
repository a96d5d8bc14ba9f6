// The storage node's branch methods over one agent context: a status change requested over
// the wire is decided under the branch's own lock, so two changes racing each other cannot
// both succeed.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/agent_test_util.h"
#include "network/service/agent_handlers.h"

namespace zududor::network::service {
namespace {

using agent::testing::TestDb;

// Holds the first write after arm() until release(), so that a test can act while an
// operation is inside its database write.
class WriteGate {
 public:
  agent::BatchWriter writer(std::shared_ptr<db::DBImpl> db) {
    return [this, db = std::move(db)](engine::wal::WriteBatch batch) {
      if (armed_.exchange(false)) {
        std::unique_lock lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
      return db->write(std::move(batch));
    };
  }
  void arm() { armed_ = true; }
  void wait_until_holding() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::atomic<bool> armed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
};

// A discard sent while a merge of the same branch is writing: the merge wins, the discard is
// refused as for any merged branch, and the branch stays Merged.
TEST(BranchHandlersTest, ADiscardRacingAMergeIsRefusedOnceTheMergeWon) {
  TestDb db;
  WriteGate gate;
  auto opened = AgentContext::open(db.db(), gate.writer(db.db()));
  ASSERT_TRUE(opened) << opened.error();
  AgentContext& context = **opened;

  auto forked = agent_handlers::fork(context, AgentForkRequest());
  ASSERT_TRUE(forked);
  const std::uint64_t branch = forked->branch_id();
  AgentBranchPutRequest put;
  put.set_branch_id(branch);
  put.set_cf(1);
  put.set_key("k");
  put.set_value("v");
  ASSERT_TRUE(agent_handlers::branch_put(context, put));

  gate.arm();
  AgentMergeBranchRequest merge;
  merge.set_branch_id(branch);
  grpc_service::RpcResult<AgentMergeBranchResponse> merged;
  std::thread merging([&] { merged = agent_handlers::merge_branch(context, merge); });
  gate.wait_until_holding();  // the merge holds the branch and is copying its data

  AgentDiscardBranchRequest discard;
  discard.set_branch_id(branch);
  grpc_service::RpcResult<AgentDiscardBranchResponse> discarded;
  std::atomic<bool> discard_started{false};
  std::thread discarding([&] {
    discard_started = true;
    discarded = agent_handlers::discard_branch(context, discard);
  });
  while (!discard_started) std::this_thread::yield();
  gate.release();
  merging.join();
  discarding.join();

  ASSERT_TRUE(merged) << merged.error().error_message();
  ASSERT_FALSE(discarded) << "a merged branch was discarded";
  EXPECT_EQ(discarded.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(discarded.error().error_message(),
            fmt::format(R"(InvalidArgument("branch {} is Merged, not Active"))", branch));
  const auto listed = agent_handlers::list_branches(context);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->branches_size(), 1);
  EXPECT_EQ(listed->branches(0).status(), "Merged");
  EXPECT_EQ(db->get(1, "k").value(), "v");
}

}  // namespace
}  // namespace zududor::network::service

// Clients' puts to one shard that wait at the same time share one BatchWrite to its leader.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "db/db_test_util.h"
#include "gateway/gateway_fixture.h"

namespace zududor::network::gateway_service::testing {
namespace {

using db::testing::wait_until;

// Holds the node's batch writes until opened, so that the puts behind them wait together.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::size_t keys_in(const Received& r) { return std::count(r.detail.begin(), r.detail.end(), ',') + 1; }

class PutGroupsTest : public GatewayFixture {
 protected:
  // Sends puts of `keys` at once, each on its own thread; their statuses by key once all are
  // answered.
  std::map<std::string, grpc::Status> put_all(const std::vector<std::string>& keys) {
    std::map<std::string, grpc::Status> statuses;
    std::mutex mu;
    std::vector<std::thread> clients;
    for (const std::string& key : keys) {
      clients.emplace_back([&, key] {
        PutRequest put;
        put.set_cf(kUsersCf);
        put.set_key(key);
        put.set_value("v-" + key);
        auto ctx = context();
        auto answer = gateway_->put(ctx, put);
        std::lock_guard lock(mu);
        statuses[key] = answer ? grpc::Status::OK : answer.error();
      });
    }
    for (auto& client : clients) client.join();
    return statuses;
  }

  // Takes every write slot of shard 10 with a held put (one after another, so each is its own
  // write), then queues puts of `queued` behind them; opens the gate once all of those wait and
  // returns every put's status.
  std::map<std::string, grpc::Status> held_then_queued(FakeNode& n, Gate& gate,
                                                       const std::vector<std::string>& queued) {
    std::vector<std::thread> clients;
    std::vector<std::map<std::string, grpc::Status>> answers(PutGroups::kGroupsAtOnce + 1);
    for (std::size_t i = 0; i < PutGroups::kGroupsAtOnce; ++i) {
      clients.emplace_back([&, i] { answers[i] = put_all({fmt::format("held{}", i)}); });
      EXPECT_TRUE(wait_until([&] { return n.count("batch_write") == i + 1; }));
    }
    clients.emplace_back([&] { answers.back() = put_all(queued); });
    EXPECT_TRUE(wait_until([&] { return gateway_->puts_waiting() == PutGroups::kGroupsAtOnce + queued.size(); }));
    gate.open();
    std::map<std::string, grpc::Status> statuses;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      clients[i].join();
      statuses.merge(answers[i]);
    }
    return statuses;
  }
};

TEST_F(PutGroupsTest, PutsWaitingTogetherShareOneWrite) {
  FakeNode& n = add_node(1);
  add_shard(10, "", "", 1);
  Gate gate;
  n.set_script([&](const Received&) -> std::optional<grpc::Status> {
    gate.pass();
    return std::nullopt;
  });
  const std::vector<std::string> queued = {"a", "b", "c", "d", "e", "f"};
  for (const auto& [key, status] : held_then_queued(n, gate, queued)) {
    EXPECT_TRUE(status.ok()) << key << ": " << status.error_message();
    EXPECT_EQ(n.stored(10, kUsersCf, key), "v-" + key);
  }
  // One write per held put, then the six that waited as one.
  const std::vector<Received> received = n.received();
  ASSERT_EQ(received.size(), PutGroups::kGroupsAtOnce + 1);
  EXPECT_EQ(received.back().operation, "batch_write");
  EXPECT_EQ(keys_in(received.back()), queued.size()) << received.back().detail;
  EXPECT_EQ(gateway_->puts_waiting(), 0u);
}

// A group's failure is every put's answer, except a refusal that wrote nothing because one of
// its keys is placed elsewhere by now: then each put goes alone and gets its own answer.
TEST_F(PutGroupsTest, AGroupFailsWholeOrIsWrittenAgainOnePutAtATime) {
  struct Case {
    std::string refusal;
    bool sent_alone;
  };
  const Case cases[] = {
      {"Invalid argument: shard 10 is not hosted on this node (node_id=1, replicas=[2])", true},
      {"Other: leadership lost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    FakeNode& n = add_node(1);
    add_shard(10, "", "", 1);
    Gate gate;
    n.set_script([&](const Received& r) -> std::optional<grpc::Status> {
      gate.pass();
      // Refused as a group, and "b" refused alone too.
      if (keys_in(r) > 1 || r.detail == "b") return grpc::Status(grpc::StatusCode::INTERNAL, c.refusal);
      return std::nullopt;
    });
    const auto statuses = held_then_queued(n, gate, {"a", "b", "c"});
    for (const std::string key : {"a", "c"}) {
      EXPECT_EQ(statuses.at(key).ok(), c.sent_alone) << key << ": " << statuses.at(key).error_message();
      EXPECT_EQ(n.stored(10, kUsersCf, key).has_value(), c.sent_alone) << key;
    }
    EXPECT_EQ(statuses.at("b").error_message(), c.refusal);
    EXPECT_EQ(n.count("batch_write"), PutGroups::kGroupsAtOnce + 1 + (c.sent_alone ? 3 : 0));
    nodes_.clear();
  }
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing

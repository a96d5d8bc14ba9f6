// Clients' puts (gets) to one shard that wait at the same time share one BatchWrite (MultiGet)
// to its leader.
#include <gtest/gtest.h>

#include <thread>

#include "common/gate.h"
#include "db/db_test_util.h"
#include "gateway/gateway_fixture.h"

namespace zududor::network::gateway_service::testing {
namespace {

using db::testing::wait_until;
using test_support::Gate;

std::size_t keys_in(const Received& r) { return std::count(r.detail.begin(), r.detail.end(), ',') + 1; }

// A kind of client call the gateway groups, and the node operation that carries a group.
struct Kind {
  std::string name;
  std::string node_operation;
};
const Kind kKinds[] = {{"put", "batch_write"}, {"get", "multi_get"}};

class ShardGroupsTest : public GatewayFixture {
 protected:
  // A put of "v-" + key, or a get that must read "v-" + key; its status.
  grpc::Status send(const Kind& kind, const std::string& key) {
    auto ctx = context();
    if (kind.name == "put") {
      PutRequest put;
      put.set_cf(kUsersCf);
      put.set_key(key);
      put.set_value("v-" + key);
      auto answer = gateway_->put(ctx, put);
      return answer ? grpc::Status::OK : answer.error();
    }
    GetRequest get;
    get.set_cf(kUsersCf);
    get.set_key(key);
    auto answer = gateway_->get(ctx, get);
    if (!answer) return answer.error();
    if (answer->value() != "v-" + key) return {grpc::StatusCode::DATA_LOSS, "read " + answer->value()};
    return grpc::Status::OK;
  }

  // Sends calls of `keys` at once, each on its own thread; their statuses by key.
  std::map<std::string, grpc::Status> send_all(const Kind& kind, const std::vector<std::string>& keys) {
    std::map<std::string, grpc::Status> statuses;
    std::mutex mu;
    std::vector<std::thread> clients;
    for (const std::string& key : keys) {
      clients.emplace_back([&, key] {
        grpc::Status status = send(kind, key);
        std::lock_guard lock(mu);
        statuses[key] = std::move(status);
      });
    }
    for (auto& client : clients) client.join();
    return statuses;
  }

  // Takes every call slot of shard 10 with a held call (one after another, so each is its own
  // node call), then queues calls of `queued` behind them; opens the gate once all of those
  // wait and returns every call's status.
  std::map<std::string, grpc::Status> held_then_queued(const Kind& kind, FakeNode& n, Gate& gate,
                                                       const std::vector<std::string>& queued) {
    const std::size_t slots = PutGroups::kGroupsAtOnce;
    for (std::size_t i = 0; i < slots; ++i) n.store(10, kUsersCf, fmt::format("held{}", i), fmt::format("v-held{}", i));
    std::vector<std::thread> clients;
    std::vector<std::map<std::string, grpc::Status>> answers(slots + 1);
    for (std::size_t i = 0; i < slots; ++i) {
      clients.emplace_back([&, i] { answers[i] = send_all(kind, {fmt::format("held{}", i)}); });
      EXPECT_TRUE(wait_until([&] { return n.count(kind.node_operation) == i + 1; }));
    }
    clients.emplace_back([&] { answers.back() = send_all(kind, queued); });
    EXPECT_TRUE(wait_until([&] { return gateway_->grouped_calls_waiting() == slots + queued.size(); }));
    gate.open();
    std::map<std::string, grpc::Status> statuses;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      clients[i].join();
      statuses.merge(answers[i]);
    }
    return statuses;
  }
};

TEST_F(ShardGroupsTest, CallsWaitingTogetherShareOneNodeCall) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    FakeNode& n = add_node(1);
    add_shard(10, "", "", 1);
    const std::vector<std::string> queued = {"a", "b", "c", "d", "e", "f"};
    if (kind.name == "get") {
      for (const std::string& key : queued) n.store(10, kUsersCf, key, "v-" + key);
    }
    Gate gate;
    n.set_script([&](const Received&) -> std::optional<grpc::Status> {
      gate.pass();
      return std::nullopt;
    });
    for (const auto& [key, status] : held_then_queued(kind, n, gate, queued)) {
      EXPECT_TRUE(status.ok()) << key << ": " << status.error_message();
      EXPECT_EQ(n.stored(10, kUsersCf, key), "v-" + key);
    }
    // One node call per held client call, then the six that waited as one.
    const std::vector<Received> received = n.received();
    ASSERT_EQ(received.size(), PutGroups::kGroupsAtOnce + 1);
    EXPECT_EQ(received.back().operation, kind.node_operation);
    EXPECT_EQ(keys_in(received.back()), queued.size()) << received.back().detail;
    EXPECT_EQ(gateway_->grouped_calls_waiting(), 0u);
    nodes_.clear();
  }
}

// A group's failure is every call's answer, except a refusal that did nothing because one of
// its keys is placed elsewhere by now: then each call goes alone and gets its own answer.
TEST_F(ShardGroupsTest, AGroupFailsWholeOrIsSentAgainOneCallAtATime) {
  struct Case {
    std::string refusal;
    bool sent_alone;
  };
  const Case cases[] = {
      {"Invalid argument: shard 10 is not hosted on this node (node_id=1, replicas=[2])", true},
      {"shard split: key [98] is outside the keys [[], [98]) of shard 10", true},
      {"Other: leadership lost", false},
  };
  for (const Kind& kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(kind.name + ": " + c.refusal);
      FakeNode& n = add_node(1);
      add_shard(10, "", "", 1);
      for (const std::string key : {"a", "b", "c"}) {
        if (kind.name == "get") n.store(10, kUsersCf, key, "v-" + key);
      }
      Gate gate;
      n.set_script([&](const Received& r) -> std::optional<grpc::Status> {
        gate.pass();
        // Refused as a group, and "b" refused alone too.
        if (keys_in(r) > 1 || r.detail == "b") return grpc::Status(grpc::StatusCode::INTERNAL, c.refusal);
        return std::nullopt;
      });
      const auto statuses = held_then_queued(kind, n, gate, {"a", "b", "c"});
      for (const std::string key : {"a", "c"}) {
        EXPECT_EQ(statuses.at(key).ok(), c.sent_alone) << key << ": " << statuses.at(key).error_message();
        EXPECT_EQ(n.stored(10, kUsersCf, key).has_value(), c.sent_alone || kind.name == "get") << key;
      }
      EXPECT_EQ(statuses.at("b").error_message(), c.refusal);
      // Node calls per refused call: "shard split" is tried again at the first key's shard
      // before the call gives up, and so is "leadership lost" for a read.
      const bool retried = c.refusal.starts_with("shard split") || (kind.name == "get" && !c.sent_alone);
      const std::size_t tries = retried ? GatewayService::kMaxRetries + 1 : 1;
      EXPECT_EQ(n.count(kind.node_operation), PutGroups::kGroupsAtOnce + tries + (c.sent_alone ? 2 + tries : 0));
      nodes_.clear();
    }
  }
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing

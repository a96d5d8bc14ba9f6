// GatewayService as the KvOps of the gateway's own front ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <tuple>

#include "gateway/gateway_fixture.h"
#include "network/service/kv_limits.h"

namespace zududor::network::gateway_service::testing {
namespace {

class KvOpsThroughGateway : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    add_node(1);
    add_node(2);
    add_shard(10, "", "m", 1);
    add_shard(11, "m", "", 2);
    add_shard(20, "", "", 1, 1, metadata::ShardStatus::Normal, "cf_system");  // family 0
  }
  service::KvOps& kv() { return *gateway_; }

  // The value a successful get found (nothing for an absent key).
  static std::optional<std::string> found(const service::KvResult<std::optional<std::string>>& result) {
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(std::nullopt);
  }
  static std::uint32_t deleted(const service::KvResult<std::uint32_t>& result) {
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(0);
  }

  // The grant header's value on the last request `n` received, or "none".
  static std::string grant_on_last(const FakeNode& n) {
    const auto got = n.received();
    if (got.empty()) return "no request";
    const auto& md = got.back().metadata;
    const auto it = md.find(std::string(service::kReservedPrefixGrantHeader));
    return it == md.end() ? "none" : it->second;
  }
};

TEST_F(KvOpsThroughGateway, OperationsRouteLikeTheDataPlane) {
  ASSERT_TRUE(kv().put(kUsersCf, "a", "1").has_value());
  ASSERT_TRUE(kv().put(kUsersCf, "x", "2").has_value());
  ASSERT_TRUE(kv().merge(kUsersCf, "x", "3").has_value());
  EXPECT_EQ(found(kv().get(kUsersCf, "x")), "23");
  EXPECT_EQ(found(kv().get(kUsersCf, "never")), std::nullopt);

  auto first = kv().scan(kUsersCf, "", "", 1);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->entries.size(), 1u);
  EXPECT_EQ(first->entries[0], (std::pair<std::string, std::string>{"a", "1"}));
  auto second = kv().scan(kUsersCf, "", first->next_cursor, 1);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->entries.size(), 1u);
  EXPECT_EQ(second->entries[0].first, "x");
  // A node whose page is full has more as far as it knows; its next page is empty.
  auto third = kv().scan(kUsersCf, "", second->next_cursor, 1);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->entries.empty());
  EXPECT_TRUE(third->next_cursor.empty());

  ASSERT_TRUE(kv().delete_(kUsersCf, "a").has_value());
  EXPECT_EQ(found(kv().get(kUsersCf, "a")), std::nullopt);
  EXPECT_EQ(deleted(kv().delete_by_prefix(kUsersCf, "x")), 1u);
  EXPECT_EQ(kv().get(42, "k").error(), "unknown column family id 42");
  EXPECT_EQ(node(0).count("get") + node(1).count("get"), 3u) << "an unknown family contacts no node";
  auto empty = kv().scan(1, "", "", 0);  // cf_user: no shard
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_TRUE(empty->next_cursor.empty());
}

TEST_F(KvOpsThroughGateway, APartialPageIsAFailure) {
  ASSERT_TRUE(kv().put(kUsersCf, "a", "1").has_value());
  node(1).set_script([](const Received&) { return std::optional(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")); });
  auto page = kv().scan(kUsersCf, "", "", 10);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), "scan: a shard of the column family could not be read (its node failed, or the shard is moving); try again");
  node(1).set_script(nullptr);
  set_shard(11, 2, 2, metadata::ShardStatus::Migrating);
  EXPECT_FALSE(kv().scan(kUsersCf, "", "", 10).has_value());
  set_shard(11, 2, 2, metadata::ShardStatus::Normal);
  ASSERT_TRUE(kv().scan(kUsersCf, "", "", 10).has_value());
}

TEST_F(KvOpsThroughGateway, PutWithTtlIsRefusedAndStoresNothing) {
  auto result = kv().put_with_ttl(kUsersCf, "k", "v", 1000);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "put_with_ttl: the data plane cannot carry a time to live; nothing was stored");
  EXPECT_EQ(found(kv().get(kUsersCf, "k")), std::nullopt);
  EXPECT_EQ(node(0).count("put"), 0u);
}

// A batch of the front end goes out as one request per shard, each holding its shard's writes
// in the order given; a failed part fails exactly its own writes. Multi-gets answer in the
// order asked, each key as get answers it.
TEST_F(KvOpsThroughGateway, BatchesSplitPerShardAndAnswerPerWrite) {
  using Op = service::KvWrite::Op;
  auto results = kv().write_batch({{Op::Put, kUsersCf, "a", "1"},
                                   {Op::Put, kUsersCf, "x", "2"},
                                   {Op::Put, 0, "_redis/expiry/a", "12345678"},
                                   {Op::Put, kUsersCf, "b", "3"},
                                   {Op::Delete, kUsersCf, "a", ""},
                                   {Op::Put, kUsersCf, "a", "4"}});
  ASSERT_EQ(results.size(), 6u);
  for (const auto& result : results) EXPECT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(node(0).stored(10, kUsersCf, "a"), "4");
  EXPECT_EQ(node(0).stored(20, 0, "_redis/expiry/a"), "12345678");
  EXPECT_EQ(node(1).stored(11, kUsersCf, "x"), "2");
  std::map<std::uint64_t, Received> parts;  // by shard
  for (const auto& r : node(0).received()) parts[r.shard_id] = r;
  for (const auto& r : node(1).received()) parts[r.shard_id] = r;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[10].detail, "a,b,a,a");
  EXPECT_EQ(parts[11].detail, "x");
  EXPECT_EQ(parts[20].detail, "_redis/expiry/a");
  EXPECT_FALSE(parts[10].metadata.contains(std::string(service::kReservedPrefixGrantHeader)));
  ASSERT_TRUE(parts[20].metadata.contains(std::string(service::kReservedPrefixGrantHeader)));
  EXPECT_EQ(parts[20].metadata.find(std::string(service::kReservedPrefixGrantHeader))->second, "_redis/");

  node(1).set_script([](const Received& r) {
    return r.operation == "batch_write" ? std::optional(grpc::Status(grpc::StatusCode::UNAVAILABLE, "disk full"))
                                        : std::nullopt;
  });
  results = kv().write_batch({{Op::Put, kUsersCf, "a", "5"}, {Op::Put, kUsersCf, "y", "6"}, {Op::Put, kUsersCf, "z", "7"}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].has_value());
  EXPECT_EQ(results[1].error(), "disk full");
  EXPECT_EQ(results[2].error(), "disk full");
  EXPECT_EQ(node(0).stored(10, kUsersCf, "a"), "5");
  node(1).set_script(nullptr);

  const auto reads = kv().get_many({{kUsersCf, "a"}, {42, "k"}, {kUsersCf, "never"}, {0, "_redis/expiry/a"}});
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(found(reads[0]), "5");
  EXPECT_EQ(reads[1].error(), "unknown column family id 42");
  EXPECT_EQ(found(reads[2]), std::nullopt);
  EXPECT_EQ(found(reads[3]), "12345678");

  // An entry that cannot be routed fails alone; the others of the batch are still sent. (The
  // Redis endpoint puts the SETs of many connections in one batch.)
  const std::size_t sent = node(0).received().size() + node(1).received().size();
  results = kv().write_batch({{Op::Put, kUsersCf, "a", "8"}, {Op::Put, 42, "k", "v"}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].has_value()) << results[0].error();
  EXPECT_EQ(results[1].error(), "unknown column family id 42");
  EXPECT_EQ(node(0).stored(10, kUsersCf, "a"), "8");
  EXPECT_EQ(node(0).received().size() + node(1).received().size(), sent + 1);
  // A batch none of whose entries can be routed sends nothing.
  results = kv().write_batch({{Op::Put, 42, "k", "v"}, {Op::Put, 43, "k", "v"}});
  EXPECT_EQ(results[0].error(), "unknown column family id 42");
  EXPECT_EQ(results[1].error(), "unknown column family id 43");
  EXPECT_EQ(node(0).received().size() + node(1).received().size(), sent + 1);
  EXPECT_TRUE(kv().write_batch({}).empty());
}

// A multi-get goes out as one request per shard, each with its shard's keys in the order
// asked (the front end's own records with the grant); the answers come back in the order
// asked, and a failed part fails exactly its own keys.
TEST_F(KvOpsThroughGateway, MultiGetsSplitPerShardAndAnswerPerKey) {
  node(0).store(10, kUsersCf, "a", "1");
  node(0).store(10, kUsersCf, "b", "2");
  node(1).store(11, kUsersCf, "x", "3");
  node(0).store(20, 0, "_redis/expiry/a", "12345678");
  const std::vector<service::KvKey> keys{{kUsersCf, "x"}, {kUsersCf, "a"}, {0, "_redis/expiry/a"},
                                         {kUsersCf, "never"}, {kUsersCf, "y"}, {kUsersCf, "b"}};
  auto reads = kv().get_many(keys);
  ASSERT_EQ(reads.size(), 6u);
  EXPECT_EQ(found(reads[0]), "3");
  EXPECT_EQ(found(reads[1]), "1");
  EXPECT_EQ(found(reads[2]), "12345678");
  EXPECT_EQ(found(reads[3]), std::nullopt);
  EXPECT_EQ(found(reads[4]), std::nullopt);
  EXPECT_EQ(found(reads[5]), "2");
  EXPECT_EQ(node(0).count("get") + node(1).count("get"), 0u);
  std::map<std::uint64_t, Received> parts;  // by shard
  for (const auto& r : node(0).received()) parts[r.shard_id] = r;
  for (const auto& r : node(1).received()) parts[r.shard_id] = r;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[10].operation, "multi_get");
  EXPECT_EQ(parts[10].detail, "a,b");
  EXPECT_EQ(parts[11].detail, "x,never,y");
  EXPECT_EQ(parts[20].detail, "_redis/expiry/a");
  EXPECT_FALSE(parts[10].metadata.contains(std::string(service::kReservedPrefixGrantHeader)));
  ASSERT_TRUE(parts[20].metadata.contains(std::string(service::kReservedPrefixGrantHeader)));

  node(1).set_script([](const Received& r) {
    return r.operation == "multi_get" ? std::optional(grpc::Status(grpc::StatusCode::UNAVAILABLE, "node down"))
                                      : std::nullopt;
  });
  reads = kv().get_many(keys);
  ASSERT_EQ(reads.size(), 6u);
  for (const std::size_t i : {0, 3, 4}) EXPECT_EQ(reads[i].error(), "node down") << i;
  EXPECT_EQ(found(reads[1]), "1");
  EXPECT_EQ(found(reads[2]), "12345678");
  EXPECT_EQ(found(reads[5]), "2");
  EXPECT_TRUE(kv().get_many({}).empty());
}

// The keys of one shard go in requests of at most kMaxKeysPerRead keys, each answered in place.
TEST_F(KvOpsThroughGateway, ALargeMultiGetGoesInPiecesOfAShard) {
  constexpr std::size_t n = 2 * GatewayService::kMaxKeysPerRead + 3;
  std::vector<service::KvKey> keys;
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back({kUsersCf, fmt::format("k/{:03}", i)});
    if (i % 2 == 0) node(0).store(10, kUsersCf, keys.back().key, fmt::format("v{}", i));
  }
  const auto reads = kv().get_many(keys);
  ASSERT_EQ(reads.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(found(reads[i]), i % 2 == 0 ? std::optional(fmt::format("v{}", i)) : std::nullopt) << i;
  }
  EXPECT_EQ(node(0).count("multi_get"), 3u);
}

// A shard's writes too large for one Raft entry of its node go in several requests, each within
// the limit and holding every write of its keys in the order given.
TEST_F(KvOpsThroughGateway, AShardsWritesTooLargeForOneRaftEntryGoInSeveralRequests) {
  using Op = service::KvWrite::Op;
  const std::string largest(service::kMaxValueBytes, 'v');
  std::vector<service::KvWrite> writes;
  for (int i = 0; i < 9; ++i) writes.push_back({Op::Put, kUsersCf, fmt::format("a{}", i), largest});
  writes.push_back({Op::Put, kUsersCf, "x", "1"});
  writes.push_back({Op::Put, kUsersCf, "a0", "last"});
  // Eight puts of the largest values and one of four bytes take 31457496 bytes as one entry:
  // the ninth key's put would pass 33554432.
  const auto results = kv().write_batch(std::move(writes));
  ASSERT_EQ(results.size(), 11u);
  for (const auto& result : results) EXPECT_TRUE(result.has_value()) << result.error();
  std::vector<std::string> parts;
  for (const auto& r : node(0).received()) parts.push_back(r.detail);
  std::ranges::sort(parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"a0,a1,a2,a3,a4,a5,a6,a7,a0", "a8"}));
  EXPECT_EQ(node(0).stored(10, kUsersCf, "a0"), "last");
  EXPECT_EQ(node(0).stored(10, kUsersCf, "a8")->size(), largest.size());
  ASSERT_EQ(node(1).received().size(), 1u);
  EXPECT_EQ(node(1).received()[0].detail, "x");
}

// Writes and reads asked together go out at once, every part answered in its place; a part
// refused by a former leader is sent again after one pause while the others are not resent.
// The same whether the caller waits or the calls start without blocking and answer on a
// driver thread (the pause then taken on another thread).
class WritesAndReadsTogether : public KvOpsThroughGateway, public ::testing::WithParamInterface<bool> {
 protected:
  // write_batch_and_get_many, or (GetParam()) its start_ form, whose answer must come on
  // another thread.
  service::KvBatchResults both(std::vector<service::KvWrite> writes, std::vector<service::KvKey> keys) {
    if (!GetParam()) return kv().write_batch_and_get_many(std::move(writes), std::move(keys));
    EXPECT_TRUE(kv().starts_without_blocking());
    std::promise<service::KvBatchResults> answered;
    const auto caller = std::this_thread::get_id();
    kv().start_write_batch_and_get_many(std::move(writes), std::move(keys), [&](service::KvBatchResults results) {
      EXPECT_NE(std::this_thread::get_id(), caller);
      answered.set_value(std::move(results));
    });
    return answered.get_future().get();
  }
};

TEST_P(WritesAndReadsTogether, RetryOnlyTheRefusedPart) {
  using Op = service::KvWrite::Op;
  node(0).store(20, 0, "_redis/expiry/a", "12345678");
  std::atomic<int> refusals = 1;
  node(1).set_script([&](const Received& r) -> std::optional<grpc::Status> {
    if (r.operation != "batch_write" || refusals == 0) return std::nullopt;
    --refusals;
    return grpc::Status(grpc::StatusCode::UNKNOWN, "not leader");
  });
  auto [written, read] = both({{Op::Put, kUsersCf, "a", "1"}, {Op::Put, kUsersCf, "x", "2"}, {Op::Put, 42, "k", "v"}},
                              {{0, "_redis/expiry/a"}, {0, "_redis/expiry/x"}, {43, "k"}});
  ASSERT_EQ(written.size(), 3u);
  EXPECT_TRUE(written[0].has_value()) << written[0].error();
  EXPECT_TRUE(written[1].has_value()) << written[1].error();
  EXPECT_EQ(written[2].error(), "unknown column family id 42");
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(found(read[0]), "12345678");
  EXPECT_EQ(found(read[1]), std::nullopt);
  EXPECT_EQ(read[2].error(), "unknown column family id 43");
  EXPECT_EQ(node(0).stored(10, kUsersCf, "a"), "1");
  EXPECT_EQ(node(1).stored(11, kUsersCf, "x"), "2");
  EXPECT_EQ(node(0).count("batch_write"), 1u);
  EXPECT_EQ(node(0).count("multi_get"), 1u);
  EXPECT_EQ(node(1).count("batch_write"), 2u);
  EXPECT_EQ(sleeps(), (std::vector<long>{50}));

  // A part that keeps being refused gets the last refusal once the attempts are spent.
  refusals = 100;
  std::tie(written, read) = both({{Op::Put, kUsersCf, "y", "3"}}, {{kUsersCf, "a"}});
  EXPECT_EQ(written[0].error(), "not leader");
  EXPECT_EQ(found(read[0]), "1");
  EXPECT_EQ(sleeps(), (std::vector<long>{50, 50, 100, 150}));
}

// Nothing that can be sent is answered at once, on the calling thread.
TEST_F(KvOpsThroughGateway, AStartedBatchWithNothingToSendAnswersAtOnce) {
  std::optional<service::KvBatchResults> answered;
  kv().start_write_batch_and_get_many({{service::KvWrite::Op::Put, 42, "k", "v"}}, {},
                                      [&](service::KvBatchResults results) { answered = std::move(results); });
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->first[0].error(), "unknown column family id 42");
  EXPECT_TRUE(answered->second.empty());
}

INSTANTIATE_TEST_SUITE_P(BlockingAndStarted, WritesAndReadsTogether, ::testing::Bool());

TEST_F(KvOpsThroughGateway, AServiceWithATokenCheckerRefusesEveryOperation) {
  gateway_->with_auth(auth::JwtAuth("s"));
  const std::string missing = "missing Authorization header";
  EXPECT_EQ(kv().put(kUsersCf, "k", "v").error(), missing);
  EXPECT_EQ(kv().put_with_ttl(kUsersCf, "k", "v", 1).error(), missing);
  EXPECT_EQ(kv().get(kUsersCf, "k").error(), missing);
  EXPECT_EQ(kv().delete_(kUsersCf, "k").error(), missing);
  EXPECT_EQ(kv().merge(kUsersCf, "k", "v").error(), missing);
  EXPECT_EQ(kv().scan(kUsersCf, "", "", 0).error(), missing);
  EXPECT_EQ(kv().delete_by_prefix(kUsersCf, "").error(), missing);
  EXPECT_EQ(kv().get_many({{kUsersCf, "k"}}).front().error(), missing);
  EXPECT_EQ(kv().write_batch({{service::KvWrite::Op::Put, kUsersCf, "k", "v"}}).front().error(), missing);
  const auto [written, read] = kv().write_batch_and_get_many({{service::KvWrite::Op::Put, kUsersCf, "k", "v"}}, {{kUsersCf, "k"}});
  EXPECT_EQ(written.front().error(), missing);
  EXPECT_EQ(read.front().error(), missing);
  EXPECT_EQ(node(0).received().size() + node(1).received().size(), 0u);
}

// The front end's own records: writes, scans and prefix deletes under "_redis/" reach the
// node with the grant header; client keys, the nodes' own records and client requests never
// carry it.
TEST_F(KvOpsThroughGateway, FrontEndRecordsCarryTheReservedPrefixGrant) {
  ASSERT_TRUE(kv().put(0, "_redis/expiry/k", "12345678").has_value());
  EXPECT_EQ(grant_on_last(node(0)), "_redis/");
  EXPECT_EQ(found(kv().get(0, "_redis/expiry/k")), "12345678");
  EXPECT_EQ(grant_on_last(node(0)), "_redis/");
  auto listed = kv().scan(0, "_redis/expiry/", "", 10);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(grant_on_last(node(0)), "_redis/");
  ASSERT_TRUE(kv().delete_(0, "_redis/expiry/k").has_value());
  EXPECT_EQ(grant_on_last(node(0)), "_redis/");
  EXPECT_EQ(deleted(kv().delete_by_prefix(0, "_redis/")), 0u);
  EXPECT_EQ(grant_on_last(node(0)), "_redis/");

  ASSERT_TRUE(kv().put(0, "plain", "v").has_value());
  EXPECT_EQ(grant_on_last(node(0)), "none");
  ASSERT_TRUE(kv().put(0, "_raft/applied", "v").has_value()) << "the fake node does not refuse; a real one does";
  EXPECT_EQ(grant_on_last(node(0)), "none");
  EXPECT_EQ(kv().scan(0, "", "", 10)->entries.size(), 2u);
  EXPECT_EQ(grant_on_last(node(0)), "none");

  ScanRequest client_scan;
  client_scan.set_prefix("_redis/");
  auto ctx = context();
  ASSERT_TRUE(gateway_->scan(ctx, client_scan).has_value());
  EXPECT_EQ(grant_on_last(node(0)), "none");
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing

// Leader routing: address helpers, catalogue lookups, the retry rule and the point operations.
#include <gtest/gtest.h>

#include <functional>

#include "gateway/gateway_fixture.h"

namespace zududor::network::gateway_service::testing {
namespace {

using metadata::ShardStatus;

grpc::Status failed(grpc::StatusCode code, std::string message) { return {code, std::move(message)}; }

TEST(NormalizeAddr, AddsASchemeWhenThereIsNone) {
  EXPECT_EQ(normalize_addr("10.0.0.1:7379"), "http://10.0.0.1:7379");
  EXPECT_EQ(normalize_addr("http://h:1"), "http://h:1");
  EXPECT_EQ(normalize_addr("https://h:1"), "https://h:1");
  EXPECT_EQ(normalize_addr("HTTP://h:1"), "http://HTTP://h:1");
  EXPECT_EQ(normalize_addr(""), "http://");
}

TEST(IsRetriable, MatchesTheFiveTextsAnywhereInAnyCase) {
  // The status code is UNKNOWN in each case, so the text alone decides. A match needs the whole
  // phrase: "leader changed" shares a word with "not leader" and "shard merged" one with "shard
  // moved", yet neither is retriable.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"not leader, hint: 3", true},           {"Other: NOT LEADER", true},
      {"shard moved: shard 1 epoch 2 != 1", true}, {"x Shard Split y", true},
      {"shard recovering", true},              {"SHARD MIGRATING now", true},
      {"leader changed", false},               {"shard merged", false},
      {"transport error", false},              {"", false},
  };
  for (const auto& [message, retriable] : cases) {
    EXPECT_EQ(is_retriable(failed(grpc::StatusCode::UNKNOWN, message)), retriable) << message;
  }
}

// Runs the gateway's calls against fake nodes in this process. A test first builds the catalogue
// with add_node, add_shard and set_shard, then makes a call on gateway_ and checks three traces of
// it: the answer, what the node recorded in received(), and the pauses in sleeps(). A node's
// script runs before the node handles the request. A status from the script is the node's answer,
// while nullopt lets the node go on as usual.
class Routing : public GatewayFixture {};

TEST_F(Routing, LookupFailuresAreNotRetried) {
  add_node(1);
  // Node 1 is registered, so what fails here is the family id and not the lack of a node. The
  // family is looked up before the key's shard.
  auto unknown = gateway_->resolve_leader(7, "k");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(unknown.error().error_message(), "unknown column family id 7");

  // The message prints the key as a list of byte values, so "ab" shows as [97, 98] and the empty
  // key as []. Keys are arbitrary bytes and may not be printable.
  auto no_shard = gateway_->resolve_leader(kUsersCf, "ab");
  ASSERT_FALSE(no_shard.has_value());
  EXPECT_EQ(no_shard.error().error_message(), "no shard for cf=users key=[97, 98]");
  EXPECT_EQ(gateway_->resolve_leader(kUsersCf, "").error().error_message(), "no shard for cf=users key=[]");

  // Shard 10 covers the whole key space, but while it is Splitting the lookup passes over it. The
  // caller gets the same message as when the family has no shard.
  add_shard(10, "", "", 1, 1, ShardStatus::Splitting);
  EXPECT_EQ(gateway_->resolve_leader(kUsersCf, "ab").error().error_message(), "no shard for cf=users key=[97, 98]");

  // Neither the leader the catalogue names nor any other replica is registered.
  set_shard(10, 9, 1, ShardStatus::Normal);
  // The catalogue names replicas 9 and 8 while node 1 is the one registered, so the put has no
  // address to go to. The error names the leader, 9, and not the other replica that was
  // considered.
  set_replicas(10, {9, 8});
  auto ctx = context();
  PutRequest put;
  put.set_cf(kUsersCf);
  put.set_key("ab");
  auto result = gateway_->put(ctx, put);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(result.error().error_message(), "leader node 9 not yet registered");
  // The failure comes from the gateway's own lookup, not from a node. It ends the call on the
  // first attempt, without a pause and without asking node 1, which is no replica of this shard.
  EXPECT_TRUE(sleeps().empty());
  EXPECT_EQ(node(0).received().size(), 0u);
}

TEST_F(Routing, AllNodeAddrsSortedById) {
  EXPECT_EQ(gateway_->all_node_addrs().error().error_message(), "no data nodes registered");
  // Registered in the order 3, 1, 2, so a listing in order of registration would fail the check
  // below, which expects id i + 1 at index i.
  add_node(3);
  add_node(1);
  add_node(2);
  auto all = gateway_->all_node_addrs();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*all)[i].first, i + 1);
    EXPECT_TRUE((*all)[i].second.starts_with("http://127.0.0.1:"));
  }
}

TEST_F(Routing, ShardsForCfListsNormalShardsByStartKey) {
  add_node(1);
  // Added out of start-key order on purpose. Sorted by start key, shard 10 (from "") comes before
  // 30 (from "p"). Shard 20 drops out because it is Migrating, and shard 40 because it belongs to
  // another family.
  add_shard(30, "p", "", 1);
  add_shard(10, "", "g", 1);
  add_shard(20, "g", "p", 1, 1, ShardStatus::Migrating);
  add_shard(40, "", "", 1, 1, ShardStatus::Normal, "other");
  std::vector<std::uint64_t> ids;
  for (const auto& shard : metadata_->router().shards_for_cf("users")) ids.push_back(shard.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{10, 30}));
  // Counts shards 10, 20 and 30: this lookup keeps the Migrating shard that shards_for_cf leaves
  // out. Shard 40 of the other family is in neither.
  EXPECT_EQ(metadata_->router().all_shards_for_cf("users").size(), 3u);
  EXPECT_TRUE(metadata_->router().shards_for_cf("nope").empty());
}

TEST_F(Routing, PointOperationsReachTheLeaderWithTheGatewaysShardAndEpoch) {
  FakeNode& n = add_node(1);
  // The two shards meet at "m", so "zed" belongs to 11 and "abc" to 10. Their epochs differ, 6 and
  // 4, so a request sent with the other shard's epoch would show up in the checks at the end.
  add_shard(10, "", "m", 1, 4);
  add_shard(11, "m", "", 1, 6);
  // The node has to know the same epochs as the catalogue. A request whose epoch is behind the
  // node's is refused, and the retries would spoil the count of requests below.
  n.set_epoch(10, 4);
  n.set_epoch(11, 6);
  auto ctx = context();

  PutRequest put;
  put.set_cf(kUsersCf);
  put.set_key("zed");
  put.set_value("v1");
  put.set_shard_id(999);  // the client's shard and epoch are ignored
  put.set_shard_epoch(77);
  ASSERT_TRUE(gateway_->put(ctx, put).has_value());
  // The value lies under shard 11, the one whose range holds "zed". Had the client's 999 been
  // passed on, it would not be found there.
  EXPECT_EQ(n.stored(11, kUsersCf, "zed"), "v1");

  MergeRequest merge;
  merge.set_cf(kUsersCf);
  merge.set_key("zed");
  merge.set_value("+2");
  ASSERT_TRUE(gateway_->merge(ctx, merge).has_value());

  GetRequest get;
  get.set_cf(kUsersCf);
  get.set_key("zed");
  auto got = gateway_->get(ctx, get);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->found());
  // The fake node merges by appending the operand to the stored value: "v1" followed by "+2" reads
  // back as "v1+2".
  EXPECT_EQ(got->value(), "v1+2");

  DeleteRequest del;
  del.set_cf(kUsersCf);
  del.set_key("zed");
  ASSERT_TRUE(gateway_->delete_(ctx, del).has_value());
  got = gateway_->get(ctx, get);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->found()) << "an absent key is an answer, not NOT_FOUND";

  get.set_key("abc");
  ASSERT_TRUE(gateway_->get(ctx, get).has_value());
  // For these requests detail holds the key. "abc" was sent once, to shard 10 with epoch 4; the
  // other requests are for "zed" and must carry shard 11 and epoch 6.
  for (const Received& r : n.received()) {
    EXPECT_EQ(r.shard_id, r.detail == "abc" ? 10u : 11u) << r.operation;
    EXPECT_EQ(r.shard_epoch, r.detail == "abc" ? 4u : 6u) << r.operation;
    EXPECT_EQ(r.metadata.count("authorization"), 0u);
  }
  // One put, one merge, one delete and three gets: each call made one request, with no hidden
  // retry.
  EXPECT_EQ(n.received().size(), 6u);
}

TEST_F(Routing, RetriableTextsRetryFourTimesWithGrowingPauses) {
  FakeNode& n = add_node(1);
  add_shard(10, "", "", 1);
  // Four texts for four attempts, in mixed case. Each refusal takes the next one, so the text in
  // the final error tells which attempt it came from.
  const std::vector<std::string> texts = {"not leader, hint: 2", "Shard Moved: epoch", "shard split", "shard migrating"};
  std::atomic<std::size_t> calls{0};
  n.set_script([&](const Received&) -> std::optional<grpc::Status> {
    return failed(grpc::StatusCode::FAILED_PRECONDITION, texts[calls++ % texts.size()]);
  });
  PutRequest put;
  put.set_cf(kUsersCf);
  put.set_key("k");
  // The retry warnings are read back from stderr, so the filter has to let them through before the
  // capture starts.
  logging::set_filter(logging::LevelFilter(logging::Level::Info));
  ::testing::internal::CaptureStderr();
  auto ctx = context();
  auto result = gateway_->put(ctx, put);
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(result.error().error_message(), "shard migrating") << "the fourth refusal, unchanged";
  // A put reaches its node as a batch_write, even when it is alone, so that is the operation to
  // count.
  EXPECT_EQ(n.count("batch_write"), 4u);
  // The pause after attempt n, counted from 0, is 50 * (n + 1). The fourth refusal ends the call,
  // so no pause of 200 follows it.
  EXPECT_EQ(sleeps(), (std::vector<long>{50, 100, 150}));
  const std::string addr = "http://" + nodes_[0]->address();
  // Attempts 0, 1 and 2 each log a warning with their own refusal and the address whose client is
  // evicted. The last attempt has no retry after it and logs none, hence the check below that
  // "(attempt 3)" is absent.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string line = fmt::format("[WARN] zududor::network::gateway_service: [Gateway] put retriable error (attempt {}), "
                                         "evicting {}: {}",
                                         attempt, addr, texts[attempt]);
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("(attempt 3)"), std::string::npos);
}

TEST_F(Routing, OtherFailuresEndTheCallAtOnceAndKeepTheClient) {
  FakeNode& n = add_node(1);
  add_shard(10, "", "", 1);
  // "leader busy" contains the word "leader" but none of the retriable phrases, so a looser match
  // would wrongly retry it.
  n.set_script([](const Received&) { return std::optional(failed(grpc::StatusCode::INVALID_ARGUMENT, "leader busy")); });
  DeleteRequest del;
  del.set_cf(kUsersCf);
  del.set_key("k");
  auto ctx = context();
  auto result = gateway_->delete_(ctx, del);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(result.error().error_message(), "leader busy");
  EXPECT_EQ(n.count("delete"), 1u);
  EXPECT_TRUE(sleeps().empty());
  // Eviction belongs to the retry path. An answer that is not retriable says nothing against the
  // connection, so the pooled client is kept.
  EXPECT_TRUE(gateway_->pool().contains("http://" + nodes_[0]->address()));
}

// A node that gave a request up under it ("leadership lost", "raft node closed") or a
// connection lost under it (UNAVAILABLE) did nothing for a read, which goes again; a write may
// still be committed by the next leader, so its answer is the caller's.
TEST_F(Routing, AReadGivenUpByItsNodeGoesAgainAndAWriteDoesNot) {
  FakeNode& n = add_node(1);
  add_shard(10, "", "", 1);
  const std::pair<grpc::StatusCode, std::string> refusals[] = {{grpc::StatusCode::INTERNAL, "Other: leadership lost"},
                                                               {grpc::StatusCode::INTERNAL, "raft node closed"},
                                                               {grpc::StatusCode::UNAVAILABLE, "Socket closed"}};
  for (const auto& [code, text] : refusals) {
    std::atomic<int> calls{0};
    n.set_script([&](const Received&) -> std::optional<grpc::Status> {
      // Refuses the first call and serves the next. A request that went again would succeed, so a
      // returned refusal together with a count of one shows that there was a single attempt.
      if (calls++ == 0) return failed(code, text);
      return std::nullopt;
    });
    GetRequest get;
    get.set_cf(kUsersCf);
    get.set_key("k");
    auto ctx = context();
    EXPECT_TRUE(gateway_->get(ctx, get).has_value()) << text;
    EXPECT_EQ(calls.load(), 2) << text;

    // Starts the count again so that the same script refuses the put's first call too. Without
    // this the put would be served and the check on its failure would mean nothing.
    calls = 0;
    PutRequest put;
    put.set_cf(kUsersCf);
    put.set_key("k");
    put.set_value("v");
    auto written = gateway_->put(ctx, put);
    ASSERT_FALSE(written.has_value()) << text;
    EXPECT_EQ(written.error().error_code(), code);
    EXPECT_EQ(written.error().error_message(), text);
    EXPECT_EQ(calls.load(), 1) << text;
  }
}

TEST_F(Routing, ARetryFollowsTheNewLeaderAndEpoch) {
  FakeNode& old_leader = add_node(1);
  FakeNode& new_leader = add_node(2);
  add_shard(10, "", "", 1, 1);
  // Node 2 already knows epoch 2 before the move. A retry that changed the address but still
  // carried epoch 1 would be refused there.
  new_leader.set_epoch(10, 2);
  // The old leader answers "not leader" once the catalogue has moved the shard.
  old_leader.set_script([&](const Received&) {
    // The catalogue changes inside the refusal, after the first attempt chose its target and
    // before the second does. The retry reaches node 2 because the leader and epoch are looked up
    // again for each attempt.
    set_shard(10, 2, 2, ShardStatus::Normal);
    return std::optional(failed(grpc::StatusCode::UNKNOWN, "Other: not leader, hint: 2"));
  });
  MergeRequest merge;
  merge.set_cf(kUsersCf);
  merge.set_key("k");
  merge.set_value("x");
  auto ctx = context();
  ASSERT_TRUE(gateway_->merge(ctx, merge).has_value());
  EXPECT_EQ(sleeps(), (std::vector<long>{50}));
  ASSERT_EQ(new_leader.received().size(), 1u);
  EXPECT_EQ(new_leader.received()[0].shard_epoch, 2u);
  EXPECT_EQ(new_leader.stored(10, kUsersCf, "k"), "x");
  EXPECT_FALSE(gateway_->pool().contains("http://" + nodes_[0]->address())) << "the old leader's client was evicted";
}

TEST_F(Routing, AStaleEpochIsRefusedByTheNodeAndRetried) {
  FakeNode& n = add_node(1);
  add_shard(10, "", "", 1, 1);
  n.set_epoch(10, 2);  // the node knows a newer placement than the replica
  std::atomic<int> refusals{0};
  // The script returns nullopt throughout, so the refusals are the node's own check of epoch 1
  // against 2. The first one leaves the catalogue as it is. During the second, the catalogue moves
  // to epoch 2, and the third request carries that and is accepted: three writes, with pauses of
  // 50 and 100.
  n.set_script([&](const Received& r) -> std::optional<grpc::Status> {
    if (r.shard_epoch == 1 && ++refusals == 2) set_shard(10, 1, 2, ShardStatus::Normal);
    return std::nullopt;
  });
  PutRequest put;
  put.set_cf(kUsersCf);
  put.set_key("k");
  put.set_value("v");
  auto ctx = context();
  ASSERT_TRUE(gateway_->put(ctx, put).has_value());
  EXPECT_EQ(n.count("batch_write"), 3u);
  EXPECT_EQ(sleeps(), (std::vector<long>{50, 100}));
}

TEST_F(Routing, TokenCheckComesFirst) {
  FakeNode& n = add_node(1);
  add_shard(10, "", "", 1);
  const auth::JwtAuth auth("s");
  gateway_->with_auth(auth);
  DeleteRequest del;
  del.set_cf(99);  // unknown, but the token is checked first
  auto ctx = context();
  auto refused = gateway_->delete_(ctx, del);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(refused.error().error_message(), "missing Authorization header");

  // The batch has no entries at all and is still refused for its missing token, so the check comes
  // before the contents are looked at.
  BatchWriteRequest empty_batch;
  EXPECT_EQ(gateway_->batch_write(ctx, empty_batch).error().error_message(), "missing Authorization header");

  auto token = auth.create_token("ann", "reader");
  ASSERT_TRUE(token.has_value());
  // Signed by the same JwtAuth that the gateway checks with. The family is now a known one, so the
  // delete can pass the token check and go on to the node.
  auto authorized = context({{"authorization", "Bearer " + *token}});
  del.set_cf(kUsersCf);
  del.set_key("k");
  ASSERT_TRUE(gateway_->delete_(authorized, del).has_value());
  // The one request is the authorized delete. Neither the refused delete nor the refused batch got
  // this far.
  ASSERT_EQ(n.received().size(), 1u);
  EXPECT_EQ(n.received()[0].metadata.count("authorization"), 0u) << "the client's token never reaches a node";

  // ping and get_node_stats answer on the spot, without a token.
  auto pong = gateway_->ping(ctx, PingRequest());
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->message(), "PONG (gateway)");
  // This method has no result to give here: the answer is UNIMPLEMENTED, with a text that names
  // where the figures are served instead. It uses the context without a token, so it would say
  // UNAUTHENTICATED if the check applied.
  auto stats = gateway_->get_node_stats(ctx, GetNodeStatsRequest());
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(stats.error().error_message(), "use /api/v1/admin/stats on the management API");
}

TEST_F(Routing, ClientWritesUnderReservedPrefixesAreRefused) {
  FakeNode& n = add_node(1);
  add_shard(10, "", "", 1);
  auto ctx = context();
  for (const std::string key : {"_raft/applied", "_redis/expiry/k", "_branch/1", "_causal/x"}) {
    PutRequest put;
    put.set_cf(kUsersCf);
    put.set_key(key);
    auto result = gateway_->put(ctx, put);
    ASSERT_FALSE(result.has_value()) << key;
    EXPECT_EQ(result.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_TRUE(result.error().error_message().starts_with("key \"" + key + "\" is under the reserved prefix"))
        << result.error().error_message();
    DeleteRequest del;
    del.set_cf(kUsersCf);
    del.set_key(key);
    EXPECT_FALSE(gateway_->delete_(ctx, del).has_value());
    BatchWriteRequest batch;
    batch.add_entries()->set_key("fine");
    // The reserved key is the second entry, after one that is fine. A check of the first entry
    // alone would let the batch through.
    batch.add_entries()->set_key(key);
    EXPECT_EQ(gateway_->batch_write(ctx, batch).error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  GetRequest get;
  get.set_cf(kUsersCf);
  get.set_key("_raft/applied");
  EXPECT_TRUE(gateway_->get(ctx, get).has_value()) << "reads are answered";
  // The single request is the get. The twelve writes above, three for each of four keys, were
  // refused in the gateway.
  EXPECT_EQ(n.received().size(), 1u);
}

// The same sizes as a storage node refuses, refused before any node is asked.
TEST_F(Routing, WritesADefaultClientCouldNotReadBackAreRefused) {
  FakeNode& n = add_node(1);
  add_shard(10, "", "", 1);
  auto ctx = context();
  const auto status_of = [](const auto& answer) { return answer ? grpc::Status::OK : answer.error(); };
  // Works for PutRequest, MergeRequest and WriteEntry alike because they share these three
  // setters. The message is taken by value, so each call fills a fresh one.
  const auto writing = [](auto message, const std::string& key, const std::string& value) {
    message.set_cf(kUsersCf);
    message.set_key(key);
    message.set_value(value);
    return message;
  };
  const std::vector<std::pair<std::string, std::function<grpc::Status(const std::string&, const std::string&)>>> writes = {
      {"put", [&](const std::string& key, const std::string& value) {
         return status_of(gateway_->put(ctx, writing(PutRequest(), key, value)));
       }},
      {"merge", [&](const std::string& key, const std::string& value) {
         return status_of(gateway_->merge(ctx, writing(MergeRequest(), key, value)));
       }},
      {"batch_write", [&](const std::string& key, const std::string& value) {
         // A valid entry comes first, then the tested key and value under two op values. The
         // limits must therefore be applied to each entry, not just the first, and not under one
         // op alone.
         BatchWriteRequest request;
         *request.add_entries() = writing(WriteEntry(), "small", "v");
         for (const int op : {0, 2}) {
           WriteEntry* entry = request.add_entries();
           *entry = writing(WriteEntry(), key, value);
           entry->set_op(op);
         }
         return status_of(gateway_->batch_write(ctx, request));
       }},
  };
  struct Case {
    std::size_t key_size;
    std::size_t value_size;
    std::string refusal;  // empty: sent to the node
  };
  // Both limits are inclusive: 1024 and 3932160 pass, one byte more is refused. 3932160 is 4 MiB
  // less 256 KiB, which leaves room for the key and the message around the value within gRPC's
  // default of 4194304 bytes.
  const Case cases[] = {
      {1024, 3932160, ""},
      {1025, 0, "key of 1025 bytes exceeds the limit of 1024 bytes"},
      {1, 3932161, "value of 3932161 bytes exceeds the limit of 3932160 bytes"},
      {1, 5 << 20, "value of 5242880 bytes exceeds the limit of 3932160 bytes"},
  };
  for (const Case& c : cases) {
    for (const auto& [name, write] : writes) {
      SCOPED_TRACE(fmt::format("{}: key {} value {}", name, c.key_size, c.value_size));
      // The node's record grows over the cases, so each write is judged by the difference it
      // makes: one more request when accepted, none when refused.
      const std::size_t before = n.received().size();
      const grpc::Status written = write(std::string(c.key_size, 'k'), std::string(c.value_size, 'v'));
      if (c.refusal.empty()) {
        EXPECT_TRUE(written.ok()) << written.error_message();
        EXPECT_EQ(n.received().size(), before + 1);
      } else {
        EXPECT_EQ(written.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(written.error_message(), c.refusal);
        EXPECT_EQ(n.received().size(), before) << "a refused write reached a node";
      }
    }
  }
  // A longer key written before the limits existed can still be removed.
  DeleteRequest del;
  del.set_cf(kUsersCf);
  del.set_key(std::string(1025, 'k'));
  EXPECT_TRUE(gateway_->delete_(ctx, del).has_value());
}

TEST_F(Routing, ServedOverGrpc) {
  add_node(1);
  add_shard(10, "", "", 1);
  auto configured = grpc_service::configured_server();
  ASSERT_TRUE(configured.add_service(GatewayService::into_server(gateway_)));
  // Port 0 lets the system choose a free port; the client below asks the running server which one
  // it got.
  auto running = configured.start("127.0.0.1:0");
  ASSERT_TRUE(running.has_value());
  auto client = grpc_service::ZududOrClient::connect(fmt::format("http://127.0.0.1:{}", (*running)->port()));
  ASSERT_TRUE(client.has_value());
  BatchWriteRequest batch;  // beyond gRPC's default 4 MiB
  for (const std::string key : {"j", "k"}) {
    WriteEntry* entry = batch.add_entries();
    entry->set_cf(kUsersCf);
    entry->set_key(key);
    // Two values of 3145728 bytes make a batch of over 6 MiB, beyond the 4 MiB default, while each
    // value alone stays within the value limit and can be read back in one answer.
    entry->set_value(std::string(3 << 20, 'v'));
  }
  ASSERT_TRUE(client->batch_write(batch).has_value());
  GetRequest get;
  get.set_cf(kUsersCf);
  get.set_key("k");
  auto got = client->get(get);
  ASSERT_TRUE(got.has_value()) << got.error().error_message();
  EXPECT_EQ(got->value().size(), std::size_t{3 << 20});
  EXPECT_EQ(client->ping(PingRequest())->message(), "PONG (gateway)");
  // The point methods are served without a pool thread: their refusals reach the client alike.
  PutRequest reserved;
  reserved.set_cf(kUsersCf);
  reserved.set_key("_raft/x");
  reserved.set_value("v");
  // Goes through a real server and client, so it also shows that a refusal's code and text survive
  // the trip unchanged.
  const auto refused = client->put(reserved);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(refused.error().error_message().starts_with("key \"_raft/x\" is under the reserved prefix"))
      << refused.error().error_message();
  // Reuses the earlier get with an unknown family. The remote client sees the same code and
  // wording as a direct call to resolve_leader gives.
  get.set_cf(99);
  const auto unknown = client->get(get);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(unknown.error().error_message(), "unknown column family id 99");
  (*running)->shutdown();
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing

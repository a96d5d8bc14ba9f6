// batch_write: one shard's batch goes whole; a batch over several shards is split per shard.
#include <gtest/gtest.h>

#include "common/sized_batch.h"
#include "gateway/gateway_fixture.h"
#include "raft/limits.h"

namespace zududor::network::gateway_service::testing {
namespace {

// Two shards split the users family at "m": shard 10 below it, led by node 1 at epoch 3, and shard
// 11 from there up, led by node 2 at epoch 5. Nodes are indexed from zero, so node(0) is node 1
// and node(1) is node 2.
class BatchWrite : public GatewayFixture {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the nodes and shards are added to the state it
    // prepares.
    GatewayFixture::SetUp();
    add_node(1);
    add_node(2);
    add_shard(10, "", "m", 1, 3);
    add_shard(11, "m", "", 2, 5);
  }
  static BatchWriteRequest batch(const std::vector<std::string>& keys) {
    BatchWriteRequest out;
    for (const auto& key : keys) {
      WriteEntry* e = out.add_entries();
      e->set_cf(kUsersCf);
      e->set_key(key);
      e->set_value("v-" + key);
    }
    // No shard has this id or epoch. A node that receives them shows that the gateway passed the
    // client's values on instead of filling in its own.
    out.set_shard_id(12345);
    out.set_shard_epoch(999);
    return out;
  }
};

TEST_F(BatchWrite, EmptyBatchIsRefusedWithoutRouting) {
  auto ctx = context();
  auto result = gateway_->batch_write(ctx, BatchWriteRequest());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(result.error().error_message(), "batch_write: empty entries");
}

TEST_F(BatchWrite, OneShardsBatchGoesWholeWithTheGatewaysShardAndEpoch) {
  auto ctx = context();
  auto request = batch({"b", "a", "c"});
  request.mutable_entries(1)->set_op(1);  // a delete, passed on as it is
  ASSERT_TRUE(gateway_->batch_write(ctx, request).has_value());
  const auto got = node(0).received();
  ASSERT_EQ(got.size(), 1u);
  // The whole batch arrives as one call with its entries in the client's order, not sorted by key.
  EXPECT_EQ(got[0].detail, "b,a,c");
  EXPECT_EQ(got[0].shard_id, 10u);
  EXPECT_EQ(got[0].shard_epoch, 3u);
  EXPECT_EQ(node(0).stored(10, kUsersCf, "b"), "v-b");
  // The entry for "a" still carries the value "v-a", but as a delete it must leave nothing stored.
  EXPECT_FALSE(node(0).stored(10, kUsersCf, "a").has_value());
  EXPECT_TRUE(node(1).received().empty());
}

TEST_F(BatchWrite, AMultiShardBatchIsSplitPerShardInClientOrder) {
  auto ctx = context();
  // Shard 11 gets x and y, shard 10 gets a and b. The entries alternate between shards, so
  // grouping only neighbouring entries would produce four calls instead of two.
  ASSERT_TRUE(gateway_->batch_write(ctx, batch({"x", "a", "y", "b"})).has_value());
  const auto first = node(1).received();
  const auto second = node(0).received();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].detail, "x,y");
  EXPECT_EQ(first[0].shard_id, 11u);
  EXPECT_EQ(first[0].shard_epoch, 5u);
  EXPECT_EQ(second[0].detail, "a,b");
  EXPECT_EQ(second[0].shard_id, 10u);
  for (const std::string key : {"x", "y"}) EXPECT_EQ(node(1).stored(11, kUsersCf, key), "v-" + key);
  for (const std::string key : {"a", "b"}) EXPECT_EQ(node(0).stored(10, kUsersCf, key), "v-" + key);
}

TEST_F(BatchWrite, AFailedPartLeavesEarlierPartsAndSaysSo) {
  node(0).set_script([](const Received&) { return std::optional(grpc::Status(grpc::StatusCode::INTERNAL, "disk full")); });
  add_node(3);
  // This shard covers the whole key range of another family, which gives the batch a third part
  // that comes after the failing one.
  add_shard(12, "", "", 3, 1, metadata::ShardStatus::Normal, "cf_user");  // family 1
  // Parts go out in the order their shards first appear: x to shard 11 succeeds, a to shard 10
  // fails, and q to shard 12 is never tried. That is why the message counts 1 of 3 shards as
  // written.
  BatchWriteRequest request = batch({"x", "a"});
  WriteEntry* other = request.add_entries();
  other->set_cf(1);
  other->set_key("q");
  auto ctx = context();
  auto result = gateway_->batch_write(ctx, request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(result.error().error_message(),
            "batch_write: the batch spans 3 shards; the entries of 1 of them were written before the entries of shard 10 "
            "failed: disk full");
  EXPECT_EQ(node(1).stored(11, kUsersCf, "x"), "v-x");
  EXPECT_TRUE(node(2).received().empty()) << "parts after the failed one are not sent";

  // When the first part fails, nothing was written and its status comes back unchanged.
  auto first_fails = gateway_->batch_write(ctx, batch({"a", "x"}));
  ASSERT_FALSE(first_fails.has_value());
  EXPECT_EQ(first_fails.error().error_message(), "disk full");
}

TEST_F(BatchWrite, EveryEntryIsRoutedBeforeAnythingIsSent) {
  auto ctx = context();
  BatchWriteRequest request = batch({"x"});
  // The first entry can be routed, the second names an unknown family. Sending while routing would
  // already have written "x" before the error was found.
  request.add_entries()->set_cf(42);
  auto result = gateway_->batch_write(ctx, request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(result.error().error_message(), "unknown column family id 42");

  state_.nodes.erase(1);
  // Erasing the node only edits the test's state; publishing is what lets the gateway see it.
  // Shard 10 then names a leader with no known address, while "x" could still be delivered.
  publish();
  result = gateway_->batch_write(ctx, batch({"x", "a"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_message(), "leader node 1 not yet registered");
  // These two checks cover both calls above, since the nodes keep a record of everything they
  // received.
  EXPECT_TRUE(node(0).received().empty());
  EXPECT_TRUE(node(1).received().empty());
}

// A part is weighed as its node weighs it: a put or a merge by its key and value, a delete by
// its key alone (its node drops a delete's value).
TEST_F(BatchWrite, APartTooLargeForOneRaftEntryRefusesTheBatchBeforeAnyPartIsSent) {
  using test_support::batch_of_entry_size;
  const std::size_t limit = raft::kMaxEntryBytes;
  // The text names limit + 1, so every refused case below must weigh exactly one byte too much.
  const std::string refusal = fmt::format(
      "batch_write: the entries for one shard take {} bytes as one write, more than the limit of {} bytes; split the "
      "batch",
      limit + 1, limit);
  struct Case {
    std::string name;
    BatchWriteRequest request;
    bool sent;
  };
  std::vector<Case> cases;
  cases.push_back({"the largest entry", batch_of_entry_size(kUsersCf, "a", limit), true});
  cases.push_back({"one byte more", batch_of_entry_size(kUsersCf, "a", limit + 1), false});
  {
    // The part for shard 11 comes first.
    BatchWriteRequest request = batch({"x"});
    request.MergeFrom(batch_of_entry_size(kUsersCf, "a", limit + 1));
    // Index 0 is "x", so index 3 is the third entry of the oversized part. The refusal keeps the
    // same byte count, which shows the merge is weighed like the put it replaces.
    request.mutable_entries(3)->set_op(2);  // a merge weighs as a put
    cases.push_back({"behind a small part", std::move(request), false});
  }
  {
    // A delete of the key "b" takes 13 + 1 bytes, whatever value the client gave it.
    BatchWriteRequest request = batch_of_entry_size(kUsersCf, "a", limit - 14);
    WriteEntry* del = request.add_entries();
    del->set_op(1);
    del->set_cf(kUsersCf);
    del->set_key("b");
    del->set_value(std::string(1000, 'v'));
    cases.push_back({"a delete's value", std::move(request), true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the same nodes and their records pile up, so each case compares against the
    // count taken just before its call.
    const std::size_t received = node(0).received().size() + node(1).received().size();
    auto ctx = context();
    auto result = gateway_->batch_write(ctx, c.request);
    if (c.sent) {
      ASSERT_TRUE(result.has_value()) << result.error().error_message();
      EXPECT_EQ(node(0).received().size(), received + 1);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(result.error().error_message(), refusal);
    EXPECT_EQ(node(0).received().size() + node(1).received().size(), received) << "no part is sent";
  }
}

TEST_F(BatchWrite, ARetriableRefusalResendsTheWholePart) {
  std::atomic<int> calls{0};
  node(1).set_script([&](const Received&) -> std::optional<grpc::Status> {
    // Only the first call is refused; returning nothing lets the node carry on as usual. The
    // counter is atomic so that the script may run on another thread than the test.
    if (calls++ == 0) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "shard moved: shard 11");
    return std::nullopt;
  });
  auto ctx = context();
  ASSERT_TRUE(gateway_->batch_write(ctx, batch({"x", "z"})).has_value());
  const auto got = node(1).received();
  // The refused attempt is recorded too, so one retry makes two calls, both with the full part,
  // and a single wait of 50 between them.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].detail, "x,z");
  EXPECT_EQ(got[1].detail, "x,z");
  EXPECT_EQ(sleeps(), (std::vector<long>{50}));
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing

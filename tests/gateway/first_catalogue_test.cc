// A gateway whose catalogue replica has not received a catalogue yet (it has just started)
// knows no shard and no node: the calls that route by column family wait for the first
// catalogue, and answer UNAVAILABLE when it does not come in time, never that a family or its
// shard does not exist, nor an empty listing.
#include <gtest/gtest.h>

#include <future>

#include "gateway/gateway_fixture.h"

namespace zududor::network::gateway_service::testing {
namespace {

constexpr std::uint32_t kUserCf = 1;  // a family of the initial catalogue
const std::string kAbsent = "the gateway has not received the catalogue yet; try again";

class FirstCatalogue : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    auto connected = metadata_client::MetadataClient::connect(catalogue_address());
    ASSERT_TRUE(connected.has_value());
    fresh_ = connected->client;
    starting_ = std::make_shared<GatewayService>(fresh_);
  }

  template <class Result>
  static std::string unavailable(const Result& result) {
    if (result.has_value()) return "answered";
    if (result.error().error_code() != grpc::StatusCode::UNAVAILABLE) return "not UNAVAILABLE: " + result.error().error_message();
    return result.error().error_message();
  }

  std::shared_ptr<metadata_client::MetadataClient> fresh_;  // never receives a catalogue by itself
  std::shared_ptr<GatewayService> starting_;
};

TEST_F(FirstCatalogue, CallsAnswerUnavailableWhenNoCatalogueCame) {
  starting_->set_catalogue_wait_for_testing(std::chrono::milliseconds(0));
  GatewayService& gateway = *starting_;
  auto ctx = context();
  PutRequest put;
  put.set_cf(kUserCf);
  put.set_key("k");
  GetRequest get;
  get.set_cf(kUserCf);
  DeleteRequest del;
  del.set_cf(kUserCf);
  MergeRequest merge;
  merge.set_cf(kUserCf);
  BatchWriteRequest batch;
  batch.add_entries()->set_cf(kUserCf);
  ScanRequest scan;
  scan.set_cf(kUserCf);
  DeleteByPrefixRequest prefix;
  prefix.set_cf(kUserCf);
  EXPECT_EQ(unavailable(gateway.put(ctx, put)), kAbsent);
  EXPECT_EQ(unavailable(gateway.get(ctx, get)), kAbsent);
  EXPECT_EQ(unavailable(gateway.delete_(ctx, del)), kAbsent);
  EXPECT_EQ(unavailable(gateway.merge(ctx, merge)), kAbsent);
  EXPECT_EQ(unavailable(gateway.batch_write(ctx, batch)), kAbsent);
  EXPECT_EQ(unavailable(gateway.scan(ctx, scan)), kAbsent) << "not an empty page";
  EXPECT_EQ(unavailable(gateway.delete_by_prefix(ctx, prefix)), kAbsent) << "not a count of 0";

  service::KvOps& kv = gateway;
  using Op = service::KvWrite::Op;
  EXPECT_EQ(kv.put(kUserCf, "k", "v").error(), kAbsent);
  EXPECT_EQ(kv.get(kUserCf, "k").error(), kAbsent);
  EXPECT_EQ(kv.scan(kUserCf, "", "", 0).error(), kAbsent);
  EXPECT_EQ(kv.get_many({{kUserCf, "k"}}).front().error(), kAbsent);
  EXPECT_EQ(kv.write_batch({{Op::Put, kUserCf, "k", "v"}}).front().error(), kAbsent);
  std::promise<service::KvBatchResults> started;
  kv.start_write_batch_and_get_many({{Op::Merge, kUserCf, "k", "v"}}, {{kUserCf, "k"}},
                                    [&](service::KvBatchResults results) { started.set_value(std::move(results)); });
  const auto [written, read] = started.get_future().get();
  EXPECT_EQ(written.front().error(), kAbsent);
  EXPECT_EQ(read.front().error(), kAbsent);
}

// A call made before the first catalogue is answered from it once it arrives.
TEST_F(FirstCatalogue, ACallWaitsForTheFirstCatalogue) {
  add_node(1);
  add_shard(10, "", "", 1, 1, metadata::ShardStatus::Normal, "cf_user");
  starting_->set_catalogue_wait_for_testing(std::chrono::minutes(1));
  service::KvOps& kv = *starting_;
  std::promise<service::KvBatchResults> started;
  kv.start_write_batch_and_get_many({{service::KvWrite::Op::Put, kUserCf, "k", "v"}}, {},
                                    [&](service::KvBatchResults results) { started.set_value(std::move(results)); });
  auto put = std::async(std::launch::async, [&] { return kv.put(kUserCf, "l", "w"); });

  fresh_->replica()->replace(state_, 1);
  const auto [written, read] = started.get_future().get();
  ASSERT_TRUE(written.front().has_value()) << written.front().error();
  const auto done = put.get();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(node(0).stored(10, kUserCf, "k"), "v");
  EXPECT_EQ(node(0).stored(10, kUserCf, "l"), "w");
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing

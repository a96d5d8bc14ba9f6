// Creating a column family over the management API is whole: the family with its first shard,
// or nothing, whatever the catalogue refuses on the way; and only under a name people can use.
// Dropping one never takes a built-in family.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/fake_cartograph.h"
#include "network/gateway_admin/handlers.h"

namespace zududor::network::gateway_admin {
namespace {

using gateway_service::testing::ServedCartograph;

// The management state over a catalogue client of `catalogue`, whose replica holds one
// registered node, or none (the client never subscribes: the node is all the handler reads).
MgmtState state_over(const ServedCartograph& catalogue, bool with_node = true) {
  MgmtState state;
  state.metadata = metadata_client::MetadataClient::connect(catalogue.url()).value().client;
  metadata::MetadataState replica;
  if (with_node) replica.nodes[1] = metadata::NodeInfo{1, "127.0.0.1:1", "127.0.0.1:2"};
  state.metadata->replica()->replace(std::move(replica), 1);
  state.jwt = std::make_shared<const auth::JwtAuth>("secret");
  return state;
}

TEST(CreateCf, TheFamilyExistsOnlyWithItsShard) {
  // The catalogue's leader stepped down before the change committed: what it did is unknown.
  const std::string lost = "leadership lost";
  const std::string refused = "propose_op rejected: " + lost;
  struct Case {
    std::string name;
    int shard_refusals;  // -1: every one
    bool drop_refused;
    int status;
    std::string body;  // the reply's text, or its start for a 200
    std::vector<std::string> proposed;
  };
  const std::string add = "AddColumnFamily", shard = "AddFamilyShard", drop = "DropColumnFamily";
  const Case cases[] = {
      {"whole", 0, false, 200, R"({"name":"whole")", {add, shard}},
      {"retried", 2, false, 200, R"({"name":"retried")", {add, shard, shard, shard}},
      {"undone", -1, false, 500,
       "column family 'undone' was not created: its shard could not be created: " + refused,
       {add, shard, shard, shard, shard, drop}},
      {"stranded", -1, true, 500,
       "column family 'stranded' was created without a shard, and removing it failed: " + refused +
           "; its shard could not be created: " + refused,
       {add, shard, shard, shard, shard, drop, drop, drop, drop}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedCartograph served;
    served.catalogue->refuse_named(shard, lost, c.shard_refusals);
    if (c.drop_refused) served.catalogue->refuse_named(drop, lost);
    const MgmtState state = state_over(served);
    Headers headers;
    headers.emplace("authorization", "Bearer " + state.jwt->create_token("root", "admin").value());
    const HttpReply reply = admin_create_cf(state, headers, CreateCfRequest{c.name});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_TRUE(reply.body.starts_with(c.body)) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
    std::vector<std::string> proposed;
    for (const metadata::MetadataOp& op : served.catalogue->proposals()) {
      proposed.emplace_back(op.name());
      if (const auto* d = op.get_if<metadata::ops::DropColumnFamily>()) EXPECT_EQ(d->name, c.name);
      if (const auto* s = op.get_if<metadata::ops::AddFamilyShard>()) EXPECT_EQ(s->cf, c.name);
    }
    EXPECT_EQ(proposed, c.proposed);
  }
}

TEST(CreateCf, TheCatalogueDecidesWhetherANodeTakesTheShard) {
  // The replica shows no node: it may not have loaded the catalogue yet, or lag behind it. The
  // catalogue, which knows its nodes, is asked for the shard all the same (and creates none
  // when it has no node); a family left without a shard while nodes exist takes no write.
  ServedCartograph served;
  const MgmtState state = state_over(served, /*with_node=*/false);
  Headers headers;
  headers.emplace("authorization", "Bearer " + state.jwt->create_token("root", "admin").value());
  const HttpReply reply = admin_create_cf(state, headers, CreateCfRequest{"fresh"});
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> proposed;
  for (const metadata::MetadataOp& op : served.catalogue->proposals()) proposed.emplace_back(op.name());
  EXPECT_EQ(proposed, (std::vector<std::string>{"AddColumnFamily", "AddFamilyShard"}));
}

TEST(CreateCf, NamesNoOneCouldUseAreRefusedBeforeAnythingIsProposed) {
  const std::string control = "column family name must not hold control characters (byte 0x{:02x} at offset {})";
  struct Case {
    std::string name;
    std::string refusal;  // empty: created
  };
  const Case cases[] = {
      {"", "column family name must not be empty"},
      {std::string("a\0b", 3), fmt::format(fmt::runtime(control), 0, 1)},
      {"line\n", fmt::format(fmt::runtime(control), 0x0a, 4)},
      {"\x1f", fmt::format(fmt::runtime(control), 0x1f, 0)},
      {"del\x7f", fmt::format(fmt::runtime(control), 0x7f, 3)},
      {std::string(256, 'x'), "column family name is 256 bytes long; at most 255 are allowed"},
      {std::string(255, 'x'), ""},
      {"x", ""},
      {"sp ace/dash-été_日本", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    ServedCartograph served;
    const MgmtState state = state_over(served);
    Headers headers;
    headers.emplace("authorization", "Bearer " + state.jwt->create_token("root", "admin").value());
    const HttpReply reply = admin_create_cf(state, headers, CreateCfRequest{c.name});
    if (c.refusal.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(served.catalogue->proposals().size(), 2u);
      continue;
    }
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.refusal);
    EXPECT_TRUE(served.catalogue->proposals().empty());
  }
  // The guard still answers first: a refused token is not told what is wrong with the name.
  ServedCartograph served;
  const HttpReply anonymous = admin_create_cf(state_over(served), Headers(), CreateCfRequest{""});
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
}

TEST(DropCf, BuiltInFamiliesStayAndOthersAreDropped) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::size_t proposed;
  };
  const Case cases[] = {
      {"cf_system", 400, "column family 'cf_system' is built in and cannot be dropped", 0},
      {"cf_user", 400, "column family 'cf_user' is built in and cannot be dropped", 0},
      {"orders", 204, "", 1},
      {"cf_user2", 204, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedCartograph served;
    const MgmtState state = state_over(served);
    Headers headers;
    headers.emplace("authorization", "Bearer " + state.jwt->create_token("root", "admin").value());
    const HttpReply reply = admin_drop_cf(state, headers, c.name);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    const std::vector<metadata::MetadataOp> proposals = served.catalogue->proposals();
    ASSERT_EQ(proposals.size(), c.proposed);
    if (c.proposed == 1) {
      const auto* dropped = proposals.front().get_if<metadata::ops::DropColumnFamily>();
      ASSERT_NE(dropped, nullptr);
      EXPECT_EQ(dropped->name, c.name);
    }
  }
  // Only an administrator learns that a family is built in.
  ServedCartograph served;
  EXPECT_EQ(admin_drop_cf(state_over(served), Headers(), "cf_system").status, 401);
}

}  // namespace
}  // namespace zududor::network::gateway_admin

// The library behind the `shardnode` program: its settings (DataServerOptions::from_env, the
// modes and every refusal), the statistics reporter against a catalogue served over gRPC, and
// the engine's shutdown, which must leave nothing following the catalogue.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cartograph/catalogue_fixture.h"
#include "db/db_test_util.h"
#include "engine/shard/shard_engine.h"
#include "fake_catalogue.h"
#include "network/metadata_client/metadata_client.h"
#include "network/shardnode/data_server_options.h"
#include "network/shardnode/node_stats_reporter.h"

namespace zududor::datanode_testing {
namespace {

using namespace std::chrono_literals;
using db::testing::wait_until;
using network::shardnode::ClusterMode;
using network::shardnode::DataServerOptions;
using network::shardnode::ShardMode;
using network::shardnode::StandaloneMode;

// Sets the node's variables for one case (the others unset) and restores them afterwards.
class NodeEnvironment {
 public:
  // Every name in kNames is cleared before the case's own values go in, so a variable set in the
  // developer's shell cannot change which mode is chosen. A key of `values` must also be listed in
  // kNames, otherwise the destructor would leave it set for the cases that follow.
  explicit NodeEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      // The old value is copied into a string before unsetenv, which may invalidate the pointer
      // getenv returned. A variable that was unset gets no entry and so stays unset afterwards,
      // while one that was set but empty is saved and comes back empty.
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    // An empty value still sets the variable, and the cases rely on that difference: META_SERVER
    // set to "" is refused, while an absent META_SERVER selects one of the other modes.
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Clearing comes first because saved_ holds only what existed before; a variable that the case
  // alone introduced would otherwise survive it.
  ~NodeEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Add each new variable that from_env reads to this list, or its value in the surrounding
  // environment will leak into the cases.
  static constexpr const char* kNames[] = {"HOME",         "META_SERVER", "DATA_NODE_ID", "DATA_ADDR",
                                           "RAFT_ADDR",    "RAFT_NODE_ID", "RAFT_PEERS",  "META_NODE_ID",
                                           "META_PEERS",   "DATA_ADVERTISE_ADDR", "RAFT_ADVERTISE_ADDR",
                                           "META_INITIAL_NODES"};
  // Holds only the variables that were set at construction, by name.
  std::map<std::string, std::string> saved_;
};

// Reads the options under exactly the variables in `env`. The result is complete before the
// environment is restored, so callers can inspect it afterwards, and several calls in one test do
// not affect each other.
std::expected<DataServerOptions, std::string> options_of(const std::map<std::string, std::string>& env,
                                                         const std::vector<std::string>& args = {}) {
  // The guard needs a name: an unnamed temporary would be destroyed at the end of this statement,
  // and from_env would then read the restored environment.
  NodeEnvironment scoped(env);
  return DataServerOptions::from_env(args);
}

// Keeps the order of config.peers, so a comparison with an expected list checks the order of the
// members as well as their ids and addresses.
std::vector<std::pair<std::uint64_t, std::string>> peers_of(const raft::RaftConfig& config) {
  std::vector<std::pair<std::uint64_t, std::string>> peers;
  for (const raft::PeerInfo& peer : config.peers) peers.emplace_back(peer.id, peer.addr);
  return peers;
}

// Neither META_SERVER nor RAFT_NODE_ID is set in these calls, which is what makes the mode
// standalone.
TEST(DataServerOptions, DirectoriesAndAddressesDefault) {
  auto home = options_of({{"HOME", "/home/u"}});
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(home->data_dir, "/home/u/.zududor/data");
  EXPECT_EQ(home->listen_addr, "0.0.0.0:7379");
  EXPECT_TRUE(std::holds_alternative<StandaloneMode>(home->mode));

  auto no_home = options_of({});
  ASSERT_TRUE(no_home) << no_home.error();
  EXPECT_EQ(no_home->data_dir, "/tmp/.zududor/data");

  // Arguments after the second are ignored, and none is an option.
  auto args = options_of({{"HOME", "/home/u"}}, {"--srv", "127.0.0.1:9000", "extra"});
  ASSERT_TRUE(args) << args.error();
  // The arguments are purely positional: "--srv" looks like an option but is taken as the data
  // directory, because it comes first.
  EXPECT_EQ(args->data_dir, "--srv");
  EXPECT_EQ(args->listen_addr, "127.0.0.1:9000");
}

TEST(DataServerOptions, ShardModeDerivesWhatItListensOnAndAnnounces) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    // 1 when DATA_NODE_ID is unset; a leading plus is accepted, so "+7" gives 7.
    std::uint64_t node_id;
    std::string data_addr;
    std::uint16_t data_port;
    std::string raft_listen;
    std::string announced_raft;
  };
  const std::string meta = "http://127.0.0.1:8379";
  const std::vector<Case> cases = {
      {{{"META_SERVER", meta}}, {}, 1, "127.0.0.1:7379", 7379, "0.0.0.0:7380", "127.0.0.1:7380"},
      // The Raft variables do not matter in shard mode, even malformed.
      {{{"META_SERVER", meta}, {"RAFT_NODE_ID", "x"}, {"RAFT_PEERS", "junk"}},
       {},
       1,
       "127.0.0.1:7379",
       7379,
       "0.0.0.0:7380",
       "127.0.0.1:7380"},
      {{{"META_SERVER", meta}}, {"/d", "0.0.0.0:9000"}, 1, "127.0.0.1:9000", 9000, "0.0.0.0:7380", "127.0.0.1:7380"},
      {{{"META_SERVER", meta}, {"DATA_NODE_ID", "+7"}, {"DATA_ADDR", "10.0.0.5:7400"}},
       {},
       7,
       "10.0.0.5:7400",
       7400,
       "0.0.0.0:7380",
       "10.0.0.5:7380"},
      {{{"META_SERVER", meta}, {"DATA_ADDR", "http://10.0.0.5:7400"}},
       {},
       1,
       "http://10.0.0.5:7400",
       7400,
       "0.0.0.0:7380",
       "10.0.0.5:7380"},
      {{{"META_SERVER", meta}, {"DATA_ADDR", "HTTPS://[::1]:7500"}},
       {},
       1,
       "HTTPS://[::1]:7500",
       7500,
       "0.0.0.0:7380",
       "[::1]:7380"},
      // A host name is announced as written, and its port is the one served.
      {{{"META_SERVER", meta}, {"DATA_ADDR", "node-a:7400"}, {"RAFT_ADDR", "127.0.0.1:7390"}},
       {},
       1,
       "node-a:7400",
       7400,
       "127.0.0.1:7390",
       "127.0.0.1:7390"},
      {{{"META_SERVER", meta}, {"DATA_ADDR", "node-a:7400"}},
       {},
       1,
       "node-a:7400",
       7400,
       "0.0.0.0:7380",
       "node-a:7380"},
      // An explicit listen address whose port the data address shares.
      {{{"META_SERVER", meta}, {"DATA_ADDR", "10.0.0.5:9000"}},
       {"/d", "0.0.0.0:9000"},
       1,
       "10.0.0.5:9000",
       9000,
       "0.0.0.0:7380",
       "10.0.0.5:7380"},
  };
  for (const Case& c : cases) {
    auto options = options_of(c.env, c.args);
    ASSERT_TRUE(options) << options.error();
    // Must be an ASSERT: std::get on the next line throws if the variant holds another mode.
    ASSERT_TRUE(std::holds_alternative<ShardMode>(options->mode)) << c.data_addr;
    const auto& mode = std::get<ShardMode>(options->mode);
    EXPECT_EQ(mode.node_id, c.node_id);
    EXPECT_EQ(mode.meta_server, meta);
    EXPECT_EQ(mode.data_addr, c.data_addr);
    EXPECT_EQ(mode.data_listen.to_string(), fmt::format("0.0.0.0:{}", c.data_port)) << c.data_addr;
    EXPECT_EQ(mode.raft_listen.to_string(), c.raft_listen) << c.data_addr;
    EXPECT_EQ(mode.announced_raft_addr, c.announced_raft) << c.data_addr;
    // No row sets DATA_ADVERTISE_ADDR, so the announced address equals the data address, including
    // any scheme.
    EXPECT_EQ(mode.announced_data_addr, c.data_addr);
  }
}

// Catalogue members listed, and addresses announced in place of those the node listens on.
TEST(DataServerOptions, ShardModeMembersAndAdvertisedAddresses) {
  const std::string members = "http://10.0.0.1:8379, http://10.0.0.2:8379,http://10.0.0.3:8379";
  // The four addresses use four different ports, so an announced address mistaken for a listening
  // one fails a check below.
  auto options = options_of({{"META_SERVER", members},
                             {"DATA_ADDR", "127.0.0.1:7400"},
                             {"RAFT_ADDR", "0.0.0.0:7401"},
                             {"DATA_ADVERTISE_ADDR", "127.0.0.1:17400"},
                             {"RAFT_ADVERTISE_ADDR", "proxy-host:17401"}});
  ASSERT_TRUE(options) << options.error();
  const auto& mode = std::get<ShardMode>(options->mode);
  // The list is kept exactly as written, including the space after the first comma, although that
  // space is tolerated when the members are checked.
  EXPECT_EQ(mode.meta_server, members);
  EXPECT_EQ(mode.data_addr, "127.0.0.1:7400");
  // The port comes from DATA_ADDR, 7400, and not from the advertised 17400. The agreement required
  // between listening and announced ports therefore does not extend to an advertised address.
  EXPECT_EQ(mode.data_listen.to_string(), "0.0.0.0:7400");
  EXPECT_EQ(mode.raft_listen.to_string(), "0.0.0.0:7401");
  EXPECT_EQ(mode.announced_data_addr, "127.0.0.1:17400");
  EXPECT_EQ(mode.announced_raft_addr, "proxy-host:17401");

  struct Refused {
    std::map<std::string, std::string> env;
    std::string error;
  };
  // The first member is well formed in each row, so the list rows show that later members are
  // checked too. An empty element is refused in the middle and at the end alike, whereas
  // RAFT_PEERS skips blank elements.
  const std::vector<Refused> refused = {
      {{{"META_SERVER", "http://a:1,127.0.0.1:8379"}}, "invalid META_SERVER: \"127.0.0.1:8379\" is not http://host:port"},
      {{{"META_SERVER", "http://a:1,,http://b:2"}}, "invalid META_SERVER: \"\": empty string"},
      {{{"META_SERVER", "http://a:1,"}}, "invalid META_SERVER: \"\": empty string"},
      {{{"META_SERVER", "http://a:1"}, {"DATA_ADVERTISE_ADDR", "0.0.0.0:1"}},
       "invalid DATA_ADVERTISE_ADDR: \"0.0.0.0:1\": it announces the unspecified address 0.0.0.0, which other nodes "
       "cannot reach"},
      {{{"META_SERVER", "http://a:1"}, {"RAFT_ADVERTISE_ADDR", "proxy"}},
       "invalid RAFT_ADVERTISE_ADDR: \"proxy\": it names no port"},
  };
  for (const Refused& c : refused) {
    auto refusal = options_of(c.env);
    ASSERT_FALSE(refusal) << c.error;
    EXPECT_EQ(refusal.error(), c.error);
  }
}

// RAFT_NODE_ID without META_SERVER selects cluster mode. With no RAFT_PEERS the group consists of
// this node alone, at its listen address.
TEST(DataServerOptions, ClusterModeGroups) {
  auto alone = options_of({{"RAFT_NODE_ID", "2"}}, {"/d", "10.0.0.2:7379"});
  ASSERT_TRUE(alone) << alone.error();
  ASSERT_TRUE(std::holds_alternative<ClusterMode>(alone->mode));
  // A reference into `alone`, which has to stay alive and unchanged because the last check of the
  // test reads it again.
  const auto& single = std::get<ClusterMode>(alone->mode);
  EXPECT_EQ(single.raft_config.node_id, 2u);
  EXPECT_EQ(peers_of(single.raft_config), (std::vector<std::pair<std::uint64_t, std::string>>{{2, "10.0.0.2:7379"}}));
  EXPECT_FALSE(single.raft_config.wal_path.has_value());
  EXPECT_FALSE(single.meta_raft_config.has_value());

  // The blank element and the trailing comma in RAFT_PEERS are skipped, leaving two peers.
  // META_PEERS is unset, so the catalogue group is this node alone, under its own id 5 rather than
  // the Raft id 1, at the same listen address.
  auto listed = options_of({{"RAFT_NODE_ID", "1"},
                            {"RAFT_PEERS", "1@10.0.0.1:7379, ,2@10.0.0.2:7379,"},
                            {"META_NODE_ID", "5"},
                            {"META_INITIAL_NODES", "+3"}},
                           {"/d", "10.0.0.1:7379"});
  ASSERT_TRUE(listed) << listed.error();
  const auto& cluster = std::get<ClusterMode>(listed->mode);
  EXPECT_EQ(peers_of(cluster.raft_config),
            (std::vector<std::pair<std::uint64_t, std::string>>{{1, "10.0.0.1:7379"}, {2, "10.0.0.2:7379"}}));
  ASSERT_TRUE(cluster.meta_raft_config.has_value());
  EXPECT_EQ(cluster.meta_raft_config->node_id, 5u);
  EXPECT_EQ(peers_of(*cluster.meta_raft_config),
            (std::vector<std::pair<std::uint64_t, std::string>>{{5, "10.0.0.1:7379"}}));
  EXPECT_EQ(cluster.meta_initial_nodes, 3u);
  // The first call set no META_INITIAL_NODES, so it shows the default of 1 beside the 3 read from
  // "+3".
  EXPECT_EQ(single.meta_initial_nodes, 1u);
}

// Every setting a node cannot work with is refused with a message naming it; none falls back
// to another mode or to a default.
TEST(DataServerOptions, RefusalsNameTheSetting) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    // Compared as a whole, so a change to the wording of a refusal has to be made here too.
    std::string error;
  };
  const std::string meta = "http://127.0.0.1:8379";
  const std::string not_a_number = " is not an unsigned 64-bit decimal number";
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold. An empty
  // RAFT_PEERS counts as a list that lacks the node and is refused, unlike an unset one, which
  // makes a group of one.
  const std::vector<Case> cases = {
      {{{"META_SERVER", meta}, {"DATA_NODE_ID", "-7"}}, {}, "invalid DATA_NODE_ID: \"-7\"" + not_a_number},
      {{{"META_SERVER", meta}, {"DATA_NODE_ID", "7 "}}, {}, "invalid DATA_NODE_ID: \"7 \"" + not_a_number},
      {{{"META_SERVER", meta}, {"DATA_NODE_ID", "0x7"}}, {}, "invalid DATA_NODE_ID: \"0x7\"" + not_a_number},
      {{{"META_SERVER", meta}, {"DATA_NODE_ID", ""}}, {}, "invalid DATA_NODE_ID: \"\"" + not_a_number},
      {{{"META_SERVER", meta}, {"DATA_NODE_ID", "18446744073709551616"}},
       {},
       "invalid DATA_NODE_ID: \"18446744073709551616\"" + not_a_number},
      {{{"RAFT_NODE_ID", "abc"}}, {}, "invalid RAFT_NODE_ID: \"abc\"" + not_a_number},
      {{{"RAFT_NODE_ID", "1"}, {"META_NODE_ID", "x"}}, {}, "invalid META_NODE_ID: \"x\"" + not_a_number},
      {{{"META_NODE_ID", "5"}},
       {},
       "invalid META_NODE_ID: a catalogue group is hosted only in cluster mode (RAFT_NODE_ID)"},
      {{{"RAFT_NODE_ID", "1"}, {"RAFT_PEERS", ""}}, {}, "invalid RAFT_PEERS: node id 1 is not in the peer list"},
      {{{"RAFT_NODE_ID", "1"}, {"RAFT_PEERS", "1@a:1,7"}}, {}, "invalid RAFT_PEERS: missing address in '7'"},
      {{{"RAFT_NODE_ID", "1"}, {"RAFT_PEERS", "1@a:1,x@b:2"}}, {}, "invalid RAFT_PEERS: invalid peer id in 'x@b:2'"},
      {{{"RAFT_NODE_ID", "1"}, {"META_NODE_ID", "1"}, {"META_PEERS", "2@a:1"}},
       {},
       "invalid META_PEERS: node id 1 is not in the peer list"},
      {{{"RAFT_NODE_ID", "1"}, {"META_NODE_ID", "1"}, {"META_INITIAL_NODES", "0"}},
       {},
       "invalid META_INITIAL_NODES: \"0\" is not a positive decimal number"},
      {{}, {"/d", "localhost:7379"}, "invalid listen address \"localhost:7379\": invalid socket address syntax"},
      {{{"RAFT_NODE_ID", "1"}}, {"/d", "node:1"}, "invalid listen address \"node:1\": invalid socket address syntax"},
      {{{"META_SERVER", ""}}, {}, "invalid META_SERVER: empty; set it to http://host:port of the catalogue"},
      {{{"META_SERVER", "127.0.0.1:8379"}}, {}, "invalid META_SERVER: \"127.0.0.1:8379\" is not http://host:port"},
      {{{"META_SERVER", "http://a b:1"}}, {}, "invalid META_SERVER: \"http://a b:1\": invalid uri character"},
      {{{"META_SERVER", meta}, {"RAFT_ADDR", "localhost:7380"}},
       {},
       "invalid RAFT_ADDR: \"localhost:7380\": invalid socket address syntax"},
      {{{"META_SERVER", meta}}, {"", "0.0.0.0:1"}, "invalid data directory: the first argument is empty"},
  };
  for (const Case& c : cases) {
    auto options = options_of(c.env, c.args);
    ASSERT_FALSE(options) << c.error;
    EXPECT_EQ(options.error(), c.error);
  }

  // The data address other nodes are told to use.
  struct DataCase {
    std::string data_addr;  // empty: unset
    std::vector<std::string> args;
    // Only the reason, looked for anywhere in the message; the prefix naming DATA_ADDR is checked
    // separately.
    std::string because;
  };
  const std::vector<DataCase> data_cases = {
      {"0.0.0.0:7400", {}, "it announces the unspecified address 0.0.0.0, which other nodes cannot reach"},
      {"http://0.0.0.0:7400", {}, "it announces the unspecified address 0.0.0.0, which other nodes cannot reach"},
      {"[::]:7400", {}, "it announces the unspecified address ::, which other nodes cannot reach"},
      {"", {"/d", "[::]:7379"}, "it announces the unspecified address ::, which other nodes cannot reach"},
      {"node-a", {}, "it names no port"},
      {"node-a:0", {}, "its port is not a number from 1 to 65535"},
      {"10.0.0.5:7400/", {}, "its port is not a number from 1 to 65535"},
      {"10.0.0.5:70000", {}, "its port is not a number from 1 to 65535"},
      {"no de:7400", {}, "its host is neither an IP address nor a host name"},
      {":7400", {}, "its host is neither an IP address nor a host name"},
  };
  for (const DataCase& c : data_cases) {
    std::map<std::string, std::string> env{{"META_SERVER", meta}};
    if (!c.data_addr.empty()) env["DATA_ADDR"] = c.data_addr;
    auto options = options_of(env, c.args);
    ASSERT_FALSE(options) << c.data_addr;
    EXPECT_TRUE(options.error().starts_with("invalid DATA_ADDR: ")) << options.error();
    EXPECT_NE(options.error().find(c.because), std::string::npos) << options.error();
  }

  // A listen address given explicitly must agree with the port that is announced.
  auto mismatch = options_of({{"META_SERVER", meta}, {"DATA_ADDR", "10.0.0.5:7400"}}, {"/d", "0.0.0.0:9000"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(),
            "invalid DATA_ADDR: \"10.0.0.5:7400\" announces port 7400, but the listen address \"0.0.0.0:9000\" has "
            "port 9000; the data-plane server listens on the announced port");
}

// The reporter sends the engine's statistics to the catalogue on its own client, every
// interval, and stops at once however long its interval.
TEST(NodeStatsReporter, ReportsOpenShardsAndStopsAtOnce) {
  // Two catalogues take part: this one is served over gRPC and receives the statistics, while the
  // fake one below tells the engine which shards it holds.
  cartograph_testing::CatalogueMember member({});
  ASSERT_TRUE(member.wait_leader());
  auto catalogue = std::make_shared<FakeCatalogue>();
  catalogue->add_node(1);
  catalogue->add_shard(3, {1});
  db::testing::TempDir dir;
  // The engine's id 1 matches the replica of shard 3. start() is not called in this test, so no
  // event loop is asked to open the shard.
  auto engine = engine::shard::ShardEngine::create(1, dir.path(), catalogue);
  auto client = network::metadata_client::MetadataClient::connect(member.address());
  ASSERT_TRUE(client) << client.error();
  {
    // The cycle opens the assigned shard and reports it with its column families.
    network::shardnode::NodeStatsReporter reporter(client->client, engine, 10ms);
    // Reports arrive asynchronously, so the test polls until the first one for node 1 is stored. A
    // timeout ends the test here, which keeps the dereference of `stats` below valid.
    ASSERT_TRUE(wait_until([&] { return member.manager().node_stats(1).has_value(); }));
  }
  const auto stats = member.manager().node_stats(1);
  ASSERT_EQ(stats->shard_stats.size(), 1u);
  EXPECT_EQ(stats->shard_stats[0].shard_id, 3u);
  std::vector<std::string> families;
  for (const auto& cf : stats->shard_stats[0].cf_stats) families.push_back(cf.cf_name);
  // Sorted so that the check does not depend on the order in which the families are reported.
  std::sort(families.begin(), families.end());
  // The shard record names cf_user alone, yet the report must list cf_system as well.
  EXPECT_EQ(families, (std::vector<std::string>{"cf_system", "cf_user"}));

  // With the default minute, stop() wakes the wait instead of sitting it out (the test's own
  // limit would end the run long before a minute).
  network::shardnode::NodeStatsReporter idle(client->client, engine);
  // The bound of 30 seconds is half the default interval: a stop that waited the interval out
  // would fail, while a slow machine still has ample room.
  const auto started = std::chrono::steady_clock::now();
  idle.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The idle reporter was given this engine and is already stopped by now, so no report cycle
  // overlaps the shutdown.
  engine->shutdown();
}

// After shutdown nothing follows the catalogue: a shard assigned later is not reopened.
TEST(ShardEngineShutdown, StopsFollowingTheCatalogueBeforeClosingShards) {
  auto catalogue = std::make_shared<FakeCatalogue>();
  catalogue->add_node(1);
  db::testing::TempDir dir;
  auto engine = engine::shard::ShardEngine::create(1, dir.path(), catalogue);
  // The receiver is created before shard 3 is added, so the operation that creates the shard is
  // published while the engine is already subscribed.
  engine->start(catalogue->subscribe());
  catalogue->add_shard(3, {1});
  // The shard is opened in the background after the operation is published, hence the polling.
  ASSERT_TRUE(wait_until([&] { return engine->open_shard_ids() == std::vector<std::uint64_t>{3}; }));
  // Establishes that the engine holds the one receiver. Without this, the count of zero after
  // shutdown would also be met by an engine that had never followed the catalogue.
  ASSERT_EQ(catalogue->subscribers(), 1u);

  // The checks after this call do not poll, so shutdown() must return only once the receiver is
  // gone and the shards are closed.
  engine->shutdown();
  EXPECT_EQ(catalogue->subscribers(), 0u);  // the event loop has ended and dropped its receiver
  EXPECT_TRUE(engine->open_shard_ids().empty());
}

}  // namespace
}  // namespace zududor::datanode_testing

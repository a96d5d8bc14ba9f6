// Peer lists as the environment gives them, and the checks a group's settings must pass.
#include <gtest/gtest.h>

#include "raft/config.h"

namespace zududor::raft {
namespace {

using Peers = std::vector<PeerInfo>;

// Pins which peer lists and settings RaftConfig accepts, and the exact text of each refusal. A
// parse case holds the whole std::expected, so one comparison checks either the peers or the
// message. Parsing for a given node and validate report a missing node and a duplicate id in the
// same words.
struct ParseCase {
  std::string text;
  std::expected<Peers, std::string> expected;
};

TEST(RaftConfigTest, ParsePeers) {
  // Items are split at commas and blank ones are skipped. The first @ ends the id, so 1@a@b has
  // the address a@b, and an address may be empty. An id may start with a plus but not a minus, and
  // must fit in 64 bits: 18446744073709551615 is the largest, one more is refused. Messages quote
  // the item before trimming, hence the blank in ' 3'.
  const ParseCase cases[] = {
      {"1@127.0.0.1:7001, 2@127.0.0.1:7002", Peers{{1, "127.0.0.1:7001"}, {2, "127.0.0.1:7002"}}},
      {"1@a@b", Peers{{1, "a@b"}}},
      {"+5@x", Peers{{5, "x"}}},
      {"7@", Peers{{7, ""}}},
      {"", Peers{}},
      {" , ,", Peers{}},
      {"1@a,", Peers{{1, "a"}}},
      {"\u00A01@a\u3000", Peers{{1, "a"}}},  // Unicode blanks are trimmed too
      {"1 @a", std::unexpected("invalid peer id in '1 @a'")},
      {"1@a, 3", std::unexpected("missing address in ' 3'")},
      {"-5@x", std::unexpected("invalid peer id in '-5@x'")},
      {"@x", std::unexpected("invalid peer id in '@x'")},
      {"+@x", std::unexpected("invalid peer id in '+@x'")},
      {"a1@x", std::unexpected("invalid peer id in 'a1@x'")},
      {"18446744073709551616@x", std::unexpected("invalid peer id in '18446744073709551616@x'")},
      {"18446744073709551615@x", Peers{{18446744073709551615ull, "x"}}},
      {"1@a,x@b,3", std::unexpected("invalid peer id in 'x@b'")},  // the first failure ends the parse
      {"1@a, 2@b, 1@c", std::unexpected("duplicate peer id 1")},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(RaftConfig::parse_peers(c.text), c.expected) << c.text;
  }
}

TEST(RaftConfigTest, ParsePeersForANodeRequiresTheNode) {
  EXPECT_EQ(RaftConfig::parse_peers("1@a,2@b", 2), (Peers{{1, "a"}, {2, "b"}}));
  EXPECT_EQ(RaftConfig::parse_peers("1@a,2@b", 3), std::unexpected("node id 3 is not in the peer list"));
  // An empty list parses on its own but is refused once a node must be in it.
  EXPECT_EQ(RaftConfig::parse_peers("", 1), std::unexpected("node id 1 is not in the peer list"));
  EXPECT_EQ(RaftConfig::parse_peers("1@a,1@b", 1), std::unexpected("duplicate peer id 1"));
}

TEST(RaftConfigTest, DefaultsAndLookups) {
  const RaftConfig config;
  EXPECT_EQ(config.node_id, 1u);
  EXPECT_EQ(config.peers, (Peers{{1, "127.0.0.1:7379"}}));
  EXPECT_TRUE(config.remote_peer_ids().empty());
  EXPECT_EQ(config.peer_addr(2), std::nullopt);
  EXPECT_EQ(config.peer_addr(1), "127.0.0.1:7379");
  EXPECT_FALSE(config.wal_path.has_value());
  // The defaults form a valid group of one member, which the next test relies on when it spoils
  // one setting at a time.
  EXPECT_TRUE(config.validate());

  RaftConfig three;
  three.node_id = 2;
  three.peers = {{1, "a"}, {2, "b"}, {3, "c"}};
  // The node's own id, 2, is left out.
  EXPECT_EQ(three.remote_peer_ids(), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(wal_path_in("/data"), std::filesystem::path("/data/raft.wal"));
}

TEST(RaftConfigTest, ValidateRefusesGroupsThatCannotRun) {
  struct Case {
    std::function<void(RaftConfig&)> change;
    std::string error;
  };
  // Each change breaks one rule and leaves the others intact: the duplicate list still contains
  // node 1, and a minimum of 400 exceeds only the default maximum of 300. An empty list has no
  // message of its own; it fails as a missing node.
  const Case cases[] = {
      {[](RaftConfig& c) { c.node_id = 2; }, "node id 2 is not in the peer list"},
      {[](RaftConfig& c) { c.peers = {{1, "a"}, {1, "b"}}; }, "duplicate peer id 1"},
      {[](RaftConfig& c) { c.peers.clear(); }, "node id 1 is not in the peer list"},
      {[](RaftConfig& c) { c.election_timeout_min_ms = 400; }, "election timeout bounds out of order: 400 > 300"},
      {[](RaftConfig& c) { c.heartbeat_interval_ms = 0; }, "heartbeat interval must be above 0 ms"},
  };
  for (const Case& c : cases) {
    // A fresh configuration for each case keeps one change from leaking into the next.
    RaftConfig config;
    c.change(config);
    EXPECT_EQ(config.validate(), std::unexpected(c.error));
  }
}

}  // namespace
}  // namespace zududor::raft

// The Raft metrics of several groups in one process: each group's series stand apart, and a
// group that closes takes its series with it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core_harness.h"
#include "metrics/exposition.h"

namespace zududor::raft {
namespace {

using testing::Harness;

// A one-member group of node 41 (an id no other test of this binary uses) named `group`.
RaftConfig member_of(std::string group) {
  RaftConfig config;
  config.node_id = 41;
  config.peers = {PeerInfo{41, "127.0.0.1:1"}};
  config.metrics_group = std::move(group);
  return config;
}

// The scrape's lines of node 41, sorted.
std::vector<std::string> node_lines() {
  std::vector<std::string> lines;
  const std::string text = metrics::gather_metrics();
  for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    std::string line = text.substr(from, end - from);
    if (line.find("node_id=\"41\"") != std::string::npos) lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The series of one group of node 41, leading alone from the start (term 0), sorted.
std::vector<std::string> series_of(const std::string& group, int commit, int proposals) {
  const std::string labels = fmt::format("{{group=\"{}\",node_id=\"41\"", group);
  std::vector<std::string> lines = {
      fmt::format("zududor_raft_append_entries_sent_total{}}} 0", labels),
      fmt::format("zududor_raft_commit_index{}}} {}", labels, commit),
      fmt::format("zududor_raft_current_term{}}} 0", labels),
      fmt::format("zududor_raft_elections_total{}}} 0", labels),
      fmt::format("zududor_raft_is_leader{}}} 1", labels),
      fmt::format("zududor_raft_last_applied{}}} {}", labels, commit),
      fmt::format("zududor_raft_leader_changes_total{}}} 1", labels),
      fmt::format("zududor_raft_proposals_total{},status=\"accepted\"}} {}", labels, proposals),
      fmt::format("zududor_raft_proposals_total{},status=\"rejected\"}} 0", labels),
  };
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> both(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

TEST(RaftGroupMetrics, GroupsOfOneNodeShowApartAndAClosedGroupLeavesNoSeries) {
  std::optional<Harness> shard(member_of("shard-7"));
  Harness catalogue(member_of("catalogue"));
  for (int i = 0; i < 3; ++i) shard->propose("x");
  shard->drain();
  catalogue.propose("y");
  catalogue.drain();
  ASSERT_EQ(shard->core->state().commit_index, 3u);
  ASSERT_EQ(catalogue.core->state().commit_index, 1u);
  EXPECT_EQ(node_lines(), both(series_of("shard-7", 3, 3), series_of("catalogue", 1, 1)));

  // A second member of the same labels (a group opened again before the old core is gone)
  // keeps the series when the first one goes; the last one removes them.
  std::optional<Harness> reopened(member_of("shard-7"));
  reopened->drain();
  shard.reset();
  EXPECT_EQ(node_lines().size(), 2 * series_of("catalogue", 1, 1).size());
  reopened.reset();
  EXPECT_EQ(node_lines(), series_of("catalogue", 1, 1));
}

}  // namespace
}  // namespace zududor::raft

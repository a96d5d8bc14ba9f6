// The branch manager and the causal graph share one database on a node, and on a standalone
// node that database also holds the clients' keys. Step ids and branch ids both count from 1,
// the step contents and reverse edge records sit in the branch column family, and their keys
// begin with a step id: none of that may be taken for a branch's data, and no branch write
// may land on it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "agent/agent_test_util.h"
#include "agent/causal/causal_graph_manager.h"
#include "agent/fork/branch_keys.h"
#include "agent/fork/fork_manager.h"
#include "agent/prefix_scan.h"
#include "util/coding.h"

namespace zududor::agent {
namespace {

using causal::CausalEdgeType;
using causal::CausalGraphManager;
using fork::ForkManager;
using testing::error_of;
using testing::must;

// The column families a node opens the managers with.
constexpr std::uint32_t kSystemCf = 0;
constexpr std::uint32_t kUserCf = 1;

std::string be64(std::uint64_t v) {
  std::string out;
  coding::put_fixed64_be(out, v);
  return out;
}

std::string be32(std::uint32_t v) {
  std::string out;
  coding::put_fixed32_be(out, v);
  return out;
}

using CfKey = std::pair<std::uint32_t, std::string>;
using Records = std::map<CfKey, std::string>;
using Changes = std::map<CfKey, std::optional<std::string>>;  // nothing: the key was removed

// One database with both managers opened over it as a node opens them.
struct AgentDb {
  AgentDb() { open_managers(); }

  void restart() {
    forks.reset();
    graph.reset();
    db.reopen();
    open_managers();
  }

  // Every record of the two column families.
  Records records() {
    Records out;
    for (const std::uint32_t cf : {kSystemCf, kUserCf}) {
      must(for_each_with_prefix(*db.db(), cf, {}, [&](std::string_view key, std::string_view value) -> Status {
        out.emplace(CfKey(cf, key), value);
        return {};
      }));
    }
    return out;
  }

  // The key as read through the branch, "<absent>", or the error.
  std::string read(std::uint64_t branch, std::uint32_t cf, std::string_view key) {
    const auto got = forks->branch_get(branch, cf, key);
    if (!got) return got.error().debug();
    return got->value_or("<absent>");
  }

  // The branch's record as it is stored.
  std::string stored_record(std::uint64_t branch) {
    for (const BranchMeta& m : forks->list_branches()) {
      if (m.id == branch) return to_json(m);
    }
    throw std::runtime_error("branch not listed");
  }

  void open_managers() {
    forks = must(ForkManager::open(db.db(), kUserCf));
    graph = must(CausalGraphManager::open(db.db(), kSystemCf, kUserCf, kSystemCf, kUserCf));
  }

  testing::TestDb db;
  std::unique_ptr<ForkManager> forks;
  std::unique_ptr<CausalGraphManager> graph;
};

// What changed from `before` to `after`.
Changes changes(const Records& before, const Records& after) {
  Changes out;
  for (const auto& [key, value] : after) {
    const auto it = before.find(key);
    if (it == before.end() || it->second != value) out.emplace(key, value);
  }
  for (const auto& [key, value] : before) {
    if (!after.contains(key)) out.emplace(key, std::nullopt);
  }
  return out;
}

// A merge writes the branch's own keys and its record into the database, and nothing else,
// whatever else shares the branch's id.
TEST(SharedDatabaseTest, AMergeCopiesOnlyTheBranchsOwnWrites) {
  const std::string client_key = be64(1) + be32(kUserCf) + "c";  // laid out like a write of branch 1
  struct Neighbour {
    std::string_view what;
    std::function<void(AgentDb&)> add;
  };
  const Neighbour neighbours[] = {
      {"a step with the branch's id",
       [](AgentDb& a) { EXPECT_EQ(must(a.graph->add_step("a", StepType::Act, 0, "content", std::nullopt, "")), 1u); }},
      {"an open edge into the step with the branch's id",
       [](AgentDb& a) { must(a.graph->add_temporal_edge(5, 1, CausalEdgeType::Triggers, 100, 0, "props")); }},
      {"a client key that begins with the branch's id",
       [&](AgentDb& a) { must(a.db->put(kUserCf, client_key, std::string("\0client", 7))); }},
  };
  for (const Neighbour& n : neighbours) {
    SCOPED_TRACE(n.what);
    AgentDb a;
    n.add(a);
    must(a.db->put(kUserCf, "gone", "main"));
    ASSERT_EQ(must(a.forks->fork_from(0, "")), 1u);
    must(a.forks->branch_put(1, kUserCf, "k", "v"));
    must(a.forks->branch_delete(1, kUserCf, "gone"));

    const Records before = a.records();
    EXPECT_EQ(error_of(a.forks->merge_branch(1)), "ok");
    const Changes expected = {{{kUserCf, "k"}, "v"},
                              {{kUserCf, "gone"}, std::nullopt},
                              {{kSystemCf, fork::branch_meta_key(1)}, a.stored_record(1)}};
    EXPECT_EQ(changes(before, a.records()), expected);
  }
}

// Reads and writes through a branch address only the branch's own keys: records of the
// causal graph and client keys that look like branch data are neither read as the branch's
// values nor overwritten by them, and a discard changes nothing but the branch's record.
TEST(SharedDatabaseTest, ReadsWritesAndDiscardStayOffNeighbouringRecords) {
  const std::string edge_tail = be64(5) + be64(~std::uint64_t{100});  // reverse edge 5 -> 1 past its first 12 bytes
  const std::string client_key = be64(1) + be32(kUserCf) + "c";
  AgentDb a;
  must(a.graph->add_temporal_edge(5, 1, CausalEdgeType::Triggers, 100, 0, "props"));
  must(a.db->put(kUserCf, client_key, "client"));
  must(a.db->put(kUserCf, "c", "main"));
  must(a.db->put(kSystemCf, edge_tail, "main"));
  ASSERT_EQ(must(a.forks->fork_from(0, "")), 1u);

  EXPECT_EQ(a.read(1, kUserCf, "c"), "main");
  EXPECT_EQ(a.read(1, kSystemCf, edge_tail), "main");

  const Records before = a.records();
  must(a.forks->branch_put(1, kUserCf, "c", "branch"));
  must(a.forks->branch_put(1, kSystemCf, edge_tail, "branch"));
  must(a.forks->discard_branch(1));
  EXPECT_EQ(a.read(1, kUserCf, "c"), "branch");
  EXPECT_EQ(a.read(1, kSystemCf, edge_tail), "branch");
  const Changes changed = changes(before, a.records());
  EXPECT_EQ(changed.size(), 3u) << "two branch writes and the record";
  for (const auto& [key, value] : changed) {
    EXPECT_TRUE(!before.contains(key) || key == CfKey(kSystemCf, fork::branch_meta_key(1)))
        << "changed an existing record: cf " << key.first << " key " << ::testing::PrintToString(key.second);
  }

  a.restart();
  EXPECT_EQ(must(a.db->get(kUserCf, client_key)), "client");
  const std::vector<causal::EdgeRow> incoming = {{5, CausalEdgeType::Triggers, "props"}};
  EXPECT_EQ(a.graph->incoming_edges(1, std::nullopt), incoming) << "the edge's stored records are intact";
  EXPECT_EQ(a.read(1, kUserCf, "c"), "branch");
}

}  // namespace
}  // namespace zududor::agent

// Whole Raft groups of 3 and 5 members in the simulated cluster (sim_cluster.h): random
// schedules of partitions, message loss and delay, crashes and restarts from fixed seeds, and
// a few scenarios spelled out.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sim_cluster.h"
#include "util/logging/logging.h"

namespace zududor::raft::sim {
namespace {

using namespace std::chrono_literals;

bool stress() { return std::getenv("ZUDUDOR_STRESS") != nullptr; }

class QuietLogs : public ::testing::Environment {
 public:
  // Elections and compactions log at info level; thousands of schedules would drown the output.
  void SetUp() override {
    if (std::getenv("ZUDUDOR_LOG") == nullptr) logging::set_filter(logging::LevelFilter(logging::Level::Error));
  }
};
const auto* const kQuietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

struct ScheduleCase {
  std::size_t members;
  std::uint64_t ci_seeds;
  std::uint64_t stress_seeds;
};

class RandomSchedules : public ::testing::TestWithParam<ScheduleCase> {};

// Each seed: a few seconds of faults, proposals and reads, then healing; every property holds
// throughout, and the group ends with equal state machines holding every acknowledged write.
TEST_P(RandomSchedules, KeepEveryProperty) {
  const ScheduleCase c = GetParam();
  const std::uint64_t seeds = stress() ? c.stress_seeds : c.ci_seeds;
  std::size_t acknowledged = 0;
  std::size_t reads = 0;
  std::size_t from_lease = 0;
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    SimCluster cluster(SimOptions{.members = c.members, .seed = seed});
    cluster.run_random_schedule(stress() ? 8s : 3s);
    ASSERT_TRUE(cluster.converge(30s)) << *cluster.failure();
    acknowledged += cluster.acknowledged();
    reads += cluster.reads_answered();
    from_lease += cluster.reads_from_lease();
  }
  // The schedules must let work through, or they would prove nothing.
  EXPECT_GT(acknowledged, seeds * 20);
  EXPECT_GT(reads, seeds * 20);
  EXPECT_GT(from_lease, seeds * 5);  // reads that passed through a lease without the core
}

INSTANTIATE_TEST_SUITE_P(Members, RandomSchedules,
                         ::testing::Values(ScheduleCase{3, 400, 3000}, ScheduleCase{5, 200, 1500}),
                         [](const auto& info) { return std::to_string(info.param.members) + "Members"; });

std::uint64_t elect(SimCluster& cluster) {
  EXPECT_TRUE(cluster.run_until([&] { return cluster.leader().has_value(); }, 5s)) << cluster.failure().value_or("");
  return cluster.leader().value_or(0);
}

TEST(SimClusterTest, KilledLeaderIsReplacedWithinAFewElectionTimeoutsAndLosesNothing) {
  for (const std::size_t members : {3, 5}) {
    SimCluster cluster(SimOptions{.members = members, .seed = 7});
    const std::uint64_t first = elect(cluster);
    for (int i = 0; i < 50; ++i) cluster.propose(first);
    cluster.run_for(20ms);  // some acknowledged, some still in flight
    const std::size_t acknowledged = cluster.acknowledged();
    EXPECT_GT(acknowledged, 0u);
    cluster.crash(first);
    const auto killed_at = cluster.now();
    ASSERT_TRUE(cluster.run_until(
        [&] {
          const auto lead = cluster.leader();
          return lead && *lead != first;
        },
        3s));
    // Election timeouts are drawn from 150 to 300 ms.
    EXPECT_LT(cluster.now() - killed_at, 1200ms) << members;
    ASSERT_TRUE(cluster.converge(10s)) << *cluster.failure();
    EXPECT_GE(cluster.acknowledged(), acknowledged + 1);
  }
}

// A member cut off while the others compact their logs far past its last index still catches
// up after healing: no member compacts past what every member holds.
TEST(SimClusterTest, LaggingFollowerCatchesUpAfterTheOthersCompacted) {
  SimCluster cluster(SimOptions{.members = 3, .seed = 11, .snapshot_threshold = 20, .snapshot_keep_entries = 2});
  const std::uint64_t lead = elect(cluster);
  const std::uint64_t lagging = lead == 3 ? 2 : 3;
  for (int i = 0; i < 5; ++i) cluster.propose(lead);
  cluster.run_for(100ms);
  std::vector<int> groups(3, 0);
  groups[lagging - 1] = 1;
  cluster.partition(groups);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 10; ++i) cluster.propose(*cluster.leader());
    cluster.run_for(30ms);
  }
  ASSERT_GT(cluster.acknowledged(), 150u);
  const std::uint64_t lagging_last = cluster.core(lagging)->log().last_index();
  for (std::uint64_t id = 1; id <= 3; ++id) {
    if (id == lagging) continue;
    // Applied far past the threshold, yet the log still holds what the lagging member lacks.
    EXPECT_GT(cluster.core(id)->state().last_applied, lagging_last + 100);
    EXPECT_LE(cluster.core(id)->log().snapshot_index(), lagging_last) << id;
  }
  ASSERT_TRUE(cluster.converge(10s)) << *cluster.failure();
  // Once everyone holds everything, the logs are compacted again.
  for (int i = 0; i < 30; ++i) cluster.propose(*cluster.leader());
  cluster.run_for(300ms);
  for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_GT(cluster.core(id)->log().snapshot_index(), lagging_last) << id;
}

// A member whose folder was wiped while it helped commit entries must not then help a member
// that lacks them win an election: the committed entries would be replaced. Until the leader
// that holds them returns, no leader can be elected; then the wiped member catches up.
TEST(SimClusterTest, AWipedMemberDoesNotHelpElectALeaderMissingCommittedEntries) {
  SimCluster cluster(SimOptions{.members = 3, .seed = 5, .snapshot_threshold = 0});
  const std::uint64_t lead = elect(cluster);
  const std::uint64_t wiped = lead % 3 + 1;
  const std::uint64_t lagging = wiped % 3 + 1;
  for (int i = 0; i < 5; ++i) cluster.propose(lead);
  cluster.run_for(100ms);
  std::vector<int> groups(3, 0);
  groups[lagging - 1] = 1;
  cluster.partition(groups);
  const std::size_t before = cluster.acknowledged();
  for (int i = 0; i < 20; ++i) cluster.propose(lead);
  ASSERT_TRUE(cluster.run_until([&] { return cluster.acknowledged() == before + 20; }, 2s));

  cluster.wipe(wiped);
  cluster.crash(lead);
  cluster.heal();
  cluster.restart(wiped);
  cluster.run_for(3s);
  EXPECT_FALSE(cluster.leader().has_value()) << "member " << *cluster.leader() << " leads without entries it lacks";
  ASSERT_FALSE(cluster.failure()) << *cluster.failure();

  ASSERT_TRUE(cluster.converge(10s)) << *cluster.failure();
  EXPECT_EQ(cluster.applied(wiped), cluster.applied(lead));
}

// A leader cut off from the others still believes it leads. Until the others can elect
// another, its lease answers reads (no round gets through); then it answers none while the
// majority elects another and acknowledges new writes, which the majority's members read.
// Every answered read is checked against the writes acknowledged before it was made.
TEST(SimClusterTest, ACutOffLeaderReadsOnlyUntilAnotherCanBeElected) {
  SimCluster cluster(SimOptions{.members = 3, .seed = 3});
  const std::uint64_t old = elect(cluster);
  const std::uint64_t other = old == 1 ? 2 : 1;
  cluster.propose(old);  // committed: the old leader knows its commit index
  ASSERT_TRUE(cluster.run_until([&] { return cluster.acknowledged() == 1; }, 5s));
  std::vector<int> groups(3, 0);
  groups[old - 1] = 1;
  cluster.partition(groups);
  const auto cut = cluster.now();
  std::size_t from_lease = 0;
  while (cluster.leader().value_or(old) == old) {
    ASSERT_LT(cluster.now() - cut, 5s);
    const bool lease = cluster.core(old)->holds_lease();
    const std::size_t answered = cluster.reads_answered();
    cluster.read(old);
    cluster.run_for(5ms);
    if (cluster.reads_answered() > answered) {
      EXPECT_TRUE(lease);
      ++from_lease;
    }
  }
  EXPECT_GT(from_lease, 0u);
  // It ran out before the election (checked after every event, on each member's own clock).
  EXPECT_FALSE(cluster.core(old)->holds_lease());
  for (int i = 0; i < 5; ++i) cluster.propose(*cluster.leader());
  ASSERT_TRUE(cluster.run_until([&] { return cluster.acknowledged() == 6; }, 5s));
  ASSERT_EQ(cluster.core(old)->state().role, Role::Leader);
  const std::size_t before = cluster.reads_answered();
  cluster.read(old);
  cluster.read(other);
  cluster.run_for(1s);
  EXPECT_EQ(cluster.reads_answered(), before + 1);  // the majority's member's
  cluster.heal();
  cluster.run_for(1s);  // the old leader learns the new term and refuses its reads
  EXPECT_EQ(cluster.reads_answered(), before + 1);
  EXPECT_FALSE(cluster.failure()) << *cluster.failure();
}

// A follower cut off from the others for many election timeouts, or restarted while cut off,
// comes back as the leader's follower: it never raised its term, so the leader keeps its term
// and no election leaves the group without a leader.
TEST(SimClusterTest, AMemberCutOffComesBackWithoutUnseatingTheLeader) {
  for (const bool restarted : {false, true}) {
    SimCluster cluster(SimOptions{.members = 3, .seed = 9});
    const std::uint64_t lead = elect(cluster);
    cluster.run_for(300ms);
    const std::uint64_t term = cluster.core(lead)->state().current_term;
    const std::uint64_t away = lead % 3 + 1;
    std::vector<int> groups(3, 0);
    groups[away - 1] = 1;
    cluster.partition(groups);
    if (restarted) cluster.crash(away);
    cluster.run_for(1s);
    if (restarted) cluster.restart(away);
    cluster.run_for(1s);  // several election timeouts of the member alone
    cluster.heal();
    cluster.propose(lead);
    ASSERT_TRUE(cluster.run_until([&] { return cluster.acknowledged() == 1; }, 2s)) << restarted;
    cluster.run_for(500ms);
    EXPECT_EQ(cluster.leader(), lead) << restarted;
    EXPECT_EQ(cluster.core(lead)->state().current_term, term) << restarted;
    EXPECT_EQ(cluster.core(away)->state().current_term, term) << restarted;
    EXPECT_EQ(cluster.core(away)->state().leader_id, lead) << restarted;
    ASSERT_TRUE(cluster.converge(5s)) << *cluster.failure();
  }
}

// A schedule is a function of its seed, so a failing one replays from the seed it prints.
TEST(SimClusterTest, SameSeedSameRun) {
  auto run = [](std::uint64_t seed) {
    SimCluster cluster(SimOptions{.members = 3, .seed = seed});
    cluster.run_random_schedule(1s);
    EXPECT_TRUE(cluster.converge(20s)) << cluster.failure().value_or("");
    return std::make_pair(cluster.acknowledged(), cluster.applied(1));
  };
  EXPECT_EQ(run(5), run(5));
  EXPECT_NE(run(5), run(6));
}

}  // namespace
}  // namespace zududor::raft::sim

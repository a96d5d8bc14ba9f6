// The whole cluster under faults: the programs run as processes (cluster.h), clients work
// through the gateway (workload.h) while a schedule of faults strikes, then the links heal,
// every program runs again and the histories and the replicas are checked (history.h):
//   - no acknowledged write is lost and no read shows a value never written;
//   - each key's history is linearizable, and so is the agent state's compare-and-set
//     counter;
//   - no read shows part of a batch, and the batch keys end with one acknowledged batch;
//   - every replica of each shard holds the same entries, every catalogue member the same
//     catalogue.
//   - every acknowledged Redis SET, merged agent branch, vector put and graph edge is there
//     (each kind's histories checked as registers, and the edges as grow-only sets).
// The seed picks the victims of each fault and the clients' operations. The CI list covers
// every fault kind once and every workload kind under faults, each combination its own case.
// With ZUDUDOR_STRESS set, longer random schedules run too (the seed list from
// ZUDUDOR_CLUSTER_SEEDS, "1,2,3", when given). A failing schedule prints its seed, its faults
// and the history that breaks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "cluster/cluster.h"
#include "cluster/history.h"
#include "cluster/workload.h"

namespace zududor::cluster_testing {
namespace {

// How long a cluster has to serve again after a fault. Under a sanitizer every process runs
// several times slower, and beside the other tests of a parallel run its groups can go through
// many terms before one leader holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kRecovery{240};
#else
constexpr std::chrono::seconds kRecovery{60};
#endif

using namespace std::chrono_literals;

enum class Fault {
  kKillNode,             // kill -9 of a random storage node, then its restart
  kKillShardLeader,      // kill -9 of the node leading a random shard, then its restart
  kKillCatalogueLeader,  // kill -9 of the catalogue member that leads, then its restart
  kIsolateShardLeader,   // the node leading a shard cut off from its peers, then healed
  kIsolateCatalogueLeader,
  kSlowLink,             // every byte to a random node's shard Raft server 150 ms late
  kFullRestart,          // kill -9 of every program, then all started again
  kKillAgentNode,        // kill -9 of the node that keeps the agent state, then its restart
  kPauseRestartedReplica,  // a shard's follower killed, restarted, and stopped (SIGSTOP) once
                           // it has registered; the shard must serve while it is stopped
  kKillShardLeaderWithoutCatalogue,  // a shard's leader killed while two catalogue members are
                                     // down; the shard must serve again before they return
  kWipeNode,             // a node killed, its data folder removed, then started again
  kDamageCatalogueSnapshot,  // a catalogue member killed, its newest snapshot damaged, then
                             // started again
};
inline constexpr int kFaultKinds = 12;

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::kKillNode: return "kill-node";
    case Fault::kKillShardLeader: return "kill-shard-leader";
    case Fault::kKillCatalogueLeader: return "kill-catalogue-leader";
    case Fault::kIsolateShardLeader: return "isolate-shard-leader";
    case Fault::kIsolateCatalogueLeader: return "isolate-catalogue-leader";
    case Fault::kSlowLink: return "slow-link";
    case Fault::kFullRestart: return "full-restart";
    case Fault::kKillAgentNode: return "kill-agent-node";
    case Fault::kPauseRestartedReplica: return "pause-restarted-replica";
    case Fault::kKillShardLeaderWithoutCatalogue: return "kill-shard-leader-without-catalogue";
    case Fault::kWipeNode: return "wipe-node";
    case Fault::kDamageCatalogueSnapshot: return "damage-catalogue-snapshot";
  }
  return "?";
}

std::string node_name(std::uint64_t id) { return fmt::format("shardnode-{}", id); }

// Every program except `name`, plus it alone: the two sides of a partition.
std::vector<std::set<std::string>> isolate(const std::string& name) {
  std::set<std::string> rest;
  for (int i = 1; i <= kMembers; ++i) rest.insert(fmt::format("cartograph-{}", i));
  for (int i = 1; i <= kNodes; ++i) rest.insert(node_name(i));
  rest.erase(name);
  return {{name}, rest};
}

class Schedule {
 public:
  Schedule(std::uint64_t seed, std::vector<Fault> faults, unsigned kinds)
      : seed_(seed), faults_(std::move(faults)), kinds_(kinds), random_(seed) {}

  // Runs the schedule; "" when every check held, else the report of what broke.
  std::string run() {
    // The programs' folders and logs stay for a schedule that breaks.
    std::string pattern = (std::filesystem::temp_directory_path() / "zududor-cluster-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return "no temporary folder";
    dir_ = pattern;
    Cluster cluster(dir_);
    if (!cluster.start()) return report("the cluster did not start: " + cluster.failure(), cluster);
    Workload workload(cluster.gateway_port(), cluster.redis_port(), 4, seed_, kinds_);
    if (const std::string refused = workload.start(); !refused.empty()) {
      return report("the vector indexes or the graph could not be made: " + refused, cluster);
    }
    std::this_thread::sleep_for(1s);  // the workload's pace before the first fault, not a wait on state
    const auto began = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
    for (Fault fault : faults_) {
      log_ += fmt::format("{:.1f}s {} ", seconds(), fault_name(fault));
      std::string outcome = strike(fault, cluster);
      if (!outcome.empty()) {
        workload.stop();
        return report(outcome, cluster);
      }
      log_ += fmt::format(" (served again at {:.1f}s); ", seconds());
    }
    workload.stop();
    cluster.heal();
    if (!workload.final_reads(kRecovery)) {
      return report("these could not be read after healing: " + workload.unread(), cluster);
    }
    summary_ = workload.summary();

    std::string broken;
    for (const auto& [key, history] : workload.register_histories()) {
      const CheckResult result = check_register(history);
      if (result.verdict != Verdict::kLinearizable) {
        broken += fmt::format("register {:?} ({} operations) is not linearizable{}: {}\n", key, history.size(),
                              result.verdict == Verdict::kGaveUp ? " (the checker gave up)" : "",
                              result.explanation);
      }
    }
    for (const auto& [key, history] : workload.log_histories()) {
      const CheckResult result = check_append_log(history);
      if (result.verdict != Verdict::kLinearizable) {
        broken += fmt::format("append log {:?} ({} operations): {}\n", key, history.size(), result.explanation);
      }
    }
    for (const auto& [name, history] : workload.set_histories()) {
      const CheckResult result = check_grow_set(history);
      if (result.verdict != Verdict::kLinearizable) {
        broken += fmt::format("{} ({} operations): {}\n", name, history.size(), result.explanation);
      }
    }
    const CheckResult batches = check_batches(workload.batches(), workload.batch_reads(),
                                              workload.batch_final_state(), kBatchKeys.size());
    if (batches.verdict != Verdict::kLinearizable) broken += "batches: " + batches.explanation + "\n";
    if (const std::string replicas = cluster.check_replicas_equal(30s); !replicas.empty()) {
      broken += "replicas differ:\n" + replicas;
    }
    if (const std::string catalogues = cluster.check_catalogues_equal(30s); !catalogues.empty()) {
      broken += "catalogues differ:\n" + catalogues;
    }
    return broken.empty() ? "" : report(broken, cluster);
  }

  const std::string& summary() const { return summary_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& schedule() const { return log_; }

 private:
  // One fault: strikes, lets the workload run under it, ends it, and waits until the cluster
  // serves again.
  std::string strike(Fault fault, Cluster& cluster) {
    const auto hold = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(1500 + random_() % 1500)); };
    const std::uint64_t shard = kShards[random_() % kShards.size()].id;
    switch (fault) {
      case Fault::kKillNode: {
        const std::string victim = node_name(1 + random_() % kNodes);
        log_ += victim;
        cluster.kill(victim);
        hold();
        if (!cluster.restart(victim)) return cluster.failure();
        break;
      }
      case Fault::kKillShardLeader: {
        const std::uint64_t leader = cluster.shard_leader(shard);
        if (leader == 0) return fmt::format("shard {} has no leader in the catalogue", shard);
        log_ += node_name(leader);
        cluster.kill(node_name(leader));
        hold();
        if (!cluster.restart(node_name(leader))) return cluster.failure();
        break;
      }
      case Fault::kKillCatalogueLeader: {
        const std::string leader = cluster.catalogue_leader();
        if (leader.empty()) return "the catalogue has no leader";
        log_ += leader;
        cluster.kill(leader);
        hold();
        if (!cluster.restart(leader)) return cluster.failure();
        break;
      }
      case Fault::kIsolateShardLeader: {
        const std::uint64_t leader = cluster.shard_leader(shard);
        if (leader == 0) return fmt::format("shard {} has no leader in the catalogue", shard);
        log_ += node_name(leader);
        cluster.partition(isolate(node_name(leader)));
        hold();
        hold();
        log_ += fmt::format(" (shard {} led by node {} under the partition)", shard, cluster.shard_leader(shard));
        cluster.heal();
        break;
      }
      case Fault::kIsolateCatalogueLeader: {
        const std::string leader = cluster.catalogue_leader();
        if (leader.empty()) return "the catalogue has no leader";
        log_ += leader;
        cluster.partition(isolate(leader));
        hold();
        hold();
        log_ += fmt::format(" ({} leads under the partition)", cluster.catalogue_leader());
        cluster.heal();
        break;
      }
      case Fault::kSlowLink: {
        const std::string victim = node_name(1 + random_() % kNodes);
        log_ += victim;
        cluster.slow(victim, 150ms);
        hold();
        cluster.heal();
        break;
      }
      case Fault::kFullRestart:
        if (!cluster.full_restart()) return "the cluster did not come back after a full restart: " + cluster.failure();
        break;
      case Fault::kKillAgentNode: {
        std::string victim;
        if (!e2e::eventually([&] { return !(victim = cluster.agent_leader()).empty(); }, kRecovery)) {
          return "no node takes agent writes";
        }
        log_ += victim;
        cluster.kill(victim);
        hold();
        if (!cluster.restart(victim)) return cluster.failure();
        break;
      }
      case Fault::kPauseRestartedReplica: {
        const std::uint64_t leader = cluster.shard_leader(shard);
        if (leader == 0) return fmt::format("shard {} has no leader in the catalogue", shard);
        const std::string victim = node_name((leader + random_() % (kNodes - 1)) % kNodes + 1);
        log_ += fmt::format("{} (shard {} led by node {})", victim, shard, leader);
        cluster.kill(victim);
        hold();
        if (!cluster.restart(victim)) return cluster.failure();
        cluster.pause(victim);
        // Two of the three replicas run: every shard has a majority and must take writes.
        const bool served = e2e::eventually([&] { return cluster.serves_writes(); }, kRecovery);
        hold();
        cluster.resume(victim);
        if (!served) {
          return fmt::format("no write through the gateway succeeded within {} s while {}, a replica, was stopped",
                             kRecovery.count(), victim);
        }
        break;
      }
      case Fault::kKillShardLeaderWithoutCatalogue: {
        const std::uint64_t leader = cluster.shard_leader(shard);
        const std::string member = cluster.catalogue_leader();
        if (leader == 0 || member.empty()) return "the shard or the catalogue has no leader";
        const std::string other = fmt::format("cartograph-{}", (member.back() - '0') % kMembers + 1);
        log_ += fmt::format("{} with {} and {} down", node_name(leader), member, other);
        cluster.kill(member);
        cluster.kill(other);
        cluster.kill(node_name(leader));
        // The two nodes left elect a leader of the shard; the gateway must find it without
        // the catalogue, which cannot learn of it.
        const bool served = e2e::eventually([&] { return cluster.serves_writes(); }, kRecovery);
        hold();
        cluster.restart(member);
        cluster.restart(other);
        if (!cluster.restart(node_name(leader))) return cluster.failure();
        if (!served) {
          return fmt::format("no write through the gateway succeeded within {} s after shard {}'s leader was killed "
                             "while the catalogue had no majority",
                             kRecovery.count(), shard);
        }
        break;
      }
      case Fault::kWipeNode: {
        const std::string victim = node_name(1 + random_() % kNodes);
        log_ += victim;
        cluster.kill(victim);
        std::filesystem::remove_all(cluster.data_dir(victim));
        hold();
        if (!cluster.restart(victim)) return victim + " with a wiped data folder: " + cluster.failure();
        break;
      }
      case Fault::kDamageCatalogueSnapshot: {
        const std::string member = fmt::format("cartograph-{}", 1 + random_() % kMembers);
        log_ += member;
        cluster.kill(member);
        if (std::string damaged = damage_newest_snapshot(cluster.data_dir(member)); !damaged.empty()) {
          return damaged;
        }
        hold();
        cluster.restart(member);
        // It starts and catches up, or refuses to start with an error naming the damaged file.
        std::string differences;
        e2e::eventually(
            [&] {
              if (!cluster.running(member)) return true;
              differences = cluster.check_catalogues_equal(0s);
              return differences.empty();
            },
            kRecovery);
        if (cluster.running(member)) {
          if (!differences.empty()) return member + " started on a damaged snapshot and differs:\n" + differences;
          break;
        }
        if (cluster.log(member).find(damaged_name_) == std::string::npos) {
          return fmt::format("{} refused to start without naming {}", member, damaged_name_);
        }
        // As the operator would: the damaged file restored from a copy, and the member started.
        log_ += " (refused, naming the file)";
        restore_damaged_snapshot();
        cluster.restart(member);
        break;
      }
    }
    // The cluster serves again before the next fault: a write to each shard through the
    // gateway succeeds. A cluster that never recovers is a finding of its own.
    if (!e2e::eventually([&] { return cluster.serves_writes(); }, kRecovery)) {
      return fmt::format("the cluster did not recover: a write through the gateway still failed {} s after the fault",
                         kRecovery.count());
    }
    return "";
  }

  // Overwrites bytes in the middle of the newest catalogue snapshot under `member_dir`, keeping
  // its bytes to restore; "" when it did, else why not.
  std::string damage_newest_snapshot(const std::filesystem::path& member_dir) {
    std::filesystem::path newest;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(member_dir, error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("snapshot_") && name.ends_with(".bin") && name > newest.filename().string()) {
        newest = entry.path();
      }
    }
    if (newest.empty()) return "no catalogue snapshot under " + member_dir.string();
    std::ifstream in(newest, std::ios::binary);
    damaged_bytes_.assign(std::istreambuf_iterator<char>(in), {});
    if (damaged_bytes_.size() < 8) return "the snapshot " + newest.string() + " is too short to damage";
    std::string bytes = damaged_bytes_;
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    std::ofstream(newest, std::ios::binary | std::ios::trunc) << bytes;
    damaged_path_ = newest;
    damaged_name_ = newest.filename().string();
    log_ += " (" + damaged_name_ + ")";
    return "";
  }
  void restore_damaged_snapshot() {
    std::ofstream(damaged_path_, std::ios::binary | std::ios::trunc) << damaged_bytes_;
  }

  std::string report(const std::string& what, const Cluster& cluster) const {
    return fmt::format("seed {} schedule [{}] broke:\n{}\n{}\nfrom the logs:\n{}", seed_, log_, what, summary_,
                       cluster.log_digest());
  }

  std::uint64_t seed_;
  std::vector<Fault> faults_;
  unsigned kinds_;
  std::mt19937_64 random_;
  std::filesystem::path damaged_path_;  // the snapshot damaged, its name and original bytes
  std::string damaged_name_;
  std::string damaged_bytes_;
  std::string log_;
  std::string summary_;
  std::filesystem::path dir_;
};

void expect_schedule_holds(std::uint64_t seed, std::vector<Fault> faults, unsigned kinds = kKeyValue) {
  Schedule schedule(seed, std::move(faults), kinds);
  const std::string broken = schedule.run();
  if (broken.empty()) {
    std::filesystem::remove_all(schedule.dir());
  } else {
    ADD_FAILURE() << broken << "\nthe programs' folders and logs: " << schedule.dir().string();
  }
  std::cout << "seed " << seed << ": " << schedule.schedule() << "\n  " << schedule.summary() << "\n";
}

TEST(ClusterFaults, KillsAndRestartsOfNodesAndShardLeaders) {
  expect_schedule_holds(1, {Fault::kKillNode, Fault::kKillShardLeader, Fault::kSlowLink});
}

TEST(ClusterFaults, IsolatedShardLeader) {
  expect_schedule_holds(2, {Fault::kIsolateShardLeader, Fault::kKillShardLeader});
}

TEST(ClusterFaults, CatalogueLeaderKilledAndIsolatedThenFullRestart) {
  expect_schedule_holds(3, {Fault::kKillCatalogueLeader, Fault::kIsolateCatalogueLeader, Fault::kFullRestart});
}

// With the catalogue's leader down for good, the nodes find the members left: a restarted
// node registers again, and a shard whose leader is killed gets a new leader the catalogue
// learns of, so the gateway writes to it.
TEST(ClusterFaults, CatalogueLeaderDownNodesRegisterAndReportLeaders) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zududor-cluster-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  bool held = false;
  {
    Cluster cluster(dir);
    ASSERT_TRUE(cluster.start()) << cluster.failure() << cluster.log_digest();
    const std::string member = cluster.catalogue_leader();
    const std::uint64_t shard = kShards[0].id;
    const std::uint64_t leader = cluster.shard_leader(shard);
    ASSERT_FALSE(member.empty());
    ASSERT_NE(leader, 0u);
    cluster.kill(member);

    const std::string other = node_name(leader % kNodes + 1);
    ASSERT_TRUE(cluster.restart(other)) << cluster.failure() << cluster.log_digest();
    cluster.kill(node_name(leader));
    ASSERT_TRUE(e2e::eventually(
        [&] {
          const std::uint64_t now = cluster.shard_leader(shard);
          return now != 0 && now != leader;
        },
        kRecovery))
        << "shard " << shard << " still reported as led by node " << leader << " after it was killed\n"
        << cluster.log_digest();
    ASSERT_TRUE(e2e::eventually([&] { return cluster.serves_writes(); }, kRecovery)) << cluster.log_digest();
    held = true;
  }
  if (held) std::filesystem::remove_all(dir);
}

// Each further workload under faults, and each further fault under the key-value workload:
// one combination per case.
TEST(ClusterFaults, RedisCommandsUnderKills) {
  expect_schedule_holds(11, {Fault::kKillShardLeader, Fault::kKillNode}, kRedis);
}

TEST(ClusterFaults, AgentBranchMergesUnderKills) {
  expect_schedule_holds(12, {Fault::kKillNode, Fault::kKillShardLeader}, kAgentBranches);
}

TEST(ClusterFaults, AgentBranchMergesWhenTheAgentNodeDies) {
  expect_schedule_holds(13, {Fault::kKillAgentNode}, kAgentBranches);
}

TEST(ClusterFaults, KeyValueAndAgentCounterWhenTheAgentNodeDies) {
  expect_schedule_holds(14, {Fault::kKillAgentNode}, kKeyValue);
}

TEST(ClusterFaults, RacingVectorPutsUnderKills) {
  expect_schedule_holds(15, {Fault::kKillNode, Fault::kKillShardLeader}, kVectors);
}

TEST(ClusterFaults, RacingVectorPutsAcrossNodesUnderKills) {
  expect_schedule_holds(21, {Fault::kKillNode, Fault::kKillShardLeader}, kCentroidVectors);
}

TEST(ClusterFaults, GraphEdgesUnderKills) {
  expect_schedule_holds(16, {Fault::kKillNode, Fault::kKillShardLeader}, kGraphEdges);
}

TEST(ClusterFaults, ReplicaStoppedJustAfterItsRestart) {
  expect_schedule_holds(17, {Fault::kPauseRestartedReplica}, kKeyValue);
}

TEST(ClusterFaults, ShardLeaderKilledWhileTheCatalogueHasNoMajority) {
  expect_schedule_holds(18, {Fault::kKillShardLeaderWithoutCatalogue}, kKeyValue);
}

TEST(ClusterFaults, NodeWithItsDataFolderWiped) {
  expect_schedule_holds(19, {Fault::kWipeNode, Fault::kKillShardLeader}, kKeyValue);
}

TEST(ClusterFaults, DamagedNewestCatalogueSnapshot) {
  expect_schedule_holds(20, {Fault::kDamageCatalogueSnapshot, Fault::kKillCatalogueLeader}, kKeyValue);
}

// Random schedules draw every fault but the wipe of a node's data folder: a vector index or a
// graph is kept on one node, so a wipe loses it for good. NodeWithItsDataFolderWiped runs the
// wipe under the replicated workloads.
TEST(ClusterFaults, RandomSchedulesUnderStress) {
  if (std::getenv("ZUDUDOR_STRESS") == nullptr) GTEST_SKIP() << "set ZUDUDOR_STRESS to run long random schedules";
  std::vector<Fault> drawn;
  for (int f = 0; f < kFaultKinds; ++f) {
    if (static_cast<Fault>(f) != Fault::kWipeNode) drawn.push_back(static_cast<Fault>(f));
  }
  const unsigned kinds = kKeyValue | kRedis | kAgentBranches | kVectors | kGraphEdges | kCentroidVectors;
  std::vector<std::uint64_t> seeds;
  if (const char* list = std::getenv("ZUDUDOR_CLUSTER_SEEDS")) {
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) seeds.push_back(std::stoull(item));
  } else {
    for (std::uint64_t seed = 100; seed < 110; ++seed) seeds.push_back(seed);
  }
  for (std::uint64_t seed : seeds) {
    std::mt19937_64 random(seed);
    std::vector<Fault> faults;
    for (int i = 0; i < 8; ++i) faults.push_back(drawn[random() % drawn.size()]);
    expect_schedule_holds(seed, faults, kinds);
  }
}

}  // namespace
}  // namespace zududor::cluster_testing

// What it costs a member of a three-member Raft group on loopback (loopback_raft_group.h) to
// make sure a read answers what the group committed, three ways side by side:
// - "empty entry": the leader proposes an empty entry and waits until it is applied (a full
//   replication round with a WAL sync on every member), the read barrier storage nodes used
//   before read indexes;
// - "leader index": RaftNode::read_index at the leader (one round of heartbeats, shared by
//   the reads that wait together; nothing written);
// - "follower index": RaftNode::read_index at a follower (it asks the leader over gRPC, then
//   waits until it applied that far).
// Each client is a thread calling in a loop. After a warm-up, each row alternates the ways
// --repeat times and prints medians of reads per second and p50 / p99 latency.
//
//   raft_read_bench [--seconds=2] [--clients=1,16,64] [--repeat=3] [--dir=/tmp]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "closed_loop.h"
#include "engine/wal/write_batch.h"
#include "loopback_raft_group.h"
#include "raft/entry_kind.h"
#include "util/logging/logging.h"

namespace {

namespace fs = std::filesystem;
using namespace zududor;

struct Settings {
  double seconds = 2;
  std::vector<int> clients{1, 16, 64};
  int repeat = 3;
  fs::path dir = fs::temp_directory_path();
};

enum class Way { EmptyEntry, LeaderIndex, FollowerIndex };

bench::Outcome run(const Settings& settings, bench::LoopbackRaftGroup& group, Way way, int clients) {
  const std::string empty = raft::encode_batch_entry(engine::wal::WriteBatch());
  return bench::measure_closed_loop(settings.seconds, clients, [&](int, std::uint64_t) {
    raft::RaftNode* member = way == Way::FollowerIndex ? group.follower() : group.leader();
    if (member == nullptr) return false;
    if (way == Way::EmptyEntry) return member->propose(empty).has_value();
    return member->read_index().has_value();
  });
}

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string_view name) { return arg.substr(name.size()); };
    if (arg.starts_with("--seconds=")) {
      settings.seconds = std::stod(value("--seconds="));
    } else if (arg.starts_with("--clients=")) {
      settings.clients = bench::parse_client_counts(value("--clients="));
    } else if (arg.starts_with("--repeat=")) {
      settings.repeat = std::stoi(value("--repeat="));
    } else if (arg.starts_with("--dir=")) {
      settings.dir = value("--dir=");
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      std::exit(2);
    }
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  logging::set_filter(logging::LevelFilter(logging::Level::Error));
  const fs::path root = settings.dir / fmt::format("raft_read_bench-{}", ::getpid());
  fs::create_directories(root);
  const double load = bench::load_average();
  std::printf("three members on loopback, WAL synced, %.1f s per run, median of %d; load average %.2f, %u cores\n",
              settings.seconds, settings.repeat, load, std::thread::hardware_concurrency());
  {
    bench::LoopbackRaftGroup group(root);
    std::printf("%8s | %26s | %26s | %26s\n", "clients", "empty entry: reads/s p50 p99",
                "leader index: reads/s p50 p99", "follower index: reads/s p50 p99");
    const Settings warm_up{.seconds = 0.5};
    for (const Way way : {Way::EmptyEntry, Way::LeaderIndex, Way::FollowerIndex}) run(warm_up, group, way, 16);
    for (const int clients : settings.clients) {
      std::vector<double> rate[3], p50[3], p99[3];
      for (int r = 0; r < settings.repeat; ++r) {
        for (const Way way : {Way::EmptyEntry, Way::LeaderIndex, Way::FollowerIndex}) {
          const auto w = static_cast<std::size_t>(way);
          const bench::Outcome outcome = run(settings, group, way, clients);
          rate[w].push_back(outcome.per_second);
          p50[w].push_back(outcome.p50_us);
          p99[w].push_back(outcome.p99_us);
        }
      }
      std::printf("%8d", clients);
      for (std::size_t w = 0; w < 3; ++w) {
        std::printf(" | %10.0f %7.0fus %7.0fus", bench::median(rate[w]), bench::median(p50[w]),
                    bench::median(p99[w]));
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}

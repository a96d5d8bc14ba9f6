// Clients of the cluster's gateway for the fault tests: each runs on a thread of its own and
// draws operations from a seeded random source, over a few keys of each shard:
//   - registers: puts of values no other put writes ("c<client>-<n>"), and gets;
//   - append logs: merges that append a unique token ("<client>.<n>;") through cf_user's
//     concatenating merge operator, and gets that read the whole log.
// Every operation is recorded with its start, end and result on one steady clock. A call
// that fails or times out leaves a write's outcome unknown (it may still take effect) and a
// read with no result; unknown writes are kept, failed reads dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/history.h"

namespace zududor::cluster_testing {

inline const std::vector<std::string> kRegisterKeys = {"b-reg-0", "b-reg-1", "t-reg-0", "t-reg-1"};
inline const std::vector<std::string> kLogKeys = {"c-log-0", "u-log-0"};

std::int64_t now_ns();

class Workload {
 public:
  Workload(int gateway_port, int clients, std::uint64_t seed);
  ~Workload();  // stops the clients

  void start();
  void stop();  // waits for the clients

  // After healing: one read of every key by a fresh client, retried until it succeeds (or
  // `patience` passes), added to the histories. False when some key could not be read.
  bool final_reads(std::chrono::seconds patience);

  std::map<std::string, std::vector<RegisterOp>> register_histories() const;
  std::map<std::string, std::vector<AppendOp>> log_histories() const;
  // Operations by outcome, for the test's summary.
  std::string summary() const;

 private:
  void run_client(int client, std::uint64_t seed, std::stop_token stop);

  int port_;
  int clients_;
  std::uint64_t seed_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<RegisterOp>> registers_;
  std::map<std::string, std::vector<AppendOp>> logs_;
  std::atomic<std::uint64_t> acknowledged_{0}, unknown_{0}, failed_reads_{0}, reads_{0};
  std::vector<std::jthread> threads_;
};

}  // namespace zududor::cluster_testing

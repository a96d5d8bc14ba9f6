// Clients of the cluster's gateway for the fault tests: each runs on a thread of its own and
// draws operations from a seeded random source, over a few keys of each shard:
//   - registers: puts of values no other put writes ("c<client>-<n>"), and gets;
//   - append logs: merges that append a unique token ("<client>.<n>;") through cf_user's
//     concatenating merge operator, and gets that read the whole log;
//   - the agent state's version counter: compare-and-sets through AgentStateService.CasPut,
//     each expecting the counter its client last learnt (a register whose values are the
//     counter, absent standing for 0; a refusal tells the counter it found);
//   - batches: BatchWrite of one token to every key of kBatchKeys (all in one shard), and
//     scans of those keys through the gateway.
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
// The one history of the compare-and-sets (the counter is one for all keys of the agent state).
inline const std::string kCasRegister = "agent-cas-counter";
inline const std::string kBatchPrefix = "d-batch-";
inline const std::vector<std::string> kBatchKeys = {"d-batch-0", "d-batch-1", "d-batch-2", "d-batch-3"};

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
  std::vector<BatchOp> batches() const;
  std::vector<BatchRead> batch_reads() const;
  // The batch keys as the final reads found them (each key read on its own, once no batch ran).
  BatchRead batch_final_state() const;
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
  std::vector<BatchOp> batches_;
  std::vector<BatchRead> batch_reads_;
  BatchRead batch_final_;
  std::atomic<std::uint64_t> acknowledged_{0}, unknown_{0}, failed_reads_{0}, reads_{0};
  std::atomic<std::uint64_t> cas_succeeded_{0}, cas_refused_{0}, whole_batches_read_{0};
  std::vector<std::jthread> threads_;
};

}  // namespace zududor::cluster_testing

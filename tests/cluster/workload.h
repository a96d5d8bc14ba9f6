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
// Further kinds, each chosen for a run on its own (Kinds):
//   - Redis: SET of unique values and GET over the gateway's Redis port, on kRedisKeys (the
//     same family's keys, through the Redis commands' own path): registers;
//   - agent branches: a fork of the main data, a write of a unique value on the branch and its
//     merge, together one put of the main data's key (one key per client, so merges never
//     race), and reads of that key in the main data: registers;
//   - vectors: puts of ids every client shares (kVectorIds), each put's vector unique to it,
//     and gets: a register per id, so the last acknowledged put of an id is what is read. On
//     an index placed by id (kVectorIndex) both puts of an id go to one node; on one placed by
//     nearest centroid (kCentroidIndex, centroids far apart, each put near a random one) they
//     go to different nodes, and each put deletes the id on the other nodes;
//   - graph edges: edges added from the nodes of kGraphSources to a destination unique to the
//     call, and queries of each source's edges: a grow-only set per source.
// Every operation is recorded with its start, end and result on one steady clock. A call
// that fails or times out leaves a write's outcome unknown (it may still take effect) and a
// read with no result; unknown writes are kept, failed reads dropped.
#pragma once

#include <atomic>
#include <chrono>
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
inline const std::vector<std::string> kRedisKeys = {"f-redis-0", "f-redis-1", "r-redis-0", "r-redis-1"};
inline const std::vector<std::uint64_t> kVectorIds = {1, 2, 3};
inline const std::vector<std::uint64_t> kGraphSources = {1, 2};
inline const std::string kVectorIndex = "faults-vectors";         // placed by id
inline const std::string kCentroidIndex = "faults-vectors-ivf";  // placed by nearest centroid
inline const std::string kGraph = "faults-graph";

// The kinds of operation a workload draws from, as a mask.
enum Kinds : unsigned {
  kKeyValue = 1u << 0,  // registers, append logs, the agent state's counter, batches
  kRedis = 1u << 1,
  kAgentBranches = 1u << 2,
  kVectors = 1u << 3,
  kGraphEdges = 1u << 4,
  kCentroidVectors = 1u << 5,  // vectors, on an index that places each by its nearest centroid
};

std::int64_t now_ns();

class Workload {
 public:
  Workload(int gateway_port, int redis_port, int clients, std::uint64_t seed, unsigned kinds = kKeyValue);
  ~Workload();  // stops the clients

  // Makes the vector indexes and the graph the workload needs, then starts the clients; "" when
  // it did, else the last refusal of making them.
  std::string start();
  void stop();  // waits for the clients

  // After healing: one read of every key by a fresh client, retried until it succeeds (or
  // `patience` passes), added to the histories. False when some key could not be read.
  bool final_reads(std::chrono::seconds patience);
  // What the final reads could not read, by history name.
  std::string unread() const;

  std::map<std::string, std::vector<RegisterOp>> register_histories() const;
  std::map<std::string, std::vector<AppendOp>> log_histories() const;
  std::map<std::string, std::vector<SetOp>> set_histories() const;
  std::vector<BatchOp> batches() const;
  std::vector<BatchRead> batch_reads() const;
  // The batch keys as the final reads found them (each key read on its own, once no batch ran).
  BatchRead batch_final_state() const;
  // Operations by outcome, for the test's summary.
  std::string summary() const;

 private:
  struct Client;
  void run_client(int client, std::uint64_t seed, std::stop_token stop);
  void key_value_step(Client& c, std::uint64_t n);
  void redis_step(Client& c, std::uint64_t n);
  void agent_branch_step(Client& c, std::uint64_t n);
  void vector_step(Client& c, std::uint64_t n) { vector_op(c, n, kVectorIndex); }
  void centroid_vector_step(Client& c, std::uint64_t n) { vector_op(c, n, kCentroidIndex); }
  void vector_op(Client& c, std::uint64_t n, const std::string& index);
  void graph_step(Client& c, std::uint64_t n);
  // The final reads of the further kinds; false when some read did not succeed in time.
  bool final_reads_of_kinds(Client& c, std::chrono::steady_clock::time_point deadline);
  // Times a write into `op`: a call that fails has no end, since its outcome is unknown.
  template <class Op, class Call>
  void write(Op& op, Call call);
  // A read that failed: counted, and the client backs off.
  void read_failed();
  // One read of the register `name` through `read` (its value, or nothing when the call
  // failed), recorded when it succeeded; whether it did.
  template <class Read>
  bool read_register(int client, const std::string& name, Read read);

  int port_;
  int redis_port_;
  unsigned kinds_;
  int clients_;
  std::uint64_t seed_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<RegisterOp>> registers_;
  std::map<std::string, std::vector<AppendOp>> logs_;
  std::map<std::string, std::vector<SetOp>> sets_;
  std::vector<std::string> unread_;  // written by final_reads only
  std::vector<BatchOp> batches_;
  std::vector<BatchRead> batch_reads_;
  BatchRead batch_final_;
  std::atomic<std::uint64_t> acknowledged_{0}, unknown_{0}, failed_reads_{0}, reads_{0};
  std::atomic<std::uint64_t> cas_succeeded_{0}, cas_refused_{0}, whole_batches_read_{0};
  std::vector<std::jthread> threads_;
};

}  // namespace zududor::cluster_testing

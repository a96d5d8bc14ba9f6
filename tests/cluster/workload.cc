/*
 * Runs random reads and writes from several client threads against a cluster's gateway and Redis
 * ports, and records them with start and end times as histories to be checked for consistency.
 * start() first creates the indexes and the graph that the chosen kinds need, then launches one
 * thread per client, which picks a random step of an enabled kind until it is told to stop. A
 * write whose call fails stays in the history with an open end, since it may still have taken
 * effect, while a failed read is only counted. Clients share the histories under mutex_, which
 * they take after the network call and not during it. final_reads() adds closing reads to the same
 * histories, and these show a final state only once stop() has joined the clients.
 */
#include "cluster/workload.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <random>

#include "cluster/resp_client.h"
#include "e2e/program_process.h"
#include "zududor.grpc.pb.h"

namespace zududor::cluster_testing {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kCallTimeout{1500};
constexpr std::uint32_t kUserCf = 1;
constexpr std::uint32_t kVectorDim = 4;
// The centroid-placed index's centroids: kCentroidCount points on the first axis.
constexpr std::size_t kCentroidCount = 6;
constexpr float kCentroidSpacing = 1e6f;
constexpr std::uint64_t kCentroidVectorIds = 1000;  // ids of the vectors trained on, apart from kVectorIds

// Near centroid `near` of the centroid-placed index (the other components far smaller than
// the centroids' distances), unique to the client's call `n`.
std::vector<float> vector_of(std::size_t near, int client, std::uint64_t n) {
  // vector_of(2, 3, 41) is {2000000, 0, 3, 41}. A float holds whole numbers exactly up to
  // 16777216, so vectors stay unique while `n` is below that.
  return {kCentroidSpacing * static_cast<float>(near), 0.0f, static_cast<float>(client), static_cast<float>(n)};
}

// The deadline runs from this moment, so a context is made right before its call. gRPC allows a
// ClientContext to serve one call only, hence a fresh one each time.
std::unique_ptr<grpc::ClientContext> context() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  return ctx;
}

// "1.0;2.5;" gives "1.0" and "2.5", "1.0;2." gives "1.0" and "2.", and an empty value gives no
// tokens.
std::vector<std::string> split_tokens(const std::string& value) {
  std::vector<std::string> tokens;
  std::size_t from = 0;
  for (std::size_t at = value.find(';'); at != std::string::npos; at = value.find(';', from)) {
    tokens.push_back(value.substr(from, at - from));
    from = at + 1;
  }
  if (from < value.size()) tokens.push_back(value.substr(from));  // a torn token shows as itself
  return tokens;
}

std::shared_ptr<grpc::Channel> stub_channel(int port) {
  // A channel of its own for each client, so one client's broken connection is its own.
  grpc::ChannelArguments args;
  // By default gRPC lets channels with the same target and arguments share a connection; the local
  // pool prevents that.
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  // Short backoffs let a client reconnect within about half a second of a link coming back, where
  // the gRPC defaults grow to minutes.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  return grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials(), args);
}

std::unique_ptr<zududor::ZududOr::Stub> gateway_stub(int port) { return zududor::ZududOr::NewStub(stub_channel(port)); }

// A get through the gateway: (call ok, found, value).
struct GetResult {
  // When false, `value` says nothing about the key; when true, an empty `value` means that the key
  // is absent.
  bool ok = false;
  std::optional<std::string> value;
};

GetResult get(zududor::ZududOr::Stub& stub, const std::string& key) {
  GetRequest request;
  request.set_cf(kUserCf);
  request.set_key(key);
  GetResponse response;
  auto ctx = context();
  if (!stub.Get(ctx.get(), request, &response).ok()) return {};
  return {true, response.found() ? std::optional<std::string>(response.value()) : std::nullopt};
}

// A scan of the batch keys through the gateway: the keys present and their values, or
// nothing when the call failed.
std::optional<std::map<std::string, std::string>> scan_batch_keys(zududor::ZududOr::Stub& stub) {
  ScanRequest request;
  request.set_cf(kUserCf);
  request.set_prefix(kBatchPrefix);
  request.set_limit(100);
  ScanResponse response;
  auto ctx = context();
  // A scan with more to come counts as failed, because keys missing from a partial listing would
  // look like keys never written.
  if (!stub.Scan(ctx.get(), request, &response).ok() || response.has_more()) return std::nullopt;
  std::map<std::string, std::string> values;
  for (const auto& entry : response.entries()) values[entry.key()] = entry.value();
  return values;
}

// The counter as a register value: absent for 0, as before the first compare-and-set.
std::optional<std::string> counter_value(std::uint64_t seq) {
  // 0 gives no value and 7 gives "7".
  return seq == 0 ? std::nullopt : std::optional<std::string>(std::to_string(seq));
}

// A client backs off after a failed call, as real clients do: a gateway that refuses at once
// would otherwise fill the history with failed calls.
void pause_after_failure() { std::this_thread::sleep_for(50ms); }

}  // namespace

// The steady clock never goes backwards and is common to all threads of this process, so
// operations of different clients can be ordered by these times.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Workload::Workload(int gateway_port, int redis_port, int clients, std::uint64_t seed, unsigned kinds)
    : port_(gateway_port), redis_port_(redis_port), kinds_(kinds), clients_(clients), seed_(seed) {}

// Joins the clients before the members they use are destroyed.
Workload::~Workload() { stop(); }

// Returns "" once the clients are running, or the last error message when something could not be
// made in time; in that case no client is started.
std::string Workload::start() {
  // The vector index and the graph the workload writes, made through the gateway (on every
  // node); a call made again after an unknown outcome finds the index there.
  auto stub = gateway_stub(port_);
  std::string refusal;  // the last refusal, for the report
  auto made = [&](const grpc::Status& status) {
    if (!status.ok()) refusal = status.error_message();
    return status.ok() || status.error_code() == grpc::StatusCode::ALREADY_EXISTS;
  };
  const auto made_in_time = [](auto call) { return e2e::eventually(call, std::chrono::seconds(60)); };
  if ((kinds_ & kVectors) && !made_in_time([&] {
        CreateVectorIndexRequest request;
        request.set_index_name(kVectorIndex);
        request.mutable_config()->set_dim(kVectorDim);
        CreateVectorIndexResponse response;
        auto ctx = context();
        return made(stub->CreateVectorIndex(ctx.get(), request, &response));
      })) {
    return refusal;
  }
  // The centroid-placed index is given its centroids, so the catalogue assigns them to nodes.
  if ((kinds_ & kCentroidVectors) && !made_in_time([&] {
        // A failure anywhere in this lambda makes the next attempt begin again from the top: the
        // index then answers ALREADY_EXISTS, which `made` accepts, and the same vectors go out
        // under the same ids.
        CreateVectorIndexRequest create;
        create.set_index_name(kCentroidIndex);
        create.mutable_config()->set_dim(kVectorDim);
        create.mutable_config()->set_index_type(4);  // IvfSq
        create.mutable_config()->set_nlist(kCentroidCount);
        create.mutable_config()->set_nprobe(kCentroidCount);
        create.mutable_config()->set_nprobe_coarse(kCentroidCount);
        CreateVectorIndexResponse created;
        auto ctx = context();
        if (!made(stub->CreateVectorIndex(ctx.get(), create, &created))) return false;
        // Training wants vectors to sample: the centroids themselves, under ids of their own.
        for (std::size_t k = 0; k < kCentroidCount; ++k) {
          VectorPutRequest put;
          put.set_index_name(kCentroidIndex);
          put.set_vector_id(kCentroidVectorIds + k);
          for (float x : vector_of(k, 0, 0)) put.add_vector(x);
          VectorPutResponse response;
          auto put_ctx = context();
          if (!made(stub->VectorPut(put_ctx.get(), put, &response))) return false;
        }
        VectorTrainRequest train;
        train.set_index_name(kCentroidIndex);
        train.set_dim(kVectorDim);
        // The centroids go out as one flat list, point after point: 6 centroids of 4 components
        // make 24 floats.
        for (std::size_t k = 0; k < kCentroidCount; ++k) {
          for (float x : vector_of(k, 0, 0)) train.add_centroids(x);
        }
        VectorTrainResponse trained;
        auto train_ctx = context();
        // Only an OK status counts here; unlike the calls above, training does not go through
        // `made`, so ALREADY_EXISTS is no success.
        const grpc::Status status = stub->VectorTrain(train_ctx.get(), train, &trained);
        if (!status.ok()) refusal = "training: " + status.error_message();
        return status.ok();
      })) {
    return refusal;
  }
  if ((kinds_ & kGraphEdges) && !made_in_time([&] {
        CreateGraphIndexRequest request;
        request.set_name(kGraph);
        request.set_dim(kVectorDim);
        CreateGraphIndexResponse response;
        auto ctx = context();
        return made(stub->CreateGraphIndex(ctx.get(), request, &response));
      })) {
    return refusal;
  }
  // Clients start only after everything above exists, so a failed call in a history is not due to
  // a missing index. With seed 7, client 2 draws from seed 7002; the seeds of different runs stay
  // apart while there are at most 1000 clients.
  for (int c = 0; c < clients_; ++c) {
    threads_.emplace_back([this, c](std::stop_token stop) { run_client(c, seed_ * 1000 + c, stop); });
  }
  return "";
}

void Workload::stop() {
  // All threads are asked first and joined afterwards by clear(), so they finish their last steps
  // side by side instead of one after another. A second stop() finds no threads and does nothing.
  for (auto& thread : threads_) thread.request_stop();
  threads_.clear();
}

// What one client thread works with. It is not shared with other threads, so nothing in it needs
// the mutex.
struct Workload::Client {
  Client(int id, std::uint64_t seed, int port, int redis_port)
      : id(id),
        random(seed),
        stub(gateway_stub(port)),
        agent_stub(zududor::AgentStateService::NewStub(stub_channel(port))),
        redis(redis_port, kCallTimeout) {}

  int id;
  std::mt19937_64 random;
  std::unique_ptr<zududor::ZududOr::Stub> stub;
  std::unique_ptr<zududor::AgentStateService::Stub> agent_stub;
  RespClient redis;
  std::uint64_t counter = 0;  // the agent state's counter as this client last learnt it
};

// Times and runs one write. The caller fills in what was written and adds the operation to its
// history whether or not the call succeeded. `call` gets a context good for one gRPC call and
// returns true only when the outcome is known.
template <class Op, class Call>
void Workload::write(Op& op, Call call) {
  auto ctx = context();
  // Taken before the call, and the end after it, so the moment the write takes effect lies within
  // the interval.
  op.start = now_ns();
  const bool ok = call(ctx.get());
  // kNoEnd marks an unknown outcome: after a timeout the write may have happened, may happen later
  // or may never happen.
  op.end = ok ? now_ns() : kNoEnd;
  (ok ? acknowledged_ : unknown_)++;
  if (!ok) pause_after_failure();
}

// For reads that returned nothing. The caller leaves them out of the history, as they say nothing
// about the state.
void Workload::read_failed() {
  failed_reads_++;
  pause_after_failure();
}

// The body of one client thread. At least one kind has to be enabled, because the pick below is
// taken modulo the number of steps.
void Workload::run_client(int client, std::uint64_t seed, std::stop_token stop) {
  Client c(client, seed, port_, redis_port_);
  std::vector<void (Workload::*)(Client&, std::uint64_t)> steps;
  if (kinds_ & kKeyValue) steps.push_back(&Workload::key_value_step);
  if (kinds_ & kRedis) steps.push_back(&Workload::redis_step);
  if (kinds_ & kAgentBranches) steps.push_back(&Workload::agent_branch_step);
  if (kinds_ & kVectors) steps.push_back(&Workload::vector_step);
  if (kinds_ & kGraphEdges) steps.push_back(&Workload::graph_step);
  if (kinds_ & kCentroidVectors) steps.push_back(&Workload::centroid_vector_step);
  // `n` counts the client's steps over all kinds, so client and `n` together name one write in the
  // whole run. The stop token is looked at between steps, so a step under way is finished and
  // recorded.
  for (std::uint64_t n = 0; !stop.stop_requested(); ++n) (this->*steps[c.random() % steps.size()])(c, n);
}

void Workload::key_value_step(Client& c, std::uint64_t n) {
  const int client = c.id;
  auto& random = c.random;
  auto& stub = c.stub;
  // A read of `key`, timed into `op`.
  auto read = [&](auto& op, const std::string& key) {
    // A failed read counts in reads_ as well as in failed_reads_, and the pause comes after the
    // end time is taken.
    op.start = now_ns();
    GetResult result = get(*stub, key);
    op.end = now_ns();
    reads_++;
    if (!result.ok) read_failed();
    return result;
  };
  // One roll of 20 picks the operation: 0-2 put, 3-9 get, 10-12 append to a log, 13 read a log,
  // 14-16 compare-and-set, 17-18 write a batch, 19 scan the batch keys.
  const int choice = static_cast<int>(random() % 20);
  if (choice >= 14 && choice < 17) {
    RegisterOp op;
    op.client = client;
    op.is_cas = true;
    op.expected = counter_value(c.counter);
    AgentCasPutRequest request;
    request.set_cf(kUserCf);
    // The key varies, but what is compared is the sequence number, so operations on all four keys
    // go into the one history kCasRegister.
    request.set_key(fmt::format("cas-{}", random() % 4));
    request.set_expected_seq(c.counter);
    request.set_new_value(fmt::format("c{}-{}", client, n));
    AgentCasPutResponse response;
    write(op, [&](grpc::ClientContext* ctx) { return c.agent_stub->CasPut(ctx, request, &response).ok(); });
    if (op.end == kNoEnd) {
      // Sent with counter 7, the operation is recorded as writing "8". c.counter stays at 7, and a
      // later reply, granted or refused, brings it up to date.
      op.value = counter_value(c.counter + 1);  // what it writes, should it take effect
    } else if (response.success()) {
      op.value = counter_value(response.new_seq());
      c.counter = response.new_seq();
      cas_succeeded_++;
    } else {
      // A refusal still tells the current counter, so it is recorded with the value it saw, and
      // the client's next attempt starts from that value.
      op.cas_failed = true;
      op.value = counter_value(response.actual_seq());
      c.counter = response.actual_seq();
      cas_refused_++;
    }
    std::lock_guard lock(mutex_);
    registers_[kCasRegister].push_back(std::move(op));
    return;
  }
  if (choice >= 17) {
    if (choice < 19) {
      BatchOp op;
      op.client = client;
      // Client 3 in step 41 writes "3.41" to every batch key, so differing values among the keys
      // reveal a batch applied in part or mixed with another.
      op.token = fmt::format("{}.{}", client, n);
      BatchWriteRequest request;
      for (const std::string& key : kBatchKeys) {
        WriteEntry* entry = request.add_entries();
        entry->set_cf(kUserCf);
        entry->set_key(key);
        entry->set_value(op.token);
      }
      BatchWriteResponse response;
      write(op, [&](grpc::ClientContext* ctx) { return stub->BatchWrite(ctx, request, &response).ok(); });
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(op));
    } else {
      BatchRead op;
      op.client = client;
      op.start = now_ns();
      auto values = scan_batch_keys(*stub);
      op.end = now_ns();
      reads_++;
      // A failed scan is dropped; recording it as empty would claim that no batch key existed.
      if (!values) {
        read_failed();
        return;
      }
      op.values = std::move(*values);
      // Counts a scan that found at least one key; whether the values agree is not looked at here.
      if (!op.values.empty()) whole_batches_read_++;
      std::lock_guard lock(mutex_);
      batch_reads_.push_back(std::move(op));
    }
    return;
  }
  if (choice < 10) {
    const std::string& key = kRegisterKeys[random() % kRegisterKeys.size()];
    RegisterOp op;
    op.client = client;
    if (choice < 3) {
      op.is_put = true;
      // Unique to this put, for example "c3-41", so a read that returns it points to exactly one
      // write.
      op.value = fmt::format("c{}-{}", client, n);
      PutRequest request;
      request.set_cf(kUserCf);
      request.set_key(key);
      request.set_value(*op.value);
      PutResponse response;
      write(op, [&](grpc::ClientContext* ctx) { return stub->Put(ctx, request, &response).ok(); });
    } else {
      GetResult result = read(op, key);
      // Already counted, and paused for, inside `read`.
      if (!result.ok) return;
      op.value = std::move(result.value);
    }
    std::lock_guard lock(mutex_);
    registers_[key].push_back(std::move(op));
  } else {
    const std::string& key = kLogKeys[random() % kLogKeys.size()];
    AppendOp op;
    op.client = client;
    if (choice < 13) {
      op.is_append = true;
      op.token = fmt::format("{}.{}", client, n);
      MergeRequest request;
      request.set_cf(kUserCf);
      request.set_key(key);
      // The ';' ends each token so that split_tokens can take the merged value apart; without it
      // "3.4" and "1.2" would run together.
      request.set_value(op.token + ";");
      MergeResponse response;
      write(op, [&](grpc::ClientContext* ctx) { return stub->Merge(ctx, request, &response).ok(); });
    } else {
      GetResult result = read(op, key);
      if (!result.ok) return;
      // A log that does not exist yet reads as one without tokens.
      op.tokens = split_tokens(result.value.value_or(""));
    }
    std::lock_guard lock(mutex_);
    logs_[key].push_back(std::move(op));
  }
}

namespace {

// The history names of the further kinds' registers and sets.
std::string redis_register(const std::string& key) { return "redis " + key; }
// A client writes only its own key, so merges of different clients do not compete for one; the
// final reads go through all of them.
std::string branch_key(int client) { return fmt::format("g-branch-c{}", client); }
std::string branch_register(const std::string& key) { return "merged branches of " + key; }
// Both vector kinds use the ids of kVectorIds, so the index name is needed to keep their histories
// apart.
std::string vector_register(const std::string& index, std::uint64_t id) {
  return fmt::format("vector {} of {}", id, index);
}
std::string graph_set(std::uint64_t source) { return fmt::format("edges of graph node {}", source); }

// A vector unique to one put, and the register value it stands for.
std::string vector_value(const google::protobuf::RepeatedField<float>& vector) {
  // fmt prints the shortest decimal text that gives the same float again, so a vector that comes
  // back unchanged yields the same text as its put.
  std::string value = "vector";
  for (float x : vector) value += fmt::format(" {}", x);
  return value;
}

// The outer optional is empty when the call failed or Redis answered with an error; the inner one
// is empty when the key has no value. The getters below follow the same convention.
std::optional<std::optional<std::string>> redis_get(RespClient& redis, const std::string& key) {
  auto reply = redis.call({"GET", key});
  if (!reply || reply->error) return std::nullopt;
  return reply->value;
}

std::optional<std::optional<std::string>> branch_get(zududor::AgentStateService::Stub& stub, const std::string& key) {
  AgentBranchGetRequest request;
  // Reads branch 0 and not the fork that a write goes to, so the value seen is the one that
  // merging has produced.
  request.set_branch_id(0);
  request.set_cf(kUserCf);
  request.set_key(key);
  AgentBranchGetResponse response;
  auto ctx = context();
  if (!stub.BranchGet(ctx.get(), request, &response).ok()) return std::nullopt;
  // Both arms of the conditional have the type optional<string>, so a missing key becomes a filled
  // outer optional around an empty inner one. Returning a plain nullopt instead would report a
  // failed call.
  return response.found() ? std::optional<std::string>(response.value()) : std::nullopt;
}

std::optional<std::optional<std::string>> vector_get(zududor::ZududOr::Stub& stub, const std::string& index,
                                                    std::uint64_t id) {
  VectorGetRequest request;
  request.set_index_name(index);
  request.set_vector_id(id);
  VectorGetResponse response;
  auto ctx = context();
  if (!stub.VectorGet(ctx.get(), request, &response).ok()) return std::nullopt;
  return response.found() ? std::optional<std::string>(vector_value(response.vector())) : std::nullopt;
}

// Edges come back in the "source->destination" form that graph_step records for its adds, so the
// two can be compared as text. An empty list means no edges; nullopt means that the call failed.
std::optional<std::vector<std::string>> graph_edges(zududor::ZududOr::Stub& stub, std::uint64_t source) {
  GraphQueryEdgesRequest request;
  request.set_graph_name(kGraph);
  request.set_node_id(source);
  GraphQueryEdgesResponse response;
  auto ctx = context();
  if (!stub.GraphQueryEdges(ctx.get(), request, &response).ok()) return std::nullopt;
  std::vector<std::string> edges;
  for (const auto& edge : response.edges()) edges.push_back(fmt::format("{}->{}", edge.src(), edge.dst()));
  return edges;
}

}  // namespace

void Workload::redis_step(Client& c, std::uint64_t n) {
  const std::string& key = kRedisKeys[c.random() % kRedisKeys.size()];
  RegisterOp op;
  op.client = c.id;
  if (c.random() % 2 == 0) {
    op.is_put = true;
    op.value = fmt::format("c{}-{}", c.id, n);
    // An error reply leaves the outcome unknown too: the value may be written while clearing
    // its expiry failed.
    write(op, [&](grpc::ClientContext*) {
      // The gRPC context goes unused here; the Redis client was given its own time limit when it
      // was built.
      auto reply = c.redis.call({"SET", key, *op.value});
      return reply && !reply->error;
    });
    std::lock_guard lock(mutex_);
    registers_[redis_register(key)].push_back(std::move(op));
  } else {
    read_register(c.id, redis_register(key), [&] { return redis_get(c.redis, key); });
  }
}

// Times one read and adds it to the history `name`. `read` returns the nested optional of the
// getters above. False means that the read failed and was not recorded, which lets the final reads
// try again.
template <class Read>
bool Workload::read_register(int client, const std::string& name, Read read) {
  RegisterOp op;
  op.client = client;
  op.start = now_ns();
  std::optional<std::optional<std::string>> value = read();
  op.end = now_ns();
  reads_++;
  if (!value) {
    read_failed();
    return false;
  }
  op.value = std::move(*value);
  std::lock_guard lock(mutex_);
  registers_[name].push_back(std::move(op));
  return true;
}

// Either reads the client's key, or writes it by forking a branch, putting the value there and
// merging the branch. The three calls count as one write, from before the fork until after the
// merge.
void Workload::agent_branch_step(Client& c, std::uint64_t n) {
  const std::string key = branch_key(c.id);
  if (c.random() % 2 == 0) {
    read_register(c.id, branch_register(key), [&] { return branch_get(*c.agent_stub, key); });
    return;
  }
  RegisterOp op;
  op.client = c.id;
  op.is_put = true;
  op.value = fmt::format("c{}-{}", c.id, n);
  write(op, [&](grpc::ClientContext* ctx) {
    AgentForkRequest fork;
    fork.set_label(fmt::format("faults-{}-{}", c.id, n));
    AgentForkResponse forked;
    // Failing at any of the three calls leaves the write with an unknown outcome, even where the
    // merge was never sent. A history may hold such a write that never takes effect.
    if (!c.agent_stub->Fork(ctx, fork, &forked).ok()) return false;
    AgentBranchPutRequest put;
    put.set_branch_id(forked.branch_id());
    put.set_cf(kUserCf);
    put.set_key(key);
    put.set_value(*op.value);
    AgentBranchPutResponse put_done;
    // The context passed in was used up by Fork, so the put and the merge each need their own,
    // with a new deadline.
    auto put_ctx = context();
    if (!c.agent_stub->BranchPut(put_ctx.get(), put, &put_done).ok()) return false;
    AgentMergeBranchRequest merge;
    merge.set_branch_id(forked.branch_id());
    AgentMergeBranchResponse merged;
    auto merge_ctx = context();
    return c.agent_stub->MergeBranch(merge_ctx.get(), merge, &merged).ok();
  });
  std::lock_guard lock(mutex_);
  registers_[branch_register(key)].push_back(std::move(op));
}

void Workload::vector_op(Client& c, std::uint64_t n, const std::string& index) {
  const std::uint64_t id = kVectorIds[c.random() % kVectorIds.size()];
  if (c.random() % 2 == 0) {
    read_register(c.id, vector_register(index, id), [&] { return vector_get(*c.stub, index, id); });
    return;
  }
  VectorPutRequest request;
  request.set_index_name(index);
  request.set_vector_id(id);
  // The centroid is drawn anew for every put, so writing an id again can move its vector from one
  // centroid to another.
  for (float x : vector_of(c.random() % kCentroidCount, c.id, n)) request.add_vector(x);
  RegisterOp op;
  op.client = c.id;
  op.is_put = true;
  // Built from the request's own floats, so that it matches the text vector_get makes from a
  // response.
  op.value = vector_value(request.vector());
  VectorPutResponse response;
  write(op, [&](grpc::ClientContext* ctx) { return c.stub->VectorPut(ctx, request, &response).ok(); });
  std::lock_guard lock(mutex_);
  registers_[vector_register(index, id)].push_back(std::move(op));
}

// Reads all edges of one source node or adds one edge to it. Edges are only added, so a source's
// history is that of a growing set.
void Workload::graph_step(Client& c, std::uint64_t n) {
  const std::uint64_t source = kGraphSources[c.random() % kGraphSources.size()];
  SetOp op;
  op.client = c.id;
  if (c.random() % 2 == 0) {
    op.start = now_ns();
    auto edges = graph_edges(*c.stub, source);
    op.end = now_ns();
    reads_++;
    // Leaves before the operation is recorded, as with other failed reads.
    if (!edges) return read_failed();
    op.elements = std::move(*edges);
  } else {
    // Destinations unique to the call: client and call number side by side.
    const std::uint64_t destination = 1'000'000 * (c.id + 1) + n;
    // Client 2 in step 41 adds an edge to 3000041. The clients' ranges stay apart while `n` is
    // below 1000000.
    GraphAddEdgeRequest request;
    request.set_graph_name(kGraph);
    request.set_src(source);
    request.set_dst(destination);
    request.set_edge_type("faults");
    request.set_valid_from(1);
    op.is_add = true;
    op.element = fmt::format("{}->{}", source, destination);
    GraphAddEdgeResponse response;
    write(op, [&](grpc::ClientContext* ctx) { return c.stub->GraphAddEdge(ctx, request, &response).ok(); });
  }
  std::lock_guard lock(mutex_);
  sets_[graph_set(source)].push_back(std::move(op));
}

// The closing reads of every kind but the key-value one. The deadline is shared by all of them:
// once it has passed, the remaining names go into unread_ without being tried.
bool Workload::final_reads_of_kinds(Client& c, std::chrono::steady_clock::time_point deadline) {
  // Each read retried until it succeeds or the deadline passes.
  auto retried = [&](const std::string& name, auto once) {
    while (std::chrono::steady_clock::now() < deadline) {
      if (once()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // Written without the mutex, so unread() is for use after the final reads have returned.
    unread_.push_back(name);
    return false;
  };
  bool all = true;
  if (kinds_ & kRedis) {
    for (const std::string& key : kRedisKeys) {
      // &= does not short-circuit, so one unreadable register does not keep the others from being
      // read.
      all &= retried(redis_register(key), [&] { return read_register(c.id, redis_register(key), [&] { return redis_get(c.redis, key); }); });
    }
  }
  if (kinds_ & kAgentBranches) {
    for (int client = 0; client < clients_; ++client) {
      const std::string key = branch_key(client);
      all &= retried(branch_register(key), [&] {
        return read_register(c.id, branch_register(key), [&] { return branch_get(*c.agent_stub, key); });
      });
    }
  }
  // The two vector kinds differ only in their flag and index name, so one loop serves both.
  for (const auto& [kind, index] : {std::pair{kVectors, kVectorIndex}, std::pair{kCentroidVectors, kCentroidIndex}}) {
    if (!(kinds_ & kind)) continue;
    for (std::uint64_t id : kVectorIds) {
      all &= retried(vector_register(index, id), [&] {
        return read_register(c.id, vector_register(index, id), [&] { return vector_get(*c.stub, index, id); });
      });
    }
  }
  if (kinds_ & kGraphEdges) {
    for (std::uint64_t source : kGraphSources) {
      all &= retried(graph_set(source), [&] {
        SetOp op;
        op.client = c.id;
        op.start = now_ns();
        auto edges = graph_edges(*c.stub, source);
        op.end = now_ns();
        // Returning false makes `retried` try again. Unlike read_register, this path leaves the
        // read counters alone.
        if (!edges) return false;
        op.elements = std::move(*edges);
        std::lock_guard lock(mutex_);
        sets_[graph_set(source)].push_back(std::move(op));
        return true;
      });
    }
  }
  return all;
}
bool Workload::final_reads(std::chrono::seconds patience) {
  // The clients are numbered from 0 to clients_ - 1, so clients_ is a free number for the closing
  // reads. They run on the caller's thread with connections of their own.
  Client c(clients_, seed_, port_, redis_port_);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  if (!(kinds_ & kKeyValue)) return final_reads_of_kinds(c, deadline);
  auto& stub = c.stub;
  auto read = [&](const std::string& key, std::int64_t& start, std::int64_t& end) -> std::optional<GetResult> {
    while (std::chrono::steady_clock::now() < deadline) {
      // Set anew for each attempt, so the recorded interval covers only the read that succeeded
      // and not the failures before it.
      start = now_ns();
      GetResult result = get(*stub, key);
      end = now_ns();
      if (result.ok) return result;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  };
  bool all = true;
  for (const std::string& key : kRegisterKeys) {
    RegisterOp op;
    op.client = clients_;
    auto result = read(key, op.start, op.end);
    if (!result) {
      // The key is noted and the loop goes on, so that unread() can name every key that could not
      // be read.
      unread_.push_back(key);
      all = false;
      continue;
    }
    op.value = result->value;
    std::lock_guard lock(mutex_);
    registers_[key].push_back(std::move(op));
  }
  for (const std::string& key : kBatchKeys) {
    std::int64_t start = 0, end = 0;
    auto result = read(key, start, end);
    if (!result) {
      unread_.push_back(key);
      all = false;
      continue;
    }
    std::lock_guard lock(mutex_);
    batch_final_.client = clients_;
    // 0 stands for not set yet, so the first key read fixes the start and each further key moves
    // the end. Reads at 100-110 and 120-130 give 100-130.
    batch_final_.start = batch_final_.start == 0 ? start : batch_final_.start;
    batch_final_.end = end;
    // An absent key is left out of the map, as it is from a scan. The keys are read one by one and
    // not in one snapshot, which is why the result is kept apart from batch_reads_.
    if (result->value) batch_final_.values[key] = *result->value;
  }
  for (const std::string& key : kLogKeys) {
    AppendOp op;
    op.client = clients_;
    auto result = read(key, op.start, op.end);
    if (!result) {
      unread_.push_back(key);
      all = false;
      continue;
    }
    op.tokens = split_tokens(result->value.value_or(""));
    std::lock_guard lock(mutex_);
    logs_[key].push_back(std::move(op));
  }
  // The call stands before `all` so that it runs even when a key above could not be read; the
  // other way round && would skip it.
  return final_reads_of_kinds(c, deadline) && all;
}

// The histories are returned as copies made under the lock, so the caller can go through them
// while clients still add to the originals.
std::map<std::string, std::vector<RegisterOp>> Workload::register_histories() const {
  std::lock_guard lock(mutex_);
  return registers_;
}

std::map<std::string, std::vector<AppendOp>> Workload::log_histories() const {
  std::lock_guard lock(mutex_);
  return logs_;
}

std::string Workload::unread() const { return fmt::format("{}", fmt::join(unread_, ", ")); }

std::map<std::string, std::vector<SetOp>> Workload::set_histories() const {
  std::lock_guard lock(mutex_);
  return sets_;
}

std::vector<BatchOp> Workload::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::vector<BatchRead> Workload::batch_reads() const {
  std::lock_guard lock(mutex_);
  return batch_reads_;
}

// Holds only the batch keys that final_reads() managed to read and found; it is empty before that.
BatchRead Workload::batch_final_state() const {
  std::lock_guard lock(mutex_);
  return batch_final_;
}

// Each counter is loaded on its own, so the numbers need not fit together exactly while clients
// run. A refused compare-and-set is among the acknowledged writes, because its call succeeded.
std::string Workload::summary() const {
  return fmt::format(
      "{} writes acknowledged, {} writes with unknown outcome, {} reads ({} failed); of them {} compare-and-sets "
      "that succeeded and {} refused, {} reads of the batch keys that found a batch",
      acknowledged_.load(), unknown_.load(), reads_.load(), failed_reads_.load(), cas_succeeded_.load(),
      cas_refused_.load(), whole_batches_read_.load());
}

}  // namespace zududor::cluster_testing

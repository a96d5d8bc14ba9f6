#include "cluster/workload.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <random>

#include "zududor.grpc.pb.h"

namespace zududor::cluster_testing {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kCallTimeout{1500};
constexpr std::uint32_t kUserCf = 1;

std::unique_ptr<grpc::ClientContext> context() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  return ctx;
}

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
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  return grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials(), args);
}

std::unique_ptr<zududor::ZududOr::Stub> gateway_stub(int port) { return zududor::ZududOr::NewStub(stub_channel(port)); }

// A get through the gateway: (call ok, found, value).
struct GetResult {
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
  if (!stub.Scan(ctx.get(), request, &response).ok() || response.has_more()) return std::nullopt;
  std::map<std::string, std::string> values;
  for (const auto& entry : response.entries()) values[entry.key()] = entry.value();
  return values;
}

// The counter as a register value: absent for 0, as before the first compare-and-set.
std::optional<std::string> counter_value(std::uint64_t seq) {
  return seq == 0 ? std::nullopt : std::optional<std::string>(std::to_string(seq));
}

// A client backs off after a failed call, as real clients do: a gateway that refuses at once
// would otherwise fill the history with failed calls.
void pause_after_failure() { std::this_thread::sleep_for(50ms); }

}  // namespace

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Workload::Workload(int gateway_port, int clients, std::uint64_t seed)
    : port_(gateway_port), clients_(clients), seed_(seed) {}

Workload::~Workload() { stop(); }

void Workload::start() {
  for (int c = 0; c < clients_; ++c) {
    threads_.emplace_back([this, c](std::stop_token stop) { run_client(c, seed_ * 1000 + c, stop); });
  }
}

void Workload::stop() {
  for (auto& thread : threads_) thread.request_stop();
  threads_.clear();
}

void Workload::run_client(int client, std::uint64_t seed, std::stop_token stop) {
  std::mt19937_64 random(seed);
  auto stub = gateway_stub(port_);
  auto agent_stub = zududor::AgentStateService::NewStub(stub_channel(port_));
  std::uint64_t counter = 0;  // the agent state's counter as this client last learnt it
  // A write, timed into `op`: a call that fails has no end, since its outcome is unknown.
  auto write = [&](auto& op, auto call) {
    auto ctx = context();
    op.start = now_ns();
    const bool ok = call(ctx.get()).ok();
    op.end = ok ? now_ns() : kNoEnd;
    (ok ? acknowledged_ : unknown_)++;
    if (!ok) pause_after_failure();
  };
  // A read of `key`, timed into `op`.
  auto read = [&](auto& op, const std::string& key) {
    op.start = now_ns();
    GetResult result = get(*stub, key);
    op.end = now_ns();
    reads_++;
    if (!result.ok) {
      failed_reads_++;
      pause_after_failure();
    }
    return result;
  };
  for (std::uint64_t n = 0; !stop.stop_requested(); ++n) {
    const int choice = static_cast<int>(random() % 20);
    if (choice >= 14 && choice < 17) {
      RegisterOp op;
      op.client = client;
      op.is_cas = true;
      op.expected = counter_value(counter);
      AgentCasPutRequest request;
      request.set_cf(kUserCf);
      request.set_key(fmt::format("cas-{}", random() % 4));
      request.set_expected_seq(counter);
      request.set_new_value(fmt::format("c{}-{}", client, n));
      AgentCasPutResponse response;
      write(op, [&](grpc::ClientContext* ctx) { return agent_stub->CasPut(ctx, request, &response); });
      if (op.end == kNoEnd) {
        op.value = counter_value(counter + 1);  // what it writes, should it take effect
      } else if (response.success()) {
        op.value = counter_value(response.new_seq());
        counter = response.new_seq();
        cas_succeeded_++;
      } else {
        op.cas_failed = true;
        op.value = counter_value(response.actual_seq());
        counter = response.actual_seq();
        cas_refused_++;
      }
      std::lock_guard lock(mutex_);
      registers_[kCasRegister].push_back(std::move(op));
      continue;
    }
    if (choice >= 17) {
      if (choice < 19) {
        BatchOp op;
        op.client = client;
        op.token = fmt::format("{}.{}", client, n);
        BatchWriteRequest request;
        for (const std::string& key : kBatchKeys) {
          WriteEntry* entry = request.add_entries();
          entry->set_cf(kUserCf);
          entry->set_key(key);
          entry->set_value(op.token);
        }
        BatchWriteResponse response;
        write(op, [&](grpc::ClientContext* ctx) { return stub->BatchWrite(ctx, request, &response); });
        std::lock_guard lock(mutex_);
        batches_.push_back(std::move(op));
      } else {
        BatchRead op;
        op.client = client;
        op.start = now_ns();
        auto values = scan_batch_keys(*stub);
        op.end = now_ns();
        reads_++;
        if (!values) {
          failed_reads_++;
          pause_after_failure();
          continue;
        }
        op.values = std::move(*values);
        if (!op.values.empty()) whole_batches_read_++;
        std::lock_guard lock(mutex_);
        batch_reads_.push_back(std::move(op));
      }
      continue;
    }
    if (choice < 10) {
      const std::string& key = kRegisterKeys[random() % kRegisterKeys.size()];
      RegisterOp op;
      op.client = client;
      if (choice < 3) {
        op.is_put = true;
        op.value = fmt::format("c{}-{}", client, n);
        PutRequest request;
        request.set_cf(kUserCf);
        request.set_key(key);
        request.set_value(*op.value);
        PutResponse response;
        write(op, [&](grpc::ClientContext* ctx) { return stub->Put(ctx, request, &response); });
      } else {
        GetResult result = read(op, key);
        if (!result.ok) continue;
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
        request.set_value(op.token + ";");
        MergeResponse response;
        write(op, [&](grpc::ClientContext* ctx) { return stub->Merge(ctx, request, &response); });
      } else {
        GetResult result = read(op, key);
        if (!result.ok) continue;
        op.tokens = split_tokens(result.value.value_or(""));
      }
      std::lock_guard lock(mutex_);
      logs_[key].push_back(std::move(op));
    }
  }
}

bool Workload::final_reads(std::chrono::seconds patience) {
  auto stub = gateway_stub(port_);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto read = [&](const std::string& key, std::int64_t& start, std::int64_t& end) -> std::optional<GetResult> {
    while (std::chrono::steady_clock::now() < deadline) {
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
      all = false;
      continue;
    }
    std::lock_guard lock(mutex_);
    batch_final_.client = clients_;
    batch_final_.start = batch_final_.start == 0 ? start : batch_final_.start;
    batch_final_.end = end;
    if (result->value) batch_final_.values[key] = *result->value;
  }
  for (const std::string& key : kLogKeys) {
    AppendOp op;
    op.client = clients_;
    auto result = read(key, op.start, op.end);
    if (!result) {
      all = false;
      continue;
    }
    op.tokens = split_tokens(result->value.value_or(""));
    std::lock_guard lock(mutex_);
    logs_[key].push_back(std::move(op));
  }
  return all;
}

std::map<std::string, std::vector<RegisterOp>> Workload::register_histories() const {
  std::lock_guard lock(mutex_);
  return registers_;
}

std::map<std::string, std::vector<AppendOp>> Workload::log_histories() const {
  std::lock_guard lock(mutex_);
  return logs_;
}

std::vector<BatchOp> Workload::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::vector<BatchRead> Workload::batch_reads() const {
  std::lock_guard lock(mutex_);
  return batch_reads_;
}

BatchRead Workload::batch_final_state() const {
  std::lock_guard lock(mutex_);
  return batch_final_;
}

std::string Workload::summary() const {
  return fmt::format(
      "{} writes acknowledged, {} writes with unknown outcome, {} reads ({} failed); of them {} compare-and-sets "
      "that succeeded and {} refused, {} reads of the batch keys that found a batch",
      acknowledged_.load(), unknown_.load(), reads_.load(), failed_reads_.load(), cas_succeeded_.load(),
      cas_refused_.load(), whole_batches_read_.load());
}

}  // namespace zududor::cluster_testing

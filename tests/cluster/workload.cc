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

std::unique_ptr<zududor::ZududOr::Stub> gateway_stub(int port) {
  // A channel of its own for each client, so one client's broken connection is its own.
  grpc::ChannelArguments args;
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  return zududor::ZududOr::NewStub(grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port),
                                                             grpc::InsecureChannelCredentials(), args));
}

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
    const int choice = static_cast<int>(random() % 10);
    if (choice < 7) {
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
      if (choice < 9) {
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

std::string Workload::summary() const {
  return fmt::format("{} writes acknowledged, {} writes with unknown outcome, {} reads ({} failed)",
                     acknowledged_.load(), unknown_.load(), reads_.load(), failed_reads_.load());
}

}  // namespace zududor::cluster_testing

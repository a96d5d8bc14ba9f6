/*
 * Registers each route that has a synchronous unary operation as a raw byte stream method, and
 * serves its calls. A handler collects the request from the stream, runs the operation and writes
 * the answer, or returns the refusal. While the operation runs, the call sits in an intrusive list
 * shared with one watcher thread, which polls the call's context and requests a stop when it is
 * cancelled. One mutex guards the list and the watcher's sleep state.
 */
#include "network/grpc_service/unary_methods.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

#include "network/grpc_service/call_serving.h"

namespace zududor::network::grpc_service {

// The unary calls in progress whose handler runs, and the thread that fires their stop
// tokens once gRPC reports them cancelled.
class CancelWatch {
 public:
  // One call, registered while its handler runs.
  class Watched {
   public:
    Watched(CancelWatch& watch, const grpc::ServerContext& context) : watch_(watch), context_(context) {
      watch_.add(this);
    }
    ~Watched() { watch_.remove(this); }
    // The list holds this object's address, so it must neither move nor be copied.
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    std::stop_token token() const { return stop_.get_token(); }

   private:
    friend class CancelWatch;
    CancelWatch& watch_;
    const grpc::ServerContext& context_;
    std::stop_source stop_;
    Watched* prev_ = nullptr;
    Watched* next_ = nullptr;
  };

  CancelWatch() : thread_([this] { run(); }) {}

  ~CancelWatch() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  static constexpr auto kInterval = std::chrono::milliseconds(5);
  // The watcher keeps looking this long after the last call ended before it sleeps until the
  // next one: under a steady stream of calls it is never woken per call.
  static constexpr auto kLinger = std::chrono::seconds(1);

  void add(Watched* call) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      call->next_ = head_;
      if (head_ != nullptr) head_->prev_ = call;
      head_ = call;
      // Clearing the flag here means only the first call after a sleep notifies; later ones wait
      // for the next poll.
      wake = asleep_;
      asleep_ = false;
    }
    if (wake) wake_.notify_one();
  }

  void remove(Watched* call) {
    std::lock_guard lock(mu_);
    if (call->prev_ != nullptr) call->prev_->next_ = call->next_;
    else head_ = call->next_;
    if (call->next_ != nullptr) call->next_->prev_ = call->prev_;
  }

  void run() {
    std::unique_lock lock(mu_);
    auto last_seen = std::chrono::steady_clock::now();
    while (!stopping_) {
      const auto now = std::chrono::steady_clock::now();
      if (head_ != nullptr) last_seen = now;
      // With a last call seen at 0 ms, polls go on every 5 ms until more than 1000 ms have passed.
      if (head_ == nullptr && now - last_seen > kLinger) {
        asleep_ = true;
        wake_.wait(lock, [&] { return stopping_ || !asleep_; });
        // The call that woke the watcher may already be gone; without this reset the old time
        // would send it straight back to sleep.
        last_seen = std::chrono::steady_clock::now();
        continue;
      }
      wake_.wait_for(lock, kInterval, [&] { return stopping_; });
      // The scan holds the mutex, so a call's destructor waits in remove() and no node vanishes
      // underfoot. Stop callbacks run here too, under that lock, and must not start or end a
      // watched call.
      for (Watched* call = head_; call != nullptr; call = call->next_) {
        if (!call->stop_.stop_requested() && call->context_.IsCancelled()) call->stop_.request_stop();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  Watched* head_ = nullptr;
  bool asleep_ = false;
  bool stopping_ = false;
  // Declared last, since the thread uses the other members as soon as it starts.
  std::thread thread_;
};

namespace {

using RawStream = grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

grpc::Status serve(const Route& route, CancelWatch& watch, grpc::ServerContext& context, RawStream& stream) {
  RequestBody body(route);
  grpc::ByteBuffer incoming;
  while (stream.Read(&incoming)) {
    if (auto refusal = body.take(incoming)) return *refusal;
  }
  // Read also returns false on a cancelled call, so the end of the loop alone doesn't prove a
  // whole request arrived.
  if (context.IsCancelled()) return grpc::Status::CANCELLED;
  CancelWatch::Watched watched(watch, context);
  UnaryAnswer answer = answer_unary(route, body, context, watched.token());
  if (answer.status.ok()) {
    add_metadata(context, answer.metadata, /*trailing=*/false);
    // Held back until the status joins it: one write for the whole answer.
    stream.WriteLast(answer.message, grpc::WriteOptions());
  } else if (answer.headers_first) {
    add_metadata(context, answer.metadata, /*trailing=*/false);
    stream.SendInitialMetadata();
  } else {
    add_metadata(context, answer.metadata, /*trailing=*/true);  // a Trailers-Only answer
  }
  return answer.status;
}

}  // namespace

UnaryMethods::UnaryMethods(const std::vector<const Route*>& routes) : watch_(std::make_unique<CancelWatch>()) {
  for (const Route* route : routes) {
    if (!route->unary) continue;
    empty_ = false;
    CancelWatch* watch = watch_.get();
    // The service takes ownership of the method.
    AddMethod(new grpc::internal::RpcServiceMethod(
        route->path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING,
        new grpc::internal::BidiStreamingHandler<UnaryMethods, grpc::ByteBuffer, grpc::ByteBuffer>(
            [route, watch](UnaryMethods*, grpc::ServerContext* context, RawStream* stream) {
              return serve(*route, *watch, *context, *stream);
            },
            this)));
  }
}

// Defined here, where CancelWatch is complete, as unique_ptr needs to delete it.
UnaryMethods::~UnaryMethods() = default;

}  // namespace zududor::network::grpc_service

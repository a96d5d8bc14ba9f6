// ServiceGate: the calls of one service on a server that serves several, so that the service
// can be closed on its own while the others go on serving. A storage node serves its data
// plane and its Raft service on one server; it drains the data plane before it closes its
// shards, while the other members still reach its Raft service.
//
// A call to a route of a gated service enters the gate before its request is read. Once the
// gate is closed, calls are refused there with UNAVAILABLE "the service is shutting down",
// which clients take as they take a server that went away: they try again elsewhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace zududor::network::grpc_service {

class AcceptedCall;

// A call that a gate admits: a server call, a call stream, or a unary call carried on one
// (call_stream_server.h). A gate closing tells each call at once, and cancels those still
// running once its grace is over.
class GatedCall {
 public:
  // The gate is closing (called under the gate's lock: the call may not leave from here).
  virtual void gate_closing() {}
  virtual void cancel_at_close() = 0;

 protected:
  ~GatedCall() = default;
};

class ServiceGate {
 public:
  // Admits `call` while the gate is open (the call then leaves when it ends); false once it
  // is closed.
  bool enter(AcceptedCall& call);
  // The same for a call that leaves the gate itself.
  bool enter(GatedCall& call);

  // `call` has ended: its handler has answered and nothing of it runs any more.
  void leave(GatedCall& call);

  // Refuses every later call, waits up to `grace` for the admitted calls to end, cancels those
  // still running (their stop tokens fire) and returns once every one has ended. Never call
  // it from a handler or a server's queue thread, which the calls need to end. Idempotent.
  void close(std::chrono::milliseconds grace);

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  bool closed_ = false;
  std::unordered_set<GatedCall*> calls_;  // admitted and not ended
};

}  // namespace zududor::network::grpc_service

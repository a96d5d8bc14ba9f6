#include "network/grpc_service/service_gate.h"

#include "network/grpc_service/server_reactor.h"

namespace zududor::network::grpc_service {

bool ServiceGate::enter(AcceptedCall& call) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  calls_.insert(&call);
  call.gate_ = this;
  return true;
}

void ServiceGate::leave(AcceptedCall& call) {
  std::lock_guard lock(mu_);
  calls_.erase(&call);
  if (calls_.empty()) ended_.notify_all();
}

void ServiceGate::close(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  closed_ = true;
  if (!ended_.wait_for(lock, grace, [&] { return calls_.empty(); })) {
    // A call leaves under this lock before it can be freed, so every one listed is alive.
    for (AcceptedCall* call : calls_) call->context().TryCancel();
  }
  ended_.wait(lock, [&] { return calls_.empty(); });
}

}  // namespace zududor::network::grpc_service

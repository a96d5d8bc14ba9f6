// OperationOrder: makes visible to ThreadSanitizer the order gRPC gives between starting an
// operation on a completion queue and taking its completion, often on another thread.
//
// The system's gRPC is not built for ThreadSanitizer, which therefore cannot see that order,
// and would report every hand-over of a call's memory from the starting thread to the thread
// that takes the completion. The thread that starts an operation calls started() (a release
// store) just before handing its tag to gRPC; the thread that takes the completion calls
// taken() (an acquire load) before it reads anything the operation's starter wrote. On x86-64
// both are plain moves.
#pragma once

#include <atomic>

namespace zududor::network::grpc_service {

class OperationOrder {
 public:
  void started() { starts_.fetch_add(1, std::memory_order_release); }
  void taken() const { starts_.load(std::memory_order_acquire); }

 private:
  std::atomic<unsigned> starts_{0};
};

}  // namespace zududor::network::grpc_service

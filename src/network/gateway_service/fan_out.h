// Runs the node calls of one fan-out side by side and waits for all of them.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

namespace zududor::network::gateway_service {

// Calls call(0), ..., call(n - 1) at once: call(0) on the calling thread, each other on a
// thread of its own. Returns when every one has returned, so nothing outlives the caller's
// request.
template <class F>
void run_concurrently(std::size_t n, F&& call) {
  std::vector<std::jthread> others;
  others.reserve(n > 0 ? n - 1 : 0);
  for (std::size_t i = 1; i < n; ++i) others.emplace_back([&call, i] { call(i); });
  if (n > 0) call(std::size_t{0});
}

}  // namespace zududor::network::gateway_service

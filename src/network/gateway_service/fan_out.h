// Runs the node calls of one fan-out side by side and waits for all of them, and names the
// nodes that an answer gathered from several nodes had to do without.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/support/status.h>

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

// Whether a node's status says it was not reached or did not answer (UNAVAILABLE or
// DEADLINE_EXCEEDED): whatever that node holds is missing from what the others answered.
inline bool unreached(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAVAILABLE ||
         status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
}

using NodeFailure = std::pair<std::uint64_t, grpc::Status>;

// The failure of an answer that needs every node it asked, given each failing node with its
// status in ask order: UNAVAILABLE "{what}: node {id} did not answer: {message}" (one clause
// per unreached node, joined by "; ") when any node was not reached, so that no answer looks
// whole without it; otherwise the first failure unchanged (a node refused the request, for
// example an unknown index, and its refusal is the answer).
inline grpc::Status fan_out_failure(std::string_view what, std::span<const NodeFailure> failures) {
  std::string named;
  for (const auto& [node_id, status] : failures) {
    if (!unreached(status)) continue;
    if (!named.empty()) named += "; ";
    named += fmt::format("node {} did not answer: {}", node_id, status.error_message());
  }
  if (named.empty()) return failures.front().second;
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, fmt::format("{}: {}", what, named));
}

}  // namespace zududor::network::gateway_service

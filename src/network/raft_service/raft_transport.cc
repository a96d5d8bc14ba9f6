#include "network/raft_service/raft_transport.h"

#include <fmt/format.h>
#include <grpc/impl/codegen/grpc_types.h>

#include <algorithm>

#include "network/grpc_service/client_call.h"
#include "network/raft_service/raft_messages.h"

namespace zududor::network::raft_service {

RaftTransport::RaftTransport(raft::RaftConfig config, std::string service)
    : config_(std::move(config)),
      service_(std::move(service)),
      vote_path_(fmt::format("/{}/RequestVote", service_)),
      append_path_(fmt::format("/{}/AppendEntries", service_)),
      read_index_path_(fmt::format("/{}/ReadIndex", service_)) {}

RaftTransport::~RaftTransport() {
  std::unique_lock lock(calls_mutex_);
  calls_cv_.wait(lock, [&] { return calls_in_flight_ == 0; });
}

std::chrono::milliseconds RaftTransport::short_deadline() const {
  return std::chrono::milliseconds(std::max<std::uint64_t>(1, config_.election_timeout_min_ms / 2));
}

std::chrono::milliseconds RaftTransport::entries_deadline() const {
  return std::chrono::milliseconds(std::max<std::uint64_t>(1000, 5 * config_.election_timeout_max_ms));
}

std::expected<std::shared_ptr<grpc_service::CallChannel>, std::string> RaftTransport::get_client(std::uint64_t peer) {
  {
    std::lock_guard lock(clients_mutex_);
    if (const auto it = clients_.find(peer); it != clients_.end()) return it->second;
  }
  const std::optional<std::string> address = config_.peer_addr(peer);
  if (!address) return std::unexpected(fmt::format("unknown peer {}", peer));
  auto endpoint = grpc_service::configured_endpoint("http://" + *address);
  if (!endpoint) return std::unexpected(endpoint.error());
  // A connection of the group's own: the group's requests to the peer keep their order on it.
  endpoint->set_argument(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = std::make_shared<grpc_service::EndpointChannel>(*endpoint);
  std::lock_guard lock(clients_mutex_);
  return clients_.try_emplace(peer, std::move(channel)).first->second;
}

template <class Response, class Converted>
void RaftTransport::call(std::uint64_t peer, const std::string& path, const google::protobuf::Message& request,
                         std::chrono::milliseconds deadline, Callback<Converted> done,
                         Converted (*convert)(const Response&)) {
  auto client = get_client(peer);
  if (!client) {
    done(std::unexpected(client.error()));
    return;
  }
  {
    std::lock_guard lock(calls_mutex_);
    ++calls_in_flight_;
  }
  grpc_service::start_unary_call(
      **client, path, request, std::make_unique<Response>(), grpc_service::MessageLimits::unlimited(), deadline,
      [this, done = std::move(done), convert](grpc::Status status, std::unique_ptr<google::protobuf::Message> answer) {
        if (status.ok()) {
          done(convert(static_cast<const Response&>(*answer)));
        } else {
          done(std::unexpected(status.error_message()));
        }
        call_ended();
      });
}

void RaftTransport::call_ended() {
  std::lock_guard lock(calls_mutex_);
  if (--calls_in_flight_ == 0) calls_cv_.notify_all();
}

void RaftTransport::request_vote(std::uint64_t peer, const raft::RequestVoteReq& request,
                                 Callback<raft::RequestVoteResp> done) {
  call<RequestVoteResponse>(peer, vote_path_, vote_req_to_proto(request, config_.shard_id), short_deadline(),
                            std::move(done), &vote_resp_from_proto);
}

void RaftTransport::append_entries(std::uint64_t peer, raft::AppendEntriesReq request,
                                   Callback<raft::AppendEntriesResp> done) {
  const auto deadline = request.entries.empty() ? short_deadline() : entries_deadline();
  call<AppendEntriesResponse>(peer, append_path_, ae_req_to_proto(std::move(request), config_.shard_id), deadline,
                              std::move(done), &ae_resp_from_proto);
}

void RaftTransport::read_index(std::uint64_t peer, const raft::ReadIndexReq& request,
                               Callback<raft::ReadIndexResp> done) {
  call<ReadIndexResponse>(peer, read_index_path_, read_req_to_proto(request, config_.shard_id), entries_deadline(),
                          std::move(done), &read_resp_from_proto);
}

}  // namespace zududor::network::raft_service

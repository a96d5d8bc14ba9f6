// batch_write: the entries of one shard go whole to its leader; a batch over several shards
// is split into one part per shard (see gateway_service.h).
#include <map>

#include "network/gateway_service/client_checks.h"
#include "network/gateway_service/gateway_service.h"
#include "network/service/batch_entry.h"
#include "util/text.h"

namespace zududor::network::gateway_service {

namespace {

using grpc_service::Metadata;
using grpc_service::ZududOrClient;

}  // namespace

// Works in two passes: the loop groups entries under their shard, then the erase pass drops parts
// whose leader has no address. Each index therefore ends up in exactly one place, a part or
// `failed`. Entries of shards 7, 3, 7 give the parts 7: {0, 2} and 3: {1}.
template <class Entry>
GatewayService::RoutedBatch GatewayService::route_batch(const google::protobuf::RepeatedPtrField<Entry>& entries) const {
  // Taken once, before the loop, so that all entries are placed by the same router object.
  const auto router = metadata_->router();
  RoutedBatch routed;
  std::map<std::uint64_t, std::size_t> part_of_shard;
  for (int i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries.Get(i);
    const auto name = cf_name(entry.cf());
    if (!name) {
      // Recorded without stopping, so the remaining entries are still routed; split_batch is what
      // turns one failure into the refusal of a whole batch.
      routed.failed.emplace_back(i, grpc::Status(grpc::StatusCode::NOT_FOUND,
                                                 fmt::format("unknown column family id {}", entry.cf())));
      continue;
    }
    const auto shard = router.route(*name, entry.key());
    if (!shard) {
      routed.failed.emplace_back(
          i, grpc::Status(grpc::StatusCode::NOT_FOUND,
                          fmt::format("no shard for cf={} key={}", *name, text::debug_bytes(entry.key()))));
      continue;
    }
    // The size passed here is the index the new part is about to get, and it is ignored when the
    // shard already has one. The map holds indices because push_back may move the parts in memory.
    auto [slot, added] = part_of_shard.try_emplace(shard->id, routed.parts.size());
    if (added) routed.parts.push_back(BatchPart{shard->id, shard->leader_node, {}});
    routed.parts[slot->second].entries.push_back(i);
  }
  // Has to wait until grouping is done: removing a part shifts the later ones, and the indices in
  // part_of_shard would point at the wrong parts. Each entry of a dropped part gets a copy of the
  // same status.
  std::erase_if(routed.parts, [&](const BatchPart& part) {
    auto addr = leader_addr_for_shard(part.leader_node);
    if (addr) return false;
    for (const int i : part.entries) routed.failed.emplace_back(i, addr.error());
    return true;
  });
  return routed;
}

// The template's body is visible only in this source file, so an entry type used from another one
// needs its instantiation here.
template GatewayService::RoutedBatch GatewayService::route_batch(
    const google::protobuf::RepeatedPtrField<WriteEntry>& entries) const;
template GatewayService::RoutedBatch GatewayService::route_batch(
    const google::protobuf::RepeatedPtrField<KeyRef>& entries) const;

grpc_service::RpcResult<std::vector<GatewayService::BatchPart>> GatewayService::split_batch(
    const google::protobuf::RepeatedPtrField<WriteEntry>& entries) const {
  RoutedBatch routed = route_batch(entries);
  // The front is the earliest unroutable entry; a missing leader shows only when every entry was
  // routed. If entry 0's leader is unregistered and entry 4's family is unknown, `failed` is {4,
  // 0} and entry 4's status is returned.
  if (!routed.failed.empty()) return std::unexpected(std::move(routed.failed.front().second));
  return std::move(routed.parts);
}

// The part must hold at least one entry. Its entries in the batch are left moved-from, so nothing
// may read them afterwards.
grpc_service::RpcResult<BatchWriteResponse> GatewayService::send_batch_part(
    google::protobuf::RepeatedPtrField<WriteEntry>& entries, const BatchPart& part, Caller caller,
    Metadata* response_metadata) {
  static const std::string path = ZududOrClient::path("BatchWrite");
  // Reads the keys, so it has to come before the loop that moves the entries out.
  Metadata node_call = node_metadata(caller, part.granted_key(entries));
  BatchWriteRequest out;
  out.mutable_entries()->Reserve(static_cast<int>(part.entries.size()));
  for (const int i : part.entries) *out.add_entries() = std::move(*entries.Mutable(i));
  // The part's first entry routes it.
  const std::uint32_t cf = out.entries(0).cf();
  // A copy, because the same call that takes the key as a view also moves `out` away.
  const std::string key = out.entries(0).key();
  return with_retry<BatchWriteResponse>("batch_write", path, cf, key, std::move(node_call), std::move(out),
                                        response_metadata);
}

grpc_service::RpcResult<BatchWriteResponse> GatewayService::batch_write(CallContext& call,
                                                                        const BatchWriteRequest& request) {
  BatchWriteRequest copy = request;
  return batch_write_owned(call, copy);
}

grpc_service::RpcResult<BatchWriteResponse> GatewayService::batch_write_owned(CallContext& call,
                                                                              BatchWriteRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  if (request.entries().empty()) {
    return grpc_service::rpc_error(grpc::StatusCode::INVALID_ARGUMENT, "batch_write: empty entries");
  }
  for (const WriteEntry& entry : request.entries()) {
    // An entry with op 1 is checked by its key alone; for the others the value's size counts too.
    auto refused = entry.op() == 1 ? refuse_client_write(entry.key()) : refuse_client_value(entry.key(), entry.value());
    if (refused) return std::unexpected(std::move(*refused));
  }

  // Route every entry before anything is sent.
  if (auto missing = await_catalogue()) return std::unexpected(std::move(*missing));
  auto parts = split_batch(request.entries());
  if (!parts) return std::unexpected(std::move(parts).error());
  // A node refuses a part too large for one Raft entry of its shard: here that refuses the
  // whole batch, before any part is written.
  for (const BatchPart& part : *parts) {
    // Measured while the entries are still in the request, since send_batch_part empties them.
    service::BatchEntrySize size;
    for (const int i : part.entries) size.add(request.entries(i));
    if (auto refused = service::refuse_entry_size(size.bytes())) return std::unexpected(std::move(*refused));
  }

  // With one shard the client gets the node's own response, and its metadata when the write
  // succeeded. The split path below forwards no node's metadata.
  if (parts->size() == 1) {
    Metadata response_metadata;
    auto result = send_batch_part(*request.mutable_entries(), parts->front(), Caller::Client, &response_metadata);
    if (result) forward_response_metadata(call, response_metadata);
    return result;
  }
  for (std::size_t p = 0; p < parts->size(); ++p) {
    const BatchPart& part = (*parts)[p];
    auto result = send_batch_part(*request.mutable_entries(), part, Caller::Client, nullptr);
    if (result) continue;
    // No earlier part stands, so the failure goes back unchanged.
    if (p == 0) return result;
    // The client must learn that part of its batch stands.
    const grpc::Status& failed = result.error();
    // Keeps the failed part's code and rewrites only the message. Since parts go in order, p is
    // also the number already written: if the third of 3 parts fails, p is 2 and the text says 2
    // of 3 shards were written.
    return grpc_service::rpc_error(
        failed.error_code(), fmt::format("batch_write: the batch spans {} shards; the entries of {} of them were written "
                                         "before the entries of shard {} failed: {}",
                                         parts->size(), p, part.shard_id, failed.error_message()));
  }
  return BatchWriteResponse();
}

}  // namespace zududor::network::gateway_service

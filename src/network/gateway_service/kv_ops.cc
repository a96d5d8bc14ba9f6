// KvOps over the service's own data-plane steps, without a network hop: each operation builds
// the data-plane request, passes the token check with empty metadata (a service with a
// JwtAuth refuses it: "missing Authorization header"), and runs the routing of the method of
// the same name as the front end (no reserved-key refusal; see gateway_service.h). A failure
// becomes its status message.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "network/gateway_service/gateway_service.h"
#include "network/service/batch_entry.h"
#include "raft/limits.h"
#include "util/blocking_pool.h"

namespace zududor::network::gateway_service {

namespace {

constexpr std::string_view kPartialScanText =
    "scan: a shard of the column family could not be read (its node failed, or the shard is moving); try again";

template <class T>
std::unexpected<std::string> failure(const grpc_service::RpcResult<T>& result) {
  return std::unexpected(result.error().error_message());
}

int wire_op(service::KvWrite::Op op) {
  switch (op) {
    case service::KvWrite::Op::Put:
      return 0;
    case service::KvWrite::Op::Delete:
    case service::KvWrite::Op::DeleteIfValue:
      return 1;
    case service::KvWrite::Op::Merge:
      return 2;
  }
  return 0;
}

// A shard's writes (indices into `entries`) in pieces whose Raft entries stay within
// raft::kMaxEntryBytes: the whole part when it fits; otherwise the writes of each key, keys in
// the order of their first write, join the last piece when they fit in it and begin a new one
// when not. The pieces go out at once, so a key's writes are never split between two of them
// (they would be applied in any order); each piece keeps the batch's order. A key whose writes
// alone pass the limit is a piece its node refuses.
std::vector<std::vector<int>> within_entry_limit(const google::protobuf::RepeatedPtrField<WriteEntry>& entries,
                                                 std::vector<int> part) {
  service::BatchEntrySize whole;
  for (const int i : part) whole.add(entries.Get(i));
  if (whole.bytes() <= raft::kMaxEntryBytes) return {std::move(part)};
  struct KeyWrites {
    std::vector<int> writes;
    service::BatchEntrySize size;
  };
  std::vector<KeyWrites> keys;
  std::unordered_map<std::string_view, std::size_t> key_at;
  for (const int i : part) {
    const auto [at, added] = key_at.try_emplace(entries.Get(i).key(), keys.size());
    if (added) keys.emplace_back();
    keys[at->second].writes.push_back(i);
    keys[at->second].size.add(entries.Get(i));
  }
  std::vector<std::vector<int>> pieces;
  service::BatchEntrySize piece_size;
  for (const KeyWrites& key : keys) {
    service::BatchEntrySize joined = piece_size;
    joined.add(key.size);
    if (pieces.empty() || joined.bytes() > raft::kMaxEntryBytes) {
      pieces.emplace_back();
      joined = key.size;
    }
    piece_size = joined;
    pieces.back().insert(pieces.back().end(), key.writes.begin(), key.writes.end());
  }
  for (std::vector<int>& piece : pieces) std::ranges::sort(piece);
  return pieces;
}

}  // namespace

service::KvResult<void> GatewayService::put(std::uint32_t cf, std::string key, std::string value) {
  if (auto refused = check_token({})) return std::unexpected(refused->error_message());
  PutRequest request;
  request.set_cf(cf);
  request.set_key(std::move(key));
  request.set_value(std::move(value));
  auto result = route_put(request, Caller::FrontEnd);
  if (!result) return failure(result);
  return {};
}

service::KvResult<void> GatewayService::put_with_ttl(std::uint32_t, std::string, std::string, std::uint64_t) {
  if (auto refused = check_token({})) return std::unexpected(refused->error_message());
  return std::unexpected(std::string("put_with_ttl: the data plane cannot carry a time to live; nothing was stored"));
}

service::KvResult<std::optional<std::string>> GatewayService::get(std::uint32_t cf, std::string key) {
  if (auto refused = check_token({})) return std::unexpected(refused->error_message());
  GetRequest request;
  request.set_cf(cf);
  request.set_key(std::move(key));
  auto result = route_get(request, Caller::FrontEnd);
  if (!result) return failure(result);
  if (!result->found()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*result->mutable_value()));
}

// The node calls of a write_batch: one BatchWrite per shard (per piece of a shard too large for
// one Raft entry), its entries moved into it. results[i] holds the failure of write i once known.
struct GatewayService::WriteFanOut {
  std::vector<service::KvResult<void>> results;
  std::vector<BatchPart> parts;
  std::vector<BatchWriteRequest> requests;  // one per part
  std::vector<BatchWriteResponse> responses;
  std::vector<Metadata> node_metadata;

  void add_calls(std::vector<RoutedCall>& calls) {
    static const std::string path = grpc_service::ZududOrClient::path("BatchWrite");
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const WriteEntry& first = requests[p].entries(0);
      calls.push_back(routed_call("batch_write", path, first.cf(), first.key(), std::move(node_metadata[p]),
                                  requests[p], responses[p]));
    }
  }
  // Takes the statuses of its calls, the first at `statuses.front()`.
  void finish(std::span<const grpc::Status> statuses) {
    for (std::size_t p = 0; p < parts.size(); ++p) {
      if (statuses[p].ok()) continue;
      for (const int i : parts[p].entries) results[i] = std::unexpected(statuses[p].error_message());
    }
  }
};

// The node calls of a get_many: one MultiGet per kMaxKeysPerRead keys of a shard.
// results[i] holds key i's value or failure once known.
struct GatewayService::ReadFanOut {
  std::vector<service::KvResult<std::optional<std::string>>> results;
  std::vector<BatchPart> parts;
  std::vector<MultiGetRequest> requests;  // one per part
  std::vector<MultiGetResponse> responses;
  std::vector<Metadata> node_metadata;

  void add_calls(std::vector<RoutedCall>& calls) {
    static const std::string path = grpc_service::ZududOrClient::path("MultiGet");
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const KeyRef& first = requests[p].keys(0);
      calls.push_back(routed_call("multi_get", path, first.cf(), first.key(), std::move(node_metadata[p]),
                                  requests[p], responses[p]));
    }
  }
  void finish(std::span<const grpc::Status> statuses) {
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const BatchPart& part = parts[p];
      MultiGetResponse& answer = responses[p];
      grpc::Status status = statuses[p];
      if (status.ok() && static_cast<std::size_t>(answer.values_size()) != part.entries.size()) {
        status = grpc::Status(grpc::StatusCode::INTERNAL,
                              fmt::format("multi_get: the node answered {} values for {} keys", answer.values_size(),
                                          part.entries.size()));
      }
      if (!status.ok()) {
        for (const int i : part.entries) results[i] = std::unexpected(status.error_message());
        continue;
      }
      for (std::size_t k = 0; k < part.entries.size(); ++k) {
        GetResponse& value = *answer.mutable_values(static_cast<int>(k));
        results[part.entries[k]] =
            value.found() ? std::optional<std::string>(std::move(*value.mutable_value())) : std::optional<std::string>();
      }
    }
  }
};

GatewayService::WriteFanOut GatewayService::prepare_writes(std::vector<service::KvWrite> writes) {
  WriteFanOut out;
  out.results.resize(writes.size());
  if (writes.empty()) return out;
  auto refused = check_token({});
  if (!refused) refused = await_catalogue();
  if (refused) {
    for (auto& result : out.results) result = std::unexpected(refused->error_message());
    return out;
  }
  google::protobuf::RepeatedPtrField<WriteEntry> entries;
  entries.Reserve(static_cast<int>(writes.size()));
  for (service::KvWrite& write : writes) {
    WriteEntry* entry = entries.Add();
    entry->set_cf(write.cf);
    entry->set_op(wire_op(write.op));
    entry->set_only_if_value(write.op == service::KvWrite::Op::DeleteIfValue);
    entry->set_key(std::move(write.key));
    if (write.op != service::KvWrite::Op::Delete) entry->set_value(std::move(write.value));
  }
  // An entry that cannot be routed fails alone: the others still go to their shards.
  RoutedBatch routed = route_batch(entries);
  for (const auto& [i, status] : routed.failed) out.results[i] = std::unexpected(status.error_message());
  for (BatchPart& shard_part : routed.parts) {
    for (std::vector<int>& piece : within_entry_limit(entries, std::move(shard_part.entries))) {
      out.parts.push_back(BatchPart{shard_part.shard_id, shard_part.leader_node, std::move(piece)});
    }
  }
  out.requests.resize(out.parts.size());
  out.responses.resize(out.parts.size());
  for (std::size_t p = 0; p < out.parts.size(); ++p) {
    const BatchPart& part = out.parts[p];
    // The nodes take guarded deletes from the Redis endpoint only: their part carries its grant
    // whatever its keys.
    const bool guarded = std::any_of(part.entries.begin(), part.entries.end(),
                                     [&](int i) { return entries.Get(i).only_if_value(); });
    out.node_metadata.push_back(
        node_metadata(Caller::FrontEnd, guarded ? service::kFrontEndReservedPrefix : part.granted_key(entries)));
    auto& moved = *out.requests[p].mutable_entries();
    moved.Reserve(static_cast<int>(part.entries.size()));
    for (const int i : part.entries) *moved.Add() = std::move(*entries.Mutable(i));
  }
  return out;
}

GatewayService::ReadFanOut GatewayService::prepare_reads(std::vector<service::KvKey> keys) {
  ReadFanOut out;
  out.results.resize(keys.size());
  if (keys.empty()) return out;
  auto refused = check_token({});
  if (!refused) refused = await_catalogue();
  if (refused) {
    for (auto& result : out.results) result = std::unexpected(refused->error_message());
    return out;
  }
  google::protobuf::RepeatedPtrField<KeyRef> refs;
  refs.Reserve(static_cast<int>(keys.size()));
  for (service::KvKey& key : keys) {
    KeyRef* ref = refs.Add();
    ref->set_cf(key.cf);
    ref->set_key(std::move(key.key));
  }
  const RoutedBatch routed = route_batch(refs);
  for (const auto& [i, status] : routed.failed) out.results[i] = std::unexpected(status.error_message());
  for (const BatchPart& shard_part : routed.parts) {
    for (std::size_t begin = 0; begin < shard_part.entries.size(); begin += kMaxKeysPerRead) {
      const auto first = shard_part.entries.begin() + static_cast<std::ptrdiff_t>(begin);
      const auto last = shard_part.entries.begin() +
                        static_cast<std::ptrdiff_t>(std::min(shard_part.entries.size(), begin + kMaxKeysPerRead));
      out.parts.push_back(BatchPart{shard_part.shard_id, shard_part.leader_node, {first, last}});
    }
  }
  out.requests.resize(out.parts.size());
  out.responses.resize(out.parts.size());
  for (std::size_t p = 0; p < out.parts.size(); ++p) {
    const BatchPart& part = out.parts[p];
    out.node_metadata.push_back(node_metadata(Caller::FrontEnd, part.granted_key(refs)));
    auto& moved = *out.requests[p].mutable_keys();
    moved.Reserve(static_cast<int>(part.entries.size()));
    for (const int i : part.entries) *moved.Add() = std::move(*refs.Mutable(i));
  }
  return out;
}

std::vector<service::KvResult<std::optional<std::string>>> GatewayService::get_many(std::vector<service::KvKey> keys) {
  ReadFanOut reads = prepare_reads(std::move(keys));
  std::vector<RoutedCall> calls;
  reads.add_calls(calls);
  reads.finish(route_calls(calls));
  return std::move(reads.results);
}

std::vector<service::KvResult<void>> GatewayService::write_batch(std::vector<service::KvWrite> writes) {
  WriteFanOut written = prepare_writes(std::move(writes));
  std::vector<RoutedCall> calls;
  written.add_calls(calls);
  written.finish(route_calls(calls));
  return std::move(written.results);
}

// The node calls of a write_batch_and_get_many: those of the writes, then those of the reads.
struct GatewayService::WritesAndReads {
  WriteFanOut written;
  ReadFanOut reads;
  std::vector<RoutedCall> calls;

  WritesAndReads(WriteFanOut w, ReadFanOut r) : written(std::move(w)), reads(std::move(r)) {
    written.add_calls(calls);
    reads.add_calls(calls);
  }
  service::KvBatchResults finish(std::span<const grpc::Status> statuses) {
    written.finish(statuses);
    reads.finish(statuses.subspan(written.parts.size()));
    return {std::move(written.results), std::move(reads.results)};
  }
};

service::KvBatchResults GatewayService::write_batch_and_get_many(std::vector<service::KvWrite> writes,
                                                                 std::vector<service::KvKey> keys) {
  WritesAndReads both(prepare_writes(std::move(writes)), prepare_reads(std::move(keys)));
  return both.finish(route_calls(both.calls));
}

void GatewayService::start_write_batch_and_get_many(std::vector<service::KvWrite> writes,
                                                    std::vector<service::KvKey> keys, service::KvBatchDone done) {
  if (!metadata_->has_catalogue()) {
    // Routing waits for the first catalogue: on a thread meant for blocking work.
    util::BlockingPool::shared().spawn(
        [this, writes = std::move(writes), keys = std::move(keys), done = std::move(done)]() mutable {
          done(write_batch_and_get_many(std::move(writes), std::move(keys)));
        });
    return;
  }
  auto both = std::make_unique<WritesAndReads>(prepare_writes(std::move(writes)), prepare_reads(std::move(keys)));
  const std::span<RoutedCall> calls = both->calls;
  route_calls_async(calls, [both = std::move(both), done = std::move(done)](std::vector<grpc::Status> statuses) mutable {
    done(both->finish(statuses));
  });
}

service::KvResult<void> GatewayService::delete_(std::uint32_t cf, std::string key) {
  if (auto refused = check_token({})) return std::unexpected(refused->error_message());
  DeleteRequest request;
  request.set_cf(cf);
  request.set_key(std::move(key));
  auto result = route_delete(request, Caller::FrontEnd);
  if (!result) return failure(result);
  return {};
}

service::KvResult<void> GatewayService::merge(std::uint32_t cf, std::string key, std::string operand) {
  if (auto refused = check_token({})) return std::unexpected(refused->error_message());
  MergeRequest request;
  request.set_cf(cf);
  request.set_key(std::move(key));
  request.set_value(std::move(operand));
  auto result = route_merge(request, Caller::FrontEnd);
  if (!result) return failure(result);
  return {};
}

service::KvResult<service::KvScanPage> GatewayService::scan(std::uint32_t cf, std::string prefix, std::string cursor,
                                                            std::uint64_t limit) {
  if (auto refused = check_token({})) return std::unexpected(refused->error_message());
  ScanRequest request;
  request.set_cf(cf);
  request.set_prefix(std::move(prefix));
  request.set_cursor(std::move(cursor));
  // A limit beyond the message's 32 bits asks for as many as it can say.
  request.set_limit(static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX)));
  auto result = route_scan(request, Caller::FrontEnd);
  if (!result) return failure(result);
  // This interface cannot say that a page is partial. Handing such a page on would either
  // hide the unread shards (a listing that looks complete) or, since the cursor stays open
  // until they are read, keep a caller that lists to the end asking forever.
  if (result->partial_failure()) return std::unexpected(std::string(kPartialScanText));
  service::KvScanPage page;
  page.entries.reserve(result->entries_size());
  for (ScanEntry& entry : *result->mutable_entries()) {
    page.entries.emplace_back(std::move(*entry.mutable_key()), std::move(*entry.mutable_value()));
  }
  page.next_cursor = std::move(*result->mutable_next_cursor());
  return page;
}

service::KvResult<std::uint32_t> GatewayService::delete_by_prefix(std::uint32_t cf, std::string prefix) {
  if (auto refused = check_token({})) return std::unexpected(refused->error_message());
  DeleteByPrefixRequest request;
  request.set_cf(cf);
  request.set_prefix(std::move(prefix));
  auto result = route_delete_by_prefix(request, Caller::FrontEnd);
  if (!result) return failure(result);
  return result->deleted();
}

}  // namespace zududor::network::gateway_service

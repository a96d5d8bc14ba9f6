// KvOps over the service's own data-plane steps, without a network hop: each operation builds
// the data-plane request, passes the token check with empty metadata (a service with a
// JwtAuth refuses it: "missing Authorization header"), and runs the routing of the method of
// the same name as the front end (no reserved-key refusal; see gateway_service.h). A failure
// becomes its status message.
#include <fmt/format.h>

#include <algorithm>

#include "network/gateway_service/gateway_service.h"
#include "util/blocking_pool.h"

namespace zududor::network::gateway_service {

namespace {

constexpr std::string_view kPartialScanText =
    "scan: a shard of the column family could not be read (its node failed, or the shard is moving); try again";

template <class T>
std::unexpected<std::string> failure(const grpc_service::RpcResult<T>& result) {
  return std::unexpected(result.error().error_message());
}

// Calls call(begin), ..., call(end - 1) at once on threads of the shared blocking pool and the
// caller's, and returns when all have returned. Halves go beside each other, so the calls
// still all run when the pool is busy (run_beside then runs a half on the caller's thread).
template <class F>
void run_each(std::size_t begin, std::size_t end, F& call) {
  if (end - begin == 1) {
    call(begin);
    return;
  }
  const std::size_t middle = begin + (end - begin) / 2;
  util::run_beside(
      util::BlockingPool::shared(), [&] { run_each(begin, middle, call); }, [&] { run_each(middle, end, call); });
}

int wire_op(service::KvWrite::Op op) {
  switch (op) {
    case service::KvWrite::Op::Put:
      return 0;
    case service::KvWrite::Op::Delete:
      return 1;
    case service::KvWrite::Op::Merge:
      return 2;
  }
  return 0;
}

}  // namespace

service::KvResult<void> GatewayService::put(std::uint32_t cf, std::string key, std::string value) {
  if (auto refused = check_token({})) return std::unexpected(refused->error_message());
  PutRequest request;
  request.set_cf(cf);
  request.set_key(std::move(key));
  request.set_value(std::move(value));
  auto result = route_put(request, Caller::FrontEnd, nullptr);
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
  auto result = route_get(request, Caller::FrontEnd, nullptr);
  if (!result) return failure(result);
  if (!result->found()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*result->mutable_value()));
}

std::vector<service::KvResult<std::optional<std::string>>> GatewayService::get_many(std::vector<service::KvKey> keys) {
  std::vector<service::KvResult<std::optional<std::string>>> results(keys.size());
  if (keys.empty()) return results;
  if (auto refused = check_token({})) {
    for (auto& result : results) result = std::unexpected(refused->error_message());
    return results;
  }
  google::protobuf::RepeatedPtrField<KeyRef> refs;
  refs.Reserve(static_cast<int>(keys.size()));
  for (service::KvKey& key : keys) {
    KeyRef* ref = refs.Add();
    ref->set_cf(key.cf);
    ref->set_key(std::move(key.key));
  }
  const RoutedBatch routed = route_batch(refs);
  for (const auto& [i, status] : routed.failed) results[i] = std::unexpected(status.error_message());
  std::vector<BatchPart> parts;
  for (const BatchPart& shard_part : routed.parts) {
    for (std::size_t begin = 0; begin < shard_part.entries.size(); begin += kMaxKeysPerRead) {
      const auto first = shard_part.entries.begin() + static_cast<std::ptrdiff_t>(begin);
      const auto last = shard_part.entries.begin() +
                        static_cast<std::ptrdiff_t>(std::min(shard_part.entries.size(), begin + kMaxKeysPerRead));
      parts.push_back(BatchPart{shard_part.shard_id, shard_part.leader_node, {first, last}});
    }
  }
  if (parts.empty()) return results;
  auto read = [&](std::size_t p) {
    const BatchPart& part = parts[p];
    auto answer = send_read_part(refs, part);
    if (answer && static_cast<std::size_t>(answer->values_size()) != part.entries.size()) {
      answer = grpc_service::rpc_error(grpc::StatusCode::INTERNAL,
                                       fmt::format("multi_get: the node answered {} values for {} keys",
                                                   answer->values_size(), part.entries.size()));
    }
    if (!answer) {
      for (const int i : part.entries) results[i] = std::unexpected(answer.error().error_message());
      return;
    }
    for (std::size_t k = 0; k < part.entries.size(); ++k) {
      GetResponse& value = *answer->mutable_values(static_cast<int>(k));
      results[part.entries[k]] =
          value.found() ? std::optional<std::string>(std::move(*value.mutable_value())) : std::optional<std::string>();
    }
  };
  run_each(0, parts.size(), read);
  return results;
}

grpc_service::RpcResult<MultiGetResponse> GatewayService::send_read_part(
    const google::protobuf::RepeatedPtrField<KeyRef>& keys, const BatchPart& part) {
  const Metadata node_md = node_metadata(Caller::FrontEnd, part.granted_key(keys));
  const KeyRef& first = keys.Get(part.entries.front());
  return with_retry<MultiGetResponse>(
      "multi_get", first.cf(), first.key(),
      [&](std::uint64_t shard_id, std::uint64_t shard_epoch) {
        MultiGetRequest out;
        out.mutable_keys()->Reserve(static_cast<int>(part.entries.size()));
        for (const int i : part.entries) *out.add_keys() = keys.Get(i);
        out.set_shard_id(shard_id);
        out.set_shard_epoch(shard_epoch);
        return out;
      },
      [&](const grpc_service::ZududOrClient& client, const MultiGetRequest& out, Metadata* md) {
        return client.multi_get(out, md, node_md);
      },
      nullptr);
}

std::vector<service::KvResult<void>> GatewayService::write_batch(std::vector<service::KvWrite> writes) {
  std::vector<service::KvResult<void>> results(writes.size());
  if (writes.empty()) return results;
  const auto fail_all = [&](const std::string& text) {
    for (auto& result : results) result = std::unexpected(text);
    return std::move(results);
  };
  if (auto refused = check_token({})) return fail_all(refused->error_message());
  google::protobuf::RepeatedPtrField<WriteEntry> entries;
  entries.Reserve(static_cast<int>(writes.size()));
  for (service::KvWrite& write : writes) {
    WriteEntry* entry = entries.Add();
    entry->set_cf(write.cf);
    entry->set_op(wire_op(write.op));
    entry->set_key(std::move(write.key));
    if (write.op != service::KvWrite::Op::Delete) entry->set_value(std::move(write.value));
  }
  // An entry that cannot be routed fails alone: the others still go to their shards.
  const RoutedBatch routed = route_batch(entries);
  for (const auto& [i, status] : routed.failed) results[i] = std::unexpected(status.error_message());
  if (routed.parts.empty()) return results;
  auto send = [&](std::size_t p) {
    const BatchPart& part = routed.parts[p];
    auto sent = send_batch_part(entries, part, Caller::FrontEnd, nullptr);
    if (sent) return;
    for (const int i : part.entries) results[i] = std::unexpected(sent.error().error_message());
  };
  run_each(0, routed.parts.size(), send);
  return results;
}

service::KvResult<void> GatewayService::delete_(std::uint32_t cf, std::string key) {
  if (auto refused = check_token({})) return std::unexpected(refused->error_message());
  DeleteRequest request;
  request.set_cf(cf);
  request.set_key(std::move(key));
  auto result = route_delete(request, Caller::FrontEnd, nullptr);
  if (!result) return failure(result);
  return {};
}

service::KvResult<void> GatewayService::merge(std::uint32_t cf, std::string key, std::string operand) {
  if (auto refused = check_token({})) return std::unexpected(refused->error_message());
  MergeRequest request;
  request.set_cf(cf);
  request.set_key(std::move(key));
  request.set_value(std::move(operand));
  auto result = route_merge(request, Caller::FrontEnd, nullptr);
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

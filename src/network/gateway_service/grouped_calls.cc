// write_put_group and read_get_group: the node calls of clients' puts and gets grouped by shard
// (shard_groups.h).
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "network/gateway_service/gateway_service.h"

namespace zududor::network::gateway_service {

namespace {

using grpc_service::ZududOrClient;

// A group's node call failed before any of it was done, because one of its keys is routed
// elsewhere by now: the shard split or moved (the call was retried at the first key's shard
// already), or a node does not host a key's shard.
bool refused_for_placement(const grpc::Status& status) {
  const std::string& text = status.error_message();
  return text.find("shard split") != std::string::npos || text.find("shard moved") != std::string::npos ||
         text.starts_with("Invalid argument: ");
}

// Sends every input of a group again alone through `send` (the group's own call over one
// input) and answers `done` once all are back.
template <class In, class Out, class Send>
void send_each_alone(std::span<const In> inputs, typename ShardGroups<In, Out>::CallDone done, Send send) {
  struct Alone {
    std::mutex mutex;
    std::vector<Out> outputs;
    std::size_t waiting = 0;
    typename ShardGroups<In, Out>::CallDone done;
  };
  auto alone = std::make_shared<Alone>();
  alone->outputs.resize(inputs.size());
  alone->waiting = inputs.size();
  alone->done = std::move(done);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    send(inputs.subspan(i, 1), [alone, i](std::vector<Out> own) {
      std::unique_lock lock(alone->mutex);
      alone->outputs[i] = std::move(own.front());
      if (--alone->waiting > 0) return;
      lock.unlock();
      alone->done(std::move(alone->outputs));
    });
  }
}

}  // namespace

void GatewayService::write_put_group(std::span<const GroupedPut> puts, PutGroups::CallDone done) {
  static const std::string path = ZududOrClient::path("BatchWrite");
  // What the node call uses until it ends; the routed call points into it.
  struct Group {
    BatchWriteRequest request;
    BatchWriteResponse response;
    RoutedCall routed;
  };
  auto group = std::make_unique<Group>();
  group->request.mutable_entries()->Reserve(static_cast<int>(puts.size()));
  for (const GroupedPut& put : puts) {
    WriteEntry* entry = group->request.add_entries();
    entry->set_cf(put.cf);
    entry->set_key(put.key);
    entry->set_value(put.value);
  }
  const WriteEntry& first = group->request.entries(0);
  group->routed = routed_call("put", path, first.cf(), first.key(), node_metadata(Caller::Client, first.key()),
                              group->request, group->response);
  const std::span<RoutedCall> calls(&group->routed, 1);
  route_calls_async(calls, [this, puts, group = std::move(group),
                            done = std::move(done)](std::vector<grpc::Status> statuses) mutable {
    grpc::Status status = std::move(statuses.front());
    if (status.ok() || puts.size() == 1 || !refused_for_placement(status)) {
      return done(std::vector<grpc::Status>(puts.size(), status));
    }
    send_each_alone<GroupedPut, grpc::Status>(
        puts, std::move(done), [this](auto one, auto answer) { write_put_group(one, std::move(answer)); });
  });
}

void GatewayService::read_get_group(std::span<const GroupedGet> gets, GetGroups::CallDone done) {
  static const std::string path = ZududOrClient::path("MultiGet");
  struct Group {
    MultiGetRequest request;
    MultiGetResponse response;
    RoutedCall routed;
  };
  auto group = std::make_unique<Group>();
  group->request.mutable_keys()->Reserve(static_cast<int>(gets.size()));
  for (const GroupedGet& get : gets) {
    KeyRef* key = group->request.add_keys();
    key->set_cf(get.cf);
    key->set_key(get.key);
  }
  const KeyRef& first = group->request.keys(0);
  group->routed = routed_call("get", path, first.cf(), first.key(), node_metadata(Caller::Client, first.key()),
                              group->request, group->response);
  const std::span<RoutedCall> calls(&group->routed, 1);
  route_calls_async(calls, [this, gets, group = std::move(group),
                            done = std::move(done)](std::vector<grpc::Status> statuses) mutable {
    grpc::Status status = std::move(statuses.front());
    if (status.ok() && static_cast<std::size_t>(group->response.values_size()) != gets.size()) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("get: the node answered {} values for {} keys",
                                                                    group->response.values_size(), gets.size()));
    }
    if (!status.ok() && gets.size() > 1 && refused_for_placement(status)) {
      return send_each_alone<GroupedGet, RpcResult<GetResponse>>(
          gets, std::move(done), [this](auto one, auto answer) { read_get_group(one, std::move(answer)); });
    }
    std::vector<RpcResult<GetResponse>> values;
    values.reserve(gets.size());
    for (std::size_t i = 0; i < gets.size(); ++i) {
      if (!status.ok()) {
        values.emplace_back(std::unexpected(status));
      } else {
        values.emplace_back(std::move(*group->response.mutable_values(static_cast<int>(i))));
      }
    }
    done(std::move(values));
  });
}

}  // namespace zududor::network::gateway_service

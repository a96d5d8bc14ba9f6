// Key-value calls to one data-plane endpoint (the gateway or a storage node) over a stock gRPC
// channel, each answered as text so that a failed check shows what came back.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "network/grpc_service/channel_pool.h"
#include "network/grpc_service/zududor_client.h"

namespace zududor::e2e {

class Kv {
 public:
  explicit Kv(int port)
      : client_(*network::grpc_service::channel_pool(fmt::format("http://127.0.0.1:{}", port)),
                network::grpc_service::MessageLimits::unlimited()) {}

  // The value, "<absent>", or the error.
  std::string get(std::uint32_t cf, const std::string& key) const {
    GetRequest request;
    request.set_cf(cf);
    request.set_key(key);
    auto answer = client_.get(request);
    if (!answer) return error(answer.error());
    return answer->found() ? answer->value() : "<absent>";
  }
  // "" or the error.
  std::string put(std::uint32_t cf, const std::string& key, const std::string& value) const {
    PutRequest request;
    request.set_cf(cf);
    request.set_key(key);
    request.set_value(value);
    auto answer = client_.put(request);
    return answer ? "" : error(answer.error());
  }
  std::string merge(std::uint32_t cf, const std::string& key, const std::string& operand) const {
    MergeRequest request;
    request.set_cf(cf);
    request.set_key(key);
    request.set_value(operand);
    auto answer = client_.merge(request);
    return answer ? "" : error(answer.error());
  }
  // Every entry under `prefix`, page after page of `limit`, as "key=value" lines; or the error
  // of the page that failed, or "partial" when the gateway says a shard did not answer. A
  // storage node asked with `shard_id` lists that shard's keys only.
  std::string scan(std::uint32_t cf, const std::string& prefix, std::uint32_t limit = 0,
                   std::uint64_t shard_id = 0) const {
    std::string listed;
    ScanRequest request;
    request.set_cf(cf);
    request.set_prefix(prefix);
    request.set_limit(limit);
    request.set_shard_id(shard_id);
    for (;;) {
      auto page = client_.scan(request);
      if (!page) return error(page.error());
      if (page->partial_failure()) return "partial";
      for (const ScanEntry& entry : page->entries()) listed += fmt::format("{}={}\n", entry.key(), entry.value());
      if (!page->has_more()) return listed;
      request.set_cursor(page->next_cursor());
    }
  }

 private:
  static std::string error(const grpc::Status& status) {
    return fmt::format("error {}: {}", static_cast<int>(status.error_code()), status.error_message());
  }

  network::grpc_service::ZududOrClient client_;
};

}  // namespace zududor::e2e

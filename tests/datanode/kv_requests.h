// Key-value requests of the data plane as the tests build them, and a read answer as text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <tuple>

#include "network/grpc_service/rpc_common.h"
#include "zududor.pb.h"

namespace zududor::datanode_testing {

inline MergeRequest merge_request(std::uint32_t cf, const std::string& key, const std::string& operand) {
  MergeRequest request;
  request.set_cf(cf);
  request.set_key(key);
  request.set_value(operand);
  return request;
}

inline GetRequest get_request(std::uint32_t cf, const std::string& key) {
  GetRequest request;
  request.set_cf(cf);
  request.set_key(key);
  return request;
}

// Entries (op, key, value) of family `cf`: op 0 puts, 1 deletes, 2 merges.
inline BatchWriteRequest batch_request(std::uint32_t cf,
                                       std::initializer_list<std::tuple<int, std::string, std::string>> entries) {
  BatchWriteRequest batch;
  for (const auto& [op, key, value] : entries) {
    WriteEntry* entry = batch.add_entries();
    entry->set_op(op);
    entry->set_cf(cf);
    entry->set_key(key);
    entry->set_value(value);
  }
  return batch;
}

// The value read, "(none)" for an absent key, or "error: " and the status message.
inline std::string read_text(const network::grpc_service::RpcResult<GetResponse>& got) {
  if (!got) return "error: " + got.error().error_message();
  return got->found() ? got->value() : "(none)";
}

}  // namespace zududor::datanode_testing

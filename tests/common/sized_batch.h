// Batches whose Raft entry at a storage node has a chosen size, written out from the entry's
// layout: a kind byte and a u32 operation count, then 21 bytes per put besides its key and value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "network/service/kv_limits.h"
#include "zududor.pb.h"

namespace zududor::test_support {

// Puts in family `cf` under the keys "{tag}000", "{tag}001", ... whose write batch makes a Raft
// entry of exactly `entry_bytes`: values of the largest size a client may write, the last one
// shorter. `entry_bytes` must leave the last put room for its key.
inline BatchWriteRequest batch_of_entry_size(std::uint32_t cf, const std::string& tag, std::size_t entry_bytes) {
  BatchWriteRequest batch;
  std::size_t left = entry_bytes - 1 - 4;
  for (int i = 0; left > 0; ++i) {
    const std::string key = fmt::format("{}{:03}", tag, i);
    const std::size_t value = std::min(network::service::kMaxValueBytes, left - 21 - key.size());
    WriteEntry* entry = batch.add_entries();
    entry->set_cf(cf);
    entry->set_key(key);
    entry->set_value(std::string(value, 'v'));
    left -= 21 + key.size() + value;
  }
  return batch;
}

}  // namespace zududor::test_support

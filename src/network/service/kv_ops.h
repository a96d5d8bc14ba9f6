// KvOps: the key-value operations of the cluster as plain calls, for front ends (the Redis
// endpoint) that should not see data-plane messages, routing or gRPC statuses.
//
// Contract:
// - Seven operations on column-family ids (u32) and byte-string keys, values, merge operands,
//   prefixes and cursors. Each returns its value or an error text; the text is the message of
//   the failed cluster call, unchanged (no status code), so callers tell failures apart only
//   by their text and may show it to their clients.
// - Every call blocks its caller until the cluster has answered, except
//   start_write_batch_and_get_many of an implementation that starts without blocking (the
//   gateway's). Callers that serve many clients on a few threads (an Asio server) run the
//   blocking calls on threads meant for blocking work, never on their I/O threads.
// - One object is shared by all callers: any number of calls may run at once from any
//   threads; an implementation synchronises itself.
// - `get` of a key that does not exist succeeds with no value.
// - `scan` lists the entries of one column family whose keys begin with `prefix`, at most
//   `limit` of them in key order (0 asks for the implementation's default page), continuing
//   after the position that `cursor` records (empty to start). The next cursor is empty when
//   the listing is complete; otherwise it is handed back unchanged to continue and must not
//   be interpreted by the caller. A page that would leave out keys that cannot be read right
//   now (a storage node down, a shard moving) is a failure, never a short page.
// - `put_with_ttl` stores a value that expires once `ttl` has passed, or fails: an
//   implementation that cannot carry the expiry to storage refuses the call rather than
//   store a value that never expires. Callers that need expiry without it keep their own
//   records (the Redis endpoint does, see redis_service/expiry.h).
// - `get_many` reads several keys (of any families) as `get` reads one, the reads possibly
//   at the same time and in any order, and answers one result per key in the order asked.
// - `write_batch_and_get_many` is write_batch and get_many at once, for callers that need both
//   and no order between them.
// - `write_batch` applies a list of puts, deletes and merges and answers one result per write
//   in the order given. Writes of one key are applied in the order given. Writes of different
//   keys may take effect in any order and are not atomic together: an implementation may
//   split the batch (the gateway sends one request per shard, or several when a shard's writes
//   are too large for one Raft entry), so some writes can fail while others are applied. A
//   write's result is the failure of the request that carried it, and as for a single failed
//   put, such a write may or may not have been applied. An empty batch succeeds at once.
// - Reserved keys: an implementation that serves this system's own front ends accepts their
//   writes under kFrontEndReservedPrefix (the Redis endpoint keeps its expiry records there)
//   and lists them in scans of that prefix. Refusing client writes under the reserved
//   prefixes is the job of the external entry points (the data-plane and REST handlers),
//   which must not be reachable through this interface's callers. The storage nodes' own
//   records (the other reserved prefixes) stay out of reach through this interface too.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/shard/reserved_keys.h"

namespace zududor::network::service {

// The reserved prefix under which this system's front ends keep records of their own.
inline constexpr std::string_view kFrontEndReservedPrefix = engine::shard::kFrontEndRecordPrefix;

// The request header with which the gateway asks a storage node to let one data-plane
// request reach keys under kFrontEndReservedPrefix: a write of such a key, or a scan or
// prefix delete whose prefix lies under it. Its value is that prefix. The gateway sends it
// only on the requests of this interface, never on a client's request; a node refuses writes
// under kFrontEndReservedPrefix without it and hides those keys from scans and prefix deletes
// without it. It opens kFrontEndReservedPrefix alone, so the node's own records ("_raft/",
// "_branch/", "_causal/", "_reactive/") cannot be reached whatever a request carries. It
// guards against mistakes, not attackers: storage nodes authenticate no caller.
inline constexpr std::string_view kReservedPrefixGrantHeader = "zududor-reserved-prefix";

template <class T>
using KvResult = std::expected<T, std::string>;

// A key of one column family.
struct KvKey {
  std::uint32_t cf = 0;
  std::string key;
};

// One write of a batch.
struct KvWrite {
  // DeleteIfValue deletes the key only while it holds exactly `value`, decided where the
  // shard applies it (a guarded delete); it goes in a batch of such deletes only.
  enum class Op { Put, Delete, Merge, DeleteIfValue };
  Op op = Op::Put;
  std::uint32_t cf = 0;
  std::string key;
  std::string value;  // the value of a put, the operand of a merge, a guarded delete's value
};

struct KvScanPage {
  std::vector<std::pair<std::string, std::string>> entries;  // (key, value) in key order
  std::string next_cursor;                                   // empty when complete
};

// The results of write_batch_and_get_many: the writes', then the reads'.
using KvBatchResults = std::pair<std::vector<KvResult<void>>, std::vector<KvResult<std::optional<std::string>>>>;
using KvBatchDone = std::move_only_function<void(KvBatchResults)>;

class KvOps {
 public:
  virtual ~KvOps() = default;

  virtual KvResult<void> put(std::uint32_t cf, std::string key, std::string value) = 0;
  virtual KvResult<void> put_with_ttl(std::uint32_t cf, std::string key, std::string value,
                                      std::uint64_t ttl) = 0;
  virtual KvResult<std::optional<std::string>> get(std::uint32_t cf, std::string key) = 0;
  virtual std::vector<KvResult<std::optional<std::string>>> get_many(std::vector<KvKey> keys) = 0;
  virtual std::vector<KvResult<void>> write_batch(std::vector<KvWrite> writes) = 0;
  // write_batch(writes) and get_many(keys) as if called at the same time from two threads:
  // nothing orders a read against a write. An implementation that can send both at once does
  // (the gateway sends every request of both together); this one runs them one after the other.
  virtual KvBatchResults write_batch_and_get_many(std::vector<KvWrite> writes, std::vector<KvKey> keys) {
    std::vector<KvResult<void>> written = write_batch(std::move(writes));
    return {std::move(written), get_many(std::move(keys))};
  }
  // True when start_write_batch_and_get_many returns before the cluster has answered.
  virtual bool starts_without_blocking() const { return false; }
  // write_batch_and_get_many handing its results to `done`. An implementation that starts
  // without blocking runs `done` later on a thread of its own, which `done` must not block;
  // this one runs the blocking form (write_batch or get_many alone when the other list is
  // empty) and then `done` on the calling thread.
  virtual void start_write_batch_and_get_many(std::vector<KvWrite> writes, std::vector<KvKey> keys,
                                              KvBatchDone done) {
    KvBatchResults results;
    if (writes.empty()) {
      results.second = get_many(std::move(keys));
    } else if (keys.empty()) {
      results.first = write_batch(std::move(writes));
    } else {
      results = write_batch_and_get_many(std::move(writes), std::move(keys));
    }
    done(std::move(results));
  }
  virtual KvResult<void> delete_(std::uint32_t cf, std::string key) = 0;
  virtual KvResult<void> merge(std::uint32_t cf, std::string key, std::string operand) = 0;
  virtual KvResult<KvScanPage> scan(std::uint32_t cf, std::string prefix, std::string cursor,
                                    std::uint64_t limit) = 0;
  // The number of keys removed.
  virtual KvResult<std::uint32_t> delete_by_prefix(std::uint32_t cf, std::string prefix) = 0;
};

}  // namespace zududor::network::service

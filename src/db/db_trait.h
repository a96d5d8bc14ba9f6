// DB: the database interface. DBImpl (db_impl.h) is its one implementation; users that only
// read, write and register graph groups (the agent state, the graph engine) hold a database
// through this interface.
//
// Every operation may be called from any thread at any time between open and close. Writes
// take a column-family id; the built-in families are "cf_system" (0) and "cf_user" (1).
// Values may carry an expiry: an absolute time in milliseconds since the Unix epoch after
// which the value reads as deleted (0 = never).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/mem/cf_type.h"
#include "engine/mem/memtable_set.h"
#include "engine/sst/graph_sst/format.h"
#include "engine/version/column_family.h"
#include "engine/version/merge_operator.h"
#include "engine/wal/write_batch.h"
#include "error/db_error.h"

namespace zududor::db {

using engine::mem::CfType;
using engine::version::ColumnFamilyPtr;
using engine::version::MergeOperatorPtr;

class DB {
 public:
  virtual ~DB() = default;

  // ---- column families ----
  // A new User column family. ColumnFamilyExists (the name) when the name is taken.
  virtual Result<ColumnFamilyPtr> create_column_family(std::string_view name, MergeOperatorPtr merge_operator) = 0;
  virtual Result<ColumnFamilyPtr> create_column_family_with_type(std::string_view name,
                                                                 MergeOperatorPtr merge_operator, CfType cf_type) = 0;
  // Removes the column family and its memtables; its files are deleted at the next open.
  // UnknownColumnFamily for an unknown id.
  virtual Status drop_column_family(std::uint32_t cf_id) = 0;

  // ---- writes ----
  virtual Status put(std::uint32_t cf_id, std::string_view key, std::string_view value) = 0;
  // A value that expires at `expire_at` (ms since the Unix epoch; 0 = never).
  virtual Status put_with_ttl(std::uint32_t cf_id, std::string_view key, std::string_view value,
                              std::uint64_t expire_at) = 0;
  virtual Status delete_(std::uint32_t cf_id, std::string_view key) = 0;
  // Not supported: Other "delete_range is not supported".
  virtual Status delete_range(std::uint32_t cf_id, std::string_view begin, std::string_view end) = 0;
  // All operations of the batch, as one write at consecutive sequence numbers: readers see
  // all of it or none of it.
  virtual Status write(engine::wal::WriteBatch batch) = 0;
  // A merge operand; NoMergeOperator "CF id {} does not have merge operator" when the column
  // family has none.
  virtual Status merge(std::uint32_t cf_id, std::string_view key, std::string_view operand) = 0;

  // ---- reads ----
  // The newest live value of the key: merge operands resolved onto what lies beneath them,
  // expired values and deletions read as absent. UnknownColumnFamily for an unknown id; a
  // table that cannot be read is an error, never "absent".
  virtual Result<std::optional<std::string>> get(std::uint32_t cf_id, std::string_view key) = 0;
  // Not supported: Other "iterator is not supported" (scan serves ordered reads).
  virtual Status iterator(std::uint32_t cf_id) = 0;

  // ---- flush and compaction ----
  // Writes the column family's memtables into level-0 files now and returns once they are
  // recorded in the manifest: every write completed before the call is then durable, also
  // when other flushes of the family ran at the same time.
  virtual Status flush(std::uint32_t cf_id) = 0;
  // Not supported: Other "compact_range is not supported" (compaction runs by itself).
  virtual Status compact_range(std::uint32_t cf_id, std::string_view begin, std::string_view end) = 0;

  // ---- snapshots ----
  // Registers the current visible sequence as a live snapshot (compaction keeps what a reader
  // at it sees) and returns it.
  virtual std::uint64_t get_snapshot() = 0;
  // Drops one registration of the sequence.
  virtual void release_snapshot(std::uint64_t sequence) = 0;
  // The smallest registered sequence; the largest u64 when none is registered.
  virtual std::uint64_t smallest_snapshot_seq() const = 0;

  // Writes one memtable that is listed as flushing into a level-0 file and records it.
  virtual Status flush_memtable(const engine::mem::MemTablePtr& memtable) = 0;

  // ---- graph groups ----
  // The column families of one graph: their memtables freeze together and flush together,
  // each into a level-0 table (which reads are served from) and all into one graph SST file.
  // A later registration under the same name replaces the earlier one.
  virtual void register_graph_group(std::string_view name, std::span<const std::uint32_t> cf_ids) = 0;
  virtual void register_graph_config(std::string_view name,
                                     const engine::sst::graph_sst::GraphFlushConfig& config) = 0;

  // Stops background work and seals the manifest. Idempotent; cannot fail. Memtable data
  // that was not flushed is not kept (flush_and_close keeps it).
  virtual void close() = 0;
};

}  // namespace zududor::db

// BatchWriter: where an agent manager sends its writes. By default a manager writes its
// database directly; a storage node passes its Raft group's write path instead, so that a
// write is in the group's synced log (and replayed after a crash) before it is acknowledged.
// Reads always go to the database, which then holds every write the writer acknowledged.
#pragma once

#include <functional>
#include <memory>

#include "db/db_trait.h"
#include "engine/wal/write_batch.h"
#include "error/db_error.h"

namespace zududor::agent {

using BatchWriter = std::function<Status(engine::wal::WriteBatch)>;

// `writer` when it is set, else a writer into `db` itself.
inline BatchWriter writer_or_direct(BatchWriter writer, std::shared_ptr<db::DB> db) {
  if (writer) return writer;
  return [db = std::move(db)](engine::wal::WriteBatch batch) { return db->write(std::move(batch)); };
}

}  // namespace zududor::agent

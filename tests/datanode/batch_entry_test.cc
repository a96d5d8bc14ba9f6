// The sizes that a storage node and the gateway compute for the Raft entries of a client's
// writes, from the requests alone, against the entries a node makes of them.
#include "network/service/batch_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/shard/guarded_delete.h"
#include "network/service/batch_delete_bounds.h"
#include "raft/entry_kind.h"

namespace zududor::network::service {
namespace {

TEST(BatchEntrySizes, AreThoseOfTheBatchANodeMakes) {
  const auto entry = [](int op, std::string key, std::string value) {
    WriteEntry e;
    e.set_op(op);
    e.set_key(std::move(key));
    e.set_value(std::move(value));
    return e;
  };
  const std::string large(300, 'x');  // lengths above one byte
  const std::vector<std::pair<std::string, std::vector<WriteEntry>>> cases = {
      {"none", {}},
      {"put", {entry(0, "key", "value")}},
      {"empty key and value", {entry(0, "", "")}},
      {"delete, its value dropped", {entry(1, "gone", large)}},
      {"merge", {entry(2, "m", "operand")}},
      {"mixed",
       {entry(0, large, large), entry(1, "a", ""), entry(2, "b", large), entry(1, large, "v"), entry(0, "c", "")}},
  };
  for (const auto& [name, entries] : cases) {
    SCOPED_TRACE(name);
    engine::wal::WriteBatch batch;
    BatchEntrySize size;
    for (const WriteEntry& e : entries) {
      append_entry(batch, 4, e);
      size.add(e);
    }
    EXPECT_EQ(size.bytes(), raft::encode_batch_entry(batch).size());
    EXPECT_EQ(size.bytes(), raft::batch_entry_size(batch.encoded_size()));
  }
}

// Guarded deletes go in an entry of their own kind, never larger than the size weighed.
TEST(BatchEntrySizes, OfGuardedDeletesBoundTheirEntry) {
  const std::vector<std::vector<engine::shard::GuardedDelete>> cases = {
      {{1, "k", ""}},
      {{1, "", std::string(300, 'v')}},
      {{1, "a", "1"}, {1, std::string(200, 'k'), std::string(70000, 'v')}, {1, "b", ""}},
  };
  for (const auto& deletes : cases) {
    BatchEntrySize size;
    for (const auto& d : deletes) {
      WriteEntry entry;
      entry.set_op(1);
      entry.set_only_if_value(true);
      entry.set_key(d.key);
      entry.set_value(d.value);
      size.add(entry);
    }
    EXPECT_GE(size.bytes(), engine::shard::encode_guarded_deletes_entry(deletes).size()) << deletes.size();
  }
}

// The batch a node makes of a vector request, each insert with a version as its write batcher
// gives them, and the bytes the batcher weighs its operations at before that.
struct VectorBatch {
  engine::vector::VectorWriteBatch proposed;
  std::uint64_t weighed = 0;

  void add(engine::vector::VectorOp op) {
    weighed += proposed_vector_op_bytes(op);
    if (auto* insert = std::get_if<engine::vector::InsertVector>(&op)) insert->version = 1;
    ASSERT_TRUE(proposed.append(std::move(op)));
  }
};

TEST(BatchEntrySizes, OfVectorWritesAreThoseOfTheEntryANodeProposes) {
  for (const std::size_t components : {0, 1, 300}) {
    SCOPED_TRACE(components);
    VectorBatchPutRequest request;
    request.set_index_name("index");
    VectorBatch batch;
    for (std::uint64_t id : {1, 2, 2}) {
      auto* entry = request.add_vectors();
      entry->set_vector_id(id);
      entry->mutable_vector()->Resize(static_cast<int>(components), 0.5f);
      batch.add(engine::vector::InsertVector{request.index_name(), id, std::vector<float>(components, 0.5f)});
    }
    EXPECT_EQ(vector_entry_bytes(request), raft::max_vector_entry_size(batch.proposed.encode_to_bytes().size()));
    EXPECT_EQ(vector_entry_bytes(request), vector_entry_bytes(batch.weighed));
  }
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded);
    VectorBatchDeleteRequest request;
    request.set_index_name("i");
    VectorBatch batch;
    for (std::uint64_t id : {7, 8}) {
      request.add_vector_ids(id);
      if (bounded) request.add_older_than(id == 7 ? 0 : 99);  // 0: this id unbounded
    }
    for (int i = 0; i < request.vector_ids_size(); ++i) {
      batch.add(engine::vector::DeleteVector{request.index_name(), request.vector_ids(i), bound_of(request, i)});
    }
    EXPECT_EQ(vector_entry_bytes(request), raft::max_vector_entry_size(batch.proposed.encode_to_bytes().size()));
    EXPECT_EQ(vector_entry_bytes(request), vector_entry_bytes(batch.weighed));
  }
}

}  // namespace
}  // namespace zududor::network::service

// HybridStateMachine: the state machine of a node's data group that holds both a database and
// vector indexes. Entries of kind 0 (write batches) go to a DbStateMachine over the database;
// kinds 1 and 2 (vector batches, raw or LZ4-compressed) are decoded and handed to the vector
// index manager's apply_batch. An entry that does not decode is logged and dropped:
//   "[HybridSM] LZ4 decompression failed: {}", "[HybridSM] unknown type tag: 0x{:02x}",
//   "[HybridSM] failed to decode VectorWriteBatch: {}".
//
// Restarts. The vector indexes are made durable by saves of the manager (save_to_dir), not by
// each entry, and a save records the Raft index it covers (VectorIndexManager::durable_index).
// So:
//   - resume_index is the lower of the database's and the vector side's, but never below the
//     durable point the database recorded for the whole state (DbStateMachine): the entries
//     after it are applied again; kind-0 entries only to column families that lack them (DbStateMachine),
//     vector entries only when they lie after what the saved files hold (applying a vector put
//     or delete twice gives the same result anyway);
//   - durable_index keeps the log from being compacted past the first vector entry that no save
//     holds yet; when that stops a compaction and the group has a vector directory, a save to it
//     is started in the background.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/db_impl.h"
#include "engine/vector/manager.h"
#include "raft/db_state_machine.h"
#include "raft/state_machine.h"

namespace zududor::raft {

class HybridStateMachine final : public StateMachine {
 public:
  // Whether the ops on the named index in the entry at this log index are to be left out (for
  // example because the index was created after the entry was first applied).
  using VectorOpFilter = std::function<bool(std::string_view index_name, std::uint64_t log_index)>;

  // `vector_dir` is where the manager's indexes are saved (and were loaded from); without one
  // the owner saves them and durable_index waits for that.
  HybridStateMachine(std::shared_ptr<db::DBImpl> db, std::shared_ptr<engine::vector::VectorIndexManager> vectors,
                     std::optional<std::filesystem::path> vector_dir = std::nullopt, VectorOpFilter skip = {});
  // Waits for a save it started.
  ~HybridStateMachine() override;
  HybridStateMachine(const HybridStateMachine&) = delete;
  HybridStateMachine& operator=(const HybridStateMachine&) = delete;

  ApplyResult apply(std::string_view data) override;
  ApplyResult apply_entry(std::uint64_t index, std::string_view data) override;
  std::expected<std::optional<std::uint64_t>, std::string> resume_index(std::uint64_t log_last_index) override;
  std::uint64_t durable_index(std::uint64_t target) override;
  std::string describe_durable_state() const override;
  bool tells_a_gap() const override { return db_machine_.tells_a_gap(); }
  std::expected<void, std::string> adopt_log_start(std::uint64_t first) override {
    return db_machine_.adopt_log_start(first);
  }
  // Present and empty: the state lives in the database and the vector directory.
  std::optional<std::string> create_snapshot() override { return std::string(); }

 private:
  ApplyResult apply_vector(std::optional<std::uint64_t> index, std::uint8_t kind, std::string_view payload);
  void start_save();

  DbStateMachine db_machine_;
  std::shared_ptr<engine::vector::VectorIndexManager> vectors_;
  std::optional<std::filesystem::path> vector_dir_;
  VectorOpFilter skip_;
  // Vector entries at or below this index were held by the saved files when the group was built.
  std::uint64_t vector_held_ = 0;
  // Indexes of the applied vector entries that no save is known to hold, ascending.
  std::deque<std::uint64_t> unsaved_;
  std::optional<std::future<engine::vector::TextStatus>> save_;
};

}  // namespace zududor::raft

// VectorWriteBatcher against a recording proposer: which operations share an entry, when an
// entry is proposed, and what each caller is answered.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "network/service/vector_write_batcher.h"
#include "raft/entry_kind.h"

namespace zududor::network::service {
namespace {

using engine::vector::DeleteVector;
using engine::vector::InsertVector;
using engine::vector::VectorOp;
using engine::vector::VectorWriteBatch;

// Records the decoded batch of every proposal; fails them with `refusal` when it is set.
class RecordingProposer final : public raft::Proposer {
 public:
  raft::ApplyResult propose(std::string data) override {
    const auto kind = static_cast<raft::EntryKind>(data.front());
    auto raw = raft::decode_vector_payload(kind, std::string_view(data).substr(1));
    EXPECT_TRUE(raw);
    auto batch = VectorWriteBatch::decode_from_bytes(*raw);
    EXPECT_TRUE(batch);
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(batch).value().take_ops());
    if (refusal_) return std::unexpected(*refusal_);
    return std::string();
  }
  bool is_leader() const override { return true; }
  std::optional<std::uint64_t> leader_id() const override { return 1; }

  std::vector<std::vector<VectorOp>> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::optional<std::string> refusal_;

 private:
  std::mutex mutex_;
  std::vector<std::vector<VectorOp>> entries_;
};

std::vector<VectorOp> inserts(std::uint64_t first, std::size_t count) {
  std::vector<VectorOp> ops;
  for (std::size_t i = 0; i < count; ++i) ops.push_back(InsertVector{"idx", first + i, {float(i), 1.0f}});
  return ops;
}

std::uint64_t id_of(const VectorOp& op) {
  if (const auto* insert = std::get_if<InsertVector>(&op)) return insert->id;
  return std::get<DeleteVector>(op).id;
}

TEST(VectorWriteBatcherTest, CallersWithinTheWaitShareOneEntryInCallOrder) {
  RecordingProposer raft;
  // A timer that never fires within the test: the flush below stands for it.
  VectorWriteBatcher batcher(raft, 64, std::chrono::hours(1));
  auto first = batcher.enqueue(inserts(1, 1));
  auto second = batcher.enqueue({DeleteVector{"idx", 7}});
  auto third = batcher.enqueue(inserts(2, 2));
  batcher.flush();
  EXPECT_EQ(first.get(), std::nullopt);
  EXPECT_EQ(second.get(), std::nullopt);
  EXPECT_EQ(third.get(), std::nullopt);
  const auto entries = raft.entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].size(), 4u);
  EXPECT_EQ(id_of(entries[0][0]), 1u);
  EXPECT_TRUE(std::holds_alternative<DeleteVector>(entries[0][1]));
  EXPECT_EQ(id_of(entries[0][2]), 2u);
  EXPECT_EQ(id_of(entries[0][3]), 3u);
}

TEST(VectorWriteBatcherTest, ReachingTheBatchSizeProposesAtOnceWithWhatIsPending) {
  RecordingProposer raft;
  // A timer that never fires within the test: only the inline flush can propose.
  VectorWriteBatcher batcher(raft, 64, std::chrono::hours(1));
  auto small = batcher.enqueue(inserts(1, 3));
  auto large = batcher.enqueue(inserts(100, 64));
  EXPECT_EQ(large.get(), std::nullopt);
  EXPECT_EQ(small.get(), std::nullopt);
  const auto entries = raft.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size(), 67u);
}

TEST(VectorWriteBatcherTest, LoneWriteIsProposedByTheTimer) {
  RecordingProposer raft;
  VectorWriteBatcher batcher(raft, 64, std::chrono::milliseconds(5));
  EXPECT_EQ(batcher.enqueue(inserts(1, 1)).get(), std::nullopt);
  EXPECT_EQ(raft.entries().size(), 1u);
}

TEST(VectorWriteBatcherTest, EmptyListIsAnsweredWithoutProposal) {
  RecordingProposer raft;
  VectorWriteBatcher batcher(raft, 64, std::chrono::milliseconds(1));
  EXPECT_EQ(batcher.enqueue({}).get(), std::nullopt);
  batcher.flush();
  EXPECT_TRUE(raft.entries().empty());
}

TEST(VectorWriteBatcherTest, RefusedProposalFailsEveryCallerOfItsEntry) {
  RecordingProposer raft;
  raft.refusal_ = "not leader, hint: 127.0.0.1:9";
  VectorWriteBatcher batcher(raft, 64, std::chrono::hours(1));
  auto first = batcher.enqueue(inserts(1, 1));
  auto second = batcher.enqueue(inserts(2, 1));
  batcher.flush();
  EXPECT_EQ(first.get(), "not leader, hint: 127.0.0.1:9");
  EXPECT_EQ(second.get(), "not leader, hint: 127.0.0.1:9");
  EXPECT_EQ(raft.entries().size(), 1u);
}

TEST(VectorWriteBatcherTest, ConcurrentCallersKeepTheirOperationsContiguous) {
  RecordingProposer raft;
  VectorWriteBatcher batcher(raft, 64, std::chrono::milliseconds(1));
  constexpr int kCallers = 8;
  constexpr int kCalls = 50;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        const std::uint64_t base = (std::uint64_t(c) << 32) | (std::uint64_t(i) << 8);
        EXPECT_EQ(batcher.enqueue(inserts(base, 5)).get(), std::nullopt);
      }
    });
  }
  for (auto& t : callers) t.join();
  std::size_t total = 0;
  for (const auto& entry : raft.entries()) {
    total += entry.size();
    ASSERT_EQ(entry.size() % 5, 0u);
    for (std::size_t i = 0; i < entry.size(); i += 5) {
      for (std::size_t j = 1; j < 5; ++j) EXPECT_EQ(id_of(entry[i + j]), id_of(entry[i]) + j);
    }
  }
  EXPECT_EQ(total, std::size_t(kCallers * kCalls * 5));
}

}  // namespace
}  // namespace zududor::network::service

// VectorWriteBatcher against a recording proposer: which operations share an entry, when an
// entry is proposed, and what each caller is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "network/service/vector_write_batcher.h"
#include "raft/entry_kind.h"
#include "raft/limits.h"

namespace zududor::network::service {
namespace {

using engine::vector::DeleteVector;
using engine::vector::InsertVector;
using engine::vector::VectorOp;
using engine::vector::VectorWriteBatch;

// Records the decoded batch of every proposal and how many proposals ran at once at most;
// fails them with `refusal` when it is set.
class RecordingProposer final : public raft::Proposer {
 public:
  raft::ApplyResult propose(std::string data) override {
    const int running = ++running_;
    for (int seen = most_running_.load(); seen < running && !most_running_.compare_exchange_weak(seen, running);) {
    }
    std::this_thread::yield();  // gives an overlapping proposal the chance to show
    --running_;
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
  int most_running() const { return most_running_.load(); }
  std::optional<std::string> refusal_;

 private:
  std::atomic<int> running_ = 0;
  std::atomic<int> most_running_ = 0;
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

// Runs call(caller, i) for i < calls on each of `callers` threads at once; returns when all are done.
template <class Call>
void from_threads(int callers, int calls, Call call) {
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < calls; ++i) call(c, i);
    });
  }
  for (auto& t : threads) t.join();
}

// The versions of the inserts of every entry, in the order the entries were proposed.
std::vector<std::uint64_t> proposed_versions(RecordingProposer& raft) {
  std::vector<std::uint64_t> versions;
  for (const auto& entry : raft.entries()) {
    for (const auto& op : entry) {
      if (const auto* insert = std::get_if<InsertVector>(&op)) versions.push_back(insert->version);
    }
  }
  return versions;
}

TEST(VectorWriteBatcherTest, CallersWithinTheWaitShareOneEntryInCallOrder) {
  RecordingProposer raft;
  // A timer that never fires within the test: the flush below stands for it.
  VectorWriteBatcher batcher(raft, 64, std::chrono::hours(1));
  auto first = batcher.enqueue(inserts(1, 1));
  auto second = batcher.enqueue({DeleteVector{"idx", 7}});
  auto third = batcher.enqueue(inserts(2, 2));
  batcher.flush();
  EXPECT_EQ(first->reply.get(), std::nullopt);
  EXPECT_EQ(second->reply.get(), std::nullopt);
  EXPECT_EQ(third->reply.get(), std::nullopt);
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
  EXPECT_EQ(large->reply.get(), std::nullopt);
  EXPECT_EQ(small->reply.get(), std::nullopt);
  const auto entries = raft.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size(), 67u);
}

TEST(VectorWriteBatcherTest, LoneWriteIsProposedByTheTimer) {
  RecordingProposer raft;
  VectorWriteBatcher batcher(raft, 64, std::chrono::milliseconds(5));
  EXPECT_EQ(batcher.enqueue(inserts(1, 1))->reply.get(), std::nullopt);
  EXPECT_EQ(raft.entries().size(), 1u);
}

TEST(VectorWriteBatcherTest, EmptyListIsAnsweredWithoutProposal) {
  RecordingProposer raft;
  VectorWriteBatcher batcher(raft, 64, std::chrono::milliseconds(1));
  EXPECT_EQ(batcher.enqueue({})->reply.get(), std::nullopt);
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
  EXPECT_EQ(first->reply.get(), "not leader, hint: 127.0.0.1:9");
  EXPECT_EQ(second->reply.get(), "not leader, hint: 127.0.0.1:9");
  EXPECT_EQ(raft.entries().size(), 1u);
}

TEST(VectorWriteBatcherTest, ConcurrentCallersKeepTheirOperationsContiguous) {
  RecordingProposer raft;
  VectorWriteBatcher batcher(raft, 64, std::chrono::milliseconds(1));
  constexpr int kCallers = 8;
  constexpr int kCalls = 50;
  from_threads(kCallers, kCalls, [&](int c, int i) {
    const std::uint64_t base = (std::uint64_t(c) << 32) | (std::uint64_t(i) << 8);
    EXPECT_EQ(batcher.enqueue(inserts(base, 5))->reply.get(), std::nullopt);
  });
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

// Versions order the copies of one id kept on several nodes: an insert must sort after every
// write this node has seen, its own inserts and the bounds of deletes from other nodes (whose
// clocks may run ahead), and after what the manager applied or loaded.
TEST(VectorWriteBatcherTest, InsertsGetVersionsAboveEverythingSeenBefore) {
  RecordingProposer raft;
  std::atomic<std::uint64_t> applied_clock = 0;
  VectorWriteBatcher batcher(raft, 64, std::chrono::hours(1), [&] { return applied_clock.load(); });
  const auto first = batcher.enqueue(inserts(1, 2))->versions;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_LT(first[0], first[1]);
  const std::uint64_t ahead = first[1] + (std::uint64_t{1} << 50);
  const auto bounded = batcher.enqueue({DeleteVector{"idx", 1, ahead}, InsertVector{"idx", 9, {1, 1}}})->versions;
  ASSERT_EQ(bounded.size(), 1u);
  EXPECT_GT(bounded[0], ahead);
  applied_clock = bounded[0] + (std::uint64_t{1} << 50);
  const auto after_floor = batcher.enqueue(inserts(4, 1))->versions;
  ASSERT_EQ(after_floor.size(), 1u);
  EXPECT_GT(after_floor[0], applied_clock.load());
  batcher.flush();
  EXPECT_EQ(proposed_versions(raft), (std::vector<std::uint64_t>{first[0], first[1], bounded[0], after_floor[0]}));
}

// One flush proposes at a time, so the log holds the inserts in the order their versions were
// given, also when every caller flushes for itself.
TEST(VectorWriteBatcherTest, EntriesFollowOneAnotherInVersionOrder) {
  RecordingProposer raft;
  VectorWriteBatcher batcher(raft, 1, std::chrono::hours(1));
  constexpr int kCallers = 6;
  constexpr int kCalls = 40;
  from_threads(kCallers, kCalls,
               [&](int c, int i) { EXPECT_EQ(batcher.enqueue(inserts(c * 1000 + i, 1))->reply.get(), std::nullopt); });
  const auto versions = proposed_versions(raft);
  ASSERT_EQ(versions.size(), std::size_t(kCallers * kCalls));
  // Strictly rising: no version is at or below one proposed before it.
  EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end(), std::less_equal<>())) << "an entry overtook an earlier one";
  EXPECT_EQ(raft.most_running(), 1);
}

// `count` inserts on "idx" of vectors of 2^20 components: 26 + 4 * 2^20 bytes each in an entry,
// with its version.
constexpr std::uint64_t kWideInsertBytes = 26 + 4 * (1 << 20);
std::vector<VectorOp> wide_inserts(std::uint64_t first, std::size_t count) {
  std::vector<VectorOp> ops;
  for (std::size_t i = 0; i < count; ++i) ops.push_back(InsertVector{"idx", first + i, std::vector<float>(1 << 20)});
  return ops;
}

TEST(VectorWriteBatcherTest, OperationsTooLargeForOneEntryAreRefusedAlone) {
  RecordingProposer raft;
  VectorWriteBatcher batcher(raft, 64, std::chrono::hours(1));
  auto small = batcher.enqueue(inserts(1, 1));
  // Seven wide inserts and a meta record of 14 bytes besides its value fill an entry exactly,
  // with the kind byte and the count.
  const auto filling = [](std::uint64_t extra) {
    auto ops = wide_inserts(10, 7);
    ops.push_back(engine::vector::PutMeta{
        "idx", "", std::string(raft::kMaxEntryBytes - 5 - 7 * kWideInsertBytes - 14 + extra, 'm')});
    return ops;
  };
  auto refused = batcher.enqueue(filling(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "vector write: the operations for one node take 33554433 bytes as one write, more than the limit of "
            "33554432 bytes; split the batch");
  auto largest = batcher.enqueue(filling(0));
  ASSERT_TRUE(largest);
  batcher.flush();
  EXPECT_EQ(small->reply.get(), std::nullopt);
  EXPECT_EQ(largest->reply.get(), std::nullopt);
  const auto entries = raft.entries();
  ASSERT_EQ(entries.size(), 2u) << "the largest entry goes alone";
  EXPECT_EQ(entries[0].size(), 1u);
  EXPECT_EQ(entries[1].size(), 8u);
}

TEST(VectorWriteBatcherTest, CallersTooLargeForOneEntryTogetherGoInSeveralInOrder) {
  RecordingProposer raft;
  VectorWriteBatcher batcher(raft, 64, std::chrono::hours(1));
  // Three callers of three wide inserts: two fit in one entry, three do not.
  std::vector<VectorWriteBatcher::Pending> callers;
  for (std::uint64_t first : {100, 200, 300}) callers.push_back(batcher.enqueue(wide_inserts(first, 3)).value());
  batcher.flush();
  for (auto& caller : callers) EXPECT_EQ(caller.reply.get(), std::nullopt);
  std::vector<std::vector<std::uint64_t>> ids;
  for (const auto& entry : raft.entries()) {
    ids.emplace_back();
    for (const auto& op : entry) ids.back().push_back(id_of(op));
  }
  EXPECT_EQ(ids, (std::vector<std::vector<std::uint64_t>>{{100, 101, 102, 200, 201, 202}, {300, 301, 302}}));
  const auto versions = proposed_versions(raft);
  EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end()));
}

}  // namespace
}  // namespace zududor::network::service

// A DataNode whose vector indexes are saved to its vector directory: its Raft log is compacted
// past the vector entries that a save holds, a restart loads the saved indexes and applies only
// the entries after the save, and saved files that cannot be read back stop the open instead of
// leaving out writes that the log no longer holds.
#include <gtest/gtest.h>

#include <fstream>

#include "db/db_test_util.h"
#include "network/service/data_node.h"

namespace zududor::network::service {
namespace {

constexpr std::uint32_t kDim = 4;
// Hnsw, PqHnsw, SqHnsw, IvfPq, IvfSq, SpFresh.
constexpr std::int32_t kKinds[] = {0, 1, 2, 3, 4, 5};

// Distinct coordinates, so that no two distances tie.
std::vector<float> vector_of(std::uint64_t id) {
  std::vector<float> v(kDim);
  std::uint64_t x = id * 2654435761u + 12345;
  for (float& f : v) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    f = static_cast<float>((x >> 40) % 100000) / 1000.0f;
  }
  return v;
}

std::string index_name(std::int32_t kind) { return "kind" + std::to_string(kind); }

class VectorSaveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(open()); }

  ::testing::AssertionResult open() {
    DataNodeOptions options;
    options.db_options = db::testing::small_options();
    options.vector_data_dir = vector_dir();
    options.raft.snapshot_threshold = 32;
    options.raft.snapshot_keep_entries = 4;
    auto opened = DataNode::open(dir.path(), std::move(options));
    if (!opened) return ::testing::AssertionFailure() << opened.error();
    node = std::move(*opened);
    return ::testing::AssertionSuccess();
  }
  std::filesystem::path vector_dir() const { return dir.path() / "vector-indexes"; }
  GrpcKvService& service() { return *node->service(); }

  void put(const std::string& index, std::uint64_t id) {
    VectorPutRequest request;
    request.set_index_name(index);
    request.set_vector_id(id);
    const auto v = vector_of(id);
    request.mutable_vector()->Add(v.begin(), v.end());
    auto done = service().vector_put(call, request);
    ASSERT_TRUE(done) << done.error().error_message();
  }

  // Every kind's index with 150 vectors, every 7th deleted, and the log compacted past every
  // entry that wrote them.
  void write_and_compact() {
    for (const std::int32_t kind : kKinds) {
      CreateVectorIndexRequest create;
      create.set_index_name(index_name(kind));
      create.mutable_config()->set_dim(kDim);
      create.mutable_config()->set_index_type(kind);
      create.mutable_config()->set_nlist(2);
      create.mutable_config()->set_pq_num_centroids(4);
      auto created = service().create_vector_index(call, create);
      ASSERT_TRUE(created) << created.error().error_message();
    }
    for (const std::int32_t kind : kKinds) {
      for (std::uint64_t first = 1; first <= 150; first += 10) {
        VectorBatchPutRequest batch;
        batch.set_index_name(index_name(kind));
        for (std::uint64_t id = first; id < first + 10; ++id) {
          auto* entry = batch.add_vectors();
          entry->set_vector_id(id);
          const auto v = vector_of(id);
          entry->mutable_vector()->Add(v.begin(), v.end());
        }
        ASSERT_TRUE(service().vector_batch_put(call, batch));
      }
      VectorBatchDeleteRequest erase;
      erase.set_index_name(index_name(kind));
      for (std::uint64_t id = 7; id <= 150; id += 7) erase.add_vector_ids(id);
      ASSERT_TRUE(service().vector_batch_delete(call, erase));
    }
    const std::uint64_t written = node->raft().status().last_applied;
    // Compaction waits for a save that it starts itself; later entries let it go on.
    for (std::uint64_t id = 1000; node->raft().status().first_index < written && id < 1500; ++id) {
      put(index_name(0), id);
    }
    ASSERT_GE(node->raft().status().first_index, written) << "the log was not compacted past the vector entries";
  }

  // Per index: the vector count and the ids and distances of three searches.
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    for (const std::int32_t kind : kKinds) {
      std::string answer;
      for (const std::uint64_t query : {3u, 77u, 5000u}) {
        VectorSearchRequest search;
        search.set_index_name(index_name(kind));
        const auto q = vector_of(query);
        search.mutable_query()->Add(q.begin(), q.end());
        search.set_k(5);
        search.set_ef_search(200);
        auto found = service().vector_search(call, search);
        EXPECT_TRUE(found) << found.error().error_message();
        if (!found) continue;
        for (const auto& hit : found->results()) answer += fmt::format("{}:{} ", hit.id(), hit.distance());
      }
      for (const auto& stats : node->kv()->vector_manager()->get_stats()) {
        if (stats.index_name == index_name(kind)) answer += fmt::format("count={}", stats.num_vectors);
      }
      out.push_back(std::move(answer));
    }
    return out;
  }

  db::testing::TempDir dir;
  std::unique_ptr<DataNode> node;
  grpc_service::CallContext call{{}, "test", {}};
};

TEST_F(VectorSaveTest, LogShrinksAndEveryIndexKindAnswersAlikeAfterRestart) {
  write_and_compact();
  if (HasFatalFailure()) return;
  const std::vector<std::string> before = answers();
  const std::uint64_t first = node->raft().status().first_index;
  node.reset();
  ASSERT_TRUE(open());
  EXPECT_GE(node->raft().status().first_index, first) << "the compaction was not kept";
  EXPECT_EQ(answers(), before);
  // What was written after the restart joins what came back.
  put(index_name(0), 7);
  VectorGetRequest get;
  get.set_index_name(index_name(0));
  get.set_vector_id(7);
  auto got = service().vector_get(call, get);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->found());
}

TEST_F(VectorSaveTest, SavedFilesThatCannotBeReadBackStopTheOpen) {
  write_and_compact();
  if (HasFatalFailure()) return;
  node.reset();
  const std::filesystem::path saved = vector_dir() / (index_name(0) + ".vecs");
  ASSERT_TRUE(std::filesystem::exists(saved));
  {
    std::fstream file(saved, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(20);
    file.put('\x7f');
  }
  const auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_NE(std::string(refused.message()).find("cannot all be read back"), std::string::npos) << refused.message();
}

}  // namespace
}  // namespace zududor::network::service

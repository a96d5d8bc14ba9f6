// A standalone storage node killed with SIGKILL while clients write vectors, graph nodes and
// edges, and agent state (steps, causal edges, branch writes, compare-and-set puts) over gRPC.
// The node runs in a child process (this binary again, serving a DataNode on a loopback
// port); the parent is the client and remembers every acknowledged write. After each kill
// the node is started again on the same directory and every acknowledged write must be there.
// The node's Raft log is compacted often, each time past vector entries that a save of the
// vector indexes made in the background holds, so kills land before, during and after saves.
//
// 3 kills by default; ZUDUDOR_STRESS=1 runs 15. The seed is printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "network/grpc_service/configured_server.h"
#include "network/grpc_service/zududor_client.h"
#include "network/service/data_node.h"
#include "program_process.h"
#include "util/file_util.h"

namespace zududor {
namespace {

// Appends the values to a repeated float field.
void add_floats(google::protobuf::RepeatedField<float>* field, std::initializer_list<float> values) {
  field->Add(values.begin(), values.end());
}

namespace fs = std::filesystem;
using network::grpc_service::ZududOrClient;

constexpr const char* kChildEnv = "ZUDUDOR_DATANODE_CRASH_CHILD";
constexpr std::uint32_t kDim = 8;

// The child: serves a DataNode over `dir` until it is killed; tells its port through a file.
TEST(DataNodeCrashChild, Serve) {
  const char* dir_text = std::getenv(kChildEnv);
  if (dir_text == nullptr) GTEST_SKIP() << "runs only as the child of DataNodeCrashTest.KillDuringWrites";
  const fs::path dir(dir_text);
  network::service::DataNodeOptions options;
  options.vector_data_dir = dir / "node" / "vector-indexes";
  options.raft.snapshot_threshold = 48;
  options.raft.snapshot_keep_entries = 4;
  auto node = network::service::DataNode::open(dir / "node", std::move(options));
  ASSERT_TRUE(node) << node.error();
  auto server = network::grpc_service::configured_server();
  ASSERT_TRUE(server.add_service(network::service::GrpcKvService::into_server((*node)->service())));
  auto running = server.start("127.0.0.1:0");
  ASSERT_TRUE(running) << running.error();
  ASSERT_TRUE(util::atomic_replace(dir / "port", std::to_string((*running)->port())));
  for (;;) ::pause();
}

pid_t spawn_child(const fs::path& dir) {
  return e2e::spawn_test_child("DataNodeCrashChild.Serve", {{kChildEnv, dir.string()}});
}

std::vector<float> vector_of(std::uint64_t id) {
  std::vector<float> v(kDim);
  for (std::uint32_t i = 0; i < kDim; ++i) v[i] = float((id * 31 + i * 7) % 101) / 10.0f;
  return v;
}

// Everything the node acknowledged, across its lives.
struct Acknowledged {
  std::mutex mutex;
  std::vector<std::uint64_t> vectors;
  std::vector<std::uint64_t> graph_nodes;  // each with an edge from node 0 of type "t"
  std::map<std::uint64_t, std::string> steps;  // step id -> content
  std::vector<std::pair<std::uint64_t, std::uint64_t>> causal_edges;  // (src, dst) Informs
  std::map<std::string, std::string> branch_values;  // key -> value on `branch`
  std::map<std::string, std::string> cas_values;     // key in cf 1 -> value
  std::uint64_t branch = 0;
  std::size_t count = 0;
};

// Writes of one kind until the node stops answering; ids come from `next`.
void write_vectors(const ZududOrClient& client, Acknowledged& acked, std::atomic<std::uint64_t>& next) {
  for (;;) {
    const std::uint64_t id = next++;
    VectorPutRequest put;
    put.set_index_name("v");
    put.set_vector_id(id);
    const auto v = vector_of(id);
    put.mutable_vector()->Add(v.begin(), v.end());
    if (!client.vector_put(put)) return;
    std::lock_guard lock(acked.mutex);
    acked.vectors.push_back(id);
    ++acked.count;
  }
}

void write_graph(const ZududOrClient& client, Acknowledged& acked, std::atomic<std::uint64_t>& next) {
  for (;;) {
    const std::uint64_t id = next++;
    GraphAddNodeRequest node;
    node.set_graph_name("g");
    node.set_node_id(id);
    node.set_properties(fmt::format("n{}", id));
    add_floats(node.mutable_vector(), {float(id % 97), float(id % 13)});
    if (!client.graph_add_node(node)) return;
    GraphAddEdgeRequest edge;
    edge.set_graph_name("g");
    edge.set_src(0);
    edge.set_dst(id);
    edge.set_edge_type("t");
    edge.set_valid_from(id);
    if (!client.graph_add_edge(edge)) return;
    std::lock_guard lock(acked.mutex);
    acked.graph_nodes.push_back(id);
    ++acked.count;
  }
}

void write_agent_state(const ZududOrClient& client, Acknowledged& acked, std::atomic<std::uint64_t>& next) {
  std::uint64_t previous_step = 0;
  for (;;) {
    const std::uint64_t n = next++;
    AgentAddStepRequest step;
    step.set_agent_id("a");
    step.set_step_type("Act");
    step.set_content(fmt::format("content {}", n));
    auto added = client.agent_add_step(step);
    if (!added) return;
    {
      std::lock_guard lock(acked.mutex);
      acked.steps[added->step_id()] = step.content();
    }
    if (previous_step != 0) {
      AgentAddEdgeRequest edge;
      edge.set_src_step_id(previous_step);
      edge.set_dst_step_id(added->step_id());
      edge.set_edge_type("Informs");
      edge.set_valid_from(1000 + n);
      if (!client.agent_add_edge(edge)) return;
      std::lock_guard lock(acked.mutex);
      acked.causal_edges.emplace_back(previous_step, added->step_id());
    }
    previous_step = added->step_id();

    AgentBranchPutRequest branch_put;
    branch_put.set_branch_id(acked.branch);
    branch_put.set_cf(1);
    branch_put.set_key(fmt::format("b{}", n));
    branch_put.set_value(fmt::format("bv{}", n));
    if (!client.agent_branch_put(branch_put)) return;
    {
      std::lock_guard lock(acked.mutex);
      acked.branch_values[branch_put.key()] = branch_put.value();
    }

    // Any version: a mismatch answers with the current one, which the retry then uses.
    AgentCasPutRequest cas;
    cas.set_cf(1);
    cas.set_key(fmt::format("c{}", n));
    cas.set_new_value(fmt::format("cv{}", n));
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto done = client.agent_cas_put(cas);
      if (!done) return;
      if (done->success()) {
        std::lock_guard lock(acked.mutex);
        acked.cas_values[cas.key()] = cas.new_value();
        ++acked.count;
        break;
      }
      cas.set_expected_seq(done->actual_seq());
    }
  }
}

// Every acknowledged write, read back from the restarted node.
void check(const ZududOrClient& client, Acknowledged& acked, int kill) {
  std::lock_guard lock(acked.mutex);
  for (const std::uint64_t id : acked.vectors) {
    VectorGetRequest get;
    get.set_index_name("v");
    get.set_vector_id(id);
    auto got = client.vector_get(get);
    ASSERT_TRUE(got) << "kill " << kill << ": " << got.error().error_message();
    ASSERT_TRUE(got->found()) << "kill " << kill << ": vector " << id << " is lost";
    ASSERT_EQ(std::vector<float>(got->vector().begin(), got->vector().end()), vector_of(id));
  }
  GraphQueryEdgesRequest query;
  query.set_graph_name("g");
  query.set_node_id(0);
  auto edges = client.graph_query_edges(query);
  ASSERT_TRUE(edges) << "kill " << kill << ": " << edges.error().error_message();
  std::set<std::uint64_t> dsts;
  for (const auto& edge : edges->edges()) dsts.insert(edge.dst());
  for (const std::uint64_t id : acked.graph_nodes) {
    ASSERT_TRUE(dsts.contains(id)) << "kill " << kill << ": graph edge to " << id << " is lost";
  }
  if (!acked.graph_nodes.empty()) {
    GraphSearchRequest search;
    search.set_graph_name("g");
    const std::uint64_t id = acked.graph_nodes.back();
    add_floats(search.mutable_query(), {float(id % 97), float(id % 13)});
    search.set_k(1);
    auto found = client.graph_search(search);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->results_size(), 1);
    EXPECT_FLOAT_EQ(found->results(0).distance(), 0.0f) << "kill " << kill << ": graph node vectors are lost";
  }
  for (const auto& [id, content] : acked.steps) {
    AgentGetContentRequest get;
    get.set_step_id(id);
    auto got = client.agent_get_content(get);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->found()) << "kill " << kill << ": step " << id << " is lost";
    ASSERT_EQ(got->content(), content);
  }
  for (const auto& [src, dst] : acked.causal_edges) {
    AgentEdgeHistoryRequest history;
    history.set_src_step_id(src);
    history.set_dst_step_id(dst);
    history.set_edge_type("Informs");
    auto got = client.agent_edge_history(history);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->edges_size(), 1) << "kill " << kill << ": causal edge " << src << "->" << dst;
  }
  for (const auto& [key, value] : acked.branch_values) {
    AgentBranchGetRequest get;
    get.set_branch_id(acked.branch);
    get.set_cf(1);
    get.set_key(key);
    auto got = client.agent_branch_get(get);
    ASSERT_TRUE(got) << got.error().error_message();
    ASSERT_TRUE(got->found()) << "kill " << kill << ": branch value " << key << " is lost";
    ASSERT_EQ(got->value(), value);
  }
  for (const auto& [key, value] : acked.cas_values) {
    GetRequest get;
    get.set_cf(1);
    get.set_key(key);
    auto got = client.get(get);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->found()) << "kill " << kill << ": compare-and-set of " << key << " is lost";
    ASSERT_EQ(got->value(), value);
  }
}

class DataNodeCrashTest : public ::testing::Test {
 protected:
  // Starts the child and connects to it.
  std::optional<ZududOrClient> start(const fs::path& dir) {
    fs::remove(dir / "port");
    child_ = spawn_child(dir);
    EXPECT_GT(child_, 0);
    std::optional<ZududOrClient> client;
    const bool ready = db::testing::wait_until(
        [&] {
          int status = 0;
          if (::waitpid(child_, &status, WNOHANG) != 0) return true;  // ended: reported below
          auto port = util::read_file(dir / "port");
          if (!port) return false;
          auto connected = ZududOrClient::connect(fmt::format("http://127.0.0.1:{}", *port));
          if (connected) client.emplace(std::move(*connected));
          return client.has_value();
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(ready && client) << "the node did not come up";
    return client;
  }
  void kill_child() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
  }
  void TearDown() override { kill_child(); }
  // Kills the node while clients write, each kill after a random number of acknowledged
  // writes; graph writes only when asked.
  void kill_during_writes(bool graph_writes);

  pid_t child_ = -1;
};

// Graph entries keep the log from being compacted past them: without them, the log is
// compacted past the vector entries as the saves allow.
TEST_F(DataNodeCrashTest, KillDuringWrites) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP();
  kill_during_writes(true);
}

TEST_F(DataNodeCrashTest, KillDuringVectorAndAgentWritesWithTheLogCompacted) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP();
  kill_during_writes(false);
}

void DataNodeCrashTest::kill_during_writes(bool graph_writes) {
  const int kills = std::getenv("ZUDUDOR_STRESS") != nullptr ? 15 : 3;
  const std::uint64_t seed = std::random_device()();
  std::cout << "seed " << seed << "\n";
  std::mt19937_64 rng(seed);
  db::testing::TempDir dir;

  Acknowledged acked;
  std::atomic<std::uint64_t> next_vector = 1, next_graph_node = 1, next_agent = 1;
  for (int kill = 0; kill <= kills; ++kill) {
    auto client = start(dir.path());
    ASSERT_TRUE(client);
    if (kill == 0) {
      CreateVectorIndexRequest index;
      index.set_index_name("v");
      index.mutable_config()->set_dim(kDim);
      ASSERT_TRUE(client->create_vector_index(index));
      CreateGraphIndexRequest graph;
      graph.set_name("g");
      graph.set_dim(2);
      ASSERT_TRUE(client->create_graph_index(graph));
      AgentForkRequest fork;
      fork.set_label("crash");
      auto forked = client->agent_fork(fork);
      ASSERT_TRUE(forked);
      acked.branch = forked->branch_id();
    } else {
      check(*client, acked, kill);
      if (HasFatalFailure()) return;
    }
    if (kill == kills) break;

    std::vector<std::jthread> writers;
    writers.emplace_back([&] { write_vectors(*client, acked, next_vector); });
    if (graph_writes) writers.emplace_back([&] { write_graph(*client, acked, next_graph_node); });
    writers.emplace_back([&] { write_agent_state(*client, acked, next_agent); });
    std::size_t wanted = 0;
    {
      std::lock_guard lock(acked.mutex);
      wanted = acked.count + 30 + rng() % 100;
    }
    ASSERT_TRUE(db::testing::wait_until([&] {
      std::lock_guard lock(acked.mutex);
      return acked.count >= wanted;
    }, std::chrono::seconds(120))) << "the writers made no progress";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20'000));
    kill_child();
    writers.clear();  // each ends at its first failed call
  }
  EXPECT_TRUE(fs::exists(engine::vector::VectorIndexManager::applied_index_path(dir.path() / "node" / "vector-indexes")))
      << "no save of the vector indexes let the log be compacted";
  std::lock_guard lock(acked.mutex);
  std::cout << acked.vectors.size() << " vectors, " << acked.graph_nodes.size() << " graph nodes, "
            << acked.steps.size() << " steps acknowledged\n";
}

}  // namespace
}  // namespace zududor

// Where a DataNode keeps the causal records that live under raw step ids (steps, contents,
// edges): in families of their own, which no client write reaches, in a database that holds
// no such record yet; in families 0 and 1, beside the clients' keys, in one that already held
// them there, which keeps its records where they are and opens whatever a client wrote over them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>

#include "agent/causal/edge.h"
#include "db/db_test_util.h"
#include "kv_requests.h"
#include "network/service/agent_context.h"
#include "network/service/data_node.h"
#include "util/coding.h"

namespace zududor::network::service {
namespace {

using grpc::StatusCode;

std::string step_key(std::uint64_t id) {
  std::string key;
  coding::put_fixed64_be(key, id);
  return key;
}

class AgentFamiliesTest : public ::testing::Test {
 protected:
  void open() {
    DataNodeOptions options;
    options.db_options = db::testing::small_options();
    auto opened = DataNode::open(dir.path(), std::move(options));
    ASSERT_TRUE(opened) << opened.error();
    node = std::move(*opened);
  }
  void restart() {
    node.reset();
    open();
  }

  GrpcKvService& service() { return *node->service(); }

  // The database's families by name.
  std::map<std::string, std::uint32_t> families() const {
    std::map<std::string, std::uint32_t> out;
    for (const auto& cf : node->kv()->db()->version_set()->get_all_cfds()) out.emplace(cf->name(), cf->id());
    return out;
  }

  std::uint64_t add_step(const std::string& content) {
    AgentAddStepRequest request;
    request.set_agent_id("agent");
    request.set_step_type("Act");
    request.set_content(content);
    auto added = service().agent_add_step(call, request);
    EXPECT_TRUE(added) << added.error().error_message();
    return added ? added->step_id() : 0;
  }
  // The step's JSON form, "(none)", or "error: " and the status message.
  std::string step(std::uint64_t id) {
    AgentGetStepRequest request;
    request.set_step_id(id);
    auto got = service().agent_get_step(call, request);
    if (!got) return "error: " + got.error().error_message();
    return got->found() ? got->step_json() : "(none)";
  }
  std::string content(std::uint64_t id) {
    AgentGetContentRequest request;
    request.set_step_id(id);
    auto got = service().agent_get_content(call, request);
    if (!got) return "error: " + got.error().error_message();
    return got->found() ? got->content() : "(none)";
  }
  // The destinations of the step's outgoing edges.
  std::vector<std::uint64_t> successors(std::uint64_t id) {
    AgentGetEdgesRequest request;
    request.set_step_id(id);
    request.set_direction("forward");
    auto got = service().agent_get_edges(call, request);
    EXPECT_TRUE(got) << got.error().error_message();
    std::vector<std::uint64_t> out;
    if (got) {
      for (const auto& edge : got->edges()) out.push_back(edge.peer_step_id());
    }
    return out;
  }
  void add_edge(std::uint64_t src, std::uint64_t dst) {
    AgentAddEdgeRequest request;
    request.set_src_step_id(src);
    request.set_dst_step_id(dst);
    request.set_edge_type("Triggers");
    request.set_valid_from(10);
    auto added = service().agent_add_edge(call, request);
    EXPECT_TRUE(added) << added.error().error_message();
  }

  db::testing::TempDir dir;
  std::unique_ptr<DataNode> node;
  grpc_service::CallContext call{{}, "test", {}};
};

// A database that never held agent records gets the own families, under free ids when another
// family already has id 2; a client's write of a step's raw key in families 0 and 1 no longer
// replaces the step, and every client write path refuses the own families.
TEST_F(AgentFamiliesTest, ANewDatabaseKeepsStepsWhereNoClientWriteReaches) {
  {
    auto db = db::testing::open_ok(dir.path(), db::testing::small_options());
    ASSERT_TRUE(db->create_column_family("taken", nullptr));
    db->flush_and_close();
  }
  open();
  const std::uint64_t id = add_step("mine");
  add_edge(id, 7);
  const std::string stored = step(id);
  ASSERT_NE(stored.find("\"agent\""), std::string::npos) << stored;

  // Keys of families 0 and 1 that the shared layout gave the step, its content and its edge.
  std::string intruder = stored;
  intruder.replace(stored.find("\"agent\""), 7, "\"intruder\"");
  const auto edge_type = agent::causal::CausalEdgeType::Triggers;
  const std::string open_edge(8, '\0');
  ASSERT_TRUE(service().batch_write(
      call, datanode_testing::batch_request(0, {{0, step_key(id), intruder},
                                                {0, agent::causal::forward_edge_key(id, edge_type, 9, 10), open_edge}})));
  ASSERT_TRUE(service().batch_write(
      call, datanode_testing::batch_request(1, {{0, step_key(id), "theirs"},
                                                {0, agent::causal::reverse_edge_key(id, edge_type, 9, 10), open_edge}})));
  EXPECT_EQ(step(id), stored);
  EXPECT_EQ(content(id), "mine");
  EXPECT_EQ(successors(id), std::vector<std::uint64_t>{7});

  std::map<std::string, std::uint32_t> ids = families();
  for (const std::string_view name : kAgentRecordFamilyNames) ASSERT_TRUE(ids.contains(std::string(name))) << name;
  EXPECT_EQ(ids["taken"], 2u);

  EXPECT_TRUE(service().batch_write(call, datanode_testing::batch_request(ids["taken"], {{0, step_key(id), "v"}})))
      << "a family a client made stays a client's";

  const std::uint64_t applied = node->raft().status().last_applied;
  for (const std::string_view name : kAgentRecordFamilyNames) {
    const std::uint32_t cf = ids[std::string(name)];
    SCOPED_TRACE(name);
    const std::string refusal = fmt::format("column family {} holds the agent's own records", cf);
    struct Write {
      std::string_view what;
      std::function<grpc::Status()> call;
    };
    const auto status_of = [](const auto& answer) { return answer ? grpc::Status::OK : answer.error(); };
    const Write writes[] = {
        {"put", [&] {
           PutRequest put;
           put.set_cf(cf);
           put.set_key(step_key(id));
           put.set_value(intruder);
           return status_of(service().put(call, put));
         }},
        {"delete", [&] {
           DeleteRequest del;
           del.set_cf(cf);
           del.set_key(step_key(id));
           return status_of(service().delete_(call, del));
         }},
        {"merge", [&] { return status_of(service().merge(call, datanode_testing::merge_request(cf, step_key(id), "x"))); }},
        {"batch", [&] {
           BatchWriteRequest batch = datanode_testing::batch_request(1, {{0, "fine", "v"}});
           *batch.add_entries() = datanode_testing::batch_request(cf, {{1, step_key(id), ""}}).entries(0);
           return status_of(service().batch_write(call, batch));
         }},
        {"prefix delete", [&] {
           DeleteByPrefixRequest del;
           del.set_cf(cf);
           del.set_prefix(step_key(id).substr(0, 7));
           return status_of(service().delete_by_prefix(call, del));
         }},
    };
    for (const Write& write : writes) {
      SCOPED_TRACE(write.what);
      const grpc::Status refused = write.call();
      EXPECT_EQ(refused.error_code(), StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(refused.error_message(), refusal);
    }
  }
  EXPECT_EQ(node->raft().status().last_applied, applied) << "nothing was proposed";
  EXPECT_EQ(datanode_testing::read_text(service().get(call, datanode_testing::get_request(ids["agent_steps"], step_key(id)))),
            stored)
      << "reads of the own families are answered";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "served" : "after a restart");
    EXPECT_EQ(step(id), stored);
    EXPECT_EQ(content(id), "mine");
    EXPECT_EQ(successors(id), std::vector<std::uint64_t>{7});
    restart();
  }
  EXPECT_EQ(families(), ids) << "the layout is what the families' presence says";
  EXPECT_EQ(add_step("next"), id + 1);
}

// A database that holds causal records in families 0 and 1 (a step, or an edge without steps)
// reopens with them there, and garbage a client wrote under raw ids is an error of the call
// that reads it, not a node that does not open.
TEST_F(AgentFamiliesTest, ADatabaseWithSharedRecordsKeepsThemInPlace) {
  struct Held {
    std::string_view what;
    std::function<void(AgentContext&)> write;
    std::function<void()> check;
  };
  const Held cases[] = {
      {"a step",
       [](AgentContext& agents) {
         ASSERT_EQ(agents.causal->add_step("agent", agent::StepType::Act, 0, "mine", std::nullopt, "").value(), 1u);
       },
       [this] {
         EXPECT_NE(step(1).find("\"agent\""), std::string::npos) << step(1);
         EXPECT_EQ(content(1), "mine");
         const std::uint64_t next = add_step("next");
         EXPECT_GT(next, 1u);
         EXPECT_TRUE(node->kv()->get(0, step_key(next)).value()) << "a new step lies in family 0 too";
       }},
      {"an edge without steps",
       [](AgentContext& agents) {
         ASSERT_TRUE(agents.causal->add_temporal_edge(5, 6, agent::causal::CausalEdgeType::Informs, 10, 0, "p"));
       },
       [this] { EXPECT_EQ(successors(5), std::vector<std::uint64_t>{6}); }},
  };
  for (const Held& held : cases) {
    SCOPED_TRACE(held.what);
    node.reset();
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    {
      auto db = db::testing::open_ok(dir.path(), db::testing::small_options());
      {
        auto agents = AgentContext::open(db, {}, AgentFamilies::shared());
        ASSERT_TRUE(agents) << agents.error();
        held.write(**agents);
      }
      ASSERT_TRUE(db->put(0, step_key(9), "garbage"));
      ASSERT_TRUE(db->put(0, std::string(28, '\xff'), "garbage"));
      db->flush_and_close();
    }
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first open" : "after a restart");
      round == 0 ? open() : restart();
      for (const std::string_view name : kAgentRecordFamilyNames) EXPECT_FALSE(families().contains(std::string(name))) << name;
      const std::string garbage = step(9);
      EXPECT_TRUE(garbage.starts_with("error: ") && garbage.find("failed to deserialize CausalStep") != std::string::npos)
          << garbage;
      held.check();
    }
  }
}

}  // namespace
}  // namespace zududor::network::service

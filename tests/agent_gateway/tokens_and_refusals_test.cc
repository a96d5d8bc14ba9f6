// Bearer tokens on the agent-state calls of both gRPC services, and the fixed refusals of the
// agent methods of the gateway's data-plane service.
#include <gtest/gtest.h>

#include "agent_gateway/agent_fixture.h"
#include "network/gateway_service/gateway_service.h"

namespace zududor::network::agent_gateway_service::testing {
namespace {

using grpc::StatusCode;

// A stream sink for handlers that must refuse before they open their stream.
class RefusalOnlySink final : public grpc_service::StreamSink {
 public:
  // The assignment is also the return value, so the sink records the call and reports success. A
  // handler that opened its stream too early would carry on unhindered and be caught by the flag.
  bool open() override { return used = true; }
  bool write(const google::protobuf::Message&) override { return used = true; }
  grpc_service::WriteOutcome try_write(const google::protobuf::Message&) override {
    // Even an attempt that reports Closed counts as use.
    used = true;
    return grpc_service::WriteOutcome::Closed;
  }
  // A default-constructed token has no stop state, so it never reports a stop request and a
  // refusal cannot come from cancellation.
  std::stop_token stop_token() const override { return {}; }
  // Set by open and both write calls and never cleared, so each check needs a fresh sink.
  bool used = false;
};

// The same object signs the tokens below and is given to the services to check them, so the
// secrets match.
const auth::JwtAuth kAuth("agent-secret");

grpc_service::Metadata bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

using AgentTokens = AgentGatewayFixture;

TEST_F(AgentTokens, EveryAgentStateMethodChecksTheBearerTokenBeforeChoosingANode) {
  // With a node registered, a call that skipped the token check would reach it and show up in the
  // log.
  add_node(1);
  service_->with_auth(kAuth);
  struct Case {
    grpc_service::Metadata metadata;
    std::string message;
  };
  // One case for each way to fail: no header, another scheme, and a well-formed token signed with
  // a different secret, whose admin role does not help it.
  const std::vector<Case> refused = {
      {{}, "missing Authorization header"},
      {{{"authorization", "Basic abc"}}, "Authorization must use 'Bearer <token>' scheme"},
      {bearer(auth::JwtAuth("other").create_token("u", "admin").value()), "invalid JWT: InvalidSignature"},
  };
  for (const auto& c : refused) {
    auto call = context(c.metadata);
    const auto check = [&](const grpc::Status& status) {
      EXPECT_EQ(status.error_code(), StatusCode::UNAUTHENTICATED) << c.message;
      EXPECT_EQ(status.error_message(), c.message);
    };
    check(service_->fork(call, {}).error());
    check(service_->branch_get(call, {}).error());
    check(service_->cas_put(call, {}).error());
    check(service_->traverse(call, {}).error());
    check(service_->edge_history(call, {}).error());
    check(service_->find_similar_chains(call, {}).error());
    RefusalOnlySink sink;
    grpc_service::ServerWriter<AgentWatchEventProto> events(sink);
    // This handler returns its status directly, while the unary calls above carry theirs as the
    // error of a result.
    check(service_->watch_prefix(call, {}, events));
    EXPECT_FALSE(sink.used);
  }
  // Checked once after all three cases: no request reached the node, and not even a client for it
  // was created.
  EXPECT_TRUE(log_->calls().empty());
  EXPECT_EQ(service_->clients().size(), 0u);

  auto call = context(bearer(kAuth.create_token("alice", "user").value()));
  EXPECT_TRUE(service_->fork(call, {}).has_value());
  // The empty request leaves k at 0, which still searches the node but looks up no steps, hence a
  // single VectorSearch in the log.
  EXPECT_TRUE(service_->find_similar_chains(call, {}).has_value());
  EXPECT_EQ(log_->summary(), (std::vector<std::string>{"n1:AgentFork", "n1:VectorSearch"}));
}

TEST_F(AgentTokens, DataPlaneAgentMethodsRefuseWithTheirTextsAfterTheTokenCheck) {
  gateway_service::GatewayService gateway(metadata_);
  // Calls the methods in a fixed order and returns one "code text" line for each, so a result is
  // matched to its method by position alone.
  const auto refusals = [&](grpc_service::CallContext& call) {
    std::vector<std::string> out;
    const auto text = [&](const grpc::Status& status) {
      // The code is printed as its number: 12 is UNIMPLEMENTED, 16 is UNAUTHENTICATED.
      out.push_back(fmt::format("{} {}", static_cast<int>(status.error_code()), status.error_message()));
    };
    text(gateway.agent_fork(call, {}).error());
    text(gateway.agent_add_step(call, {}).error());
    text(gateway.agent_get_step(call, {}).error());
    text(gateway.agent_get_content(call, {}).error());
    text(gateway.agent_add_edge(call, {}).error());
    text(gateway.agent_get_edges(call, {}).error());
    text(gateway.agent_expire_edge(call, {}).error());
    text(gateway.agent_edge_history(call, {}).error());
    text(gateway.agent_local_traverse(call, {}).error());
    text(gateway.agent_cas_put(call, {}).error());
    text(gateway.agent_branch_get(call, {}).error());
    text(gateway.agent_branch_put(call, {}).error());
    text(gateway.agent_list_branches(call, {}).error());
    text(gateway.agent_merge_branch(call, {}).error());
    text(gateway.agent_discard_branch(call, {}).error());
    RefusalOnlySink sink;
    grpc_service::ServerWriter<AgentWriteEventProto> events(sink);
    text(gateway.agent_subscribe_writes(call, {}, events));
    EXPECT_FALSE(sink.used);
    return out;
  };
  // Must stay in the order of the calls above; a method added there needs its line at the same
  // place here.
  const std::vector<std::string> want = {
      "12 agent_fork: use AgentStateService",
      "12 agent_add_step not yet implemented",
      "12 agent_get_step not yet implemented",
      "12 agent_get_content not yet implemented",
      "12 agent_add_edge not yet implemented",
      "12 agent_get_edges not yet implemented",
      "12 agent_expire_edge: use AgentStateService",
      "12 agent_edge_history: use AgentStateService",
      "12 agent_local_traverse not yet implemented",
      "12 agent_cas_put not yet implemented",
      "12 agent_branch_get: use AgentStateService",
      "12 agent_branch_put: use AgentStateService",
      "12 agent_list_branches: use AgentStateService",
      "12 agent_merge_branch: use AgentStateService",
      "12 agent_discard_branch: use AgentStateService",
      "12 agent_subscribe_writes not yet implemented",
  };
  // No auth is set on the gateway yet, so a call without a token gets as far as the fixed texts.
  auto anonymous = context();
  EXPECT_EQ(refusals(anonymous), want);

  gateway.with_auth(kAuth);
  auto with_token = context(bearer(kAuth.create_token("alice", "user").value()));
  EXPECT_EQ(refusals(with_token), want);
  auto without = context();
  // The count is the number of methods called in refusals: fifteen unary ones and the
  // subscription. The leading 16 in the text is the status code. With auth set, the missing header
  // hides every method's own text.
  EXPECT_EQ(refusals(without), std::vector<std::string>(16, "16 missing Authorization header"));
}

}  // namespace
}  // namespace zududor::network::agent_gateway_service::testing

// The services of the protocol definition: method counts, paths, streaming kinds and the
// messages that carry no fields.
#include <set>

#include <gtest/gtest.h>

#include "wire_bytes.h"

namespace zududor::network::grpc_service {
namespace {

// Pins the shape of the services by reading the generated descriptors, so no server or channel is
// started. service finds one by its name within the file, and the tests walk its methods by index
// or look them up by name. streaming_methods reduces a service to a set of names that is compared
// whole, so a method that starts or stops streaming is noticed. The descriptors live as long as
// the program, so references and plain pointers to them can be passed around.
const google::protobuf::ServiceDescriptor& service(const char* name) {
  const auto* found = testing::proto_file().FindServiceByName(name);
  EXPECT_NE(found, nullptr) << name;
  return *found;
}

// The methods that stream their answers; those that stream their requests too are marked "<>".
std::set<std::string> streaming_methods(const google::protobuf::ServiceDescriptor& s) {
  std::set<std::string> names;
  for (int i = 0; i < s.method_count(); ++i) {
    const auto* method = s.method(i);
    // A method that streams only its requests fails here, and it would not appear in the returned
    // set either.
    if (method->client_streaming()) EXPECT_TRUE(method->server_streaming()) << method->name();
    if (method->server_streaming()) names.insert(method->name() + (method->client_streaming() ? "<>" : ""));
  }
  return names;
}

TEST(ServiceInventory, MethodCountsAndStreams) {
  EXPECT_EQ(testing::proto_file().package(), "zududor");
  EXPECT_EQ(service("ZududOr").method_count(), 43);
  EXPECT_EQ(service("RaftService").method_count(), 5);
  EXPECT_EQ(service("MetadataRaftService").method_count(), 4);
  EXPECT_EQ(service("Cartograph").method_count(), 9);
  EXPECT_EQ(service("AgentStateService").method_count(), 17);
  EXPECT_EQ(streaming_methods(service("ZududOr")), std::set<std::string>{"AgentSubscribeWrites"});
  EXPECT_EQ(streaming_methods(service("Cartograph")), std::set<std::string>{"SubscribeShardEvents"});
  EXPECT_EQ(streaming_methods(service("AgentStateService")), std::set<std::string>{"WatchPrefix"});
  EXPECT_EQ(streaming_methods(service("RaftService")), std::set<std::string>{"AppendEntriesStream<>"});
  EXPECT_EQ(streaming_methods(service("MetadataRaftService")), std::set<std::string>{"AppendEntriesStream<>"});
  EXPECT_EQ(service("CallStreams").method_count(), 1);
  EXPECT_EQ(streaming_methods(service("CallStreams")), std::set<std::string>{"Open<>"});
  // gRPC builds a call's path from this full name, /zududor.ZududOr/ followed by the method, so
  // renaming the package or the service changes what clients must call.
  EXPECT_EQ(service("ZududOr").full_name(), "zududor.ZududOr");
}

// Every method of the catalogue's Raft service is one of RaftService with the same messages;
// RaftService alone carries ReadIndex (the storage nodes' follower reads).
TEST(ServiceInventory, RaftServicesShareTheirMessages) {
  const auto& raft = service("RaftService");
  const auto& metadata = service("MetadataRaftService");
  for (int i = 0; i < metadata.method_count(); ++i) {
    const auto* twin = raft.FindMethodByName(metadata.method(i)->name());
    ASSERT_NE(twin, nullptr);
    // Compares descriptor addresses: both must be the very same message type, not merely two types
    // with equal fields.
    EXPECT_EQ(twin->input_type(), metadata.method(i)->input_type());
    EXPECT_EQ(twin->output_type(), metadata.method(i)->output_type());
  }
  EXPECT_NE(raft.FindMethodByName("ReadIndex"), nullptr);
  EXPECT_EQ(metadata.FindMethodByName("ReadIndex"), nullptr);
}

TEST(ServiceInventory, FieldlessRequestsOfTheDataPlane) {
  const auto& data_plane = service("ZududOr");
  std::set<std::string> fieldless;
  for (int i = 0; i < data_plane.method_count(); ++i) {
    // The set holds message names, so two methods sharing one fieldless request would count once.
    if (data_plane.method(i)->input_type()->field_count() == 0) fieldless.insert(data_plane.method(i)->input_type()->name());
  }
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(fieldless, (std::set<std::string>{"PingRequest", "GetNodeStatsRequest", "AgentListBranchesRequest"}));
}

TEST(ServiceInventory, AgentStateServiceReusesDataPlaneMessages) {
  const auto& agent = service("AgentStateService");
  const auto& data_plane = service("ZududOr");
  int shared = 0;
  for (int i = 0; i < agent.method_count(); ++i) {
    const auto* data_method = data_plane.FindMethodByName("Agent" + agent.method(i)->name());
    // A method without a counterpart is passed over silently; the final count is what reveals a
    // renamed one. Of the 17 methods, 3 have none, which leaves 14.
    if (data_method == nullptr) continue;
    // Only the request types are compared, not the answers.
    EXPECT_EQ(data_method->input_type(), agent.method(i)->input_type()) << agent.method(i)->name();
    ++shared;
  }
  // All but Traverse, FindSimilarChains and WatchPrefix carry data-plane messages unchanged.
  EXPECT_EQ(shared, 14);
}

}  // namespace
}  // namespace zududor::network::grpc_service

// ConnectionTable: the cap, learning which connections gRPC has closed, and shutting down a
// connection whose calls keep ending cancelled. Socket pairs stand in for accepted
// connections: the table's side is what gRPC would own, the other end is the client.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/http2_client.h"
#include "network/grpc_service/connection_table.h"

namespace zududor::network::grpc_service {
namespace {

struct Pair {
  int server = -1;
  int client = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = fds[0];
    client = fds[1];
    timeval patience{60, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  }
  ~Pair() {
    if (server >= 0) ::close(server);
    if (client >= 0) ::close(client);
  }
  void close_server() {
    ::close(server);
    server = -1;
  }
  // Closes the server end and gives its number to another socket, in one step: other threads
  // of the process (gRPC's among them) open files too, so a plain close could let them take it.
  void reuse_server_number_for(int other_socket) { ASSERT_EQ(::dup2(other_socket, server), server); }
  std::string peer() const { return "fd:" + std::to_string(server); }
};

TEST(ConnectionTable, HoldsTheCapUntilAConnectionCloses) {
  ConnectionTable table(2);
  Pair first, second, third;
  EXPECT_TRUE(table.admit(first.server));
  EXPECT_TRUE(table.admit(second.server));
  EXPECT_FALSE(table.admit(third.server));
  EXPECT_EQ(table.open_count(), 2u);

  first.close_server();  // what gRPC does when the connection ends
  EXPECT_EQ(table.open_count(), 1u);
  EXPECT_TRUE(table.admit(third.server));
  EXPECT_EQ(table.open_count(), 2u);
}

// A descriptor number gRPC closed and the process reused for another file is a closed
// connection, not an open one.
TEST(ConnectionTable, AReusedDescriptorNumberIsAClosedConnection) {
  ConnectionTable table(1);
  Pair first;
  ASSERT_TRUE(table.admit(first.server));
  Pair reuser;
  first.reuse_server_number_for(reuser.server);
  EXPECT_EQ(table.open_count(), 0u);
}

TEST(ConnectionTable, ShutsDownAConnectionWhoseCallsKeepEndingCancelled) {
  ConnectionTable table(4);
  Pair abusive, calm;
  ASSERT_TRUE(table.admit(abusive.server));
  ASSERT_TRUE(table.admit(calm.server));
  for (std::uint32_t i = 0; i < ConnectionTable::kMaxResetsPerWindow; ++i) {
    ASSERT_FALSE(table.call_cancelled(abusive.peer()));
  }
  ASSERT_FALSE(table.call_cancelled(calm.peer()));
  EXPECT_TRUE(table.call_cancelled(abusive.peer()));
  EXPECT_TRUE(test_support::http2::read_until_closed(abusive.client).closed);
  EXPECT_FALSE(table.call_cancelled(abusive.peer())) << "shut down once";

  // The calm connection still carries bytes both ways.
  ASSERT_EQ(::send(calm.server, "x", 1, 0), 1);
  char byte = 0;
  EXPECT_EQ(::recv(calm.client, &byte, 1, 0), 1);
}

TEST(ConnectionTable, IgnoresCallsOfConnectionsItDoesNotHold) {
  ConnectionTable table(4);
  Pair held, stranger;
  ASSERT_TRUE(table.admit(held.server));
  for (const std::string& peer : {stranger.peer(), std::string("ipv4:127.0.0.1:5000"), std::string("fd:"),
                                  std::string("fd:-1"), std::string("unknown")}) {
    for (std::uint32_t i = 0; i <= ConnectionTable::kMaxResetsPerWindow; ++i) {
      ASSERT_FALSE(table.call_cancelled(peer)) << peer;
    }
  }
  // A connection that closed, and whose number went to a socket the table never admitted.
  Pair reuser;
  held.reuse_server_number_for(reuser.server);
  for (std::uint32_t i = 0; i <= ConnectionTable::kMaxResetsPerWindow; ++i) {
    ASSERT_FALSE(table.call_cancelled(held.peer()));
  }
}

}  // namespace
}  // namespace zududor::network::grpc_service

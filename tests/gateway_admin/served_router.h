// The management router served on a loopback port, for tests that speak raw HTTP to it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/loopback_client.h"
#include "network/gateway_admin/mgmt_router.h"
#include "util/tcp_listener.h"

namespace zududor::network::gateway_admin {

struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// The status, head and body of one raw HTTP answer.
inline Answer parse_answer(const std::string& answer) {
  Answer out;
  if (answer.starts_with("HTTP/1.1 ")) out.status = std::atoi(answer.c_str() + 9);
  const std::size_t end = answer.find("\r\n\r\n");
  out.head = answer.substr(0, end == std::string::npos ? end : end + 2);  // its lines end in CR LF
  if (end != std::string::npos) out.body = answer.substr(end + 4);
  return out;
}

// The router over `state` (the users "ann", password "pw", an admin, unless the state has
// users of its own) on a loopback port, without a UI directory.
class ServedRouter {
 public:
  explicit ServedRouter(MgmtState state = {}) {
    if (!state.jwt) state.jwt = std::make_shared<const auth::JwtAuth>("served-router-test-secret");
    if (state.user_store.list_users().empty()) state.user_store.seed_from_str("ann:pw:admin", 1);
    server_ = mgmt_router(std::move(state), "/nonexistent-ui");
    server_->adopt(util::bind_tcp_listener("127.0.0.1:0").value());
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~ServedRouter() {
    server_->stop();
    thread_.join();
  }

  int port() const { return server_->port(); }

  // Sends `bytes` on a new connection and reads the answer until the server closes it.
  Answer send(const std::string& bytes) const {
    const int fd = test_support::connect_loopback(port());
    EXPECT_GE(fd, 0);
    // An over-long body may be cut off by the server's answer and close: what was sent is enough.
    (void)test_support::send_all(fd, bytes);
    const std::string answer = test_support::receive_until(fd);
    ::close(fd);
    return parse_answer(answer);
  }

 private:
  std::unique_ptr<util::BoundedHttpServer> server_;
  std::thread thread_;
};

}  // namespace zududor::network::gateway_admin

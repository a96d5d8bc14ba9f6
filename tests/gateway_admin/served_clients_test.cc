// The management server as clients that push it meet it on a socket: requests pipelined in
// one write, bodies included.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_admin/served_router.h"

namespace zududor::network::gateway_admin {
namespace {

std::string login(std::string_view password, bool close = false) {
  const std::string body = fmt::format(R"({{"username":"ann","password":"{}"}})", password);
  return fmt::format("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n{}Content-Type: application/json\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     close ? "Connection: close\r\n" : "", body.size(), body);
}

TEST(ServedClients, PipelinedRequestsWithBodiesAreAnsweredInOrder) {
  const ServedRouter router;
  const int fd = test_support::connect_loopback(router.port());
  ASSERT_TRUE(test_support::send_all(fd, login("pw") + login("wrong") + login("pw", /*close=*/true)));
  const std::string answers = test_support::receive_until(fd);
  ::close(fd);
  std::vector<int> statuses;
  for (std::size_t at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(parse_answer(answers.substr(at)).status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 401, 200})) << answers;
}

}  // namespace
}  // namespace zududor::network::gateway_admin

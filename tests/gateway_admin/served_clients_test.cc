// The management server as clients that push it meet it on a socket: requests pipelined in
// one write, bodies included, and logins refused by the login throttle.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_admin/served_router.h"

namespace zududor::network::gateway_admin {
namespace {

// One login request as raw bytes. Content-Length is taken from the finished body (34 bytes for the
// password "pw"), so the server can tell where the next pipelined request starts. The password
// goes into the JSON unescaped, so it must hold no quote or backslash.
std::string login(std::string_view password, bool close = false) {
  const std::string body = fmt::format(R"({{"username":"ann","password":"{}"}})", password);
  return fmt::format("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n{}Content-Type: application/json\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     close ? "Connection: close\r\n" : "", body.size(), body);
}

TEST(ServedClients, PipelinedRequestsWithBodiesAreAnsweredInOrder) {
  const ServedRouter router;
  const int fd = test_support::connect_loopback(router.port());
  // The last request asks for the connection to be closed, which ends the read below. The wrong
  // password in the middle makes the order of the answers visible.
  ASSERT_TRUE(test_support::send_all(fd, login("pw") + login("wrong") + login("pw", /*close=*/true)));
  const std::string answers = test_support::receive_until(fd);
  ::close(fd);
  std::vector<int> statuses;
  // Finds each answer by its status line, and parse_answer reads the number right after it. This
  // holds as long as no body contains "HTTP/1.1 ".
  for (std::size_t at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(parse_answer(answers.substr(at)).status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 401, 200})) << answers;
}

TEST(ServedClients, ThrottledLoginsAreRefusedWithRetryAfter) {
  struct Case {
    const char* name;
    auth::LoginThrottleOptions options;
    int failures_first;  // failed logins before the refused one
    int status;
    std::string body;
    std::string retry_after;
  };
  // With two free failures, the third wrong login is still answered 401 but starts the lockout of
  // one hour, so the fourth attempt gets 429 and 3600 s. With no check slot and no waiting place,
  // the very first login gets 503.
  const Case cases[] = {
      {"locked out after repeated failures",
       {.free_failures = 2, .first_lockout = std::chrono::hours(1), .max_lockout = std::chrono::hours(1)},
       3,
       429,
       "too many failed logins from this address; retry in 3600 s",
       "3600"},
      {"no check slot", {.concurrent_checks = 0, .waiting_checks = 0}, 0, 503, "too many logins in progress; retry later",
       "1"},
  };
  for (const Case& c : cases) {
    // A fresh state, throttle and server for each row, so failures counted in one do not carry
    // over to the next.
    MgmtState state;
    state.login_throttle = std::make_shared<auth::LoginThrottle>(c.options);
    const ServedRouter router(std::move(state));
    for (int i = 0; i < c.failures_first; ++i) EXPECT_EQ(router.send(login("wrong", true)).status, 401) << c.name;
    // The right password too: the refusal comes before any check.
    const Answer refused = router.send(login("pw", true));
    EXPECT_EQ(refused.status, c.status) << c.name;
    EXPECT_EQ(refused.body, c.body) << c.name;
    // The match includes the closing CR LF, which parse_answer keeps in `head` even after the last
    // header.
    EXPECT_NE(refused.head.find("\r\nRetry-After: " + c.retry_after + "\r\n"), std::string::npos) << refused.head;
  }
}

}  // namespace
}  // namespace zududor::network::gateway_admin

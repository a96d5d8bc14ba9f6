// The listener limits the gateway takes from its settings, and the refusal of a malformed one.
#include "network/gateway_admin/gateway_options.h"

#include <gtest/gtest.h>

namespace zududor::network::gateway_admin {
namespace {

TEST(GatewayOptions, ListenerLimits) {
  struct Case {
    // An unset option and an empty one are different input: the first row leaves all three unset
    // and gets 64, 4096 and 300 s, while a Redis client count of "" is refused like other
    // malformed text.
    std::optional<std::string> mgmt, redis_clients, redis_timeout;
    std::size_t want_mgmt = 0, want_clients = 0;
    std::chrono::seconds want_timeout{};
    std::string error;  // empty: accepted
  };
  // The accepted bounds and values just past them: 1000000 clients pass and 0 management
  // connections do not, yet a timeout of 0 is valid and comes back as 0 s. In the refused rows the
  // wanted numbers are fillers that are not compared.
  const Case cases[] = {
      {{}, {}, {}, 64, 4096, std::chrono::seconds(300), ""},
      {"1", "1000000", "0", 1, 1'000'000, std::chrono::seconds(0), ""},
      {"0", {}, {}, 0, 0, {}, R"(invalid GATEWAY_MGMT_MAX_CONNECTIONS: "0" is not a decimal number from 1 to 1000000)"},
      {{}, "", {}, 0, 0, {}, R"(invalid GATEWAY_REDIS_MAX_CLIENTS: "" is not a decimal number from 1 to 1000000)"},
      {{}, "+5", {}, 0, 0, {}, R"(invalid GATEWAY_REDIS_MAX_CLIENTS: "+5" is not a decimal number from 1 to 1000000)"},
      {{}, {}, "604801", 0, 0, {}, R"(invalid GATEWAY_REDIS_TIMEOUT: "604801" is not a decimal number from 0 to 604800)"},
      {{}, {}, "5s", 0, 0, {}, R"(invalid GATEWAY_REDIS_TIMEOUT: "5s" is not a decimal number from 0 to 604800)"},
  };
  for (const Case& c : cases) {
    GatewayOptions options;
    options.mgmt_max_connections = c.mgmt;
    options.redis_max_clients = c.redis_clients;
    options.redis_timeout = c.redis_timeout;
    const auto limits = options.listener_limits();
    if (!c.error.empty()) {
      // A fatal assertion, so that error() is not read from a result that holds limits.
      ASSERT_FALSE(limits) << c.error;
      EXPECT_EQ(limits.error(), c.error);
      continue;
    }
    ASSERT_TRUE(limits) << limits.error();
    EXPECT_EQ(limits->mgmt_max_connections, c.want_mgmt);
    EXPECT_EQ(limits->redis_max_clients, c.want_clients);
    EXPECT_EQ(limits->redis_timeout, c.want_timeout);
  }
}

}  // namespace
}  // namespace zududor::network::gateway_admin

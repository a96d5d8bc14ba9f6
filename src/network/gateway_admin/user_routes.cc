// Login and user administration over the gateway's in-memory user table.
#include "network/gateway_admin/guards.h"
#include "network/gateway_admin/handlers.h"
#include "util/json/writer.h"

#include <fmt/format.h>

namespace zududor::network::gateway_admin {

// The password check runs inside the throttle's attempt(), and the lambda's result tells the
// throttle whether the login succeeded. The user found is passed out through the captured `user`,
// which stays empty after a failed check.
HttpReply login(const MgmtState& state, const LoginRequest& body, std::string_view client_address) {
  std::optional<auth::User> user;
  const auto checked = state.login_throttle->attempt(client_address, [&] {
    user = state.user_store.authenticate(body.username, body.password);
    return user.has_value();
  });
  if (!checked) {
    const auto& refusal = checked.error();
    HttpReply reply =
        refusal.reason == auth::LoginThrottle::Refusal::Reason::Busy
            ? HttpReply::error(503, "too many logins in progress; retry later")
            : HttpReply::error(429, fmt::format("too many failed logins from this address; retry in {} s",
                                                refusal.retry_after.count()));
    // Both refusals carry the wait in seconds: with 30 left, a locked-out address reads "retry in
    // 30 s" and gets Retry-After: 30.
    reply.headers.emplace_back("Retry-After", std::to_string(refusal.retry_after.count()));
    return reply;
  }
  // An unknown name and a wrong password get the same reply, so it does not reveal which names
  // exist.
  if (!user) return HttpReply::error(401, "invalid credentials");
  auto token = state.jwt->create_token(user->username, user->role);
  if (!token) return HttpReply::error(500, "token generation failed: " + token.error());
  json::Writer w;
  w.begin_object().key("token").value(*token).end_object();
  return HttpReply::json(std::move(w).take());
}

// Only the name and role of each user are written, nothing derived from the password. An empty
// table gives [].
HttpReply admin_list_users(const MgmtState& state, const Headers& headers) {
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  json::Writer w;
  w.begin_array();
  for (const auth::User& user : state.user_store.list_users()) {
    w.begin_object().key("username").value(user.username).key("role").value(user.role).end_object();
  }
  w.end_array();
  return HttpReply::json(std::move(w).take());
}

HttpReply admin_create_user(const MgmtState& state, const Headers& headers, const CreateUserRequest& body) {
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  // The comparison is exact, so "Admin" is refused, and it comes before the user is built or
  // stored.
  if (body.role != "user" && body.role != "admin") return HttpReply::error(400, "role must be 'admin' or 'user'");
  // `state` is const, yet the table changes: copies of the UserStore share one table, so the new
  // user is seen through every copy of the state.
  state.user_store.add_user(auth::User::create(body.username, body.password, body.role));
  return HttpReply::empty(201);
}

HttpReply admin_delete_user(const MgmtState& state, const Headers& headers, const std::string& username) {
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  // The result of the removal itself decides between 404 and 204; a separate lookup beforehand
  // could be outdated by a concurrent request.
  if (!state.user_store.remove_user(username)) {
    return HttpReply::error(404, fmt::format("user '{}' not found", username));
  }
  return HttpReply::empty(204);
}

}  // namespace zududor::network::gateway_admin

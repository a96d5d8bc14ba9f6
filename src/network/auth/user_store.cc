#include "network/auth/user_store.h"

#include <mutex>

#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::network::auth {

namespace {

constexpr std::string_view kLogTarget = "zududor::network::auth";

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// A hash that no unknown user name has, of the rounds every user gets by default: checking a
// password against it costs what checking a known user's password costs.
const std::string& unknown_user_hash() {
  static const std::string hash = hash_password("", kPasswordIterations);
  return hash;
}

}  // namespace

User User::create(std::string username, std::string_view password, std::string role, std::uint32_t iterations) {
  return User{std::move(username), hash_password(password, iterations), std::move(role)};
}

UserStore::UserStore() : table_(std::make_shared<Table>()) {}

void UserStore::add_user(User user) const {
  std::unique_lock lock(table_->mutex);
  std::string name = user.username;
  table_->users.insert_or_assign(std::move(name), std::move(user));
}

std::optional<User> UserStore::authenticate(std::string_view username, std::string_view password) const {
  std::optional<User> found;
  {
    std::shared_lock lock(table_->mutex);
    const auto it = table_->users.find(std::string(username));
    if (it != table_->users.end()) found = it->second;
  }
  // The slow hash runs without the lock, so that it never holds up a writer. An unknown name
  // costs a hash too: a quick refusal would tell the caller which names exist.
  if (!found) {
    (void)verify_password_hash(password, unknown_user_hash());
    return std::nullopt;
  }
  if (!found->verify_password(password)) return std::nullopt;
  return found;
}

std::vector<User> UserStore::list_users() const {
  std::shared_lock lock(table_->mutex);
  std::vector<User> users;
  users.reserve(table_->users.size());
  for (const auto& [name, user] : table_->users) users.push_back(user);
  return users;
}

bool UserStore::remove_user(std::string_view username) const {
  std::unique_lock lock(table_->mutex);
  return table_->users.erase(std::string(username)) > 0;
}

void UserStore::seed_from_str(std::string_view users, std::uint32_t iterations) const {
  std::size_t position = 0;
  for (const std::string_view piece : split(users, ',')) {
    ++position;
    // A skipped entry is reported by its position only: its text may hold a password.
    const auto parts = split(piece, ':');
    if (parts.size() != 3) {
      LOG_WARN("GATEWAY_USERS entry {} skipped: {}", position,
               text::trim_whitespace(piece).empty()
                   ? std::string("it is empty")
                   : fmt::format("it has {} ':'-separated fields, not the 3 of name:password:role", parts.size()));
      continue;
    }
    const std::string_view name = text::trim_whitespace(parts[0]);
    const std::string_view password = text::trim_whitespace(parts[1]);
    if (password.empty()) {
      // Anyone who knows the name would log in with nothing.
      LOG_WARN("GATEWAY_USERS entry {} skipped: the password of user {} is empty", position, text::debug_str(name));
      continue;
    }
    add_user(User::create(std::string(name), password, std::string(text::trim_whitespace(parts[2])), iterations));
  }
}

}  // namespace zududor::network::auth

// Users: salted slow password hashes and the user table.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "network/auth/user_store.h"
#include "util/logging/logging.h"

namespace zududor::network::auth {
namespace {

// Tests hash with few rounds; the default is checked once.
constexpr std::uint32_t kFast = 1000;

TEST(PasswordHash, SaltedPbkdf2WithItsWorkFactorRecorded) {
  const std::string a = hash_password("hunter2", kFast);
  const std::string b = hash_password("hunter2", kFast);
  EXPECT_NE(a, b) << "each hash has its own salt";
  EXPECT_TRUE(a.starts_with("pbkdf2-sha256$1000$")) << a;
  EXPECT_EQ(a.size(), std::string("pbkdf2-sha256$1000$").size() + 32 + 1 + 64);
  EXPECT_TRUE(verify_password_hash("hunter2", a));
  EXPECT_TRUE(verify_password_hash("hunter2", b));
  EXPECT_FALSE(verify_password_hash("hunter3", a));
  EXPECT_FALSE(verify_password_hash("", a));

  // A flipped hash digit, a changed round count, and texts not in the format match nothing.
  std::string flipped = a;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  EXPECT_FALSE(verify_password_hash("hunter2", flipped));
  std::string rounds = a;
  rounds.replace(rounds.find("$1000$"), 6, "$1001$");
  EXPECT_FALSE(verify_password_hash("hunter2", rounds));
  for (const std::string& bad : std::vector<std::string>{"", "hunter2", "pbkdf2-sha256$0$00$00", "pbkdf2-sha256$1000$zz$zz", a + "$x",
                                "sha256$1000" + a.substr(a.find("$1000") + 5)}) {
    EXPECT_FALSE(verify_password_hash("hunter2", bad)) << bad;
  }

  const std::string slow = hash_password("pw");
  EXPECT_TRUE(slow.starts_with("pbkdf2-sha256$600000$")) << slow;
  EXPECT_TRUE(verify_password_hash("pw", slow));
}

TEST(UserStore, AddReplaceAuthenticateRemove) {
  const UserStore store;
  const UserStore same = store;  // copies share the table
  store.add_user(User::create("ann", "pw1", "admin", kFast));
  ASSERT_TRUE(same.authenticate("ann", "pw1").has_value());
  EXPECT_EQ(same.authenticate("ann", "pw1")->role, "admin");
  EXPECT_FALSE(store.authenticate("ann", "pw2").has_value());
  EXPECT_FALSE(store.authenticate("bob", "pw1").has_value());

  store.add_user(User::create("ann", "pw2", "reader", kFast));
  EXPECT_FALSE(store.authenticate("ann", "pw1").has_value());
  ASSERT_TRUE(store.authenticate("ann", "pw2").has_value());
  EXPECT_EQ(store.authenticate("ann", "pw2")->role, "reader");
  EXPECT_EQ(store.list_users().size(), 1u);

  EXPECT_TRUE(same.remove_user("ann"));
  EXPECT_FALSE(store.remove_user("ann"));
  EXPECT_TRUE(store.list_users().empty());
}

// CPU time of the calling thread spent in `f`: what the work costs, however busy the machine.
template <class F>
std::chrono::nanoseconds thread_cpu_time(F f) {
  timespec start{}, end{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  f();
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  return std::chrono::seconds(end.tv_sec - start.tv_sec) + std::chrono::nanoseconds(end.tv_nsec - start.tv_nsec);
}

TEST(UserStore, AnUnknownNameCostsWhatAWrongPasswordCosts) {
  // Both are refused alike; the work must be alike too, or the time of the refusal tells a
  // caller which user names exist.
  const UserStore store;
  store.add_user(User::create("ann", "pw", "admin"));  // the default rounds, as every gateway user has
  const auto wrong_password = thread_cpu_time([&] { EXPECT_FALSE(store.authenticate("ann", "guess")); });
  const auto unknown_name = thread_cpu_time([&] { EXPECT_FALSE(store.authenticate("nobody", "guess")); });
  EXPECT_GT(unknown_name, wrong_password / 2) << "unknown " << unknown_name.count() << " ns, known "
                                              << wrong_password.count() << " ns";
}

// The warning lines of a captured log, without their timestamps.
std::vector<std::string> warnings(const std::string& log) {
  std::vector<std::string> lines;
  for (std::size_t from = 0, end; (end = log.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = log.substr(from, end - from);
    if (const std::size_t at = line.find("[WARN] "); at != std::string::npos) lines.push_back(line.substr(at));
  }
  return lines;
}

// Which entries of a user list become users, and what is said about those that do not: their
// position and why, never their password (every password below holds "secret").
TEST(UserStore, SeedingSkipsMalformedEntriesAndEmptyPasswordsWithAWarning) {
  struct Case {
    std::string list;
    std::map<std::string, std::pair<std::string, std::string>> users;  // name -> password that logs in, role
    std::vector<std::string> warnings;
  };
  const std::string skipped = "[WARN] zududor::network::auth: GATEWAY_USERS entry ";
  const std::vector<Case> cases = {
      {" ann : secret1 : admin ,dora:secret3:reader",
       {{"ann", {"secret1", "admin"}}, {"dora", {"secret3", "reader"}}},
       {}},
      {"ann:secret1:admin,ann:secret2:reader", {{"ann", {"secret2", "reader"}}}, {}},
      {"admin::admin", {}, {skipped + "1 skipped: the password of user \"admin\" is empty"}},
      {"ann:secret1:admin,bob: \t :admin",
       {{"ann", {"secret1", "admin"}}},
       {skipped + "2 skipped: the password of user \"bob\" is empty"}},
      {"admin", {}, {skipped + "1 skipped: it has 1 ':'-separated fields, not the 3 of name:password:role"}},
      {"bob:secret2,ann:secret1:admin,carl:sec:ret:x",
       {{"ann", {"secret1", "admin"}}},
       {skipped + "1 skipped: it has 2 ':'-separated fields, not the 3 of name:password:role",
        skipped + "3 skipped: it has 4 ':'-separated fields, not the 3 of name:password:role"}},
      {"ann:secret1:admin,, ,", {{"ann", {"secret1", "admin"}}},
       {skipped + "2 skipped: it is empty", skipped + "3 skipped: it is empty", skipped + "4 skipped: it is empty"}},
      {"", {}, {skipped + "1 skipped: it is empty"}},
  };
  logging::set_filter(logging::LevelFilter(logging::Level::Info));
  for (const Case& c : cases) {
    const UserStore store;
    ::testing::internal::CaptureStderr();
    store.seed_from_str(c.list, kFast);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings(log), c.warnings) << c.list;
    EXPECT_EQ(log.find("secret"), std::string::npos) << c.list << "\n" << log;
    EXPECT_EQ(log.find("sec:ret"), std::string::npos) << c.list << "\n" << log;

    EXPECT_EQ(store.list_users().size(), c.users.size()) << c.list;
    for (const auto& [name, user] : c.users) {
      const auto found = store.authenticate(name, user.first);
      ASSERT_TRUE(found.has_value()) << c.list << ": " << name;
      EXPECT_EQ(found->role, user.second) << c.list << ": " << name;
    }
    EXPECT_FALSE(store.authenticate("admin", "").has_value()) << c.list;
  }
}

}  // namespace
}  // namespace zududor::network::auth

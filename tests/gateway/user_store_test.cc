// Users: salted slow password hashes and the user table.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>

#include "network/auth/user_store.h"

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

TEST(UserStore, SeedFromUserList) {
  const UserStore store;
  store.seed_from_str(" ann : pw : admin ,bob:pw2,carl:a:b:c,,dora:pw3:reader,ann:new:reader", kFast);
  auto users = store.list_users();
  std::vector<std::string> names;
  for (const auto& u : users) names.push_back(u.username);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ann", "dora"}));
  EXPECT_FALSE(store.authenticate("ann", "pw").has_value());
  ASSERT_TRUE(store.authenticate("ann", "new").has_value());
  EXPECT_EQ(store.authenticate("ann", "new")->role, "reader");
  EXPECT_TRUE(store.authenticate("dora", "pw3").has_value());
}

}  // namespace
}  // namespace zududor::network::auth

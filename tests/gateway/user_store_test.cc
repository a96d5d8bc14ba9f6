// Users: salted slow password hashes and the user table.
#include <gtest/gtest.h>

#include <algorithm>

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

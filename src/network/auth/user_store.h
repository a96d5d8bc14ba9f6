// The gateway's users: User records with hashed passwords (password.h) and UserStore, the
// in-memory table of them shared by the gateway's front ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "network/auth/password.h"

namespace zududor::network::auth {

struct User {
  std::string username;
  std::string password_hash;  // hash_password of the password; the password itself is never kept
  std::string role;           // copied into every token issued to the user

  // A user whose password is hashed now (kPasswordIterations rounds unless told otherwise).
  static User create(std::string username, std::string_view password, std::string role,
                     std::uint32_t iterations = kPasswordIterations);

  bool verify_password(std::string_view candidate) const { return verify_password_hash(candidate, password_hash); }
};

// A handle to one table of users; copies reach the same table. Nothing is written to disk.
// Any number of threads use it at once: lookups share the lock, changes take it alone, and no
// password is hashed while the lock is held.
class UserStore {
 public:
  UserStore();

  // Stores `user` under its name, replacing a user of that name.
  void add_user(User user) const;
  // A copy of the user when the name exists and the password verifies. An unknown name and a
  // wrong password give the same answer at the same cost (one hash of the default rounds).
  std::optional<User> authenticate(std::string_view username, std::string_view password) const;
  // Copies of every user, in no defined order.
  std::vector<User> list_users() const;
  // True when a user of that name existed.
  bool remove_user(std::string_view username) const;
  // Adds the users of the GATEWAY_USERS list "name:password:role,name:password:role,...":
  // pieces are cut at ","; a piece of exactly three ":"-separated parts becomes a user (each
  // part with the white space around it removed) unless its password is empty. Any other
  // piece, an empty one included, is skipped with a warning that names its position (from 1)
  // and why, and never holds the password. Later pieces replace earlier users of the same name.
  void seed_from_str(std::string_view users, std::uint32_t iterations = kPasswordIterations) const;

 private:
  struct Table {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, User> users;
  };
  std::shared_ptr<Table> table_;
};

}  // namespace zududor::network::auth

// TTL, PTTL, EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT and PERSIST over the expiry records.
#include <fmt/format.h>

#include "network/redis_service/handlers.h"
#include "network/redis_service/resp.h"

namespace zududor::network::redis_service::handlers {

namespace {

// Replies -2 for a missing or expired key, -1 for a key without an expiry, and otherwise the time
// left in units, rounded down: with 1999 ms left, TTL gives 1 and PTTL 1999.
std::string remaining(const Command& args, const CommandEnv& env, std::uint64_t unit) {
  const std::uint64_t now = env.now();
  auto value = ttl_get(env.kv, args[1], now);
  if (!value) return resp_error(value.error());
  if (!*value) return resp_integer(-2);
  const auto expiry = get_expiry(env.kv, args[1]);
  if (!expiry) return resp_integer(-1);
  // The record is read after the value, so another client may have changed it in between. This
  // test also keeps the unsigned subtraction below from wrapping around.
  if (*expiry <= now) return resp_integer(-2);
  return resp_integer(static_cast<std::int64_t>((*expiry - now) / unit));
}

// Sets the key's expiry to base + amount × unit, amount read from the third argument. Times
// past the signed 64-bit range of milliseconds are refused, as Redis refuses them.
std::string expire_generic(const Command& args, const CommandEnv& env, std::string_view name, bool relative,
                           std::uint64_t unit) {
  const auto amount = parse_unsigned(args[2]);
  if (!amount) return resp_error("value is not an integer or out of range");
  const std::uint64_t now = env.now();
  // With now at 1,000,000, EXPIRE of 10 gives 1,000,000 + 10 × 1000 = 1,010,000. The absolute
  // forms start from 0. Being checked before any read, a bad amount is an error even for a missing
  // key.
  const auto at = checked_expiry(relative ? now : 0, *amount, unit);
  if (!at) return resp_error(fmt::format("invalid expire time in '{}' command", name));
  auto value = ttl_get(env.kv, args[1], now);
  if (!value) return resp_error(value.error());
  // No record is written for a missing key.
  if (!*value) return resp_integer(0);
  // A time already past is stored like any other and still answers 1; the next ttl_get then finds
  // the key expired and removes it.
  if (auto stored = set_expiry(env.kv, args[1], *at); !stored) return resp_error(stored.error());
  return resp_integer(1);
}

}  // namespace

std::string ttl(const Command& args, const CommandEnv& env, Session&) { return remaining(args, env, 1000); }
std::string pttl(const Command& args, const CommandEnv& env, Session&) { return remaining(args, env, 1); }

std::string expire(const Command& args, const CommandEnv& env, Session&) {
  return expire_generic(args, env, "expire", true, 1000);
}
std::string pexpire(const Command& args, const CommandEnv& env, Session&) {
  return expire_generic(args, env, "pexpire", true, 1);
}
std::string expireat(const Command& args, const CommandEnv& env, Session&) {
  return expire_generic(args, env, "expireat", false, 1000);
}
std::string pexpireat(const Command& args, const CommandEnv& env, Session&) {
  return expire_generic(args, env, "pexpireat", false, 1);
}

std::string persist(const Command& args, const CommandEnv& env, Session&) {
  // Reading through ttl_get first matters: dropping the record of a key already past its time
  // would bring the expired value back to life.
  auto value = ttl_get(env.kv, args[1], env.now());
  if (!value) return resp_error(value.error());
  if (!*value) return resp_integer(0);
  if (!get_expiry(env.kv, args[1])) return resp_integer(0);
  if (auto removed = del_expiry(env.kv, args[1]); !removed) return resp_error(removed.error());
  return resp_integer(1);
}

}  // namespace zududor::network::redis_service::handlers

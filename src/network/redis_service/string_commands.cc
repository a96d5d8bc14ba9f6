// GET, SET, GETDEL, MGET, MSET, APPEND, STRLEN, DEL, EXISTS and TYPE: string values in
// column family 1, read through ttl_get so that expired keys read as absent.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "network/redis_service/handlers.h"
#include "network/redis_service/resp.h"

namespace zududor::network::redis_service::handlers {

namespace {

std::string integer(std::uint64_t n) { return resp_integer(static_cast<std::int64_t>(n)); }

// The arguments after the command name.
std::vector<std::string_view> keys_of(const Command& args) { return {args.begin() + 1, args.end()}; }

// Reads `keys` with ttl_get_many, kKeysPerRead at a time and in order, and hands `each` the keys
// of one read with their values, as far as the first key whose read failed. The first error,
// of a key's read or returned by `each`, ends it and is returned: as when each key is read in
// turn, what `each` did for the keys before a failing one stays done.
template <class Each>
std::optional<std::string> read_in_turn(std::span<const std::string_view> keys, const CommandEnv& env, Each each) {
  for (std::size_t at = 0; at < keys.size(); at += kKeysPerRead) {
    const auto part = keys.subspan(at, std::min(kKeysPerRead, keys.size() - at));
    const GetResults values = ttl_get_many(env.kv, part, env.now());
    const auto failed = std::ranges::find_if(values, [](const auto& value) { return !value; });
    const auto read = static_cast<std::size_t>(failed - values.begin());
    if (auto stopped = each(part.first(read), std::span(values).first(read))) return stopped;
    if (failed != values.end()) return failed->error();
  }
  return std::nullopt;
}

}  // namespace

std::string get(const Command& args, const CommandEnv& env, Session&) {
  auto value = ttl_get(env.kv, args[1], env.now());
  if (!value) return resp_error(value.error());
  return *value ? resp_bulk(**value) : std::string(kNullBulk);
}

std::string set(const Command& args, const CommandEnv& env, Session&) {
  const std::uint64_t now = env.now();
  std::optional<std::uint64_t> expire_at;
  bool nx = false, xx = false, keep_ttl = false, get_old = false;
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string option = upper_word(args[i]);
    if (option == "EX" || option == "PX" || option == "EXAT" || option == "PXAT") {
      if (i + 1 >= args.size()) return resp_error("syntax error");
      const auto n = parse_unsigned(args[++i]);
      if (!n || *n == 0) return resp_error("invalid expire time in 'set' command");
      const bool relative = option == "EX" || option == "PX";
      const bool seconds = option == "EX" || option == "EXAT";
      expire_at = checked_expiry(relative ? now : 0, *n, seconds ? 1000 : 1);
      if (!expire_at) return resp_error("invalid expire time in 'set' command");
    } else if (option == "NX") {
      nx = true;
    } else if (option == "XX") {
      xx = true;
    } else if (option == "KEEPTTL") {
      keep_ttl = true;
    } else if (option == "GET") {
      get_old = true;
    } else {
      return resp_error("syntax error");
    }
  }
  const std::string& key = args[1];
  std::optional<std::string> old;
  if (nx || xx || get_old) {
    auto read = ttl_get(env.kv, key, now);
    if (!read) return resp_error(read.error());
    old = std::move(*read);
    if (nx && old) return std::string(kNullBulk);
    if (xx && !old) return std::string(kNullBulk);
  }
  if (!expire_at && !keep_ttl) {
    const std::pair<std::string_view, std::string_view> pair{key, args[2]};
    auto put = put_clearing_expiry(env.kv, std::span(&pair, 1));
    if (!put.front()) return resp_error(put.front().error());
  } else {
    if (auto put = env.kv.put(kValueCf, key, args[2]); !put) return resp_error(put.error());
    if (expire_at) {
      if (auto stored = set_expiry(env.kv, key, *expire_at); !stored) return resp_error(stored.error());
    }
  }
  if (get_old) return old ? resp_bulk(*old) : std::string(kNullBulk);
  return std::string(kOk);
}

std::string getdel(const Command& args, const CommandEnv& env, Session&) {
  auto value = ttl_get(env.kv, args[1], env.now());
  if (!value) return resp_error(value.error());
  if (!*value) return std::string(kNullBulk);
  if (auto deleted = env.kv.delete_(kValueCf, args[1]); !deleted) return resp_error(deleted.error());
  (void)del_expiry(env.kv, args[1]);
  return resp_bulk(**value);
}

std::string mget(const Command& args, const CommandEnv& env, Session&) {
  const auto keys = keys_of(args);
  std::string reply = resp_array_header(keys.size());
  const auto failed = read_in_turn(keys, env, [&](auto, auto values) -> std::optional<std::string> {
    for (const auto& value : values) {
      if (*value) {
        reply += resp_bulk(**value);
      } else {
        reply += kNullBulk;
      }
    }
    return std::nullopt;
  });
  return failed ? resp_error(*failed) : reply;
}

std::string mset(const Command& args, const CommandEnv& env, Session&) {
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (auto put = env.kv.put(kValueCf, args[i], args[i + 1]); !put) return resp_error(put.error());
  }
  return std::string(kOk);
}

// The key is read first: that removes an expired key, whose record would otherwise apply
// at once to the appended value and make it read as absent, and it gives the length before
// the append, so that an append that would make the value too large is refused. The value is
// then extended by a merge operand, so concurrent appends are not lost (and, being checked
// against the same old length, may together pass the size limit); the reply is the length
// the value has after this append.
std::string append(const Command& args, const CommandEnv& env, Session&) {
  auto old = ttl_get(env.kv, args[1], env.now());
  if (!old) return resp_error(old.error());
  const std::size_t length = (*old ? (*old)->size() : 0) + args[2].size();
  if (auto refusal = string_size_refusal(args[1], length)) return resp_error(*refusal);
  if (auto merged = env.kv.merge(kValueCf, args[1], args[2]); !merged) return resp_error(merged.error());
  return integer(length);
}

std::string strlen(const Command& args, const CommandEnv& env, Session&) {
  auto value = ttl_get(env.kv, args[1], env.now());
  if (!value) return resp_error(value.error());
  return integer(*value ? (*value)->size() : 0);
}

// A read's keys are removed before the next read: a key named again in a later read is found
// gone there, and within one read a key named twice is removed once.
std::string del(const Command& args, const CommandEnv& env, Session&) {
  std::uint64_t count = 0;
  const auto failed = read_in_turn(
      keys_of(args), env, [&](std::span<const std::string_view> keys, auto values) -> std::optional<std::string> {
        std::unordered_set<std::string_view> deleted_keys;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (!*values[i] || !deleted_keys.insert(keys[i]).second) continue;
          if (auto deleted = env.kv.delete_(kValueCf, std::string(keys[i])); !deleted) return deleted.error();
          (void)del_expiry(env.kv, keys[i]);
          ++count;
        }
        return std::nullopt;
      });
  return failed ? resp_error(*failed) : integer(count);
}

std::string exists(const Command& args, const CommandEnv& env, Session&) {
  std::uint64_t count = 0;
  const auto failed = read_in_turn(keys_of(args), env, [&](auto, auto values) -> std::optional<std::string> {
    for (const auto& value : values) count += *value ? 1 : 0;
    return std::nullopt;
  });
  return failed ? resp_error(*failed) : integer(count);
}

std::string type(const Command& args, const CommandEnv& env, Session&) {
  auto value = ttl_get(env.kv, args[1], env.now());
  if (!value) return resp_error(value.error());
  return resp_simple(*value ? "string" : "none");
}

}  // namespace zududor::network::redis_service::handlers

/*
 * Turns one parsed command into a reply by way of a table keyed on the upper-case command name.
 * The table is built at the first lookup and only read afterwards, so connections can share it
 * without a lock. Checks run in a fixed order: known name, authentication, refused or wrong-type
 * family, argument count, then the keys and sizes of writes. A handler runs only once all of them
 * pass. The same table tells a connection, before anything runs, whether a command may block.
 */
#include "network/redis_service/dispatch.h"

#include <fmt/format.h>

#include <unordered_map>

#include "engine/shard/reserved_keys.h"
#include "network/redis_service/handlers.h"
#include "network/redis_service/resp.h"
#include "network/service/kv_limits.h"

namespace zududor::network::redis_service {

namespace {

struct Entry {
  enum class Kind { Served, Refused, WrongType };
  Kind kind = Kind::Served;
  // Counts the command name too: GET needs 2, the name and one key.
  std::size_t min_args = 1;
  std::string_view arity_name;   // shown in the arity error
  // Stays null for Refused and WrongType entries, which dispatch answers before it would call a
  // handler.
  handlers::Handler handler = nullptr;
  // Read by needs_cluster: a handler that blocks on the cluster must be registered with true, or
  // it would run on the connection's I/O thread.
  bool cluster = false;          // may call the cluster
  bool closes = false;           // QUIT
  enum class Writes { Nothing, FirstKey, PairKeys };
  Writes writes = Writes::Nothing;  // which arguments name keys the command may create
  std::string_view refusal;      // Kind::Refused
};

using Table = std::unordered_map<std::string_view, Entry>;

// The table keeps views of the name, as key and as arity_name, so callers must pass strings that
// outlive it, such as literals. The kind stays at its default, Served.
void served(Table& t, std::string_view name, std::size_t min_args, handlers::Handler handler, bool cluster) {
  Entry& e = t[name];
  e.min_args = min_args;
  e.arity_name = name;
  e.handler = handler;
  e.cluster = cluster;
}

// Sets no minimum count, since dispatch answers these before it looks at the arguments: a bare
// INCR gets the same text as a complete one.
void refused(Table& t, std::initializer_list<std::string_view> names, std::string_view text) {
  for (const auto name : names) {
    t[name].kind = Entry::Kind::Refused;
    t[name].refusal = text;
  }
}

void wrong_type(Table& t, std::initializer_list<std::string_view> names) {
  for (const auto name : names) t[name].kind = Entry::Kind::WrongType;
}

Table build_table() {
  Table t;
  served(t, "PING", 1, handlers::ping, false);
  served(t, "ECHO", 2, handlers::echo, false);
  served(t, "QUIT", 1, handlers::quit, false);
  t["QUIT"].closes = true;
  served(t, "SELECT", 2, handlers::select, false);
  served(t, "HELLO", 1, handlers::hello, false);
  served(t, "COMMAND", 1, handlers::command, false);
  served(t, "CLIENT", 1, handlers::client, false);
  served(t, "INFO", 1, handlers::info, false);
  // AUTH checks its own arguments: without a token checker it is refused whatever they are.
  served(t, "AUTH", 1, handlers::auth, false);
  served(t, "DBSIZE", 1, handlers::dbsize, true);
  served(t, "GET", 2, handlers::get, true);
  served(t, "SET", 3, handlers::set, true);
  served(t, "GETDEL", 2, handlers::getdel, true);
  served(t, "MGET", 2, handlers::mget, true);
  served(t, "MSET", 3, handlers::mset, true);
  served(t, "APPEND", 3, handlers::append, true);
  // Only commands marked here and on the next line have their keys and value sizes checked in
  // dispatch. The rest, such as GET and DEL, go straight to their handler.
  t["SET"].writes = t["APPEND"].writes = Entry::Writes::FirstKey;
  t["MSET"].writes = Entry::Writes::PairKeys;
  served(t, "STRLEN", 2, handlers::strlen, true);
  served(t, "DEL", 2, handlers::del, true);
  served(t, "EXISTS", 2, handlers::exists, true);
  served(t, "TYPE", 2, handlers::type, true);
  served(t, "TTL", 2, handlers::ttl, true);
  served(t, "PTTL", 2, handlers::pttl, true);
  served(t, "EXPIRE", 3, handlers::expire, true);
  served(t, "PEXPIRE", 3, handlers::pexpire, true);
  served(t, "EXPIREAT", 3, handlers::expireat, true);
  served(t, "PEXPIREAT", 3, handlers::pexpireat, true);
  served(t, "PERSIST", 2, handlers::persist, true);
  // KEYS and SCAN check their own argument counts, with their own error texts.
  served(t, "KEYS", 1, handlers::keys, true);
  served(t, "SCAN", 1, handlers::scan, true);

  refused(t, {"FLUSHDB", "FLUSHALL"}, "FLUSHDB/FLUSHALL not supported by ZududOR");
  refused(t, {"MULTI", "EXEC", "DISCARD", "WATCH", "UNWATCH"}, "transactions are not supported by ZududOR");
  refused(t, {"EVAL", "EVALSHA", "SCRIPT"}, "scripting is not supported by ZududOR");
  refused(t, {"PUBLISH", "SUBSCRIBE", "UNSUBSCRIBE", "PSUBSCRIBE", "PUNSUBSCRIBE"},
          "pub/sub is not supported by ZududOR");
  refused(t, {"INCR", "DECR", "INCRBY", "DECRBY", "INCRBYFLOAT"},
          "atomic increment/decrement is not supported by ZududOR");
  refused(t, {"SETNX", "SETEX", "PSETEX", "GETSET", "MSETNX"}, "atomic conditional set is not supported by ZududOR");

  wrong_type(t, {"HSET", "HGET", "HDEL", "HLEN", "HMSET", "HMGET", "HKEYS", "HVALS", "HSCAN", "HGETALL", "HEXISTS",
                 "HINCRBY"});
  wrong_type(t, {"LPUSH", "RPUSH", "LPOP", "RPOP", "LLEN", "LSET", "LREM", "LTRIM", "LRANGE", "LINDEX", "LINSERT"});
  wrong_type(t, {"SADD", "SREM", "SCARD", "SDIFF", "SSCAN", "SUNION", "SINTER", "SMEMBERS", "SISMEMBER"});
  wrong_type(t, {"ZADD", "ZREM", "ZCARD", "ZRANK", "ZSCAN", "ZRANGE", "ZSCORE", "ZREVRANGE", "ZRANGEBYSCORE"});
  return t;
}

// The match is exact, so callers must upper-case the name first. The returned pointer stays valid
// because the static table is never changed once built, and its initialization is thread-safe even
// when two connections make the first call together.
const Entry* lookup(std::string_view upper_name) {
  static const Table table = build_table();
  const auto it = table.find(upper_name);
  return it == table.end() ? nullptr : &it->second;
}

// Commands a connection may send before AUTH when a token is required.
bool allowed_before_auth(std::string_view upper_name) {
  return upper_name == "PING" || upper_name == "QUIT" || upper_name == "AUTH";
}

}  // namespace

Reply dispatch(const Command& command, const CommandEnv& env, Session& session) {
  if (command.empty()) return {resp_error("empty command")};
  const std::string name = upper_word(command.front());
  const Entry* entry = lookup(name);
  // Comes before the token check, so an unknown name gets this error even on a connection that has
  // not authenticated.
  if (entry == nullptr) return {resp_error(fmt::format("unknown command '{}'", name))};
  if (env.check_token && !session.authenticated && !allowed_before_auth(name)) {
    return {resp_error_with("NOAUTH", "Authentication required.")};
  }
  switch (entry->kind) {
    case Entry::Kind::Refused:
      return {resp_error(entry->refusal)};
    case Entry::Kind::WrongType:
      return {resp_wrongtype()};
    case Entry::Kind::Served:
      break;
  }
  // MSET's total includes its own name, so complete pairs make it odd: "MSET a 1" has 3 words and
  // passes, "MSET a 1 b" has 4 and is refused. The key loop below relies on this to find a value
  // after each key.
  const bool even_total = name == "MSET" && command.size() % 2 == 0;
  if (command.size() < entry->min_args || even_total) {
    return {resp_error(fmt::format("wrong number of arguments for '{}'", entry->arity_name))};
  }
  // Keys under the reserved prefixes are the system's: written through any interface they are
  // refused alike (the storage nodes would refuse most of them, and hide the rest from
  // listings).
  if (entry->writes != Entry::Writes::Nothing) {
    const bool pairs = entry->writes == Entry::Writes::PairKeys;
    // Keys sit at odd positions with their values right after. SET and APPEND stop after position
    // 1, while MSET with 5 words checks keys 1 and 3 against values 2 and 4. command[i + 1] always
    // exists, given the minimum of 3 and the odd MSET total. The first refusal returns before the
    // handler starts, so no pair is written.
    for (std::size_t i = 1; i < (pairs ? command.size() : 2); i += 2) {
      if (auto refusal = engine::shard::client_key_refusal(command[i])) return {resp_error(*refusal)};
      if (auto refusal = string_size_refusal(command[i], command[i + 1].size())) return {resp_error(*refusal)};
    }
  }
  return {entry->handler(command, env, session), entry->closes};
}

// The limits themselves are allowed; one byte more is refused. When both are too long, the key's
// message is the one returned.
std::optional<std::string> string_size_refusal(std::string_view key, std::size_t value_size) {
  if (key.size() > service::kMaxKeyBytes) {
    return fmt::format("key exceeds maximum allowed size ({} bytes)", service::kMaxKeyBytes);
  }
  if (value_size > service::kMaxValueBytes) {
    return fmt::format("string exceeds maximum allowed size ({} bytes)", service::kMaxValueBytes);
  }
  return std::nullopt;
}

// Empty, unknown, refused and wrong-type commands give false, as dispatch answers them from the
// table alone. The answer depends on the name only, so a GET that will fail its argument count
// still gives true.
bool needs_cluster(const Command& command) {
  if (command.empty()) return false;
  const Entry* entry = lookup(upper_word(command.front()));
  return entry != nullptr && entry->cluster;
}

}  // namespace zududor::network::redis_service

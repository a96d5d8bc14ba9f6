// KEYS, SCAN and DBSIZE: listings of column family 1 through the cluster-wide scan. Only
// prefix patterns are accepted, so each listing is one prefix scan. Expired keys whose values
// no read has removed yet are left out of every listing: KEYS and DBSIZE list the expiry
// records under the same prefix once, SCAN reads the record of each key on its page (a cost
// bounded by the page, not by the keyspace).
#include <fmt/format.h>

#include <unordered_set>
#include <vector>

#include "network/redis_service/handlers.h"
#include "network/redis_service/resp.h"
#include "util/coding.h"

namespace zududor::network::redis_service {

namespace {

constexpr std::uint64_t kKeysPageLimit = 1000;
constexpr std::uint64_t kScanDefaultLimit = 100;

// The prefix a "prefix*"-style pattern stands for, or nothing when the rest holds *, ? or [.
std::optional<std::string_view> plain_prefix(std::string_view prefix) {
  if (prefix.find_first_of("*?[") != std::string_view::npos) return std::nullopt;
  return prefix;
}

// The keys under `prefix` whose expiry records say they have expired at `now`.
service::KvResult<std::unordered_set<std::string>> expired_keys(const CommandEnv& env, std::string_view prefix,
                                                                std::uint64_t now) {
  std::unordered_set<std::string> expired;
  std::string cursor;
  for (;;) {
    auto page = env.kv.scan(kExpiryCf, expiry_record_key(prefix), cursor, kKeysPageLimit);
    if (!page) return std::unexpected(std::move(page).error());
    for (const auto& [record_key, record] : page->entries) {
      if (record.size() == 8 && coding::decode_fixed64(record.data()) <= now) {
        expired.insert(record_key.substr(kRedisExpiryPrefix.size()));
      }
    }
    if (page->next_cursor.empty()) return expired;
    cursor = std::move(page->next_cursor);
  }
}

}  // namespace

namespace handlers {

std::string keys(const Command& args, const CommandEnv& env, Session&) {
  if (args.size() != 2) return resp_error("wrong number of arguments for 'keys' command");
  const std::string_view pattern = args[1];
  std::optional<std::string_view> prefix;
  if (pattern.ends_with('*')) prefix = plain_prefix(pattern.substr(0, pattern.size() - 1));
  if (!prefix) return resp_error("only 'prefix*' or '*' patterns are supported for KEYS");
  const auto expired = expired_keys(env, *prefix, env.now());
  if (!expired) return resp_error(expired.error());
  std::vector<std::string> found;
  std::string cursor;
  for (;;) {
    auto page = env.kv.scan(kValueCf, std::string(*prefix), cursor, kKeysPageLimit);
    if (!page) return resp_error(page.error());
    for (const auto& entry : page->entries) {
      if (!expired->contains(entry.first)) found.push_back(resp_bulk(entry.first));
    }
    if (page->next_cursor.empty()) break;
    cursor = std::move(page->next_cursor);
  }
  return resp_array(found);
}

std::string scan(const Command& args, const CommandEnv& env, Session&) {
  if (args.size() < 2) return resp_error("wrong number of arguments for 'scan' command");
  // 0 starts a listing; any other number must be a cursor this server handed out.
  const auto cursor_id = parse_unsigned(args[1]);
  if (!cursor_id) return resp_error("invalid cursor");
  std::string cursor;
  if (*cursor_id != 0) {
    auto found = env.cursors.find(*cursor_id);
    if (!found) return resp_error("invalid cursor");
    cursor = std::move(*found);
  }
  std::string prefix;
  std::uint64_t limit = kScanDefaultLimit;
  for (std::size_t i = 2; i < args.size(); i += 2) {
    const std::string option = upper_word(args[i]);
    if (option == "MATCH") {
      if (i + 1 >= args.size()) return resp_error("syntax error");
      std::string_view pattern = args[i + 1];
      if (pattern.ends_with('*')) pattern.remove_suffix(1);
      const auto plain = plain_prefix(pattern);
      if (!plain) return resp_error("only 'prefix*' patterns are supported for MATCH");
      prefix = std::string(*plain);
    } else if (option == "COUNT") {
      if (i + 1 >= args.size()) return resp_error("syntax error");
      if (const auto count = parse_unsigned(args[i + 1]); count && *count != 0) limit = *count;
    } else {
      return resp_error(fmt::format("unsupported option '{}'", option));
    }
  }
  auto page = env.kv.scan(kValueCf, std::move(prefix), std::move(cursor), limit);
  if (!page) return resp_error(page.error());
  const std::uint64_t now = env.now();
  std::vector<std::string> found;
  found.reserve(page->entries.size());
  for (const auto& entry : page->entries) {
    const auto expiry = get_expiry(env.kv, entry.first);
    if (!expiry || *expiry > now) found.push_back(resp_bulk(entry.first));
  }
  std::string reply = "*2\r\n";
  const std::uint64_t next = page->next_cursor.empty() ? 0 : env.cursors.remember(std::move(page->next_cursor));
  reply += resp_bulk(std::to_string(next));
  reply += resp_array(found);
  return reply;
}

// The number of live keys: every key of column family 1 except those whose expiry record
// says they have expired (their values stay stored until a read removes them).
std::string dbsize(const Command&, const CommandEnv& env, Session&) {
  const auto expired = expired_keys(env, "", env.now());
  if (!expired) return resp_error(expired.error());
  std::string cursor;
  std::uint64_t live = 0;
  for (;;) {
    auto page = env.kv.scan(kValueCf, std::string(), cursor, kKeysPageLimit);
    if (!page) return resp_error(page.error());
    for (const auto& entry : page->entries) live += expired->contains(entry.first) ? 0 : 1;
    if (page->next_cursor.empty()) break;
    cursor = std::move(page->next_cursor);
  }
  return resp_integer(static_cast<std::int64_t>(live));
}

}  // namespace handlers
}  // namespace zududor::network::redis_service

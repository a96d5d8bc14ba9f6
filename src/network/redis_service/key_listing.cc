// KEYS, SCAN and DBSIZE: listings of column family 1 through the cluster-wide scan. Only
// prefix patterns are accepted, so each listing is one prefix scan.
#include "network/redis_service/key_listing.h"

#include <fmt/format.h>

#include <unordered_set>
#include <vector>

#include "network/redis_service/handlers.h"
#include "network/redis_service/resp.h"
#include "util/coding.h"
#include "util/text.h"

namespace zududor::network::redis_service {

namespace {

constexpr std::uint64_t kKeysPageLimit = 1000;
constexpr std::uint64_t kScanDefaultLimit = 100;

// The prefix a "prefix*"-style pattern stands for, or nothing when the rest holds *, ? or [.
std::optional<std::string_view> plain_prefix(std::string_view prefix) {
  if (prefix.find_first_of("*?[") != std::string_view::npos) return std::nullopt;
  return prefix;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::optional<std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  return bytes;
}

namespace handlers {

std::string keys(const Command& args, const CommandEnv& env, Session&) {
  if (args.size() != 2) return resp_error("wrong number of arguments for 'keys' command");
  const std::string_view pattern = args[1];
  std::optional<std::string_view> prefix;
  if (pattern.ends_with('*')) prefix = plain_prefix(pattern.substr(0, pattern.size() - 1));
  if (!prefix) return resp_error("only 'prefix*' or '*' patterns are supported for KEYS");
  std::vector<std::string> found;
  std::string cursor;
  for (;;) {
    auto page = env.kv.scan(kValueCf, std::string(*prefix), cursor, kKeysPageLimit);
    if (!page) return resp_error(page.error());
    for (const auto& entry : page->entries) found.push_back(resp_bulk(entry.first));
    if (page->next_cursor.empty()) break;
    cursor = std::move(page->next_cursor);
  }
  return resp_array(found);
}

std::string scan(const Command& args, const CommandEnv& env, Session&) {
  if (args.size() < 2) return resp_error("wrong number of arguments for 'scan' command");
  const std::string cursor_text = text::from_utf8_lossy(args[1]);
  std::string cursor;
  if (cursor_text != "0") {
    auto decoded = decode_hex(cursor_text);
    if (!decoded) return resp_error("invalid cursor");
    cursor = std::move(*decoded);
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
  std::vector<std::string> found;
  found.reserve(page->entries.size());
  for (const auto& entry : page->entries) found.push_back(resp_bulk(entry.first));
  std::string reply = "*2\r\n";
  reply += resp_bulk(page->next_cursor.empty() ? std::string("0") : encode_hex(page->next_cursor));
  reply += resp_array(found);
  return reply;
}

// The number of live keys: every key of column family 1 except those whose expiry record
// says they have expired (their values stay stored until a read removes them).
std::string dbsize(const Command&, const CommandEnv& env, Session&) {
  const std::uint64_t now = env.now();
  std::unordered_set<std::string> expired;
  std::string cursor;
  for (;;) {
    auto page = env.kv.scan(kExpiryCf, std::string(kRedisExpiryPrefix), cursor, kKeysPageLimit);
    if (!page) return resp_error(page.error());
    for (const auto& [record_key, record] : page->entries) {
      if (record.size() == 8 && coding::decode_fixed64(record.data()) <= now) {
        expired.insert(record_key.substr(kRedisExpiryPrefix.size()));
      }
    }
    if (page->next_cursor.empty()) break;
    cursor = std::move(page->next_cursor);
  }
  std::uint64_t live = 0;
  cursor.clear();
  for (;;) {
    auto page = env.kv.scan(kValueCf, std::string(), cursor, kKeysPageLimit);
    if (!page) return resp_error(page.error());
    for (const auto& entry : page->entries) live += expired.contains(entry.first) ? 0 : 1;
    if (page->next_cursor.empty()) break;
    cursor = std::move(page->next_cursor);
  }
  return resp_integer(static_cast<std::int64_t>(live));
}

}  // namespace handlers
}  // namespace zududor::network::redis_service

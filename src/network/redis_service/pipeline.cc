#include "network/redis_service/pipeline.h"

#include <string_view>
#include <utility>
#include <vector>

#include "engine/shard/reserved_keys.h"
#include "network/redis_service/coalescer.h"
#include "network/redis_service/resp.h"

namespace zududor::network::redis_service {

namespace {

enum class Plain { Set, Get, None };

bool is_name(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// Which run the item may join. Commands that dispatch would refuse (NOAUTH, reserved keys)
// or whose arguments it would read differently join none.
Plain plain(const ReadItem& item, const CommandEnv& env, const Session& session) {
  if (item.kind != ReadItem::Kind::Command) return Plain::None;
  if (env.check_token && !session.authenticated) return Plain::None;
  const Command& args = item.command;
  if (args.size() == 3 && is_name(args[0], "SET") && !engine::shard::client_key_refusal(args[1])) return Plain::Set;
  if (args.size() == 2 && is_name(args[0], "GET")) return Plain::Get;
  return Plain::None;
}

void run_sets(std::span<const ReadItem> run, const CommandEnv& env, std::string& out) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(run.size());
  for (const ReadItem& item : run) pairs.emplace_back(item.command[1], item.command[2]);
  for (const auto& stored : env.coalescer.put_clearing_expiry(pairs)) {
    if (stored) {
      out += kOk;
    } else {
      out += resp_error(stored.error());
    }
  }
}

void run_gets(std::span<const ReadItem> run, const CommandEnv& env, std::string& out) {
  std::vector<std::string_view> keys;
  keys.reserve(run.size());
  for (const ReadItem& item : run) keys.push_back(item.command[1]);
  for (const auto& value : env.coalescer.ttl_get_many(keys)) {
    if (!value) {
      out += resp_error(value.error());
    } else if (*value) {
      out += resp_bulk(**value);
    } else {
      out += kNullBulk;
    }
  }
}

}  // namespace

bool run_commands(std::span<ReadItem> items, const CommandEnv& env, Session& session, std::string& out) {
  for (std::size_t i = 0; i < items.size();) {
    ReadItem& item = items[i];
    const Plain kind = plain(item, env, session);
    if (kind != Plain::None) {
      std::size_t end = i + 1;
      while (end < items.size() && plain(items[end], env, session) == kind) ++end;
      const auto run = items.subspan(i, end - i);
      if (kind == Plain::Set) {
        run_sets(run, env, out);
      } else {
        run_gets(run, env, out);
      }
      i = end;
      continue;
    }
    ++i;
    switch (item.kind) {
      case ReadItem::Kind::Command: {
        Reply reply = dispatch(item.command, env, session);
        out += reply.bytes;
        if (reply.close) return true;
        break;
      }
      case ReadItem::Kind::ProtocolError:
        out += resp_error(item.error);
        break;
      case ReadItem::Kind::FatalError:
        out += resp_error(item.error);
        return true;
      case ReadItem::Kind::NeedMore:
      case ReadItem::Kind::End:
        break;
    }
  }
  return false;
}

}  // namespace zududor::network::redis_service

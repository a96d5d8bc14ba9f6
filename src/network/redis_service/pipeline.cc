/*
 * Splits read items into unbroken stretches of plain SETs or plain GETs, which go to the coalescer
 * as groups, and single items, which go through dispatch or become an error reply. plain() makes
 * that choice both for the blocking path (run_commands) and for the check ahead of the
 * asynchronous one (is_plain_run, then start_plain_run), so both group alike. The two paths also
 * share the builders of coalescer arguments and reply text.
 */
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

// Folds only ASCII a-z of `word`; `upper` is compared as it stands, so it must be given in
// capitals: "sEt" matches "SET".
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
  // The exact count keeps options out: SET k v EX 10 has five arguments, fits neither form and
  // goes to dispatch.
  if (args.size() == 3 && is_name(args[0], "SET") && !engine::shard::client_key_refusal(args[1]) &&
      !string_size_refusal(args[1], args[2].size())) {
    return Plain::Set;
  }
  if (args.size() == 2 && is_name(args[0], "GET")) return Plain::Get;
  return Plain::None;
}

// The pairs are views into the items' commands, so the items must outlive every use of them.
// Repeated keys stay, in the order sent.
std::vector<std::pair<std::string_view, std::string_view>> set_pairs(std::span<const ReadItem> run) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(run.size());
  for (const ReadItem& item : run) pairs.emplace_back(item.command[1], item.command[2]);
  return pairs;
}

std::vector<std::string_view> get_keys(std::span<const ReadItem> run) {
  std::vector<std::string_view> keys;
  keys.reserve(run.size());
  for (const ReadItem& item : run) keys.push_back(item.command[1]);
  return keys;
}

// Replies carry no key, so result i must answer item i of the run; a failed store puts its error
// in that place.
void append_set_replies(const Coalescer::SetResults& results, std::string& out) {
  for (const auto& stored : results) {
    if (stored) {
      out += kOk;
    } else {
      out += resp_error(stored.error());
    }
  }
}

void append_get_replies(const Coalescer::GetResults& results, std::string& out) {
  for (const auto& value : results) {
    if (!value) {
      out += resp_error(value.error());
    } else if (*value) {
      out += resp_bulk(**value);
    } else {
      out += kNullBulk;
    }
  }
}

void run_sets(std::span<const ReadItem> run, const CommandEnv& env, std::string& out) {
  append_set_replies(env.coalescer.put_clearing_expiry(set_pairs(run)), out);
}

void run_gets(std::span<const ReadItem> run, const CommandEnv& env, std::string& out) {
  append_get_replies(env.coalescer.ttl_get_many(get_keys(run)), out);
}

}  // namespace

bool run_commands(std::span<ReadItem> items, const CommandEnv& env, Session& session, std::string& out) {
  for (std::size_t i = 0; i < items.size();) {
    ReadItem& item = items[i];
    const Plain kind = plain(item, env, session);
    if (kind != Plain::None) {
      // For SET a, SET b, GET a with i = 0, `end` stops at 2: the two SETs form one run and finish
      // before the GET starts the next.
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
        // Items after this one are dropped unanswered.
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

bool is_plain_run(std::span<const ReadItem> items, const CommandEnv& env, const Session& session) {
  // Guards front() below, which an empty span does not allow.
  if (items.empty()) return false;
  const Plain kind = plain(items.front(), env, session);
  if (kind == Plain::None) return false;
  for (const ReadItem& item : items.subspan(1)) {
    if (plain(item, env, session) != kind) return false;
  }
  return true;
}

// Looks at the first item's name alone and takes anything but SET for GET, so `items` must have
// passed is_plain_run. `done` moves into the coalescer's callback; with an exception it gets empty
// replies, since the results are not read then.
void start_plain_run(std::span<const ReadItem> items, const CommandEnv& env,
                     std::move_only_function<void(std::string replies, std::exception_ptr error)> done) {
  if (is_name(items.front().command[0], "SET")) {
    env.coalescer.put_clearing_expiry_async(
        set_pairs(items), [done = std::move(done)](Coalescer::SetResults results, std::exception_ptr error) mutable {
          std::string out;
          if (!error) append_set_replies(results, out);
          done(std::move(out), error);
        });
  } else {
    env.coalescer.ttl_get_many_async(
        get_keys(items), [done = std::move(done)](Coalescer::GetResults results, std::exception_ptr error) mutable {
          std::string out;
          if (!error) append_get_replies(results, out);
          done(std::move(out), error);
        });
  }
}

}  // namespace zududor::network::redis_service

// The command handlers behind dispatch (dispatch.cc holds the table that names them). Each
// gets the whole command, its argument count already checked against the table's minimum,
// and returns the complete reply.
#pragma once

#include <cstddef>
#include <string>

#include "network/redis_service/dispatch.h"

namespace zududor::network::redis_service::handlers {

using Handler = std::string (*)(const Command& args, const CommandEnv& env, Session& session);

// Connection and server commands (server_commands.cc).
std::string ping(const Command& args, const CommandEnv& env, Session& session);
std::string echo(const Command& args, const CommandEnv& env, Session& session);
std::string quit(const Command& args, const CommandEnv& env, Session& session);
std::string select(const Command& args, const CommandEnv& env, Session& session);
std::string hello(const Command& args, const CommandEnv& env, Session& session);
std::string command(const Command& args, const CommandEnv& env, Session& session);
std::string client(const Command& args, const CommandEnv& env, Session& session);
std::string info(const Command& args, const CommandEnv& env, Session& session);
std::string auth(const Command& args, const CommandEnv& env, Session& session);

// String and key commands (string_commands.cc).

// Keys that MGET, EXISTS and DEL read in one cluster round; they read the keys they name that
// many at a time, in order. A command may name a million keys, and every key read at once
// costs the gateway several hundred bytes in the requests and answers on the way: read all
// together, one such command held most of a gigabyte.
inline constexpr std::size_t kKeysPerRead = 4096;

std::string get(const Command& args, const CommandEnv& env, Session& session);
std::string set(const Command& args, const CommandEnv& env, Session& session);
std::string getdel(const Command& args, const CommandEnv& env, Session& session);
std::string mget(const Command& args, const CommandEnv& env, Session& session);
std::string mset(const Command& args, const CommandEnv& env, Session& session);
std::string append(const Command& args, const CommandEnv& env, Session& session);
std::string strlen(const Command& args, const CommandEnv& env, Session& session);
std::string del(const Command& args, const CommandEnv& env, Session& session);
std::string exists(const Command& args, const CommandEnv& env, Session& session);
std::string type(const Command& args, const CommandEnv& env, Session& session);

// Expiry commands (expiry_commands.cc).
std::string ttl(const Command& args, const CommandEnv& env, Session& session);
std::string pttl(const Command& args, const CommandEnv& env, Session& session);
std::string expire(const Command& args, const CommandEnv& env, Session& session);
std::string pexpire(const Command& args, const CommandEnv& env, Session& session);
std::string expireat(const Command& args, const CommandEnv& env, Session& session);
std::string pexpireat(const Command& args, const CommandEnv& env, Session& session);
std::string persist(const Command& args, const CommandEnv& env, Session& session);

// Key listing and counting (key_listing.cc).
std::string keys(const Command& args, const CommandEnv& env, Session& session);
std::string scan(const Command& args, const CommandEnv& env, Session& session);
std::string dbsize(const Command& args, const CommandEnv& env, Session& session);

}  // namespace zududor::network::redis_service::handlers

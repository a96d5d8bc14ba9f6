// dispatch: runs one Redis command against the cluster's key-value operations and returns
// its reply. It never fails: every problem becomes an error reply.
//
// Names are matched case-insensitively against three tables: served commands, refused
// families (a fixed error text each) and the hash, list, set and sorted-set commands (a
// WRONGTYPE reply). Served commands check their argument count first and ignore arguments
// beyond those they use.
//
// Tokens: when the endpoint has a token checker (the gateway runs with a JWT secret), a
// connection must send AUTH with a bearer token (AUTH <token>, or AUTH <user> <token> as
// clients with a user name send it; the user name is not used, the token names the user)
// before any command other than PING, QUIT and AUTH; until then those get
// "-NOAUTH Authentication required.". A refused token gets "-WRONGPASS " and the checker's
// reason. Without a checker AUTH is refused like the other unsupported commands.
//
// Reserved keys: SET, APPEND and MSET of a key under a reserved prefix of the system
// (engine/shard/reserved_keys.h) get "-ERR key {} is under the reserved prefix \"{}\"" and
// write nothing, as every other interface refuses such writes.
//
// Sizes: every interface refuses a key or value that a gRPC client with default settings
// could not read back (service/kv_limits.h). SET, APPEND and MSET of such a key or value get
// string_size_refusal's reply and write nothing (MSET none of its pairs); APPEND is refused
// too when the value it would make is too large.
//
// Blocking: commands that reach the cluster block on KvOps calls; needs_cluster tells the
// connection which commands must run off its I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "network/redis_service/arguments.h"
#include "network/redis_service/expiry.h"
#include "network/redis_service/scan_cursors.h"
#include "network/service/kv_ops.h"

namespace zududor::network::redis_service {

// Checks a bearer token: success, or the reason it is refused.
using TokenChecker = std::function<service::KvResult<void>(std::string_view token)>;

// What one connection remembers between its commands.
struct Session {
  bool authenticated = false;
};

class Coalescer;

// What commands run against; shared by all connections of a server.
struct CommandEnv {
  service::KvOps& kv;
  const TokenChecker& check_token;  // empty: no token required
  const NowMs& now;
  ScanCursors& cursors;  // SCAN cursors handed out
  Coalescer& coalescer;  // over `kv` and `now`: runs of plain SETs and GETs (pipeline.h)
};

struct Reply {
  std::string bytes;
  bool close = false;  // set only by QUIT
};

Reply dispatch(const Command& command, const CommandEnv& env, Session& session);

// Why a string of `value_size` bytes may not be stored under `key`, in the words Redis uses
// for strings over its size limit: "key exceeds maximum allowed size (1024 bytes)" or "string
// exceeds maximum allowed size (3932160 bytes)"; nothing when both fit.
std::optional<std::string> string_size_refusal(std::string_view key, std::size_t value_size);

// True when the command may call the cluster (and may therefore block).
bool needs_cluster(const Command& command);

// The INFO text: one section by name ("server", "clients", "memory", "keyspace"), or all four.
std::string build_info(std::string_view section);

}  // namespace zududor::network::redis_service

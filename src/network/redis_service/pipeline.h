// run_commands: runs the commands a connection has received, in order, and appends their
// replies to one output in that order. Each command sees the effects of the commands before
// it, as when they run one at a time, but runs of cheap commands share their cluster calls:
//
// - Consecutive plain SETs (SET key value, nothing more, of a key outside the reserved
//   prefixes) store their values through put_clearing_expiry: one write batch, one multi-get
//   of the expiry records, and one batch of record removals when records exist. A SET whose
//   write failed gets that failure; the others of the run still get +OK.
// - Consecutive plain GETs (GET key) read every value and record through ttl_get_many: one
//   multi-get.
// Both kinds of run go through the environment's Coalescer, which puts the runs of connections
// waiting at the same time into one such call (coalescer.h).
// Every other command (and every command of a connection that must still send AUTH) runs
// alone through dispatch and ends the run before it. Redis does not make a pipeline atomic:
// the writes of one run to different keys may become visible to other connections in any
// order, those of one key in the order sent.
#pragma once

#include <exception>
#include <functional>
#include <span>
#include <string>

#include "network/redis_service/command_reader.h"
#include "network/redis_service/dispatch.h"

namespace zududor::network::redis_service {

// Appends the replies of `items` to `out`: a command's reply, or the error of a protocol
// error. Stops after the reply of a command that closes the connection (QUIT) or of a fatal
// protocol error, and returns true then.
bool run_commands(std::span<ReadItem> items, const CommandEnv& env, Session& session, std::string& out);

// True when `items` are all plain SETs or all plain GETs: one run, as run_commands forms them.
bool is_plain_run(std::span<const ReadItem> items, const CommandEnv& env, const Session& session);

// Runs such a run (is_plain_run) as run_commands would, without blocking: `done` gets the
// replies, or the exception that ended its group, on the thread that finished the group. `items`
// must stay alive and unchanged until then.
void start_plain_run(std::span<const ReadItem> items, const CommandEnv& env,
                     std::move_only_function<void(std::string replies, std::exception_ptr error)> done);

}  // namespace zududor::network::redis_service

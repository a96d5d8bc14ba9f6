// RedisServer: the Redis-protocol endpoint. It accepts TCP connections, reads RESP commands
// (arrays of bulk strings and inline commands, see command_reader.h), runs them with
// dispatch over one shared KvOps object and writes the replies.
//
// Threads: sockets are served by a few I/O threads (Asio, each running an io_context of its
// own; a connection is served by one of them, handed out in turn, as one coroutine). Commands
// that reach the cluster block on KvOps calls, so they run on the blocking-work executor
// (util::BlockingPool by default) while the connection's coroutine waits; the I/O threads
// never block on the cluster. A batch that is one run of plain SETs or
// plain GETs holds no thread while it waits: it joins the server's Coalescer, whose groups'
// cluster calls start without blocking when the KvOps can (the gateway's can; otherwise the
// groups run on the blocking-work executor), and the coroutine resumes on its I/O thread
// once its group has finished.
//
// Order and pipelining: a connection takes every complete command already received, runs
// them in arrival order (runs of plain SETs and GETs share their cluster calls with each
// other and with the runs of other connections, see pipeline.h and coalescer.h), and writes
// their replies together in that order.
// Replies never interleave or reorder, and the next batch is taken only after the previous
// replies have been written.
//
// A connection ends when the client closes it, sends a line that is not UTF-8, breaks the
// framing limits (after an error reply), after QUIT's reply, or when a write fails (logged).
//
// Bounds, as Redis's own settings of the same names give them:
// - maxclients: a connection accepted while `max_clients` are open gets
//   "-ERR max number of clients reached" and is closed;
// - timeout: a connection that has moved no byte either way for `idle_timeout`, and runs no
//   command, is closed (a client that stops reading its replies counts as idle too);
// - before AUTH, when a token is required, a command is held to the small unauthenticated
//   limits of RespLimits.
// An accept that fails (out of descriptors, say) is logged, and accepting goes on after a
// short pause.
//
//   RedisServer server(kv, {});
//   auto port = server.start("127.0.0.1:0");     // bound and accepting
//   ...
//   server.stop();                                // or the destructor
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "network/redis_service/command_reader.h"
#include "network/redis_service/dispatch.h"
#include "network/redis_service/expiry.h"
#include "network/service/kv_ops.h"
#include "util/cpus.h"

namespace zududor::network::redis_service {

// Runs one job of blocking work on some thread other than the caller's. It must run every job
// it is given: the connection that handed it over waits for it.
using BlockingExecutor = std::function<void(std::move_only_function<void()> job)>;

struct RedisServerOptions {
  // Checks AUTH tokens; empty when no token is required (the gateway has no JWT secret).
  TokenChecker token_checker;
  RespLimits limits;
  std::size_t max_clients = 4096;
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);  // zero: never
  // Threads that own the connections: their reading, parsing and replies, and the start of
  // the cluster calls of their commands. Half the CPUs the process may use, at least two; the
  // other half is left to the gRPC queue thread that takes the cluster's answers, and to the
  // rest of the host.
  std::size_t io_threads = std::max<std::size_t>(2, util::usable_cpus() / 2);
  // Where commands that reach the cluster run; empty: util::BlockingPool::shared().
  BlockingExecutor blocking;
  // The wall clock of expiry times; empty: now_ms().
  NowMs now;
};

class RedisServer {
 public:
  explicit RedisServer(std::shared_ptr<service::KvOps> kv, RedisServerOptions options = {});
  ~RedisServer();  // stop()
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Resolves `addr` ("host:port"; a host name, an IPv4 address or a bracketed IPv6 address),
  // binds a listener to the first address that accepts, logs "ZududOR Redis server listening
  // on {}" and starts serving. Returns the bound port, or the error of the last attempt
  // ("could not resolve to any address" when there was none). Call at most once.
  std::expected<std::uint16_t, std::string> start(std::string_view addr);

  // start(), then waits until stop() is called. Returns only with start's error or after stop.
  std::expected<void, std::string> serve(std::string_view addr);

  // Stops accepting, closes every connection, waits for commands still running on the
  // blocking executor, and joins the I/O threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zududor::network::redis_service

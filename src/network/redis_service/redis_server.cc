#include "network/redis_service/redis_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "network/redis_service/coalescer.h"
#include "network/redis_service/pipeline.h"
#include "util/blocking_pool.h"
#include "util/logging/logging.h"
#include "util/thread_name.h"

namespace zududor::network::redis_service {

namespace {

constexpr std::string_view kLogTarget = "zududor::network::redis_service";

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 8192;
// Commands taken from the buffer at once: bounds the replies held before one write.
constexpr std::size_t kMaxBatch = 1024;
// Batches a connection serves on its I/O thread in a row before it lets others run.
constexpr int kMaxUnbroken = 16;
// After a failed accept (such as running out of file descriptors) the loop waits this long,
// so a lasting failure does not spin a thread and flood the log.
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

// Sent to a connection accepted while the server has its maximum of clients, before closing it.
constexpr std::string_view kMaxClientsReply = "-ERR max number of clients reached\r\n";

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// "host:port" split at the last colon, brackets removed from an IPv6 host.
std::pair<std::string, std::string> split_host_port(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {std::string(addr), std::string()};
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(addr.substr(colon + 1))};
}

// An io_context run by one I/O thread alone.
struct IoThread {
  // The context's reactor (an epoll set, an eventfd and a timerfd) is made here, by the first
  // socket made on it. Made later, by the accept loop's first socket for this thread, it could
  // fail for want of descriptors and end the accept loop for good.
  IoThread() { tcp::socket reactor_maker(context); }

  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::thread thread;
};

struct Connection {
  Connection(tcp::socket s, asio::io_context& home, const RespLimits& limits, bool authenticated)
      : socket(std::move(s)), context(home), reader(limits, authenticated) {
    session.authenticated = authenticated;
  }

  // Bytes moved either way, or a command finished: the connection is not idle.
  void touch() { last_active.store(Clock::now(), std::memory_order_relaxed); }
  bool idle_for(Clock::duration limit, Clock::time_point now) const {
    return !running.load() && now - last_active.load(std::memory_order_relaxed) >= limit;
  }

  // Ends both directions from any thread, so that the connection's coroutine, wherever it
  // runs or waits, sees the end of the stream and finishes.
  void shut_down() {
    std::lock_guard lock(close_mu);
    if (!closed) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }
  void close() {
    std::lock_guard lock(close_mu);
    closed = true;
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  tcp::socket socket;
  asio::io_context& context;  // the I/O thread's that serves the connection
  CommandReader reader;
  Session session;
  std::atomic<Clock::time_point> last_active{Clock::now()};
  std::atomic<bool> running{false};  // commands of the connection are running
  std::mutex close_mu;
  bool closed = false;
};

// Writes all of `out`: straight away while the socket takes it, waiting for room otherwise.
asio::awaitable<std::error_code> write_all(Connection& c, std::string_view out) {
  while (!out.empty()) {
    std::error_code ec;
    const std::size_t n = c.socket.write_some(asio::buffer(out.data(), out.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await c.socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      continue;
    }
    if (ec) co_return ec;
    if (n == 0) co_return std::make_error_code(std::errc::io_error);
    c.touch();
    out.remove_prefix(n);
  }
  co_return std::error_code();
}

}  // namespace

struct RedisServer::Impl {
  Impl(std::shared_ptr<service::KvOps> kv_ops, RedisServerOptions opts)
      : io(io_threads(opts.io_threads)),
        acceptor(io.front()->context),
        idle_sweep(io.front()->context),
        kv(std::move(kv_ops)),
        options(std::move(opts)),
        coalescer(*kv, options.now, {}, options.blocking),
        env{*kv, options.token_checker, options.now, cursors, coalescer} {}

  static std::vector<std::unique_ptr<IoThread>> io_threads(std::size_t count) {
    std::vector<std::unique_ptr<IoThread>> threads;
    for (std::size_t i = 0; i < count; ++i) threads.push_back(std::make_unique<IoThread>());
    return threads;
  }

  // Runs `job` on the blocking executor; the calling coroutine resumes on the thread that
  // ran it, which writes the replies and tries the next read itself (the coroutine goes back
  // to its I/O thread at its next wait), saving a hand-over to an I/O thread per command batch.
  // Nothing else touches the connection meanwhile. The work guard keeps the connection's I/O
  // thread alive until the coroutine waits on the socket again.
  asio::awaitable<void> run_blocking(asio::io_context& context, std::move_only_function<void()> job) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &context, &job](auto handler) {
          auto guard = asio::make_work_guard(context);
          std::move_only_function<void()> task = [job = std::move(job), guard = std::move(guard),
                                                  handler = std::move(handler)]() mutable {
            job();
            std::move(handler)();
            guard.reset();
          };
          options.blocking(std::move(task));
        },
        asio::use_awaitable);
  }

  // Runs `batch` when it is one run of plain SETs or GETs (is_plain_run), the commonest batch
  // of a busy endpoint: the run joins the coalescer's next group and the coroutine waits
  // without holding a thread. It resumes on the connection's I/O thread, which writes the
  // replies and reads the next commands. The thread that finishes a group is the one that
  // read its last cluster answer, in the gateway its one gRPC queue thread, which every call of
  // the process needs: writing every connection's replies there made that thread the limit of
  // a busy endpoint while the I/O threads idled. `failed` is set when the group ended with an
  // exception. A work guard keeps the I/O thread alive until the resumption is queued there.
  asio::awaitable<void> run_plain(asio::io_context& context, std::span<const ReadItem> batch, std::string& out,
                                  bool& failed) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          start_plain_run(batch, env,
                          [&out, &failed, &context, guard = asio::make_work_guard(context),
                           handler = std::move(handler)](std::string replies, std::exception_ptr error) mutable {
                            if (error) {
                              failed = true;
                              try {
                                std::rethrow_exception(error);
                              } catch (const std::exception& e) {
                                LOG_WARN("Redis command failed: {}", e.what());
                              } catch (...) {
                                LOG_WARN("Redis command failed: {}", "unknown exception");
                              }
                            } else {
                              out = std::move(replies);
                            }
                            asio::post(context, std::move(handler));
                            guard.reset();
                          });
        },
        asio::use_awaitable);
  }

  asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection) {
    Connection& c = *connection;
    std::vector<ReadItem> batch;
    std::string out;
    bool close = false;
    int unbroken = 0;  // batches served since the coroutine last waited
    while (!close) {
      batch.clear();
      bool ended = false;
      bool cluster = false;
      // Before AUTH commands are taken one at a time, so that the command after a successful
      // AUTH is read with the full limits.
      const bool before_auth = !c.session.authenticated;
      while (batch.size() < (before_auth ? 1 : kMaxBatch)) {
        ReadItem item = c.reader.next();
        if (item.kind == ReadItem::Kind::NeedMore) break;
        if (item.kind == ReadItem::Kind::End) {
          ended = true;
          break;
        }
        cluster = cluster || (item.kind == ReadItem::Kind::Command && needs_cluster(item.command));
        batch.push_back(std::move(item));
      }
      if (!batch.empty()) {
        out.clear();
        bool failed = false;
        auto run = [&] {
          try {
            close = run_commands(batch, env, c.session, out);
          } catch (const std::exception& e) {
            failed = true;
            LOG_WARN("Redis command failed: {}", e.what());
          }
        };
        c.running = true;
        if (cluster && is_plain_run(batch, env, c.session)) {
          co_await run_plain(c.context, batch, out, failed);
        } else if (cluster) {
          co_await run_blocking(c.context, run);
        } else {
          run();
          // A client that keeps the socket full is served in turns with the others.
          if (++unbroken == kMaxUnbroken) {
            unbroken = 0;
            co_await asio::post(c.socket.get_executor(), asio::use_awaitable);
          }
        }
        c.touch();
        c.running = false;
        if (before_auth && c.session.authenticated) c.reader.authenticated();
        if (failed) break;
        if (const std::error_code ec = co_await write_all(c, out)) {
          LOG_WARN("Redis connection error: {}", ec.message());
          break;
        }
        continue;
      }
      if (ended) break;
      std::error_code ec;
      const auto space = c.reader.prepare(kReadChunk);
      const std::size_t n = c.socket.read_some(asio::buffer(space.data(), space.size()), ec);
      c.reader.commit(ec ? 0 : n);
      if (!ec && n > 0) c.touch();
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        unbroken = 0;
        co_await c.socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      } else if (ec == asio::error::eof) {
        c.reader.finish();
      } else if (ec) {
        break;  // a read failure ends the connection without a reply
      }
    }
    c.close();
  }

  asio::awaitable<void> accept_loop() {
    for (std::size_t accepted = 0;; ++accepted) {
      asio::io_context& home = io[accepted % io.size()]->context;  // connections go to the threads in turn
      tcp::socket socket(home);
      std::error_code ec;
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        LOG_ERROR("Redis accept error: {}", ec.message());
        asio::steady_timer pause(io.front()->context, kAcceptRetryDelay);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      std::error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec);
      if (!peer_ec) LOG_DEBUG("Redis connection from {}", endpoint_text(peer));
      socket.set_option(tcp::no_delay(true), ec);
      socket.non_blocking(true, ec);  // reads and writes are tried at once, waits only when needed
      if (open_connections() >= options.max_clients) {
        // The reply fits an empty socket buffer; what does not go at once is dropped.
        socket.write_some(asio::buffer(kMaxClientsReply.data(), kMaxClientsReply.size()), ec);
        socket.close(ec);
        continue;
      }
      auto connection =
          std::make_shared<Connection>(std::move(socket), home, options.limits, !options.token_checker);
      if (!track(connection)) co_return;  // stopping: the socket closes with `connection`
      asio::co_spawn(home, serve_connection(connection), [this, connection](std::exception_ptr) {
        untrack(connection.get());
      });
    }
  }

  // Closes the connections that have been idle for the idle timeout, checking a few times per
  // timeout, until the server stops.
  asio::awaitable<void> sweep_idle() {
    const auto period = std::clamp<std::chrono::milliseconds>(options.idle_timeout / 4, std::chrono::milliseconds(5),
                                                              std::chrono::seconds(1));
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopped) co_return;  // stop() cancels the wait below, or finds none to cancel
        const auto now = Clock::now();
        for (auto& [key, weak] : connections) {
          if (auto connection = weak.lock(); connection && connection->idle_for(options.idle_timeout, now)) {
            connection->shut_down();
          }
        }
      }
      idle_sweep.expires_after(period);
      std::error_code ec;
      co_await idle_sweep.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  std::size_t open_connections() {
    std::lock_guard lock(mu);
    return connections.size();
  }

  // Registers a new connection so that stop() can close it; false once stopping.
  bool track(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    connections[connection.get()] = connection;
    return true;
  }
  void untrack(Connection* connection) {
    std::lock_guard lock(mu);
    connections.erase(connection);
  }

  // One io_context per I/O thread, each run by its thread alone. A connection is served on one
  // of them, so the thread whose reactor finds its socket ready runs its coroutine at once,
  // with no hand-over between I/O threads. The accept loop runs on the first.
  std::vector<std::unique_ptr<IoThread>> io;
  tcp::acceptor acceptor;
  asio::steady_timer idle_sweep;  // on the first I/O thread, like the accept loop
  std::shared_ptr<service::KvOps> kv;
  RedisServerOptions options;
  ScanCursors cursors;
  Coalescer coalescer;
  CommandEnv env;

  std::mutex mu;
  std::condition_variable stopped_cv;
  bool started = false;
  bool stopped = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
};

RedisServer::RedisServer(std::shared_ptr<service::KvOps> kv, RedisServerOptions options) {
  if (!options.blocking) {
    options.blocking = [](std::move_only_function<void()> job) { util::BlockingPool::shared().spawn(std::move(job)); };
  }
  if (!options.now) options.now = now_ms;
  options.io_threads = std::max<std::size_t>(options.io_threads, 1);
  impl_ = std::make_unique<Impl>(std::move(kv), std::move(options));
}

RedisServer::~RedisServer() { stop(); }

std::expected<std::uint16_t, std::string> RedisServer::start(std::string_view addr) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return std::unexpected(std::string("the Redis server was started already"));
    s.started = true;
  }
  const auto [host, port] = split_host_port(addr);
  std::error_code ec;
  tcp::resolver resolver(s.io.front()->context);
  const auto results = resolver.resolve(host, port, ec);
  if (ec) return std::unexpected(ec.message());
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : results) {
    tcp::acceptor& acceptor = s.acceptor;
    std::error_code ignored;
    acceptor.close(ignored);
    if (acceptor.open(entry.endpoint().protocol(), ec) || acceptor.set_option(tcp::acceptor::reuse_address(true), ec) ||
        acceptor.bind(entry.endpoint(), ec) || acceptor.listen(1024, ec)) {
      last_error = ec.message();
      continue;
    }
    const auto local = acceptor.local_endpoint(ec);
    if (ec) return std::unexpected(ec.message());
    LOG_INFO("ZududOR Redis server listening on {}", endpoint_text(local));
    asio::co_spawn(s.io.front()->context, s.accept_loop(), asio::detached);
    if (s.options.idle_timeout.count() > 0) asio::co_spawn(s.io.front()->context, s.sweep_idle(), asio::detached);
    for (auto& io : s.io) {
      io->thread = std::thread([&context = io->context] { context.run(); });
      util::name_thread(io->thread, "redis-io");
    }
    return local.port();
  }
  std::error_code ignored;
  s.acceptor.close(ignored);
  return std::unexpected(last_error);
}

std::expected<void, std::string> RedisServer::serve(std::string_view addr) {
  auto port = start(addr);
  if (!port) return std::unexpected(port.error());
  std::unique_lock lock(impl_->mu);
  impl_->stopped_cv.wait(lock, [&] { return impl_->stopped; });
  return {};
}

void RedisServer::stop() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    for (auto& [key, weak] : s.connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  s.stopped_cv.notify_all();
  asio::post(s.io.front()->context, [&s] {
    std::error_code ignored;
    s.acceptor.close(ignored);
    s.idle_sweep.cancel();
  });
  for (auto& connection : open) connection->shut_down();
  for (auto& io : s.io) io->work.reset();
  for (auto& io : s.io) {
    if (io->thread.joinable()) io->thread.join();
  }
}

}  // namespace zududor::network::redis_service

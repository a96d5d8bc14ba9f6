// BoundedHttpServer: an httplib server that serves a listening socket the program bound itself
// (bind_tcp_listener), with an accept loop and connection handling of its own, so that no peer
// can hold more than its share of the server:
//
// - Every connection is served by a thread of its own, at most `max_connections` at once; a
//   connection beyond the cap is answered 503 with "Connection: close" and closed at once. So
//   slow or idle clients can hold their own threads only, never those of other clients.
// - A connection that sends nothing for `idle_timeout`, before its first request or between two,
//   is closed.
// - A request's head (request line and headers) must arrive whole within `head_timeout` of its
//   first byte and hold at most `max_head_bytes`; the whole exchange, from the request's first
//   byte until its reply is written, must end within `exchange_timeout`; and no single wait for
//   the peer (a read or a write) may last longer than `io_timeout`. A connection that breaks one
//   of these bounds is closed, after a 400 reply when it was still sending the head.
// - Requests sent back to back (HTTP/1.1 pipelining, several in one write) are answered in
//   order: bytes read past the end of one request are kept for the next.
// - A reply that carries "Connection: close" closes the connection once it is written.
// - The accept loop survives a lack of descriptors or memory: it pauses briefly and accepts
//   again (logging the first failure of a run).
//
// Routes and handlers are httplib's (Get, Post, ..., set_pre_routing_handler,
// set_payload_max_length); serving and stopping are this class's own.
//
//   BoundedHttpServer server(limits);
//   server.Get("/metrics", handler);
//   server.adopt(bind_tcp_listener("127.0.0.1:0").value());
//   std::thread serving([&] { server.serve(); });
//   ...
//   server.stop();
//   serving.join();
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <unordered_set>

namespace zududor::util {

struct HttpServerLimits {
  std::size_t max_connections = 64;
  std::chrono::milliseconds idle_timeout{5000};
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds exchange_timeout{60000};
  std::chrono::milliseconds io_timeout{5000};
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_requests_per_connection = 1000;
};

class BoundedHttpServer : private httplib::Server {
 public:
  explicit BoundedHttpServer(HttpServerLimits limits = {});
  // Closes the adopted listening socket. serve() must have returned, or never been called.
  ~BoundedHttpServer() override;
  BoundedHttpServer(const BoundedHttpServer&) = delete;
  BoundedHttpServer& operator=(const BoundedHttpServer&) = delete;

  using httplib::Server::Delete;
  using httplib::Server::Get;
  using httplib::Server::Patch;
  using httplib::Server::Post;
  using httplib::Server::Put;
  using httplib::Server::set_payload_max_length;
  using httplib::Server::set_pre_routing_handler;

  // Serves the listening socket `fd` from the next serve() on; the server owns it from now.
  void adopt(int fd);
  // The port of the adopted socket; 0 before adopt().
  std::uint16_t port() const;

  // Accepts and serves connections until stop(), then waits until every connection has ended.
  // Fails with the error text when the listening socket fails for good (as it does when it
  // was never adopted).
  std::expected<void, std::string> serve();

  // Makes serve() return: stops accepting and closes every open connection. Any thread, any
  // time, before or while serve() runs.
  void stop();

  // Connections being served now.
  std::size_t open_connections() const;

 private:
  class Connection;

  // Serves a newly accepted socket on a thread of its own, or refuses it.
  void admit(int fd);
  void serve_connection(int fd);
  // Removes and closes a served socket; under the lock, so that stop() never shuts down a
  // descriptor number that was reused meanwhile.
  void finish(int fd);
  bool stopping() const;

  // The connection that the calling thread serves: a thread serves one at a time, and httplib
  // runs a request's handlers, and the post-routing handler, on the thread that reads it.
  static thread_local Connection* current_connection_;

  const HttpServerLimits limits_;
  int listen_fd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable all_closed_;
  bool stopping_ = false;
  std::unordered_set<int> open_;  // sockets being served
};

}  // namespace zududor::util

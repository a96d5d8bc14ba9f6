/*
 * Forwards loopback TCP connections through named links, each with its own listening port, and
 * injects cuts, delays and lost bytes. One thread polls all sockets; the public methods change
 * link settings under mutex_, which that thread holds except while it polls. Bytes read from one
 * side are queued with a due time and sent to the other side once it has passed. Several setters
 * also write to the wake_ pipe, so that the thread acts on them at once.
 */
#include "cluster/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zududor::cluster_testing {

using Clock = std::chrono::steady_clock;

// Connections and poll slots hold raw pointers to a Link, so it must outlive them.
struct TcpProxy::Link {
  std::string name;
  int listener = -1;
  int port = 0;
  int target_port = 0;
  LinkMode mode = LinkMode::kOpen;
  std::chrono::milliseconds delay{0};
  std::set<std::string> cut_sources;
  // Set by a change that may close open connections; the proxy thread applies it.
  bool dirty = false;
  // Counts both directions, when a send accepts the bytes; dropped or still queued bytes are not
  // in it.
  std::uint64_t forwarded = 0;
};

namespace {

// Bytes from one read. The due time is fixed at that moment, and offset tells how many of the
// bytes have been sent.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
  std::size_t offset = 0;
};

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

void set_nodelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

struct TcpProxy::Connection {
  Link* link = nullptr;
  int client = -1;
  int server = -1;
  // False until the non-blocking connect to the target has finished; client bytes wait in
  // to_server meanwhile.
  bool connected = false;
  bool closed = false;
  int peer_port = 0;
  std::optional<std::string> source;  // asked of the resolver when first needed
  std::deque<Chunk> to_server;
  std::deque<Chunk> to_client;
};

TcpProxy::TcpProxy(std::function<std::string(int, int)> resolve_source) : resolve_source_(std::move(resolve_source)) {
  // Non-blocking on both ends: the thread can drain the pipe until it is empty, and a writer never
  // waits on a full one.
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("TcpProxy: pipe failed");
  // Started last, since run() polls the pipe at once.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

TcpProxy::~TcpProxy() {
  // The stop is requested before the wake-up byte, so the woken loop sees it. After the join no
  // other thread uses the sockets, and they are closed without the lock.
  thread_.request_stop();
  (void)::write(wake_[1], "x", 1);
  thread_.join();
  for (auto& c : connections_) close_connection(*c);
  for (auto& [name, link] : links_) ::close(link->listener);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

int TcpProxy::add_link(const std::string& name, int target_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Port 0 lets the kernel pick a free port; getsockname then puts it into address.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("TcpProxy: cannot listen for link " + name);
  }
  auto link = std::make_unique<Link>();
  link->name = name;
  link->listener = fd;
  link->port = ntohs(address.sin_port);
  link->target_port = target_port;
  const int port = link->port;
  std::lock_guard lock(mutex_);
  links_[name] = std::move(link);
  (void)::write(wake_[1], "x", 1);
  return port;
}

TcpProxy::Link& TcpProxy::link(const std::string& name) {
  return const_cast<Link&>(std::as_const(*this).link(name));
}

// The caller must hold mutex_, also for as long as it uses the returned Link.
const TcpProxy::Link& TcpProxy::link(const std::string& name) const {
  auto it = links_.find(name);
  if (it == links_.end()) throw std::invalid_argument("TcpProxy: no link " + name);
  return *it->second;
}

void TcpProxy::set_mode(const std::string& name, LinkMode mode) {
  std::lock_guard lock(mutex_);
  Link& l = link(name);
  l.mode = mode;
  l.dirty = true;
  (void)::write(wake_[1], "x", 1);
}

void TcpProxy::set_delay(const std::string& name, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  // Applies to bytes read from now on; queued chunks keep their due time. After a drop from 500 ms
  // to 0, new chunks still wait behind older ones, so the byte order holds.
  link(name).delay = delay;
}

void TcpProxy::cut_sources(const std::string& name, std::set<std::string> sources) {
  std::lock_guard lock(mutex_);
  Link& l = link(name);
  l.cut_sources = std::move(sources);
  l.dirty = true;
  (void)::write(wake_[1], "x", 1);
}

void TcpProxy::retarget(const std::string& name, int target_port) {
  std::lock_guard lock(mutex_);
  // Used for connections accepted later; open ones stay with the old target.
  link(name).target_port = target_port;
}

// Connections that a cut has closed stay closed; their clients must connect again.
void TcpProxy::heal() {
  std::lock_guard lock(mutex_);
  for (auto& [name, l] : links_) {
    l->mode = LinkMode::kOpen;
    l->delay = std::chrono::milliseconds(0);
    l->cut_sources.clear();
  }
}

std::uint64_t TcpProxy::forwarded_bytes(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return link(name).forwarded;
}

void TcpProxy::close_connection(Connection& c) {
  // Only marks the connection and closes its sockets. The object stays until the next round of
  // run(), because slots of the current round may still point to it.
  if (c.closed) return;
  c.closed = true;
  if (c.client >= 0) ::close(c.client);
  if (c.server >= 0) ::close(c.server);
  c.client = c.server = -1;
}

const std::string& TcpProxy::source_of(Connection& c) {
  // Runs under mutex_, so a slow resolver holds up all links and the setters. The answer is kept,
  // so each connection asks at most once.
  if (!c.source) c.source = resolve_source_ ? resolve_source_(c.peer_port, c.link->port) : "";
  return *c.source;
}

void TcpProxy::close_link_connections(Link& l, const std::set<std::string>* only_sources) {
  for (auto& c : connections_) {
    if (c->link != &l) continue;
    // A null set closes all of the link's connections, an empty one none, and then the resolver is
    // not asked.
    if (only_sources == nullptr || (!only_sources->empty() && only_sources->contains(source_of(*c)))) {
      close_connection(*c);
    }
  }
}

void TcpProxy::run(std::stop_token stop) {
  std::vector<pollfd> fds;
  // What each pollfd entry stands for: a link's listener, or one side of a connection.
  struct Slot {
    Link* link = nullptr;
    Connection* connection = nullptr;
    bool client_side = false;
  };
  std::vector<Slot> slots;
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // Changes made by the test: close what a cut ends.
    for (auto& [name, l] : links_) {
      if (!l->dirty) continue;
      if (l->mode == LinkMode::kCut) {
        close_link_connections(*l, nullptr);
      } else {
        close_link_connections(*l, &l->cut_sources);
      }
      l->dirty = false;
    }
    // Must come before the slots are built, as they keep raw pointers to connections.
    std::erase_if(connections_, [](const auto& c) { return c->closed; });

    const auto now = Clock::now();
    int timeout_ms = 100;
    fds.clear();
    slots.clear();
    // fds and slots share their indexes. Entry 0 is the wake-up pipe, so the loop over results
    // starts at 1.
    fds.push_back({wake_[0], POLLIN, 0});
    slots.push_back({});
    for (auto& [name, l] : links_) {
      fds.push_back({l->listener, POLLIN, 0});
      slots.push_back({l.get(), nullptr, false});
    }
    // A side wants POLLOUT when the front chunk bound for it is due; otherwise the poll ends
    // when the next chunk falls due.
    auto wants_write = [&](const std::deque<Chunk>& queue) {
      if (queue.empty()) return false;
      if (queue.front().due <= now) return true;
      // The cast rounds down, so 1 is added: with 2.7 ms left the poll waits 3 ms. With 2 it would
      // end before the chunk is due.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - now).count() + 1;
      timeout_ms = std::min<int>(timeout_ms, static_cast<int>(wait));
      return false;
    };
    for (auto& c : connections_) {
      short client_events = POLLIN;
      if (wants_write(c->to_client)) client_events |= POLLOUT;
      // Until the connect finishes, only POLLOUT is asked for, which reports its end.
      short server_events = c->connected ? POLLIN : POLLOUT;
      if (c->connected && wants_write(c->to_server)) server_events |= POLLOUT;
      fds.push_back({c->client, client_events, 0});
      slots.push_back({nullptr, c.get(), true});
      fds.push_back({c->server, server_events, 0});
      slots.push_back({nullptr, c.get(), false});
    }

    // Lets the setters in during the wait. Only this thread changes connections_ while it runs, so
    // the slots' connection pointers stay valid.
    lock.unlock();
    ::poll(fds.data(), fds.size(), timeout_ms);
    lock.lock();
    char drain[256];
    while (::read(wake_[0], drain, sizeof(drain)) > 0) {
    }

    const auto ready_at = Clock::now();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      const short revents = fds[i].revents;
      if (revents == 0) continue;
      const Slot& slot = slots[i];
      if (slot.link != nullptr) {
        Link& l = *slot.link;
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        const int client = ::accept4(l.listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) continue;
        auto c = std::make_unique<Connection>();
        c->link = &l;
        c->client = client;
        c->peer_port = ntohs(peer.sin_port);
        // The kernel has already completed the client's handshake, so the client sees a connection
        // that opens and then closes.
        if (l.mode == LinkMode::kCut || (!l.cut_sources.empty() && l.cut_sources.contains(source_of(*c)))) {
          ::close(client);
          continue;
        }
        set_nodelay(client);
        c->server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        set_nodelay(c->server);
        const sockaddr_in target = loopback(l.target_port);
        // EINPROGRESS is the usual result of a non-blocking connect; the outcome is read later
        // from SO_ERROR.
        if (::connect(c->server, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0 &&
            errno != EINPROGRESS) {
          close_connection(*c);
          continue;
        }
        connections_.push_back(std::move(c));
        continue;
      }
      Connection& c = *slot.connection;
      // The slot of the other side may have closed this connection earlier in the same round.
      if (c.closed) continue;
      const int fd = slot.client_side ? c.client : c.server;
      if (!slot.client_side && !c.connected && (revents & (POLLOUT | POLLERR | POLLHUP))) {
        int error = 0;
        socklen_t length = sizeof(error);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          close_connection(c);
          continue;
        }
        c.connected = true;
        continue;
      }
      if (revents & POLLIN) {
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) close_connection(c);
          continue;
        }
        // In other modes the bytes are read and dropped: the sender sees them accepted, but the
        // far side gets nothing. Chunks queued before still go out.
        if (c.link->mode == LinkMode::kOpen) {
          auto& queue = slot.client_side ? c.to_server : c.to_client;
          queue.push_back({ready_at + c.link->delay, std::string(buffer, static_cast<std::size_t>(n))});
        }
      } else if (revents & (POLLERR | POLLHUP)) {
        close_connection(c);
        continue;
      }
      if (revents & POLLOUT) {
        auto& queue = slot.client_side ? c.to_client : c.to_server;
        while (!queue.empty() && queue.front().due <= ready_at) {
          Chunk& chunk = queue.front();
          // A peer that went away fails the send with EPIPE, not the whole test with SIGPIPE.
          const ssize_t n =
              ::send(fd, chunk.bytes.data() + chunk.offset, chunk.bytes.size() - chunk.offset, MSG_NOSIGNAL);
          if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) close_connection(c);
            break;
          }
          c.link->forwarded += static_cast<std::uint64_t>(n);
          chunk.offset += static_cast<std::size_t>(n);
          // The socket took only part. Of 10000 bytes with 6000 sent, offset becomes 6000 and the
          // last 4000 wait for the next POLLOUT.
          if (chunk.offset < chunk.bytes.size()) break;
          queue.pop_front();
        }
      }
    }
  }
}

}  // namespace zududor::cluster_testing

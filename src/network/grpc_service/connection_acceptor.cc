/*
 * Runs one thread per listening socket that accepts connections, asks the shared ConnectionTable
 * to admit each, and hands those admitted to the gRPC server. Stopping wakes that thread, joins it
 * and closes the listener.
 */
#include "network/grpc_service/connection_acceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/server_posix.h>

#include "util/logging/logging.h"
#include "util/tcp_listener.h"

namespace zududor::network::grpc_service {

namespace {

constexpr std::string_view kLogTarget = "zududor::network::grpc_service";
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

}  // namespace

ConnectionAcceptor::ConnectionAcceptor(int listener, grpc::Server& server,
                                       std::shared_ptr<ConnectionTable> connections, std::string address)
    : listener_(listener), server_(server), connections_(std::move(connections)), address_(std::move(address)) {
  // Started in the body, once the members it reads are initialised.
  thread_ = std::thread([this] {
    auto served = util::accept_connections(
        listener_, "gRPC", [this] { return stopping_.load(); }, [this](int fd) { hand_over(fd); });
    if (!served) LOG_ERROR("gRPC listener on {} failed: {}; it accepts no more connections", address_, served.error());
  });
}

ConnectionAcceptor::~ConnectionAcceptor() { stop(); }

void ConnectionAcceptor::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop.
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before the close, so the thread cannot touch a descriptor number the system has reused.
  thread_.join();
  ::close(listener_);
}

void ConnectionAcceptor::hand_over(int fd) {
  if (!connections_->admit(fd)) {
    ::close(fd);
    ++refusals_since_log_;
    const auto now = std::chrono::steady_clock::now();
    // After a line at 0 s, refusals at 3, 4 and 12 s give one line, at 12 s, counting 3.
    if (now - last_refusal_log_ >= kRefusalLogInterval) {
      LOG_WARN("{} refused {} connection(s): its limit of open connections is reached (ZUDUDOR_GRPC_MAX_CONNECTIONS)",
               address_, refusals_since_log_);
      last_refusal_log_ = now;
      refusals_since_log_ = 0;
    }
    return;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  grpc::AddInsecureChannelFromFd(&server_, fd);
}

}  // namespace zududor::network::grpc_service

/*
 * Builds a pool of channels to one address and picks one per call, preferring those already ready;
 * an address that parses but is unusable still gives a pool, which refuses each pick with the
 * stored reason.
 */
#include "network/grpc_service/channel_pool.h"

#include <grpc/impl/codegen/grpc_types.h>

#include "util/random.h"

namespace zududor::network::grpc_service {

namespace {
// A channel argument of our own that tells the pool's four channels apart.
constexpr const char* kPoolKeyArgument = "zududor.pool_key";
}  // namespace

std::expected<std::shared_ptr<ChannelPool>, std::string> channel_pool(std::string_view address) {
  std::shared_ptr<ChannelPool> pool(new ChannelPool());
  for (std::size_t key = 0; key < ChannelPool::kConnections; ++key) {
    auto endpoint = configured_endpoint(address);
    if (!endpoint) return std::unexpected(endpoint.error());
    if (endpoint->unusable()) {
      pool->unusable_ = endpoint->unusable();
      return pool;
    }
    endpoint->set_argument(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    endpoint->set_argument(kPoolKeyArgument, static_cast<int>(key));
    pool->channels_[key] = endpoint->open_channel();
  }
  return pool;
}

std::expected<std::shared_ptr<grpc::Channel>, ChannelRefusal> ChannelPool::pick() {
  // Must come first: an unusable pool was returned before its channels were all opened, so entries
  // of channels_ may be null.
  if (unusable_) return std::unexpected(ChannelRefusal{ChannelRefusal::Kind::Unavailable, *unusable_});
  std::array<std::size_t, kConnections> ready;
  std::size_t ready_count = 0;
  for (std::size_t key = 0; key < kConnections; ++key) {
    // Asking with try_to_connect starts the connection of an idle channel.
    if (channels_[key]->GetState(/*try_to_connect=*/true) == GRPC_CHANNEL_READY) ready[ready_count++] = key;
  }
  // Only the first ready_count entries are set: with channels 1 and 3 ready, the array begins 1, 3
  // and the draw is between indexes 0 and 1.
  if (ready_count > 0) return channels_[ready[random::uniform(0, ready_count - 1)]];
  return channels_[random::uniform(0, kConnections - 1)];
}

}  // namespace zududor::network::grpc_service

// ServerWriter<M>: how a server-streaming handler sends its messages.
//
// Messages go through a bounded queue (kStreamQueueCapacity messages) that the call drains as
// the client reads, so a slow client slows its producer down instead of growing memory:
// write() waits while the queue is full, try_write() reports Full instead. Both stop at once
// when the call is abandoned (client cancel, lost connection, server stop): write() returns
// false, try_write() Closed, and the handler should return. The stop token is the same one
// that the handler's CallContext holds.
//
// The stream is open when the handler starts (the response headers are on their way); the
// status the handler returns follows the messages it wrote, and the metadata it added to its
// CallContext goes with that status. Messages are encoded on the writing thread; one that
// cannot be encoded (over the encoding limit) ends the call with that status once the
// messages before it are sent, and write() returns false.
//
// Write from one thread at a time, and only until the handler returns.
#pragma once

#include <cstddef>
#include <stop_token>

#include <google/protobuf/message.h>

namespace zududor::network::grpc_service {

inline constexpr std::size_t kStreamQueueCapacity = 64;

enum class WriteOutcome { Queued, Full, Closed };

// The type-erased side of a stream that the server call implements.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool write(const google::protobuf::Message& message) = 0;
  virtual WriteOutcome try_write(const google::protobuf::Message& message) = 0;
  virtual std::stop_token stop_token() const = 0;
};

template <class M>
class ServerWriter {
 public:
  explicit ServerWriter(StreamSink& sink) : sink_(sink) {}

  // Queues `message`, waiting while the queue is full. False when the call is over: stop.
  bool write(const M& message) { return sink_.write(message); }
  // Queues `message` only when there is room; never waits.
  WriteOutcome try_write(const M& message) { return sink_.try_write(message); }
  std::stop_token stop_token() const { return sink_.stop_token(); }

 private:
  StreamSink& sink_;
};

}  // namespace zududor::network::grpc_service

// ServerWriter<M>: how a server-streaming handler sends its messages.
//
// Messages go through a bounded queue (kStreamQueueCapacity messages) that the call drains as
// the client reads, so a slow client slows its producer down instead of growing memory:
// write() waits while the queue is full, try_write() reports Full instead. Both stop at once
// when the call is abandoned (client cancel, lost connection, server stop): write() returns
// false, try_write() Closed, and the handler should return. The stop token is the same one
// that the handler's CallContext holds.
//
// Refusing and opening. Until the stream is open the handler may still refuse the call: a
// non-OK status returned before the stream opened is the whole answer, sent Trailers-Only
// (one header block carrying the status and the metadata the handler added), as for a unary
// failure. The stream opens, sending the response headers with the metadata added so far,
// at open() or at the first write. Once it is open, the status the handler returns follows
// the messages it wrote in the trailers, with the metadata added since; a status as the
// stream's first item is therefore open() then return. A handler that returns OK without
// opening sends headers followed directly by trailers.
//
// A handler that may wait before its first message (for a change feed, a broadcast) calls
// open() once it has accepted the request: clients wait for the response headers before
// they read, and learn that way, at once, that the stream is running.
//
// Messages are encoded on the writing thread; one that cannot be encoded (over the encoding
// limit) ends the call with that status, after the headers and the messages before it, and
// write() returns false.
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
  virtual bool open() = 0;
  virtual bool write(const google::protobuf::Message& message) = 0;
  virtual WriteOutcome try_write(const google::protobuf::Message& message) = 0;
  virtual std::stop_token stop_token() const = 0;
};

template <class M>
class ServerWriter {
 public:
  explicit ServerWriter(StreamSink& sink) : sink_(sink) {}

  // Opens the stream: the response headers go out now. Does nothing once it is open.
  // False when the call is over: stop.
  bool open() { return sink_.open(); }
  // Queues `message` (opening the stream), waiting while the queue is full. False when the
  // call is over: stop.
  bool write(const M& message) { return sink_.write(message); }
  // Queues `message` (opening the stream) only when there is room; never waits.
  WriteOutcome try_write(const M& message) { return sink_.try_write(message); }
  std::stop_token stop_token() const { return sink_.stop_token(); }

 private:
  StreamSink& sink_;
};

}  // namespace zududor::network::grpc_service

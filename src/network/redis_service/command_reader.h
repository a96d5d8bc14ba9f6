// CommandReader: turns the bytes a Redis client sends into commands, without doing any I/O.
// The connection hands it what it receives (prepare/commit), tells it when the stream ended
// (finish), and takes items from it (next) until it needs more bytes.
//
// Two request forms:
// - An array of bulk strings: a line "*<count>", then per element a line "$<length>", that
//   many bytes of any value, and two more bytes that are discarded unread (normally CR LF).
//   Numbers are unsigned decimals with an optional "+".
// - An inline command: any other line, split at runs of Unicode white space.
// A line ends at LF; every CR and LF at its end is dropped; a line ended by the end of the
// stream counts as complete. Empty lines between commands are skipped.
//
// What comes out:
// - a command (an array of count 0 gives an empty one);
// - a protocol error (a malformed count, element line or length): the client gets an error
//   reply, the bytes read so far for that command are dropped, and reading goes on right
//   after the offending line;
// - a fatal error (a limit exceeded): the client gets an error reply and the connection is
//   closed, since the rest of the stream can no longer be framed;
// - the end: the stream ended, ended inside an array or bulk string, or sent a line that is
//   not valid UTF-8; the connection is closed without a reply.
//
// Memory grows only with the bytes that have arrived: announced counts and lengths are
// checked against the limits but never reserved ahead. Until the connection has authenticated
// (when the endpoint asks for a token), arrays and bulk strings are held to much smaller
// limits, as Redis holds them: a client that has not shown a token can make the server hold
// a few kilobytes, not hundreds of megabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "network/redis_service/arguments.h"

namespace zududor::network::redis_service {

// The bounds of a request. Those of lines, arrays and unauthenticated requests are Redis's
// own; a bulk string and a command are held to far less than Redis's 512 MiB and 1 GiB,
// which still leaves room for the largest value the cluster stores.
struct RespLimits {
  std::size_t max_line = 64 * 1024;                 // bytes of a line before its LF
  std::uint64_t max_elements = 1024 * 1024;         // elements of one array
  std::uint64_t max_bulk = 32ull * 1024 * 1024;     // bytes of one bulk string
  std::uint64_t max_command = 64ull * 1024 * 1024;  // argument bytes of one command
  std::uint64_t unauthenticated_elements = 10;      // elements of one array before AUTH
  std::uint64_t unauthenticated_bulk = 16 * 1024;   // bytes of one bulk string before AUTH
};

struct ReadItem {
  enum class Kind { NeedMore, Command, ProtocolError, FatalError, End };
  Kind kind = Kind::NeedMore;
  Command command;     // Kind::Command
  std::string error;   // the error text of ProtocolError and FatalError
};

class CommandReader {
 public:
  // `authenticated` false: the unauthenticated limits apply until authenticated() is called.
  explicit CommandReader(RespLimits limits = {}, bool authenticated = true);

  // The connection has authenticated: the full limits apply from the next command on.
  void authenticated() { authenticated_ = true; }

  // Space for up to `n` more received bytes; commit(k) then makes the first k of them
  // readable. finish() records the end of the stream.
  std::span<char> prepare(std::size_t n);
  void commit(std::size_t k);
  void finish();

  // The next item. NeedMore only while the stream has not ended.
  ReadItem next();

  // Bytes of memory the reader holds for buffered input and a partial command.
  std::size_t bytes_held() const;

 private:
  enum class State { Start, Element, BulkData, BulkTrailer };

  // The next line, CR and LF stripped, or nothing while it is incomplete. Sets `too_long_`
  // when the line passes the limit.
  std::optional<std::string_view> read_line();
  ReadItem incomplete();
  ReadItem end();
  ReadItem protocol_error(std::string text);
  ReadItem fatal_error(std::string text);

  RespLimits limits_;
  std::string buf_;
  std::size_t pos_ = 0;        // first unread byte of buf_
  std::size_t scanned_ = 0;    // bytes after pos_ known to hold no LF
  std::size_t pending_ = 0;    // bytes handed out by prepare() and not yet committed
  bool ended_ = false;
  bool too_long_ = false;
  bool done_ = false;          // after the end or a fatal error nothing more is read
  bool authenticated_;

  State state_ = State::Start;
  std::uint64_t elements_left_ = 0;
  std::uint64_t bulk_left_ = 0;
  std::uint64_t trailer_left_ = 0;
  std::uint64_t command_bytes_ = 0;
  Command args_;
};

}  // namespace zududor::network::redis_service

/*
 * Parses requests with a small state machine over one buffer. Received bytes are appended to buf_
 * and pos_ marks how far they are used up; next() goes from Start through Element, BulkData and
 * BulkTrailer for each array element and back to Start when a command is whole. All progress lives
 * in members, so a request may be cut between reads at any byte and the next call goes on from
 * there.
 */
#include "network/redis_service/command_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "util/text.h"

namespace zududor::network::redis_service {

CommandReader::CommandReader(RespLimits limits, bool authenticated) : limits_(limits), authenticated_(authenticated) {}

// Drops the bytes already read, then grows the buffer; scanned_ counts from pos_ and so stays
// right. The unfilled bytes count as part of buf_ until commit(), which must come before next() or
// another prepare(). Growing may move the buffer, so earlier spans into it are void.
std::span<char> CommandReader::prepare(std::size_t n) {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t filled = buf_.size();
  buf_.resize(filled + n);
  pending_ = n;
  return {buf_.data() + filled, n};
}

void CommandReader::commit(std::size_t k) {
  // Cuts off the unfilled tail: 10 bytes held and prepare(100) make 110, and commit(30) leaves 40.
  buf_.resize(buf_.size() - pending_ + std::min(k, pending_));
  pending_ = 0;
}

void CommandReader::finish() { ended_ = true; }

std::size_t CommandReader::bytes_held() const {
  // Capacities, not sizes, since clearing or erasing keeps the memory.
  std::size_t held = buf_.capacity() + args_.capacity() * sizeof(std::string);
  for (const auto& arg : args_) held += arg.capacity();
  return held;
}

std::optional<std::string_view> CommandReader::read_line() {
  too_long_ = false;
  const std::size_t avail = buf_.size() - pos_;
  const char* start = buf_.data() + pos_;
  // Starts after the bytes searched by earlier calls, so a line arriving in many small reads is
  // not searched from its beginning each time.
  const void* lf = std::memchr(start + scanned_, '\n', avail - scanned_);
  // The bound applies to the bytes before the LF, CRs included, so that whether a line is
  // too long never depends on how the stream was cut into reads.
  std::size_t length = 0;
  std::size_t consumed = 0;
  if (lf != nullptr) {
    length = static_cast<const char*>(lf) - start;
    consumed = length + 1;
  } else if (avail > limits_.max_line) {
    // No LF yet, but the line can only grow: with a max_line of 65536, the 65537th byte is enough
    // to refuse it.
    length = avail;
  } else if (ended_ && avail > 0) {
    length = avail;
    consumed = avail;
  } else {
    scanned_ = avail;
    return std::nullopt;
  }
  if (length > limits_.max_line) {
    too_long_ = true;
    return std::nullopt;
  }
  std::string_view line(start, length);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // The returned view stays good although its bytes now count as read: they remain in buf_ until
  // the next prepare() or a fatal error.
  pos_ += consumed;
  scanned_ = 0;
  return line;
}

ReadItem CommandReader::incomplete() {
  if (ended_) return end();
  return ReadItem{ReadItem::Kind::NeedMore, {}, {}};
}

ReadItem CommandReader::protocol_error(std::string text) {
  state_ = State::Start;
  args_.clear();
  command_bytes_ = 0;
  ReadItem item;
  item.kind = ReadItem::Kind::ProtocolError;
  item.error = std::move(text);
  return item;
}

ReadItem CommandReader::end() {
  done_ = true;
  return ReadItem{ReadItem::Kind::End, {}, {}};
}

ReadItem CommandReader::fatal_error(std::string text) {
  done_ = true;
  args_ = {};
  buf_ = {};
  pos_ = 0;
  ReadItem item;
  item.kind = ReadItem::Kind::FatalError;
  item.error = std::move(text);
  return item;
}

ReadItem CommandReader::next() {
  if (done_) return ReadItem{ReadItem::Kind::End, {}, {}};
  for (;;) {
    switch (state_) {
      case State::Start: {
        const auto line = read_line();
        // Must come before the test of `line`: a line too long also yields nothing, and would
        // otherwise be taken for one that needs more bytes.
        if (too_long_) return fatal_error("protocol error: too big inline request");
        if (!line) return incomplete();
        if (!text::is_valid_utf8(*line)) return end();
        if (line->empty()) continue;
        if (line->front() == '*') {
          const std::string_view rest = line->substr(1);
          const auto count = parse_unsigned(rest);
          if (!count) return protocol_error(fmt::format("protocol error: bad array count '{}'", rest));
          if (*count > limits_.max_elements) return fatal_error("protocol error: invalid multibulk length");
          if (!authenticated_ && *count > limits_.unauthenticated_elements) {
            return fatal_error("protocol error: unauthenticated multibulk length");
          }
          // Answered without leaving Start: the Element state would wait for a '$' line, and its
          // countdown from 0 would wrap around.
          if (*count == 0) return ReadItem{ReadItem::Kind::Command, {}, {}};
          args_.clear();
          command_bytes_ = 0;
          elements_left_ = *count;
          state_ = State::Element;
          continue;
        }
        ReadItem item;
        for (const std::string_view word : text::split_whitespace(*line)) item.command.emplace_back(word);
        if (item.command.empty()) continue;  // a line of white space only
        item.kind = ReadItem::Kind::Command;
        return item;
      }
      case State::Element: {
        const auto line = read_line();
        if (too_long_) return fatal_error("protocol error: too big bulk count string");
        if (!line) return incomplete();
        if (!text::is_valid_utf8(*line)) return end();
        if (line->empty() || line->front() != '$') {
          return protocol_error(fmt::format("protocol error: expected '$', got '{}'", *line));
        }
        const std::string_view rest = line->substr(1);
        const auto length = parse_unsigned(rest);
        if (!length) return protocol_error(fmt::format("protocol error: bad bulk length '{}'", rest));
        if (*length > limits_.max_bulk) return fatal_error("protocol error: invalid bulk length");
        if (!authenticated_ && *length > limits_.unauthenticated_bulk) {
          return fatal_error("protocol error: unauthenticated bulk length");
        }
        // command_bytes_ never exceeds max_command, because of this very check, so the subtraction
        // can't wrap. With the default 64 MiB, two arguments of 32 MiB fill the command; a third
        // may only be empty.
        if (*length > limits_.max_command - command_bytes_) {
          return fatal_error("protocol error: command exceeds the query buffer limit");
        }
        command_bytes_ += *length;
        bulk_left_ = *length;
        // Added before its data arrives: BulkData appends to the last argument, and a length of 0
        // leaves it as an empty string.
        args_.emplace_back();
        state_ = State::BulkData;
        continue;
      }
      case State::BulkData: {
        const std::size_t avail = buf_.size() - pos_;
        // Takes what is there: for "$5" with 3 bytes at hand it takes 3 and asks for more with
        // bulk_left_ at 2. A length of 0 passes straight on to the trailer.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, bulk_left_));
        args_.back().append(buf_, pos_, take);
        pos_ += take;
        bulk_left_ -= take;
        if (bulk_left_ > 0) return incomplete();
        trailer_left_ = 2;
        state_ = State::BulkTrailer;
        continue;
      }
      case State::BulkTrailer: {
        // The two bytes are counted down, as they may arrive in separate reads.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size() - pos_, trailer_left_));
        pos_ += take;
        trailer_left_ -= take;
        if (trailer_left_ > 0) return incomplete();
        // At least 1 before the decrement, since a count of 0 never gets here.
        if (--elements_left_ > 0) {
          state_ = State::Element;
          continue;
        }
        state_ = State::Start;
        ReadItem item;
        item.kind = ReadItem::Kind::Command;
        item.command = std::move(args_);
        args_ = {};
        return item;
      }
    }
  }
}

}  // namespace zududor::network::redis_service

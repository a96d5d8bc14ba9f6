/*
 * Checks how CommandReader cuts a byte stream into commands, protocol errors and the end of the
 * stream. feed puts bytes in and drain takes items out as text, so a test compares plain lists of
 * strings. The first test runs a table of inputs twice, whole and byte by byte, because framing
 * must not depend on how the bytes arrive. The others pin the size limits, the memory held and
 * what an error leaves behind.
 */
#include "network/redis_service/command_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zududor::network::redis_service {
namespace {

using namespace std::string_literals;

void feed(CommandReader& reader, std::string_view bytes) {
  const auto space = reader.prepare(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  reader.commit(bytes.size());
}

// One line per item: "[a|b]" for a command, "error: ..." for a protocol error, "fatal: ..."
// and "end". Taking stops at the first NeedMore or End.
std::vector<std::string> drain(CommandReader& reader) {
  // NeedMore adds nothing to the list, so an input that stops halfway shows as a list without a
  // last "end". A fatal error does not stop the loop: the End behind it is collected too, which is
  // how the limit tests see that the stream is over.
  std::vector<std::string> items;
  for (;;) {
    ReadItem item = reader.next();
    switch (item.kind) {
      case ReadItem::Kind::NeedMore:
        return items;
      case ReadItem::Kind::End:
        items.push_back("end");
        return items;
      case ReadItem::Kind::Command: {
        std::string text = "[";
        for (std::size_t i = 0; i < item.command.size(); ++i) text += (i ? "|" : "") + item.command[i];
        items.push_back(text + "]");
        break;
      }
      case ReadItem::Kind::ProtocolError:
        items.push_back("error: " + item.error);
        break;
      case ReadItem::Kind::FatalError:
        items.push_back("fatal: " + item.error);
        break;
    }
  }
}

struct FrameCase {
  const char* name;
  std::string input;
  bool close;  // the peer closes the stream after the input
  std::vector<std::string> items;
};

// An error drops the array but not the bytes behind it: in the bad length case "$z" ends the array
// after GET, and the next line, "key", is read as an inline command. The two bytes after a bulk
// string are skipped whatever they are, so "PINGxyPING\n" gives two commands. A line that is not
// UTF-8 ends the stream without an error item, and so does a close inside an array.
std::vector<FrameCase> frame_cases() {
  return {
      {"inline", "PING\r\n", false, {"[PING]"}},
      {"array", "*1\r\n$4\r\nPING\r\n", false, {"[PING]"}},
      {"blank lines are skipped", "\r\n   \r\nPING\r\n", false, {"[PING]"}},
      {"empty array", "*0\r\n", false, {"[]"}},
      {"bad count", "*x\r\nPING\r\n", false, {"error: protocol error: bad array count 'x'", "[PING]"}},
      {"negative count", "*-1\r\n", false, {"error: protocol error: bad array count '-1'"}},
      {"plus signs", "*+1\r\n$+4\r\nPING\r\n", false, {"[PING]"}},
      {"element not bulk", "*1\r\n:5\r\n", false, {"error: protocol error: expected '$', got ':5'"}},
      {"empty element line", "*1\r\n\r\n", false, {"error: protocol error: expected '$', got ''"}},
      {"trailer bytes unread", "*1\r\n$4\r\nPINGxyPING\n", false, {"[PING]", "[PING]"}},
      {"bad length, rest read anew", "*2\r\n$3\r\nGET\r\n$z\r\nkey\r\n", false,
       {"error: protocol error: bad bulk length 'z'", "[key]"}},
      {"binary bulk", "*2\r\n$3\r\nSET\r\n$5\r\na\r\n\0b\r\n"s, false, {"[SET|a\r\n\0b]"s}},
      {"inline white space", "SET  a\t b\r\n", false, {"[SET|a|b]"}},
      {"inline quotes are plain", "SET \"x y\"\r\n", false, {"[SET|\"x|y\"]"}},
      {"trailing CRs and LFs", "PING\r\r\n\nECHO x\n", false, {"[PING]", "[ECHO|x]"}},
      {"pipelined", "PING\r\n*2\r\n$4\r\nECHO\r\n$1\r\na\r\nPING\r\n", false, {"[PING]", "[ECHO|a]", "[PING]"}},
      {"not UTF-8", "PING\r\n\xff\r\nPING\r\n", false, {"[PING]", "end"}},
      {"not UTF-8 in an element line", "*1\r\n$\xff\r\n", false, {"end"}},
      {"line ended by close", "PING", true, {"[PING]", "end"}},
      {"close inside a bulk string", "*1\r\n$5\r\nab", true, {"end"}},
      {"close before the trailer", "*1\r\n$2\r\nab", true, {"end"}},
      {"close inside an array", "*2\r\n$1\r\na\r\n", true, {"end"}},
      {"close after a command", "PING\r\n", true, {"[PING]", "end"}},
  };
}

TEST(CommandReaderTest, FramesWholeAndByteByByte) {
  for (const auto& c : frame_cases()) {
    CommandReader whole;
    feed(whole, c.input);
    if (c.close) whole.finish();
    EXPECT_EQ(drain(whole), c.items) << c.name;

    // The same bytes arriving one at a time give the same items (the connection stops
    // reading at the end).
    CommandReader split;
    std::vector<std::string> items;
    // After the end each further drain would add another "end", so both the feeding and the finish
    // below stop once it is there.
    const auto ended = [&] { return !items.empty() && items.back() == "end"; };
    for (std::size_t i = 0; i < c.input.size() && !ended(); ++i) {
      feed(split, c.input.substr(i, 1));
      for (auto& item : drain(split)) items.push_back(std::move(item));
    }
    if (c.close && !ended()) {
      split.finish();
      for (auto& item : drain(split)) items.push_back(std::move(item));
    }
    EXPECT_EQ(items, c.items) << c.name << " (byte by byte)";
  }
}

TEST(CommandReaderTest, LimitsGiveAFatalErrorAndEndTheStream) {
  struct LimitCase {
    const char* name;
    std::string input;
    std::string fatal;
    bool authenticated = true;
  };
  // One byte over 64 KiB. The case "the CR counts" reaches the same size another way: 65536
  // letters would fit, and the CR behind them is byte 65537.
  const std::string long_line(64 * 1024 + 1, 'a');
  // Apart from the huge count, the numbers stand one above a limit: 1048577 is 2^20 + 1 and
  // 33554433 is 2^25 + 1, while 10 elements and 16384 bytes are the limits before authentication.
  // The last case breaks both bulk limits and must get the general message, which pins the order
  // of the two checks.
  const LimitCase cases[] = {
      {"too many elements", "*1048577\r\n", "protocol error: invalid multibulk length"},
      {"huge count", "*18446744073709551615\r\n", "protocol error: invalid multibulk length"},
      {"bulk too long", "*1\r\n$33554433\r\n", "protocol error: invalid bulk length"},
      {"inline line too long, no LF yet", long_line, "protocol error: too big inline request"},
      {"inline line too long", long_line + "\r\n", "protocol error: too big inline request"},
      {"the CR counts", std::string(64 * 1024, 'a') + "\r\n", "protocol error: too big inline request"},
      {"header line too long", "*1\r\n$" + long_line, "protocol error: too big bulk count string"},
      {"unauthenticated, too many elements", "*11\r\n", "protocol error: unauthenticated multibulk length", false},
      {"unauthenticated, bulk too long", "*1\r\n$16385\r\n", "protocol error: unauthenticated bulk length", false},
      {"unauthenticated, the general limits first", "*1\r\n$33554433\r\n", "protocol error: invalid bulk length",
       false},
  };
  for (const auto& c : cases) {
    CommandReader reader({}, c.authenticated);
    // The PING in front must still be delivered and the one fed afterwards must not: a fatal error
    // ends the stream whatever arrives later.
    feed(reader, "PING\r\n" + c.input);
    feed(reader, "PING\r\n");
    EXPECT_EQ(drain(reader), (std::vector<std::string>{"[PING]", "fatal: " + c.fatal, "end"})) << c.name;
    EXPECT_EQ(drain(reader), std::vector<std::string>{"end"}) << c.name;
  }
}

TEST(CommandReaderTest, LimitsThemselvesAreAccepted) {
  CommandReader reader;
  const std::string line(64 * 1024 - 6, 'a');  // with "ECHO " and the CR: 64 KiB
  // Both headers stand right at their limits and no element follows, so the reader waits for more;
  // a refusal would add a fatal item to the list.
  feed(reader, "ECHO " + line + "\r\n*1048576\r\n$33554432\r\n");
  EXPECT_EQ(drain(reader), std::vector<std::string>{"[ECHO|" + line + "]"});
  // Before authentication its own limits are accepted; once authenticated, the general ones.
  CommandReader before_auth({}, /*authenticated=*/false);
  std::string ten = "*10\r\n$16384\r\n" + std::string(16 * 1024, 'b') + "\r\n";
  for (int i = 1; i < 10; ++i) ten += "$1\r\nx\r\n";
  feed(before_auth, ten);
  // A fatal error would bring an "end" with it and make two items.
  EXPECT_EQ(drain(before_auth).size(), 1u);
  // Raises the limits of a reader already in use. Without this call the 11 elements and the 16385
  // bytes would both be refused.
  before_auth.authenticated();
  feed(before_auth, "*11\r\n$16385\r\n" + std::string(16 * 1024 + 1, 'b') + "\r\n");
  for (int i = 1; i < 11; ++i) feed(before_auth, "$1\r\nx\r\n");
  const auto after = drain(before_auth);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].starts_with("[bbb")) << after[0].substr(0, 20);
}

TEST(CommandReaderTest, AnnouncedSizesAreNotReservedAhead) {
  CommandReader reader;
  feed(reader, "*1048576\r\n$33554432\r\n0123456789");
  EXPECT_EQ(drain(reader), std::vector<std::string>{});
  // Two headers and ten bytes have arrived. Room for the announced 32 MiB would go far past this
  // bound.
  EXPECT_LT(reader.bytes_held(), 64u * 1024);
  // A large bulk string is taken over as it arrives; memory follows what has arrived.
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) feed(reader, chunk);
  EXPECT_GE(reader.bytes_held(), 8u << 20);
  // 24 MiB is three times what has arrived, which leaves slack for a growing buffer, yet lies
  // below the announced 32 MiB.
  EXPECT_LT(reader.bytes_held(), 24u << 20);
}

TEST(CommandReaderTest, CommandSizeLimitCountsEveryArgument) {
  CommandReader reader(RespLimits{.max_command = 10});
  // 4 + 6 bytes fill the limit of 10 exactly and pass; the one byte of "x" makes 11.
  feed(reader, "*3\r\n$4\r\nabcd\r\n$6\r\nabcdef\r\n$1\r\nx\r\n");
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"fatal: protocol error: command exceeds the query buffer limit",
                                                     "end"}));
  // The budget is per command: the next command starts from zero.
  CommandReader fresh(RespLimits{.max_command = 10});
  feed(fresh, "*2\r\n$4\r\nabcd\r\n$6\r\nabcdef\r\n*1\r\n$10\r\n0123456789\r\n");
  EXPECT_EQ(drain(fresh), (std::vector<std::string>{"[abcd|abcdef]", "[0123456789]"}));
}

TEST(CommandReaderTest, ProtocolErrorDropsThePartialCommand) {
  CommandReader reader(RespLimits{.max_command = 8});
  // The first array's two good elements do not count against the next command.
  feed(reader, "*3\r\n$4\r\nabcd\r\n$3\r\nefg\r\n:oops\r\n*1\r\n$8\r\n01234567\r\n");
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"error: protocol error: expected '$', got ':oops'", "[01234567]"}));
}

}  // namespace
}  // namespace zududor::network::redis_service

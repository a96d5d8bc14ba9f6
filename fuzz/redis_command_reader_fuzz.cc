// The Redis command reader survives any bytes, arriving in any pieces: the items it gives do
// not depend on how the stream was cut, a command never holds more bytes than arrived, and
// after the end or a fatal error nothing more comes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "network/redis_service/command_reader.h"

using namespace zududor::network::redis_service;

namespace {

// Small limits, so that inputs of a few kilobytes reach every one of them.
constexpr RespLimits kLimits{.max_line = 64, .max_elements = 16, .max_bulk = 256, .max_command = 512};

// Every item of `input` fed in pieces of the given sizes (cycled), rendered as text.
std::vector<std::string> read_all(std::string_view input, const std::vector<std::size_t>& pieces) {
  CommandReader reader(kLimits);
  std::vector<std::string> items;
  std::size_t at = 0;
  std::size_t piece = 0;
  for (;;) {
    ReadItem item = reader.next();
    if (item.kind == ReadItem::Kind::NeedMore) {
      if (at == input.size()) {
        reader.finish();
        continue;
      }
      const std::size_t n = std::min(pieces[piece++ % pieces.size()], input.size() - at);
      const auto space = reader.prepare(n);
      std::memcpy(space.data(), input.data() + at, n);
      reader.commit(n);
      at += n;
      continue;
    }
    if (item.kind == ReadItem::Kind::End) break;
    std::string text = item.kind == ReadItem::Kind::Command ? "C" : item.kind == ReadItem::Kind::ProtocolError ? "P" : "F";
    std::size_t bytes = 0;
    for (const auto& arg : item.command) {
      bytes += arg.size();
      text += std::to_string(arg.size()) + ":" + arg;
    }
    if (bytes > input.size()) std::abort();
    text += item.error;
    items.push_back(std::move(text));
    if (item.kind == ReadItem::Kind::FatalError) {
      if (reader.next().kind != ReadItem::Kind::End) std::abort();
      break;
    }
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = read_all(input, {input.size() + 1});
  const auto bytewise = read_all(input, {1});
  const auto mixed = read_all(input, {static_cast<std::size_t>(data[0] % 7 + 1), 3, 11});
  if (whole != bytewise || whole != mixed) std::abort();
  return 0;
}

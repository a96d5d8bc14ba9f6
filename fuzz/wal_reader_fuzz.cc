// The log reader survives any bytes, and records framed by the writer read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wal/format.h"
#include "engine/wal/wal_reader.h"
#include "engine/wal/wal_writer.h"

using namespace zududor::engine::wal;

namespace {

// Arbitrary bytes as a log: reading ends, and never returns more bytes than the log holds.
void read_as_log(const std::uint8_t* data, std::size_t size) {
  WalReader reader(std::make_unique<StringSource>(std::string(reinterpret_cast<const char*>(data), size)));
  std::size_t returned = 0;
  for (;;) {
    auto next = reader.next_record();
    if (!next || !*next) break;
    returned += (*next)->size();
    if (returned > size) std::abort();
  }
}

// The input cut into records (each length from two bytes, scaled to reach across blocks),
// appended to a log whose earlier contents are one filler record ending at a chosen offset.
void round_trip(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  std::size_t start = (data[0] | (data[1] << 8)) % 32768;
  if (start < kHeaderSize + 1) start = 0;  // no fragment is shorter than 8 bytes
  std::vector<std::string> records;
  std::size_t pos = 2;
  std::size_t total = 0;
  while (pos + 2 <= size && total < 4 * 32768) {
    const std::size_t len = (data[pos] | (data[pos + 1] << 8)) * 3;
    pos += 2;
    total += len;
    std::string record;
    record.reserve(len);
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    while (record.size() < len) record.append(source.substr(0, len - record.size()));
    records.push_back(std::move(record));
  }
  std::string log;
  if (start > 0) {
    WalWriter filler(std::make_unique<StringSink>());
    if (!filler.append(std::string(start - kHeaderSize, 'f'))) std::abort();
    log = static_cast<StringSink&>(filler.sink()).contents();
    if (log.size() != start) std::abort();
  }
  WalWriter writer(std::make_unique<StringSink>(), start);
  for (const auto& r : records) {
    if (!writer.append(r)) std::abort();
  }
  log += static_cast<StringSink&>(writer.sink()).contents();
  WalReader reader(std::make_unique<StringSource>(std::move(log)));
  if (start > 0) {
    auto next = reader.next_record();
    if (!next || !*next || (*next)->size() != start - kHeaderSize) std::abort();
  }
  for (const auto& r : records) {
    if (r.empty()) continue;
    auto next = reader.next_record();
    if (!next || !*next || **next != r) std::abort();
  }
  auto end = reader.next_record();
  if (!end || *end || reader.damage().mid_log_regions != 0 || reader.damage().torn_tail) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_as_log(data, size);
  round_trip(data, size);
  return 0;
}

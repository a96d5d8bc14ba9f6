// The hardware and table CRC-32C paths agree on every input, also when split anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "util/crc32c.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zududor::crc32c;
  const std::uint32_t table = extend_table(0, data, size);
  if (hardware_available() && extend_hardware(0, data, size) != table) std::abort();
  const std::size_t split = size ? data[0] % (size + 1) : 0;
  if (extend(extend(0, data, split), data + split, size - split) != table) std::abort();
  return 0;
}

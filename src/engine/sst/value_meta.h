// Time as the storage engine compares it with expiry prefixes.
#pragma once

#include <cstdint>

namespace zududor::engine::sst {

// Wall-clock milliseconds since the Unix epoch (seconds x 1000 + nanoseconds / 1000000).
std::uint64_t now_ms();

}  // namespace zududor::engine::sst

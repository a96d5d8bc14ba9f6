// Time as the storage engine compares it with expiry prefixes.
#pragma once

#include <cstdint>

#include "util/clock.h"

namespace zududor::engine::sst {

// Wall-clock milliseconds since the Unix epoch (seconds x 1000 + nanoseconds / 1000000).
inline std::uint64_t now_ms() { return util::now_millis(); }

}  // namespace zududor::engine::sst

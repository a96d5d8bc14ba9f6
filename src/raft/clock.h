// The time and randomness a Raft core runs on, injected so that tests and the in-process
// harness can drive cores deterministically.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/random.h"

namespace zududor::raft {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The monotonic clock of the machine. A core that runs its own loop (RaftCore::run) waits on
// this clock's time, so it must be the one it reads.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::uint64_t next_u64() = 0;
};

// The calling thread's generator.
class ThreadRandom final : public RandomSource {
 public:
  std::uint64_t next_u64() override { return random::next_u64(); }
};

}  // namespace zududor::raft

// A thread-local pseudo-random generator, seeded once per thread from the operating system's
// cryptographic source. Not for secrets: for levels, sampling, jitter and test data.
#pragma once

#include <cstdint>
#include <random>

namespace zududor::random {

using Engine = std::mt19937_64;

// The calling thread's generator.
Engine& thread_engine();

inline std::uint64_t next_u64() { return thread_engine()(); }
// Uniform in [0, 1).
inline double next_f64() { return std::uniform_real_distribution<double>(0.0, 1.0)(thread_engine()); }
// Uniform in [lo, hi] (inclusive).
inline std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) {
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(thread_engine());
}

}  // namespace zududor::random

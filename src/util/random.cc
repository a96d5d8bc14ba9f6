/*
 * Gives each thread its own generator, seeded on that thread's first call, so callers need no
 * lock.
 */
#include "util/random.h"

#include <sys/random.h>

#include <array>

namespace zududor::random {

Engine& thread_engine() {
  thread_local Engine engine = [] {
    std::array<std::uint32_t, 8> seed{};
    std::size_t filled = 0;
    auto* bytes = reinterpret_cast<char*>(seed.data());
    while (filled < sizeof(seed)) {
      // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
      // goes on from the bytes already filled.
      const ssize_t n = getrandom(bytes + filled, sizeof(seed) - filled, 0);
      if (n > 0) filled += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EINTR) break;  // fall back to std::random_device below
    }
    if (filled < sizeof(seed)) {
      std::random_device device;
      for (auto& word : seed) word = device();
    }
    std::seed_seq sequence(seed.begin(), seed.end());
    return Engine(sequence);
  }();
  return engine;
}

}  // namespace zududor::random

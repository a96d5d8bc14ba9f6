// Makes reading a directory fail on demand, for tests of directory listings.
//
// Include this header in exactly one source file of a test binary: it defines readdir for the
// whole program. Every call goes through to the C library's, except while a fault is armed for
// the directory being read:
//  - the first `pass` reads of that directory succeed;
//  - the next `failures` reads fail with EIO; each one first reads (and so loses) the next real
//    entry when `lose_entries` is set, else it leaves the position where it was, as a failure
//    that persists does.
// Arm it with ReaddirFault::arm and let it go out of scope before the next test.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zududor::fault_injection {

class ReaddirFault {
 public:
  struct Plan {
    std::filesystem::path dir;
    int pass = 0;
    int failures = 0;
    bool lose_entries = true;
  };

  // Arms `plan` until the returned object is destroyed.
  [[nodiscard]] static ReaddirFault arm(Plan plan) {
    plan.dir = std::filesystem::canonical(plan.dir);
    std::lock_guard lock(mutex());
    armed() = std::move(plan);
    reads() = 0;
    return ReaddirFault();
  }
  ~ReaddirFault() {
    std::lock_guard lock(mutex());
    armed().reset();
  }
  ReaddirFault(const ReaddirFault&) = delete;
  ReaddirFault& operator=(const ReaddirFault&) = delete;

  // The readdir defined below: whether this read of `stream` fails, and if so whether it first
  // loses an entry.
  enum class Verdict { Pass, Fail, LoseAndFail };
  static Verdict judge(DIR* stream) {
    std::lock_guard lock(mutex());
    if (!armed()) return Verdict::Pass;
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", ::dirfd(stream));
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof(target));
    if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != armed()->dir.native()) {
      return Verdict::Pass;
    }
    const int read = reads()++;
    if (read < armed()->pass || read >= armed()->pass + armed()->failures) return Verdict::Pass;
    return armed()->lose_entries ? Verdict::LoseAndFail : Verdict::Fail;
  }

 private:
  ReaddirFault() = default;
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::optional<Plan>& armed() {
    static std::optional<Plan> plan;
    return plan;
  }
  static int& reads() {
    static int count = 0;
    return count;
  }
};

}  // namespace zududor::fault_injection

extern "C" struct dirent* readdir(DIR* stream) {
  using Real = struct dirent* (*)(DIR*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
  switch (zududor::fault_injection::ReaddirFault::judge(stream)) {
    case zududor::fault_injection::ReaddirFault::Verdict::Pass:
      return real(stream);
    case zududor::fault_injection::ReaddirFault::Verdict::LoseAndFail:
      for (struct dirent* lost = real(stream); lost != nullptr; lost = real(stream)) {
        const std::string_view name = lost->d_name;
        if (name != "." && name != "..") break;
      }
      [[fallthrough]];
    case zududor::fault_injection::ReaddirFault::Verdict::Fail:
      errno = EIO;
      return nullptr;
  }
  return nullptr;
}

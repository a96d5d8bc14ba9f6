/*
 * Decides which log lines pass, formats them and writes them to standard error and, once one is
 * open, to a log file. A caller asks enabled() first and then calls write(), which does not check
 * the level itself. The filter and the file are process-wide objects created on first use, each
 * with its own mutex. Logging therefore works before init_logging, with the filter from the
 * environment and no file.
 */
#include "util/logging/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "util/env.h"

namespace zududor::logging {

namespace {

LevelFilter filter_from_environment() {
  LevelFilter filter(Level::Info);
  // getenv returns null for an unset variable, and a string_view must not be built from null; the
  // info default then stands.
  if (const char* setting = std::getenv("ZUDUDOR_LOG")) filter.apply(setting);
  return filter;
}

// The installed filter. Replaced rarely (set-up, tests), read on every log call.
struct FilterHolder {
  std::shared_mutex mutex;
  LevelFilter filter = filter_from_environment();
  // Initialised from filter, so it must stay declared after it: members are initialised in
  // declaration order.
  std::atomic<int> max_level{static_cast<int>(filter.max_level())};
};

// Never destroyed: detached threads may still log while the process exits.
FilterHolder& filter_holder() {
  static FilterHolder* const holder = new FilterHolder();
  return *holder;
}

// The log file, written whole line by whole line under its mutex.
struct LogFile {
  std::mutex mutex;
  // Stays -1 until init_logging opens a file, and write() skips the file while it is negative.
  int fd = -1;
};

LogFile& log_file() {
  static LogFile* const file = new LogFile();
  return *file;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // The kernel may accept only part of the data, so the loop advances by n and tries again with
    // the rest. An interrupted call (EINTR) is repeated unchanged.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed file write loses the line from the file only
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

}  // namespace

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view word) {
  std::string lower(word);
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

void LevelFilter::apply(std::string_view setting) {
  // Takes one comma-separated directive per round. With "warn, zududor::engine=debug" the first
  // round sets the global level to Warn, and the second, after trimming the space, stores Debug
  // for zududor::engine.
  while (!setting.empty()) {
    const std::size_t comma = setting.find(',');
    std::string_view directive = setting.substr(0, comma);
    setting = comma == std::string_view::npos ? std::string_view() : setting.substr(comma + 1);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
    if (directive.empty()) continue;
    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        global_ = *level;
      } else {
        directives_.emplace_back(std::string(directive), Level::Trace);  // a bare target: everything
      }
      continue;
    }
    if (auto level = parse_level(directive.substr(eq + 1))) {
      std::string target(directive.substr(0, eq));
      // Earlier entries for the same target go first, so the later setting wins: "a=info,a=debug"
      // leaves only Debug for a. An unknown level word never gets here and leaves the existing
      // entries alone.
      std::erase_if(directives_, [&](const auto& d) { return d.first == target; });
      directives_.emplace_back(std::move(target), *level);
    }
  }
}

Level LevelFilter::level_for(std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& directive : directives_) {
    // The match is on plain text, not on whole path parts: a directive for "zududor::engine" also
    // covers "zududor::engine_x". Between matches the longer text wins, and at equal length the
    // earlier entry stays.
    if (target.starts_with(directive.first) && (!best || directive.first.size() > best->first.size())) {
      best = &directive;
    }
  }
  return best ? best->second : global_;
}

Level LevelFilter::max_level() const {
  Level max = global_;
  // An upper bound over all targets: with global Warn and one directive at Debug it is Debug, so
  // enabled() cannot reject early what that directive would admit.
  for (const auto& directive : directives_) max = std::max(max, directive.second);
  return max;
}

void set_filter(LevelFilter filter) {
  auto& holder = filter_holder();
  std::unique_lock lock(holder.mutex);
  // Computed before the move below, after which filter no longer holds its directives.
  holder.max_level.store(static_cast<int>(filter.max_level()), std::memory_order_relaxed);
  holder.filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  auto& holder = filter_holder();
  // Cheap rejection before any lock or formatting.
  if (static_cast<int>(level) > holder.max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(holder.mutex);
  // Levels are numbered from Off 0 to Trace 5, so a target set to Warn (2) passes Error (1) and
  // refuses Info (3).
  return static_cast<int>(level) <= static_cast<int>(holder.filter.level_for(target));
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message) {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
  // Division truncates toward zero, so times before 1970 need one second less. For -1 ms this
  // gives second -1 and, in the next line, (-1 + 1000) % 1000 = 999, which prints as 23:59:59.999
  // of the day before the epoch.
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
  const int ms = static_cast<int>(((millis % 1000) + 1000) % 1000);
  std::tm utc{};
  // The reentrant form fills a local struct; gmtime would share one static buffer between threads.
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z [{}] {}: {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms, level_word(level),
                     target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
  const std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
  // The stream lock is released before the file mutex is taken, so lines from two threads may
  // appear in a different order in the file than on standard error.
  flockfile(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  funlockfile(stderr);
  auto& file = log_file();
  std::lock_guard lock(file.mutex);
  if (file.fd >= 0) write_all(file.fd, line.data(), line.size());
}

void init_logging(std::string_view tag) {
  if (const auto dir = env::var("LOG_DIR")) {
    const std::string& directory = *dir;
    // An empty LOG_DIR creates no directory, and the path below then begins with "/".
    if (!directory.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(directory, ec);
      if (ec) die(fmt::format("failed to create LOG_DIR {}: {}", directory, ec.message()));
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const std::string path = fmt::format("{}/{}_{}.log", directory, tag, seconds);
    // O_APPEND puts each write at the current end, so processes that share a tag and a start
    // second add to the same file instead of overwriting each other. O_CLOEXEC keeps the
    // descriptor out of programs started with exec.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) die(fmt::format("failed to open log file {}: {}", path, std::strerror(errno)));
    {
      auto& file = log_file();
      std::lock_guard lock(file.mutex);
      file.fd = fd;
    }
    std::fprintf(stderr, "Logging to %s\n", path.c_str());
  }
  // Reads the variable again and replaces whatever set_filter installed earlier.
  set_filter(filter_from_environment());
}

}  // namespace zududor::logging

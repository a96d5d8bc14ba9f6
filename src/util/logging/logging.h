// The process-wide logger: a level filter, one fixed line format, standard error and
// optionally a log file.
//
// Line format: "{timestamp} [{LEVEL}] {target}: {message}\n", the timestamp in UTC as
// 2026-01-02T03:04:05.678Z. The target is the logging module's path ("zududor::metrics") or,
// in a program's entry file, the program's name.
//
// Logging from a source file: define the target once, then use the macros.
//   namespace { constexpr std::string_view kLogTarget = "zududor::engine::wal"; }
//   LOG_INFO("[DB] opened {}", path);
//
// The level filter comes from ZUDUDOR_LOG: a level ("debug"), or comma-separated directives
// "level,target=level,...". A directive applies to every target that starts with its target
// text; the longest matching directive wins; without one the global level applies (info by
// default). Levels: off, error, warn, info, debug, trace.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zududor::logging {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_word(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
std::optional<Level> parse_level(std::string_view word);  // case-insensitive

// Parsed filter directives.
class LevelFilter {
 public:
  explicit LevelFilter(Level global = Level::Info) : global_(global) {}
  // Applies the directives of `setting` over the current settings; unparsable directives are
  // ignored.
  void apply(std::string_view setting);
  Level level_for(std::string_view target) const;
  Level max_level() const;

 private:
  Level global_;
  std::vector<std::pair<std::string, Level>> directives_;
};

// Installs the logger: the filter from ZUDUDOR_LOG over an info default, and with LOG_DIR
// set a copy of every line appended to "{LOG_DIR}/{tag}_{unix seconds}.log" (LOG_DIR taken
// verbatim, the directory and its parents created; a value that is not valid UTF-8 counts as
// unset). Writes "Logging to {path}" to standard error. Exits the process with status 1 when
// the directory cannot be created ("failed to create LOG_DIR ...") or the file cannot be
// opened ("failed to open log file {}: {}"). Call once per process.
void init_logging(std::string_view tag);

// Replaces the filter (tests; init_logging sets it from the environment).
void set_filter(LevelFilter filter);

bool enabled(Level level, std::string_view target);
// Formats and writes one line to standard error and, when open, to the log file. Lines from
// different threads never interleave.
void write(Level level, std::string_view target, std::string_view message);

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message);

}  // namespace zududor::logging

#define ZUDUDOR_LOG_AT(level, target, ...)                                                  \
  do {                                                                                      \
    if (::zududor::logging::enabled(level, target))                                         \
      ::zududor::logging::write(level, target, ::fmt::format(__VA_ARGS__));                 \
  } while (0)

#define LOG_ERROR(...) ZUDUDOR_LOG_AT(::zududor::logging::Level::Error, kLogTarget, __VA_ARGS__)
#define LOG_WARN(...) ZUDUDOR_LOG_AT(::zududor::logging::Level::Warn, kLogTarget, __VA_ARGS__)
#define LOG_INFO(...) ZUDUDOR_LOG_AT(::zududor::logging::Level::Info, kLogTarget, __VA_ARGS__)
#define LOG_DEBUG(...) ZUDUDOR_LOG_AT(::zududor::logging::Level::Debug, kLogTarget, __VA_ARGS__)
#define LOG_TRACE(...) ZUDUDOR_LOG_AT(::zududor::logging::Level::Trace, kLogTarget, __VA_ARGS__)

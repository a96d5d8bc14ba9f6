/*
 * Vets a command line before the program does its work, and builds the help lines for shared
 * settings. check_program_args only decides, giving back status, stream and text; stop_for_args
 * calls it, prints the text and returns the status. Neither ends the process, so the caller must
 * return that status itself.
 */
#include "util/program_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "util/busy_poll.h"
#include "util/text.h"

namespace zududor::util {

std::string shared_settings_usage(std::string_view default_metrics_addr) {
  return fmt::format(
      "  METRICS_ADDR         Prometheus metrics endpoint (default {})\n"
      "  LOG_DIR              also log to a file in this folder (default: standard error only)\n"
      "  ZUDUDOR_LOG          log level, e.g. debug or info,zududor::raft=debug (default info)\n"
      "  ZUDUDOR_CLUSTER_SECRET  secret of the internal calls and services (default unset: none)\n"
      "  {}  microseconds a gRPC server's idle queue thread looks for work before it sleeps (default {} with "
      "{} or more CPUs, else 0: off)\n",
      default_metrics_addr, kBusyPollSetting, kDefaultBusyPollWindow.count(), kBusyPollMinCpus);
}

std::optional<ArgsRefusal> check_program_args(const ProgramUsage& usage, std::span<const std::string> args) {
  const auto asks_for_help = [](const std::string& arg) { return arg == "-h" || arg == "--help"; };
  // Help is looked for in the whole line first, so "--bad -h" still prints the usage with status
  // 0.
  if (std::any_of(args.begin(), args.end(), asks_for_help)) return ArgsRefusal{0, true, usage.text};

  const auto mistake = [&](std::string problem) {
    return ArgsRefusal{2, false, fmt::format("{}: {}\n{}", usage.program, problem, usage.text)};
  };
  for (const std::string& arg : args) {
    // This runs before the count, so a surplus "-x" is reported as an unknown option. A lone "-"
    // is refused too.
    if (arg.starts_with("-")) return mistake(fmt::format("unknown option {}", text::debug_str(arg)));
  }
  if (args.size() > usage.max_args) {
    // The size exceeds max_args, so front() and args[max_args], the first surplus word, both
    // exist. With max_args 2 and four words, the message says 2 more and quotes the third.
    return mistake(usage.max_args == 0
                       ? fmt::format("takes no arguments, was given {}", text::debug_str(args.front()))
                       : fmt::format("takes at most {} argument{}, was given {} more: {}", usage.max_args,
                                     usage.max_args == 1 ? "" : "s", args.size() - usage.max_args,
                                     text::debug_str(args[usage.max_args])));
  }
  return std::nullopt;
}

std::optional<int> stop_for_args(const ProgramUsage& usage, std::span<const std::string> args) {
  const std::optional<ArgsRefusal> refusal = check_program_args(usage, args);
  if (!refusal) return std::nullopt;
  std::FILE* out = refusal->to_stdout ? stdout : stderr;
  std::fputs(refusal->text.c_str(), out);
  std::fflush(out);
  return refusal->status;
}

}  // namespace zududor::util

// The command line of a program that takes a few positional arguments and no options.
//
// A program that took every word for a value would open a database in "./--help/" or start on
// its default ports while the user asked only for help, and would drop a mistyped extra word
// unread. So an argument that starts with "-" is never a value: "-h" and "--help" ask for the
// usage (printed on standard output, status 0), any other one, like an argument more than the
// program takes, is a mistake (the problem and the usage on standard error, status 2). In both
// cases the program starts nothing. A value that starts with "-" is written "./-name".
//
//   int main(int argc, char** argv) {
//     const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
//     if (auto stop = util::stop_for_args({"shardnode", 2, shardnode_usage()}, args)) return *stop;
//     ...
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zududor::util {

struct ProgramUsage {
  std::string program;       // the program's name, as error lines start with it
  std::size_t max_args = 0;  // the positional arguments it takes
  std::string text;          // "usage: ..." and its settings, ending in a newline
};

// Why a program must not start with the arguments it was given.
struct ArgsRefusal {
  int status = 0;          // 0: the usage was asked for; 2: the arguments are wrong
  bool to_stdout = false;  // the usage asked for goes to standard output, a mistake to standard error
  std::string text;        // what to print: the usage, after "{program}: {problem}\n" for a mistake
};

// The usage lines of the settings every program reads (the metrics endpoint, the log file and
// the log level); `default_metrics_addr` is where the metrics endpoint listens by default.
std::string shared_settings_usage(std::string_view default_metrics_addr);

// Nothing when the program may start with `args` (the command line after its name).
std::optional<ArgsRefusal> check_program_args(const ProgramUsage& usage, std::span<const std::string> args);

// check_program_args, with the refusal printed: the status to exit with, or nothing to start.
std::optional<int> stop_for_args(const ProgramUsage& usage, std::span<const std::string> args);

}  // namespace zududor::util

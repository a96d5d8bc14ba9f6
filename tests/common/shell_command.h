// Runs a shell command for a test and collects what it printed.
//
// The command's standard input is /dev/null. CI runs the tests with their own standard input
// closed, and a program started with descriptor 0 free hands that number to the first file or
// pipe it opens: protoc then mixes up the pipes to its plugins ("protoc sent unparseable request
// to plugin").
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace zududor::test_support {

enum class Printed { kOutputAndErrors, kOutputOnly };

// What the command printed (standard error too unless kOutputOnly) and its exit status; -1 when
// it could not be started or did not exit.
inline std::pair<std::string, int> run_command(const std::string& command,
                                               Printed printed = Printed::kOutputAndErrors) {
  const std::string line = "exec </dev/null; " + command + (printed == Printed::kOutputAndErrors ? " 2>&1" : "");
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string output;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace zududor::test_support

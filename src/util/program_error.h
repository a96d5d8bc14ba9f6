// Why a program stops with status 1: its message and the causes under it, as the program's
// entry file writes them (text::error_report).
#pragma once

#include <string>
#include <vector>

namespace zududor::util {

struct ProgramError {
  std::string message;
  std::vector<std::string> causes;
};

}  // namespace zududor::util

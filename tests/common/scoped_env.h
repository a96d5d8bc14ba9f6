// Environment variables set for one test case: the named variables are cleared, the given
// ones set, and everything restored when the object goes.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace zududor::test_support {

class ScopedEnv {
 public:
  ScopedEnv(std::vector<std::string> names, const std::map<std::string, std::string>& values)
      : names_(std::move(names)) {
    for (const std::string& name : names_) {
      if (const char* old = std::getenv(name.c_str())) saved_[name] = old;
      ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const std::string& name : names_) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::string> names_;
  std::map<std::string, std::string> saved_;
};

}  // namespace zududor::test_support

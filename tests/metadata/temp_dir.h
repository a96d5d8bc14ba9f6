// A fresh temporary directory for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zududor::metadata::fixtures {

class TempDir {
 public:
  TempDir() {
    // mkdtemp needs the six trailing X characters and overwrites them in place, so the pattern is
    // a mutable string and becomes path_ only after the call succeeds.
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "metadata_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zududor::metadata::fixtures

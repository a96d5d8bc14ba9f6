// The python gRPC stubs of proto/zududor.proto that the stock python clients of the end-to-end
// tests import, generated with protoc into `folder` (created when missing). Returns protoc's
// output and exit status, as run_command() does.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <utility>

#include "program_process.h"

namespace zududor::e2e {

inline std::pair<std::string, int> generate_python_stubs(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  return run_command(
      fmt::format("protoc -I {0}/proto --python_out={1} --grpc_python_out={1} "
                  "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin {0}/proto/zududor.proto",
                  ZUDUDOR_SOURCE_DIR, folder.string()));
}

}  // namespace zududor::e2e

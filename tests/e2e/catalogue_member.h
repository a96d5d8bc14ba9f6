// A member of the catalogue started from the built `cartograph` program: member `id` of a group
// whose members are listed in `peers` (META_PEERS), listening on its own loopback port and
// keeping its catalogue in dir/cartograph-{id}. It can be stopped and started again over that
// folder on the same port; each start logs to a file of its own.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>

#include "program_env.h"
#include "program_process.h"

namespace zududor::e2e {

class CatalogueMember {
 public:
  // `env` adds settings of the member (META_INITIAL_NODES).
  CatalogueMember(const std::filesystem::path& dir, int id, int port, std::string peers, ProgramEnv env = {})
      : dir_(dir), id_(id), port_(port), peers_(std::move(peers)), env_(std::move(env)) {}

  // Starts the member (again); it serves once it has joined its group.
  void start() {
    ++starts_;
    ProgramEnv env = env_;
    env.insert_or_assign("META_NODE_ID", std::to_string(id_));
    env.insert_or_assign("META_ADDR", loopback(port_));
    env.insert_or_assign("META_PEERS", peers_);
    env.insert_or_assign("META_DATA_DIR", (dir_ / fmt::format("cartograph-{}", id_)).string());
    process_ = std::make_unique<ProgramProcess>(kCartograph, clean_env(std::move(env)),
                                                dir_ / fmt::format("cartograph-{}-{}.log", id_, starts_));
  }

  ProgramProcess& process() { return *process_; }
  int port() const { return port_; }

 private:
  std::filesystem::path dir_;
  int id_;
  int port_;
  std::string peers_;
  ProgramEnv env_;
  int starts_ = 0;
  std::unique_ptr<ProgramProcess> process_;
};

}  // namespace zududor::e2e

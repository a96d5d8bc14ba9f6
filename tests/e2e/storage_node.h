// A storage node in shard mode started from the built `shardnode` program, registered with
// the catalogue at `meta`, that can be killed and started again over its data directory
// (dir/shardnode-{id}) on the same ports.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "program_env.h"
#include "program_process.h"

namespace zududor::e2e {

class StorageNode {
 public:
  // `env` adds settings of the node (ZUDUDOR_CLUSTER_SECRET).
  StorageNode(const std::filesystem::path& dir, int id, const std::string& meta, ProgramEnv env = {})
      : dir_(dir), id_(id), meta_(meta), env_(std::move(env)), data_port_(free_port()), raft_port_(free_port()) {}

  // Starts the node (again) over its data directory, with a log of this start's own, and waits
  // until it has registered with the catalogue.
  ::testing::AssertionResult start() {
    ++starts_;
    ProgramEnv env = env_;
    env.insert_or_assign("META_SERVER", meta_);
    env.insert_or_assign("DATA_NODE_ID", std::to_string(id_));
    env.insert_or_assign("DATA_ADDR", loopback(data_port_));
    env.insert_or_assign("RAFT_ADDR", loopback(raft_port_));
    process_ = std::make_unique<ProgramProcess>(
        kShardnode, clean_env(std::move(env)),
        dir_ / fmt::format("shardnode-{}-{}.log", id_, starts_),
        std::vector<std::string>{(dir_ / fmt::format("shardnode-{}", id_)).string()});
    const bool registered = eventually([&] {
      return process_->log().find("[ShardEngine] node registration succeeded") != std::string::npos ||
             !process_->running();
    }) && process_->running();
    if (!registered) return ::testing::AssertionFailure() << process_->log();
    return ::testing::AssertionSuccess();
  }

  ProgramProcess& process() { return *process_; }
  bool has_started() const { return process_ != nullptr; }
  int data_port() const { return data_port_; }
  int raft_port() const { return raft_port_; }

 private:
  std::filesystem::path dir_;
  int id_;
  std::string meta_;
  ProgramEnv env_;
  int data_port_;
  int raft_port_;
  int starts_ = 0;
  std::unique_ptr<ProgramProcess> process_;
};

}  // namespace zududor::e2e

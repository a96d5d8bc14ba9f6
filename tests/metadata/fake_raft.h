// A one-member stand-in for the catalogue's Raft group: a proposal at the leader is applied
// at once, on the proposing thread, through the state machine it owns; a member that does
// not lead answers as a Raft node does.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metadata/manager.h"
#include "raft/proposer.h"

namespace zududor::metadata::fixtures {

class FakeRaft final : public raft::Proposer {
 public:
  explicit FakeRaft(std::unique_ptr<raft::StateMachine> state_machine) : state_machine_(std::move(state_machine)) {}

  raft::ApplyResult propose(std::string data) override {
    std::lock_guard lock(mutex_);
    if (!leader_) return std::unexpected(fmt::format("not leader, hint: {}", hint_));
    if (!fail_trigger_.empty() && data.find(fail_trigger_) != std::string::npos) {
      fail_trigger_.clear();
      return std::unexpected(fail_error_);
    }
    if (!hook_trigger_.empty() && data.find(hook_trigger_) != std::string::npos) {
      hook_trigger_.clear();
      hook_();
    }
    entries_.push_back(data);
    return state_machine_->apply(std::move(data));
  }
  bool is_leader() const override { return leader_; }
  std::optional<std::uint64_t> leader_id() const override { return leader_ ? std::optional<std::uint64_t>(1) : std::nullopt; }

  void step_down(std::string hint) {
    std::lock_guard lock(mutex_);
    leader_ = false;
    hint_ = std::move(hint);
  }
  // Runs `hook` just before the first proposal whose data contains `trigger` is applied; the
  // hook may apply entries of its own with apply_directly, as a racing proposer would.
  void before_apply(std::string trigger, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_trigger_ = std::move(trigger);
    hook_ = std::move(hook);
  }
  // The first proposal whose data contains `trigger` fails with `error` and is not applied.
  void fail_next(std::string trigger, std::string error) {
    std::lock_guard lock(mutex_);
    fail_trigger_ = std::move(trigger);
    fail_error_ = std::move(error);
  }
  // Applies an entry proposed elsewhere; only from a before_apply hook.
  raft::ApplyResult apply_directly(const MetadataOp& op) {
    entries_.push_back(op.serialize());
    return state_machine_->apply(op.serialize());
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  raft::StateMachine& state_machine() { return *state_machine_; }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<raft::StateMachine> state_machine_;
  bool leader_ = true;
  std::string hint_;
  std::string hook_trigger_;
  std::function<void()> hook_;
  std::string fail_trigger_;
  std::string fail_error_;
  std::vector<std::string> entries_;
};

// A manager over a FakeRaft; `raft` receives the group's handle.
inline std::expected<std::shared_ptr<MetadataManager>, std::string> make_manager(
    const std::optional<std::filesystem::path>& data_dir, std::shared_ptr<FakeRaft>& raft,
    CatalogueOptions options = {}) {
  return MetadataManager::with_data_dir(
      data_dir,
      [&](std::unique_ptr<raft::StateMachine> sm) {
        raft = std::make_shared<FakeRaft>(std::move(sm));
        return raft;
      },
      options);
}

}  // namespace zududor::metadata::fixtures

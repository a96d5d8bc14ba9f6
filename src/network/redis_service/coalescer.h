// Coalescer: shares the cluster calls of plain SETs and GETs between connections.
//
// Each connection hands its run of plain SETs (or GETs) to the coalescer and waits for the
// results. A few groups of each kind may be at the cluster at a time (groups_at_once); runs
// that arrive while all of them are out wait together and then go out as one group: one
// put_clearing_expiry (one write batch, so one request per shard, which the shard's leader
// replicates and syncs as one log entry), or one ttl_get_many (one multi-get, which reads a
// key asked by several connections once). A run that finds a free slot goes at once, so a
// lone connection waits for nobody. Sharing the calls is what lets many connections of single
// commands be served: each cluster call costs the gateway and the node far more than the
// command it carries.
//
// Every run gets the results of exactly its own commands, in its order: a write the cluster
// refused fails the SETs it carried and no others. A connection's next command is run only
// after its run has returned, so the order within one connection is kept; runs of different
// connections in one group have no order among them, as their commands had none (a key set by
// two of them ends with one of the two values).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/redis_service/expiry.h"
#include "network/service/kv_ops.h"

namespace zududor::network::redis_service {

// Runs the inputs handed to submit() by many threads in groups: one call of `run` over the
// inputs of the submitters waiting in turn (up to max_group inputs, but always the whole of
// the first submitter's), with at most `at_once` calls running at a time. Submitters that
// arrive while every call slot is taken wait, and the next slot to come free takes all of them
// together. `run` returns one output per input, in order. An exception of `run` reaches every
// submitter of its group.
//
// submit() blocks its caller, which may run a group itself; submit_async() returns at once and
// its group runs on a thread `spawn` gives (or on a blocked submitter's). The destructor waits
// until no group runs and every callback has returned.
template <class In, class Out>
class Combiner {
 public:
  using Run = std::function<std::vector<Out>(std::span<const In>)>;
  // Runs a job on some other thread.
  using Spawn = std::function<void(std::move_only_function<void()>)>;
  // The outputs of an asynchronous submitter, or the exception of its group's run. Called on
  // the thread that ran the group, outside the combiner's lock, once the group's call slot is
  // free again: the next group may run while it does.
  using Done = std::move_only_function<void(std::vector<Out> outputs, std::exception_ptr error)>;

  Combiner(Run run, Spawn spawn, std::size_t max_group, std::size_t at_once)
      : run_(std::move(run)), spawn_(std::move(spawn)), max_group_(max_group),
        at_once_(std::max<std::size_t>(at_once, 1)) {}

  ~Combiner() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return idle(); });
  }

  Combiner(const Combiner&) = delete;
  Combiner& operator=(const Combiner&) = delete;

  // The outputs of `inputs`, once a group carrying them has run.
  std::vector<Out> submit(std::span<const In> inputs) {
    Waiter self;
    self.inputs = inputs;
    std::unique_lock lock(mu_);
    pending_.push_back(&self);
    self.wake.wait(lock, [&] { return self.done || (pending_.front() == &self && running_ < at_once_); });
    if (!self.done) run_group(lock);
    if (self.error) std::rethrow_exception(self.error);
    return std::move(self.outputs);
  }

  // Hands `inputs` to the next group and returns; `done` gets the outputs.
  void submit_async(std::vector<In> inputs, Done done) {
    auto waiter = std::make_unique<Waiter>();
    waiter->owned = std::move(inputs);
    waiter->inputs = waiter->owned;
    waiter->on_done = std::move(done);
    std::unique_lock lock(mu_);
    pending_.push_back(waiter.release());
    wake_next();
  }

  // Submitters whose inputs have not been answered yet, those of running groups included.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return pending_.size() + members_running_;
  }

 private:
  struct Waiter {
    std::span<const In> inputs;
    std::vector<Out> outputs;
    std::exception_ptr error;
    bool done = false;
    std::condition_variable wake;  // a blocked submitter's
    // An asynchronous submitter's: its inputs and its callback.
    std::vector<In> owned;
    Done on_done;
  };

  // Takes the group at the front of the queue and runs it; called with a free call slot.
  void run_group(std::unique_lock<std::mutex>& lock) {
    std::vector<Waiter*> group;
    std::size_t total = 0;
    while (!pending_.empty()) {
      Waiter* waiter = pending_.front();
      if (!group.empty() && total + waiter->inputs.size() > max_group_) break;
      group.push_back(waiter);
      total += waiter->inputs.size();
      pending_.pop_front();
    }
    ++running_;
    members_running_ += group.size();
    wake_next();
    std::vector<In> inputs;
    inputs.reserve(total);
    for (const Waiter* waiter : group) inputs.insert(inputs.end(), waiter->inputs.begin(), waiter->inputs.end());
    lock.unlock();

    std::vector<Out> outputs;
    std::exception_ptr error;
    try {
      outputs = run_(inputs);
    } catch (...) {
      error = std::current_exception();
    }

    lock.lock();
    std::vector<std::unique_ptr<Waiter>> answered;  // asynchronous submitters, answered below
    auto next = std::make_move_iterator(outputs.begin());
    for (Waiter* waiter : group) {
      if (error) {
        waiter->error = error;
      } else {
        waiter->outputs.assign(next, next + static_cast<std::ptrdiff_t>(waiter->inputs.size()));
        next += static_cast<std::ptrdiff_t>(waiter->inputs.size());
      }
      if (waiter->on_done) {
        answered.emplace_back(waiter);
      } else {
        waiter->done = true;
        waiter->wake.notify_one();  // under the lock: the waiter cannot return before it
      }
    }
    // The slot is free for the next group while this thread runs the callbacks (which may
    // write the replies themselves); the destructor waits for them too.
    --running_;
    ++answering_;
    wake_next();
    lock.unlock();
    for (auto& waiter : answered) waiter->on_done(std::move(waiter->outputs), waiter->error);
    answered.clear();
    lock.lock();
    --answering_;
    members_running_ -= group.size();
    if (idle()) idle_.notify_all();
  }

  // Lets the first waiting submitter's group start when a call slot is free: wakes a blocked
  // submitter, or spawns a job for an asynchronous one. The job runs groups for as long as
  // submitters wait and a slot is free, so a thread that finds more waiting once it has
  // answered its group goes on with them rather than handing them to another thread (a job
  // that finds no free slot any more leaves the group to the next slot that frees).
  void wake_next() {
    if (pending_.empty() || running_ + starting_ >= at_once_) return;
    if (!pending_.front()->on_done) {
      pending_.front()->wake.notify_one();
      return;
    }
    ++starting_;
    ++jobs_;
    spawn_([this] {
      std::unique_lock lock(mu_);
      --starting_;
      while (!pending_.empty() && running_ < at_once_) run_group(lock);
      --jobs_;
      if (idle()) idle_.notify_all();
    });
  }

  bool idle() const { return running_ == 0 && answering_ == 0 && jobs_ == 0; }

  const Run run_;
  const Spawn spawn_;
  const std::size_t max_group_;
  const std::size_t at_once_;
  mutable std::mutex mu_;
  std::condition_variable idle_;  // idle(): no group runs or is answered, no job is spawned
  std::deque<Waiter*> pending_;   // submitters not yet in a group, in arrival order
  std::size_t running_ = 0;       // groups running, each holding a call slot
  std::size_t answering_ = 0;     // groups whose asynchronous submitters are being answered
  std::size_t members_running_ = 0;
  std::size_t jobs_ = 0;          // jobs spawned and not yet finished
  std::size_t starting_ = 0;      // jobs spawned that have not yet looked for a group
};

class Coalescer {
 public:
  // Inputs taken into one group at most (a connection's run can exceed it alone).
  static constexpr std::size_t kMaxGroup = 4096;
  // Groups of each kind at the cluster at a time.
  static constexpr std::size_t kGroupsAtOnce = 4;

  using SetResults = std::vector<service::KvResult<void>>;
  using GetResults = std::vector<service::KvResult<std::optional<std::string>>>;
  using Spawn = std::function<void(std::move_only_function<void()>)>;

  // `now` is read once per group of GETs; `spawn` runs the groups of asynchronous runs (empty:
  // util::BlockingPool::shared()).
  Coalescer(service::KvOps& kv, NowMs now, std::size_t groups_at_once = kGroupsAtOnce, Spawn spawn = {});

  // put_clearing_expiry of `pairs`, in a group with other connections' SETs.
  SetResults put_clearing_expiry(std::span<const std::pair<std::string_view, std::string_view>> pairs);
  // ttl_get_many of `keys`, in a group with other connections' GETs.
  GetResults ttl_get_many(std::span<const std::string_view> keys);

  // The same without blocking: `done` runs on the thread of the group once it has run, with
  // the results or the exception that ended the group. The viewed bytes must stay alive and
  // unchanged until then.
  void put_clearing_expiry_async(std::vector<std::pair<std::string_view, std::string_view>> pairs,
                                 std::move_only_function<void(SetResults, std::exception_ptr)> done);
  void ttl_get_many_async(std::vector<std::string_view> keys,
                          std::move_only_function<void(GetResults, std::exception_ptr)> done);

  // Connections whose SETs (GETs) wait or run.
  std::size_t waiting_sets() const { return sets_.waiting(); }
  std::size_t waiting_gets() const { return gets_.waiting(); }

 private:
  Combiner<std::pair<std::string_view, std::string_view>, service::KvResult<void>> sets_;
  Combiner<std::string_view, service::KvResult<std::optional<std::string>>> gets_;
};

}  // namespace zududor::network::redis_service

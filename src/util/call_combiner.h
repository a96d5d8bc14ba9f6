// Combiner: calls shared by the submitters that wait at the same time.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace zududor::util {

// Runs the inputs handed to submit() by many threads in groups: one call of `run` over the
// inputs of the submitters waiting in turn (up to max_group inputs, but always the whole of
// the first submitter's), with at most `at_once` calls under way at a time. Submitters that
// arrive while every call slot is taken wait, and the next slot to come free takes all of them
// together. `run` starts its call and returns; it finishes it, from any thread and at most
// once, with one output per input in order, or with an exception that reaches every submitter
// of its group. It must not throw. The inputs it is given stay alive until it has finished.
//
// A group starts on the thread that submits it, or on the thread that finishes the call whose
// slot it takes; no thread waits for a call. submit() blocks its caller until its outputs are
// there; submit_async() returns at once. The destructor waits until no call is under way and
// every callback has returned.
template <class In, class Out>
class Combiner {
 public:
  using Finish = std::move_only_function<void(std::vector<Out> outputs, std::exception_ptr error)>;
  using Run = std::function<void(std::span<const In> inputs, Finish finish)>;
  // The outputs of an asynchronous submitter, or the exception of its group's run. Called on
  // the thread that finished the group, outside the combiner's lock, once the group's call
  // slot is free again and the groups waiting for it have started.
  using Done = Finish;

  Combiner(Run run, std::size_t max_group, std::size_t at_once)
      : run_(std::move(run)), max_group_(max_group), at_once_(std::max<std::size_t>(at_once, 1)) {}

  ~Combiner() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return idle(); });
  }

  Combiner(const Combiner&) = delete;
  Combiner& operator=(const Combiner&) = delete;

  // The outputs of `inputs`, once a group carrying them has run.
  std::vector<Out> submit(std::span<const In> inputs) {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    std::vector<Out> outputs;
    std::exception_ptr error;
    submit_async(std::vector<In>(inputs.begin(), inputs.end()), [&](std::vector<Out> out, std::exception_ptr failed) {
      std::lock_guard lock(mu);
      outputs = std::move(out);
      error = failed;
      answered = true;
      cv.notify_one();  // under the lock: this frame cannot end before it
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answered; });
    if (error) std::rethrow_exception(error);
    return outputs;
  }

  // Hands `inputs` to the next group and returns; `done` gets the outputs.
  void submit_async(std::vector<In> inputs, Done done) {
    auto waiter = std::make_unique<Waiter>(Waiter{std::move(inputs), std::move(done)});
    std::unique_lock lock(mu_);
    pending_.push_back(std::move(waiter));
    start_groups(lock);
  }

  // Submitters whose inputs have not been answered yet, those of running groups included.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return pending_.size() + members_running_.load(std::memory_order_relaxed);
  }

 private:
  struct Waiter {
    std::vector<In> inputs;
    Done done;
  };
  struct Group {
    std::vector<std::unique_ptr<Waiter>> members;
    std::vector<In> inputs;  // the members' inputs one after another
  };

  // Starts groups while submitters wait and a call slot is free. One thread at a time does:
  // a call that finishes at once, on this thread, leaves the next group to this loop rather
  // than starting it deeper in the stack.
  void start_groups(std::unique_lock<std::mutex>& lock) {
    if (starting_) return;
    starting_ = true;
    while (!pending_.empty() && running_ < at_once_) {
      auto group = std::make_unique<Group>();
      std::size_t total = 0;
      while (!pending_.empty()) {
        const Waiter& waiter = *pending_.front();
        if (!group->members.empty() && total + waiter.inputs.size() > max_group_) break;
        total += waiter.inputs.size();
        group->members.push_back(std::move(pending_.front()));
        pending_.pop_front();
      }
      ++running_;
      members_running_.fetch_add(group->members.size(), std::memory_order_relaxed);
      lock.unlock();
      group->inputs.reserve(total);
      for (const auto& member : group->members) {
        group->inputs.insert(group->inputs.end(), member->inputs.begin(), member->inputs.end());
      }
      const std::span<const In> inputs = group->inputs;
      run_(inputs, [this, group = std::move(group)](std::vector<Out> outputs, std::exception_ptr error) mutable {
        finish_group(std::move(group), std::move(outputs), error);
      });
      lock.lock();
    }
    starting_ = false;
    if (idle()) idle_.notify_all();
  }

  void finish_group(std::unique_ptr<Group> group, std::vector<Out> outputs, std::exception_ptr error) {
    std::unique_lock lock(mu_);
    --running_;
    ++answering_;
    start_groups(lock);  // the slot serves the next group while this one is answered
    lock.unlock();
    auto next = std::make_move_iterator(outputs.begin());
    for (const auto& member : group->members) {
      std::vector<Out> own;
      if (!error) {
        own.assign(next, next + static_cast<std::ptrdiff_t>(member->inputs.size()));
        next += static_cast<std::ptrdiff_t>(member->inputs.size());
      }
      // Counted until its answer is handed over, no longer: a submitter that has returned is
      // never counted as waiting.
      members_running_.fetch_sub(1, std::memory_order_relaxed);
      member->done(std::move(own), error);
    }
    lock.lock();
    --answering_;
    if (idle()) idle_.notify_all();
  }

  bool idle() const { return running_ == 0 && answering_ == 0 && !starting_; }

  const Run run_;
  const std::size_t max_group_;
  const std::size_t at_once_;
  mutable std::mutex mu_;
  std::condition_variable idle_;                 // idle(): no call is under way, no group is answered or started
  std::deque<std::unique_ptr<Waiter>> pending_;  // submitters not yet in a group, in arrival order
  std::size_t running_ = 0;                      // calls under way, each holding a call slot
  std::size_t answering_ = 0;                    // groups whose submitters are being answered
  std::atomic<std::size_t> members_running_{0};  // members of running groups not yet answered
  bool starting_ = false;  // a thread is in start_groups
};

}  // namespace zududor::util

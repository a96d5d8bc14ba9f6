/*
 * Keeps one process-wide list of the queues that running servers lend, and hands them to client
 * calls as move-only loans. An offer joins the list when built and leaves it in withdraw; borrow
 * picks a queue and records the borrower in its offer, and resetting the loan removes that record.
 * The list and the records share one mutex, so a borrow either comes before a withdrawal, which
 * then cancels it, or no longer finds the offer.
 */
#include "network/grpc_service/lent_queues.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace zududor::network::grpc_service {
namespace {

// Every offer of the process, under one lock: loans are taken and returned once per call,
// which costs far less than the thread hand-overs they save.
struct Registry {
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<QueueOffer*> offers;  // not withdrawn
  std::size_t next = 0;             // the queue the next borrower from elsewhere gets
};

Registry& registry() {
  static Registry* const instance = new Registry;  // outlives every offer and loan
  return *instance;
}

// Stays set after the offer is withdrawn, so borrow looks it up among the current offers before
// using it.
thread_local grpc::CompletionQueue* t_read_queue = nullptr;

}  // namespace

// Emptying the source keeps its destructor from returning the same loan twice.
QueueLoan::QueueLoan(QueueLoan&& other) noexcept
    : offer_(std::exchange(other.offer_, nullptr)),
      borrower_(std::exchange(other.borrower_, nullptr)),
      queue_(std::exchange(other.queue_, nullptr)) {}

QueueLoan& QueueLoan::operator=(QueueLoan&& other) noexcept {
  if (this != &other) {
    reset();
    offer_ = std::exchange(other.offer_, nullptr);
    borrower_ = std::exchange(other.borrower_, nullptr);
    queue_ = std::exchange(other.queue_, nullptr);
  }
  return *this;
}

void QueueLoan::reset() {
  if (offer_ == nullptr) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    auto& borrowers = offer_->borrowers_;
    // The entry exists because borrow added it; order is irrelevant, so the last entry fills the
    // gap.
    const auto it = std::find(borrowers.begin(), borrowers.end(), borrower_);
    *it = borrowers.back();
    borrowers.pop_back();
    if (offer_->withdrawn_ && borrowers.empty()) r.returned.notify_all();
  }
  // Once the lock is released, withdraw may return and the offer be destroyed, so only the loan's
  // own pointers are touched here.
  offer_ = nullptr;
  borrower_ = nullptr;
  queue_ = nullptr;
}

QueueLoan LentQueues::borrow(QueueBorrower& borrower, Reader reader) {
  if (reader == Reader::Caller && t_read_queue != nullptr) return {};
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  QueueOffer* offer = nullptr;
  grpc::CompletionQueue* queue = nullptr;
  if (t_read_queue != nullptr) {
    const auto own = std::find_if(r.offers.begin(), r.offers.end(), [](const QueueOffer* each) {
      return std::ranges::find(each->queues_, t_read_queue) != each->queues_.end();
    });
    if (own != r.offers.end()) {
      offer = *own;
      queue = t_read_queue;
    }
  }
  if (queue == nullptr) {
    std::size_t total = 0;
    for (const QueueOffer* each : r.offers) total += each->queues_.size();
    if (total == 0) return {};
    // With offers of 2 and 3 queues, index 3 passes the first offer, becomes 1 and picks the
    // second offer's second queue.
    std::size_t index = r.next++ % total;
    for (QueueOffer* each : r.offers) {
      if (index < each->queues_.size()) {
        offer = each;
        queue = each->queues_[index];
        break;
      }
      index -= each->queues_.size();
    }
  }
  offer->borrowers_.push_back(&borrower);
  return QueueLoan(offer, &borrower, queue);
}

bool LentQueues::on_queue_thread() { return t_read_queue != nullptr; }

QueueOffer::QueueOffer(std::span<grpc::CompletionQueue* const> queues) : queues_(queues.begin(), queues.end()) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.offers.push_back(this);
}

QueueOffer::~QueueOffer() { withdraw(); }

void QueueOffer::read_by_this_thread(grpc::CompletionQueue& queue) { t_read_queue = &queue; }

void QueueOffer::withdraw() {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  if (!withdrawn_) {
    withdrawn_ = true;
    std::erase(r.offers, this);
    for (QueueBorrower* borrower : borrowers_) borrower->cancel();
  }
  // Waiting releases the mutex, which reset needs to remove borrowers. A repeated call skips the
  // cancelling but still waits.
  r.returned.wait(lock, [&] { return borrowers_.empty(); });
}

}  // namespace zududor::network::grpc_service

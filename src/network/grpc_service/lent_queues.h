// Lent queues: the completion queues of a process's running servers, lent to the client calls
// the process makes.
//
// gRPC's poller serves a whole process with one polling thread at a time, and each time that
// thread wakes it hands the role on to another thread waiting on any completion queue; an
// answer read for a queue that a different thread waits on wakes that thread too. So every
// thread waiting on a queue of its own adds wake-ups to every call of the process, and on a
// virtual machine a wake-up costs tens to hundreds of microseconds. While a server runs, the
// process's client calls therefore complete on its queues, read by its queue threads
// (server_queues.h):
// - a call started on a queue thread completes on that thread's own queue, so the thread that
//   sent it also reads the answer and hands it on;
// - a call started on any other thread completes on the running servers' queues in turn; a
//   thread that waits for such a call waits on a condition variable, not on a queue.
// With no server running, calls keep queues of their own (client_call.h).
//
// A server withdraws its queues before they shut down (QueueOffer::withdraw): from then on no
// call borrows them, the calls still using them are cancelled, and withdraw returns once every
// one has returned its loan, so no operation is left on a queue that shuts down.
#pragma once

#include <span>
#include <vector>

namespace grpc {
class CompletionQueue;
}  // namespace grpc

namespace zududor::network::grpc_service {

// A client call that may run on a lent queue: cancel() ends it soon (its operations then
// complete as failed). It is called under the lending registry's lock, so it must not take
// a loan or return one.
class QueueBorrower {
 public:
  virtual void cancel() = 0;

 protected:
  ~QueueBorrower() = default;
};

class QueueOffer;

// A queue lent to one borrower, returned when the loan is destroyed or reset. The borrower
// returns it only once none of its operations is left on the queue.
class QueueLoan {
 public:
  QueueLoan() = default;
  ~QueueLoan() { reset(); }
  QueueLoan(QueueLoan&& other) noexcept;
  QueueLoan& operator=(QueueLoan&& other) noexcept;
  QueueLoan(const QueueLoan&) = delete;
  QueueLoan& operator=(const QueueLoan&) = delete;

  explicit operator bool() const { return queue_ != nullptr; }
  grpc::CompletionQueue& queue() const { return *queue_; }
  // Returns the queue.
  void reset();

 private:
  friend class LentQueues;
  QueueLoan(QueueOffer* offer, QueueBorrower* borrower, grpc::CompletionQueue* queue)
      : offer_(offer), borrower_(borrower), queue_(queue) {}

  QueueOffer* offer_ = nullptr;
  QueueBorrower* borrower_ = nullptr;
  grpc::CompletionQueue* queue_ = nullptr;
};

class LentQueues {
 public:
  // Who takes the borrower's completions off the queue.
  enum class Reader {
    // The queue's own thread, which runs the borrower's code: the calling thread's queue
    // suits best when the calling thread is a queue thread.
    QueueThread,
    // The calling thread waits for them: never its own queue, which only it could read.
    Caller,
  };

  // A queue for `borrower`, or none when no server runs (or, for Reader::Caller, when the
  // calling thread reads a queue of a server).
  static QueueLoan borrow(QueueBorrower& borrower, Reader reader);

  // Whether the calling thread reads a server's queue.
  static bool on_queue_thread();
};

// The queues one server lends, from when they are read until withdraw().
class QueueOffer {
 public:
  // Lends `queues`, each read by a thread of its own that has started.
  explicit QueueOffer(std::span<grpc::CompletionQueue* const> queues);
  // withdraw()
  ~QueueOffer();
  QueueOffer(const QueueOffer&) = delete;
  QueueOffer& operator=(const QueueOffer&) = delete;

  // Run on the thread that reads `queue`, one of the offered queues, before it reads.
  static void read_by_this_thread(grpc::CompletionQueue& queue);

  // Lends no more, cancels every borrower and waits until each has returned its loan; the
  // queues' threads must go on reading meanwhile. Idempotent.
  void withdraw();

 private:
  friend class LentQueues;
  friend class QueueLoan;

  const std::vector<grpc::CompletionQueue*> queues_;
  // The rest is guarded by the registry's lock.
  bool withdrawn_ = false;
  std::vector<QueueBorrower*> borrowers_;
};

}  // namespace zududor::network::grpc_service

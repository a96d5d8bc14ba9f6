// Client calls on the queues of a running server: where their answers are taken, and what a
// server that stops does to the calls still on its queues.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "grpc_test_support.h"
#include "network/grpc_service/lent_queues.h"
#include "network/grpc_service/zududor_client.h"

namespace zududor::network::grpc_service {
namespace {

using testing::AllServices;
using testing::start_server;

// A server on gRPC's own threads, which lends no queue: it answers every call at once with
// an empty message, or never answers, each call then waiting until it is cancelled.
class PlainServer final : public grpc::CallbackGenericService {
 public:
  enum class Mode { Answers, Silent };
  explicit PlainServer(Mode mode) : mode_(mode) {
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(this);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    server_ = builder.BuildAndStart();
  }
  ~PlainServer() override { stop(); }
  void stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    ++calls_;
    return new Reactor(mode_);
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int calls() const { return calls_.load(); }

 private:
  struct Reactor final : grpc::ServerGenericBidiReactor {
    explicit Reactor(Mode mode) {
      if (mode == Mode::Answers) StartWriteAndFinish(&empty, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnCancel() override { Finish(grpc::Status::CANCELLED); }
    void OnDone() override { delete this; }
    grpc::ByteBuffer empty{nullptr, 0};
  };
  const Mode mode_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::atomic<int> calls_ = 0;
};

const std::string& ping_path() {
  static const std::string path = ZududOrClient::path("Ping");
  return path;
}

// Sends one Ping over `driver` (lent a queue while a server runs) and gives its status and
// whether the thread that took the answer reads a server's queue.
struct DrivenAnswer {
  grpc::Status status;
  bool on_queue_thread = false;
  std::thread::id thread;
};
std::future<DrivenAnswer> driven_ping(const ZududOrClient& client, CallDriver& driver) {
  auto answered = std::make_shared<std::promise<DrivenAnswer>>();
  auto response = std::make_shared<PingResponse>();
  auto calls = std::make_unique<UnaryCalls>(driver);
  client.start(*calls, ping_path(), PingRequest(), *response);
  UnaryCalls::then(std::move(calls), [answered, response](std::vector<grpc::Status> statuses) {
    answered->set_value({statuses.front(), LentQueues::on_queue_thread(), std::this_thread::get_id()});
  });
  return answered->get_future();
}

TEST(LentQueues, CallsCompleteOnTheQueueThreadOfARunningServer) {
  AllServices services;
  auto server = start_server(services.routes());
  auto client = ZududOrClient::connect(server.address());
  ASSERT_TRUE(client.has_value());
  CallDriver driver(1);

  // Started elsewhere, a call's answer is taken by the server's queue thread.
  const DrivenAnswer first = driven_ping(*client, driver).get();
  ASSERT_TRUE(first.status.ok()) << first.status.error_message();
  EXPECT_TRUE(first.on_queue_thread);

  // Started on a queue thread, a call's answer comes back to that very thread, though a second
  // server lends its queue to calls started elsewhere in turn.
  auto second_server = start_server(services.routes());
  for (int round = 0; round < 4; ++round) {
    std::promise<std::future<DrivenAnswer>> nested;
    std::promise<std::thread::id> started_on;
    auto calls = std::make_unique<UnaryCalls>(driver);
    PingResponse response;
    client->start(*calls, ping_path(), PingRequest(), response);
    UnaryCalls::then(std::move(calls), [&](std::vector<grpc::Status>) {
      started_on.set_value(std::this_thread::get_id());
      nested.set_value(driven_ping(*client, driver));
    });
    const std::thread::id starter = started_on.get_future().get();
    const DrivenAnswer answer = nested.get_future().get().get();
    ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
    EXPECT_TRUE(answer.on_queue_thread);
    EXPECT_EQ(answer.thread, starter) << "round " << round;
  }

  // A thread that waits for its own calls is answered too.
  UnaryCalls waited;
  PingResponse waited_response;
  client->start(waited, ping_path(), PingRequest(), waited_response);
  const auto statuses = waited.wait();
  EXPECT_TRUE(statuses.front().ok()) << statuses.front().error_message();
}

TEST(LentQueues, AServerThatStopsCancelsTheCallsOnItsQueueAndCallsGoOnWithout) {
  PlainServer silent(PlainServer::Mode::Silent);
  auto never = ZududOrClient::connect(silent.address());
  ASSERT_TRUE(never.has_value());
  AllServices services;
  auto server = start_server(services.routes());
  auto client = ZududOrClient::connect(server.address());
  ASSERT_TRUE(client.has_value());
  CallDriver driver(1);

  // Calls with no deadline to a server that never answers, each started on a queue thread and
  // so on its queue. This binary keeps an idle server of its own (grpc_environment.cc), and
  // the two servers lend their queues in turn: of two calls started elsewhere, one answer is
  // taken on each server's queue thread, and the call that answer starts stays on that queue.
  std::vector<std::future<DrivenAnswer>> hanging;
  for (int i = 0; i < 2; ++i) {
    std::promise<std::future<DrivenAnswer>> started;
    auto calls = std::make_unique<UnaryCalls>(driver);
    PingResponse response;
    client->start(*calls, ping_path(), PingRequest(), response);
    UnaryCalls::then(std::move(calls),
                     [&](std::vector<grpc::Status>) { started.set_value(driven_ping(*never, driver)); });
    hanging.push_back(started.get_future().get());
  }
  ASSERT_TRUE(testing::eventually([&] { return silent.calls() == 2; }));

  // The server that stops ends the call on its queue rather than wait for it for ever.
  server.running.reset();
  int cancelled = 0;
  for (auto& answer : hanging) {
    if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
    EXPECT_EQ(answer.get().status.error_code(), grpc::StatusCode::CANCELLED);
    ++cancelled;
  }
  EXPECT_EQ(cancelled, 1);
  silent.stop();  // ends the call still on the idle server's queue
  for (auto& answer : hanging) {
    if (answer.valid()) EXPECT_FALSE(answer.get().status.ok());
  }

  // With no queue of that server to lend, calls still complete.
  PlainServer answering(PlainServer::Mode::Answers);
  auto plain = ZududOrClient::connect(answering.address());
  ASSERT_TRUE(plain.has_value());
  const DrivenAnswer after = driven_ping(*plain, driver).get();
  EXPECT_TRUE(after.status.ok()) << after.status.error_message();
  EXPECT_TRUE(plain->ping(PingRequest()).has_value());
}

// A borrower that records being asked to cancel.
struct FakeBorrower final : QueueBorrower {
  std::promise<void> asked;
  void cancel() override { asked.set_value(); }
};

TEST(LentQueues, WithdrawingCancelsEachBorrowerAndWaitsForItsLoan) {
  // Queues stand in as addresses only: the registry never touches a queue.
  alignas(grpc::CompletionQueue) std::byte storage[2][sizeof(grpc::CompletionQueue)];
  auto* first = reinterpret_cast<grpc::CompletionQueue*>(storage[0]);
  auto* second = reinterpret_cast<grpc::CompletionQueue*>(storage[1]);
  const std::vector<grpc::CompletionQueue*> queues{first, second};
  QueueOffer offer(queues);

  FakeBorrower borrower;
  std::promise<QueueLoan> lent;
  std::thread reader([&] {
    // The thread of the second queue gets its own queue, and none to wait on.
    QueueOffer::read_by_this_thread(*second);
    FakeBorrower waiter;
    EXPECT_FALSE(LentQueues::borrow(waiter, LentQueues::Reader::Caller));
    QueueLoan loan = LentQueues::borrow(borrower, LentQueues::Reader::QueueThread);
    EXPECT_EQ(&loan.queue(), second);
    lent.set_value(std::move(loan));
  });
  QueueLoan loan = lent.get_future().get();
  reader.join();

  std::atomic<bool> withdrawn = false;
  std::thread withdrawing([&] {
    offer.withdraw();
    withdrawn = true;
  });
  borrower.asked.get_future().wait();  // the borrower is cancelled...
  EXPECT_FALSE(withdrawn);             // ...and its loan waited for
  loan.reset();
  withdrawing.join();
  EXPECT_TRUE(withdrawn);

  // Nothing of a withdrawn offer is lent again.
  for (int i = 0; i < 8; ++i) {
    FakeBorrower later;
    QueueLoan again = LentQueues::borrow(later, LentQueues::Reader::Caller);
    if (again) EXPECT_TRUE(&again.queue() != first && &again.queue() != second);
  }
}

}  // namespace
}  // namespace zududor::network::grpc_service

// What a client with default gRPC settings (which refuses received messages over 4 MiB) reads
// back from a storage node, standalone and in shard mode: a write of a key or value that it
// could not read back is refused, and a scan pages through values of every allowed size, each
// page small enough, every key once. And what a node writes at most as one Raft entry: a batch
// whose entry for one shard would be larger is refused before any of it is written.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "common/sized_batch.h"
#include "db/db_test_util.h"
#include "engine/shard/shard_engine.h"
#include "engine/version/concat_merge_operator.h"
#include "fake_catalogue.h"
#include "kv_requests.h"
#include "network/service/data_node.h"
#include "network/service/grpc_shard_kv_service.h"
#include "network/service/kv_limits.h"
#include "network/service/scan_page.h"
#include "raft/limits.h"

namespace zududor::datanode_testing {
namespace {

using network::grpc_service::CallContext;
using network::grpc_service::ZududOrHandler;
using network::service::kMaxKeyBytes;
using network::service::kMaxValueBytes;
using network::service::kScanPageBytes;

// What a default gRPC client accepts.
constexpr std::size_t kDefaultClientBytes = 4194304;
constexpr std::uint32_t kUserCf = 1;

TEST(ScanPageSizes, AreThoseOfTheEncoding) {
  for (const std::size_t key_size : {0, 1, 127, 128, 1024}) {
    for (const std::size_t value_size : {0, 1, 127, 128, 16383, 16384, 2097151, 2097152}) {
      SCOPED_TRACE(fmt::format("key {} value {}", key_size, value_size));
      const std::string key(key_size, 'k');
      const std::string value(value_size, 'v');
      ScanResponse response;
      ScanEntry* entry = response.add_entries();
      entry->set_key(key);
      entry->set_value(value);
      EXPECT_EQ(network::service::scan_entry_bytes(key, value), response.ByteSizeLong());
      const std::size_t without_cursor = response.ByteSizeLong();
      response.set_next_cursor(key);
      EXPECT_EQ(network::service::bytes_field_bytes(key_size), response.ByteSizeLong() - without_cursor);
    }
  }
}

TEST(ScanPageSizes, AnEntryBeyondTheBudgetComesAlone) {
  network::service::ScanPage page(10, 1000);
  EXPECT_TRUE(page.add("a", std::string(5000, 'v')));
  EXPECT_TRUE(page.full());
  EXPECT_FALSE(page.add("b", "v"));
  const db::ScanResult result = std::move(page).finish();
  EXPECT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.next_cursor, "a");
}

// A storage node behind its data-plane handler.
class Node {
 public:
  virtual ~Node() = default;
  virtual ZududOrHandler& handler() = 0;
};

class StandaloneNode final : public Node {
 public:
  explicit StandaloneNode(const std::filesystem::path& dir) {
    network::service::DataNodeOptions options;
    options.db_options = db::testing::small_options();
    auto opened = network::service::DataNode::open(dir, std::move(options));
    EXPECT_TRUE(opened) << opened.error();
    node_ = std::move(*opened);
    EXPECT_TRUE(db::testing::wait_until([&] { return node_->raft().is_leader(); }));
  }
  ZududOrHandler& handler() override { return *node_->service(); }

 private:
  std::unique_ptr<network::service::DataNode> node_;
};

// Two shards of cf_user on one node, split at "m": a scan that names no shard reads both.
class ShardModeNode final : public Node {
 public:
  explicit ShardModeNode(const std::filesystem::path& dir) {
    catalogue_->add_node(1);
    catalogue_->add_shard(1, {1}, "", "m");
    catalogue_->add_shard(2, {1}, "m", "");
    engine::shard::ShardEngineOptions options;
    options.merge_operators = engine::version::client_merge_operators();  // as a storage node has them
    engine_ = engine::shard::ShardEngine::create(1, dir, catalogue_, options);
    service_ = std::make_shared<network::service::GrpcShardKvService>(engine_);
  }
  ~ShardModeNode() override { engine_->shutdown(); }
  ZududOrHandler& handler() override { return *service_; }
  network::service::GrpcShardKvService& service() { return *service_; }

 private:
  std::shared_ptr<FakeCatalogue> catalogue_ = std::make_shared<FakeCatalogue>();
  std::shared_ptr<engine::shard::ShardEngine> engine_;
  std::shared_ptr<network::service::GrpcShardKvService> service_;
};

struct NodeKind {
  std::string name;
  std::function<std::unique_ptr<Node>(const std::filesystem::path&)> open;
};

class AnswerSizes : public ::testing::TestWithParam<NodeKind> {
 protected:
  AnswerSizes() : node_(GetParam().open(dir_.path())) {}

  ZududOrHandler& node() { return node_->handler(); }

  std::optional<std::string> get(const std::string& key) {
    GetRequest request;
    request.set_cf(kUserCf);
    request.set_key(key);
    auto answer = node().get(call_, request);
    EXPECT_TRUE(answer) << answer.error().error_message();
    if (!answer || !answer->found()) return std::nullopt;
    EXPECT_LE(answer->ByteSizeLong(), kDefaultClientBytes);
    return answer->value();
  }
  ScanResponse scan(const std::string& prefix, const std::string& cursor, std::uint32_t limit) {
    ScanRequest request;
    request.set_cf(kUserCf);
    request.set_prefix(prefix);
    request.set_cursor(cursor);
    request.set_limit(limit);
    auto page = node().scan(call_, request);
    EXPECT_TRUE(page) << page.error().error_message();
    return page.value_or(ScanResponse());
  }

  db::testing::TempDir dir_;
  std::unique_ptr<Node> node_;
  CallContext call_{{}, "test", {}};
};

// A put, a merge or a batch entry of `value` under `key` in cf_user.
template <class Message>
Message writing(const std::string& key, const std::string& value) {
  Message message;
  message.set_cf(kUserCf);
  message.set_key(key);
  message.set_value(value);
  return message;
}

// A key of `size` bytes that starts with `tag`.
std::string sized_key(const std::string& tag, std::size_t size) { return tag + std::string(size - tag.size(), 'k'); }
// A short key of its own for the small entry written beside `key`.
std::string small_key(const std::string& key) { return fmt::format("small/{}/{}", key.substr(0, 3), key.size()); }

TEST_P(AnswerSizes, WritesADefaultClientCouldNotReadBackAreRefused) {
  struct Case {
    std::size_t key_size;
    std::size_t value_size;
    std::string refusal;  // empty: written
  };
  const Case cases[] = {
      {kMaxKeyBytes, kMaxValueBytes, ""},
      {kMaxKeyBytes + 1, 1, "key of 1025 bytes exceeds the limit of 1024 bytes"},
      {8, kMaxValueBytes + 1, "value of 3932161 bytes exceeds the limit of 3932160 bytes"},
      {8, 5 << 20, "value of 5242880 bytes exceeds the limit of 3932160 bytes"},
  };
  const auto status_of = [](const auto& answer) { return answer ? grpc::Status::OK : answer.error(); };
  const std::vector<std::pair<std::string, std::function<grpc::Status(const std::string&, const std::string&)>>> writes = {
      {"put", [&](const std::string& key, const std::string& value) {
         return status_of(node().put(call_, writing<PutRequest>(key, value)));
       }},
      {"merge", [&](const std::string& key, const std::string& value) {
         return status_of(node().merge(call_, writing<MergeRequest>(key, value)));
       }},
      {"batch put", [&](const std::string& key, const std::string& value) {
         BatchWriteRequest request;
         *request.add_entries() = writing<WriteEntry>(small_key(key), "v");
         *request.add_entries() = writing<WriteEntry>(key, value);
         return status_of(node().batch_write(call_, request));
       }},
      {"batch merge", [&](const std::string& key, const std::string& value) {
         BatchWriteRequest request;
         WriteEntry* entry = request.add_entries();
         *entry = writing<WriteEntry>(key, value);
         entry->set_op(2);
         return status_of(node().batch_write(call_, request));
       }},
  };
  for (const Case& c : cases) {
    for (const auto& [name, write] : writes) {
      SCOPED_TRACE(fmt::format("{}: key {} value {}", name, c.key_size, c.value_size));
      const std::string key = sized_key(name.substr(0, 1) + std::to_string(name.size()), c.key_size);
      const std::string value(c.value_size, 'v');
      const grpc::Status written = write(key, value);
      if (!c.refusal.empty()) {
        EXPECT_EQ(written.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(written.error_message(), c.refusal);
        EXPECT_EQ(get(small_key(key)), std::nullopt) << "a refused batch wrote part of itself";
        continue;
      }
      ASSERT_TRUE(written.ok()) << written.error_message();
      if (name.ends_with("put")) {
        EXPECT_EQ(get(key), value);
      }
      // Alone in a page, with the key again as its cursor, it still fits a default client.
      const ScanResponse page = scan(key, "", 1);
      ASSERT_EQ(page.entries_size(), 1);
      EXPECT_EQ(page.next_cursor(), key);
      EXPECT_LE(page.ByteSizeLong(), kDefaultClientBytes);
    }
  }

  // A key written before the limits existed can still be removed.
  DeleteRequest long_key;
  long_key.set_cf(kUserCf);
  long_key.set_key(std::string(kMaxKeyBytes + 1, 'k'));
  EXPECT_TRUE(node().delete_(call_, long_key));
}

TEST_P(AnswerSizes, ScansPageThroughMixedSizesEveryKeyOnceInPagesADefaultClientReads) {
  // Small and large values side by side, on both sides of the shard split at "m".
  const std::size_t sizes[] = {10, 1'200'000, 30, 2'900'000, 5, kMaxValueBytes, 100, 900'000, 0, 2'100'000};
  std::vector<std::pair<std::string, std::string>> stored;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    for (const char side : {'a', 'x'}) {
      stored.emplace_back(fmt::format("{}{:02}", side, i), std::string(sizes[i], static_cast<char>('A' + i)));
    }
  }
  std::sort(stored.begin(), stored.end());
  for (const auto& [key, value] : stored) ASSERT_TRUE(node().put(call_, writing<PutRequest>(key, value)));

  for (const std::uint32_t limit : {0u, 3u, 10000u}) {
    SCOPED_TRACE(fmt::format("limit {}", limit));
    std::vector<std::pair<std::string, std::string>> listed;
    std::string cursor;
    for (int pages = 0; pages < 100; ++pages) {
      const ScanResponse page = scan("", cursor, limit);
      EXPECT_LE(page.entries_size(), limit == 0 ? 100 : limit);
      EXPECT_LE(page.ByteSizeLong(), kDefaultClientBytes);
      EXPECT_TRUE(page.entries_size() == 1 || page.ByteSizeLong() <= kScanPageBytes) << page.ByteSizeLong();
      for (const ScanEntry& entry : page.entries()) listed.emplace_back(entry.key(), entry.value());
      if (!page.has_more()) break;
      ASSERT_GT(page.entries_size(), 0) << "a page that does not move on";
      cursor = page.next_cursor();
    }
    EXPECT_TRUE(listed == stored) << listed.size() << " listed of " << stored.size();
  }
}

// The refusal of a batch whose Raft entry for one shard takes `entry_bytes`.
std::string entry_size_refusal(std::size_t entry_bytes) {
  return fmt::format(
      "batch_write: the entries for one shard take {} bytes as one write, more than the limit of {} bytes; split the "
      "batch",
      entry_bytes, raft::kMaxEntryBytes);
}

TEST_P(AnswerSizes, ABatchIsWrittenUpToTheLargestRaftEntry) {
  const BatchWriteRequest largest = test_support::batch_of_entry_size(kUserCf, "a", raft::kMaxEntryBytes);
  auto written = node().batch_write(call_, largest);
  ASSERT_TRUE(written) << written.error().error_message();
  const WriteEntry& last = largest.entries(largest.entries_size() - 1);
  EXPECT_EQ(get(last.key()), last.value());

  auto refused = node().batch_write(call_, test_support::batch_of_entry_size(kUserCf, "b", raft::kMaxEntryBytes + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error().error_message(), entry_size_refusal(raft::kMaxEntryBytes + 1));
  EXPECT_EQ(get("b000"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, AnswerSizes,
    ::testing::Values(NodeKind{"Standalone", [](const std::filesystem::path& dir) -> std::unique_ptr<Node> {
                                 return std::make_unique<StandaloneNode>(dir);
                               }},
                      NodeKind{"ShardMode", [](const std::filesystem::path& dir) -> std::unique_ptr<Node> {
                                 return std::make_unique<ShardModeNode>(dir);
                               }}),
    [](const ::testing::TestParamInfo<NodeKind>& info) { return info.param.name; });

// A shard-mode node's batch writes in both its forms: batch_write, and batch_write_then, which
// the node serves (its shards open, so that it does not fall back on the other form).
class ShardModeBatchWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string key : {"a-open", "x-open"}) {
      ASSERT_TRUE(node_.handler().put(call_, writing<PutRequest>(key, "v")));
    }
  }

  grpc::Status write(const BatchWriteRequest& request) {
    auto written = node_.handler().batch_write(call_, request);
    return written ? grpc::Status::OK : written.error();
  }
  grpc::Status write_then(const BatchWriteRequest& request) {
    using network::grpc_service::AnyUnaryCompletion;
    std::promise<grpc::Status> answered;
    node_.service().batch_write_then(call_, request,
                                     network::grpc_service::UnaryCompletion<BatchWriteResponse>(
                                         AnyUnaryCompletion([&](network::grpc_service::UnaryAnswer answer, bool) {
                                           answered.set_value(answer ? grpc::Status::OK : answer.error());
                                         })));
    return answered.get_future().get();
  }
  std::string read(const std::string& key) { return read_text(node_.handler().get(call_, get_request(kUserCf, key))); }

  db::testing::TempDir dir_;
  ShardModeNode node_{dir_.path()};
  CallContext call_{{}, "test", {}};
};

TEST_F(ShardModeBatchWrite, APartTooLargeForOneRaftEntryIsRefusedBeforeAnyPartIsWritten) {
  const std::vector<std::pair<std::string, std::function<grpc::Status(const BatchWriteRequest&)>>> forms = {
      {"batch_write", [&](const BatchWriteRequest& r) { return write(r); }},
      {"batch_write_then", [&](const BatchWriteRequest& r) { return write_then(r); }},
  };
  for (const auto& [name, form] : forms) {
    SCOPED_TRACE(name);
    // A small part for the shard above "m" comes first.
    BatchWriteRequest request;
    *request.add_entries() = writing<WriteEntry>("x-small-" + name, "v");
    request.MergeFrom(test_support::batch_of_entry_size(kUserCf, "a-" + name, raft::kMaxEntryBytes + 1));
    const grpc::Status refused = form(request);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error_message(), entry_size_refusal(raft::kMaxEntryBytes + 1));
    EXPECT_EQ(read("x-small-" + name), "(none)");

    // Each shard's part is weighed alone: two that together pass the limit are written.
    BatchWriteRequest two_parts = test_support::batch_of_entry_size(kUserCf, "c-" + name, 17 << 20);
    two_parts.MergeFrom(test_support::batch_of_entry_size(kUserCf, "y-" + name, 17 << 20));
    const grpc::Status written = form(two_parts);
    ASSERT_TRUE(written.ok()) << written.error_message();
    EXPECT_EQ(read("c-" + name + "000").size(), kMaxValueBytes);
    EXPECT_EQ(read("y-" + name + "000").size(), kMaxValueBytes);
  }
}

}  // namespace
}  // namespace zududor::datanode_testing

// A KvService over a database in a temporary directory and a one-member Raft group with its
// WAL there; the family cf_user (1) has a merge operator that appends operands.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "db/db_test_util.h"
#include "network/service/kv_service.h"
#include "raft/node.h"

namespace zududor::datanode_testing {

inline constexpr std::uint32_t kUserCf = 1;

class SoloGroup {
 public:
  explicit SoloGroup(const std::filesystem::path& dir) {
    engine::version::MergeOperatorMap operators{{"cf_user", std::make_shared<db::testing::AppendOperator>()}};
    auto db = db::DBImpl::open_internal(dir, operators, db::testing::small_options());
    EXPECT_TRUE(db) << db.error().to_string();
    raft::RaftConfig config;
    config.wal_path = raft::wal_path_in(dir);
    auto group = raft::RaftNode::create(config, *db);
    EXPECT_TRUE(group) << group.error();
    group->node.spawn(std::move(group->core));
    EXPECT_TRUE(db::testing::wait_until([&] { return group->node.is_leader(); }));
    kv = network::service::KvService::with_raft(*db, group->node);
  }
  ~SoloGroup() {
    kv->raft().close();
    kv->db()->close();
  }
  SoloGroup(const SoloGroup&) = delete;
  SoloGroup& operator=(const SoloGroup&) = delete;

  std::uint64_t applied() const { return kv->raft().status().last_applied; }

  std::shared_ptr<network::service::KvService> kv;
};

}  // namespace zududor::datanode_testing

// KvService over a one-member group: writes are Raft entries, reads and scans see them, the
// node's reserved keys stay out of the client's reach, and a prefix delete goes through Raft.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "db/db_test_util.h"
#include "engine/shard/reserved_keys.h"
#include "db/applied_index.h"
#include "solo_group.h"

namespace zududor::datanode_testing {
namespace {

using engine::wal::WriteBatch;
using engine::shard::FrontEndRecords;

std::vector<std::string> keys_of(const db::ScanResult& page) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : page.entries) keys.push_back(key);
  return keys;
}

TEST(KvServiceTest, EachWriteIsOneRaftEntry) {
  db::testing::TempDir dir;
  SoloGroup group(dir.path());
  auto& kv = *group.kv;
  std::uint64_t applied = group.applied();
  const auto one_entry = [&] {
    const std::uint64_t now = group.applied();
    const bool one = now == applied + 1;
    applied = now;
    return one;
  };
  ASSERT_TRUE(kv.put(kUserCf, "k", "a"));
  EXPECT_TRUE(one_entry());
  ASSERT_TRUE(kv.merge(kUserCf, "k", "b"));
  EXPECT_TRUE(one_entry());
  EXPECT_EQ(kv.get(kUserCf, "k").value(), "a,b");
  ASSERT_TRUE(kv.delete_(kUserCf, "k"));
  EXPECT_TRUE(one_entry());
  EXPECT_EQ(kv.get(kUserCf, "k").value(), std::nullopt);

  WriteBatch batch;
  batch.put_with_ttl(kUserCf, "x", "1", 0);
  batch.put_with_ttl(0, "y", "2", 0);
  ASSERT_TRUE(kv.write(batch));
  EXPECT_TRUE(one_entry());
  EXPECT_EQ(kv.get(0, "y").value(), "2");
  ASSERT_TRUE(kv.write(WriteBatch()));  // an empty batch is an entry too
  EXPECT_TRUE(one_entry());

  // The database holds what the group applied: a write to a family it lacks is refused there.
  const auto unknown = kv.put(77, "k", "v");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Other: Invalid argument: unknown CF");
}

TEST(KvServiceTest, ReservedKeysAreTheNodesOwn) {
  db::testing::TempDir dir;
  SoloGroup group(dir.path());
  auto& kv = *group.kv;
  for (const std::string key : {"_raft/applied_index", "_branch/meta/1", "_causal/next_step_id", "_raft/"}) {
    SCOPED_TRACE(key);
    const std::string refusal = fmt::format("Invalid argument: key \"{}\" is under the reserved prefix \"{}\"", key,
                                            *engine::shard::reserved_prefix_of(key));
    WriteBatch batch;
    batch.put_with_ttl(kUserCf, "fine", "v", 0);
    batch.delete_(kUserCf, key);
    for (const Status& refused : {kv.put(kUserCf, key, "v"), kv.merge(kUserCf, key, "v"), kv.delete_(kUserCf, key),
                                  kv.write(batch)}) {
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().to_string(), refusal);
    }
  }
  EXPECT_EQ(kv.get(kUserCf, "fine").value(), std::nullopt);  // the refused batch wrote nothing

  // The front ends' records under "_redis/" are written here (the data-plane handlers refuse
  // them without the gateway's grant); scans and prefix deletes reach them only when asked to.
  EXPECT_TRUE(kv.put(kUserCf, "_redis/expiry/k", "12345678"));
  EXPECT_EQ(kv.get(kUserCf, "_redis/expiry/k").value(), "12345678");
  EXPECT_TRUE(kv.scan(kUserCf, "_redis/", "", 0).value().entries.empty());
  EXPECT_EQ(keys_of(kv.scan(kUserCf, "_redis/", "", 0, FrontEndRecords::Reachable).value()),
            std::vector<std::string>{"_redis/expiry/k"});
  EXPECT_TRUE(kv.delete_(kUserCf, "_redis/expiry/k"));
  EXPECT_EQ(kv.get(kUserCf, "_redis/expiry/k").value(), std::nullopt);

  // Keys that only resemble a reserved prefix are the client's.
  for (const std::string key : {"_raft", "_rafts/x", "raft/x", "_Raft/x", "_redis"}) {
    EXPECT_TRUE(kv.put(kUserCf, key, "v")) << key;
  }

  // The node's own writer gets in; client scans and prefix deletes pass over its keys and the
  // applied-index record of every family written through Raft.
  WriteBatch own;
  own.put_with_ttl(kUserCf, "_redis/expiry/a", "1", 0);
  own.put_with_ttl(kUserCf, "_branch/index", "2", 0);
  ASSERT_TRUE(kv.write_trusted(own));
  // Readable, not writable.
  EXPECT_EQ(kv.get(kUserCf, "_redis/expiry/a").value(), "1");
  EXPECT_EQ(kv.get(kUserCf, db::kAppliedIndexKey).value()->size(), 8u);
  const std::vector<std::string> client_keys{"_Raft/x", "_raft", "_rafts/x", "_redis", "raft/x"};
  EXPECT_EQ(keys_of(kv.scan(kUserCf, "", "", 0).value()), client_keys);
  EXPECT_TRUE(kv.scan(kUserCf, "_raft/", "", 0).value().entries.empty());
  EXPECT_TRUE(kv.scan(kUserCf, "_redis/", "", 0).value().entries.empty());
  // Pages stay full and continue correctly across hidden keys.
  db::ScanResult first = kv.scan(kUserCf, "_", "", 2).value();
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"_Raft/x", "_raft"}));
  EXPECT_EQ(first.next_cursor, "_raft");
  db::ScanResult second = kv.scan(kUserCf, "_", first.next_cursor, 2).value();
  EXPECT_EQ(keys_of(second), (std::vector<std::string>{"_rafts/x", "_redis"}));
  db::ScanResult last = kv.scan(kUserCf, "_", second.next_cursor, 2).value();
  EXPECT_TRUE(last.entries.empty());
  EXPECT_EQ(last.next_cursor, "");

  // Reachable front-end records open "_redis/" alone.
  EXPECT_EQ(keys_of(kv.scan(kUserCf, "_", "", 0, FrontEndRecords::Reachable).value()),
            (std::vector<std::string>{"_Raft/x", "_raft", "_rafts/x", "_redis", "_redis/expiry/a"}));
  EXPECT_TRUE(kv.scan(kUserCf, "_branch/", "", 0, FrontEndRecords::Reachable).value().entries.empty());
  EXPECT_EQ(kv.delete_by_prefix(kUserCf, "_branch/", FrontEndRecords::Reachable).value(), 0u);

  EXPECT_EQ(kv.delete_by_prefix(kUserCf, "_").value(), 4u);
  EXPECT_EQ(kv.delete_by_prefix(kUserCf, "_redis/").value(), 0u);
  EXPECT_EQ(kv.db()->get(kUserCf, "_redis/expiry/a").value(), "1");
  EXPECT_EQ(kv.delete_by_prefix(kUserCf, "_redis/", FrontEndRecords::Reachable).value(), 1u);
  EXPECT_EQ(kv.db()->get(kUserCf, "_redis/expiry/a").value(), std::nullopt);
  EXPECT_EQ(kv.db()->get(kUserCf, "_branch/index").value(), "2");
  EXPECT_TRUE(kv.db()->get(kUserCf, db::kAppliedIndexKey).value());
  EXPECT_EQ(keys_of(kv.scan(kUserCf, "", "", 0).value()), std::vector<std::string>{"raft/x"});
}

// A protected family takes the node's own writes only: every client write path refuses it
// before anything is proposed, and reads of it are answered.
TEST(KvServiceTest, ProtectedFamiliesTakeNoClientWrite) {
  db::testing::TempDir dir;
  SoloGroup group(dir.path());
  auto& kv = *group.kv;
  const std::uint32_t own = kv.db()->create_column_family("own", nullptr).value()->id();
  kv.protect_families({own});
  WriteBatch own_write;
  own_write.put_with_ttl(own, "k", "record", 0);
  ASSERT_TRUE(kv.write_trusted(own_write));

  const std::uint64_t applied = group.applied();
  WriteBatch batch;
  batch.put_with_ttl(kUserCf, "fine", "v", 0);
  batch.delete_(own, "k");
  std::promise<Status> then;
  kv.write_then(batch, [&](Status written) { then.set_value(std::move(written)); });
  const auto prefix_deleted = kv.delete_by_prefix(own, "k");
  const Status prefix_delete = prefix_deleted ? Status() : fail(prefix_deleted.error());
  for (const Status& refused : {kv.put(own, "k", "v"), kv.merge(own, "k", "v"), kv.delete_(own, "k"), kv.write(batch),
                                then.get_future().get(), prefix_delete}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), fmt::format("Invalid argument: column family {} holds the agent's own records", own));
  }
  EXPECT_EQ(group.applied(), applied) << "nothing was proposed";
  EXPECT_EQ(kv.get(own, "k").value(), "record");
  EXPECT_EQ(kv.get(kUserCf, "fine").value(), std::nullopt);
}

TEST(KvServiceTest, ScanPages) {
  db::testing::TempDir dir;
  SoloGroup group(dir.path());
  auto& kv = *group.kv;
  WriteBatch batch;
  for (int i = 0; i < 150; ++i) batch.put_with_ttl(kUserCf, fmt::format("p/{:03}", i), "v", 0);
  ASSERT_TRUE(kv.write(batch));

  const db::ScanResult default_page = kv.scan(kUserCf, "p/", "", 0).value();
  EXPECT_EQ(default_page.entries.size(), 100u);
  EXPECT_EQ(default_page.next_cursor, "p/099");
  const db::ScanResult rest = kv.scan(kUserCf, "p/", default_page.next_cursor, 0).value();
  EXPECT_EQ(rest.entries.size(), 50u);
  EXPECT_EQ(rest.next_cursor, "");
  // A page that ends exactly at the last key still names it; the next one is empty.
  const db::ScanResult exact = kv.scan(kUserCf, "p/", "p/099", 50).value();
  EXPECT_EQ(exact.next_cursor, "p/149");
  const db::ScanResult after = kv.scan(kUserCf, "p/", exact.next_cursor, 50).value();
  EXPECT_TRUE(after.entries.empty());
  EXPECT_EQ(after.next_cursor, "");
}

TEST(KvServiceTest, PrefixDeleteProposesBatches) {
  db::testing::TempDir dir;
  SoloGroup group(dir.path());
  auto& kv = *group.kv;
  WriteBatch batch;
  for (int i = 0; i < 2500; ++i) batch.put_with_ttl(kUserCf, fmt::format("d/{:04}", i), "v", 0);
  batch.put_with_ttl(kUserCf, "e/keep", "v", 0);
  ASSERT_TRUE(kv.write(batch));

  const auto empty = kv.delete_by_prefix(kUserCf, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "Other: delete_by_prefix: prefix must be non-empty");

  const std::uint64_t before = group.applied();
  EXPECT_EQ(kv.delete_by_prefix(kUserCf, "d/").value(), 2500u);
  // Three batches of at most 1000 deletes; the read barrier before them writes nothing.
  EXPECT_EQ(group.applied(), before + 3);
  EXPECT_TRUE(kv.scan(kUserCf, "d/", "", 0).value().entries.empty());
  EXPECT_EQ(kv.get(kUserCf, "e/keep").value(), "v");
  EXPECT_EQ(kv.delete_by_prefix(kUserCf, "d/").value(), 0u);
  EXPECT_EQ(kv.delete_by_prefix(42, "d/").value(), 0u);  // a family the database lacks holds nothing
}

// The deletes are Raft entries in the group's WAL: a restarted member still lacks the keys,
// though nothing was flushed.
TEST(KvServiceTest, PrefixDeleteSurvivesRestart) {
  db::testing::TempDir dir;
  {
    SoloGroup group(dir.path());
    ASSERT_TRUE(group.kv->put(kUserCf, "gone/1", "v"));
    ASSERT_TRUE(group.kv->put(kUserCf, "kept", "v"));
    ASSERT_EQ(group.kv->delete_by_prefix(kUserCf, "gone/").value(), 1u);
    group.kv->raft().close();
    group.kv->db()->close();  // no flush: the memtable is lost, the Raft log is not
  }
  SoloGroup reopened(dir.path());
  EXPECT_TRUE(db::testing::wait_until([&] { return reopened.kv->get(kUserCf, "kept").value().has_value(); }));
  EXPECT_EQ(reopened.kv->get(kUserCf, "gone/1").value(), std::nullopt);
}

}  // namespace
}  // namespace zududor::datanode_testing

/*
 * Drives branches through fork, read, write, merge and discard, and checks both what the manager
 * answers and which bytes it leaves in the database. A read walks from the branch through its
 * parents to the main data, which goes by id 0; a merge copies the branch's own writes into the
 * main data and then stores the new status. Branch data sits in column family 1 beside the main
 * keys of that family, while the index and the branch records sit in family 0. Tests reopen the
 * database and the manager together, in a fixed order, to see what was stored rather than
 * remembered. The last two tests run forks and writes from several threads at once.
 */
#include "agent/fork/fork_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "agent/agent_test_util.h"
#include "agent/fork/branch_keys.h"
#include "agent/prefix_scan.h"
#include "raft/entry_kind.h"
#include "raft/limits.h"
#include "util/clock.h"
#include "util/coding.h"

namespace zududor::agent::fork {
namespace {

using db::WriteNotifications;
using engine::wal::BatchOpKind;
using engine::wal::WriteBatch;
using testing::error_of;
using testing::must;

// Holds the stored branch writes and is also the family most tests use for main data, so a stored
// branch key and a main key can sit side by side here. The "_branch/data/" prefix tells them
// apart.
constexpr std::uint32_t kBranchCf = 1;
constexpr std::size_t kMiB = 1 << 20;

// Builds expected keys and index bytes by hand, so the tests pin the stored layout. be64(1) is
// seven zero bytes and then 01; with the high byte first, ids sort in byte order as they do in
// number.
std::string be64(std::uint64_t v) {
  std::string out;
  coding::put_fixed64_be(out, v);
  return out;
}

// The bytes a merge's operations take in its write, and the size of the Raft entry they make.
std::uint64_t put_bytes(std::size_t key, std::size_t value) {
  return engine::wal::wire_op_bytes(BatchOpKind::Put, key, value);
}
// A deletion carries a key but no value, so its value length is given as 0.
std::uint64_t delete_bytes(std::size_t key) { return engine::wal::wire_op_bytes(BatchOpKind::Delete, key, 0); }
// Takes the sum over all operations of a merge, because the batch and the entry around them are
// counted once and not per operation.
std::uint64_t entry_bytes(std::uint64_t op_bytes) {
  return raft::batch_entry_size(engine::wal::wire_batch_bytes(op_bytes));
}

// Gives each test its own database and a manager over it. Tests compare two views: read() goes
// through the manager, main_data() goes straight to the database.
class ForkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { open_manager(); }
  // The manager writes as through a Raft group: each batch encoded as one entry, refused when
  // larger than an entry may be.
  void open_manager() {
    // The new manager is opened before the assignment lets go of the old one, so a test that calls
    // this without a reset briefly has two managers on one database.
    forks_ = must(ForkManager::open(db_.db(), kBranchCf, [db = db_.db()](WriteBatch batch) -> Status {
      // The encoded bytes serve only to measure the entry and are then dropped. The comparison is
      // strict: an entry of exactly kMaxEntryBytes goes through, which the merge size test depends
      // on.
      if (const std::size_t entry = raft::encode_batch_entry(batch).size(); entry > raft::kMaxEntryBytes) {
        return fail(DBError::other(fmt::format("raft entry of {} bytes exceeds the limit", entry)));
      }
      return db->write(std::move(batch));
    }));
  }
  // The manager goes first, since it works on the database being reopened, and a new one is opened
  // last. What the tests see afterwards therefore comes from stored records and not from the old
  // manager's memory.
  void restart() {
    forks_.reset();
    db_.reopen();
    open_manager();
  }
  // Keeps the order of restart() but reopens without the final flush, so a test can tell what an
  // operation had made durable by the time it returned.
  void restart_unflushed() {
    forks_.reset();
    db_.reopen_unflushed();
    open_manager();
  }

  // For reads that should succeed: nullopt means that the key is absent or deleted as seen from
  // the branch. Tests that expect an error call branch_get themselves.
  std::optional<std::string> read(std::uint64_t branch, std::uint32_t cf, std::string_view key) {
    return must(forks_->branch_get(branch, cf, key));
  }
  // Reads past the manager, so it also shows the manager's own records and the stored form of
  // branch writes.
  std::optional<std::string> main_data(std::uint32_t cf, std::string_view key) { return must(db_->get(cf, key)); }
  BranchMeta meta_of(std::uint64_t id) {
    for (const BranchMeta& m : forks_->list_branches()) {
      if (m.id == id) return m;
    }
    // An unlisted id ends the test here, so a lost branch can't pass as one with default fields.
    throw std::runtime_error("branch not listed");
  }
  // Counts stored keys, not writes: a key written three times counts once, and a deletion counts
  // too because it is stored as a record of its own. The prefix has no column family in it, so the
  // branch's keys of all families are counted.
  std::size_t stored_keys_of(std::uint64_t branch) {
    std::size_t n = 0;
    must(for_each_with_prefix(*db_.db(), kBranchCf, branch_data_prefix(branch),
                              [&](std::string_view, std::string_view) -> Status {
                                ++n;
                                return {};
                              }));
    return n;
  }

  // Declared before forks_, so it is destroyed after it: the manager is gone before its database.
  testing::TestDb db_;
  std::unique_ptr<ForkManager> forks_;
};

TEST_F(ForkManagerTest, ForksFromAnEmptyDatabaseAndStoresTheRecords) {
  EXPECT_TRUE(forks_->list_branches().empty());
  must(db_->put(1, "x", "1"));
  // Taken before the fork, whose own records move the sequence on. The branch must carry the
  // number from before those writes.
  const std::uint64_t seq = db_->last_sequence();
  // The two clock readings bracket the forks, so created_at can be checked without knowing its
  // exact value.
  const std::uint64_t before = util::now_millis();
  EXPECT_EQ(must(forks_->fork_from(0, "first")), 1u);
  EXPECT_EQ(must(forks_->fork_from(1, "")), 2u);
  const std::uint64_t after = util::now_millis();

  const std::vector<BranchMeta> list = forks_->list_branches();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 1u);
  EXPECT_EQ(list[0].parent_id, 0u);
  EXPECT_EQ(list[0].parent_snapshot_seq, seq);
  EXPECT_GE(list[0].created_at, before);
  EXPECT_LE(list[0].created_at, after);
  EXPECT_EQ(list[0].status, BranchStatus::Active);
  EXPECT_EQ(list[0].label, "first");
  EXPECT_EQ(list[1].parent_id, 1u);
  EXPECT_EQ(list[1].label, "");

  // The index is the ids in fork order, 8 bytes each with nothing between them: 16 bytes for two
  // branches.
  EXPECT_EQ(main_data(0, "_branch/index"), be64(1) + be64(2));
  EXPECT_EQ(main_data(0, "_branch/meta/" + be64(1)), to_json(list[0]));
  EXPECT_EQ(main_data(0, "_branch/meta/" + be64(2)), to_json(list[1]));
}

// Covers unknown ids and both final statuses. Id 0 is accepted as the parent of a fork but is no
// branch itself, so writing to it or verifying it answers "not found".
TEST_F(ForkManagerTest, RefusalsNameTheBranchAndItsStatus) {
  ASSERT_EQ(must(forks_->fork_from(0, "merged")), 1u);
  ASSERT_EQ(must(forks_->fork_from(0, "discarded")), 2u);
  must(forks_->merge_branch(1));
  must(forks_->discard_branch(2));

  struct Case {
    std::string outcome;
    std::string_view expected;
  };
  // The calls run while this array is being filled, from top to bottom. Each of them is refused,
  // so none changes what the next one meets.
  const Case cases[] = {
      {error_of(forks_->fork_from(99, "")), R"(InvalidArgument("parent branch 99 not found"))"},
      {error_of(forks_->fork_from(1, "")), R"(InvalidArgument("parent branch 1 is not active"))"},
      {error_of(forks_->fork_from(2, "")), R"(InvalidArgument("parent branch 2 is not active"))"},
      {error_of(forks_->branch_put(0, 1, "k", "v")), R"(InvalidArgument("branch 0 not found"))"},
      {error_of(forks_->branch_put(1, 1, "k", "v")), R"(InvalidArgument("branch 1 is Merged, not Active"))"},
      {error_of(forks_->branch_delete(2, 1, "k")), R"(InvalidArgument("branch 2 is Discarded, not Active"))"},
      {error_of(forks_->merge_branch(1)), R"(InvalidArgument("branch 1 is Merged, not Active"))"},
      {error_of(forks_->discard_branch(1)), R"(InvalidArgument("branch 1 is Merged, not Active"))"},
      {error_of(forks_->merge_branch(2)), R"(InvalidArgument("branch 2 is Discarded, not Active"))"},
      {error_of(forks_->merge_branch(7)), R"(InvalidArgument("branch 7 not found"))"},
      {error_of(forks_->verify_active(2)), R"(InvalidArgument("branch 2 is Discarded, not Active"))"},
      {error_of(forks_->verify_active(0)), R"(InvalidArgument("branch 0 not found"))"},
      {error_of(forks_->update_status(9, BranchStatus::Merged)), R"(InvalidArgument("branch 9 not found"))"},
      {error_of(forks_->branch_get(9, 1, "k")), R"(InvalidArgument("branch 9 not found"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.outcome, c.expected);
  // A refused fork spends no id; merged and discarded branches stay listed.
  EXPECT_EQ(must(forks_->fork_from(0, "")), 3u);
  EXPECT_EQ(meta_of(1).status, BranchStatus::Merged);
  EXPECT_EQ(meta_of(2).status, BranchStatus::Discarded);
}

TEST_F(ForkManagerTest, ReadsFallThroughToAncestorsAndMainData) {
  must(db_->put(1, "k", "main"));
  must(db_->put(0, "k", "system"));
  const std::uint64_t parent = must(forks_->fork_from(0, "parent"));
  const std::uint64_t child = must(forks_->fork_from(parent, "child"));

  EXPECT_EQ(read(child, 1, "k"), "main");
  EXPECT_EQ(read(0, 1, "k"), "main");
  // The fork recorded a sequence number, but reads do not stop at it: a main key written after the
  // fork shows through as long as no branch on the way has its own value.
  must(db_->put(1, "later", "L"));
  EXPECT_EQ(read(child, 1, "later"), "L") << "main data changed after the fork reads through";

  // The parent is written after the child was forked from it, and the child sees that as well.
  must(forks_->branch_put(parent, 1, "k", "parent"));
  EXPECT_EQ(read(child, 1, "k"), "parent");
  EXPECT_EQ(read(child, 0, "k"), "system") << "equal key bytes in another column family are another key";
  must(forks_->branch_put(child, 1, "k", "child"));
  EXPECT_EQ(read(child, 1, "k"), "child");
  EXPECT_EQ(read(parent, 1, "k"), "parent");
  EXPECT_EQ(read(0, 1, "k"), "main");
  EXPECT_EQ(read(child, 1, "absent"), std::nullopt);

  // The database's own error is captured and compared, so the test asks for the same error from
  // both paths and not for a certain wording. The child holds nothing under the key, so its read
  // walks down to the main data before failing.
  const std::string unknown_cf = db_->get(99, "k").error().debug();
  EXPECT_EQ(error_of(forks_->branch_get(0, 99, "k")), unknown_cf);
  EXPECT_EQ(error_of(forks_->branch_get(child, 99, "k")), unknown_cf);
}

// A stored branch value starts with a marker byte: 00 followed by the value, or 01 alone for a
// deletion. That keeps the empty value (stored as 00), a deletion (01) and a value of ff bytes (00
// ff) apart.
TEST_F(ForkManagerTest, ADeletionIsNeverMistakenForAValue) {
  for (const char* key : {"ff", "gone", "empty"}) must(db_->put(1, key, "main"));
  const std::uint64_t branch = must(forks_->fork_from(0, ""));
  must(forks_->branch_put(branch, 1, "ff", "\xff"));
  must(forks_->branch_put(branch, 1, "ffff", "\xff\xff"));
  must(forks_->branch_put(branch, 1, "empty", ""));
  must(forks_->branch_delete(branch, 1, "gone"));
  // The main data has no such key. The deletion is accepted all the same, and merging it later
  // leaves the key absent.
  must(forks_->branch_delete(branch, 1, "never"));
  restart();

  EXPECT_EQ(read(branch, 1, "ff"), "\xff");
  EXPECT_EQ(read(branch, 1, "ffff"), "\xff\xff");
  EXPECT_EQ(read(branch, 1, "empty"), "");
  EXPECT_EQ(read(branch, 1, "gone"), std::nullopt);
  const std::uint64_t child = must(forks_->fork_from(branch, ""));
  EXPECT_EQ(read(child, 1, "gone"), std::nullopt) << "a deletion hides the key from descendants too";
  // The stored key is the prefix, the 8-byte branch id, the 4-byte column family and then the
  // user's key. The length 4 is given because the literal begins with zero bytes and would
  // otherwise end at the first one.
  const std::string data_key = "_branch/data/" + be64(branch) + std::string("\0\0\0\x01", 4);
  EXPECT_EQ(main_data(kBranchCf, data_key + "ff"), std::string("\x00\xff", 2));
  EXPECT_EQ(main_data(kBranchCf, data_key + "gone"), "\x01");

  must(forks_->merge_branch(branch));
  EXPECT_EQ(main_data(1, "ff"), "\xff");
  EXPECT_EQ(main_data(1, "ffff"), "\xff\xff");
  EXPECT_EQ(main_data(1, "empty"), "");
  EXPECT_EQ(main_data(1, "gone"), std::nullopt);
  EXPECT_EQ(main_data(1, "never"), std::nullopt);

  // Bytes this manager did not write under a branch key are reported, not guessed at.
  must(db_->put(kBranchCf, branch_data_key(child, 1, "raw"), "\xff"));
  // The planted ff is neither marker, so the read and the merge both report it. The merge fails
  // before anything changes, and the branch stays Active.
  EXPECT_EQ(error_of(forks_->branch_get(child, 1, "raw")),
            R"(Corruption("malformed value on branch 2 in column family 1"))");
  EXPECT_EQ(error_of(forks_->merge_branch(child)), R"(Corruption("malformed entry of branch 2 in column family 1"))");
  EXPECT_EQ(meta_of(child).status, BranchStatus::Active);
}

// Counts the main data as a level. chain[63] passes 64 branches and finds the main data at level
// 65; from chain[64] the main data would be level 66, which is refused.
TEST_F(ForkManagerTest, ReadThroughStopsAfterSixtyFiveLevels) {
  must(db_->put(1, "k", "main"));
  std::vector<std::uint64_t> chain;  // chain[i] has i + 1 branches on its way to the main data
  std::uint64_t parent = 0;
  for (int i = 0; i < 66; ++i) chain.push_back(parent = must(forks_->fork_from(parent, "")));

  EXPECT_EQ(read(chain[63], 1, "k"), "main");
  EXPECT_EQ(error_of(forks_->branch_get(chain[64], 1, "k")), R"(Other("branch chain too deep"))");
  // From chain[64] this branch is level 65 and still within reach; from chain[65] it is level 66.
  must(forks_->branch_put(chain[0], 1, "k", "root"));
  EXPECT_EQ(read(chain[64], 1, "k"), "root") << "the 65th level is still read";
  EXPECT_EQ(error_of(forks_->branch_get(chain[65], 1, "k")), R"(Other("branch chain too deep"))");
  // A value found at the first level ends the walk, so the depth of the chain does not matter
  // here.
  must(forks_->branch_put(chain[65], 1, "k", "own"));
  EXPECT_EQ(read(chain[65], 1, "k"), "own");
}

TEST_F(ForkManagerTest, MergeCopiesTheBranchInOneWriteThenMarksItMerged) {
  must(db_->put(1, "p", "main"));
  const std::uint64_t parent = must(forks_->fork_from(0, ""));
  must(forks_->branch_put(parent, 1, "p", "parent"));
  const std::uint64_t child = must(forks_->fork_from(parent, ""));
  // Only the last value is kept under the branch key, so the merge below carries one put of "k",
  // with v3.
  for (const char* v : {"v1", "v2", "v3"}) must(forks_->branch_put(child, 1, "k", v));
  must(forks_->branch_put(child, 0, "s", "system"));
  must(forks_->branch_put(child, 1, "p", "child"));
  const std::uint64_t empty = must(forks_->fork_from(0, ""));

  // Subscribed after the setup, so the first notifications received are those of the merge.
  auto rx = db_->subscribe_writes();
  must(forks_->merge_branch(child));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  // The keys come in the order of their stored branch keys, where the column family stands before
  // the user's key: "s" of family 0, then "k" and "p" of family 1.
  EXPECT_EQ(*got, (WriteNotifications{{"s", 0, false}, {"k", 1, false}, {"p", 1, false}})) << "each key once";
  got = rx.try_recv();
  ASSERT_TRUE(got);
  // The status is a second write. If it came first, a stop between the two would leave a branch
  // marked Merged whose data was not copied.
  EXPECT_EQ(*got, (WriteNotifications{{branch_meta_key(child), 0, false}})) << "the record after the data";
  EXPECT_FALSE(rx.try_recv());

  EXPECT_EQ(main_data(1, "k"), "v3");
  EXPECT_EQ(main_data(0, "s"), "system");
  EXPECT_EQ(main_data(1, "p"), "child") << "the target is the main data, not the parent";
  // The main data now holds "child", but the parent's own value still comes first on its reads.
  EXPECT_EQ(read(parent, 1, "p"), "parent");
  EXPECT_EQ(read(child, 1, "k"), "v3") << "a merged branch still reads its own values";
  EXPECT_EQ(meta_of(child).status, BranchStatus::Merged);

  must(forks_->merge_branch(empty));
  // With nothing to copy there is no data write at all, just the record.
  got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (WriteNotifications{{branch_meta_key(empty), 0, false}}));
  EXPECT_EQ(meta_of(empty).status, BranchStatus::Merged);
}

TEST_F(ForkManagerTest, MergeAfterARestartCopiesWhatWasWrittenBeforeIt) {
  must(db_->put(1, "doomed", "main"));
  const std::uint64_t branch = must(forks_->fork_from(0, "kept"));
  must(forks_->branch_put(branch, 1, "before", "1"));
  must(forks_->branch_delete(branch, 1, "doomed"));
  const std::uint64_t discarded = must(forks_->fork_from(0, ""));
  must(forks_->discard_branch(discarded));
  restart();

  // Discarded branches are loaded again too; their records stay in the database.
  EXPECT_EQ(forks_->list_branches().size(), 2u);
  EXPECT_EQ(meta_of(discarded).status, BranchStatus::Discarded);
  EXPECT_EQ(read(branch, 1, "before"), "1");
  // Written by the new manager, while "before" was written by the old one. The merge has to find
  // both, so it can't work from what one manager remembers writing.
  must(forks_->branch_put(branch, 1, "after", "2"));
  must(forks_->merge_branch(branch));
  restart();

  EXPECT_EQ(meta_of(branch).status, BranchStatus::Merged);
  EXPECT_EQ(meta_of(branch).label, "kept");
  EXPECT_EQ(main_data(1, "before"), "1");
  EXPECT_EQ(main_data(1, "after"), "2");
  EXPECT_EQ(main_data(1, "doomed"), std::nullopt);
  EXPECT_EQ(must(forks_->fork_from(0, "")), 3u);
}

// The database keeps only what its flushes wrote across a kill; every fork, merge and discard
// that returned is among it, the merged data with its Merged record.
TEST_F(ForkManagerTest, ReturnedOperationsSurviveARestartWithoutAFinalFlush) {
  const std::uint64_t merged = must(forks_->fork_from(0, "merged"));
  must(forks_->branch_put(merged, 1, "k", "v"));
  must(forks_->branch_put(merged, 0, "s", "w"));
  must(forks_->merge_branch(merged));
  const std::uint64_t discarded = must(forks_->fork_from(0, ""));
  must(forks_->discard_branch(discarded));
  const std::uint64_t active = must(forks_->fork_from(0, "active"));
  const std::uint64_t changed = must(forks_->fork_from(active, ""));
  // A status set directly must be as durable as one set by a merge or a discard.
  must(forks_->update_status(changed, BranchStatus::Discarded));
  restart_unflushed();

  EXPECT_EQ(meta_of(merged).status, BranchStatus::Merged);
  EXPECT_EQ(meta_of(discarded).status, BranchStatus::Discarded);
  EXPECT_EQ(meta_of(active).status, BranchStatus::Active);
  EXPECT_EQ(meta_of(active).label, "active");
  EXPECT_EQ(meta_of(changed).status, BranchStatus::Discarded);
  EXPECT_EQ(main_data(1, "k"), "v");
  EXPECT_EQ(main_data(0, "s"), "w");
  // The four forks took ids 1 to 4, so the next is 5: the count, too, is recovered without the
  // final flush.
  EXPECT_EQ(must(forks_->fork_from(0, "")), changed + 1);
}

TEST_F(ForkManagerTest, AFailedMergeChangesNothing) {
  // The family exists while the branch is written, so the put is accepted. Dropping it afterwards
  // leaves the merge with an operation that the database refuses.
  const std::uint32_t extra = must(db_->create_column_family("extra", nullptr))->id();
  const std::uint64_t branch = must(forks_->fork_from(0, ""));
  must(forks_->branch_put(branch, 1, "k", "v"));
  must(forks_->branch_put(branch, extra, "k", "x"));
  must(db_->drop_column_family(extra));

  EXPECT_EQ(error_of(forks_->merge_branch(branch)), R"(InvalidArgument("unknown CF"))");
  EXPECT_EQ(meta_of(branch).status, BranchStatus::Active);
  // "k" of family 1 was valid by itself, but it shares one write with the refused operation, so it
  // is not applied either.
  EXPECT_EQ(main_data(1, "k"), std::nullopt);
  must(forks_->branch_put(branch, 1, "k", "still writable"));
  restart();
  EXPECT_EQ(meta_of(branch).status, BranchStatus::Active);
  EXPECT_EQ(read(branch, 1, "k"), "still writable");
}

// A write the main data could never take is refused when it is made: taken, it would fail
// every later merge of its branch.
TEST_F(ForkManagerTest, WritesToAFamilyTheDatabaseLacksAreRefusedAndTheBranchStillMerges) {
  const std::uint64_t branch = must(forks_->fork_from(0, ""));
  EXPECT_EQ(error_of(forks_->branch_put(branch, 77, "k", "v")), R"(UnknownColumnFamily("77"))");
  EXPECT_EQ(error_of(forks_->branch_delete(branch, 77, "k")), R"(UnknownColumnFamily("77"))");
  // The refusal comes before anything is stored, which is what lets the merge below succeed.
  EXPECT_EQ(stored_keys_of(branch), 0u);
  must(forks_->branch_put(branch, 1, "k", "v"));
  must(forks_->merge_branch(branch));
  EXPECT_EQ(main_data(1, "k"), "v");
}

// A merge goes as one Raft entry: a branch whose copy would be larger than an entry may be is
// refused whole and stays Active, and merges once a smaller value is written over a large one.
// The fixture's writer refuses what a Raft group would, so the merge that goes is one that fits.
TEST_F(ForkManagerTest, ABranchTooLargeToMergeIsRefusedAndStaysActive) {
  const std::uint64_t branch = must(forks_->fork_from(0, ""));
  must(forks_->branch_put(branch, 1, "a", std::string(16 * kMiB, 'a')));
  must(forks_->branch_delete(branch, 1, "d"));
  // The value at "b" that brings the merge's entry to exactly the limit.
  const std::size_t room =
      raft::kMaxEntryBytes - entry_bytes(put_bytes(1, 16 * kMiB) + delete_bytes(1) + put_bytes(1, 0));
  // room is what remains of the limit after the put of "a", the deletion of "d" and a put of "b"
  // with an empty value. One byte more makes the entry kMaxEntryBytes + 1, the size named in the
  // error.
  must(forks_->branch_put(branch, 1, "b", std::string(room + 1, 'b')));
  EXPECT_EQ(error_of(forks_->merge_branch(branch)),
            fmt::format(R"(InvalidArgument("branch {} takes {} bytes to merge, more than the limit of {} bytes of )"
                        R"(one write; discard it or write smaller values over its largest ones"))",
                        branch, raft::kMaxEntryBytes + 1, raft::kMaxEntryBytes));
  EXPECT_EQ(meta_of(branch).status, BranchStatus::Active);
  EXPECT_EQ(main_data(1, "a"), std::nullopt);

  // Replaces the stored value of "b", so the branch shrinks by one byte and its entry is exactly
  // at the limit, which is still allowed.
  must(forks_->branch_put(branch, 1, "b", std::string(room, 'b')));
  must(forks_->merge_branch(branch));
  EXPECT_EQ(meta_of(branch).status, BranchStatus::Merged);
  EXPECT_EQ(main_data(1, "a")->size(), 16 * kMiB);
  EXPECT_EQ(main_data(1, "b")->size(), room);
}

TEST_F(ForkManagerTest, AFailedStatusWriteLeavesTheBranchActive) {
  const std::uint64_t branch = must(forks_->fork_from(0, ""));
  // The fork's records are in family 0; they are flushed before the close because the restart at
  // the end reads them back.
  must(db_->flush(0));
  db_->close();
  const std::string closed = R"(Other("database is closed"))";
  EXPECT_EQ(error_of(forks_->discard_branch(branch)), closed);
  EXPECT_EQ(error_of(forks_->merge_branch(branch)), closed);
  EXPECT_EQ(error_of(forks_->update_status(branch, BranchStatus::Merged)), closed);
  // The list still answers with the database closed, so this is the manager's memory. It must not
  // run ahead of the disk: a status that could not be stored is not taken on, and the branch stays
  // usable after the reopen.
  EXPECT_EQ(meta_of(branch).status, BranchStatus::Active);
  EXPECT_TRUE(forks_->verify_active(branch));
  restart();
  EXPECT_EQ(meta_of(branch).status, BranchStatus::Active);
}

TEST_F(ForkManagerTest, OpenSkipsBadRecordsAndNeverReissuesAnId) {
  const auto record = [](std::uint64_t id, std::uint64_t parent) {
    return to_json(BranchMeta{id, parent, 4, 5, BranchStatus::Active, "l" + std::to_string(id)});
  };
  // Index: 1 (good), 2 (no record), 3 (not JSON), 7 (parent 5 has no record), a torn tail.
  // Record 9 exists without an index entry.
  must(db_->put(0, "_branch/index", be64(1) + be64(2) + be64(3) + be64(7) + "xyz"));
  must(db_->put(0, branch_meta_key(1), record(1, 0)));
  must(db_->put(0, branch_meta_key(3), "not json"));
  must(db_->put(0, branch_meta_key(7), record(7, 5)));
  must(db_->put(0, branch_meta_key(9), record(9, 0)));
  must(db_->put(1, "k", "main"));
  // The manager opened by SetUp saw an empty database; this one loads the planted records in its
  // place.
  open_manager();

  std::vector<std::uint64_t> ids;
  for (const BranchMeta& m : forks_->list_branches()) ids.push_back(m.id);
  // 2 and 3 are skipped without failing the open, and 9 is not listed because the index lacks it.
  // 7 is kept although its parent is unknown.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 7}));
  EXPECT_EQ(meta_of(7).label, "l7");
  EXPECT_EQ(read(1, 1, "k"), "main");
  // The read finds nothing on 7 and goes on to parent 5, which fails it. Once 7 has its own value,
  // the read ends before reaching the parent.
  EXPECT_EQ(error_of(forks_->branch_get(7, 1, "k")), R"(InvalidArgument("branch 5 not found"))");
  must(forks_->branch_put(7, 1, "k", "own"));
  EXPECT_EQ(read(7, 1, "k"), "own");

  // The next id must clear both the index, whose highest is 7, and the stored records, whose
  // highest is 9; taking 8 now would lead to 9 being issued over an existing record.
  EXPECT_EQ(must(forks_->fork_from(0, "")), 10u) << "above the stored record 9";
  // The rewritten index drops the 3 torn bytes, so the new id starts on an 8-byte boundary. Ids 2
  // and 3 stay in it although they have no usable record, and 9 is not added.
  EXPECT_EQ(main_data(0, "_branch/index"), be64(1) + be64(2) + be64(3) + be64(7) + be64(10));
}

TEST_F(ForkManagerTest, ConcurrentForksKeepEveryIdAcrossARestart) {
  constexpr int kThreads = 8;
  constexpr int kForks = 500;
  // Sized before the threads start, so each thread appends to its own list and no lock is needed.
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kForks; ++i) {
        auto id = forks_->fork_from(0, "t" + std::to_string(t));
        EXPECT_TRUE(id) << id.error().debug();
        if (id) ids[t].push_back(*id);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::uint64_t> handed_out;
  for (const auto& list : ids) handed_out.insert(list.begin(), list.end());
  // A set drops duplicates, so an id handed out twice would make it smaller than 8 * 500 = 4000.
  // With the highest id also 4000 and ids counting from 1, there are no gaps.
  ASSERT_EQ(handed_out.size(), std::size_t{kThreads * kForks}) << "ids are unique";
  EXPECT_EQ(*handed_out.rbegin(), std::uint64_t{kThreads * kForks});

  restart();
  std::set<std::uint64_t> listed;
  for (const BranchMeta& m : forks_->list_branches()) listed.insert(m.id);
  EXPECT_EQ(listed, handed_out);
  // 8 bytes for each of 4000 ids, 32000 in all. An index update lost between threads would leave
  // it shorter.
  EXPECT_EQ(main_data(0, "_branch/index")->size(), std::size_t{8 * kThreads * kForks});
  EXPECT_EQ(must(forks_->fork_from(0, "")), std::uint64_t{kThreads * kForks + 1});
}

// Writers race a merge (then a discard): every write that was accepted is in the main data
// after the merge, and nothing lands on a discarded branch after the discard returned.
TEST_F(ForkManagerTest, WritesRacingAMergeOrDiscardAreCopiedOrRefused) {
  constexpr int kWriters = 4;
  // Both rounds use one database, so the merged branch has id 1 and the discarded one id 2, as the
  // checks after the restart expect.
  for (const bool merge : {true, false}) {
    SCOPED_TRACE(merge ? "merge" : "discard");
    const std::uint64_t branch = must(forks_->fork_from(0, ""));
    const std::string refusal = fmt::format(R"(InvalidArgument("branch {} is {}, not Active"))", branch,
                                            merge ? "Merged" : "Discarded");
    std::atomic<int> accepted{0};
    std::vector<std::vector<std::string>> keys(kWriters);
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0;; ++i) {
          // Unique across rounds, writers and steps, so the number of stored keys equals the
          // number of accepted writes.
          const std::string key = fmt::format("{}/{}/{}", branch, t, i);
          const Status status = forks_->branch_put(branch, 1, key, "v");
          if (!status) {
            EXPECT_EQ(status.error().debug(), refusal);
            return;
          }
          keys[t].push_back(key);
          ++accepted;
        }
      });
    }
    while (accepted.load() < 200) std::this_thread::yield();
    // At least 200 writes are in by now and the writers are still going, so the status change
    // falls among running writes.
    must(merge ? forks_->merge_branch(branch) : forks_->discard_branch(branch));
    // Counted before the writers are joined. A write that slipped in after the status change would
    // make the second count larger.
    const std::size_t stored_at_end = stored_keys_of(branch);
    for (auto& writer : writers) writer.join();

    EXPECT_EQ(stored_keys_of(branch), stored_at_end) << "no write landed after the status change";
    // accepted is read after the join, because a writer may have stored its key but not yet
    // counted it when the merge returned.
    EXPECT_EQ(stored_at_end, static_cast<std::size_t>(accepted.load()));
    if (merge) {
      for (const auto& list : keys) {
        for (const std::string& key : list) ASSERT_EQ(main_data(1, key), "v") << key;
      }
    }
  }
  restart();
  EXPECT_EQ(meta_of(1).status, BranchStatus::Merged);
  EXPECT_EQ(meta_of(2).status, BranchStatus::Discarded);
  EXPECT_EQ(error_of(forks_->branch_put(2, 1, "late", "v")), R"(InvalidArgument("branch 2 is Discarded, not Active"))");
}

}  // namespace
}  // namespace zududor::agent::fork

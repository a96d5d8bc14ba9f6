// The database against a model: random puts, deletes, merges and expiring puts across three
// column families, with flushes, compactions into several levels, snapshots and reopens;
// get and scan must always agree with the model.
//
// 200k operations by default (fewer under sanitizers); ZUDUDOR_STRESS=1 runs two million.
// The seed is printed; ZUDUDOR_TEST_SEED replays one.
#include <cstdlib>
#include <random>

#include "db_test_util.h"
#include "util/clock.h"

namespace zududor::db {
namespace {

using engine::wal::WriteBatch;
using testing::TempDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// At 30,000 the loop runs its get and scan checks six times but never reaches the reopen at every
// 50,000th operation; only the longer runs cover reopening.
constexpr std::uint64_t kDefaultOps = 30'000;
#else
constexpr std::uint64_t kDefaultOps = 200'000;
#endif
constexpr std::uint64_t kStressOps = 2'000'000;
// Keys are the numbers 0 to 2999 padded to four digits. The range is small so that writes keep
// hitting keys that already have a history.
constexpr int kKeys = 3000;

// The history of one key since its last put or delete, and what a reader sees of it.
struct KeyModel {
  // None means no put or delete has been seen, so the key has at most merges. It reads the same as
  // Deleted: neither gives the merge a value to start from.
  enum class Base { None, Value, Deleted };
  Base base = Base::None;
  std::string value;
  std::vector<std::string> operands;  // live operands, oldest first

  // Operands are kept oldest first but the operator takes them newest first, hence the reversed
  // copy. A merge after a delete makes the key live again: delete, then merge "m7", reads as the
  // merge of "m7" over no value. Without a value or operands the key is absent.
  std::optional<std::string> read() const {
    std::optional<std::string_view> below;
    if (base == Base::Value) below = value;
    if (operands.empty()) return below ? std::optional<std::string>(*below) : std::nullopt;
    std::vector<std::string_view> newest_first(operands.rbegin(), operands.rend());
    return testing::AppendOperator().full_merge("", below, newest_first);
  }
};

class Model {
 public:
  // A put that has already expired acts as a delete: it hides the older value and operands rather
  // than letting them show again. The value is stored in that case too, but read() ignores it.
  void put(std::uint32_t cf, const std::string& key, const std::string& value, bool expired) {
    KeyModel& k = keys_[cf][key];
    k.operands.clear();
    k.base = expired ? KeyModel::Base::Deleted : KeyModel::Base::Value;
    k.value = value;
  }
  void erase(std::uint32_t cf, const std::string& key) { put(cf, key, "", true); }
  // An expired operand drops out alone, leaving the base and the other operands in force, so the
  // model does not record it at all.
  void merge(std::uint32_t cf, const std::string& key, const std::string& operand, bool expired) {
    if (!expired) keys_[cf][key].operands.push_back(operand);
  }

  std::optional<std::string> get(std::uint32_t cf, const std::string& key) const {
    const auto& keys = keys_.at(cf);
    const auto it = keys.find(key);
    return it == keys.end() ? std::nullopt : it->second.read();
  }
  std::map<std::string, std::string> live(std::uint32_t cf, std::string_view prefix) const {
    std::map<std::string, std::string> out;
    for (const auto& [key, model] : keys_.at(cf)) {
      if (!key.starts_with(prefix)) continue;
      if (auto value = model.read()) out.emplace(key, *value);
    }
    return out;
  }
  // The subscript creates an empty map for the family. get() and live() look families up with
  // at(), which would throw for one that has had no write yet.
  void add_family(std::uint32_t cf) { keys_[cf]; }

 private:
  std::map<std::uint32_t, std::map<std::string, KeyModel>> keys_;
};

// The buffer, table and level sizes are tiny so that the run's data spills into deeper levels; the
// level check at the end of the test depends on it.
constexpr std::string_view kConfig = R"(options:
  write_buffer_size: 65536
  level0_file_num_compaction_trigger: 4
  max_background_flushes: 2
  max_background_compactions: 2
  block_cache_size: 4194304
user_cf:
  level_compaction_dynamic_size: false
  target_file_size: 8192
  compression: Lz4Compression
compaction_style:
  Level:
    max_level_sizes: [16384, 65536, 262144, 1048576, 4194304, 16777216]
)";

class ModelTest : public ::testing::Test {
 protected:
  // The old handle is released before the directory is opened again. Families are created on the
  // first open only; later opens recover them, take their merge operators from the map by name,
  // and rely on the ids in cfs_ still being valid.
  void open() {
    db_.reset();
    engine::version::MergeOperatorMap operators;
    for (const char* name : {"alpha", "beta", "gamma"}) operators.emplace(name, std::make_shared<testing::AppendOperator>());
    auto opened = DBImpl::open_internal(dir_.path(), operators, std::nullopt);  // config.yaml applies
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = *opened;
    if (cfs_.empty()) {
      for (const char* name : {"alpha", "beta", "gamma"}) {
        auto cf = db_->create_column_family(name, std::make_shared<testing::AppendOperator>());
        ASSERT_TRUE(cf) << cf.error().to_string();
        cfs_.push_back((*cf)->id());
        model_.add_family((*cf)->id());
      }
    }
  }

  void check_gets(std::mt19937_64& rng, int count) {
    for (int i = 0; i < count; ++i) {
      const std::uint32_t cf = cfs_[rng() % cfs_.size()];
      const std::string key = fmt::format("{:04}", rng() % kKeys);
      auto got = db_->get(cf, key);
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_EQ(*got, model_.get(cf, key)) << "cf=" << cf << " key=" << key;
    }
  }

  void check_scan(std::mt19937_64& rng) {
    const std::uint32_t cf = cfs_[rng() % cfs_.size()];
    // The prefix is zero to two characters long: from key "1234" it is "", "1" or "12". The empty
    // one scans the whole family.
    const std::string prefix = fmt::format("{:04}", rng() % kKeys).substr(0, rng() % 3);
    const std::uint32_t limit = 1 + rng() % 300;
    std::map<std::string, std::string> seen;
    std::string cursor;
    // Each page resumes from the cursor the previous one returned, and an empty cursor ends the
    // scan. A key repeated across pages fails at the emplace; a skipped one shows up in the
    // comparison with the model.
    for (;;) {
      auto page = db_->scan(cf, prefix, cursor, limit);
      ASSERT_TRUE(page) << page.error().to_string();
      ASSERT_LE(page->entries.size(), limit);
      for (auto& [key, value] : page->entries) {
        ASSERT_TRUE(seen.emplace(key, value).second) << "key returned twice: " << key;
      }
      if (page->next_cursor.empty()) break;
      cursor = page->next_cursor;
    }
    ASSERT_EQ(seen, model_.live(cf, prefix)) << "cf=" << cf << " prefix=" << prefix;
  }

  TempDir dir_;
  std::shared_ptr<DBImpl> db_;
  std::vector<std::uint32_t> cfs_;
  Model model_;
};

TEST_F(ModelTest, GetAndScanAlwaysEqualTheModel) {
  const char* stress = std::getenv("ZUDUDOR_STRESS");
  const std::uint64_t ops = stress != nullptr && std::string_view(stress) == "1" ? kStressOps : kDefaultOps;
  const char* seed_text = std::getenv("ZUDUDOR_TEST_SEED");
  const std::uint64_t seed = seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10) : std::random_device{}();
  std::cout << "seed " << seed << ", " << ops << " operations\n";
  // This one generator drives the operations and the checks, so a seed replays the same calls only
  // with the same operation count and the same order of draws. The timing of background work is
  // not replayed.
  std::mt19937_64 rng(seed);

  testing::write_file(dir_ / "config.yaml", kConfig);
  open();
  const std::uint64_t now = util::now_millis();
  // One hour back and ten days ahead, in milliseconds: no entry changes from live to expired
  // during the run, so the model can settle expiry at the moment of the write.
  const std::uint64_t past = now - 3600'000;
  const std::uint64_t future = now + 10 * 86400'000ull;
  std::vector<std::uint64_t> snapshots;

  for (std::uint64_t op = 1; op <= ops; ++op) {
    const std::uint32_t cf = cfs_[rng() % cfs_.size()];
    const std::string key = fmt::format("{:04}", rng() % kKeys);
    // The operation number makes each value distinct, so a stale read cannot pass for the current
    // one.
    const std::string value = fmt::format("v{}-{}", op, std::string(rng() % 48, 'x'));
    // Out of 100: 35 puts, 10 deletes, 25 merges, 12 puts with an expiry and 18 batches.
    const unsigned dice = rng() % 100;
    if (dice < 35) {
      ASSERT_TRUE(db_->put(cf, key, value));
      model_.put(cf, key, value, false);
    } else if (dice < 45) {
      ASSERT_TRUE(db_->delete_(cf, key));
      model_.erase(cf, key);
    } else if (dice < 70) {
      const std::string operand = "m" + std::to_string(op);
      ASSERT_TRUE(db_->merge(cf, key, operand));
      model_.merge(cf, key, operand, false);
    } else if (dice < 82) {
      const bool expired = rng() % 2 == 0;
      ASSERT_TRUE(db_->put_with_ttl(cf, key, value, expired ? past : future));
      model_.put(cf, key, value, expired);
    } else {
      // A batch across families, with merges that expire, committed through either path.
      WriteBatch batch;
      const int n = 1 + static_cast<int>(rng() % 8);
      // The model is updated while the batch is being built, in batch order. That is sound because
      // nothing is read before the commit, and it expects a later entry for the same key to apply
      // on top of an earlier one.
      for (int i = 0; i < n; ++i) {
        const std::uint32_t bcf = cfs_[rng() % cfs_.size()];
        const std::string bkey = fmt::format("{:04}", rng() % kKeys);
        const std::string operand = fmt::format("b{}.{}", op, i);
        switch (rng() % 4) {
          case 0:
            // An expiry of 0 means none, so the model records a live value.
            batch.put_with_ttl(bcf, bkey, operand, 0);
            model_.put(bcf, bkey, operand, false);
            break;
          case 1:
            batch.delete_(bcf, bkey);
            model_.erase(bcf, bkey);
            break;
          default: {
            const unsigned expiry = rng() % 3;
            // Draw 0 gives no expiry, 1 the past and 2 the future; only draw 1 leaves the model
            // unchanged.
            batch.merge_with_ttl(bcf, bkey, operand, expiry == 0 ? 0 : expiry == 1 ? past : future);
            model_.merge(bcf, bkey, operand, expiry == 1);
          }
        }
      }
      ASSERT_TRUE(rng() % 2 == 0 ? db_->write(std::move(batch)) : db_->apply_batch_no_wal(batch));
    }

    if (op % 3000 == 0) {
      ASSERT_TRUE(db_->flush(cfs_[rng() % cfs_.size()]));
    }
    // Snapshots are only held, not read, while flushes and compactions go on. They are taken
    // faster than they are released: by operation 50,000 seven were taken and four released.
    if (op % 7000 == 0) snapshots.push_back(db_->get_snapshot());
    if (op % 11000 == 0 && !snapshots.empty()) {
      db_->release_snapshot(snapshots.front());
      snapshots.erase(snapshots.begin());
    }
    if (op % 5000 == 0) {
      check_gets(rng, 200);
      check_scan(rng);
      // A failed ASSERT inside a helper returns from that helper only, so the test has to stop
      // itself here.
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (op % 50000 == 0) {
      db_->flush_and_close();
      open();
      // These snapshots came from the closed instance, so they are forgotten, not released on the
      // new one.
      snapshots.clear();
    }
  }

  // The end state is compared in full through both read paths: scans here, then a get of every
  // possible key, including those that must be absent.
  for (const std::uint32_t cf : cfs_) EXPECT_EQ(testing::scan_all(*db_, cf), model_.live(cf, "")) << "cf=" << cf;
  for (const std::uint32_t cf : cfs_) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = fmt::format("{:04}", i);
      ASSERT_EQ(testing::get_ok(*db_, cf, key), model_.get(cf, key)) << "cf=" << cf << " key=" << key;
    }
  }
  // The data went through several levels.
  std::uint32_t deepest = 0;
  for (const std::uint32_t cf : cfs_) {
    const auto version = *db_->current_version(cf);
    for (std::uint32_t level = 0; level < engine::version::kNumLevels; ++level) {
      if (version->num_files(level) > 0) deepest = std::max(deepest, level);
    }
  }
  EXPECT_GE(deepest, 2u);
  db_->close();
}

}  // namespace
}  // namespace zududor::db

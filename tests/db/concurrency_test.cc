// Eight writers and two readers at once, over flushes and compactions: every writer's keys
// end as its own model says, and readers see whole batches, ordered unique keys, and values
// that some writer wrote.
#include <atomic>
#include <random>
#include <thread>

#include "db_test_util.h"

namespace zududor::db {
namespace {

using engine::wal::WriteBatch;
using testing::TempDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run many times slower, so they do 8 * 600 = 4800 operations in place of 8 *
// 15000 = 120000.
constexpr int kOpsPerWriter = 600;
#else
constexpr int kOpsPerWriter = 15000;
#endif
constexpr int kWriters = 8;
constexpr int kReaders = 2;
// Few keys for many operations, so that the same key is overwritten, deleted and merged again and
// again across flushes and compactions.
constexpr int kKeysPerWriter = 100;

// Each writer stays within its own key prefix, so its final state depends on its own order of
// operations alone and can be compared with a private model, whatever the other threads do.
TEST(DbConcurrencyTest, EightWritersAndTwoReaders) {
  TempDir dir;
  util::OpenOptions options = testing::small_options(64 << 10);
  options.level0_file_num_compaction_trigger = 3;
  // The operators are found by family name when a database is opened; the reopening at the end
  // needs the same map to read the merged family.
  const engine::version::MergeOperatorMap operators = {{"merged", std::make_shared<testing::AppendOperator>()}};
  auto opened = DBImpl::open_internal(dir.path(), operators, options);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto db = *opened;
  auto cf = db->create_column_family("merged", std::make_shared<testing::AppendOperator>());
  ASSERT_TRUE(cf);
  const std::uint32_t merged = (*cf)->id();
  // The seed is printed so that the random choices of a failed run can be repeated, though the
  // interleaving of the threads will still differ.
  const std::uint64_t seed = std::random_device{}();
  std::cout << "seed " << seed << "\n";

  std::atomic<int> writers_left{kWriters};
  // Both vectors have their full size before the threads start and are not resized, so each writer
  // can keep references to its own maps without a lock.
  std::vector<std::map<std::string, std::string>> plain(kWriters);   // cf_user, per writer
  std::vector<std::map<std::string, std::string>> appended(kWriters);  // merged, per writer
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(seed + w);
      auto& mine = plain[w];
      auto& mine_merged = appended[w];
      for (int op = 0; op < kOpsPerWriter; ++op) {
        const std::string key = fmt::format("w{}/{:03}", w, rng() % kKeysPerWriter);
        const std::string value = fmt::format("w{}:{}", w, op);
        Status status;
        // Six equally likely cases. The last one flushes when op is a multiple of 97, about once
        // in 6 * 97 = 582 operations; otherwise it does nothing and the initial status must count
        // as success.
        switch (rng() % 6) {
          case 0:
            status = db->put(1, key, value);
            mine[key] = value;
            break;
          case 1:
            status = db->delete_(1, key);
            mine.erase(key);
            break;
          case 2: {
            status = db->merge(merged, key, value);
            auto& now = mine_merged[key];
            // Mirrors the append operator: "w0:1" merged with "w0:5" gives "w0:1,w0:5". Values are
            // never empty, so an empty string means that the key was new.
            now = now.empty() ? value : now + "," + value;
            break;
          }
          case 3: {
            // The pair of a writer is always written whole.
            WriteBatch batch;
            batch.put_with_ttl(1, fmt::format("pair{}/a", w), value, 0);
            batch.put_with_ttl(1, fmt::format("pair{}/b", w), value, 0);
            batch.put_with_ttl(merged, key, value, 0);
            status = db->write(std::move(batch));
            // A put replaces what earlier merges built up, so the model is overwritten here, not
            // extended.
            mine_merged[key] = value;
            break;
          }
          case 4: {
            WriteBatch batch;
            batch.put_with_ttl(1, key, value, 0);
            status = db->apply_batch_no_wal(batch);
            mine[key] = value;
            break;
          }
          default:
            if (op % 97 == 0) {
              // Even writers flush family 1 and odd ones the merged family, so both get flushed
              // while others write.
              status = db->flush(w % 2 == 0 ? 1 : merged);
            }
        }
        ASSERT_TRUE(status) << status.error().to_string();
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(seed + 100 + r);
      while (writers_left.load() > 0) {
        const int w = static_cast<int>(rng() % kWriters);
        auto pair = db->scan(1, fmt::format("pair{}/", w), "", 0);
        ASSERT_TRUE(pair) << pair.error().to_string();
        if (!pair->entries.empty()) {
          // The two keys are written in one batch, so a scan sees neither or both, and both with
          // the same value; one entry or two different values would mean a torn batch.
          ASSERT_EQ(pair->entries.size(), 2u);
          ASSERT_EQ(pair->entries[0].second, pair->entries[1].second);
        }
        auto page = db->scan(1, fmt::format("w{}/", w), "", 50);
        ASSERT_TRUE(page) << page.error().to_string();
        for (std::size_t i = 1; i < page->entries.size(); ++i) {
          // Strictly less rejects a repeated key as well as a wrong order.
          ASSERT_LT(page->entries[i - 1].first, page->entries[i].first);
        }
        for (const auto& [key, value] : page->entries) ASSERT_TRUE(value.starts_with(fmt::format("w{}:", w)));
        auto got = db->get(merged, fmt::format("w{}/{:03}", w, rng() % kKeysPerWriter));
        ASSERT_TRUE(got) << got.error().to_string();
        // An absent key is fine, as its writer may not have reached it yet. A present value starts
        // with the writer's prefix whether it was put or merged.
        if (const std::optional<std::string>& value = *got) {
          ASSERT_TRUE(value->starts_with(fmt::format("w{}:", w))) << *value;
        }
      }
    });
  }
  // The maps belong to the writers until they are joined; the comparisons below must not start
  // earlier.
  for (auto& thread : threads) thread.join();

  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(testing::scan_all(*db, 1, fmt::format("w{}/", w)), plain[w]) << "writer " << w;
    EXPECT_EQ(testing::scan_all(*db, merged, fmt::format("w{}/", w)), appended[w]) << "writer " << w;
  }
  db->flush_and_close();
  db.reset();
  // The old result still holds a handle while this call runs, so it is the close above, not
  // destruction, that has to free the directory for a second opening.
  opened = DBImpl::open_internal(dir.path(), operators, options);
  ASSERT_TRUE(opened);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(testing::scan_all(**opened, merged, fmt::format("w{}/", w)), appended[w]) << "writer " << w;
  }
}

}  // namespace
}  // namespace zududor::db

// Scans and prefix deletes of one node over several shards of a family, against a model: an
// ordered map of the keys the node's shards hold. Random puts, deletes, prefix deletes and
// paged scans (also limited to one named shard); the node's reserved keys, written into every
// shard, never show. ZUDUDOR_STRESS runs longer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "db/db_test_util.h"
#include "engine/shard/shard_engine.h"
#include "fake_catalogue.h"

namespace zududor::datanode_testing {
namespace {

using engine::shard::ShardEngine;

constexpr std::uint32_t kUserCf = 1;

// A half-open key range [start, end); an empty end means no upper bound. `hosted` is true when
// node 1, the node under test, holds the shard.
struct Range {
  std::uint64_t id;
  std::string start;
  std::string end;
  bool hosted;
  bool holds(std::string_view key) const { return key >= start && (end.empty() || key < end); }
  // Overlap of two half-open ranges, so touching ends do not count: shard [d, h) does not meet a
  // range from "h", because "h" < "h" is false. An empty `to` is unbounded too.
  bool meets(std::string_view from, std::string_view to) const {
    return (end.empty() || from < end) && (to.empty() || start < to);
  }
};

// The family cf_user in five shards; node 2 hosts the third.
const std::vector<Range> kShards = {
    {1, "", "d", true}, {2, "d", "h", true}, {3, "h", "p", false}, {4, "p", "t", true}, {5, "t", "", true}};

// Dereferences the search result unchecked, which holds only while kShards covers the whole key
// space without gaps.
const Range& shard_of(std::string_view key) {
  return *std::find_if(kShards.begin(), kShards.end(), [&](const Range& r) { return r.holds(key); });
}

// The exclusive end of the keys under a prefix: "ab" gives "ac", and "a\xFF" gives "b" because a
// trailing 0xFF cannot be raised. An empty result means no upper bound.
std::string prefix_end(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

// Decides whether the engine must answer or refuse: a range that lies only in shard 3 has no
// hosted shard to serve it.
bool any_hosted_meets(std::string_view from, std::string_view to) {
  return std::any_of(kShards.begin(), kShards.end(), [&](const Range& r) { return r.hosted && r.meets(from, to); });
}

class CrossShardModel {
 public:
  explicit CrossShardModel(std::uint32_t seed) : rng_(seed) {
    catalogue_->add_node(1);
    catalogue_->add_node(2);
    for (const Range& r : kShards) catalogue_->add_shard(r.id, {r.hosted ? 1u : 2u}, r.start, r.end);
    engine_ = ShardEngine::create(1, dir_.path(), catalogue_);
    // Records of the node's own in every hosted shard, and a Redis record of the gateway's
    // for each shard's start, in the shard its key routes to.
    for (const Range& r : kShards) {
      if (!r.hosted) continue;
      EXPECT_TRUE(engine_->open_shard(shard_info(r.id, {1}, r.start, r.end)));
      engine::wal::WriteBatch own;
      // Written straight to each shard, past the routing: "_branch/p" sorts below "d", so by its
      // key it would belong to shard 1.
      own.put_with_ttl(kUserCf, "_branch/" + r.start, "x", 0);
      EXPECT_TRUE(engine_->shard_service(r.id)->write_trusted(own));
      const std::string redis = "_redis/expiry/" + r.start;
      // These keys all sort below "d" and go to shard 1, which the first pass of the loop has
      // already opened.
      engine::wal::WriteBatch front_end;
      front_end.put_with_ttl(kUserCf, redis, "x", 0);
      EXPECT_TRUE(engine_->shard_service(shard_of(redis).id)->write_trusted(front_end));
    }
  }

  // The small alphabet makes keys repeat, so puts overwrite and deletes hit, and its letters
  // include every shard boundary.
  std::string random_key(std::size_t max_length) {
    static constexpr std::string_view kAlphabet = "_abdeghoptuz";
    std::string key;
    const std::size_t length = std::uniform_int_distribution<std::size_t>(1, max_length)(rng_);
    for (std::size_t i = 0; i < length; ++i) key += kAlphabet[rng_() % kAlphabet.size()];
    return key;
  }

  void put() {
    const std::string key = random_key(3);
    const std::string value = std::to_string(rng_());
    const Status written = engine_->put(kUserCf, key, value);
    if (key.starts_with("_branch/") || key.starts_with("_redis/")) return;  // not drawn: no '/' in the alphabet
    if (!shard_of(key).hosted) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().to_string(),
                "Invalid argument: shard 3 is not hosted on this node (node_id=1, replicas=[2])");
      return;
    }
    ASSERT_TRUE(written) << written.error().to_string();
    // Reached only after a hosted shard accepted the write, so the model never holds a key of
    // shard 3.
    model_[key] = value;
  }

  void erase() {
    const std::string key = random_key(3);
    const Status erased = engine_->delete_(kUserCf, key);
    // Deleting an absent key must succeed as well; only the shard's host decides.
    ASSERT_EQ(erased.has_value(), shard_of(key).hosted) << key;
    model_.erase(key);
  }

  void delete_prefix() {
    const std::string prefix = random_key(2);
    auto deleted = engine_->delete_by_prefix(kUserCf, prefix);
    // Boundaries are single letters, so a non-empty prefix falls in one shard: "h" covers [h, i),
    // inside shard 3, and is refused.
    if (!any_hosted_meets(prefix, prefix_end(prefix))) {
      ASSERT_FALSE(deleted) << prefix;
      return;
    }
    ASSERT_TRUE(deleted) << prefix << ": " << deleted.error().to_string();
    std::uint32_t expected = 0;
    for (auto it = model_.lower_bound(prefix); it != model_.end() && it->first.starts_with(prefix);) {
      it = model_.erase(it);
      ++expected;
    }
    // Prefixes such as "_" or "_b" also cover the node's own records, which must not be counted.
    EXPECT_EQ(*deleted, expected) << prefix;
  }

  // Pages through a scan and compares it with the model.
  void paged_scan() {
    const std::string prefix = rng_() % 3 == 0 ? "" : random_key(2);
    const auto limit = static_cast<std::uint32_t>(1 + rng_() % 7);
    std::vector<std::string> want;
    for (auto it = model_.lower_bound(prefix); it != model_.end() && it->first.starts_with(prefix); ++it) {
      want.push_back(it->first);
    }
    std::vector<std::string> got;
    std::string cursor;
    for (;;) {
      const std::string start = cursor.empty() ? prefix : cursor;
      auto page = engine_->scan(kUserCf, prefix, cursor, limit);
      if (!any_hosted_meets(start, prefix_end(prefix))) {
        ASSERT_FALSE(page) << prefix;
        // A refusal on the first page is right only if the model has no key there either.
        ASSERT_TRUE(want.empty() || !cursor.empty());
        break;
      }
      ASSERT_TRUE(page) << prefix << ": " << page.error().to_string();
      ASSERT_LE(page->entries.size(), limit);
      for (const auto& [key, value] : page->entries) {
        // `at` throws for a key the model lacks, so a reserved record in a page fails the test
        // here.
        EXPECT_EQ(model_.at(key), value) << key;
        got.push_back(key);
      }
      // A full page carries a cursor even when nothing follows: six keys at limit 3 come as pages
      // of 3, 3 and 0.
      if (page->entries.size() == limit) {
        ASSERT_EQ(page->next_cursor, page->entries.back().first);
      } else {
        ASSERT_EQ(page->next_cursor, "");
      }
      if (page->next_cursor.empty()) break;
      cursor = page->next_cursor;
    }
    EXPECT_EQ(got, want) << "prefix " << prefix << " limit " << limit;
  }

  // A scan limited to one named shard returns that shard's keys only.
  void scan_one_shard() {
    const Range& shard = kShards[rng_() % kShards.size()];
    // Keys of one to three letters from twelve number at most 12 + 144 + 1728 = 1884, so this
    // limit never cuts the result.
    auto page = engine_->scan(kUserCf, "", "", 10000, shard.id);
    if (!shard.hosted) {
      ASSERT_FALSE(page);
      return;
    }
    ASSERT_TRUE(page) << page.error().to_string();
    std::vector<std::string> want;
    for (const auto& [key, value] : model_) {
      if (shard.holds(key)) want.push_back(key);
    }
    std::vector<std::string> got;
    for (const auto& [key, value] : page->entries) got.push_back(key);
    EXPECT_EQ(got, want) << "shard " << shard.id;
  }

  void step() {
    // Of ten draws, four put and three page through a scan; the other operations get one each.
    switch (rng_() % 10) {
      case 0: case 1: case 2: case 3: put(); break;
      case 4: erase(); break;
      case 5: delete_prefix(); break;
      case 6: scan_one_shard(); break;
      default: paged_scan(); break;
    }
  }

 private:
  std::mt19937 rng_;
  db::testing::TempDir dir_;
  std::shared_ptr<FakeCatalogue> catalogue_ = std::make_shared<FakeCatalogue>();
  // Declared after the directory and the catalogue, so this reference to the engine is released
  // before they are destroyed.
  std::shared_ptr<ShardEngine> engine_;
  std::map<std::string, std::string> model_;
};

TEST(CrossShardModelTest, ScansAndPrefixDeletesMatchTheModel) {
  const int steps = std::getenv("ZUDUDOR_STRESS") ? 20000 : 600;
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    CrossShardModel model(seed);
    // A failed ASSERT only returns from its own helper, so the loop checks for one before going
    // on.
    for (int i = 0; i < steps && !::testing::Test::HasFatalFailure(); ++i) model.step();
  }
}

}  // namespace
}  // namespace zududor::datanode_testing

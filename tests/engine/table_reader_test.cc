// Reading tables: open errors, point lookups, filters, damaged blocks and iterators.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/sst/block/block_cache.h"
#include "engine/sst/block/filter_block_builder.h"
#include "engine/sst/block/metaindex_block.h"
#include "engine/sst/format.h"
#include "engine/sst/iterator/internal_iter.h"
#include "engine/sst/sst_reader.h"
#include "sst_test_util.h"
#include "util/coding.h"
#include "util/text.h"

namespace zududor::engine::sst {
namespace {

using mem::ValueType;
using testing::ikey;
using testing::TableOptions;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Holds 1 MiB, while the table of even_keys is well under 100 KB, so its blocks are not evicted
// and size() counts the distinct blocks read through the cache.
std::shared_ptr<block::DataBlockCache> make_cache() { return *block::DataBlockCache::create(1 << 20, 1); }

std::shared_ptr<const SstReader> open_reader(const std::filesystem::path& path,
                                             std::shared_ptr<block::DataBlockCache> cache = nullptr,
                                             std::shared_ptr<const util::FilterPolicy> policy = nullptr) {
  // The file number is 1 whatever the path, and cached blocks are found by file number and offset.
  // Two different tables opened through this helper therefore need separate caches.
  auto reader = SstReader::open(path, 1, std::move(cache), std::move(policy));
  EXPECT_TRUE(reader) << reader.error().to_string();
  return reader ? *reader : nullptr;
}

// 300 keys "key0000".."key0598" (even numbers), 100-byte values, ~4 KiB blocks.
Entries even_keys() {
  Entries entries;
  // The value's letter follows from the key number, so tests can work it out: key0010 holds 100
  // times 'a' + 10, which is k. The odd numbers are left free as keys that sort between stored
  // ones.
  for (int i = 0; i < 600; i += 2) entries.emplace_back(ikey(fmt::format("key{:04}", i), 1), std::string(100, 'a' + i % 26));
  return entries;
}
const TableOptions kSmallBlocks{4096, 16, nullptr, util::CompressionType::NoCompression};
const TableOptions kSmallFilteredBlocks{4096, 16, testing::default_bloom(), util::CompressionType::NoCompression};

// The index entries of a table: the last key of each data block and its handle.
std::vector<std::pair<std::string, BlockHandle>> index_entries(const std::string& file) {
  const auto footer = *Footer::decode(std::string_view(file).substr(file.size() - kFooterSize));
  const auto index = *block::IndexBlock::from_bytes(file.substr(footer.index.offset, footer.index.size));
  std::vector<std::pair<std::string, BlockHandle>> entries;
  for (std::size_t offset = 0; offset < index.entries_end();) {
    const auto entry = *index.decode_entry(offset);
    // key_suffix is taken as the whole key, which holds as long as index entries share no prefix
    // with the entry before them.
    entries.emplace_back(std::string(entry.key_suffix), *BlockHandle::decode_from_bytes(entry.value));
    offset = entry.next;
  }
  return entries;
}

// Index order is file order, so handles[1] is the second data block, the one the damage tests
// alter.
std::vector<BlockHandle> data_handles(const std::string& file) {
  std::vector<BlockHandle> handles;
  for (const auto& entry : index_entries(file)) handles.push_back(entry.second);
  return handles;
}

// Folds the possible results into one string so that a test needs a single comparison. The stored
// values of even_keys are 100 letters long, so they cannot be mistaken for the words deleted or
// absent.
std::string lookup_value(const SstReader& reader, std::string_view user_key) {
  const auto result = reader.get(user_key);
  if (!result) return "error: " + result.error().to_string();
  if (result->is_deleted()) return "deleted";
  if (result->is_absent()) return "absent";
  return result->value;
}

TEST(SstReaderTest, OpenErrors) {
  testing::TempDir dir;
  testing::build_table(dir / "good.sst", 1, even_keys(), kSmallBlocks);
  const std::string good = testing::read_file(dir / "good.sst");
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The footer takes 48 bytes, so 47 fail on length and 48 zeros get as far as the magic number. A
  // footer alone is well formed, but its handles point beyond the end of such a short file.
  const Case cases[] = {
      {"47 bytes", std::string(47, '\0'), "Corruption: file too short to be an sstable"},
      {"48 zero bytes", std::string(48, '\0'), "Corruption: bad sstable magic number"},
      {"footer only", good.substr(good.size() - kFooterSize), "IO error: unexpected end of file"},
      {"index block damaged", [&] {
         // Works on a copy, so good stays intact. One flipped bit in the index contents shows that
         // open reads the index and checks its checksum.
         std::string bad = good;
         const auto footer = *Footer::decode(std::string_view(bad).substr(bad.size() - kFooterSize));
         bad[footer.index.offset] ^= 0x01;
         return bad;
       }(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / "bad.sst", c.bytes);
    const auto reader = SstReader::open(dir / "bad.sst", 2, nullptr, nullptr);
    ASSERT_FALSE(reader);
    if (c.error != nullptr) {
      EXPECT_EQ(reader.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(reader.error().message().starts_with("block CRC mismatch at offset ")) << reader.error().to_string();
    }
  }
  const auto missing = SstReader::open(dir / "missing.sst", 3, nullptr, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DBError::Kind::Io);
}

TEST(SstReaderTest, DamagedDataBlockFailsOnlyItsLookups) {
  testing::TempDir dir;
  testing::build_table(dir / "t.sst", 1, even_keys(), kSmallBlocks);
  std::string file = testing::read_file(dir / "t.sst");
  const auto handles = data_handles(file);
  ASSERT_GE(handles.size(), 3u);
  const BlockHandle damaged = handles[1];
  // The checksum follows the contents and the one type byte, hence the + 1.
  const std::uint32_t stored_crc = coding::decode_fixed32(file.data() + damaged.offset + damaged.size + 1);
  file[damaged.offset + 10] ^= 0x40;
  // This is what the reader will compute: the checksum of the damaged contents together with the
  // type byte.
  const std::uint32_t computed =
      block_checksum(std::string_view(file).substr(damaged.offset, damaged.size), static_cast<std::uint8_t>(file[damaged.offset + damaged.size]));
  testing::write_file(dir / "t.sst", file);

  const auto reader = open_reader(dir / "t.sst", make_cache());
  ASSERT_TRUE(reader);
  auto iter = SstReader::iter(reader);
  iter->seek_to_first();
  std::vector<std::string> first_block;
  // The scan ends where the second block cannot be read, so first_block collects exactly the user
  // keys of the first.
  for (; iter->valid(); iter->next()) first_block.emplace_back(mem::extract_user_key(iter->key()));
  ASSERT_FALSE(first_block.empty());
  // Stored numbers go up by 2, so the last key of the first block plus 2 is the first key of the
  // damaged one. If the block ended at key0070, that would be key0072.
  const std::string in_damaged = fmt::format("key{:04}", (std::stoi(first_block.back().substr(3)) + 2));

  EXPECT_EQ(lookup_value(*reader, in_damaged),
            fmt::format("error: Corruption: block CRC mismatch at offset {}: expected 0x{:08x}, got 0x{:08x}",
                        damaged.offset, stored_crc, computed));
  EXPECT_EQ(lookup_value(*reader, "key0000"), std::string(100, 'a'));
  // 598 is 23 * 26, so the remainder is 0 and the letter is a again. This key is in the last
  // block, which is undamaged.
  EXPECT_EQ(lookup_value(*reader, "key0598"), std::string(100, 'a' + 598 % 26));
}

// An iterator must not step over a block it cannot read: compaction would write its output
// without that block's keys and then delete the input.
TEST(SstReaderTest, IteratorsStopAtAnUnreadableBlock) {
  testing::TempDir dir;
  const Entries entries = even_keys();
  testing::build_table(dir / "t.sst", 1, entries, kSmallBlocks);
  std::string file = testing::read_file(dir / "t.sst");
  const auto handles = data_handles(file);
  ASSERT_GE(handles.size(), 3u);
  file[handles[1].offset + 3] ^= 0x01;
  testing::write_file(dir / "t.sst", file);
  const auto reader = open_reader(dir / "t.sst");

  auto iter = SstReader::iter(reader);
  std::size_t seen = 0;
  for (iter->seek_to_first(); iter->valid(); iter->next()) {
    ASSERT_EQ(iter->key(), entries[seen].first);
    ++seen;
  }
  EXPECT_GT(seen, 0u);
  // Each entry takes more than 100 bytes, so a 4 KiB block holds about 40 at most, well under half
  // of 300.
  EXPECT_LT(seen, entries.size() / 2);  // stopped inside the table
  // valid() is false both at the end and after an error; only status() tells them apart, so a
  // caller must check it after a scan.
  ASSERT_FALSE(iter->status());
  EXPECT_EQ(iter->status().error().kind(), DBError::Kind::Corruption);
  iter->next();  // stays stopped
  EXPECT_FALSE(iter->valid());

  // seen counted the entries of the first block, so as an index it names the first entry of the
  // second.
  iter->seek(entries[seen].first);  // a key of the damaged block
  EXPECT_FALSE(iter->valid());
  EXPECT_FALSE(iter->status());

  iter->seek(entries.back().first);  // the last block reads fine, and the error is gone
  ASSERT_TRUE(iter->valid());
  EXPECT_TRUE(iter->status());
  EXPECT_EQ(iter->key(), entries.back().first);
}

TEST(SstReaderTest, IteratorSeeks) {
  testing::TempDir dir;
  const Entries entries = even_keys();
  testing::build_table(dir / "t.sst", 1, entries, kSmallBlocks);
  const auto index = index_entries(testing::read_file(dir / "t.sst"));
  ASSERT_GE(index.size(), 2u);
  const auto reader = open_reader(dir / "t.sst");
  auto iter = SstReader::iter(reader);
  EXPECT_FALSE(iter->valid());  // not positioned yet

  // Between the last key of the first block and the first key of the second.
  std::size_t second_block_start = 0;
  while (entries[second_block_start].first != index[0].first) ++second_block_start;
  ++second_block_start;
  const std::string last_user(mem::extract_user_key(index[0].first));
  // The added x sorts after the block's last user key but before the next, as key0070x lies
  // between key0070 and key0072. The seek has to land on the next block rather than run out in the
  // first.
  iter->seek(ikey(last_user + "x", 1));
  ASSERT_TRUE(iter->valid());
  EXPECT_EQ(iter->key(), entries[second_block_start].first);

  for (std::size_t i = 1; i < entries.size(); ++i) {
    // For i = 1 the target is key0001, and entries[1] is key0002.
    iter->seek(ikey(fmt::format("key{:04}", 2 * i - 1), 1));  // between entries i-1 and i
    ASSERT_TRUE(iter->valid()) << i;
    ASSERT_EQ(iter->key(), entries[i].first) << i;
  }
  iter->seek(ikey("key9999", 1));
  EXPECT_FALSE(iter->valid());
  // Running past the last key is a normal end, not an error.
  EXPECT_TRUE(iter->status());
  iter->next();
  EXPECT_FALSE(iter->valid());
  iter->seek(ikey("a", 1));
  ASSERT_TRUE(iter->valid());
  EXPECT_EQ(iter->key(), entries.front().first);
}

// The table rewritten as tables were written when the filter block held a single filter over
// every key (what a filter builder that is told of no block start writes): the new filter
// block and a metaindex naming it are appended, and a new footer points at them.
std::string with_single_filter(const std::string& file, const Entries& entries) {
  const auto footer = *Footer::decode(std::string_view(file).substr(file.size() - kFooterSize));
  // Only the footer is cut off. Data blocks keep their offsets, and the old filter and metaindex
  // stay in the file with nothing pointing at them.
  std::string out = file.substr(0, file.size() - kFooterSize);
  const auto append_block = [&](std::string_view contents) {
    // Built before the append, while out.size() is still the block's start. The size excludes the
    // 5 trailer bytes added below.
    const BlockHandle handle{out.size(), contents.size()};
    out.append(contents);
    out.push_back('\0');
    coding::put_fixed32(out, block_checksum(contents, 0));
    return handle;
  };
  block::FilterBlockBuilder single(testing::default_bloom());
  // The filter is over user keys, without the sequence and type, because lookups ask by user key.
  for (const auto& entry : entries) single.add_key(mem::extract_user_key(entry.first));
  const BlockHandle filter = append_block(single.finish());
  block::MetaIndexBlockBuilder metaindex;
  metaindex.add_filter_block(util::BloomFilterPolicy::kName, filter);
  // The index handle is reused since neither the index nor the data blocks moved. The metaindex
  // goes in after the filter, whose handle it holds, and encode_to then puts the footer last.
  Footer rewritten{append_block(metaindex.finish()), footer.index};
  rewritten.encode_to(out);
  return out;
}

// Looks every odd key of key0001..key0599 up (none is stored) and returns how many data
// blocks the lookups read (each read block is inserted into the fresh cache).
std::size_t blocks_read_by_absent_lookups(const std::filesystem::path& path) {
  const auto cache = make_cache();
  const auto reader = open_reader(path, cache, testing::default_bloom());
  EXPECT_TRUE(reader->has_filter());
  for (int i = 1; i < 600; i += 2) EXPECT_EQ(lookup_value(*reader, fmt::format("key{:04}", i)), "absent") << i;
  for (const auto& [key, value] : even_keys()) EXPECT_EQ(lookup_value(*reader, mem::extract_user_key(key)), value);
  return cache->size();
}

TEST(SstReaderTest, LookupsReadNoBlockTheyDoNotNeed) {
  testing::TempDir dir;
  testing::build_table(dir / "t.sst", 1, even_keys(), kSmallFilteredBlocks);
  const std::string file = testing::read_file(dir / "t.sst");
  const auto handles = data_handles(file);
  ASSERT_GE(handles.size(), 8u);
  const auto cache = make_cache();
  const auto reader = open_reader(dir / "t.sst", cache, testing::default_bloom());
  // No index entry is at or after zzz, so the lookup ends without choosing a block, and the cache
  // stays empty.
  EXPECT_EQ(lookup_value(*reader, "zzz"), "absent");  // beyond the last key
  EXPECT_EQ(cache->size(), 0u);

  // Every data block has a filter: 300 absent keys spread over all blocks read almost none
  // (about 1% false positives at 10 bits per key).
  EXPECT_LE(blocks_read_by_absent_lookups(dir / "t.sst"), 10u);

  // A table with the single filter of earlier versions still reads: its first block is
  // filtered, every later one is read for an absent key (its filter index lies past the
  // offset array), and every stored key is found.
  testing::write_file(dir / "old.sst", with_single_filter(file, even_keys()));
  // An index key is an internal key with 8 bytes behind the user key, so exactly the four digits
  // are cut out before the conversion.
  const int first_block_end = std::stoi(index_entries(file).front().first.substr(3, 4));  // block 0's last key
  // A second cache, because both files are opened as number 1 and a block of one could be returned
  // for the other.
  const auto old_cache = make_cache();
  const auto old_reader = open_reader(dir / "old.sst", old_cache, testing::default_bloom());
  for (int i = 1; i < first_block_end; i += 2) EXPECT_EQ(lookup_value(*old_reader, fmt::format("key{:04}", i)), "absent");
  EXPECT_LE(old_cache->size(), 1u);
  EXPECT_GE(blocks_read_by_absent_lookups(dir / "old.sst"), handles.size() - 2);
}

TEST(SstReaderTest, CachedBlocksOutliveTheirReaderAndFile) {
  // Uncompressed blocks are views into the file's mapping: a cached block must keep it valid
  // after the reader is gone and the file deleted; compressed blocks own their contents.
  for (const auto compression : {util::CompressionType::NoCompression, util::CompressionType::SnappyCompression}) {
    testing::TempDir dir;
    testing::build_table(dir / "t.sst", 1, even_keys(), TableOptions{4096, 16, nullptr, compression});
    const auto handles = data_handles(testing::read_file(dir / "t.sst"));
    const auto cache = make_cache();
    auto reader = open_reader(dir / "t.sst", cache);
    const auto first = reader->read_data_block_cached(handles[0].offset, handles[0].size);
    ASSERT_TRUE(first) << first.error().to_string();
    reader.reset();
    // On POSIX systems removing the name leaves an existing mapping usable until it is unmapped.
    std::filesystem::remove(dir / "t.sst");
    const auto cached = cache->get({1, handles[0].offset});
    ASSERT_EQ(cached, *first);
    // Searching the block reads its contents, which would fail if the mapping had gone with the
    // reader.
    const auto found = cached->get_by_user_key("key0002");
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->value, std::string(100, 'a' + 2));
  }
}

TEST(SstReaderTest, WithoutAPolicyTheMetaindexIsNotRead) {
  testing::TempDir dir;
  testing::build_table(dir / "t.sst", 1, even_keys(), kSmallFilteredBlocks);
  std::string file = testing::read_file(dir / "t.sst");
  const auto footer = *Footer::decode(std::string_view(file).substr(file.size() - kFooterSize));
  // The damage shows only when the metaindex is read, which a reader does to find the filter for
  // its policy.
  file[footer.metaindex.offset] ^= 0x01;
  testing::write_file(dir / "t.sst", file);

  const auto plain = open_reader(dir / "t.sst");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_filter());
  EXPECT_EQ(lookup_value(*plain, "key0010"), std::string(100, 'a' + 10));
  // Opened directly, since open_reader would record the expected error as a test failure.
  const auto filtered = SstReader::open(dir / "t.sst", 1, nullptr, testing::default_bloom());
  ASSERT_FALSE(filtered);
  EXPECT_TRUE(filtered.error().message().starts_with("block CRC mismatch")) << filtered.error().to_string();
}

TEST(SstReaderTest, ReadersServeManyThreads) {
  testing::TempDir dir;
  const Entries entries = even_keys();
  testing::build_table(dir / "t.sst", 1, entries, TableOptions{1024, 16, testing::default_bloom(), util::CompressionType::NoCompression});
  // A cache smaller than the table keeps blocks moving in and out.
  const auto reader = open_reader(dir / "t.sst", *block::DataBlockCache::create(4096, 2), testing::default_bloom());
  std::vector<std::thread> threads;
  // Each thread writes its own element and the vector is not resized, so no lock is needed. The
  // main thread reads it after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int n = 0; n < 2000; ++n) {
        const int i = static_cast<int>(rng() % 600);
        const std::string expected = i % 2 == 0 ? std::string(100, 'a' + i % 26) : "absent";
        wrong[t] += lookup_value(*reader, fmt::format("key{:04}", i)) != expected;
      }
      // The reader is shared, but an iterator carries a position, so each thread makes its own.
      auto iter = SstReader::iter(reader);
      std::size_t count = 0;
      for (iter->seek_to_first(); iter->valid(); iter->next()) ++count;
      wrong[t] += count != entries.size() || !iter->status();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Random internal keys through every compression and several block shapes, read back by get and
// by iterators and compared with an ordered map.
struct InternalKeyLess {
  // Sorts the model as the table does, user keys ascending and newer sequences first, so its
  // contents can go to the builder unchanged.
  bool operator()(const std::string& a, const std::string& b) const { return mem::compare_internal_keys(a, b) < 0; }
};

TEST(SstModelTest, TablesAgreeWithAnOrderedMap) {
  const util::CompressionType compressions[] = {
      util::CompressionType::NoCompression, util::CompressionType::SnappyCompression,
      util::CompressionType::ZlibCompression, util::CompressionType::Bz2Compression,
      util::CompressionType::Lz4Compression, util::CompressionType::ZstdCompression};
  struct Shape {
    std::uint64_t block_size;
    std::uint32_t restart_interval;
    bool filter;
  };
  // An interval of 1 makes every entry a restart point with its full key; 3 and 16 leave entries
  // that can share prefixes.
  const Shape shapes[] = {{64, 1, true}, {1024, 16, false}, {16384, 16, true}, {4096, 3, true}};
  testing::TempDir dir;
  std::uint64_t number = 0;
  for (const auto compression : compressions) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(::testing::Message() << util::compression_type_name(compression) << " block " << shape.block_size
                                        << " restart " << shape.restart_interval << " filter " << shape.filter);
      // number grows by one per table, so each of the 24 combinations gets its own seed, the same
      // on every run.
      std::mt19937_64 rng(1000 + number);
      // A list of characters rather than a string literal, so sizeof is 5 with no terminator. The
      // bytes 00 and ff catch code that stops at a zero or compares bytes as signed.
      const char alphabet[] = {'a', 'b', 'c', '\0', '\xff'};
      std::map<std::string, std::string, InternalKeyLess> model;
      std::vector<std::string> users;
      for (int i = 0; i < 300; ++i) {
        std::string user;
        const std::size_t length = 1 + rng() % 12;
        for (std::size_t j = 0; j < length; ++j) user.push_back(alphabet[rng() % sizeof(alphabet)]);
        users.push_back(user);
        for (std::uint64_t v = 0, versions = 1 + rng() % 3; v < versions; ++v) {
          const auto type = static_cast<ValueType>(rng() % 4);
          const std::uint64_t seq = rng() % 1000 + 1;
          std::string value = type == ValueType::Delete ? "" : std::string(rng() % 300, static_cast<char>('a' + rng() % 26));
          // The same user, sequence and type drawn twice replaces the earlier value, so the keys
          // are unique, as the builder demands.
          model[ikey(user, seq, type)] = value;
        }
      }
      const Entries entries(model.begin(), model.end());
      const auto path = dir / fmt::format("{:06}.sst", ++number);
      const auto meta = testing::build_table(
          path, number, entries,
          TableOptions{shape.block_size, shape.restart_interval, shape.filter ? testing::default_bloom() : nullptr,
                       compression});
      EXPECT_EQ(meta.num_entries(), entries.size());
      EXPECT_EQ(meta.smallest(), entries.front().first);
      EXPECT_EQ(meta.largest(), entries.back().first);
      const auto reader =
          open_reader(path, *block::DataBlockCache::create(8192, 4), shape.filter ? testing::default_bloom() : nullptr);
      ASSERT_TRUE(reader);

      // Point lookups: the newest version of each user key, and keys never written.
      for (const std::string& user : users) {
        // Newer versions sort first, so a search with the highest sequence finds the start of the
        // user's run, which is its newest version.
        const auto newest = model.lower_bound(ikey(user, mem::kMaxSequence, ValueType::PutWithTTL));
        ASSERT_NE(newest, model.end());
        const auto parsed = *mem::InternalKey::decode(newest->first);
        ASSERT_EQ(parsed.user_key, user);
        const auto got = reader->get(user);
        ASSERT_TRUE(got) << got.error().to_string();
        if (parsed.type == ValueType::Delete) {
          EXPECT_TRUE(got->is_deleted()) << text::debug_str(user);
        } else {
          ASSERT_TRUE(got->is_found()) << text::debug_str(user);
          EXPECT_EQ(got->type, parsed.type);
          EXPECT_EQ(got->value, newest->second);
        }
      }
      // None of these can have been generated: user keys have 1 to 12 characters and contain
      // neither z nor the byte 01.
      for (const char* absent : {"", "zzz", "abcabcabcabcabc", "\x01"}) {
        const auto got = reader->get(absent);
        ASSERT_TRUE(got);
        const auto it = model.lower_bound(ikey(absent, mem::kMaxSequence, ValueType::PutWithTTL));
        if (it == model.end() || mem::extract_user_key(it->first) != absent) {
          EXPECT_TRUE(got->is_absent()) << absent;
        }
      }

      // A full scan, then seeks to random internal keys.
      auto iter = SstReader::iter(reader);
      auto expected = model.begin();
      for (iter->seek_to_first(); iter->valid(); iter->next(), ++expected) {
        // Guards the dereference below if the table returns more entries than the model has.
        ASSERT_NE(expected, model.end());
        ASSERT_EQ(iter->key(), expected->first);
        ASSERT_EQ(iter->value(), expected->second);
      }
      EXPECT_EQ(expected, model.end());
      EXPECT_TRUE(iter->status());
      for (int i = 0; i < 200; ++i) {
        // An added a may make a user key that was never written, and the random sequence can fall
        // before, between or after the stored versions.
        const std::string target = ikey(users[rng() % users.size()] + (rng() % 2 ? "a" : ""), rng() % 1000, ValueType::Put);
        iter->seek(target);
        // lower_bound gives the first key not below the target, which is exactly what seek has to
        // find.
        const auto want = model.lower_bound(target);
        if (want == model.end()) {
          EXPECT_FALSE(iter->valid());
        } else {
          ASSERT_TRUE(iter->valid());
          EXPECT_EQ(iter->key(), want->first);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zududor::engine::sst

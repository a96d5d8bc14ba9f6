// SST hot paths: point lookup inside one data block, table lookups and seeks through the block
// cache, full scans, and the Bloom filter (probe cost and the measured false-positive rate at
// 10 bits per key). Where LevelDB has the same operation in its public API (table seeks and
// scans, Bloom filters) it runs on the same keys in the same run, and the ratios are printed
// at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <leveldb/cache.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <leveldb/table_builder.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/mem/internal_key.h"
#include "engine/sst/block/block.h"
#include "engine/sst/block/block_cache.h"
#include "engine/sst/block/data_block.h"
#include "engine/sst/file_writer.h"
#include "engine/sst/sst_reader.h"
#include "engine/sst/table_builder.h"
#include "util/filter_policy.h"

namespace {

using namespace zududor::engine;

constexpr int kTableEntries = 100000;
constexpr std::size_t kValueSize = 100;

// Zero padding to 13 digits makes byte order follow numeric order, which the table builders need
// because they take keys in ascending order. Each key is 16 bytes: 42 becomes key0000000000042.
std::string user_key(int i) { return fmt::format("key{:013}", i); }
// Internal keys of one version each: bytewise order equals internal-key order, so LevelDB's
// bytewise table holds exactly the same key bytes.
std::string internal_key(int i) { return mem::InternalKey::encode(user_key(i), 1, mem::ValueType::Put); }
std::string value_for(int i) { return std::string(kValueSize, static_cast<char>('a' + i % 26)); }

// Draws with replacement, so values can repeat and some may never occur. The fixed seed gives the
// same sequence on every call, so our seeks and LevelDB's visit identical keys in identical order.
// n must be above zero.
std::vector<int> shuffled(int n, int count) {
  std::mt19937 rng(42);
  std::vector<int> out(count);
  for (int& v : out) v = static_cast<int>(rng() % n);
  return out;
}

// Created on the first call and the same path afterwards. main calls it again to find what to
// delete.
std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zududor-sst-bench-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it needs the writable buffer and
    // `pattern` holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// ---- one data block ----

void BM_DataBlockGet(benchmark::State& state) {
  sst::block::BlockBuilder builder(16);
  int count = 0;
  // Fills the block to about the 16384 bytes used for table blocks, counting 4 bytes per restart
  // point. The size is tested before each add, so the last entry may carry it past the limit.
  while (builder.buffer_size() + 4 * builder.restart_count() < 16384) {
    builder.add(internal_key(count), value_for(count));
    ++count;
  }
  const auto block = *sst::block::DataBlock::from_bytes(std::string(builder.finish()));
  // Targets are prepared ahead so that formatting keys is not timed. Their number is a power of
  // two, which lets `& 1023` stand in for a modulo: index 1024 wraps to 0.
  std::vector<std::string> targets;
  for (const int i : shuffled(count, 1024)) targets.push_back(user_key(i));
  std::size_t n = 0;
  for (auto _ : state) {
    auto result = block.get_by_user_key(targets[n++ & 1023]);
    benchmark::DoNotOptimize(result);
  }
  // How many entries fit depends on the encoding, so the count is reported next to the time.
  state.counters["entries"] = count;
}
BENCHMARK(BM_DataBlockGet);

// ---- whole tables ----

struct Tables {
  std::shared_ptr<const sst::SstReader> ours;
  std::unique_ptr<leveldb::Cache> leveldb_cache;
  std::unique_ptr<const leveldb::FilterPolicy> leveldb_filter;
  std::unique_ptr<leveldb::RandomAccessFile> leveldb_file;
  // The table uses the file, filter and cache above without owning them. Being declared after
  // them, it is destroyed before them.
  std::unique_ptr<leveldb::Table> leveldb;
  leveldb::Options leveldb_options;
};

// Both tables are built on the first call, from the same entries. Benchmarks call this before
// their timing loop, so the build is not measured. Any failure aborts, since no comparison would
// be possible.
Tables& tables() {
  static Tables t = [] {
    Tables t;
    const auto path = bench_dir() / "000001.sst";
    auto writer = sst::BufferedFileWriter::create(path);
    // Block size 16384, restart interval 16, 10 filter bits per key and no compression are matched
    // by the LevelDB options below. Change them together or the ratios stop comparing like with
    // like.
    sst::TableBuilder builder(1, std::move(*writer), 16384, 16,
                              sst::block::FilterBlockBuilder(std::make_shared<zududor::util::BloomFilterPolicy>(10, 6)),
                              zududor::util::CompressionType::NoCompression);
    for (int i = 0; i < kTableEntries; ++i) {
      if (!builder.add(internal_key(i), value_for(i))) std::abort();
    }
    // finish() is called on an rvalue, so the builder is used up here and must not be touched
    // afterwards.
    if (!std::move(builder).finish()) std::abort();
    // The 256 MiB cache, equal to LevelDB's, is far larger than the data: 100000 entries of 116
    // key and value bytes come to about 11.6 MB. Repeated reads therefore measure cached blocks,
    // not the disk.
    t.ours = *sst::SstReader::open(path, 1, *sst::block::DataBlockCache::create(256 << 20, 16),
                                   std::make_shared<zududor::util::BloomFilterPolicy>(10, 6));

    t.leveldb_cache.reset(leveldb::NewLRUCache(256 << 20));
    t.leveldb_filter.reset(leveldb::NewBloomFilterPolicy(10));
    t.leveldb_options.block_size = 16384;
    t.leveldb_options.block_restart_interval = 16;
    t.leveldb_options.compression = leveldb::kNoCompression;
    // The options hold raw pointers to objects owned by the unique_ptrs. Moving a Tables leaves
    // those heap objects where they are, so the pointers stay valid.
    t.leveldb_options.filter_policy = t.leveldb_filter.get();
    t.leveldb_options.block_cache = t.leveldb_cache.get();
    leveldb::Env* env = leveldb::Env::Default();
    const std::string leveldb_path = (bench_dir() / "leveldb.ldb").string();
    leveldb::WritableFile* out = nullptr;
    if (!env->NewWritableFile(leveldb_path, &out).ok()) std::abort();
    {
      // The inner scope destroys the builder before its output file is deleted. Add returns
      // nothing, so a failed write shows up in the status of Finish, which leaves syncing and
      // closing the file to the caller.
      leveldb::TableBuilder lb(t.leveldb_options, out);
      for (int i = 0; i < kTableEntries; ++i) lb.Add(internal_key(i), value_for(i));
      if (!lb.Finish().ok() || !out->Sync().ok() || !out->Close().ok()) std::abort();
    }
    delete out;
    std::uint64_t size = 0;
    leveldb::RandomAccessFile* in = nullptr;
    if (!env->GetFileSize(leveldb_path, &size).ok() || !env->NewRandomAccessFile(leveldb_path, &in).ok()) std::abort();
    t.leveldb_file.reset(in);
    leveldb::Table* table = nullptr;
    // Open needs the exact file size because it locates the table's footer from the end of the
    // file.
    if (!leveldb::Table::Open(t.leveldb_options, in, size, &table).ok()) std::abort();
    t.leveldb.reset(table);
    return t;
  }();
  return t;
}

void BM_SstGet(benchmark::State& state) {
  const auto& reader = *tables().ours;
  std::vector<std::string> targets;
  for (const int i : shuffled(kTableEntries, 4096)) targets.push_back(user_key(i));
  std::size_t n = 0;
  for (auto _ : state) {
    auto result = reader.get(targets[n++ & 4095]);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SstGet);

void BM_SstGetAbsent(benchmark::State& state) {
  const auto& reader = *tables().ours;
  std::vector<std::string> targets;
  // The suffix places each target directly after an existing key, so all but one derived from the
  // very last key fall inside the table's key range and cannot be dismissed by comparing with its
  // bounds.
  for (const int i : shuffled(kTableEntries, 4096)) targets.push_back(user_key(i) + "-absent");
  std::size_t n = 0;
  for (auto _ : state) {
    auto result = reader.get(targets[n++ & 4095]);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SstGetAbsent);

// Seeks with full internal keys, as the LevelDB counterpart does, and keeps one iterator for all
// iterations so that its creation is not timed.
void BM_SstSeek(benchmark::State& state) {
  auto iter = sst::SstReader::iter(tables().ours);
  std::vector<std::string> targets;
  for (const int i : shuffled(kTableEntries, 4096)) targets.push_back(internal_key(i));
  std::size_t n = 0;
  for (auto _ : state) {
    iter->seek(targets[n++ & 4095]);
    benchmark::DoNotOptimize(iter->value().data());
  }
}
BENCHMARK(BM_SstSeek);

void BM_LevelDBSeek(benchmark::State& state) {
  std::unique_ptr<leveldb::Iterator> iter(tables().leveldb->NewIterator(leveldb::ReadOptions()));
  std::vector<std::string> targets;
  for (const int i : shuffled(kTableEntries, 4096)) targets.push_back(internal_key(i));
  std::size_t n = 0;
  for (auto _ : state) {
    iter->Seek(targets[n++ & 4095]);
    benchmark::DoNotOptimize(iter->value().data());
  }
}
BENCHMARK(BM_LevelDBSeek);

void BM_SstScan(benchmark::State& state) {
  auto iter = sst::SstReader::iter(tables().ours);
  for (auto _ : state) {
    std::size_t bytes = 0;
    // Summing the value sizes gives the loop a result that has to be computed. One iteration
    // covers the whole table, 100000 * 100 = 10 million value bytes.
    for (iter->seek_to_first(); iter->valid(); iter->next()) bytes += iter->value().size();
    benchmark::DoNotOptimize(bytes);
  }
  // Counts entries instead of passes, so the reported rate is entries per second.
  state.SetItemsProcessed(state.iterations() * kTableEntries);
}
BENCHMARK(BM_SstScan)->Unit(benchmark::kMillisecond);

void BM_LevelDBScan(benchmark::State& state) {
  std::unique_ptr<leveldb::Iterator> iter(tables().leveldb->NewIterator(leveldb::ReadOptions()));
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (iter->SeekToFirst(); iter->Valid(); iter->Next()) bytes += iter->value().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kTableEntries);
}
BENCHMARK(BM_LevelDBScan)->Unit(benchmark::kMillisecond);

// ---- Bloom filters at 10 bits per key ----

constexpr int kFilterKeys = 100000;

// Keys made with different prefixes never coincide, so any match for a "stranger" key in a filter
// of "member" keys is a false positive.
std::vector<std::string> filter_keys(const char* prefix, int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back(fmt::format("{}{:010}", prefix, i));
  return keys;
}

void BM_BloomMayMatch(benchmark::State& state) {
  const zududor::util::BloomFilterPolicy policy(10, 6);
  const auto members = filter_keys("member", kFilterKeys);
  // The views point into `members`, which has to stay alive and unchanged until the filter has
  // been built.
  const std::vector<std::string_view> views(members.begin(), members.end());
  const std::string filter = policy.create_filter(views);
  const auto strangers = filter_keys("stranger", kFilterKeys);
  std::size_t n = 0;
  std::size_t positives = 0;
  for (auto _ : state) positives += policy.may_match(strangers[n++ % kFilterKeys], filter);
  int false_positives = 0;
  // A separate untimed pass asks for each stranger exactly once, so the rate does not depend on
  // how many iterations the library chose. 900 matches would give 100 * 900 / 100000 = 0.9
  // percent.
  for (const auto& key : strangers) false_positives += policy.may_match(key, filter);
  state.counters["fp_rate_%"] = 100.0 * false_positives / kFilterKeys;
  // Leaves one byte of the filter out of the count: 125001 bytes would report 8 * 125000 / 100000
  // = 10 bits per key.
  state.counters["bits_per_key"] = 8.0 * (filter.size() - 1) / kFilterKeys;
  benchmark::DoNotOptimize(positives);
}
BENCHMARK(BM_BloomMayMatch);

void BM_LevelDBBloomMayMatch(benchmark::State& state) {
  std::unique_ptr<const leveldb::FilterPolicy> policy(leveldb::NewBloomFilterPolicy(10));
  const auto members = filter_keys("member", kFilterKeys);
  // Slices refer to the strings without copying them, so `members` must outlive the CreateFilter
  // call. Key sets and counts equal those of our filter's benchmark.
  const std::vector<leveldb::Slice> slices(members.begin(), members.end());
  std::string filter;
  policy->CreateFilter(slices.data(), static_cast<int>(slices.size()), &filter);
  const auto strangers = filter_keys("stranger", kFilterKeys);
  std::size_t n = 0;
  std::size_t positives = 0;
  for (auto _ : state) positives += policy->KeyMayMatch(strangers[n++ % kFilterKeys], filter);
  int false_positives = 0;
  for (const auto& key : strangers) false_positives += policy->KeyMayMatch(key, filter);
  state.counters["fp_rate_%"] = 100.0 * false_positives / kFilterKeys;
  benchmark::DoNotOptimize(positives);
}
BENCHMARK(BM_LevelDBBloomMayMatch);

// Remembers each benchmark's time per iteration and prints ours / LevelDB at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median stands for the benchmark.
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // Later runs overwrite earlier ones under the same name. With repetitions the aggregates are
      // reported after the single runs, so the median is what remains.
      times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    // Passes the runs on so that the usual console table is still printed.
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    const std::pair<const char*, const char*> pairs[] = {{"BM_SstSeek", "BM_LevelDBSeek"},
                                                         {"BM_SstScan", "BM_LevelDBScan"},
                                                         {"BM_BloomMayMatch", "BM_LevelDBBloomMayMatch"}};
    std::printf("\ntime ratio ours / LevelDB (below 1 is faster)\n");
    for (const auto& [ours, peer] : pairs) {
      const auto a = times_.find(ours);
      const auto b = times_.find(peer);
      // A pair is skipped when either side did not run, for instance under a benchmark filter.
      // Times are in each benchmark's own unit, so both sides of a pair must use the same one. 150
      // ns against 200 ns prints 0.75.
      if (a != times_.end() && b != times_.end()) std::printf("  %-18s %.2f\n", ours, a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing. The static tables still hold
  // their files open here, which POSIX allows while the directory entries are removed.
  std::filesystem::remove_all(bench_dir(), ec);
  return 0;
}

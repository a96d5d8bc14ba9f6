// SPFresh benchmark: ZududOR's SPFresh and SPFresh-LSM indexes against FAISS IVF-PQ (with exact
// re-ranking, as both SPFresh kinds re-rank) on the synthetic data set of vector_bench.
//
//   spfresh_bench [--n 100000] [--dim 128] [--queries 1000] [--repeats 3] [--nlist 512]
//                 [--lsm-queries 100] [--lsm-cache-mib 256]
//
// SPFresh-LSM re-ranks from its store, whose point reads take vector blocks from the store's
// block cache (--lsm-cache-mib, the store's default). "SPFresh-LSM, no cache" is the same index
// reopened from a copy of its files with the cache off, so that every point read decompresses
// the whole vector block it reads from (as before the cache): it runs only the first
// --lsm-queries queries at each point of the sweep.
// Data: a Gaussian mixture (256 components in a 16-dimensional latent space mapped into `dim`
// dimensions, plus noise), queries from the same mixture, ground truth by brute force (top 10,
// squared L2). Build: every index is trained on the first half of the vectors and then takes
// the second half by inserts (the SPFresh kinds split lists meanwhile; FAISS only appends).
// Every build and query runs on one thread. For each engine and each nprobe all queries run
// once per repeat, engines interleaved within a repeat; queries/s is the median over repeats.
// At the end the queries/s at recall@10 0.9 and 0.95, read off each curve by linear
// interpolation, is given for every engine with its ratio to FAISS.
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexRefine.h>
#include <fmt/format.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/spfresh.h"
#include "engine/vector/spfresh_lsm.h"

namespace {

namespace zv = zududor::engine::vector;
using Clock = std::chrono::steady_clock;

// Sets three things at once: how many hits each search asks for, the length of each truth list and
// the recall denominator. compute_truth partially sorts up to this position, so the base set must
// hold at least 10 vectors.
constexpr std::size_t kK = 10;
// FAISS splits a vector evenly over its sub-quantizers, so --dim has to be a multiple of 32. The
// default 128 gives 4 dimensions per sub-quantizer and, at 8 bits each, 32 code bytes per vector.
constexpr std::size_t kPqSub = 32;
constexpr std::size_t kKmeansIter = 10;
// The values also serve as keys of Engine::recall and Engine::qps, whose ordered maps let qps_at
// walk the curve from the narrowest probe to the widest.
const std::vector<std::size_t> kProbeSweep = {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64};

struct Options {
  std::size_t n = 100000;
  std::size_t dim = 128;
  std::size_t queries = 1000;
  std::size_t repeats = 3;
  std::size_t nlist = 512;
  std::size_t lsm_queries = 100;
  std::size_t lsm_cache_mib = zv::kDefaultLsmBlockCacheBytes >> 20;
};

struct DataSet {
  std::size_t dim = 0;
  std::vector<float> base;
  std::vector<float> queries;
  // Row numbers of the nearest base vectors, one list per query. Each engine stores row i under id
  // i, which is why a hit can be matched against these lists directly.
  std::vector<std::vector<std::uint64_t>> truth;
  // Derived from the buffer length, so dim has to be set and non-zero before this or q() is
  // called; main assigns it before filling either buffer.
  std::size_t n() const { return base.size() / dim; }
  std::size_t q() const { return queries.size() / dim; }
  const float* row(std::size_t i) const { return base.data() + i * dim; }
  const float* query(std::size_t i) const { return queries.data() + i * dim; }
};

// Uses two generators. The fixed one draws the latent map and the component centres, so every call
// with the same dim gets the same mixture; `seed` only decides which points are drawn from it.
// That is how base vectors and queries differ yet share one distribution.
std::vector<float> sample_mixture(std::size_t count, std::size_t dim, std::uint64_t seed) {
  constexpr std::size_t kLatent = 16;
  constexpr std::size_t kComponents = 256;
  std::mt19937_64 fixed(20261214);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> map(dim * kLatent);
  // With 16 latent inputs a scale of 0.25 gives each output row of the map an expected squared
  // norm of 16 * 0.0625 = 1, so output coordinates keep about the variance of the latent ones.
  for (auto& x : map) x = unit(fixed) * 0.25f;
  std::vector<float> centres(kComponents * kLatent);
  // Centres have a standard deviation of 2 per latent axis against 1 for the points around them,
  // so neighbouring components overlap instead of forming isolated clusters.
  for (auto& x : centres) x = 2.0f * unit(fixed);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, kComponents - 1);
  std::vector<float> out(count * dim);
  float z[kLatent];
  for (std::size_t i = 0; i < count; ++i) {
    const float* c = centres.data() + pick(rng) * kLatent;
    for (std::size_t l = 0; l < kLatent; ++l) z[l] = c[l] + unit(rng);
    for (std::size_t j = 0; j < dim; ++j) {
      // Independent noise in each output dimension, so that points do not lie exactly in the
      // 16-dimensional subspace spanned by the map.
      float x = 0.1f * unit(rng);
      for (std::size_t l = 0; l < kLatent; ++l) x += map[j * kLatent + l] * z[l];
      out[i * dim + j] = x;
    }
  }
  return out;
}

void compute_truth(DataSet& ds) {
  // Sizes the outer vector before the threads start. Each thread then writes only its own truth[q]
  // slots, and since the outer vector no longer grows, no lock is needed.
  ds.truth.assign(ds.q(), {});
  // hardware_concurrency may return 0, and 1 / 2 is 0 as well, hence the floor of one thread.
  // Query q goes to thread q % threads: with 8 threads, thread 3 takes queries 3, 11, 19 and so
  // on.
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<float> dist(ds.n());
      std::vector<std::uint32_t> order(ds.n());
      for (std::size_t q = t; q < ds.q(); q += threads) {
        zv::squared_l2_to_rows(ds.query(q), ds.dim, ds.base.data(), ds.n(), ds.dim, dist.data());
        // The previous query's partial sort left the row numbers permuted, so they are reset for
        // each query. Only the first kK positions are put in order; the order among equal
        // distances is unspecified.
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
        std::partial_sort(order.begin(), order.begin() + kK, order.end(),
                          [&](std::uint32_t a, std::uint32_t b) { return dist[a] < dist[b]; });
        ds.truth[q].assign(order.begin(), order.begin() + kK);
      }
    });
  }
  for (auto& th : pool) th.join();
}

// One contestant: `build` must run before `search`, which appends its ids to the vector it is
// given, so the caller clears that between queries. The closures hold references to index pointers
// in main and are valid only while those live.
struct Engine {
  using Search = std::function<void(const float* query, std::size_t nprobe, std::vector<std::uint64_t>& ids)>;
  std::string name;
  std::function<void()> build;
  Search search;
  std::size_t max_queries = SIZE_MAX;  // queries it runs per sweep point (the first ones)
  double build_seconds = 0;
  // Keyed by nprobe. A later repeat overwrites the recall of an earlier one, whereas qps below
  // gains one sample per repeat.
  std::map<std::size_t, double> recall;
  std::map<std::size_t, std::vector<double>> qps;
};

// Takes a copy, so sorting leaves the caller's samples in run order. For an even count it returns
// the upper of the two middle values: with four samples, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Finds the first sweep point that reaches the target and interpolates between it and the point
// before. With recall 0.88 at 1000 queries/s, then 0.92 at 800, a target of 0.9 gives t = 0.5 and
// 900 queries/s. Returns nullopt when no point reaches the target.
std::optional<double> qps_at(const Engine& e, double target) {
  std::optional<std::pair<double, double>> below;
  for (const auto& [width, r] : e.recall) {
    const double q = median(e.qps.at(width));
    if (r >= target) {
      // When the narrowest probe already meets the target there is no lower point to interpolate
      // from, so its measured speed is returned as it is.
      if (!below) return q;
      // The divisor is positive: `below` is only stored for a recall under the target, and r is at
      // or above it here.
      const double t = (target - below->first) / (r - below->first);
      return below->second + t * (q - below->second);
    }
    below = std::make_pair(r, q);
  }
  return std::nullopt;
}

template <class T>
void must(const T& result, const char* what) {
  if (!result) {
    // Some error types offer to_string() and others are printable themselves. The test is made at
    // compile time, so the branch that would not compile for a given T is discarded.
    if constexpr (requires { result.error().to_string(); }) {
      fmt::print(stderr, "{}: {}\n", what, result.error().to_string());
    } else {
      fmt::print(stderr, "{}: {}\n", what, result.error());
    }
    std::exit(1);
  }
}

Options parse(int argc, char** argv) {
  Options o;
  // Arguments are read as flag and value pairs. An unknown flag exits with status 2, which sets it
  // apart from the status 1 that must() uses for a failed operation.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::size_t value = std::stoull(argv[i + 1]);
    if (flag == "--n") o.n = value;
    else if (flag == "--dim") o.dim = value;
    else if (flag == "--queries") o.queries = value;
    else if (flag == "--repeats") o.repeats = value;
    else if (flag == "--nlist") o.nlist = value;
    else if (flag == "--lsm-queries") o.lsm_queries = value;
    else if (flag == "--lsm-cache-mib") o.lsm_cache_mib = value;
    else {
      fmt::print(stderr, "unknown flag {}\n", flag);
      std::exit(2);
    }
  }
  return o;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options opt = parse(argc, argv);
  // Holds FAISS, which parallelises through OpenMP, to one thread. compute_truth is unaffected
  // because it starts its own std::thread pool.
  omp_set_num_threads(1);
  DataSet ds;
  ds.dim = opt.dim;
  ds.base = sample_mixture(opt.n, opt.dim, 1);
  ds.queries = sample_mixture(opt.queries, opt.dim, 2);
  compute_truth(ds);
  // For the default n = 100000 this is 50000, an average of 97 vectors in each of 512 lists, and
  // the split threshold below becomes 2 * 50000 / 512 = 195. An odd n puts the extra vector in the
  // insert half.
  const std::size_t half = ds.n() / 2;
  fmt::print("data: n={} dim={} queries={} nlist={} pq={}x8 bits, k={}, trained on {} then {} inserts\n", ds.n(),
             ds.dim, ds.q(), opt.nlist, kPqSub, kK, half, ds.n() - half);

  zv::SpFreshConfig config = zv::SpFreshConfig::defaults_for(ds.dim, zv::DistanceMetric::L2);
  config.nlist = opt.nlist;
  config.pq.num_sub = kPqSub;
  config.pq.max_iter = kKmeansIter;
  config.max_iter = kKmeansIter;
  // Splits keep lists near twice the trained average.
  config.split_threshold = 2 * half / opt.nlist;

  std::unique_ptr<zv::SpFreshIndex> spfresh;
  std::shared_ptr<zv::SpFreshLsmIndex> lsm;
  std::shared_ptr<zv::SpFreshLsmIndex> lsm_uncached;
  // The process id keeps the directories of concurrent runs apart.
  const std::filesystem::path lsm_dir = std::filesystem::temp_directory_path() / fmt::format("spfresh_bench_{}", getpid());
  const std::filesystem::path uncached_dir = lsm_dir.string() + "_uncached";
  zv::SpFreshLsmOptions lsm_options;
  lsm_options.block_cache_bytes = opt.lsm_cache_mib << 20;
  // The refine index points at the IVF index, which points at the quantizer, and none of them owns
  // the next. Declaring them in this order makes destruction run from the outermost inwards.
  std::unique_ptr<faiss::IndexFlatL2> faiss_quantizer;
  std::unique_ptr<faiss::IndexIVFPQ> faiss_ivf;
  std::unique_ptr<faiss::IndexRefineFlat> faiss_refine;

  // The order matters: the uncached engine copies files written by the engine before it, and the
  // summary takes the first entry as the in-memory baseline and the last as the FAISS baseline.
  std::vector<Engine> engines;
  engines.push_back(
      {"SPFresh",
       [&] {
         auto made = zv::SpFreshIndex::create(config);
         must(made, "SPFresh create");
         spfresh = std::move(*made);
         for (std::size_t i = 0; i < half; ++i) must(spfresh->insert(i, {ds.row(i), ds.row(i) + ds.dim}), "insert");
         must(spfresh->train(), "train");
         for (std::size_t i = half; i < ds.n(); ++i) must(spfresh->insert(i, {ds.row(i), ds.row(i) + ds.dim}), "insert");
       },
       [&](const float* q, std::size_t nprobe, std::vector<std::uint64_t>& ids) {
         const auto hits = spfresh->search({q, ds.dim}, kK, nprobe);
         for (const auto& h : *hits) ids.push_back(h.id);
       }});
  engines.push_back(
      {"SPFresh-LSM",
       [&] {
         std::filesystem::remove_all(lsm_dir);
         auto made = zv::SpFreshLsmIndex::create(config, lsm_dir, "bench", lsm_options);
         must(made, "SPFresh-LSM create");
         lsm = *made;
         for (std::size_t i = 0; i < half; ++i) must(lsm->insert(i, {ds.row(i), ds.dim}), "insert");
         must(lsm->train(), "train");
         for (std::size_t i = half; i < ds.n(); ++i) must(lsm->insert(i, {ds.row(i), ds.dim}), "insert");
         // The next engine is built from the .vsst2 files in lsm_dir, so the inserts have to be
         // written out before its build runs. The flush counts towards this engine's build time.
         must(lsm->store()->flush(), "flush");
       },
       [&](const float* q, std::size_t nprobe, std::vector<std::uint64_t>& ids) {
         const auto hits = lsm->search({q, ds.dim}, kK, nprobe);
         for (const auto& h : *hits) ids.push_back(h.id);
       }});
  engines.push_back(
      {"SPFresh-LSM, no cache",
       [&] {
         // The files of the index above, reopened (restart path) with the block cache off.
         std::filesystem::remove_all(uncached_dir);
         std::filesystem::create_directories(uncached_dir);
         for (const auto& entry : std::filesystem::directory_iterator(lsm_dir)) {
           if (entry.path().extension() == ".vsst2") std::filesystem::copy_file(entry.path(), uncached_dir / entry.path().filename());
         }
         // Only the cache size differs from the cached engine. No training or insert follows, so
         // the build time reported for this engine is that of copying and reopening.
         zv::SpFreshLsmOptions uncached = lsm_options;
         uncached.block_cache_bytes = 0;
         auto made = zv::SpFreshLsmIndex::create(config, uncached_dir, "bench", uncached);
         must(made, "SPFresh-LSM reopen");
         lsm_uncached = *made;
       },
       [&](const float* q, std::size_t nprobe, std::vector<std::uint64_t>& ids) {
         const auto hits = lsm_uncached->search({q, ds.dim}, kK, nprobe);
         for (const auto& h : *hits) ids.push_back(h.id);
       },
       opt.lsm_queries});
  engines.push_back(
      {"FAISS IVF-PQ+refine",
       [&] {
         faiss_quantizer = std::make_unique<faiss::IndexFlatL2>(ds.dim);
         faiss_ivf = std::make_unique<faiss::IndexIVFPQ>(faiss_quantizer.get(), ds.dim, opt.nlist, kPqSub, 8);
         // Coarse clustering and PQ codebooks have separate iteration counts in FAISS; both are
         // set to the value the SPFresh configuration uses.
         faiss_ivf->cp.niter = kKmeansIter;
         faiss_ivf->pq.cp.niter = kKmeansIter;
         faiss_refine = std::make_unique<faiss::IndexRefineFlat>(faiss_ivf.get());
         // The IVF-PQ stage returns 4 * 10 = 40 candidates, which are re-ranked by exact distance
         // down to the 10 wanted.
         faiss_refine->k_factor = 4;
         faiss_refine->train(static_cast<faiss::Index::idx_t>(half), ds.base.data());
         faiss_refine->add(static_cast<faiss::Index::idx_t>(half), ds.base.data());
         // Added one at a time to mirror the single inserts of the other engines. FAISS numbers
         // vectors in the order they are added, so ids equal row numbers here too.
         for (std::size_t i = half; i < ds.n(); ++i) faiss_refine->add(1, ds.row(i));
       },
       [&](const float* q, std::size_t nprobe, std::vector<std::uint64_t>& ids) {
         faiss_ivf->nprobe = nprobe;
         faiss::Index::idx_t labels[kK];
         float distances[kK];
         faiss_refine->search(1, q, kK, distances, labels);
         for (const auto l : labels) {
           // FAISS pads the labels with -1 when the probed lists yield fewer than kK results.
           if (l >= 0) ids.push_back(static_cast<std::uint64_t>(l));
         }
       }});

  for (Engine& e : engines) {
    const auto start = Clock::now();
    e.build();
    e.build_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("built {:<20} in {:7.2f} s\n", e.name, e.build_seconds);
  }
  if (spfresh) {
    const auto c = spfresh->counters();
    fmt::print("SPFresh: {} lists after {} splits\n", spfresh->num_lists(), c.split_count);
  }
  if (lsm) fmt::print("SPFresh-LSM: {} lists after {} splits\n", lsm->stats().num_lists, lsm->stats().counters.split_count);
  if (lsm_uncached) fmt::print("SPFresh-LSM, no cache: {} lists\n", lsm_uncached->stats().num_lists);
  fmt::print("load average before the queries: {}\n", load_average());

  std::vector<std::uint64_t> ids;
  // With repeats outermost, an engine's samples for one nprobe are spread over the whole run, so a
  // passing load on the machine does not fall on a single engine's median.
  for (std::size_t repeat = 0; repeat < opt.repeats; ++repeat) {
    for (const std::size_t nprobe : kProbeSweep) {
      for (Engine& e : engines) {
        std::size_t hits = 0;
        const std::size_t queries = std::min(ds.q(), e.max_queries);
        const auto start = Clock::now();
        for (std::size_t q = 0; q < queries; ++q) {
          ids.clear();
          e.search(ds.query(q), nprobe, ids);
          for (const auto id : ids) {
            // Truth ids are distinct, so each returned id adds 0 or 1. This check lies inside the
            // timed span for every engine alike.
            hits += std::count(ds.truth[q].begin(), ds.truth[q].end(), id);
          }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Divides by the queries actually run, so an engine with a lower limit still gets a proper
        // ratio: 950 hits over 100 queries is 950 / 1000 = 0.95.
        e.recall[nprobe] = static_cast<double>(hits) / static_cast<double>(queries * kK);
        e.qps[nprobe].push_back(static_cast<double>(queries) / seconds);
      }
    }
  }
  fmt::print("load average after the queries: {}\n", load_average());
  if (lsm) {
    const auto cache = lsm->store()->block_cache().stats();
    fmt::print("SPFresh-LSM block cache: {} of {} MiB in {} blocks ({} shards), {} hits, {} misses\n",
               cache.charge >> 20, lsm->store()->block_cache().capacity() >> 20, cache.entries,
               lsm->store()->block_cache().shard_count(), cache.hits, cache.misses);
  }
  fmt::print("\n{:<22}", "nprobe");
  for (const Engine& e : engines) fmt::print(" | {:^24}", e.name);
  fmt::print("\n{:<22}", "");
  for (std::size_t i = 0; i < engines.size(); ++i) fmt::print(" | {:>9} {:>14}", "recall", "queries/s");
  fmt::print("\n");
  for (const std::size_t nprobe : kProbeSweep) {
    fmt::print("{:<22}", nprobe);
    for (const Engine& e : engines) fmt::print(" | {:>9.4f} {:>14.0f}", e.recall.at(nprobe), median(e.qps.at(nprobe)));
    fmt::print("\n");
  }
  fmt::print("\n");
  const Engine& peer = engines.back();
  const Engine& in_memory = engines.front();
  for (const double target : {0.9, 0.95}) {
    // Empty if FAISS never reaches this recall; the other engines' speeds are then printed without
    // any ratio.
    const auto base = qps_at(peer, target);
    const auto memory_base = qps_at(in_memory, target);
    for (const Engine& e : engines) {
      const auto q = qps_at(e, target);
      if (!q) {
        fmt::print("recall {:.2f}: {:<22} not reached\n", target, e.name);
        continue;
      }
      fmt::print("recall {:.2f}: {:<22} {:>10.0f} queries/s", target, e.name, *q);
      if (base) fmt::print("  ({:.2f}x FAISS", *q / *base);
      if (base && memory_base) fmt::print(", {:.2f}x SPFresh", *q / *memory_base);
      if (base) fmt::print(")");
      fmt::print("\n");
    }
  }
  // The engines' closures only refer to these pointers, so resetting them releases the indexes
  // before their directories are deleted.
  lsm.reset();
  lsm_uncached.reset();
  std::filesystem::remove_all(lsm_dir);
  std::filesystem::remove_all(uncached_dir);
  return 0;
}

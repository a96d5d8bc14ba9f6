// Vector index benchmark: ZududOR's HNSW, PQ-HNSW, SQ-HNSW, IVF-PQ and IVF-SQ against hnswlib and
// FAISS on one data set.
//
//   vector_bench [--data mixture|sift|fashion-mnist] [--n 100000] [--dim 128] [--queries 1000]
//                [--repeats 3] [--threads 8] [--only NAME,NAME...]
//
// Data sets (ground truth: the top 10 by squared L2, by brute force):
//   mixture        a Gaussian mixture (256 components in a 16-dimensional latent space, mapped
//                  into `dim` dimensions by a fixed random linear map, plus isotropic noise);
//                  queries from the same mixture.
//   sift           SIFT-like synthetic descriptors: the mixture passed through a rectifier and
//                  rounded to integers 0..255 (non-negative, many zeros, clustered), `dim` 128.
//   fashion-mnist  the real Fashion-MNIST images (Debian's dataset-fashion-mnist): the 60,000
//                  training images are the base vectors, the first `queries` test images the
//                  queries, 784 dimensions of pixel values 0..255; --n and --dim do not apply.
//
// Every build runs on one thread (FAISS's OpenMP is limited to one thread) and is timed in thread
// CPU time and wall clock, while a sampling thread records the peak of heap bytes in use (malloc's
// own count, which includes reserved but untouched capacity) above the level before the build. For each engine and search width (ef or nprobe) all queries run once per repeat on one
// thread, the engines interleaved within each repeat; queries/s is the median over the repeats,
// measured in thread CPU time (the machine may be shared, and CPU time leaves out the time the
// thread waits for a core; wall-clock figures are printed beside it). Then the widths around each
// target recall run again with --threads threads searching the same index at once (wall clock,
// median of five passes).
// At the end the queries/s of each ZududOR index at recall@10 = 0.9, 0.95 and 0.99, read off the
// curves by linear interpolation, is given as a ratio to each peer.
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexRefine.h>
#include <faiss/IndexScalarQuantizer.h>
#include <fmt/format.h>
#include <hnswlib/hnswlib.h>
#include <malloc.h>
#include <omp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/hnsw.h"
#include "engine/vector/ivf_pq.h"
#include "engine/vector/ivf_sq.h"
#include "engine/vector/pq_hnsw.h"
#include "engine/vector/sq_hnsw.h"
#include "util/random.h"

namespace {

namespace zv = zududor::engine::vector;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kK = 10;
constexpr std::size_t kHnswM = 16;
constexpr std::size_t kEfConstruction = 200;
constexpr std::size_t kNlist = 1024;
constexpr std::size_t kKmeansIter = 20;
const std::vector<std::size_t> kEfSweep = {10, 12, 14, 16, 20, 24, 32, 40, 48, 64, 96, 128, 192, 256, 384, 512};
const std::vector<double> kTargets = {0.9, 0.95, 0.99};
const std::vector<std::size_t> kProbeSweep = {1, 2, 4, 8, 16, 24, 32, 48, 64, 96, 128};

struct Options {
  std::string data = "mixture";
  std::size_t n = 100000;
  std::size_t dim = 128;
  std::size_t queries = 1000;
  std::size_t repeats = 3;
  std::size_t threads = 8;
  std::set<std::string> only;
};

struct DataSet {
  std::size_t dim = 0;
  std::vector<float> base;     // n rows
  std::vector<float> queries;  // q rows
  std::vector<std::vector<std::uint64_t>> truth;
  std::size_t n() const { return base.size() / dim; }
  std::size_t q() const { return queries.size() / dim; }
  const float* row(std::size_t i) const { return base.data() + i * dim; }
  const float* query(std::size_t i) const { return queries.data() + i * dim; }
};

// Samples of the mixture: component c has centre μ_c ~ N(0, 2²) in the latent space; a point is
// μ_c + N(0, 1) in the latent space, mapped by A (dim × 16, N(0, 1/16)), plus N(0, 0.1²) noise.
std::vector<float> sample_mixture(std::size_t count, std::size_t dim, std::uint64_t seed) {
  constexpr std::size_t kLatent = 16;
  constexpr std::size_t kComponents = 256;
  std::mt19937_64 fixed(20261214);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> map(dim * kLatent);
  for (auto& x : map) x = unit(fixed) * 0.25f;
  std::vector<float> centres(kComponents * kLatent);
  for (auto& x : centres) x = 2.0f * unit(fixed);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, kComponents - 1);
  std::vector<float> out(count * dim);
  float z[kLatent];
  for (std::size_t i = 0; i < count; ++i) {
    const float* c = centres.data() + pick(rng) * kLatent;
    for (std::size_t l = 0; l < kLatent; ++l) z[l] = c[l] + unit(rng);
    for (std::size_t j = 0; j < dim; ++j) {
      float x = 0.1f * unit(rng);
      for (std::size_t l = 0; l < kLatent; ++l) x += map[j * kLatent + l] * z[l];
      out[i * dim + j] = x;
    }
  }
  return out;
}

// SIFT-like descriptors: the mixture, shifted and scaled to a SIFT-like spread, rectified and
// rounded to integers in 0..255.
std::vector<float> sample_sift_like(std::size_t count, std::size_t dim, std::uint64_t seed) {
  std::vector<float> out = sample_mixture(count, dim, seed);
  for (auto& x : out) x = std::clamp(std::round(20.0f * x + 10.0f), 0.0f, 255.0f);
  return out;
}

// Images of an IDX file (gzip-compressed, magic 0x00000803): count × rows × cols bytes.
std::vector<float> read_idx_images(const std::string& path, std::size_t limit, std::size_t& dim) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) {
    fmt::print(stderr, "cannot open {} (Debian package dataset-fashion-mnist)\n", path);
    std::exit(1);
  }
  unsigned char header[16];
  if (gzread(f, header, 16) != 16 || header[2] != 0x08 || header[3] != 0x03) {
    fmt::print(stderr, "{}: not an IDX image file\n", path);
    std::exit(1);
  }
  auto be32 = [&](int at) {
    return std::size_t{header[at]} << 24 | std::size_t{header[at + 1]} << 16 | std::size_t{header[at + 2]} << 8 | header[at + 3];
  };
  const std::size_t count = std::min(limit, be32(4));
  dim = be32(8) * be32(12);
  std::vector<unsigned char> bytes(count * dim);
  if (gzread(f, bytes.data(), static_cast<unsigned>(bytes.size())) != static_cast<int>(bytes.size())) {
    fmt::print(stderr, "{}: short read\n", path);
    std::exit(1);
  }
  gzclose(f);
  return std::vector<float>(bytes.begin(), bytes.end());
}

// Exact top-k by squared L2 for every query, on all cores.
void compute_truth(DataSet& ds) {
  ds.truth.assign(ds.q(), {});
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<float> dist(ds.n());
      std::vector<std::uint32_t> order(ds.n());
      for (std::size_t q = t; q < ds.q(); q += threads) {
        zv::squared_l2_to_rows(ds.query(q), ds.dim, ds.base.data(), ds.n(), ds.dim, dist.data());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
        std::partial_sort(order.begin(), order.begin() + kK, order.end(),
                          [&](std::uint32_t a, std::uint32_t b) { return dist[a] < dist[b]; });
        ds.truth[q].assign(order.begin(), order.begin() + kK);
      }
    });
  }
  for (auto& th : pool) th.join();
}

// One engine under test: build once, then search all queries at a given width.
struct Engine {
  using Search = std::function<void(const float* query, std::size_t width, std::vector<std::int64_t>& ids)>;
  Engine(std::string n, std::string f, std::function<void()> b, Search s, std::function<void(std::size_t)> w = {})
      : name(std::move(n)), family(std::move(f)), build(std::move(b)), search(std::move(s)), set_width(std::move(w)) {}

  std::string name;
  std::string family;  // "hnsw" or "ivf"
  std::function<void()> build;
  // Searches one query; writes up to kK ids. Engines whose width is a setting of the index
  // (set_width present) ignore the width argument: the threaded runs set it once beforehand.
  Search search;
  std::function<void(std::size_t)> set_width;
  double build_seconds = 0;
  double build_cpu_seconds = 0;  // thread CPU time of the build
  double build_peak_mb = 0;  // heap in use at the peak of the build, above the level before it
  double held_mb = 0;        // heap in use after the build, above the level before it
  // width -> recall; width -> queries/s per repeat (thread CPU time, wall clock); width ->
  // queries/s of the threaded run
  std::map<std::size_t, double> recall;
  std::map<std::size_t, std::vector<double>> qps;
  std::map<std::size_t, std::vector<double>> qps_wall;
  std::map<std::size_t, double> qps_threads;
};

// Heap bytes in use, by malloc's own count (the main arena and mmap'd blocks; builds run on the
// main thread).
double heap_mb() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double thread_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The sweep widths whose points bracket the target recall: the first width reaching it and the
// one before (only the first when the first width already reaches it); empty when never reached.
std::vector<std::size_t> widths_around(const Engine& e, double target) {
  std::optional<std::size_t> before;
  for (const auto& [width, r] : e.recall) {
    if (r >= target) {
      if (before) return {*before, width};
      return {width};
    }
    before = width;
  }
  return {};
}

// queries/s at the given recall, interpolated linearly between the two sweep points around it;
// empty when the curve never reaches it or a point has no measurement.
std::optional<double> qps_at(const Engine& e, double target, const std::function<std::optional<double>(std::size_t)>& qps) {
  const auto widths = widths_around(e, target);
  if (widths.empty()) return std::nullopt;
  const auto last = qps(widths.back());
  if (!last) return std::nullopt;
  if (widths.size() == 1) return last;
  const auto first = qps(widths.front());
  if (!first) return std::nullopt;
  const double r0 = e.recall.at(widths.front());
  const double r1 = e.recall.at(widths.back());
  const double t = (target - r0) / (r1 - r0);
  return *first + t * (*last - *first);
}
std::optional<double> qps_single(const Engine& e, double target) {
  return qps_at(e, target, [&](std::size_t w) -> std::optional<double> { return median(e.qps.at(w)); });
}
std::optional<double> qps_threaded(const Engine& e, double target) {
  return qps_at(e, target, [&](std::size_t w) -> std::optional<double> {
    const auto it = e.qps_threads.find(w);
    if (it == e.qps_threads.end()) return std::nullopt;
    return it->second;
  });
}

template <class T>
T must(T&& result, const char* what) {
  if (!result) {
    fmt::print(stderr, "{}: {}\n", what, result.error());
    std::exit(1);
  }
  return std::forward<T>(result);
}

std::vector<Engine> make_engines(const DataSet& ds) {
  const std::size_t dim = ds.dim;
  const std::size_t n = ds.n();
  const std::size_t pq_sub = dim / 4;  // 4 dimensions per sub-quantizer (32 at dim 128)
  std::vector<Engine> engines;
  const zv::HnswConfig hnsw_config{dim, kHnswM, 2 * kHnswM, kEfConstruction, 64, zv::DistanceMetric::L2};
  auto to_ids = [](const std::vector<zv::Neighbor>& hits, std::vector<std::int64_t>& ids) {
    ids.clear();
    for (const auto& h : hits) ids.push_back(static_cast<std::int64_t>(h.id));
  };
  auto row_vector = [&ds](std::size_t i) { return std::vector<float>(ds.row(i), ds.row(i) + ds.dim); };

  {
    auto idx = std::make_shared<std::unique_ptr<zv::HnswIndex>>();
    engines.push_back({"zududor-hnsw", "hnsw",
                       [=, &ds] {
                         *idx = must(zv::HnswIndex::create(hnsw_config), "hnsw").value();
                         for (std::size_t i = 0; i < n; ++i) (void)(*idx)->insert(i, row_vector(i));
                       },
                       [=](const float* q, std::size_t w, std::vector<std::int64_t>& ids) {
                         to_ids(*(*idx)->search({q, dim}, kK, w), ids);
                       }});
  }
  {
    auto idx = std::make_shared<std::unique_ptr<zv::PqHnswIndex>>();
    const zv::PqHnswConfig c{20, hnsw_config, {dim, pq_sub, 256, zv::DistanceMetric::L2, kKmeansIter}};
    engines.push_back({"zududor-pq-hnsw", "hnsw",
                       [=, &ds] {
                         *idx = must(zv::PqHnswIndex::create(c), "pq-hnsw").value();
                         for (std::size_t i = 0; i < n; ++i) (void)(*idx)->insert(i, row_vector(i));
                         must((*idx)->train(), "pq-hnsw train");
                       },
                       [=](const float* q, std::size_t w, std::vector<std::int64_t>& ids) {
                         to_ids(*(*idx)->search({q, dim}, kK, w), ids);
                       }});
  }
  {
    auto idx = std::make_shared<std::unique_ptr<zv::SqHnswIndex>>();
    const zv::SqHnswConfig c{20, hnsw_config};
    engines.push_back({"zududor-sq-hnsw", "hnsw",
                       [=, &ds] {
                         *idx = must(zv::SqHnswIndex::create(c), "sq-hnsw").value();
                         for (std::size_t i = 0; i < n; ++i) (void)(*idx)->insert(i, row_vector(i));
                         must((*idx)->train(), "sq-hnsw train");
                       },
                       [=](const float* q, std::size_t w, std::vector<std::int64_t>& ids) {
                         to_ids(*(*idx)->search({q, dim}, kK, w), ids);
                       }});
  }
  {
    auto space = std::make_shared<hnswlib::L2Space>(dim);
    auto idx = std::make_shared<std::unique_ptr<hnswlib::HierarchicalNSW<float>>>();
    engines.push_back({"hnswlib", "hnsw",
                       [=, &ds] {
                         *idx = std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(), n, kHnswM, kEfConstruction, 100);
                         for (std::size_t i = 0; i < n; ++i) (*idx)->addPoint(ds.row(i), i);
                       },
                       [=](const float* q, std::size_t, std::vector<std::int64_t>& ids) {
                         auto top = (*idx)->searchKnn(q, kK);
                         ids.clear();
                         while (!top.empty()) {
                           ids.push_back(static_cast<std::int64_t>(top.top().second));
                           top.pop();
                         }
                       },
                       [=](std::size_t w) { (*idx)->setEf(w); }});
  }
  auto faiss_search = [](std::shared_ptr<std::unique_ptr<faiss::Index>> idx) {
    return [=](const float* q, std::size_t, std::vector<std::int64_t>& ids) {
      float dist[kK];
      faiss::Index::idx_t labels[kK];
      (*idx)->search(1, q, kK, dist, labels);
      ids.assign(labels, labels + kK);
    };
  };
  auto hnsw_width = [](std::shared_ptr<std::unique_ptr<faiss::Index>> idx) {
    return [=](std::size_t w) { static_cast<faiss::IndexHNSW&>(**idx).hnsw.efSearch = static_cast<int>(w); };
  };
  {
    auto idx = std::make_shared<std::unique_ptr<faiss::Index>>();
    engines.push_back({"faiss-hnsw-flat", "hnsw",
                       [=, &ds] {
                         auto index = std::make_unique<faiss::IndexHNSWFlat>(static_cast<int>(dim), static_cast<int>(kHnswM));
                         index->hnsw.efConstruction = kEfConstruction;
                         index->add(static_cast<faiss::Index::idx_t>(n), ds.base.data());
                         *idx = std::move(index);
                       },
                       faiss_search(idx), hnsw_width(idx)});
  }
  {
    auto idx = std::make_shared<std::unique_ptr<faiss::Index>>();
    engines.push_back({"faiss-hnsw-sq8", "hnsw",
                       [=, &ds] {
                         auto index = std::make_unique<faiss::IndexHNSWSQ>(static_cast<int>(dim), faiss::ScalarQuantizer::QT_8bit,
                                                                           static_cast<int>(kHnswM));
                         index->hnsw.efConstruction = kEfConstruction;
                         index->train(static_cast<faiss::Index::idx_t>(n), ds.base.data());
                         index->add(static_cast<faiss::Index::idx_t>(n), ds.base.data());
                         *idx = std::move(index);
                       },
                       faiss_search(idx), hnsw_width(idx)});
  }
  {
    // HNSW over PQ codes, re-ranked exactly over 4·k candidates as ZududOR's PQ-HNSW re-ranks its
    // pool.
    auto base = std::make_shared<std::unique_ptr<faiss::IndexHNSWPQ>>();
    auto idx = std::make_shared<std::unique_ptr<faiss::Index>>();
    engines.push_back({"faiss-hnsw-pq-refine4", "hnsw",
                       [=, &ds] {
                         *base = std::make_unique<faiss::IndexHNSWPQ>(static_cast<int>(dim), static_cast<int>(pq_sub),
                                                                      static_cast<int>(kHnswM));
                         (*base)->hnsw.efConstruction = kEfConstruction;
                         (*base)->train(static_cast<faiss::Index::idx_t>(n), ds.base.data());
                         (*base)->add(static_cast<faiss::Index::idx_t>(n), ds.base.data());
                         auto refine = std::make_unique<faiss::IndexRefineFlat>(base->get(), ds.base.data());
                         refine->k_factor = 4;
                         *idx = std::move(refine);
                       },
                       faiss_search(idx), [=](std::size_t w) { (*base)->hnsw.efSearch = static_cast<int>(w); }});
  }

  auto train_ivf = [](auto* ivf, const DataSet& d) {
    ivf->cp.niter = kKmeansIter;
    ivf->train(static_cast<faiss::Index::idx_t>(d.n()), d.base.data());
    ivf->add(static_cast<faiss::Index::idx_t>(d.n()), d.base.data());
  };
  {
    auto idx = std::make_shared<std::unique_ptr<zv::IvfPqIndex>>();
    const zv::IvfPqConfig c{dim, kNlist, 8, kKmeansIter, {dim, pq_sub, 256, zv::DistanceMetric::L2, kKmeansIter}, zv::DistanceMetric::L2};
    engines.push_back({"zududor-ivf-pq", "ivf",
                       [=, &ds] {
                         *idx = must(zv::IvfPqIndex::create(c), "ivf-pq").value();
                         for (std::size_t i = 0; i < n; ++i) (void)(*idx)->insert(i, row_vector(i));
                         must((*idx)->train(), "ivf-pq train");
                       },
                       [=](const float* q, std::size_t w, std::vector<std::int64_t>& ids) {
                         to_ids(*(*idx)->search({q, dim}, kK, w), ids);
                       }});
  }
  {
    auto idx = std::make_shared<std::unique_ptr<zv::IvfSqIndex>>();
    const zv::IvfSqConfig c{dim, kNlist, 8, kKmeansIter, zv::DistanceMetric::L2};
    engines.push_back({"zududor-ivf-sq", "ivf",
                       [=, &ds] {
                         *idx = must(zv::IvfSqIndex::create(c), "ivf-sq").value();
                         for (std::size_t i = 0; i < n; ++i) (void)(*idx)->insert(i, row_vector(i));
                         must((*idx)->train(), "ivf-sq train");
                       },
                       [=](const float* q, std::size_t w, std::vector<std::int64_t>& ids) {
                         to_ids(*(*idx)->search({q, dim}, kK, w), ids);
                       }});
  }
  auto ivf_width = [](std::shared_ptr<std::unique_ptr<faiss::Index>> idx) {
    return [=](std::size_t w) { static_cast<faiss::IndexIVF&>(**idx).nprobe = w; };
  };
  {
    auto coarse = std::make_shared<faiss::IndexFlatL2>(static_cast<faiss::Index::idx_t>(dim));
    auto idx = std::make_shared<std::unique_ptr<faiss::Index>>();
    engines.push_back({"faiss-ivf-pq", "ivf",
                       [=, &ds] {
                         auto index = std::make_unique<faiss::IndexIVFPQ>(coarse.get(), dim, kNlist, pq_sub, 8);
                         train_ivf(index.get(), ds);
                         *idx = std::move(index);
                       },
                       faiss_search(idx), ivf_width(idx)});
  }
  {
    // IVF-PQ with exact re-ranking of 4·k candidates, as ZududOR's IVF-PQ does.
    auto coarse = std::make_shared<faiss::IndexFlatL2>(static_cast<faiss::Index::idx_t>(dim));
    auto base = std::make_shared<std::unique_ptr<faiss::IndexIVFPQ>>();
    auto idx = std::make_shared<std::unique_ptr<faiss::Index>>();
    engines.push_back({"faiss-ivf-pq-refine4", "ivf",
                       [=, &ds] {
                         *base = std::make_unique<faiss::IndexIVFPQ>(coarse.get(), dim, kNlist, pq_sub, 8);
                         train_ivf(base->get(), ds);
                         auto refine = std::make_unique<faiss::IndexRefineFlat>(base->get(), ds.base.data());
                         refine->k_factor = 4;
                         *idx = std::move(refine);
                       },
                       faiss_search(idx), [=](std::size_t w) { (*base)->nprobe = w; }});
  }
  {
    auto coarse = std::make_shared<faiss::IndexFlatL2>(static_cast<faiss::Index::idx_t>(dim));
    auto idx = std::make_shared<std::unique_ptr<faiss::Index>>();
    engines.push_back({"faiss-ivf-sq8", "ivf",
                       [=, &ds] {
                         auto index = std::make_unique<faiss::IndexIVFScalarQuantizer>(
                             coarse.get(), dim, kNlist, faiss::ScalarQuantizer::QT_8bit, faiss::METRIC_L2, true);
                         train_ivf(index.get(), ds);
                         *idx = std::move(index);
                       },
                       faiss_search(idx), ivf_width(idx)});
  }
  return engines;
}

double recall_of(const std::vector<std::vector<std::int64_t>>& found, const DataSet& ds) {
  std::size_t hits = 0;
  for (std::size_t q = 0; q < ds.q(); ++q) {
    for (const auto id : found[q]) {
      hits += std::count(ds.truth[q].begin(), ds.truth[q].end(), static_cast<std::uint64_t>(id));
    }
  }
  return static_cast<double>(hits) / static_cast<double>(ds.q() * kK);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--data") o.data = value;
    else if (key == "--n") o.n = std::stoul(value);
    else if (key == "--dim") o.dim = std::stoul(value);
    else if (key == "--queries") o.queries = std::stoul(value);
    else if (key == "--repeats") o.repeats = std::stoul(value);
    else if (key == "--threads") o.threads = std::stoul(value);
    else if (key == "--only") {
      std::size_t start = 0;
      while (start <= value.size()) {
        const std::size_t end = std::min(value.find(',', start), value.size());
        o.only.insert(value.substr(start, end - start));
        start = end + 1;
      }
    } else {
      fmt::print(stderr, "unknown option {}\n", key);
      std::exit(2);
    }
  }
  if (o.data != "mixture" && o.data != "sift" && o.data != "fashion-mnist") {
    fmt::print(stderr, "unknown data set {}\n", o.data);
    std::exit(2);
  }
  return o;
}

DataSet load(const Options& opt) {
  DataSet ds;
  if (opt.data == "fashion-mnist") {
    const std::string dir = "/usr/share/datasets/fashion-mnist/";
    std::size_t dim = 0;
    ds.base = read_idx_images(dir + "train-images-idx3-ubyte.gz", SIZE_MAX, dim);
    ds.queries = read_idx_images(dir + "t10k-images-idx3-ubyte.gz", opt.queries, dim);
    ds.dim = dim;
  } else if (opt.data == "sift") {
    ds.dim = opt.dim;
    ds.base = sample_sift_like(opt.n, opt.dim, 1);
    ds.queries = sample_sift_like(opt.queries, opt.dim, 2);
  } else {
    ds.dim = opt.dim;
    ds.base = sample_mixture(opt.n, opt.dim, 1);
    ds.queries = sample_mixture(opt.queries, opt.dim, 2);
  }
  return ds;
}

// Builds the engine while a sampling thread records the heap's peak.
void build_measured(Engine& e) {
  const double before = heap_mb();
  std::atomic<bool> done{false};
  double peak = before;
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, heap_mb());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto start = Clock::now();
  const double cpu = thread_cpu_seconds();
  e.build();
  e.build_cpu_seconds = thread_cpu_seconds() - cpu;
  e.build_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  const double after = heap_mb();
  e.build_peak_mb = std::max(peak, after) - before;
  e.held_mb = after - before;
}

// All queries once on this thread at width w: (thread CPU seconds, wall seconds).
std::pair<double, double> run_queries(Engine& e, const DataSet& ds, std::size_t w,
                                      std::vector<std::vector<std::int64_t>>& found) {
  if (e.set_width) e.set_width(w);
  const double cpu = thread_cpu_seconds();
  const auto start = Clock::now();
  for (std::size_t q = 0; q < ds.q(); ++q) e.search(ds.query(q), w, found[q]);
  return {thread_cpu_seconds() - cpu, std::chrono::duration<double>(Clock::now() - start).count()};
}

// Every thread runs all queries at width w against the same index at once: queries/s, wall clock.
// One pass of every thread over the query set: queries/s in wall-clock time.
double threaded_pass(Engine& e, const DataSet& ds, std::size_t w, std::size_t threads) {
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      omp_set_num_threads(1);  // per thread: FAISS would start a team of its own in every search
      std::vector<std::int64_t> ids;
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (std::size_t i = 0; i < ds.q(); ++i) e.search(ds.query((i + t * 97) % ds.q()), w, ids);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& th : pool) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(threads * ds.q()) / seconds;
}

// A pass over a thousand queries lasts tens of milliseconds, short enough for one scheduling
// hiccup to move it by a quarter: the median of five passes is reported.
double run_threaded(Engine& e, const DataSet& ds, std::size_t w, std::size_t threads) {
  if (e.set_width) e.set_width(w);
  std::vector<double> passes;
  for (int pass = 0; pass < 5; ++pass) passes.push_back(threaded_pass(e, ds, w, threads));
  return median(std::move(passes));
}

std::string number(std::optional<double> v) { return v ? fmt::format("{:.0f}", *v) : "n/a"; }
std::string ratio(std::optional<double> a, std::optional<double> b) {
  return a && b ? fmt::format("{:.2f}x", *a / *b) : "n/a";
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  omp_set_num_threads(1);
  DataSet ds = load(opt);
  auto t0 = Clock::now();
  compute_truth(ds);
  fmt::print("data: {}, {} x {} base vectors, {} queries, ground truth in {:.1f} s (all cores)\n", opt.data, ds.n(),
             ds.dim, ds.q(), std::chrono::duration<double>(Clock::now() - t0).count());

  zududor::random::thread_engine().seed(42);  // the same HNSW levels, hence the same graphs, every run
  std::vector<Engine> engines = make_engines(ds);
  if (!opt.only.empty()) {
    std::erase_if(engines, [&](const Engine& e) { return !opt.only.contains(e.name); });
  }
  for (auto& e : engines) {
    build_measured(e);
    fmt::print("built {:<22} {:8.1f} s CPU ({:.1f} s wall), heap peak {:7.0f} MB, held {:7.0f} MB\n", e.name,
               e.build_cpu_seconds, e.build_seconds, e.build_peak_mb, e.held_mb);
    std::fflush(stdout);
  }

  std::vector<std::vector<std::int64_t>> found(ds.q());
  for (std::size_t r = 0; r < opt.repeats; ++r) {
    for (const bool hnsw : {true, false}) {
      for (const std::size_t w : hnsw ? kEfSweep : kProbeSweep) {
        for (auto& e : engines) {
          if ((e.family == "hnsw") != hnsw) continue;
          const auto [cpu, wall] = run_queries(e, ds, w, found);
          e.qps[w].push_back(static_cast<double>(ds.q()) / cpu);
          e.qps_wall[w].push_back(static_cast<double>(ds.q()) / wall);
          if (r == 0) e.recall[w] = recall_of(found, ds);
        }
      }
    }
  }
  // The threaded runs, at the widths around the target recalls.
  if (opt.threads > 1) {
    for (auto& e : engines) {
      std::set<std::size_t> widths;
      for (const double target : kTargets) {
        for (const std::size_t w : widths_around(e, target)) widths.insert(w);
      }
      for (const std::size_t w : widths) e.qps_threads[w] = run_threaded(e, ds, w, opt.threads);
    }
  }

  for (const auto& e : engines) {
    fmt::print("\n{} (build {:.1f} s)\n  {:>7} {:>10} {:>12} {:>12} {:>14}\n", e.name, e.build_seconds,
               e.family == "hnsw" ? "ef" : "nprobe", "recall@10", "q/s (CPU)", "q/s (wall)",
               fmt::format("q/s ({} thr)", opt.threads));
    for (const auto& [w, r] : e.recall) {
      const auto it = e.qps_threads.find(w);
      fmt::print("  {:>7} {:>10.4f} {:>12.0f} {:>12.0f} {:>14}\n", w, r, median(e.qps.at(w)), median(e.qps_wall.at(w)),
                 it == e.qps_threads.end() ? "" : fmt::format("{:.0f}", it->second));
    }
  }

  fmt::print("\nbuild (one thread; CPU time, wall clock) and heap (peak during the build, held after it):\n");
  for (const auto& e : engines) {
    fmt::print("  {:<22} {:8.1f} s CPU {:8.1f} s wall {:8.0f} MB peak {:8.0f} MB held\n", e.name, e.build_cpu_seconds,
               e.build_seconds, e.build_peak_mb, e.held_mb);
  }

  const std::vector<std::pair<std::string, std::vector<std::string>>> comparisons = {
      {"zududor-hnsw", {"hnswlib", "faiss-hnsw-flat"}},
      {"zududor-pq-hnsw", {"faiss-hnsw-pq-refine4", "hnswlib"}},
      {"zududor-sq-hnsw", {"faiss-hnsw-sq8", "hnswlib"}},
      {"zududor-ivf-pq", {"faiss-ivf-pq-refine4", "faiss-ivf-pq"}},
      {"zududor-ivf-sq", {"faiss-ivf-sq8"}},
  };
  auto find = [&](const std::string& name) -> const Engine* {
    for (const auto& e : engines) {
      if (e.name == name) return &e;
    }
    return nullptr;
  };
  fmt::print("\nqueries/s at recall@10 0.9 / 0.95 / 0.99, one thread (CPU time) and {} threads (wall clock);\n"
             "ZududOR / peer (n/a: the curve does not reach that recall):\n",
             opt.threads);
  for (const auto& [ours, peers] : comparisons) {
    const Engine* e = find(ours);
    if (e == nullptr) continue;
    for (const double target : kTargets) {
      const auto mine = qps_single(*e, target);
      const auto mine_t = qps_threaded(*e, target);
      fmt::print("  {:<16} {:.2f}: {:>7} | {:>8}", ours, target, number(mine), number(mine_t));
      for (const auto& peer_name : peers) {
        const Engine* p = find(peer_name);
        if (p == nullptr) continue;
        const auto theirs = qps_single(*p, target);
        const auto theirs_t = qps_threaded(*p, target);
        fmt::print("   vs {} {:>7} | {:>8}: {} | {}", peer_name, number(theirs), number(theirs_t), ratio(mine, theirs),
                   ratio(mine_t, theirs_t));
      }
      fmt::print("\n");
    }
  }
  return 0;
}

// Vector index benchmark: ZududOR's HNSW, PQ-HNSW, SQ-HNSW, IVF-PQ and IVF-SQ against hnswlib and
// FAISS on one deterministic synthetic data set.
//
//   vector_bench [--n 100000] [--dim 128] [--queries 1000] [--repeats 3] [--only NAME,NAME...]
//
// Data: a Gaussian mixture (256 components in a 16-dimensional latent space, mapped into `dim`
// dimensions by a fixed random linear map, plus isotropic noise); queries come from the same
// mixture; the ground truth (top 10 by squared L2) is computed by brute force. Every build and
// every query runs on one thread (FAISS's OpenMP is limited to one thread). For each engine and
// each search width (ef or nprobe) all queries run once per repeat, the engines interleaved
// within each repeat; the reported queries/s is the median over the repeats. At the end the
// queries/s of each ZududOR index at recall@10 = 0.95 (HNSW kinds) or 0.8 (IVF kinds), read off
// the curves by linear interpolation, is given as a ratio to each peer.
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexRefine.h>
#include <faiss/IndexScalarQuantizer.h>
#include <fmt/format.h>
#include <hnswlib/hnswlib.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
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
constexpr std::size_t kPqSub = 32;  // 4 dimensions per sub-quantizer at dim 128
constexpr std::size_t kKmeansIter = 20;
const std::vector<std::size_t> kEfSweep = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512};
const std::vector<std::size_t> kProbeSweep = {1, 2, 4, 8, 16, 24, 32, 48, 64, 96, 128};

struct Options {
  std::size_t n = 100000;
  std::size_t dim = 128;
  std::size_t queries = 1000;
  std::size_t repeats = 3;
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
  Engine(std::string n, std::string f, std::function<void()> b, Search s)
      : name(std::move(n)), family(std::move(f)), build(std::move(b)), search(std::move(s)) {}

  std::string name;
  std::string family;  // "hnsw" or "ivf"
  std::function<void()> build;
  Search search;  // searches one query at width w; writes up to kK ids
  double build_seconds = 0;
  // width -> recall, width -> queries/s per repeat
  std::map<std::size_t, double> recall;
  std::map<std::size_t, std::vector<double>> qps;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// queries/s at the given recall, interpolated linearly between the two sweep points around it;
// empty when the curve never reaches it.
std::optional<double> qps_at(const Engine& e, double target) {
  std::optional<std::pair<double, double>> below;  // (recall, qps)
  for (const auto& [width, r] : e.recall) {
    const double q = median(e.qps.at(width));
    if (r >= target) {
      if (!below) return q;
      const double t = (target - below->first) / (r - below->first);
      return below->second + t * (q - below->second);
    }
    below = std::make_pair(r, q);
  }
  return std::nullopt;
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
    const zv::PqHnswConfig c{20, hnsw_config, {dim, kPqSub, 256, zv::DistanceMetric::L2, kKmeansIter}};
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
                       [=](const float* q, std::size_t w, std::vector<std::int64_t>& ids) {
                         (*idx)->setEf(w);
                         auto top = (*idx)->searchKnn(q, kK);
                         ids.clear();
                         while (!top.empty()) {
                           ids.push_back(static_cast<std::int64_t>(top.top().second));
                           top.pop();
                         }
                       }});
  }
  auto faiss_search = [](std::shared_ptr<std::unique_ptr<faiss::Index>> idx, auto set_width) {
    return [=](const float* q, std::size_t w, std::vector<std::int64_t>& ids) {
      set_width(**idx, w);
      float dist[kK];
      faiss::Index::idx_t labels[kK];
      (*idx)->search(1, q, kK, dist, labels);
      ids.assign(labels, labels + kK);
    };
  };
  auto hnsw_width = [](faiss::Index& index, std::size_t w) {
    static_cast<faiss::IndexHNSW&>(index).hnsw.efSearch = static_cast<int>(w);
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
                       faiss_search(idx, hnsw_width)});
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
                       faiss_search(idx, hnsw_width)});
  }

  auto train_ivf = [](auto* ivf, const DataSet& d) {
    ivf->cp.niter = kKmeansIter;
    ivf->train(static_cast<faiss::Index::idx_t>(d.n()), d.base.data());
    ivf->add(static_cast<faiss::Index::idx_t>(d.n()), d.base.data());
  };
  {
    auto idx = std::make_shared<std::unique_ptr<zv::IvfPqIndex>>();
    const zv::IvfPqConfig c{dim, kNlist, 8, kKmeansIter, {dim, kPqSub, 256, zv::DistanceMetric::L2, kKmeansIter}, zv::DistanceMetric::L2};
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
  auto ivf_width = [](faiss::Index& index, std::size_t w) { static_cast<faiss::IndexIVF&>(index).nprobe = w; };
  {
    auto coarse = std::make_shared<faiss::IndexFlatL2>(static_cast<faiss::Index::idx_t>(dim));
    auto idx = std::make_shared<std::unique_ptr<faiss::Index>>();
    engines.push_back({"faiss-ivf-pq", "ivf",
                       [=, &ds] {
                         auto index = std::make_unique<faiss::IndexIVFPQ>(coarse.get(), dim, kNlist, kPqSub, 8);
                         train_ivf(index.get(), ds);
                         *idx = std::move(index);
                       },
                       faiss_search(idx, ivf_width)});
  }
  {
    // IVF-PQ with exact re-ranking of 4·k candidates, as ZududOR's IVF-PQ does.
    auto coarse = std::make_shared<faiss::IndexFlatL2>(static_cast<faiss::Index::idx_t>(dim));
    auto base = std::make_shared<std::unique_ptr<faiss::IndexIVFPQ>>();
    auto idx = std::make_shared<std::unique_ptr<faiss::Index>>();
    engines.push_back({"faiss-ivf-pq-refine4", "ivf",
                       [=, &ds] {
                         *base = std::make_unique<faiss::IndexIVFPQ>(coarse.get(), dim, kNlist, kPqSub, 8);
                         train_ivf(base->get(), ds);
                         auto refine = std::make_unique<faiss::IndexRefineFlat>(base->get(), ds.base.data());
                         refine->k_factor = 4;
                         *idx = std::move(refine);
                       },
                       [=](const float* q, std::size_t w, std::vector<std::int64_t>& ids) {
                         (*base)->nprobe = w;
                         float dist[kK];
                         faiss::Index::idx_t labels[kK];
                         (*idx)->search(1, q, kK, dist, labels);
                         ids.assign(labels, labels + kK);
                       }});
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
                       faiss_search(idx, ivf_width)});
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
    if (key == "--n") o.n = std::stoul(value);
    else if (key == "--dim") o.dim = std::stoul(value);
    else if (key == "--queries") o.queries = std::stoul(value);
    else if (key == "--repeats") o.repeats = std::stoul(value);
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
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  omp_set_num_threads(1);
  DataSet ds;
  ds.dim = opt.dim;
  ds.base = sample_mixture(opt.n, opt.dim, 1);
  ds.queries = sample_mixture(opt.queries, opt.dim, 2);
  auto t0 = Clock::now();
  compute_truth(ds);
  fmt::print("data: {} x {} base vectors, {} queries, ground truth in {:.1f} s (all cores)\n", ds.n(), ds.dim, ds.q(),
             std::chrono::duration<double>(Clock::now() - t0).count());

  zududor::random::thread_engine().seed(42);  // the same HNSW levels, hence the same graphs, every run
  std::vector<Engine> engines = make_engines(ds);
  if (!opt.only.empty()) {
    std::erase_if(engines, [&](const Engine& e) { return !opt.only.contains(e.name); });
  }
  for (auto& e : engines) {
    const auto start = Clock::now();
    e.build();
    e.build_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("built {:<22} {:8.1f} s\n", e.name, e.build_seconds);
    std::fflush(stdout);
  }

  std::vector<std::vector<std::int64_t>> found(ds.q());
  for (std::size_t r = 0; r < opt.repeats; ++r) {
    for (const bool hnsw : {true, false}) {
      for (const std::size_t w : hnsw ? kEfSweep : kProbeSweep) {
        for (auto& e : engines) {
          if ((e.family == "hnsw") != hnsw) continue;
          const auto start = Clock::now();
          for (std::size_t q = 0; q < ds.q(); ++q) e.search(ds.query(q), w, found[q]);
          const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
          e.qps[w].push_back(static_cast<double>(ds.q()) / seconds);
          if (r == 0) e.recall[w] = recall_of(found, ds);
        }
      }
    }
  }

  for (const auto& e : engines) {
    fmt::print("\n{} (build {:.1f} s)\n  {:>7} {:>10} {:>12}\n", e.name, e.build_seconds,
               e.family == "hnsw" ? "ef" : "nprobe", "recall@10", "queries/s");
    for (const auto& [w, r] : e.recall) fmt::print("  {:>7} {:>10.4f} {:>12.0f}\n", w, r, median(e.qps.at(w)));
  }

  const std::vector<std::pair<std::string, std::vector<std::string>>> comparisons = {
      {"zududor-hnsw", {"hnswlib", "faiss-hnsw-flat"}},
      {"zududor-pq-hnsw", {"hnswlib", "faiss-hnsw-flat"}},
      {"zududor-sq-hnsw", {"faiss-hnsw-sq8", "hnswlib"}},
      {"zududor-ivf-pq", {"faiss-ivf-pq", "faiss-ivf-pq-refine4"}},
      {"zududor-ivf-sq", {"faiss-ivf-sq8"}},
  };
  auto find = [&](const std::string& name) -> const Engine* {
    for (const auto& e : engines) {
      if (e.name == name) return &e;
    }
    return nullptr;
  };
  fmt::print("\nqueries/s at the target recall@10 (0.95 for HNSW kinds, 0.8 for IVF kinds), ZududOR / peer:\n");
  for (const auto& [ours, peers] : comparisons) {
    const Engine* e = find(ours);
    if (e == nullptr) continue;
    const double target = e->family == "hnsw" ? 0.95 : 0.8;
    const auto mine = qps_at(*e, target);
    fmt::print("  {:<18} at {:.2f}: {:>8}", ours, target, mine ? fmt::format("{:.0f}", *mine) : "n/a");
    for (const auto& peer_name : peers) {
      const Engine* p = find(peer_name);
      if (p == nullptr) continue;
      const auto theirs = qps_at(*p, target);
      const std::string ratio = mine && theirs ? fmt::format("{:.2f}x", *mine / *theirs) : "n/a";
      fmt::print("   vs {} ({}): {}", peer_name, theirs ? fmt::format("{:.0f}", *theirs) : "n/a", ratio);
    }
    fmt::print("\n");
  }
  return 0;
}

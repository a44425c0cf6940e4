// The vantage-point tree search of float templates (D = 512) against a
// brute-force scan of the same templates (one contiguous copy, the same
// distance kernel, std::partial_sort), for 10^3, 10^4 and 10^5 templates and
// knn 1 and 10; and, when the build found libfaiss, its exact flat L2
// index. One request holds 10 queries. Two galleries: random unit vectors
// (distances concentrate, as with unrelated faces) and clustered ones (100
// templates around each of n / 100 centres, queries near a centre, as with
// many pictures per person). The tree rows carry the build time of their
// gallery ("build_s"); every row checks its answers against the scan's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#if VUD_BENCH_FAISS
#include <faiss/IndexFlat.h>
extern "C" void omp_set_num_threads(int);
#endif

#include "vud/modules/recognition/matcher_module.h"
#include "vud/modules/recognition/template_index_module.h"

namespace template_tree_bench {

using vud::data::context::v2::Context;

constexpr int kDims = 512;
constexpr int kQueries = 10;

void toUnit(std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  const auto scale = static_cast<float>(1.0 / std::sqrt(s));
  for (float& x : v) x *= scale;
}

struct Gallery {
  std::int64_t n = 0;
  bool clustered = false;
  Context request;            // "template_index" (reordered) and its tree
  std::vector<float> flat;    // the reordered templates, one after another
  std::vector<std::vector<float>> queries;
  double build_seconds = 0;
};

// One gallery at a time: the largest takes about half a gigabyte.
Gallery& galleryOf(std::int64_t n, bool clustered) {
  static std::unique_ptr<Gallery> held;
  if (held && held->n == n && held->clustered == clustered) return *held;
  held.reset();
  auto g = std::make_unique<Gallery>();
  g->n = n;
  g->clustered = clustered;
  std::mt19937 rng(static_cast<unsigned>(n) + (clustered ? 1u : 0u));
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> centres;
  if (clustered) {
    for (std::int64_t c = 0; c < std::max<std::int64_t>(1, n / 100); ++c) {
      std::vector<float> v(kDims);
      for (float& x : v) x = normal(rng);
      toUnit(v);
      centres.push_back(std::move(v));
    }
  }
  const auto make = [&](std::size_t centre, float spread) {
    std::vector<float> v(kDims);
    for (int d = 0; d < kDims; ++d) v[d] = (clustered ? centres[centre][d] : 0.f) + spread * normal(rng);
    toUnit(v);
    return v;
  };
  const float spread = clustered ? 0.02f : 1.f;
  Context items = Context({});
  items.reserve(static_cast<std::uint64_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    Context t;
    t["template_size"] = std::int64_t{kDims};
    t["template"] = make(clustered ? static_cast<std::size_t>(i) % centres.size() : 0, spread);
    items.push_back(std::move(t));
  }
  for (int q = 0; q < kQueries; ++q) {
    g->queries.push_back(make(clustered ? static_cast<std::size_t>(q * 7) % centres.size() : 0, spread));
  }
  g->request["template_index"] = std::move(items);

  std::srand(72);
  const auto start = std::chrono::steady_clock::now();
  vud::modules::TemplateIndexModule{Context()}(g->request);
  g->build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  g->flat.reserve(static_cast<std::size_t>(n) * kDims);
  for (const Context& t : g->request["template_index"]) {
    const auto& v = t.at("template").as<std::vector<float>>();
    g->flat.insert(g->flat.end(), v.begin(), v.end());
  }
  Context queries = Context({});
  for (const auto& v : g->queries) {
    Context t;
    t["template_size"] = std::int64_t{kDims};
    t["template"] = v;
    queries.push_back(std::move(t));
  }
  g->request["queries"] = std::move(queries);
  held = std::move(g);
  return *held;
}

using Answer = std::vector<std::vector<std::pair<float, std::int64_t>>>;  // per query, nearest first

Answer scan(const Gallery& g, std::size_t k) {
  Answer out;
  std::vector<std::pair<float, std::int64_t>> all(static_cast<std::size_t>(g.n));
  for (const auto& q : g.queries) {
    for (std::int64_t i = 0; i < g.n; ++i) {
      all[static_cast<std::size_t>(i)] = {vud::modules::l2_distance(g.flat.data() + i * kDims, q.data(), kDims), i};
    }
    const std::size_t m = std::min(k, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<long>(m), all.end());
    out.emplace_back(all.begin(), all.begin() + static_cast<long>(m));
  }
  return out;
}

// Distances rank by rank (positions may differ only between equal ones).
bool sameDistances(const Answer& a, const Answer& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t q = 0; q < a.size(); ++q) {
    if (a[q].size() != b[q].size()) return false;
    for (std::size_t r = 0; r < a[q].size(); ++r) {
      if (std::fabs(a[q][r].first - b[q][r].first) > 1e-5f * (1 + b[q][r].first)) return false;
    }
  }
  return true;
}

void setCounters(benchmark::State& state, const Gallery& g) {
  state.counters["queries_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kQueries), benchmark::Counter::kIsRate);
  state.counters["n"] = static_cast<double>(g.n);
}

void BM_TreeSearch(benchmark::State& state) {
  Gallery& g = galleryOf(state.range(0), state.range(2) != 0);
  const auto k = static_cast<std::size_t>(state.range(1));
  vud::modules::MatcherModule matcher{Context()};
  Context request = g.request;
  request["knn"] = static_cast<std::int64_t>(k);
  for (auto _ : state) {
    matcher.searchInVPTree(request);
    benchmark::DoNotOptimize(request);
  }
  // "results": the last query's first, each nearest first.
  Answer tree(kQueries);
  const Context& results = request["results"];
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Context& r = results[static_cast<long>(i)];
    tree[kQueries - 1 - i / k].emplace_back(static_cast<float>(r.at("distance").get<double>()),
                                            r.at("index").get<std::int64_t>());
  }
  if (!sameDistances(tree, scan(g, k))) state.SkipWithError("the tree and the scan differ");
  setCounters(state, g);
  state.counters["build_s"] = g.build_seconds;
}

void BM_BruteForceScan(benchmark::State& state) {
  Gallery& g = galleryOf(state.range(0), state.range(2) != 0);
  const auto k = static_cast<std::size_t>(state.range(1));
  Answer answer;
  for (auto _ : state) {
    answer = scan(g, k);
    benchmark::DoNotOptimize(answer.data());
  }
  if (answer.size() != kQueries || answer[0].size() != k) state.SkipWithError("no answer");
  setCounters(state, g);
}

#if VUD_BENCH_FAISS
void BM_FaissFlatL2(benchmark::State& state) {
  Gallery& g = galleryOf(state.range(0), state.range(2) != 0);
  const auto k = static_cast<faiss::Index::idx_t>(state.range(1));
  omp_set_num_threads(1);
  faiss::IndexFlatL2 index(kDims);
  index.add(static_cast<faiss::Index::idx_t>(g.n), g.flat.data());
  std::vector<float> queries;
  for (const auto& q : g.queries) queries.insert(queries.end(), q.begin(), q.end());
  std::vector<float> distances(static_cast<std::size_t>(kQueries * k));
  std::vector<faiss::Index::idx_t> labels(distances.size());
  for (auto _ : state) {
    index.search(kQueries, queries.data(), k, distances.data(), labels.data());
    benchmark::DoNotOptimize(distances.data());
  }
  Answer theirs(kQueries);
  for (int q = 0; q < kQueries; ++q) {
    for (faiss::Index::idx_t r = 0; r < k; ++r) {
      theirs[static_cast<std::size_t>(q)].emplace_back(distances[static_cast<std::size_t>(q * k + r)],
                                                      labels[static_cast<std::size_t>(q * k + r)]);
    }
  }
  if (!sameDistances(theirs, scan(g, static_cast<std::size_t>(k)))) state.SkipWithError("faiss and the scan differ");
  setCounters(state, g);
}
#endif

}  // namespace template_tree_bench

// Sizes, galleries (0 random, 1 clustered) and knn, each gallery's rows
// together, so that it is made once.
int main(int argc, char** argv) {
  using namespace template_tree_bench;
  for (std::int64_t n : {1000, 10000, 100000}) {
    for (std::int64_t clustered : {0, 1}) {
      for (std::int64_t k : {1, 10}) {
        const auto add = [&](const char* name, void (*fn)(benchmark::State&)) {
          benchmark::RegisterBenchmark(name, fn)
              ->Args({n, k, clustered})
              ->ArgNames({"n", "knn", "clustered"})
              ->Unit(benchmark::kMicrosecond);
        };
        add("BM_TreeSearch", BM_TreeSearch);
        add("BM_BruteForceScan", BM_BruteForceScan);
#if VUD_BENCH_FAISS
        add("BM_FaissFlatL2", BM_FaissFlatL2);
#endif
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The template index's k-nearest search (KnnSearch over a method's index)
// for n in {10^4, 10^5, 10^6}, k in {1, 10}, 1 or 64 queries and 1, 2, 4 or 8
// threads: Method_9.1000 with acceleration on and off, Method_6 (float32
// 128, always one stage). Each request is timed alone; "median_ms" is the
// median of the iterations (at least 10), "qps" queries per second at that
// median, "pair_bytes" the pair buffer of one request. The searches run
// after reserveSearchMemory; "first_ms" is the first search after
// construction, "build_ms" the construction. Beside them, on the same
// features:
//   - PlainLoop: one thread, the scalar element distance, partial_sort of k;
//   - BruteForce: one thread, the product's per-pair distance (the vector
//     four-bit one), partial_sort of k: the scan the search must beat;
//   - Faiss: IndexFlatL2 with the same threads (OpenMP), on Method_6's
//     floats or Method_9.1000's codes decoded to 512 floats; FaissOwnLoop
//     raises faiss::distance_compute_blas_threshold above the batch, so
//     that 64 queries take faiss's own loop instead of the reference BLAS;
//   - Recall: recall@1 and recall@10 of the two-stage answer against the
//     brute force over 64 queries, ids and distances, ties by position;
//   - Stages: the two-stage search's passes timed one by one (first stage on
//     the small features, selection, second stage, sort and store);
//   - EmptyPass: one pass of the index's worker with empty jobs, the fixed
//     cost of every pass a search makes.
// Queries are near copies of members, so that each has a true nearest.
// Decoys: for every query's member, up to 100 other members (n / 1000 at
// smaller n) carry its small feature over a random large one, so that the
// first stage ties them with the true nearest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/persistence.hpp>

#include "recognizer/buffered_templates_index.h"
#include "recognizer/knn_search.h"
#include "recognizer/method_catalogue.h"
#include "recognizer/roc_curve.h"
#include "search_kernel_reference.h"

#if VUD_BENCH_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/utils/distances.h>
extern "C" void omp_set_num_threads(int);
#endif

namespace engine_template_index_bench {

using namespace deze::facerec;
namespace methods = cnnrimpl::method_catalogue;
using Clock = std::chrono::steady_clock;

using cnnrimpl::IndexOf;

constexpr int kMaxQueries = 64;

uint64_t next(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

const util::ROCCurve& curve() {
  static const util::ROCCurve loaded = [] {
    util::ROCCurve c;
    const cv::FileStorage file(
        "<?xml version=\"1.0\"?>\n<opencv_storage>\n<roc>0 0 0.5 1 15000 0.5 0.75 0.5 30000 1 1 "
        "0</roc>\n</opencv_storage>\n",
        cv::FileStorage::READ | cv::FileStorage::MEMORY);
    c.load(file["roc"]);
    return c;
  }();
  return loaded;
}

// n members and kMaxQueries near copies of members, in one method's
// storage; kept for the benchmarks of the same method and n.
template <typename M>
struct Gallery {
  using T = typename M::Template;
  using Index = IndexOf<M>;
  static constexpr bool kInt4 = T::element_type::bitsize == 4;

  explicit Gallery(int64_t n)
      : allocator(M::chunk_size, T::FEATURE_SIZE, T::SMALL_FEATURE_SIZE) {
    uint64_t state = 0x9e3779b97f4a7c15ull + static_cast<uint64_t>(n);
    for (int64_t i = 0; i < n + kMaxQueries; ++i) {
      auto slot = allocator.alloc();
      unsigned char* large = allocator.largeFeature(*slot.chunk, slot.index);
      if (i < n) {
        fill(large, state);
      } else {
        // A member with a few elements changed.
        std::memcpy(large, features[(i - n) * 7919 % n], T::LARGE_BYTES);
        for (int c = 0; c < 24; ++c) {
          const auto b = static_cast<std::size_t>(next(state) % T::LARGE_BYTES);
          if constexpr (kInt4) {
            large[b] = static_cast<unsigned char>(large[b] ^ 0x01);
          } else {
            reinterpret_cast<float*>(large)[b / 4] += 0.05f;
          }
        }
      }
      if constexpr (T::SMALL_FEATURE_SIZE > 0) {
        deriveSmall(large, allocator.smallFeature(*slot.chunk, slot.index));
        if (i < n) smalls.push_back(allocator.smallFeature(*slot.chunk, slot.index));
      }
      templates.emplace_back(new T());
      templates.back()->assign(std::move(slot));
      (i < n ? list : queries).push_back(templates.back().get());
      if (i < n) features.push_back(templates.back()->largeFeature());
    }
    if constexpr (T::SMALL_FEATURE_SIZE > 0) addDecoys(n);
  }

  static int64_t sourceOf(int64_t query, int64_t n) { return query * 7919 % n; }

  void addDecoys(int64_t n) {
    const int64_t per_face = std::min<int64_t>(100, n / 1000);
    std::vector<bool> source(static_cast<std::size_t>(n));
    for (int q = 0; q < kMaxQueries; ++q) source[sourceOf(q, n)] = true;
    for (int q = 0; q < kMaxQueries; ++q) {
      const int64_t s = sourceOf(q, n);
      for (int64_t d = 0; d < per_face; ++d) {
        const auto p = static_cast<std::size_t>((s + 1 + d * 9973 + q * 31) % n);
        if (source[p]) continue;
        std::memcpy(smalls[p], smalls[static_cast<std::size_t>(s)], T::SMALL_BYTES);
        ++decoys;
      }
    }
  }

  static void fill(unsigned char* large, uint64_t& state) {
    if constexpr (kInt4) {
      for (std::size_t b = 0; b < T::LARGE_BYTES; ++b) {
        auto byte = static_cast<unsigned char>(next(state));
        if ((byte & 0x0f) == 0x08) byte &= 0xf0;
        if ((byte & 0xf0) == 0x80) byte &= 0x0f;
        large[b] = byte;
      }
    } else {
      auto* values = reinterpret_cast<float*>(large);
      for (int e = 0; e < T::FEATURE_SIZE; ++e) {
        values[e] = static_cast<float>(next(state) % 2001) / 1000.0f - 1.0f;
      }
    }
  }
  static int code(const unsigned char* bytes, int e) {
    return ((bytes[e / 2] >> (e % 2 == 0 ? 0 : 4) & 0xf) ^ 8) - 8;
  }
  // Short element i: the rounded, clamped mean of its group of 16 codes.
  static void deriveSmall(const unsigned char* large, unsigned char* small) {
    constexpr int kGroup = T::FEATURE_SIZE / T::SMALL_FEATURE_SIZE;
    std::memset(small, 0, T::SMALL_BYTES);
    for (int i = 0; i < T::SMALL_FEATURE_SIZE; ++i) {
      int sum = 0;
      for (int e = i * kGroup; e < (i + 1) * kGroup; ++e) sum += code(large, e);
      const long mean = std::clamp(std::lround(static_cast<double>(sum) / kGroup), -7L, 7L);
      small[i / 2] |= static_cast<unsigned char>((mean & 0xf) << (i % 2 == 0 ? 0 : 4));
    }
  }

  // The floats faiss searches: Method_6's own, Method_9.1000's codes.
  const std::vector<float>& floats() {
    if (member_floats.empty()) {
      member_floats.reserve(features.size() * T::FEATURE_SIZE);
      for (const unsigned char* f : features) appendFloats(f, member_floats);
      for (const TemplateImpl* q : queries) {
        appendFloats(T::cast(*q).largeFeature(), query_floats);
      }
    }
    return member_floats;
  }
  static void appendFloats(const unsigned char* f, std::vector<float>& out) {
    for (int e = 0; e < T::FEATURE_SIZE; ++e) {
      if constexpr (kInt4) {
        out.push_back(static_cast<float>(code(f, e)));
      } else {
        out.push_back(reinterpret_cast<const float*>(f)[e]);
      }
    }
  }

  // The index of `threads`, built on first use.
  Index& index(int threads, double* build_ms) {
    if (!by_threads[threads]) {
      const auto start = Clock::now();
      by_threads[threads].reset(Index::make(false, threads, list.size(), list.data()));
      if (build_ms) *build_ms = msSince(start);
    }
    return *by_threads[threads];
  }

  typename M::Allocator allocator;
  std::vector<std::unique_ptr<T>> templates;
  std::vector<const TemplateImpl*> list;
  std::vector<const TemplateImpl*> queries;
  std::vector<const unsigned char*> features;
  std::vector<unsigned char*> smalls;
  int64_t decoys = 0;
  std::vector<float> member_floats;
  std::vector<float> query_floats;
  std::unique_ptr<Index> by_threads[9];
#if VUD_BENCH_FAISS
  std::unique_ptr<faiss::IndexFlatL2> flat;
#endif
};

std::function<void()>& dropKept() {
  static std::function<void()> drop;
  return drop;
}

// One gallery at a time: 10^6 members of both methods do not fit together
// beside the pair buffers and faiss's floats.
template <typename M>
Gallery<M>& galleryOf(int64_t n) {
  static std::unique_ptr<Gallery<M>> kept;
  static int64_t kept_n = -1;
  if (!kept || kept_n != n) {
    if (dropKept()) dropKept()();
    kept = std::make_unique<Gallery<M>>(n);
    kept_n = n;
    dropKept() = [] {
      kept.reset();
      kept_n = -1;
    };
  }
  return *kept;
}

struct Answer {
  std::vector<int64_t> ids;
  std::vector<float> distances, far, frr, score;
  explicit Answer(std::size_t slots)
      : ids(slots), distances(slots), far(slots), frr(slots), score(slots) {}
  Recognizer::SearchResultPtrs pointers() {
    return {ids.data(), distances.data(), far.data(), frr.data(), score.data()};
  }
};

template <typename M>
void search(Gallery<M>& g, typename Gallery<M>::Index& index, bool acceleration, int queries,
            int64_t k, Answer& answer) {
  cnnrimpl::KnnSearch::run<typename Gallery<M>::Index>(acceleration, queries, g.queries.data(),
                                                       index, k, curve(), answer.pointers());
}

// Args: n, k, queries, threads, acceleration.
template <typename M>
void BM_Search(benchmark::State& state) {
  const int64_t n = state.range(0), k = state.range(1);
  const int queries = static_cast<int>(state.range(2));
  const int threads = static_cast<int>(state.range(3));
  const bool acceleration = state.range(4) != 0;
  Gallery<M>& g = galleryOf<M>(n);
  double build_ms = -1;
  auto& index = g.index(threads, &build_ms);
  Answer answer(static_cast<std::size_t>(queries * k));
  if (build_ms >= 0) {
    const auto start = Clock::now();
    search(g, index, acceleration, queries, k, answer);
    state.counters["first_ms"] = msSince(start);
    state.counters["build_ms"] = build_ms;
  }
  apiException* e = nullptr;
  index.reserveSearchMemory(queries, &e);
  delete e;
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    search(g, index, acceleration, queries, k, answer);
    times.push_back(msSince(start));
    benchmark::DoNotOptimize(answer.ids.data());
  }
  const double m = median(times);
  state.counters["median_ms"] = m;
  state.counters["qps"] = queries / (m / 1000);
  state.counters["pair_bytes"] = static_cast<double>(queries * n * 8);
}

// Args: n, k, queries.
template <typename M>
void BM_PlainLoop(benchmark::State& state) {
  using T = typename M::Template;
  using E = typename T::element_type;
  using H = typename E::handle_type;
  const int64_t n = state.range(0), k = state.range(1);
  const int queries = static_cast<int>(state.range(2));
  Gallery<M>& g = galleryOf<M>(n);
  std::vector<std::pair<float, uint32_t>> row(static_cast<std::size_t>(n));
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int q = 0; q < queries; ++q) {
      const auto* query = reinterpret_cast<const H*>(T::cast(*g.queries[q]).largeFeature());
      for (int64_t i = 0; i < n; ++i) {
        row[i] = {search_reference::distance<E, T::FEATURE_SIZE>(
                      query, reinterpret_cast<const H*>(g.features[i])),
                  static_cast<uint32_t>(i)};
      }
      std::partial_sort(row.begin(), row.begin() + k, row.end());
      benchmark::DoNotOptimize(row.data());
    }
    times.push_back(msSince(start));
  }
  state.counters["median_ms"] = median(times);
  state.counters["qps"] = queries / (median(times) / 1000);
}

// The k nearest of query q by (distance, position), one thread, with the
// product's per-pair distance.
template <typename M>
void bruteForce(Gallery<M>& g, int q, int64_t k, std::vector<std::pair<float, uint32_t>>& row) {
  using T = typename M::Template;
  using E = typename T::element_type;
  using H = typename E::handle_type;
  const auto* query = reinterpret_cast<const H*>(T::cast(*g.queries[q]).largeFeature());
  const std::size_t n = g.features.size();
  row.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto* member = reinterpret_cast<const H*>(g.features[i]);
    row[i] = {cnnrimpl::distance<E, T::FEATURE_SIZE>(query, member), static_cast<uint32_t>(i)};
  }
  std::partial_sort(row.begin(), row.begin() + k, row.end());
}

// Args: n, k, queries.
template <typename M>
void BM_BruteForce(benchmark::State& state) {
  const int64_t n = state.range(0), k = state.range(1);
  const int queries = static_cast<int>(state.range(2));
  Gallery<M>& g = galleryOf<M>(n);
  std::vector<std::pair<float, uint32_t>> row;
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int q = 0; q < queries; ++q) {
      bruteForce(g, q, k, row);
      benchmark::DoNotOptimize(row.data());
    }
    times.push_back(msSince(start));
  }
  state.counters["median_ms"] = median(times);
  state.counters["qps"] = queries / (median(times) / 1000);
}

#if VUD_BENCH_FAISS
// Args: n, k, queries, threads, own loop (1: blas threshold above the
// batch).
template <typename M>
void BM_Faiss(benchmark::State& state) {
  using T = typename M::Template;
  const int64_t n = state.range(0), k = state.range(1);
  const int queries = static_cast<int>(state.range(2));
  Gallery<M>& g = galleryOf<M>(n);
  if (!g.flat) {
    g.flat = std::make_unique<faiss::IndexFlatL2>(T::FEATURE_SIZE);
    g.flat->add(n, g.floats().data());
  }
  omp_set_num_threads(static_cast<int>(state.range(3)));
  const int saved_threshold = faiss::distance_compute_blas_threshold;
  if (state.range(4) != 0) faiss::distance_compute_blas_threshold = queries + 1;
  std::vector<float> distances(static_cast<std::size_t>(queries * k));
  std::vector<faiss::Index::idx_t> labels(static_cast<std::size_t>(queries * k));
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    g.flat->search(queries, g.query_floats.data(), k, distances.data(), labels.data());
    times.push_back(msSince(start));
  }
  faiss::distance_compute_blas_threshold = saved_threshold;
  state.counters["median_ms"] = median(times);
  state.counters["qps"] = queries / (median(times) / 1000);
}
#endif

// Args: n, threads. Recall of the two-stage answer against the brute
// force, 64 queries one at a time: "recall@k" counts the brute force's k
// nearest found, "exact@k" the places whose id and distance bits are the
// brute force's own (ties by position); "decoys" the members that share a
// query member's small feature.
void BM_Recall(benchmark::State& state) {
  using M = methods::METHOD9v1000;
  const int64_t n = state.range(0);
  Gallery<M>& g = galleryOf<M>(n);
  auto& index = g.index(static_cast<int>(state.range(1)), nullptr);
  constexpr int64_t kKs[] = {1, 10};
  std::vector<std::vector<std::pair<float, uint32_t>>> truth[2];
  std::vector<std::pair<float, uint32_t>> row;
  for (std::size_t s = 0; s < 2; ++s) {
    for (int q = 0; q < kMaxQueries; ++q) {
      bruteForce(g, q, kKs[s], row);
      truth[s].emplace_back(row.begin(), row.begin() + kKs[s]);
    }
  }
  std::vector<Answer> fast;
  for (int64_t k : kKs) fast.emplace_back(k);
  int64_t hits[2] = {0, 0}, exact[2] = {0, 0};
  for (auto _ : state) {
    for (std::size_t s = 0; s < 2; ++s) {
      const int64_t k = kKs[s];
      hits[s] = exact[s] = 0;
      for (int q = 0; q < kMaxQueries; ++q) {
        cnnrimpl::KnnSearch::run<Gallery<M>::Index>(true, 1, g.queries.data() + q, index, k,
                                                    curve(), fast[s].pointers());
        for (int64_t j = 0; j < k; ++j) {
          const auto& [distance, id] = truth[s][q][j];
          hits[s] += std::find(fast[s].ids.begin(), fast[s].ids.end(), id) != fast[s].ids.end();
          exact[s] += fast[s].ids[j] == id &&
                      std::memcmp(&fast[s].distances[j], &distance, sizeof(float)) == 0;
        }
      }
    }
  }
  for (std::size_t s = 0; s < 2; ++s) {
    const auto places = static_cast<double>(kMaxQueries * kKs[s]);
    state.counters["recall@" + std::to_string(kKs[s])] = static_cast<double>(hits[s]) / places;
    state.counters["exact@" + std::to_string(kKs[s])] = static_cast<double>(exact[s]) / places;
  }
  state.counters["decoys"] = static_cast<double>(g.decoys);
}

// Args: n, k, threads (2, 4 or 8). One query's two-stage search pass by pass, as the
// search runs them with each row split over the threads, on the index's
// own features: first stage with each range's selection, the gather of the
// candidates, second stage with each range's selection, the gather, sort
// and store of the k best.
void BM_Stages(benchmark::State& state) {
  using M = methods::METHOD9v1000;
  using T = M::Template;
  using E = T::element_type;
  const int64_t n = state.range(0), k = state.range(1);
  const int threads = static_cast<int>(state.range(2));
  Gallery<M>& g = galleryOf<M>(n);
  const auto plan = cnnrimpl::planSearch(n, k, true, T::FEATURE_SIZE, T::SMALL_FEATURE_SIZE,
                                         200, 1000);
  util::ParallelWorker worker(threads);
  std::vector<const uint8_t*> large;
  std::vector<uint8_t> small;
  for (const TemplateImpl* t : g.list) {
    large.push_back(T::cast(*t).largeFeature());
    const uint8_t* own = T::cast(*t).smallFeature();
    small.insert(small.end(), own, own + T::SMALL_BYTES);
  }
  constexpr uint32_t kBound = cnnrimpl::integerDistanceBound<E, T::SMALL_FEATURE_SIZE>();
  const uint8_t* q_large = T::cast(*g.queries[0]).largeFeature();
  const uint8_t* q_small = T::cast(*g.queries[0]).smallFeature();
  std::vector<cnnrimpl::DistancePair> pairs(static_cast<std::size_t>(n));
  Answer answer(static_cast<std::size_t>(k));
  cnnrimpl::WorkRanges ranges;
  std::vector<std::function<void()>> tasks(threads);
  const auto pass = [&](uint64_t work, auto job) {
    cnnrimpl::split_ranges(work, threads, ranges);
    for (int t = 0; t < threads; ++t) tasks[t] = [&, t] { job(ranges[t].first, ranges[t].second); };
    const auto start = Clock::now();
    worker.work(tasks);
    return msSince(start);
  };
  std::vector<double> first, select, second, last;
  const uint64_t c = plan.candidate_count;
  cnnrimpl::DistancePair* row = pairs.data();
  const auto timed = [](auto step) {
    const auto start = Clock::now();
    step();
    return msSince(start);
  };
  for (auto _ : state) {
    // Each range keeps its best as it goes; the gathers run on the caller.
    first.push_back(pass(n, [&](uint64_t b, uint64_t e) {
      cnnrimpl::search_integer_select_stage(
          c, n, 1, &q_small, kBound, row, b, e,
          [&](const uint8_t* query, uint64_t from, uint64_t to, int32_t* out) {
            vud::utils::int4DistancesInOrder(query, small.data() + from * T::SMALL_BYTES, to - from,
                                             T::SMALL_BYTES, out);
          });
    }));
    const cnnrimpl::WorkRanges first_ranges = ranges;
    select.push_back(timed(
        [&] { cnnrimpl::search_gather_stage(c, c, n, first_ranges, row, 0, 1, kBound); }));
    second.push_back(pass(c, [&](uint64_t b, uint64_t e) {
      cnnrimpl::search_range_select_stage(k, n, 1, row, b, e, [&](uint64_t from, uint64_t to) {
        cnnrimpl::search_second_stage<E, T::FEATURE_SIZE>(n, 1, &q_large, large.data(), row,
                                                          from, to);
        return cnnrimpl::PairBlock{row + from, static_cast<uint64_t>(n), 0};
      });
    }));
    const cnnrimpl::WorkRanges second_ranges = ranges;
    last.push_back(timed([&] {
      cnnrimpl::search_gather_stage(k, 0, n, second_ranges, row, 0, 1);
      cnnrimpl::search_last_sort_and_store_stage(
          n, cnnrimpl::rangeSelectedCount(k, second_ranges), k, row, curve(), answer.pointers(),
          0, 1);
    }));
  }
  state.counters["first_stage_ms"] = median(first);
  state.counters["select_ms"] = median(select);
  state.counters["second_stage_ms"] = median(second);
  state.counters["sort_store_ms"] = median(last);
  state.counters["candidates"] = static_cast<double>(plan.candidate_count);
}

// Args: threads. One pass of the index's worker with empty jobs: the fixed
// cost of each pass a search makes, the threads' wake-up and the caller's.
void BM_EmptyPass(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  util::ParallelWorker worker(threads);
  std::vector<std::function<void()>> tasks(static_cast<std::size_t>(threads), [] {});
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    worker.work(tasks);
    times.push_back(msSince(start));
  }
  state.counters["median_us"] = median(times) * 1000;
}

template <typename M>
void registerMethod(const char* name, bool with_acceleration) {
  for (int64_t n : {10000, 100000, 1000000}) {
    for (int64_t k : {1, 10}) {
      for (int64_t q : {1, kMaxQueries}) {
        for (int64_t threads : {1, 2, 4, 8}) {
          for (int64_t acc : with_acceleration ? std::vector<int64_t>{0, 1}
                                               : std::vector<int64_t>{0}) {
            benchmark::RegisterBenchmark((std::string("Search/") + name).c_str(), BM_Search<M>)
                ->Args({n, k, q, threads, acc})
                ->ArgNames({"n", "k", "queries", "threads", "acceleration"})
                ->Iterations(10)
                ->UseRealTime()
                ->MeasureProcessCPUTime()
                ->Unit(benchmark::kMillisecond);
          }
#if VUD_BENCH_FAISS
          for (int64_t own : q > 1 ? std::vector<int64_t>{0, 1} : std::vector<int64_t>{0}) {
            benchmark::RegisterBenchmark(
                (std::string(own ? "FaissOwnLoop/" : "Faiss/") + name).c_str(), BM_Faiss<M>)
                ->Args({n, k, q, threads, own})
                ->ArgNames({"n", "k", "queries", "threads", "own_loop"})
                ->Iterations(10)
                ->UseRealTime()
                ->MeasureProcessCPUTime()
                ->Unit(benchmark::kMillisecond);
          }
#endif
        }
        if (q == 1) {
          benchmark::RegisterBenchmark((std::string("BruteForce/") + name).c_str(),
                                       BM_BruteForce<M>)
              ->Args({n, k, q})
              ->ArgNames({"n", "k", "queries"})
              ->Iterations(10)
              ->UseRealTime()
              ->MeasureProcessCPUTime()
              ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark((std::string("PlainLoop/") + name).c_str(), BM_PlainLoop<M>)
            ->Args({n, k, q})
            ->ArgNames({"n", "k", "queries"})
            ->Iterations(q > 1 && n >= 100000 ? 1 : 10)
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
    if (with_acceleration) {
      for (int64_t threads : {1, 2, 4, 8}) {
        benchmark::RegisterBenchmark("Recall/Method_9.1000", BM_Recall)
            ->Args({n, threads})
            ->ArgNames({"n", "threads"})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
      for (int64_t k : {1, 10}) {
        for (int64_t threads : {2, 4, 8}) {
          benchmark::RegisterBenchmark("Stages/Method_9.1000", BM_Stages)
              ->Args({n, k, threads})
              ->ArgNames({"n", "k", "threads"})
              ->Iterations(10)
              ->UseRealTime()
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
}

}  // namespace engine_template_index_bench

int main(int argc, char** argv) {
  using namespace engine_template_index_bench;
  registerMethod<methods::METHOD9v1000>("Method_9.1000", true);
  registerMethod<methods::METHOD6v1>("Method_6", false);
  for (int64_t threads : {2, 4, 8}) {
    benchmark::RegisterBenchmark("EmptyPass", BM_EmptyPass)
        ->Arg(threads)
        ->ArgName("threads")
        ->Iterations(1000)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The template search's stage kernels: pairs per second of every instance
// over 10^5 and 10^6 members, 1, 8 and 64 queries, on 1, 2 and 4 jobs of a
// ParallelWorker over split ranges. Beside them, on the same features: the
// plain reference loops; for four-bit, a scan with int4Distance; for float,
// faiss's exact IndexFlatL2 and the matrix-product route |q|^2 + |t|^2 -
// 2 q.t with OpenBLAS's sgemm (when the build found them, same threads);
// and the read bandwidth of a sum over the same features, on one thread and
// on 2 and 4 jobs.
//
// Rows of several jobs hold job i's thread on the i-th processor of the
// CPU set (taskset -c) when the set has one for every job ("pinned" 1);
// otherwise the threads go where the scheduler puts them ("pinned" 0).
//
// Counters: pairs per second (items), "feature_bytes_per_pair" (the member
// bytes a pair reads, shared among the queries of a first stage, plus the
// 8-byte pair written) and bytes per second. Members come from a pool of at
// most 512 MB of distinct random features, reused in order beyond it, so
// that 10^6 float members of 1024 values need no 4 GB; reads still come
// from memory, not from the cache.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "recognizer/search_handoff.h"
#include "recognizer/search_kernels.h"
#include "search_kernel_reference.h"
#include "util/parallel_worker.h"
#include "vud/utils/int4_distance.h"

#if VUD_BENCH_FAISS
#include <faiss/IndexFlat.h>
extern "C" void omp_set_num_threads(int);
#endif
#if VUD_BENCH_OPENBLAS
extern "C" {
void cblas_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha,
                 const float* a, int lda, const float* b, int ldb, float beta, float* c, int ldc);
void openblas_set_num_threads(int threads);
}
#endif

namespace engine_search_kernels_bench {

using deze::facerec::float32_template_type;
using deze::facerec::int4_template_type;
using Pair = std::pair<float, unsigned int>;
namespace kernels = deze::facerec::cnnrimpl;
namespace reference = deze::facerec::search_reference;

constexpr std::size_t kPoolBytes = std::size_t{512} << 20;
constexpr int64_t kMaxQueries = 64;

uint64_t next(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

std::function<void()>& dropKept() {
  static std::function<void()> drop;
  return drop;
}

// Random members and queries of one instance's element type and length;
// the last one made is kept, so that the benchmarks of one instance share it.
template <typename E, int SIZE>
struct Data {
  using handle_type = typename E::handle_type;
  static constexpr std::size_t kHandles = E::bitsize == 4 ? SIZE / 2 : SIZE;
  static constexpr std::size_t kBytes = kHandles * sizeof(handle_type);

  explicit Data(int64_t n)
      : pool(std::min<std::size_t>(static_cast<std::size_t>(n), kPoolBytes / kBytes) * kHandles),
        query_values(kMaxQueries * kHandles) {
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (auto* values : {&pool, &query_values}) {
      for (auto& v : *values) {
        if constexpr (E::bitsize == 4) {
          v = static_cast<handle_type>(next(state));
        } else {
          v = static_cast<float>(static_cast<int64_t>(next(state) % 2001) - 1000) / 4096.0f;
        }
      }
    }
    const std::size_t distinct = pool.size() / kHandles;
    for (int64_t i = 0; i < n; ++i) {
      members.push_back(pool.data() + (static_cast<std::size_t>(i) % distinct) * kHandles);
    }
    for (int64_t q = 0; q < kMaxQueries; ++q) queries.push_back(query_values.data() + q * kHandles);
  }

  // Frees the features of any other instance first: one set at a time.
  static Data& of(int64_t n) {
    static std::unique_ptr<Data> kept;
    if (!kept || static_cast<int64_t>(kept->members.size()) != n) {
      if (dropKept()) dropKept()();
      kept = std::make_unique<Data>(n);
      dropKept() = [] { kept.reset(); };
    }
    return *kept;
  }

  std::vector<handle_type> pool;
  std::vector<handle_type> query_values;
  std::vector<const handle_type*> members;
  std::vector<const handle_type*> queries;
};

// Holds job i's thread on the i-th processor of this process's CPU set, if
// the set has one for every job; returns whether it did. The calling thread
// keeps the whole set, so the next pool sees it again.
bool pinJobs(deze::facerec::util::ParallelWorker& worker) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  const int jobs = worker.threads_count();
  if (jobs < 2 || static_cast<int>(cpus.size()) < jobs) return false;
  std::vector<std::function<void()>> tasks;
  std::vector<int> failures(static_cast<std::size_t>(jobs), 0);
  for (int i = 0; i < jobs; ++i) {
    tasks.emplace_back([cpu = cpus[static_cast<std::size_t>(i)], failed = &failures[i]] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      *failed = sched_setaffinity(0, sizeof(one), &one);
    });
  }
  worker.work(tasks);
  return std::count(failures.begin(), failures.end(), 0) == jobs;
}

// Second-stage rows: every position names a member far from its neighbours.
std::vector<Pair> scattered(int64_t n, int64_t queries) {
  std::vector<Pair> pairs(static_cast<std::size_t>(n * queries));
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    pairs[k] = {0.0f, static_cast<unsigned int>((k * 7919) % static_cast<std::size_t>(n))};
  }
  return pairs;
}

template <typename E, int SIZE>
void count(benchmark::State& state, int64_t pairs, int64_t queries, bool second) {
  constexpr double bytes = Data<E, SIZE>::kBytes;
  state.SetItemsProcessed(state.iterations() * pairs);
  const double per_pair = (second ? bytes : bytes / static_cast<double>(queries)) + 8.0;
  state.counters["feature_bytes_per_pair"] = per_pair;
  state.SetBytesProcessed(
      static_cast<int64_t>(static_cast<double>(state.iterations() * pairs) * per_pair));
}

// A few pairs checked against the reference after the loop.
template <typename E, int SIZE>
void check(benchmark::State& state, const Data<E, SIZE>& data, const std::vector<Pair>& pairs,
           int64_t n, int64_t queries) {
  for (int64_t k = 0; k < 64; ++k) {
    const int64_t q = k % queries;
    const int64_t i = (k * 104729) % n;
    const Pair& pair = pairs[static_cast<std::size_t>(q * n + i)];
    const float expected = reference::distance<E, SIZE>(data.queries[q], data.members[pair.second]);
    if (std::memcmp(&expected, &pair.first, 4) != 0) {
      state.SkipWithError("a pair differs from the reference");
      return;
    }
  }
}

// args: members, queries, jobs
template <typename E, int SIZE, bool SECOND>
void kernel(benchmark::State& state) {
  const int64_t n = state.range(0), queries = state.range(1);
  const int jobs = static_cast<int>(state.range(2));
  auto& data = Data<E, SIZE>::of(n);
  std::vector<Pair> pairs = scattered(n, queries);
  deze::facerec::util::ParallelWorker worker(jobs);
  const bool pinned = pinJobs(worker);
  kernels::WorkRanges ranges;
  kernels::split_ranges(static_cast<uint64_t>(n), static_cast<uint64_t>(jobs), ranges);
  std::vector<std::function<void()>> tasks;
  for (const auto& [begin, end] : ranges) {
    tasks.emplace_back([&, begin = begin, end = end] {
      const auto stage =
          SECOND ? &kernels::search_second_stage<E, SIZE> : &kernels::search_first_stage<E, SIZE>;
      stage(static_cast<uint64_t>(n), static_cast<uint64_t>(queries), data.queries.data(),
            data.members.data(), pairs.data(), begin, end);
    });
  }
  for (auto _ : state) {
    worker.work(tasks);
    benchmark::ClobberMemory();
  }
  check(state, data, pairs, n, queries);
  count<E, SIZE>(state, n * queries, queries, SECOND);
  if (jobs > 1) state.counters["pinned"] = pinned;
}

// The plain loops, one thread. args: members, queries
template <typename E, int SIZE, bool SECOND>
void plain(benchmark::State& state) {
  const int64_t n = state.range(0), queries = state.range(1);
  auto& data = Data<E, SIZE>::of(n);
  std::vector<Pair> pairs = scattered(n, queries);
  const auto stage = SECOND ? &reference::secondStage<E, SIZE> : &reference::firstStage<E, SIZE>;
  for (auto _ : state) {
    stage(static_cast<uint64_t>(n), static_cast<uint64_t>(queries), data.queries.data(),
          data.members.data(), pairs.data(), 0, static_cast<uint64_t>(n));
    benchmark::ClobberMemory();
  }
  count<E, SIZE>(state, n * queries, queries, SECOND);
}

// A first stage written as a scan with the four-bit distance, one thread.
template <int SIZE>
void BM_Int4DistanceScan(benchmark::State& state) {
  const int64_t n = state.range(0), queries = state.range(1);
  auto& data = Data<int4_template_type, SIZE>::of(n);
  std::vector<Pair> pairs(static_cast<std::size_t>(n * queries));
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t q = 0; q < queries; ++q) {
        pairs[static_cast<std::size_t>(q * n + i)] = {
            static_cast<float>(
                vud::utils::int4Distance(data.queries[q], data.members[i], SIZE / 2)),
            static_cast<unsigned int>(i)};
      }
    }
    benchmark::ClobberMemory();
  }
  check(state, data, pairs, n, queries);
  count<int4_template_type, SIZE>(state, n * queries, queries, false);
}

// The bytes of members [begin, end) summed as 64-bit words through their
// pointers: four sums of words read in place, four at a step, which the
// compiler makes vector adds (a copy first, or one word at a step, measures
// the adds instead).
template <typename E, int SIZE>
uint64_t readSum(const Data<E, SIZE>& data, std::size_t begin, std::size_t end) {
  constexpr std::size_t kWords = Data<E, SIZE>::kBytes / 8;
  uint64_t sum[4] = {0, 0, 0, 0};
  for (std::size_t i = begin; i < end; ++i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.members[i]);
    std::size_t w = 0;
    for (; w + 4 <= kWords; w += 4) {
      for (std::size_t k = 0; k < 4; ++k) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + (w + k) * 8, 8);
        sum[k] += word;
      }
    }
    for (; w < kWords; ++w) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + w * 8, 8);
      sum[w % 4] += word;
    }
  }
  return sum[0] + sum[1] + sum[2] + sum[3];
}

// The read sum over every member, one thread: the read bandwidth the
// kernels work against.
template <typename E, int SIZE>
void BM_ReadBandwidth(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto& data = Data<E, SIZE>::of(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(readSum(data, 0, static_cast<std::size_t>(n)));
  }
  state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(Data<E, SIZE>::kBytes));
  state.SetItemsProcessed(state.iterations() * n);
}

// The same over the kernels' split ranges, one per job: what the machine
// reads at that many threads. args: members, jobs
template <typename E, int SIZE>
void BM_ReadBandwidthJobs(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int jobs = static_cast<int>(state.range(1));
  auto& data = Data<E, SIZE>::of(n);
  deze::facerec::util::ParallelWorker worker(jobs);
  const bool pinned = pinJobs(worker);
  kernels::WorkRanges ranges;
  kernels::split_ranges(static_cast<uint64_t>(n), static_cast<uint64_t>(jobs), ranges);
  std::vector<uint64_t> sums(ranges.size());
  std::vector<std::function<void()>> tasks;
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    tasks.emplace_back([&, r, begin = ranges[r].first, end = ranges[r].second] {
      sums[r] = readSum(data, begin, end);
    });
  }
  for (auto _ : state) {
    worker.work(tasks);
    benchmark::DoNotOptimize(sums.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(Data<E, SIZE>::kBytes));
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["pinned"] = pinned;
}

#if VUD_BENCH_FAISS
// Exact search of the nearest member per query with faiss's flat index over
// the same features (its own copy). args: members, queries, threads
template <int SIZE>
void BM_FaissFlatL2(benchmark::State& state) {
  const int64_t n = state.range(0), queries = state.range(1);
  auto& data = Data<float32_template_type, SIZE>::of(n);
  faiss::IndexFlatL2 flat(SIZE);
  for (const float* member : data.members) flat.add(1, member);
  std::vector<float> x(data.query_values.begin(), data.query_values.begin() + queries * SIZE);
  std::vector<float> distances(static_cast<std::size_t>(queries));
  std::vector<faiss::Index::idx_t> labels(static_cast<std::size_t>(queries));
  omp_set_num_threads(static_cast<int>(state.range(2)));
  for (auto _ : state) {
    flat.search(queries, x.data(), 1, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
  count<float32_template_type, SIZE>(state, n * queries, queries, false);
}
#endif

#if VUD_BENCH_OPENBLAS
// |q|^2 + |t|^2 - 2 q.t: one sgemm over a contiguous copy of the members,
// then the pairs written; the members' norms are made once, outside the
// loop. args: members, queries, threads
template <int SIZE>
void BM_OpenBlasRoute(benchmark::State& state) {
  const int64_t n = state.range(0), queries = state.range(1);
  auto& data = Data<float32_template_type, SIZE>::of(n);
  std::vector<float> members(static_cast<std::size_t>(n) * SIZE);
  std::vector<float> norms(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    std::memcpy(members.data() + i * SIZE, data.members[i], SIZE * sizeof(float));
    float sum = 0;
    for (int e = 0; e < SIZE; ++e) sum += data.members[i][e] * data.members[i][e];
    norms[i] = sum;
  }
  std::vector<float> products(static_cast<std::size_t>(n * queries));
  std::vector<Pair> pairs(static_cast<std::size_t>(n * queries));
  openblas_set_num_threads(static_cast<int>(state.range(2)));
  for (auto _ : state) {
    // Row major: products (queries x n) = queries (queries x SIZE) x members^T.
    cblas_sgemm(101, 111, 112, static_cast<int>(queries), static_cast<int>(n), SIZE, -2.0f,
                data.query_values.data(), SIZE, members.data(), SIZE, 0.0f, products.data(),
                static_cast<int>(n));
    for (int64_t q = 0; q < queries; ++q) {
      float query_norm = 0;
      for (int e = 0; e < SIZE; ++e) query_norm += data.queries[q][e] * data.queries[q][e];
      const float* row = products.data() + q * n;
      Pair* out = pairs.data() + q * n;
      for (int64_t i = 0; i < n; ++i) {
        out[i] = {query_norm + norms[i] + row[i], static_cast<unsigned int>(i)};
      }
    }
    benchmark::ClobberMemory();
  }
  count<float32_template_type, SIZE>(state, n * queries, queries, false);
}
#endif

// Every kernel over both sizes, 1, 8 and 64 queries and 1, 2 and 4 jobs;
// one job runs on the calling thread and is timed by its processor time,
// which a loaded machine disturbs less, more jobs by the clock.
void oneJobArgs(benchmark::internal::Benchmark* b) {
  for (int64_t n : {100000, 1000000}) {
    for (int64_t q : {1, 8, 64}) b->Args({n, q, 1});
  }
  b->Unit(benchmark::kMillisecond)->MinTime(0.2);
}
void jobsArgs(benchmark::internal::Benchmark* b) {
  for (int64_t n : {100000, 1000000}) {
    for (int64_t q : {1, 8, 64}) {
      for (int64_t jobs : {2, 4}) b->Args({n, q, jobs});
    }
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
}
void referenceArgs(benchmark::internal::Benchmark* b) {
  for (int64_t n : {100000, 1000000}) {
    for (int64_t q : {1, 8}) b->Args({n, q});
  }
  b->Unit(benchmark::kMillisecond)->MinTime(0.2);
}
void bandwidthArgs(benchmark::internal::Benchmark* b) {
  b->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(0.2);
}
void bandwidthJobsArgs(benchmark::internal::Benchmark* b) {
  for (int64_t jobs : {2, 4}) b->Args({1000000, jobs});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
}
// Members whose copy fits the pool: both outside routes keep their own.
template <int SIZE>
void outsideArgs(benchmark::internal::Benchmark* b) {
  for (int64_t n : {100000, 1000000}) {
    if (static_cast<std::size_t>(n) * SIZE * 4 > kPoolBytes) continue;
    for (int64_t q : {1, 8, 64}) {
      for (int64_t threads : {1, 2, 4}) b->Args({n, q, threads});
    }
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
}

template <typename E, int SIZE>
void BM_search_first_stage(benchmark::State& state) {
  kernel<E, SIZE, false>(state);
}
template <typename E, int SIZE>
void BM_search_second_stage(benchmark::State& state) {
  kernel<E, SIZE, true>(state);
}
template <typename E, int SIZE>
void BM_reference_search_first_stage(benchmark::State& state) {
  plain<E, SIZE, false>(state);
}
template <typename E, int SIZE>
void BM_reference_search_second_stage(benchmark::State& state) {
  plain<E, SIZE, true>(state);
}

#define VUD_BANDWIDTH_BENCH(E, SIZE)                                   \
  BENCHMARK_TEMPLATE(BM_ReadBandwidth, E, SIZE)->Apply(bandwidthArgs); \
  BENCHMARK_TEMPLATE(BM_ReadBandwidthJobs, E, SIZE)->Apply(bandwidthJobsArgs);
#define VUD_STAGE_BENCH(stage, E, SIZE)                       \
  BENCHMARK_TEMPLATE(BM_##stage, E, SIZE)->Apply(oneJobArgs); \
  BENCHMARK_TEMPLATE(BM_##stage, E, SIZE)->Apply(jobsArgs);   \
  BENCHMARK_TEMPLATE(BM_reference_##stage, E, SIZE)->Apply(referenceArgs);
VUD_SEARCH_KERNELS(VUD_BANDWIDTH_BENCH, VUD_STAGE_BENCH)
#undef VUD_STAGE_BENCH
#undef VUD_BANDWIDTH_BENCH

BENCHMARK_TEMPLATE(BM_Int4DistanceScan, 32)->Apply(referenceArgs);
BENCHMARK_TEMPLATE(BM_Int4DistanceScan, 512)->Apply(referenceArgs);
BENCHMARK_TEMPLATE(BM_Int4DistanceScan, 1024)->Apply(referenceArgs);
#if VUD_BENCH_FAISS
BENCHMARK_TEMPLATE(BM_FaissFlatL2, 128)->Apply(outsideArgs<128>);
BENCHMARK_TEMPLATE(BM_FaissFlatL2, 1024)->Apply(outsideArgs<1024>);
#endif
#if VUD_BENCH_OPENBLAS
BENCHMARK_TEMPLATE(BM_OpenBlasRoute, 128)->Apply(outsideArgs<128>);
BENCHMARK_TEMPLATE(BM_OpenBlasRoute, 1024)->Apply(outsideArgs<1024>);
#endif

}  // namespace engine_search_kernels_bench

BENCHMARK_MAIN();

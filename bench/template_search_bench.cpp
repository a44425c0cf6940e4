// The 1:N template search. The matcher over galleries of 10^3 to 10^6
// random "1000_1" templates (1, 4 and 8 threads, acceleration on and off,
// 1 and 10 queries) against two baselines over the same features: a plain
// single-thread scan with std::partial_sort, and, when the build found
// libfaiss, an exact IndexFlatL2 search over the features decoded to floats
// with the same thread count. Counters: queries per second, the bytes of
// the pair buffer one request sizes ("request_bytes"), and the recall@1 and
// recall@5 of the two-stage search against the exact one-stage result. Each
// query is a slightly changed copy of a gallery template.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#if VUD_BENCH_FAISS
#include <faiss/IndexFlat.h>
// Declared by hand, with C linkage so that the name matches the OpenMP runtime's; BM_FaissFlatL2
// sets its thread count through it.
extern "C" void omp_set_num_threads(int);
#endif

#include "vud/utils/int4_distance.h"
#include "vud/modules/recognition/matcher_module.h"
#include "vud/modules/recognition/template_extractor_info.h"
#include "vud/modules/recognition/template_index.h"

namespace template_search_bench {

using vud::data::context::v2::Context;
using vud::modules::TemplateIndexArray;

// Byte layout: start label 0 to 3, full feature 4 to 259 (512 elements of 4 bits), short feature
// 260 to 291 (64 elements), end label 292 to 295. The literal offsets 4 and 256 used below depend
// on this layout.
constexpr std::int64_t kTemplateBytes = 296;
constexpr std::int64_t kKnn = 5;

// One gallery at a time: the blobs of all its templates in one allocation
// that the index shares through aliasing pointers.
struct Gallery {
  // Also the cache key of galleryOf: 0 means nothing is built yet.
  std::int64_t n = 0;
  std::shared_ptr<unsigned char> bytes;
  std::shared_ptr<TemplateIndexArray> index;
  std::vector<Context> queries;  // 10 query templates
};

// Even k reads the low nibble and odd k the high one, as 4-bit two's complement. For the byte
// 0xF3, k = 0 gives 3 and k = 1 gives 15 - 16 = -1.
int elementAt(const unsigned char* feature, int k) {
  const int byte = feature[k / 2];
  const int nibble = k % 2 == 0 ? byte & 0x0f : byte >> 4;
  return nibble >= 8 ? nibble - 16 : nibble;
}

// Keeps the other element of the byte. The mask drops higher bits, so v has to lie in -8 to 7
// already: 8 would read back as -8. That is why the callers clamp first.
void setElement(unsigned char* feature, int k, int v) {
  const auto nibble = static_cast<unsigned char>(v & 0x0f);
  unsigned char& byte = feature[k / 2];
  byte = k % 2 == 0 ? static_cast<unsigned char>((byte & 0xf0) | nibble) : static_cast<unsigned char>((byte & 0x0f) | (nibble << 4));
}

// Labels, and a short feature that follows the full one as the networks'
// do: element i is the scaled mean of full elements 8i to 8i + 7. Without
// that tie the short stage would pick candidates at random.
void frame(unsigned char* t) {
  const auto& info = vud::utils::recognizer_utils::template_extractor_info;
  std::memcpy(t, &info.start_labels[0], 4);
  std::memcpy(t + kTemplateBytes - 4, &info.end_labels[0], 4);
  for (int i = 0; i < 64; ++i) {
    int sum = 0;
    for (int k = 8 * i; k < 8 * i + 8; ++k) sum += elementAt(t + 4, k);
    // Eight elements of 3 sum to 24, and 24 / 2.83 rounds to 8, which the clamp brings down to 7.
    // Without the clamp, setElement would store it as -8.
    const int v = static_cast<int>(std::lround(sum / 2.83));
    setElement(t + 4 + 256, i, std::clamp(v, -8, 7));
  }
}

// Random bytes give two independent elements each, uniform over -8 to 7. frame has to come last
// because it computes the short feature from the full one.
void fill(unsigned char* t, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::int64_t k = 4; k < 4 + 256; ++k) t[k] = static_cast<unsigned char>(byte(rng));
  frame(t);
}

// A gallery template with one element in ten moved by one step: a second
// picture of the same face.
void nearCopy(unsigned char* t, const unsigned char* of, std::mt19937& rng) {
  std::memcpy(t, of, kTemplateBytes);
  std::uniform_int_distribution<int> pick(0, 9), step(0, 1);
  for (int k = 0; k < 512; ++k) {
    if (pick(rng) != 0) continue;
    // An element already at -8 or 7 stays put when its step points outwards, so slightly fewer
    // than one in ten change on average.
    setElement(t + 4, k, std::clamp(elementAt(t + 4, k) + (step(rng) != 0 ? 1 : -1), -8, 7));
  }
  // The copied short feature still belongs to the unchanged template, so it is computed again from
  // the altered elements.
  frame(t);
}

// Wraps one template in the nested form that both the index and the queries take. The blob may be
// null at first: galleryOf builds one form that way and sets the pointer for each template.
Context formOf(std::shared_ptr<unsigned char> blob) {
  Context form;
  form["blob"] = std::move(blob);
  form["format"] = "NDARRAY";
  form["shape"].push_back(kTemplateBytes);
  Context holder;
  holder["face_template_extractor_1000_1"] = std::move(form);
  return holder;
}

// Keeps the last gallery built and returns a reference to that one static object, so a call with
// another n replaces what earlier references see. The benchmarks call it before their timed loops,
// which keeps the build out of the results.
Gallery& galleryOf(std::int64_t n) {
  static Gallery gallery;
  if (gallery.n == n) return gallery;
  // Releases the previous blobs, index and queries before the new ones are allocated, so two
  // galleries are not held at once. At a million templates the blobs alone take 296,000,000 bytes.
  gallery = Gallery();
  // Seeding with n makes a gallery of a given size the same on every rebuild, so rows can be
  // compared.
  std::mt19937 rng(static_cast<std::uint32_t>(n));
  gallery.n = n;
  gallery.bytes = std::shared_ptr<unsigned char>(static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(n * kTemplateBytes))), std::free);
  const auto& info = vud::utils::recognizer_utils::template_extractor_info;
  // 256 and 32 are the byte sizes of the full and short features that frame lays out.
  gallery.index = std::make_shared<TemplateIndexArray>("face_template_extractor_1000_1", 10, 256, 32, info.start_labels[0],
                                                       info.end_labels[0], static_cast<std::uint64_t>(n));
  Context form = formOf(nullptr);
  // A reference into the form: assigning to it in the loop swaps the template while format and
  // shape are reused.
  Context& blob = form["face_template_extractor_1000_1"]["blob"];
  for (std::int64_t i = 0; i < n; ++i) {
    unsigned char* t = gallery.bytes.get() + i * kTemplateBytes;
    fill(t, rng);
    // The aliasing constructor points at this template but shares ownership of the whole
    // allocation, so the block lives as long as any such pointer does.
    blob = std::shared_ptr<unsigned char>(gallery.bytes, t);
    gallery.index->addTemplate(form);
  }
  for (int q = 0; q < 10; ++q) {
    auto one = std::shared_ptr<unsigned char>(static_cast<unsigned char*>(std::malloc(kTemplateBytes)), std::free);
    // The sources are spread evenly over the gallery: with n = 1000, queries 0, 1 and 9 come from
    // positions 0, 100 and 900.
    nearCopy(one.get(), gallery.bytes.get() + (q * n / 10) * kTemplateBytes, rng);
    Context query;
    query["template"] = formOf(one);
    gallery.queries.push_back(std::move(query));
  }
  return gallery;
}

// queries may be at most 10, the number galleryOf makes. The request shares the gallery's index
// rather than having one of its own, so successive searches work on the same index object.
Context requestOf(Gallery& g, int queries) {
  Context data;
  data["template_index"] = g.index;
  data["queries"] = Context({});
  for (int q = 0; q < queries; ++q) data["queries"].push_back(g.queries[static_cast<std::size_t>(q)]);
  data["knn"] = kKnn;
  return data;
}

Context matcherSettings(std::int64_t threads, bool acceleration) {
  Context settings;
  settings["template_extractor_method"] = "1000_1";
  settings["threads_count"] = threads;
  settings["use_acceleration"] = acceleration;
  return settings;
}

// Positions of the results, per query.
std::vector<std::vector<std::int64_t>> positionsOf(const Context& results, int queries) {
  std::vector<std::vector<std::int64_t>> out(static_cast<std::size_t>(queries));
  // The results are one flat list with kKnn entries for each query in turn, so query 1 starts at
  // entry 5. The list must hold at least queries * kKnn entries.
  long i = 0;
  for (auto& row : out) {
    for (std::int64_t j = 0; j < kKnn; ++j) row.push_back(results[i++]["index"].get<std::int64_t>());
  }
  return out;
}

// args: gallery size, threads, acceleration, queries
void BM_Matcher(benchmark::State& state) {
  Gallery& g = galleryOf(state.range(0));
  const int queries = static_cast<int>(state.range(3));
  vud::modules::MatcherModule matcher(matcherSettings(state.range(1), state.range(2) != 0));
  Context data = requestOf(g, queries);
  for (auto _ : state) {
    matcher(data);
    benchmark::DoNotOptimize(data);
  }
  // The same request is searched in every iteration, so this also catches results that pile up: 10
  // queries must leave 50 entries, however many iterations ran.
  if (data["results"].size() != static_cast<std::size_t>(queries * kKnn)) state.SkipWithError("wrong result count");
  // This counter kind multiplies by the iterations and divides by the time: 10 queries over 100
  // iterations in 2 s give 500.
  state.counters["qps"] = benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsIterationInvariantRate);
  // Read before the exact search below, which uses the same index and so the same buffer.
  state.counters["request_bytes"] =
      static_cast<double>(g.index->distance_buffer.size() * sizeof(g.index->distance_buffer[0]));
  if (state.range(2) != 0) {
    // Recall of this (possibly two-stage) search against the exact one.
    vud::modules::MatcherModule exact(matcherSettings(state.range(1), false));
    Context reference = requestOf(g, queries);
    exact(reference);
    const auto got = positionsOf(data["results"], queries);
    const auto want = positionsOf(reference["results"], queries);
    double at1 = 0, at5 = 0;
    for (std::size_t q = 0; q < got.size(); ++q) {
      at1 += got[q][0] == want[q][0] ? 1 : 0;
      // Rank is ignored here: an exact result counts wherever it appears among the five. With 10
      // queries, 48 of the 50 found give a recall5 of 0.96.
      for (std::int64_t w : want[q]) at5 += std::count(got[q].begin(), got[q].end(), w) > 0 ? 1 : 0;
    }
    state.counters["recall1"] = at1 / queries;
    state.counters["recall5"] = at5 / (queries * kKnn);
  }
}

// args: gallery size, queries
void BM_PartialSortScan(benchmark::State& state) {
  Gallery& g = galleryOf(state.range(0));
  const int queries = static_cast<int>(state.range(1));
  const auto n = static_cast<std::size_t>(g.n);
  std::vector<std::pair<std::int32_t, std::uint32_t>> row(n);
  std::int64_t best = 0;
  for (auto _ : state) {
    for (int q = 0; q < queries; ++q) {
      const auto blob = g.queries[static_cast<std::size_t>(q)]["template"]["face_template_extractor_1000_1"]["blob"]
                            .get<std::shared_ptr<unsigned char>>();
      // Every entry is rewritten for each query because partial_sort leaves the row reordered. The
      // + 4 skips the start label, and 256 counts bytes, not elements.
      for (std::size_t h = 0; h < n; ++h) row[h] = {vud::utils::int4Distance(blob.get() + 4, g.index->full_features[h], 256), static_cast<std::uint32_t>(h)};
      // Pairs compare by distance and then by position, so equal distances go to the lower
      // position.
      std::partial_sort(row.begin(), row.begin() + kKnn, row.end());
      // Summing the winners gives the scan a result that DoNotOptimize can keep alive.
      best += row[0].second;
    }
  }
  benchmark::DoNotOptimize(best);
  state.counters["qps"] = benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsIterationInvariantRate);
}

#if VUD_BENCH_FAISS
// Yields the same values in the same order as elementAt. Squared distances between such vectors
// are whole numbers of at most 512 * 15 * 15 = 115200, which a float holds exactly.
std::vector<float> decoded(const unsigned char* feature) {
  std::vector<float> out(512);
  for (int k = 0; k < 256; ++k) {
    // Moves the low nibble to the top of a signed byte, so that the shift back extends its sign:
    // 0xF3 becomes 0x30 and then 3, while the high nibble below gives -1.
    out[static_cast<std::size_t>(2 * k)] = static_cast<float>(static_cast<std::int8_t>(feature[k] << 4) >> 4);
    out[static_cast<std::size_t>(2 * k + 1)] = static_cast<float>(static_cast<std::int8_t>(feature[k]) >> 4);
  }
  return out;
}

// args: gallery size, threads, queries
void BM_FaissFlatL2(benchmark::State& state) {
  Gallery& g = galleryOf(state.range(0));
  static std::int64_t built = 0;
  static std::unique_ptr<faiss::IndexFlatL2> flat;
  // The index outlives the call, so runs with other thread or query counts reuse it until the
  // gallery size changes.
  if (built != g.n) {
    flat = std::make_unique<faiss::IndexFlatL2>(512);
    std::vector<float> block;
    for (std::int64_t i = 0; i < g.n; ++i) {
      const auto one = decoded(g.index->full_features[static_cast<std::size_t>(i)]);
      block.insert(block.end(), one.begin(), one.end());
      // Adds in blocks of 65536 templates, 128 MiB of floats, to bound the temporary copy; the
      // second condition flushes the remainder. 100000 templates go in as 65536 and then 34464.
      if (block.size() >= 512u * 65536u || i + 1 == g.n) {
        flat->add(static_cast<faiss::Index::idx_t>(block.size() / 512), block.data());
        block.clear();
      }
    }
    built = g.n;
  }
  const int queries = static_cast<int>(state.range(2));
  std::vector<float> x;
  for (int q = 0; q < queries; ++q) {
    const auto blob = g.queries[static_cast<std::size_t>(q)]["template"]["face_template_extractor_1000_1"]["blob"]
                          .get<std::shared_ptr<unsigned char>>();
    const auto one = decoded(blob.get() + 4);
    x.insert(x.end(), one.begin(), one.end());
  }
  omp_set_num_threads(static_cast<int>(state.range(1)));
  std::vector<float> distances(static_cast<std::size_t>(queries * kKnn));
  std::vector<faiss::Index::idx_t> labels(static_cast<std::size_t>(queries * kKnn));
  for (auto _ : state) {
    flat->search(queries, x.data(), kKnn, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
  // The same nearest template as the exact matcher.
  vud::modules::MatcherModule exact(matcherSettings(1, false));
  Context reference = requestOf(g, queries);
  exact(reference);
  // Labels count templates in the order they were added, which is gallery order, so they compare
  // directly with the matcher's positions. Just the first query's nearest is checked.
  if (reference["results"][0L]["index"].get<std::int64_t>() != labels[0]) state.SkipWithError("faiss disagrees");
  state.counters["qps"] = benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsIterationInvariantRate);
  // Frees about 2 GB of floats. built has to be cleared with it, or the next call at this size
  // would search through a null pointer; as it is, that call builds the index again.
  if (g.n == 1000000) flat.reset(), built = 0;
}
#endif

// The size is the outermost loop, so in registration order all rows of one size run together and
// share one gallery.
void registerAll() {
  for (std::int64_t n : {1000, 10000, 100000, 1000000}) {
    for (std::int64_t queries : {1, 10}) {
      for (std::int64_t threads : {1, 4, 8}) {
        for (std::int64_t acceleration : {0, 1}) {
          // The order of Args must match the state.range indices in BM_Matcher. Real time is used
          // because the default, the main thread's CPU time, leaves out work done on other
          // threads.
          benchmark::RegisterBenchmark("BM_Matcher", BM_Matcher)
              ->Args({n, threads, acceleration, queries})
              ->ArgNames({"n", "threads", "accel", "queries"})
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime();
        }
#if VUD_BENCH_FAISS
        benchmark::RegisterBenchmark("BM_FaissFlatL2", BM_FaissFlatL2)
            ->Args({n, threads, queries})
            ->ArgNames({"n", "threads", "queries"})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
#endif
      }
      // Registered outside the thread loop, since the scan has no thread argument.
      benchmark::RegisterBenchmark("BM_PartialSortScan", BM_PartialSortScan)
          ->Args({n, queries})
          ->ArgNames({"n", "queries"})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

}  // namespace template_search_bench

int main(int argc, char** argv) {
  // Registration has to come before the run, which picks from the benchmarks registered so far.
  // Initialize takes its own flags out of argv, and whatever remains ends the program with 1.
  template_search_bench::registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

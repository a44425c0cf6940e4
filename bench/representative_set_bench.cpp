// The representative template set (chooseRepresentativeSet) over groups of
// n = 50 to 512 templates at k = 5 and k = n / 2, its distances read from a
// matrix computed before the run, against the distance-matrix fill alone:
// once from that matrix, once with a four-bit method's real distance. The
// gap is the k-medoids search, which sets the group limit of 512.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

#include "recognizer/cnn_recognizer.h"
#include "recognizer/representative_set.h"

namespace representative_set_bench {

using deze::facerec::TemplateImpl;
using deze::facerec::cnnrimpl::chooseRepresentativeSet;
using deze::facerec::cnnrimpl::MethodId;
using deze::facerec::cnnrimpl::MethodRecognizer;
using Nine = MethodRecognizer<MethodId::METHOD9v1000>;

// n templates of Method_9.1000 around 20 people (random codes, about one
// code of noise per view), and their distances as a matrix.
struct Group {
  using Template = Nine::Template;
  explicit Group(int count) : n(static_cast<std::size_t>(count)) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> code(-7, 7);
    std::uniform_int_distribution<int> noise(-1, 1);
    std::vector<std::vector<int>> people(20, std::vector<int>(Template::FEATURE_SIZE));
    for (auto& person : people)
      for (int& c : person) c = code(random);
    const auto nibble = [&](int c) { return std::clamp(c + noise(random), -7, 7) & 0xf; };
    for (std::size_t t = 0; t < n; ++t) {
      auto slot = allocator.alloc();
      unsigned char* large = allocator.largeFeature(*slot.chunk, slot.index);
      const std::vector<int>& person = people[t % people.size()];
      for (std::size_t b = 0; b < Template::LARGE_BYTES; ++b) {
        large[b] =
            static_cast<unsigned char>(nibble(person[2 * b]) | nibble(person[2 * b + 1]) << 4);
      }
      templates.emplace_back();
      templates.back().assign(std::move(slot));
    }
    for (const Template& t : templates) pointers.push_back(&t);
    matrix.resize(n * n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j)
        matrix[i * n + j] = Nine::VerifyMatchFreeImpl(templates[i], templates[j]);
    }
  }
  // The precomputed distance; templates are told apart by address.
  double lookup(const TemplateImpl& a, const TemplateImpl& b) const {
    const auto i = static_cast<const Template*>(&a) - templates.data();
    const auto j = static_cast<const Template*>(&b) - templates.data();
    return matrix[static_cast<std::size_t>(i) * n + static_cast<std::size_t>(j)];
  }

  std::size_t n;
  Template::Allocator allocator{Nine::chunkSize(), Template::FEATURE_SIZE,
                                Template::SMALL_FEATURE_SIZE};
  std::vector<Template> templates;
  std::vector<const TemplateImpl*> pointers;
  std::vector<double> matrix;
};

void BM_ChooseRepresentativeSet(benchmark::State& state) {
  const Group group(static_cast<int>(state.range(0)));
  const auto k = static_cast<int>(state.range(1));
  const std::vector<signed char> flags(group.n, 0);
  std::vector<int> chosen(static_cast<std::size_t>(k), -1);
  for (auto _ : state) {
    chooseRepresentativeSet(
        group.pointers.data(), flags.data(), static_cast<int>(group.n), chosen.data(), k,
        [&](const TemplateImpl& a, const TemplateImpl& b) { return group.lookup(a, b); });
    benchmark::DoNotOptimize(chosen.data());
  }
  for (std::size_t i = 1; i < chosen.size(); ++i) {
    if (!(chosen[i - 1] < chosen[i])) state.SkipWithError("the set is not ascending");
  }
}

// The matrix fill of one call alone: n (n - 1) / 2 distances, each stored
// twice in a fresh n × n matrix.
template <bool kRealDistance>
void BM_DistanceMatrixFill(benchmark::State& state) {
  const Group group(static_cast<int>(state.range(0)));
  const std::size_t n = group.n;
  double checksum = 0;
  for (auto _ : state) {
    std::vector<double> distances(n * n, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const double d = kRealDistance
                             ? Nine::VerifyMatchFreeImpl(*group.pointers[i], *group.pointers[j])
                             : group.lookup(*group.pointers[i], *group.pointers[j]);
        distances[i * n + j] = d;
        distances[j * n + i] = d;
      }
    }
    benchmark::DoNotOptimize(distances.data());
    checksum = distances[n - 1];
  }
  if (checksum != group.matrix[n - 1]) state.SkipWithError("the fill differs from the matrix");
}

void groupSizes(benchmark::internal::Benchmark* bench) {
  for (int n : {50, 100, 200, 512}) {
    bench->Args({n, 5});
    bench->Args({n, n / 2});
  }
  bench->ArgNames({"n", "k"})->Unit(benchmark::kMillisecond);
}

void fillSizes(benchmark::internal::Benchmark* bench) {
  for (int n : {50, 100, 200, 512}) bench->Arg(n);
  bench->ArgName("n")->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ChooseRepresentativeSet)->Apply(groupSizes);
BENCHMARK_TEMPLATE(BM_DistanceMatrixFill, false)->Apply(fillSizes);
BENCHMARK_TEMPLATE(BM_DistanceMatrixFill, true)->Apply(fillSizes);

}  // namespace representative_set_bench

BENCHMARK_MAIN();

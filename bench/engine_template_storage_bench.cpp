// Template storage: taking a slot and making and destroying the template
// object on it, per template, for a four-bit method with small features and
// a float method without, against new/delete of a block the size of a
// four-bit template's saved form; and copying and dropping handles of one
// chunk on several threads, against std::shared_ptr copies of one object.
#include <benchmark/benchmark.h>

#include <memory>

#include "recognizer/method_catalogue.h"

namespace template_storage_bench {

namespace methods = deze::facerec::cnnrimpl::method_catalogue;

template <typename M>
void BM_AllocTemplate(benchmark::State& state) {
  typename M::Allocator allocator(M::chunk_size, M::row.feature_size, M::row.small_feature_size);
  uint64_t slots = 0;
  for (auto _ : state) {
    auto* tmpl = new typename M::Template();
    tmpl->assign(allocator.alloc());
    slots += tmpl->index();
    benchmark::DoNotOptimize(tmpl);
    delete tmpl;
  }
  if (state.iterations() > 1 && slots == 0) state.SkipWithError("no slots handed out");
}
BENCHMARK_TEMPLATE(BM_AllocTemplate, methods::METHOD9v1000);
BENCHMARK_TEMPLATE(BM_AllocTemplate, methods::METHOD6v1);

void BM_NewDelete272(benchmark::State& state) {
  for (auto _ : state) {
    auto* block = new unsigned char[272];
    benchmark::DoNotOptimize(block);
    delete[] block;
  }
}
BENCHMARK(BM_NewDelete272);

using Allocator = methods::METHOD9v1000::Allocator;
deze::light_shared_ptr<Allocator::Chunk> chunk;
std::shared_ptr<int> shared;

void BM_ChunkHandleCopy(benchmark::State& state) {
  std::unique_ptr<Allocator> allocator;
  if (state.thread_index() == 0) {
    allocator = std::make_unique<Allocator>(methods::METHOD9v1000::chunk_size, 512, 32);
    chunk = allocator->alloc().chunk;
  }
  for (auto _ : state) {
    deze::light_shared_ptr<Allocator::Chunk> copy = chunk;
    benchmark::DoNotOptimize(copy.get());
  }
  if (state.thread_index() == 0) chunk.reset();
}
BENCHMARK(BM_ChunkHandleCopy)->Threads(8);

void BM_SharedPtrCopy(benchmark::State& state) {
  if (state.thread_index() == 0) shared = std::make_shared<int>(1);
  for (auto _ : state) {
    std::shared_ptr<int> copy = shared;
    benchmark::DoNotOptimize(copy.get());
  }
  if (state.thread_index() == 0) shared.reset();
}
BENCHMARK(BM_SharedPtrCopy)->Threads(8);

}  // namespace template_storage_bench

BENCHMARK_MAIN();

// The recogniser's public operations, with their guard and error
// conversion, against calling the method operation behind them (the
// baseline): a ROC query that passes, and an extraction refused because the
// recogniser was made for matching only.
#include <benchmark/benchmark.h>

#include <memory>

#include "api/api_object.h"
#include "api/template.h"
#include "recognizer/recognizer.h"
#include "sample/raw_sample.h"
#include "standins/standins.h"

namespace {

using deze::facerec::apiException;
using deze::facerec::apiObject;
using deze::facerec::apiObject_destructor;
using deze::facerec::Recognizer;
using deze::facerec::standins::GateControl;
using deze::facerec::standins::makeGatedRecognizer;

std::unique_ptr<Recognizer> matchingOnly() {
  return makeGatedRecognizer(std::make_shared<GateControl>(), false, true);
}

void BM_RocQuery_MethodOperation(benchmark::State& state) {
  const auto r = matchingOnly();
  for (auto _ : state) benchmark::DoNotOptimize(r->getROCCurvePointByFAR(0.5));
}
BENCHMARK(BM_RocQuery_MethodOperation);

void BM_RocQuery_Public(benchmark::State& state) {
  const auto r = matchingOnly();
  double distance = 0, far = 0, frr = 0, score = 0;
  apiException* e = nullptr;
  for (auto _ : state) {
    r->getROCCurvePointByFAR(0.5, distance, far, frr, score, &e);
    benchmark::DoNotOptimize(distance);
  }
  if (e) state.SkipWithError("the query failed");
}
BENCHMARK(BM_RocQuery_Public);

void BM_Processing_MethodOperation(benchmark::State& state) {
  const auto r = matchingOnly();
  deze::facerec::RawSample sample;
  for (auto _ : state) {
    apiObject* made = r->processing(sample);
    benchmark::DoNotOptimize(made);
    apiObject_destructor(made);
  }
}
BENCHMARK(BM_Processing_MethodOperation);

void BM_Processing_PublicRefused(benchmark::State& state) {
  const auto r = matchingOnly();
  deze::facerec::RawSample sample;
  for (auto _ : state) {
    apiException* e = nullptr;
    benchmark::DoNotOptimize(r->processing(sample, &e));
    apiObject_destructor(e);
  }
}
BENCHMARK(BM_Processing_PublicRefused);

}  // namespace

BENCHMARK_MAIN();

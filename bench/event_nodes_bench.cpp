// The aggregation node per process update with 10,000 held processes,
// against walking a plain std::map of the same shared pointers into a list;
// and the event filter chain per event (the events-filter node's work for
// one event: lock, run the chain) with the full chain and 1,000 remembered
// persons, against an empty chain.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nodes/event_nodes.h"
#include "processes/event_filters.h"
#include "processes/events.h"
#include "processes/human_process.h"
#include "processes/tracked_processes.h"
#include "vud/data/json_serializer.h"

namespace event_nodes_bench {

using vud::data::context::v2::Context;
using vud::data::events::BaseEvent;
using vud::data::events::IdentificationEvent;
using vud::data::processes::HumanProcess;
using vud::data::processes::ObjectProcess;
using vud::data::processes::ProcessBase;

constexpr int kHeld = 10000;
constexpr int kPersons = 1000;

// One counter object is shared by every process built here, in all benchmarks and all their
// repeated runs.
std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);

// All processes get identical constructor arguments. The callers key them by process_uuid, so
// their maps reach 10,000 entries only as long as each object has its own uuid.
std::vector<std::shared_ptr<ProcessBase>> makeProcesses() {
  std::vector<std::shared_ptr<ProcessBase>> out;
  for (int i = 0; i < kHeld; ++i)
    out.push_back(std::make_shared<ObjectProcess>(counter, 1, "s", "n", "car"));
  return out;
}

void BM_AggregationNodeUpdate(benchmark::State& state) {
  const auto processes = makeProcesses();
  AggregationProcess aggregation;
  Context nodeData;
  GenericHandlerConstructor::AccessHelper helper;
  size_t sent = 0;
  // The explicit reference return type matters: without it the lambda would return a copy, and
  // whatever the node stores in its context would not last from one iteration to the next.
  helper.getNodeContext = [&]() -> Context& { return nodeData; };
  helper.callOutputFunctor = [&](const std::string&, Context& data) {
    sent += data.at("processes").size();
  };
  helper.log = [](const std::string&, boost::log::trivial::severity_level) {};
  // Filled directly, before timing starts, so that the first timed update already meets the full
  // map.
  for (const auto& p : processes) aggregation.processes[p->process_uuid] = p;
  size_t i = 0;
  for (auto _ : state) {
    Context task;
    Context list({});
    // Takes the held processes in turn, so each update names one that was put in the map above;
    // after index 9999 the remainder brings it back to 0.
    list.push_back(processes[i++ % processes.size()]);
    task["processes"] = std::move(list);
    task["stream_uuid"] = "stream-1";
    aggregation.addProcess(task, helper);
  }
  benchmark::DoNotOptimize(sent);
}
BENCHMARK(BM_AggregationNodeUpdate);

// Each iteration copies 10,000 shared pointers in key order and drops them again at the end of the
// body, so both the reference count increments and the decrements are timed. Reserving first keeps
// reallocation out of the figure.
void BM_PlainMapWalkBaseline(benchmark::State& state) {
  const auto processes = makeProcesses();
  std::map<std::string, std::shared_ptr<ProcessBase>> held;
  for (const auto& p : processes) held[p->process_uuid] = p;
  size_t sent = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<ProcessBase>> list;
    list.reserve(held.size());
    for (const auto& entry : held) list.push_back(entry.second);
    sent += list.size();
    benchmark::DoNotOptimize(list.data());
  }
  benchmark::DoNotOptimize(sent);
}
BENCHMARK(BM_PlainMapWalkBaseline);

constexpr const char* kFullChain = R"({
  "face_events": {"identification": {"enable": true,
                  "same_human_identification_cooldown_interval": 100000000},
                  "non_identification": {"enable": true}},
  "region_events": {"roi_crossing": {"cooldown": 0}, "line_crossing": {"cooldown": 0}},
  "har_events": {"fall": {"enable": true, "cooldown": 0}}})";

void runChain(benchmark::State& state, bool full) {
  std::vector<std::shared_ptr<EventFilter>> chain;
  std::vector<std::shared_ptr<HumanProcess>> persons;
  if (full) {
    const Context settings = vud::data::JSONSerializer::deserialize(kFullChain);
    // Kept under its concrete type because addHumanProcess is called on it below; the chain holds
    // the same object as a plain EventFilter.
    auto identification = std::make_shared<IdentificationFilter>();
    chain = {std::make_shared<EnableFilter>(),       std::make_shared<HARFilter>(),
             std::make_shared<RoiDirectionFilter>(), std::make_shared<RoiSizeFilter>(),
             std::make_shared<RegionFilter>(),       identification};
    for (auto& filter : chain) filter->setup(settings);
    for (int i = 0; i < kPersons; ++i) {
      auto human = std::make_shared<HumanProcess>(counter, 50000 + i, "s", "n");
      human->finalized = true;
      // The copy has to come before the move in the next statement, which leaves human empty. It
      // keeps each person alive for the whole run, whatever kind of reference the filter holds.
      persons.push_back(human);
      identification->addHumanProcess(std::move(human));
    }
  }
  Context match;
  const cv::Mat m;
  std::shared_ptr<BaseEvent> event = std::make_shared<IdentificationEvent>(
      match, m, m, Context(), 60000, "s", "h", "f", "nobody-known", "");
  size_t passed = 0;
  for (auto _ : state) {
    // Held until the end of the iteration, so the whole chain runs under the lock. With an empty
    // chain, taking and releasing it is nearly all that is measured.
    auto lock = event->getLocker();
    bool pass = true;
    for (const auto& filter : chain)
      if (!filter->checkEvent(event)) {
        pass = false;
        break;
      }
    passed += pass ? 1 : 0;
  }
  // A dropped event leaves the loop early and would time a shorter chain: a refusal by the second
  // filter skips the other four. The figure therefore counts only if every iteration passed.
  if (passed != static_cast<size_t>(state.iterations()))
    state.SkipWithError("an event was dropped");
}

void BM_EventChainFull(benchmark::State& state) { runChain(state, true); }
BENCHMARK(BM_EventChainFull);

void BM_EventChainEmptyBaseline(benchmark::State& state) { runChain(state, false); }
BENCHMARK(BM_EventChainEmptyBaseline);

}  // namespace event_nodes_bench

BENCHMARK_MAIN();

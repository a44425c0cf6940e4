// Compile time of the pipeline compiler: a 500-node declaration with presets
// three deep (root -> 5 x A -> 5 x B -> 4 x C, each C holding 5 nodes), next
// to the same 500 nodes written flat in the root, which shows what the preset
// expansion (identifier derivation, gate tables, merging) costs on top.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pipeline/dunc_compiler.h"

namespace compiler_bench {

using vud::data::context::v2::Context;

Context emptyMap() { return Context(Context::Holder::adopt(new Context::MapContextBase())); }

Context gate(const std::string& id, const char* kind, const char* link) {
  return Context{{"id", id}, {"kind", kind}, {"internal_link", link}};
}

// `count` entries of `kind` (a preset when `preset`), chained: each entry's
// "in" gate receives the previous entry's "out" gate. The declaration
// publishes the first entry's input and the last entry's output.
Context chain(const std::string& kind, bool preset, int count) {
  Context declaration;
  Context& pipelines = declaration["pipelines"];
  pipelines = Context({});
  Context& relations = declaration["relations"];
  relations = emptyMap();
  for (int i = 0; i < count; ++i) {
    const std::string id = "e" + std::to_string(i);
    Context entry{{"internal_name", kind}, {"id", id}};
    if (preset) {
      entry["is_preset"] = true;
      entry["threshold"] = 0.5;
    } else {
      entry["threshold"] = 0.1;
    }
    entry["gates"] = Context{gate(id + "_in", "in", preset ? "in" : "input"),
                             gate(id + "_out", "out", preset ? "out" : "output")};
    pipelines.push_back(std::move(entry));
    if (i > 0) relations[id + "_in"] = Context{"e" + std::to_string(i - 1) + "_out"};
  }
  declaration["gates"] = Context{gate("e0_in", "in", "in"),
                                 gate("e" + std::to_string(count - 1) + "_out", "out", "out")};
  declaration["override_params"] = Context{
      {"threshold", Context{{"raw_link", "#/pipelines/*/threshold"}, {"default_value", 0.1}}}};
  return declaration;
}

struct Declaration {
  Context root;
  Context settings;
};

Declaration nested() {
  Declaration d;
  d.root = chain("A", true, 5);
  d.root.erase("gates");
  d.settings = emptyMap();
  d.settings["A"] = chain("B", true, 5);
  d.settings["B"] = chain("C", true, 4);
  d.settings["C"] = chain("Detector", false, 5);
  return d;
}

Declaration flat() {
  Declaration d;
  d.root = chain("Detector", false, 500);
  d.root.erase("gates");
  d.settings = emptyMap();
  return d;
}

void compileLoop(benchmark::State& state, const Declaration& d) {
  std::size_t errors = 0;
  auto count_errors = [&errors](std::string line) { errors += line[0] == 'E' ? 1 : 0; };
  Context compiled;
  for (auto _ : state) {
    DUNCCompiler compiler(std::make_unique<DUNCCompilerLogger>(count_errors));
    compiled = compiler.compile(d.root, d.settings);
    benchmark::DoNotOptimize(compiled);
  }
  const std::size_t nodes = compiled.at("pipelines").size();
  if (nodes != 500 || errors != 0) {
    std::fprintf(stderr, "unexpected compile: %zu nodes, %zu errors\n", nodes, errors);
    std::abort();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nodes));
}

void BM_CompilePresetsThreeDeep(benchmark::State& state) { compileLoop(state, nested()); }
BENCHMARK(BM_CompilePresetsThreeDeep)->Unit(benchmark::kMillisecond);

void BM_CompileFlat(benchmark::State& state) { compileLoop(state, flat()); }
BENCHMARK(BM_CompileFlat)->Unit(benchmark::kMillisecond);

}  // namespace compiler_bench

BENCHMARK_MAIN();

// Context against nlohmann::json on one payload of the same shape: a map
// {"objects": [...]} of 100 objects with 20 fields each (longs, doubles,
// strings, bools and small nested arrays of numbers). Each operation
// (build, deep copy, compare, iterate) runs for both trees side by side and
// checks its result after the loop. A copy of a built tree is deep; copies
// of a tree that may be shared share its nodes (Copy_Context_Shared).
#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "vud/data/context.h"

// context.h is included everywhere; it must not drag OpenCV along.
#ifdef CV_VERSION
#error "vud/data/context.h includes OpenCV"
#endif

namespace context_bench {

using vud::data::context::v2::Context;
using Json = nlohmann::json;

constexpr int kObjects = 100;
constexpr int kFields = 20;

// The field of index f of object i: its key and which kind of value it has.
// Kinds by f % 5: long, double, string, bool, array of three doubles.
std::string fieldKey(int f) { return "field_" + std::to_string(f); }
long longValue(int i, int f) { return i * 100L + f; }
double doubleValue(int i, int f) { return i + f / 8.0; }
std::string stringValue(int i, int f) { return "value-" + std::to_string(i) + "-" + std::to_string(f); }

// Keys are made once, as a real producer would have them as constants.
const std::string* keys() {
  static const auto* made = [] {
    auto* k = new std::string[kFields];
    for (int f = 0; f < kFields; ++f) k[f] = fieldKey(f);
    return k;
  }();
  return made;
}

Context buildContext() {
  const std::string* k = keys();
  Context root;
  Context& objects = root["objects"];
  objects.reserve(kObjects);
  for (int i = 0; i < kObjects; ++i) {
    Context object;
    for (int f = 0; f < kFields; ++f) {
      switch (f % 5) {
        case 0: object[k[f]] = longValue(i, f); break;
        case 1: object[k[f]] = doubleValue(i, f); break;
        case 2: object[k[f]] = stringValue(i, f); break;
        case 3: object[k[f]] = (i + f) % 2 == 0; break;
        default: object[k[f]] = Context{0.5 * i, 1.5 * f, 2.5}; break;
      }
    }
    objects.push_back(std::move(object));
  }
  return root;
}

Json buildJson() {
  const std::string* k = keys();
  Json root;
  Json& objects = root["objects"];
  objects = Json::array();
  objects.get_ref<Json::array_t&>().reserve(kObjects);
  for (int i = 0; i < kObjects; ++i) {
    Json object;
    for (int f = 0; f < kFields; ++f) {
      switch (f % 5) {
        case 0: object[k[f]] = longValue(i, f); break;
        case 1: object[k[f]] = doubleValue(i, f); break;
        case 2: object[k[f]] = stringValue(i, f); break;
        case 3: object[k[f]] = (i + f) % 2 == 0; break;
        default: object[k[f]] = Json::array({0.5 * i, 1.5 * f, 2.5}); break;
      }
    }
    objects.push_back(std::move(object));
  }
  return root;
}

// What a full walk adds up: every number, every string's length, every true
// and every key's length.
struct Totals {
  double numbers = 0;
  std::size_t text = 0;
  bool operator==(const Totals& o) const { return numbers == o.numbers && text == o.text; }
};

Totals walkContext(const Context& root) {
  Totals t;
  for (const Context& object : root.at("objects")) {
    for (auto it = object.kvcbegin(), end = object.kvcend(); it != end; ++it) {
      t.text += it->first.size();
      const Context& v = it->second;
      if (v.is<long>()) {
        t.numbers += static_cast<double>(v.get<long>());
      } else if (v.is<double>()) {
        t.numbers += v.get<double>();
      } else if (v.is<std::string>()) {
        t.text += v.as<std::string>().size();
      } else if (v.is<bool>()) {
        t.numbers += v.get<bool>() ? 1 : 0;
      } else {
        for (const Context& n : v) t.numbers += n.get<double>();
      }
    }
  }
  return t;
}

Totals walkJson(const Json& root) {
  Totals t;
  for (const Json& object : root.at("objects")) {
    for (auto it = object.cbegin(), end = object.cend(); it != end; ++it) {
      t.text += it.key().size();
      const Json& v = it.value();
      if (v.is_number_integer()) {
        t.numbers += static_cast<double>(v.get<long>());
      } else if (v.is_number_float()) {
        t.numbers += v.get<double>();
      } else if (v.is_string()) {
        t.text += v.get_ref<const std::string&>().size();
      } else if (v.is_boolean()) {
        t.numbers += v.get<bool>() ? 1 : 0;
      } else {
        for (const Json& n : v) t.numbers += n.get<double>();
      }
    }
  }
  return t;
}

// Both trees must tell the same story, or the comparison means nothing.
bool sameShape(const Context& c, const Json& j) {
  return c.at("objects").size() == j.at("objects").size() && walkContext(c) == walkJson(j);
}

void BM_Build_Context(benchmark::State& state) {
  Context last;
  for (auto _ : state) {
    last = buildContext();
    benchmark::DoNotOptimize(last);
  }
  if (!sameShape(last, buildJson())) state.SkipWithError("built Context is wrong");
}
BENCHMARK(BM_Build_Context);

void BM_Build_Json(benchmark::State& state) {
  Json last;
  for (auto _ : state) {
    last = buildJson();
    benchmark::DoNotOptimize(last);
  }
  if (!sameShape(buildContext(), last)) state.SkipWithError("built json is wrong");
}
BENCHMARK(BM_Build_Json);

void BM_Copy_Context(benchmark::State& state) {
  const Context source = buildContext();
  Context copy;
  for (auto _ : state) {
    copy = source;
    benchmark::DoNotOptimize(copy);
  }
  if (!copy.compare(source)) state.SkipWithError("copy differs");
}
BENCHMARK(BM_Copy_Context);

// The copy of a tree that copies may share (one made by copying, or after
// allowSharing, as the task queue does before a fan-out), then one write
// through the copy: it pays for the nodes on the written path only.
void BM_Copy_Context_Shared(benchmark::State& state) {
  Context source = buildContext();
  source.allowSharing();
  Context copy;
  for (auto _ : state) {
    copy = source;
    copy["objects"][7]["field_1"] = -1.0;
    benchmark::DoNotOptimize(copy);
  }
  if (copy.compare(source) || !sameShape(source, buildJson())) {
    state.SkipWithError("the write reached the source");
  }
}
BENCHMARK(BM_Copy_Context_Shared);

void BM_Copy_Json(benchmark::State& state) {
  const Json source = buildJson();
  Json copy;
  for (auto _ : state) {
    copy = source;
    benchmark::DoNotOptimize(copy);
  }
  if (copy != source) state.SkipWithError("copy differs");
}
BENCHMARK(BM_Copy_Json);

// Two separately built equal trees, so the comparison walks everything.
void BM_Compare_Context(benchmark::State& state) {
  const Context a = buildContext();
  const Context b = buildContext();
  bool equal = false;
  for (auto _ : state) {
    equal = a.compare(b);
    benchmark::DoNotOptimize(equal);
  }
  if (!equal) state.SkipWithError("equal trees compared unequal");
}
BENCHMARK(BM_Compare_Context);

void BM_Compare_Json(benchmark::State& state) {
  const Json a = buildJson();
  const Json b = buildJson();
  bool equal = false;
  for (auto _ : state) {
    equal = a == b;
    benchmark::DoNotOptimize(equal);
  }
  if (!equal) state.SkipWithError("equal trees compared unequal");
}
BENCHMARK(BM_Compare_Json);

void BM_Iterate_Context(benchmark::State& state) {
  const Context tree = buildContext();
  Totals t;
  for (auto _ : state) {
    t = walkContext(tree);
    benchmark::DoNotOptimize(t);
  }
  if (!(t == walkJson(buildJson()))) state.SkipWithError("walk totals differ");
}
BENCHMARK(BM_Iterate_Context);

void BM_Iterate_Json(benchmark::State& state) {
  const Json tree = buildJson();
  Totals t;
  for (auto _ : state) {
    t = walkJson(tree);
    benchmark::DoNotOptimize(t);
  }
  if (!(t == walkContext(buildContext()))) state.SkipWithError("walk totals differ");
}
BENCHMARK(BM_Iterate_Json);

}  // namespace context_bench

BENCHMARK_MAIN();

/*
 * Drives the matcher's 1:N search through small hand-built galleries whose distances can be worked
 * out on paper, and through random ones checked against a second computation. The helpers turn
 * filled or random templates into an index and a request, a matcher answers it in place under
 * "results", and pairsOf reduces the answer to comparable pairs. Expected values come from
 * arithmetic on four-bit elements, from the verification block, from a replay without threads, or
 * from a single-threaded matcher. The last two tests put one index under several threads, where
 * the index is the only object shared between matchers. Nearly all checks are exact, so a change
 * to tie order or rounding shows up here.
 */
#include "vud/modules/recognition/matcher_module.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "vud/utils/int4_distance.h"
#include "vud/modules/recognition/template_index.h"
#include "vud/modules/recognition/template_search.h"
#include "vud/modules/recognition/template_test_templates.h"
#include "vud/modules/recognition/verification_module.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace matcher_test {

using vud::data::context::v2::Context;
using vud::testing::rassertOf;
using vud::testing::runtimeErrorOf;
using template_test::filledTemplate;
using template_test::randomTemplate;
using IndexPtr = std::shared_ptr<TemplateIndexArray>;
namespace ts = template_search;

// What the factory completes for "MATCHER_MODULE" / "TEMPLATE_INDEX", plus
// the block's own keys.
Context factorySettings(const std::string& method, std::int64_t threads = 1, bool acceleration = true) {
  // The numbers go in as std::int64_t and the flag as bool because the settings are read by exact
  // type: the refusal test shows 2.0 for "threads_count" and 1 for "use_acceleration" being
  // rejected.
  Context settings;
  settings["template_extractor_method"] = method;
  settings["model_path"] = "unused.enc";
  settings["model_version"] = std::int64_t{1};
  settings["backend"] = "ONNXRuntime";
  settings["threads_count"] = threads;
  settings["use_acceleration"] = acceleration;
  return settings;
}

// Templates are added in the order of the vector, so a result's "index" is also the position in
// that vector; several tests look templates up that way. The returned shared pointer keeps the
// index alive after the local module is gone.
IndexPtr indexOf(const std::string& method, const std::vector<Context>& templates) {
  TemplateIndexModule2 module(factorySettings(method));
  for (const Context& t : templates) module.ownIndex()->addTemplate(t);
  return module.ownIndex();
}

// The list is created before the loop, so that an empty vector still gives a "queries" entry that
// can be iterated and appended to.
Context queriesOf(const std::vector<Context>& templates) {
  Context queries = Context({});
  for (const Context& t : templates) {
    Context query;
    query["template"] = t;
    queries.push_back(std::move(query));
  }
  return queries;
}

// The templates are wrapped per query, while the index goes in as a shared pointer: two requests
// made from one IndexPtr search the same object.
Context request(const IndexPtr& index, const std::vector<Context>& queries, std::int64_t knn) {
  Context data;
  data["template_index"] = index;
  data["queries"] = queriesOf(queries);
  data["knn"] = knn;
  return data;
}

// (index, distance) of every result; distance -1 when absent.
std::vector<std::pair<std::int64_t, double>> pairsOf(const Context& results) {
  // A result past the end of the index has no "distance", so it becomes {-1, -1.0} and can stand
  // in an expected list beside real results.
  std::vector<std::pair<std::int64_t, double>> out;
  for (const Context& r : results) {
    out.emplace_back(r.at("index").get<std::int64_t>(), r.contains("distance") ? r.at("distance").get<double>() : -1.0);
  }
  return out;
}

// A filled four-bit byte: both nibbles `v` (-8..7).
unsigned char nib(int v) {
  // The mask keeps the low four bits of the two's complement value, so -8 becomes 0x8 and the byte
  // 0x88, while 3 gives 0x33. Values outside -8..7 would wrap to another element.
  const auto n = static_cast<unsigned char>(v & 0x0f);
  return static_cast<unsigned char>(n | (n << 4));
}

// The remainder goes to the leading ranges: 10 over 4 is 2 each with 2 left, hence sizes 3, 3, 2,
// 2. With more parts than items the tail ranges are empty but still present, so there is one range
// per part. Reusing the same vector also checks that old ranges are replaced and not appended to.
TEST(TemplateSearch, SplitRanges) {
  ts::Ranges ranges;
  ts::split_ranges(10, 4, ranges);
  EXPECT_EQ(ranges, (ts::Ranges{{0, 3}, {3, 6}, {6, 8}, {8, 10}}));
  ts::split_ranges(2, 5, ranges);
  EXPECT_EQ(ranges, (ts::Ranges{{0, 1}, {1, 2}, {2, 2}, {2, 2}, {2, 2}}));
  ts::split_ranges(0, 1, ranges);
  EXPECT_EQ(ranges, (ts::Ranges{{0, 0}}));
}

// A gallery whose true nearest template (full distance 0 to the query) is
// ranked `rank` by short distance: rank - 1 decoys at short distance 0 and
// full distance 512, the rest at short distance 64 and full distance 512.
IndexPtr rankedGallery(std::size_t n, std::size_t rank, std::size_t& truePosition) {
  // With a query of zeros, 512 full elements of 1 give the distance 512 and 64 short elements of 1
  // give 64. The true template sits between the two groups at short distance 1.
  const std::string m = "1000_1";
  const Context decoy = filledTemplate(m, nib(1), nib(0));
  std::vector<unsigned char> oneOff(32, 0);
  // A single four-bit element is 1, so the short distance to a zero query is 1: behind each decoy
  // at 0, ahead of the rest at 64.
  oneOff[0] = 0x01;
  const auto trueBytes = template_test::bytesOf(m, std::vector<unsigned char>(256, 0), oneOff);
  const Context nearest = template_test::formOf(trueBytes, "face_template_extractor_1000_1", 296);
  const Context far = filledTemplate(m, nib(1), nib(1));
  TemplateIndexModule2 module(factorySettings(m));
  auto& index = *module.ownIndex();
  // The true one first, so that equal short distances would rank it ahead.
  truePosition = 0;
  // Positions 1 to rank - 1 become decoys, which makes the true template number `rank` counted
  // from one. Rank 0 gives a gallery without a true template, since the loop then adds only far
  // ones.
  index.addTemplate(rank == 0 ? far : nearest);
  for (std::size_t i = 1; i < n; ++i) index.addTemplate(i < rank ? decoy : far);
  return module.ownIndex();
}

// Shows from the outside which plan ran: the best full match is given the worst short features, so
// one stage finds it and two stages lose it. The switch lies where comparing everything in full
// becomes dearer than the short pass plus 1000 full comparisons: 1142 * 512 = 584704 is below 1142
// * 64 + 1000 * 512 = 585088, but 1143 * 512 = 585216 is above 585152.
TEST(MatcherModule, OneOrTwoStages) {
  const Context query = filledTemplate("1000_1", 0, 0);
  // Largest short distance for the true one, every other at short distance 0.
  const auto gallery = [&](std::size_t n) {
    // The short distance of the first template is 64 * 49 = 3136, against 0 for the others. At
    // 1143 templates the 1142 others fill all 1000 candidate places, and position 1 wins their tie
    // at full distance 512.
    std::vector<Context> templates{filledTemplate("1000_1", 0, nib(7))};
    for (std::size_t i = 1; i < n; ++i) templates.push_back(filledTemplate("1000_1", nib(1), 0));
    return indexOf("1000_1", templates);
  };
  struct Case {
    std::size_t n;
    bool acceleration;
    std::int64_t found;
    const char* why;
  };
  const Case cases[] = {
      {1142, true, 0, "one stage: every full feature compared"},
      {1143, true, 1, "two stages, C = 1000: the true one is no candidate"},
      {1143, false, 0, "acceleration off: one stage"},
      {5000, false, 0, "acceleration off at any size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MatcherModule matcher(factorySettings("1000_1", 2, c.acceleration));
    Context data = request(gallery(c.n), {query}, 1);
    matcher(data);
    ASSERT_EQ(data["results"].size(), 1u);
    EXPECT_EQ(data["results"][0L]["index"].get<std::int64_t>(), c.found);
    EXPECT_EQ(data["results"][0L]["distance"].get<double>(), c.found == 0 ? 0.0 : 512.0);
  }
  // The candidate counts agree with the larger of n / 200 and 1000 per requested result: 300000 /
  // 200 = 1500 beats 1000 for knn 1, but 2 * 1000 = 2000 beats 1500 for knn 2.
  EXPECT_EQ(ts::choosePlan(1142, 512, 64, true, 200, 1000, 1).two_stages, false);
  EXPECT_EQ(ts::choosePlan(1143, 512, 64, true, 200, 1000, 1).candidates, 1000);
  EXPECT_EQ(ts::choosePlan(300000, 512, 64, true, 200, 1000, 1).candidates, 1500);
  EXPECT_EQ(ts::choosePlan(300000, 512, 64, true, 200, 1000, 2).candidates, 2000);
}

// Places the true template on either side of the candidate limit. At rank 1400 there are 1399
// decoys ahead of it and it is still among the 1500; at rank 1600 the 1599 decoys take every
// place. A limit fixed at 1000 would fail the first case.
TEST(MatcherModule, CandidatesGrowWithTheGallery) {
  // n = 300,000, knn 1: C = 1500.
  const Context query = filledTemplate("1000_1", 0, 0);
  MatcherModule matcher(factorySettings("1000_1", 4));
  for (const auto& [rank, found] : {std::pair<std::size_t, bool>{1400, true}, {1600, false}}) {
    SCOPED_TRACE(rank);
    std::size_t truePosition = 0;
    Context data = request(rankedGallery(300000, rank, truePosition), {query}, 1);
    matcher(data);
    const std::int64_t index = data["results"][0L]["index"].get<std::int64_t>();
    if (found) {
      EXPECT_EQ(index, static_cast<std::int64_t>(truePosition));
      EXPECT_EQ(data["results"][0L]["distance"].get<double>(), 0.0);
    } else {
      // Once the true template is dropped in the short pass, the full pass cannot bring it back;
      // whatever wins instead has full distance 512.
      EXPECT_NE(index, static_cast<std::int64_t>(truePosition));
      EXPECT_EQ(data["results"][0L]["distance"].get<double>(), 512.0);
    }
  }
}

// Covers the shape of the answer: order within a query, order of the queries, padding and empty
// input. For the query of 2s the match at position 2 comes first, then positions 0, 3 and 4 tie at
// 512 and the lowest position, 0, takes the second place.
TEST(MatcherModule, Requests) {
  // Full bytes 0, 1, 2, 3, 4 (nibbles): distances to a query of nibble q are
  // 512 (q - v)^2; 2 and 3 twice so that ties show insertion order.
  const std::vector<Context> five = {filledTemplate("1000_1", nib(3)), filledTemplate("1000_1", nib(0)),
                                     filledTemplate("1000_1", nib(2)), filledTemplate("1000_1", nib(3)),
                                     filledTemplate("1000_1", nib(1))};
  const std::vector<Context> queries = {filledTemplate("1000_1", nib(0)), filledTemplate("1000_1", nib(3)),
                                        filledTemplate("1000_1", nib(2))};
  using Results = std::vector<std::pair<std::int64_t, double>>;
  struct Case {
    std::vector<Context> gallery;
    std::vector<Context> queries;
    std::int64_t knn;
    std::int64_t threads;
    Results expected;
    const char* why;
  };
  // Expected rows are laid end to end, knn per query, so 2 queries with knn 2 on an empty index
  // still give 4 padding results. For the query of 0s the distances are 0, 512, 512 * 4 = 2048 and
  // twice 512 * 9 = 4608.
  const Case cases[] = {
      {five, queries, 2, 1, {{1, 0}, {4, 512}, {0, 0}, {3, 0}, {2, 0}, {0, 512}}, "3 queries, knn 2; ties by insertion"},
      {five, {queries[0]}, 6, 3, {{1, 0}, {4, 512}, {2, 2048}, {0, 4608}, {3, 4608}, {-1, -1}}, "knn beyond the index"},
      {{}, {queries[0], queries[1]}, 2, 2, {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}, "empty index"},
      {five, queries, 0, 2, {}, "knn 0"},
      {five, {}, 3, 2, {}, "no queries"},
      {{five[0], five[1]}, {queries[1]}, 2, 8, {{0, 0}, {1, 4608}}, "more threads than templates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MatcherModule matcher(factorySettings("1000_1", c.threads));
    Context data = request(indexOf("1000_1", c.gallery), c.queries, c.knn);
    // A value of another type is put there first, so the check for an array below proves that
    // "results" is replaced even when there is nothing to report, as with knn 0.
    data["results"] = "before";
    matcher(data);
    ASSERT_TRUE(data["results"].isArray());
    EXPECT_EQ(pairsOf(data["results"]), c.expected);
    for (const Context& r : data["results"]) {
      // Padding carries "index" alone, a real result all five fields; code that reads the results
      // has to check the index before asking for a distance.
      EXPECT_EQ(r.size(), r.at("index").get<std::int64_t>() < 0 ? 1u : 5u);
    }
  }
}

// Compares every query with every template: the gallery has 40 random and 2 filled templates, and
// knn 42 returns them all. The scores must be exactly equal, so both blocks have to feed the curve
// the same distance in the same precision.
TEST(MatcherModule, ScoresEqualVerification) {
  std::mt19937 rng(69);
  std::vector<Context> gallery;
  for (int i = 0; i < 40; ++i) gallery.push_back(randomTemplate("1000_1", rng));
  // Near copies of a gallery template score high, far ones low: both ends
  // of the curve.
  gallery.push_back(filledTemplate("1000_1", nib(0)));
  gallery.push_back(filledTemplate("1000_1", nib(7)));
  const std::vector<Context> queries = {gallery[3], filledTemplate("1000_1", nib(-8)), randomTemplate("1000_1", rng)};
  MatcherModule matcher(factorySettings("1000_1", 3));
  VerificationModule verification(factorySettings("1000_1"));
  Context data = request(indexOf("1000_1", gallery), queries, 42);
  matcher(data);
  for (std::size_t q = 0; q < queries.size(); ++q) {
    for (std::size_t j = 0; j < gallery.size(); ++j) {
      // Results form one flat array with 42 entries per query, so rank j of query q is at q * 42 +
      // j.
      const Context& r = data["results"][static_cast<long>(q * 42 + j)];
      Context pair;
      pair["template1"] = queries[q];
      pair["template2"] = gallery[static_cast<std::size_t>(r.at("index").get<std::int64_t>())];
      verification(pair);
      for (const char* key : {"distance", "far", "frr", "score"}) {
        ASSERT_EQ(r.at(key).get<double>(), pair["result"][key].get<double>()) << key << " query " << q;
      }
    }
  }
  // Both ends: the copy of a template scores 1, the opposite corner 0.
  EXPECT_EQ(data["results"][0L]["score"].get<double>(), 1.0);
  EXPECT_EQ(data["results"][0L]["far"].get<double>(), 0.0);
  // The last rank of the second query: elements of -8 against 7 differ by 15 throughout, which
  // gives 512 * 225 = 115200, the largest distance four-bit elements allow.
  const Context& corner = data["results"][static_cast<long>(42 + 41)];
  EXPECT_EQ(corner["distance"].get<double>(), 115200.0);
  EXPECT_EQ(corner["far"].get<double>(), 1.0);
  EXPECT_EQ(corner["frr"].get<double>(), 0.0);
  EXPECT_EQ(corner["score"].get<double>(), 0.0);
}

// Checks that the method name selects the feature sizes, the curve and the accepted templates. The
// full distance is the same for both methods here, 512 * 4 = 2048, so differing scores can only
// come from the curve.
TEST(MatcherModule, Methods) {
  // "100_1": short features of 32 elements (16 bytes) and its own curve.
  MatcherModule hundred(factorySettings("100_1"));
  MatcherModule thousand(factorySettings("1000_1"));
  const std::vector<Context> gallery100 = {filledTemplate("100_1", nib(2))};
  Context data = request(indexOf("100_1", gallery100), {filledTemplate("100_1", nib(0))}, 1);
  hundred(data);
  EXPECT_EQ(data["results"][0L]["distance"].get<double>(), 2048.0);
  Context data1000 = request(indexOf("1000_1", {filledTemplate("1000_1", nib(2))}), {filledTemplate("1000_1", nib(0))}, 1);
  thousand(data1000);
  EXPECT_EQ(data1000["results"][0L]["distance"].get<double>(), 2048.0);
  const auto curve100 = vud::utils::recognizer_utils::scoresAt(vud::utils::recognizer_utils::ROCCurve(1), 2048.f);
  const auto curve1000 = vud::utils::recognizer_utils::scoresAt(vud::utils::recognizer_utils::ROCCurve(0), 2048.f);
  // Without a difference between the curves at this distance, the comparisons below would pass
  // with the wrong curve too.
  ASSERT_NE(std::make_tuple(curve100.far, curve100.frr, curve100.score),
            std::make_tuple(curve1000.far, curve1000.frr, curve1000.score));
  EXPECT_EQ(data["results"][0L]["frr"].get<double>(), curve100.frr);
  EXPECT_EQ(data["results"][0L]["score"].get<double>(), curve100.score);
  EXPECT_EQ(data1000["results"][0L]["frr"].get<double>(), curve1000.frr);

  // "1000_12": row 0, but only templates made under that name pass.
  MatcherModule byDefault(factorySettings("1000_12"));
  const IndexPtr index12 = indexOf("1000_12", {filledTemplate("1000_12", nib(2))});
  Context good = request(index12, {filledTemplate("1000_12", nib(0))}, 1);
  byDefault(good);
  EXPECT_EQ(good["results"][0L]["far"].get<double>(), data1000["results"][0L]["far"].get<double>());
  Context other = request(index12, {filledTemplate("1000_1", nib(0))}, 1);
  EXPECT_EQ(runtimeErrorOf([&] { byDefault(other); }), "Context has no item blob");
}

// Each refusal has to come with its exact error and leave the request and the shared index as they
// were.
TEST(MatcherModule, Refusals) {
  const std::string key = "face_template_extractor_1000_1";
  const IndexPtr index = indexOf("1000_1", {filledTemplate("1000_1", nib(1)), filledTemplate("1000_1", nib(2))});
  // Template bytes carry a marker that must never reach an error text.
  const Context marked = filledTemplate("1000_1", 0x5a, 0x5a);
  // The copies are edited and `marked` stays valid. If an edit reached it as well, the cases that
  // start with `marked` would report query 1 and not 2 or 3.
  Context shape295 = marked;
  shape295[key]["shape"][0L] = std::int64_t{295};
  Context nullBlob = marked;
  nullBlob[key]["blob"] = std::shared_ptr<unsigned char>();
  const Context otherMethod = filledTemplate("1000_1", 0x5a, 0x5a, 1);
  const IndexPtr index100 = indexOf("100_1", {filledTemplate("100_1", nib(1))});

  // `put` separates a request without the "template_index" key from one that holds an empty
  // pointer; both must end in the same error. The query numbers in the expected texts count from
  // one.
  struct Case {
    IndexPtr index;
    bool put;
    std::vector<Context> queries;
    std::int64_t knn;
    std::pair<std::uint32_t, std::string> error;
    const char* why;
  };
  const std::string noIndex =
      "Assertion 'data.contains(\"template_index\")' failed (not found template index ), error code: 0x5bd2d73e.";
  const Case cases[] = {
      {index, true, {marked, otherMethod}, 1,
       {0xe7eea8c7, "Assertion failed (incorrect template under the 2 index), error code: 0xe7eea8c7."},
       "second query of another method"},
      {index, true, {shape295}, 1,
       {0xe7eea8c7, "Assertion failed (incorrect template under the 1 index), error code: 0xe7eea8c7."},
       "shape 295"},
      {index, true, {marked, marked, nullBlob}, 1,
       {0xe7eea8c7, "Assertion failed (incorrect template under the 3 index), error code: 0xe7eea8c7."},
       "null blob"},
      {nullptr, false, {marked}, 1, {0x5bd2d73e, noIndex}, "no index"},
      {nullptr, true, {marked}, 1, {0x5bd2d73e, noIndex}, "empty index pointer"},
      {index, true, {marked}, -1,
       {0x2e61b9d4, "Assertion failed (knn is -1, it must not be negative), error code: 0x2e61b9d4."}, "knn -1"},
      {index100, true, {filledTemplate("100_1", 0x5a, 0x5a)}, 1,
       {0x7a0c5e13,
        "Assertion failed (the index holds features of 256 and 16 bytes, the matcher reads 256 and 32), error code: "
        "0x7a0c5e13."},
       "an index of another method"},
  };
  // One matcher serves all the cases, so a refused request must not leave it in a state that
  // changes the next answer.
  MatcherModule matcher(factorySettings("1000_1", 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Context data;
    if (c.put) data["template_index"] = c.index;
    data["queries"] = queriesOf(c.queries);
    data["knn"] = c.knn;
    data["results"] = "untouched";
    const auto error = rassertOf([&] { matcher(data); });
    EXPECT_EQ(error, c.error);
    // The marker byte 0x5a is the letter Z in ASCII, so template bytes copied into the text would
    // appear as a run of Z.
    EXPECT_EQ(error.second.find("ZZ"), std::string::npos);
    // The requests are checked before anything is written: the caller's earlier "results" must
    // survive a refusal.
    EXPECT_EQ(data["results"].get<std::string>(), "untouched");
  }
  EXPECT_EQ(index->distance_buffer.size(), 2u) << "nothing sized";

  // This request has neither queries nor "knn", so the error also shows that the type of the index
  // is looked at before those are missed. The type names in these texts are the mangled ones of
  // the Itanium C++ ABI, where "l" is long and "b" is bool, so the expected strings hold only for
  // such toolchains.
  Context wrongIndex;
  wrongIndex["template_index"] = std::int64_t{3};
  EXPECT_EQ(runtimeErrorOf([&] { matcher(wrongIndex); }),
            "Context type mismatch: St10shared_ptrIN3vud7modules18TemplateIndexArrayEE was requested");
  Context wrongKnn = request(index, {marked}, 1);
  wrongKnn["knn"] = 1.0;
  EXPECT_EQ(runtimeErrorOf([&] { matcher(wrongKnn); }), "Context type mismatch: l was requested");
  Context scalarQuery = request(index, {}, 1);
  scalarQuery["queries"].push_back(std::int64_t{4});
  EXPECT_EQ(runtimeErrorOf([&] { matcher(scalarQuery); }), "Context has no item template");

  // A bad thread count is refused by the constructor, before any request.
  for (std::int64_t threads : {0, -3}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(rassertOf([&] { MatcherModule m(factorySettings("1000_1", threads)); }).first, 0x9127a5c4u);
  }
  struct TypeCase {
    const char* key;
    Context value;
    const char* type;
  };
  const TypeCase types[] = {
      {"threads_count", Context(2.0), "l"},
      {"use_acceleration", Context(std::int64_t{1}), "b"},
      {"template_extractor_method", Context(std::int64_t{1}), "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"},
  };
  for (const TypeCase& c : types) {
    SCOPED_TRACE(c.key);
    // The settings are built anew each time, so that only the one key under test has a wrong type.
    Context settings = factorySettings("1000_1");
    settings[c.key] = c.value;
    EXPECT_EQ(runtimeErrorOf([&] { MatcherModule m(settings); }),
              std::string("Context type mismatch: ") + c.type + " was requested");
  }
}

// The search plan replayed without threads: distances on the short
// features (two stages) or the full ones, the C smallest pairs by distance
// and position, their full distances, sorted.
std::vector<std::pair<std::int64_t, double>> replay(const TemplateIndexArray& index,
                                                    const std::vector<Context>& queries, std::int64_t knn,
                                                    ts::Plan plan) {
  // Requires knn <= plan.candidates <= index size: a larger candidate count would make the resize
  // add invented pairs at position 0, and a smaller one would let the last loop read past the row.
  const std::size_t n = index.size();
  std::vector<std::pair<std::int64_t, double>> out;
  for (const Context& q : queries) {
    const auto blob = q.at("face_template_extractor_1000_1").at("blob").get<std::shared_ptr<unsigned char>>();
    std::vector<ts::Pair> row;
    for (std::size_t h = 0; h < n; ++h) {
      // The full features take 256 bytes from offset 4 of the blob, the short ones the 32 bytes
      // after them, at 4 + 256 = 260.
      const auto d = plan.two_stages ? utils::int4DistanceScalar(blob.get() + 260, index.short_features[h], 32)
                                     : utils::int4DistanceScalar(blob.get() + 4, index.full_features[h], 256);
      row.emplace_back(static_cast<float>(d), static_cast<std::uint32_t>(h));
    }
    std::sort(row.begin(), row.end(), ts::pairLess);
    row.resize(static_cast<std::size_t>(plan.candidates));
    if (plan.two_stages) {
      // Only the distance is replaced; the position stays with its pair, so the second sort still
      // breaks ties by place in the index.
      for (auto& p : row) p.first = static_cast<float>(utils::int4DistanceScalar(blob.get() + 4, index.full_features[p.second], 256));
      std::sort(row.begin(), row.end(), ts::pairLess);
    }
    for (std::int64_t j = 0; j < knn; ++j) out.emplace_back(row[static_cast<std::size_t>(j)].second, row[static_cast<std::size_t>(j)].first);
  }
  return out;
}

// Thread count must not influence the answer. The counts 1, 3 and 8 include one that does not
// divide the 5000 templates, so the parts are of unequal size and their partial results have to be
// merged by distance and position.
TEST(MatcherModule, ThreadsAndStagesAgreeWithReplays) {
  std::mt19937 rng(6905);
  std::vector<Context> gallery, queries;
  for (int i = 0; i < 5000; ++i) gallery.push_back(randomTemplate("1000_1", rng));
  for (int i = 0; i < 20; ++i) queries.push_back(randomTemplate("1000_1", rng));
  const IndexPtr index = indexOf("1000_1", gallery);
  // knn 5 over 5000 is one stage even with acceleration (C = n); knn 1
  // takes two stages with C = 1000.
  for (const auto& [knn, plan] : {std::pair<std::int64_t, ts::Plan>{5, {false, 5000}}, {1, {true, 1000}}}) {
    const auto brute = replay(*index, queries, knn, plan);
    for (bool acceleration : {false, true}) {
      for (std::int64_t threads : {1, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << "knn " << knn << " acceleration " << acceleration << " threads " << threads);
        MatcherModule matcher(factorySettings("1000_1", threads, acceleration));
        Context data = request(index, queries, knn);
        matcher(data);
        if (acceleration) {
          // A two-stage answer may miss a true nearest template, so it is compared with a replay
          // of the same plan and not with the exact search. For knn 5 the plan keeps 5 * 1000 =
          // 5000 candidates, the whole gallery, and both expectations coincide.
          EXPECT_EQ(pairsOf(data["results"]), brute);
        } else {
          // One stage: the brute force over full features.
          std::vector<std::pair<std::int64_t, double>> exact;
          for (const Context& q : queries) {
            const auto blob = q.at("face_template_extractor_1000_1").at("blob").get<std::shared_ptr<unsigned char>>();
            std::vector<ts::Pair> row;
            for (std::size_t h = 0; h < index->size(); ++h) {
              row.emplace_back(static_cast<float>(utils::int4DistanceScalar(blob.get() + 4, index->full_features[h], 256)),
                               static_cast<std::uint32_t>(h));
            }
            // No two pairs share a position, so the order by distance and then position is total
            // and the first knn are unique, although partial_sort is not stable.
            std::partial_sort(row.begin(), row.begin() + knn, row.end(), ts::pairLess);
            for (std::int64_t j = 0; j < knn; ++j) exact.emplace_back(row[static_cast<std::size_t>(j)].second, row[static_cast<std::size_t>(j)].first);
          }
          EXPECT_EQ(pairsOf(data["results"]), exact);
        }
      }
    }
  }
}

// Each thread has a matcher of its own, since a module takes one call at a time; what the two
// contend for is the index and its working buffers. Interleaved searches would show up as results
// that differ from the reference.
TEST(MatcherModule, SearchesOfOneIndexTakeTurns) {
  std::mt19937 rng(6906);
  std::vector<Context> gallery, queries;
  for (int i = 0; i < 300; ++i) gallery.push_back(randomTemplate("1000_1", rng));
  for (int i = 0; i < 4; ++i) queries.push_back(randomTemplate("1000_1", rng));
  const IndexPtr index = indexOf("1000_1", gallery);
  MatcherModule reference(factorySettings("1000_1"));
  Context expected = request(index, queries, 3);
  reference(expected);

  // Two matchers, two threads, one index: every answer the single-thread one.
  std::vector<int> mismatches(2, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    // The worker number is captured by value because the loop variable changes while the thread
    // runs. Each thread writes only its own int in `mismatches`, so the counters need no lock;
    // vector<bool> would pack both into shared storage.
    threads.emplace_back([&, w] {
      MatcherModule matcher(factorySettings("1000_1", 2));
      // A copy of the request shares the index, as Context copies do.
      Context data = request(index, queries, 3);
      for (int i = 0; i < 500; ++i) {
        matcher(data);
        if (data["results"] != expected["results"]) ++mismatches[static_cast<std::size_t>(w)];
      }
    });
  }
  // The counters may be read only after both threads have been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0}));
}

// An append of many templates must look like a single step to a searcher: an answer matches the
// 200 old templates or all 400, and nothing in between.
TEST(MatcherModule, SearchDuringAppendSeesBeforeOrAfter) {
  std::mt19937 rng(6907);
  std::vector<Context> gallery, added, queries;
  for (int i = 0; i < 200; ++i) gallery.push_back(randomTemplate("1000_1", rng));
  for (int i = 0; i < 200; ++i) added.push_back(randomTemplate("1000_1", rng));
  // Queries equal to added templates: after the append they find them.
  for (int i = 0; i < 3; ++i) queries.push_back(added[static_cast<std::size_t>(i * 50)]);

  const IndexPtr before = indexOf("1000_1", gallery);
  std::vector<Context> all = gallery;
  all.insert(all.end(), added.begin(), added.end());
  const IndexPtr after = indexOf("1000_1", all);
  MatcherModule reference(factorySettings("1000_1"));
  Context beforeAnswer = request(before, queries, 4);
  reference(beforeAnswer);
  Context afterAnswer = request(after, queries, 4);
  reference(afterAnswer);
  // If both answers were equal, a search could not be told to have run before or after the append.
  // They differ because the queries equal added templates, found at distance 0 at positions 200,
  // 250 and 300 once the append is done.
  ASSERT_NE(beforeAnswer["results"], afterAnswer["results"]);

  const IndexPtr growing = indexOf("1000_1", gallery);
  Context batch = Context({});
  for (const Context& t : added) batch.push_back(t);
  std::vector<int> seen(3, 0);  // before, after, mixed
  // The thread uses `batch` and `growing` by reference, so both must live until the join. Until
  // then the loop only counts: a fatal assertion would return with the thread still joinable,
  // which ends the process.
  std::thread appender([&] { growing->addTemplates(batch); });
  MatcherModule matcher(factorySettings("1000_1", 3));
  for (int i = 0; i < 200; ++i) {
    Context data = request(growing, queries, 4);
    matcher(data);
    if (data["results"] == beforeAnswer["results"]) {
      ++seen[0];
    } else if (data["results"] == afterAnswer["results"]) {
      ++seen[1];
    } else {
      ++seen[2];
    }
  }
  appender.join();
  // Only mixed answers are an error. How many searches fall before or after the append depends on
  // scheduling, so those two counts are not checked.
  EXPECT_EQ(seen[2], 0);
  // With the appender joined, this search must see everything, even if all 200 earlier ones
  // finished before the append began.
  Context last = request(growing, queries, 4);
  matcher(last);
  EXPECT_EQ(last["results"], afterAnswer["results"]);
}

}  // namespace matcher_test
}  // namespace vud::modules

// The matcher block, its database index and its node over the engine linked
// in: a matching-only recogniser of the committed method9v300
// configuration, templates loaded from records with chosen features (so
// their distances are known), and databases built by hand the way the
// synchronisation node shares them.
#include "face/generic_matcher_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent_road_rig.h"
#include "deze/error.h"
#include "deze/service.h"
#include "direct_node.h"
#include "face/concurrent_attribute_split_helpers.h"
#include "face/face_recognizer_array.h"
#include "face_engine_workspace.h"
#include "node_test_workers.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "recognition_service_answerer.h"
#include "recognizer/recognizer.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace generic_matcher_handler_test {

using Context = vud::data::context::v2::Context;
using agent_road_rig::gate;
using TemplateHandle = deze::light_shared_ptr<deze::Template>;
using TemplateList = std::vector<TemplateHandle>;
using severity = boost::log::trivial::severity_level;
using vud::data::ContextPath;
using vud::spoilable_future::future_status;
using Log = std::vector<std::pair<severity, std::string>>;

Context json(const std::string& text) { return vud::data::JSONSerializer::deserialize(text); }

// The method's operations of method9v300, its searches counted.
class CountingRecognizer : public deze::facerec::Recognizer {
 public:
  // The recogniser of this type does no matching itself: `inner` must already be built with the
  // same `flags`, since the base takes its own copy of the two. `searches` is shared with the
  // test, which has no other way to reach a recogniser that the engine creates and owns.
  CountingRecognizer(std::unique_ptr<Recognizer> inner, const Flags& flags,
                     std::shared_ptr<std::atomic<int>> searches)
      : Recognizer(flags.processing, flags.matching),
        inner(std::move(inner)),
        searches(std::move(searches)) {}

  std::string getMethodName() const override { return inner->getMethodName(); }
  deze::facerec::TemplateImpl* processing(const deze::facerec::RawSample& s) const override {
    return inner->processing(s);
  }
  deze::facerec::TemplateImpl* loadTemplate(deze::stl_wraps::WrapIStream& in) const override {
    return inner->loadTemplate(in);
  }
  deze::facerec::ROCCurvePoint verifyMatch(const deze::facerec::TemplateImpl& a,
                                           const deze::facerec::TemplateImpl& b) const override {
    return inner->verifyMatch(a, b);
  }
  VerifyMatchFree getVerifyMatchFree() const override { return inner->getVerifyMatchFree(); }
  deze::facerec::TemplatesIndexImpl* createIndex(
      bool flag, int threads, uint64_t count,
      const deze::facerec::TemplateImpl* const* templates) const override {
    return inner->createIndex(flag, threads, count, templates);
  }
  void search(bool acceleration, uint64_t queries, const deze::facerec::TemplateImpl* const* query,
              const deze::facerec::TemplatesIndexImpl& index, int64_t k,
              const SearchResultPtrs& results) const override {
    // Counts calls, not queries: one call with `queries` of 5 adds 1. It is raised before the work
    // is handed on, so a search that throws is counted too.
    ++*searches;
    inner->search(acceleration, queries, query, index, k, results);
  }
  deze::facerec::ROCCurvePoint getROCCurvePointByDistanceThreshold(double v) const override {
    return inner->getROCCurvePointByDistanceThreshold(v);
  }
  deze::facerec::ROCCurvePoint getROCCurvePointByFAR(double v) const override {
    return inner->getROCCurvePointByFAR(v);
  }
  deze::facerec::ROCCurvePoint getROCCurvePointByFRR(double v) const override {
    return inner->getROCCurvePointByFRR(v);
  }
  deze::facerec::ROCCurvePoint getROCCurvePointByScoreThreshold(double v) const override {
    return inner->getROCCurvePointByScoreThreshold(v);
  }
  deze::facerec::TemplateImpl* cloneTemplate(const deze::facerec::TemplateImpl& t) const override {
    return inner->cloneTemplate(t);
  }
  void chooseRepresentativeTemplatesSet(const deze::facerec::TemplateImpl* const* templates,
                                        const signed char* flags, int count, int* chosen,
                                        int size) const override {
    inner->chooseRepresentativeTemplatesSet(templates, flags, count, chosen, size);
  }

 private:
  std::unique_ptr<Recognizer> inner;
  std::shared_ptr<std::atomic<int>> searches;
};

// The engine service over a laid-out workspace, a reader recogniser of the
// method for the test's own templates, and the counting kind behind the
// template version "templatecounting".
class MatcherTest : public ::testing::Test {
 protected:
  // The order matters: the files are laid out first, the extra configuration goes into the
  // finished directory, the kind is installed before anything can ask for it, and only then is the
  // service created over that directory and put into the container that the blocks are given.
  MatcherTest() {
    face_engine_workspace::Options files;
    files.keys = false;
    files.share = false;
    confDir = face_engine_workspace::layOut(workspace.path(), files);
    // Ties the file name to the kind installed below: a recogniser created from this configuration
    // resolves to "counting_method9v300" and so ends in the factory that wraps the real method.
    face_engine_workspace::writeStandinConfig(confDir + "methodcounting_recognizer.xml",
                                              "recognizer_impl_name", "counting_method9v300");
    // The factory gets its own copy of the `searches` pointer, not `this`, so recognisers it makes
    // count into the same number that the tests read.
    counting = deze::facerec::Recognizer::installKind(
        "counting_method9v300",
        [searches = searches](const deze::facerec::kinds::ConfigArgs& args,
                              const deze::facerec::Recognizer::Flags& flags, int depth) {
          // Swaps the file name and keeps the directory: "conf/methodcounting_recognizer.xml"
          // gives "conf/method9v300_recognizer.xml". For a path without a slash, rfind gives npos,
          // npos + 1 wraps to 0 and the bare file name is left.
          const std::string file =
              args.path.substr(0, args.path.rfind('/') + 1) + "method9v300_recognizer.xml";
          // Overrides and flags are passed through unchanged, so the wrapped method is set up as
          // if it had been asked for directly. `depth` grows by one because this creation runs
          // inside another one.
          auto inner = deze::facerec::Recognizer::createRecognizer(
              file.c_str(), args.overrides_count, args.override_names, args.override_values, flags,
              depth + 1);
          return std::unique_ptr<deze::facerec::Recognizer>(
              std::make_unique<CountingRecognizer>(std::move(inner), flags, searches));
        });
    engine = deze::RorurudAreravo::createService(workspace.path() + "/lib/rozurezrec.so", confDir);
    service->store(engine);
    // Independent of the blocks under test: it loads the test's templates, builds indexes by hand
    // and supplies the expected distances and rates.
    reader =
        engine->createRecognizer(deze::Config("method9v300_recognizer.xml"), false, true, false);
  }

  // Goes through the engine's own record loading instead of face processing, so the features are
  // exactly the given bytes and no image is needed.
  TemplateHandle features(const std::string& bytes) const {
    std::istringstream record(face_engine_workspace::templateRecordOf(bytes));
    return reader->loadTemplate(record);
  }
  // A template at distance `d` from the all-zero one.
  TemplateHandle at(int d) const { return features(face_engine_workspace::featuresAtDistance(d)); }
  TemplateHandle zero() const { return at(0); }
  // Persons far from each other: 40 elements of 7 from element 40·k on.
  TemplateHandle person(int k) const {
    // person(0) is 40 sevens, person(1) is 40 zeros and then 40 sevens. No two persons share a
    // nonzero element, so two different ones differ by 7 in 80 elements, while the same `k` gives
    // equal features each time.
    std::vector<int> values(static_cast<std::size_t>(40 * k + 40), 0);
    for (std::size_t e = static_cast<std::size_t>(40 * k); e < values.size(); ++e) values[e] = 7;
    return features(face_engine_workspace::featuresOf(values));
  }

  // Block settings as the node builds them; `changes` is merged on top.
  Context blockSettings(const std::string& changes = "{}") const {
    // The numbers here are plain JSON numbers; they get the types the block reads further down,
    // after the merge, so a test can write -1 or 0.5 alike.
    Context s = json(R"({"processing_scale_factor": 1.0, "ref_count": 0, "search_k": 1,
        "desired_score": 0.0, "desired_far": 0.01, "desired_frr": 0.0,
        "recognizer_override_parameters": {},
        "VUD_method_version": {"last_template_version": "template9v300"}})");
    const Context extra = json(changes);
    // The merge is shallow: a nested object replaces the default one as a whole.
    // `{"VUD_method_version": {}}` therefore takes "last_template_version" away instead of leaving
    // the default in place.
    for (auto it = extra.kvcbegin(); it != extra.kvcend(); ++it) s[it->first] = it->second;
    // JSON leaves an integer type for `-1` and a floating one for `0.5`; `get_as` converts either,
    // and the leaf is stored again as float. A default that is not retyped here would reach the
    // block with the type the parser chose.
    for (const char* key : {"desired_score", "desired_far", "desired_frr"})
      s[key] = static_cast<float>(s.at(key).get_as<double>());
    s["processing_scale_factor"] = s.at("processing_scale_factor").get_as<float>();
    s["ref_count"] = s.at("ref_count").get_as<std::uint64_t>();
    s["search_k"] = s.at("search_k").get_as<std::int64_t>();
    // Set after the merge, so `changes` cannot replace it. The container is shared, not the engine
    // handle: dropping the service in a test is seen by blocks built afterwards.
    s["facerec_service"] = service;
    return s;
  }
  std::shared_ptr<RuzodeMatchingProcessingBlock> block(const std::string& changes = "{}") const {
    return std::make_shared<RuzodeMatchingProcessingBlock>(blockSettings(changes));
  }

  // A person entry as the database writes it.
  static Context entry(std::uint64_t id) {
    // The id doubles as the position in "raw", so "p-3" in a result tells that the hit was traced
    // back to position 3 of the database, whichever person's template was put there.
    Context e;
    e["person_id"] = id;
    e["person_meta_data"]["profile_groups"] = Context({});
    e["person_matched_data"]["profile_uuid"] = "p-" + std::to_string(id);
    e["distance_threshold"] = 0.0f;
    return e;
  }
  // A shared database over `raw`, entry i for template i (an empty entry
  // where `emptyData` says so), with its own mutex.
  static std::shared_ptr<Context> database(const TemplateList& raw,
                                           const std::vector<bool>& emptyData = {}) {
    // Callers often pass `*database(...)` straight into a call: the temporary pointer lives until
    // the end of that full expression, so the tree stays valid for the whole update but not beyond
    // it.
    auto d = std::make_shared<Context>();
    (*d)["mutex"] = std::make_shared<std::mutex>();
    (*d)["raw"] = raw;
    Context& data = (*d)["data"];
    data.reserve(raw.size());
    // `emptyData` may be shorter than `raw`; positions past its end count as having an entry. Five
    // flags for six templates thus leave the sixth with one.
    for (std::size_t i = 0; i < raw.size(); ++i)
      data.push_back(i < emptyData.size() && emptyData[i] ? Context() : entry(i));
    return d;
  }

  // Holds bare templates without promises or slot paths, so it suits direct calls of the block;
  // requests that go through the node are built by `promised`.
  static Context request(const TemplateList& templates) {
    Context r;
    for (const TemplateHandle& t : templates) {
      Context object;
      object["template"] = t;
      r["objects"].push_back(std::move(object));
    }
    return r;
  }
  // The writer captures the local `log` by reference, so it may be used only while `run` is
  // executing and must not be kept. Text and severity arrive in the opposite order to the one
  // stored in `Log`.
  static Log logOf(const std::function<void(const generic_matcher::LogFunction&)>& run) {
    Log log;
    run([&log](std::string text, severity level) { log.emplace_back(level, std::move(text)); });
    return log;
  }
  static std::string profileOf(const Context& candidate) {
    return candidate.at("person_matched_data").at("profile_uuid").get<std::string>();
  }

  // Members are destroyed from the bottom up: the reader, the container and the engine handle go
  // before the installed kind and, last of these, the directory with the files they were created
  // from. Keep that order when adding a member that uses the engine.
  vud::testing::TempDir workspace;
  std::string confDir;
  std::shared_ptr<std::atomic<int>> searches = std::make_shared<std::atomic<int>>(0);
  deze::facerec::kinds::Scoped counting;
  ruzode_service::Handle engine;
  std::shared_ptr<ruzode_service::Container> service =
      std::make_shared<ruzode_service::Container>();
  deze::light_shared_ptr<deze::Recognizer> reader;
};

// ---- the block

TEST_F(MatcherTest, BeforeAnyDatabaseEveryObjectGetsAnEmptyResultWithoutASearch) {
  // "templatecounting" leads to the counting configuration, so a search that the block should not
  // make shows up as a number and not only as a wrong result.
  auto matcher = block(R"({"VUD_method_version": {"last_template_version": "templatecounting"}})");
  Context content = request({person(0), person(1)});
  (*matcher)(content);
  for (const Context& object : content.at("objects")) {
    const Context& result = object.at("match_result");
    // Compares the raw pointers: the result refers to the very template of the object, not to a
    // clone with equal features.
    EXPECT_EQ(result.at("template").get<TemplateHandle>().get(),
              object.at("template").get<TemplateHandle>().get());
    EXPECT_TRUE(result.at("candidates").empty());
    // Without an index "candidates" is an empty tree that is not an array either, so a reader has
    // to test for emptiness before treating it as a list.
    EXPECT_FALSE(result.at("candidates").isArray());
    EXPECT_FALSE(result.at("considered_found").get<bool>());
  }
  EXPECT_EQ(searches->load(), 0);

  // The same block with a database searches once per object.
  generic_matcher::updateDatabase(matcher.get(), *database({person(0), person(1)}),
                                  [](auto, auto) {});
  Context again = request({person(0), person(1)});
  (*matcher)(again);
  // Two objects give two engine calls, so the block searches object by object and does not batch
  // the request into one call.
  EXPECT_EQ(searches->load(), 2);
  // The second object carries person(1), which sits at position 1 of the database, hence entry 1.
  EXPECT_EQ(profileOf(again.at("objects")[1].at("match_result").at("candidates")[0]), "p-1");
}

TEST_F(MatcherTest, OnlyACandidateStrictlyBelowTheThresholdIsFound) {
  // Score and FAR at 0: the FRR point at 0, the table's last distance.
  auto matcher = block(R"({"desired_score": -1, "desired_far": 0, "desired_frr": 0})");
  // The cases below are built around this exact number; if the method's table changed, they would
  // no longer sit on the edge, so the test stops here.
  ASSERT_EQ(matcher->getDistanceThreshold(), 5859.0f);
  struct Case {
    int distance;
    bool found;
  };
  // 5859 < 5859 is false and 5858 < 5859 is true: the pair differs by one unit of distance and
  // catches a comparison that lets equality through.
  for (const Case c : {Case{5859, false}, Case{5858, true}}) {
    SCOPED_TRACE(c.distance);
    auto single = block(R"({"desired_score": -1, "desired_far": 0, "desired_frr": 0})");
    // The database holds one template, so it is the nearest one for either case and the search
    // cannot pick another candidate.
    generic_matcher::updateDatabase(single.get(), *database({at(c.distance)}), [](auto, auto) {});
    Context content = request({zero()});
    (*single)(content);
    const Context& result = content.at("objects")[0].at("match_result");
    // The nearest person is listed even when it is too far away; only "considered_found" tells
    // whether it counts as a match.
    ASSERT_EQ(result.at("candidates").size(), 1u);
    const Context& candidate = result.at("candidates")[0];
    EXPECT_EQ(candidate.at("distance").get<double>(), static_cast<double>(c.distance));
    EXPECT_EQ(candidate.at("considered_found").get<bool>(), c.found);
    EXPECT_EQ(result.at("considered_found").get<bool>(), c.found);
    const auto rates = reader->verifyMatch(*zero(), *at(c.distance));
    // The block's values have passed through float before being widened to double. The expected
    // ones take the same way, because a double such as 0.1 is not equal to itself after a trip
    // through float.
    EXPECT_EQ(candidate.at("score").get<double>(),
              static_cast<double>(static_cast<float>(rates.score)));
    EXPECT_EQ(candidate.at("fa_r").get<double>(),
              static_cast<double>(static_cast<float>(rates.fa_r)));
    EXPECT_EQ(candidate.at("fr_r").get<double>(),
              static_cast<double>(static_cast<float>(rates.fr_r)));
    // The fields of the person entry stand beside the distance and the rates in one candidate, so
    // a receiver needs no second lookup.
    EXPECT_EQ(candidate.at("person_id").get<std::uint64_t>(), 0u) << "the entry is copied";
  }
}

TEST_F(MatcherTest, TheOperatingPointFollowsScoreThenFarThenFrr) {
  // Narrowed to float because that is what the block stores; the double then holds a value that
  // can be compared exactly. The arguments are floats too, as they are in the block's settings.
  const double byScore =
      static_cast<float>(reader->getROCCurvePointByScoreThreshold(0.5f).distance);
  const double byFar = static_cast<float>(reader->getROCCurvePointByFAR(0.01f).distance);
  const double byFrr = static_cast<float>(reader->getROCCurvePointByFRR(0.2f).distance);
  // Guards the test itself: if two neighbouring operating points had the same distance, choosing
  // the wrong one of them would go unnoticed.
  ASSERT_NE(byScore, byFar);
  ASSERT_NE(byFar, byFrr);
  struct Case {
    const char* settings;
    double threshold;
  };
  // Each row switches off the setting that won in the row before. Score 0 is not above 0, so it
  // falls to FAR; with FAR at 0 as well, FRR is taken without a check of its own, even when it is
  // 0.
  const Case cases[] = {
      {R"({"desired_score": 0.5, "desired_far": 0.01, "desired_frr": 0.2})", byScore},
      {R"({"desired_score": 0, "desired_far": 0.01, "desired_frr": 0.2})", byFar},
      {R"({"desired_score": -1, "desired_far": 0, "desired_frr": 0.2})", byFrr},
      {R"({"desired_score": -1, "desired_far": 0, "desired_frr": 0})", 5859.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(block(c.settings)->getDistanceThreshold(), c.threshold);
  }
}

TEST_F(MatcherTest, SettingsGiveThreadsOverridesAndTheBlockDescription) {
  struct Threads {
    float scale;
    std::uint64_t refs;
    std::uint64_t threads;
  };
  // Worked through: 1.0 without references gives ceil(1.0) = 1; 0.5 × 3 = 1.5 gives 2; 1.5 × 3 =
  // 4.5 gives 5; -1.0 × 2 = -2 is held at 0 instead of wrapping to a huge unsigned count.
  for (const Threads t : {Threads{1.0f, 0, 1}, Threads{0.5f, 3, 2}, Threads{0.0f, 0, 0},
                          Threads{0.0f, 4, 0}, Threads{-1.0f, 2, 0}, Threads{1.5f, 3, 5}}) {
    EXPECT_EQ(generic_matcher::searchThreadCount(t.scale, t.refs), t.threads)
        << t.scale << " x " << t.refs;
  }
  // The same 0.5 × 3 through the settings, which shows that the block passes both values to the
  // formula.
  EXPECT_EQ(block(R"({"processing_scale_factor": 0.5, "ref_count": 3})")->getSearchThreads(), 2u);

  struct Overrides {
    Context overrides;
    std::vector<std::pair<std::string, double>> pairs;
  };
  // A null tree and an empty object both mean no overrides. Booleans become 1.0 or 0.0, the
  // integer 3 becomes 3.0, and the pairs come out in key order: "use_cuda" is written first but
  // ends up last.
  const Overrides cases[] = {
      {Context(), {}},
      {json("{}"), {}},
      {json(R"({"use_cuda": true, "a": false, "b": 3})"),
       {{"a", 0.0}, {"b", 3.0}, {"use_cuda", 1.0}}},
  };
  for (const Overrides& c : cases) {
    Context s = blockSettings();
    s["recognizer_override_parameters"] = c.overrides;
    EXPECT_EQ(face_recognizer_array::recognizerConfig(s).overridden, c.pairs);
  }

  auto matcher = block(R"({"search_k": 4})");
  EXPECT_EQ(matcher->getSearchK(), 4);
  const Context info = matcher->getBlockInfo();
  EXPECT_EQ(info.at("type").get<std::string>(), "matcher");
  EXPECT_EQ(info.at("modification").get<std::string>(), "ruzode_unspecified");
  EXPECT_EQ(info.at("version").get<std::int32_t>(), 0);
  EXPECT_EQ(info.at("id").get<std::string>().size(), 36u);
  // The id is made per block, not per configuration: two blocks of the same matcher type never
  // share it here.
  EXPECT_NE(info.at("id"), block()->getBlockInfo().at("id"));
  // "config" returns the settings as they were given, including those the search does not use. The
  // expected tree is built by a separate call but holds the same service container.
  EXPECT_EQ(info.at("config"), blockSettings(R"({"search_k": 4})"));
}

TEST_F(MatcherTest, BadSettingsAndBadObjectsFail) {
  struct Case {
    const char* settings;
    const char* text;
  };
  // "templat" is one character shorter than "template", so cutting off that prefix fails in
  // substr. The second row lacks the version altogether, and in the third a number stands where a
  // map of overrides is walked.
  const Case cases[] = {
      {R"({"VUD_method_version": {"last_template_version": "templat"}})", "substr"},
      {R"({"VUD_method_version": {}})", "map::at"},
      {R"({"recognizer_override_parameters": 7})", "kvcbegin() is not applicable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    try {
      // Building the block is what must throw; a block that accepted such settings would only fail
      // later, at the first search.
      block(c.settings);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }

  // A hit beyond the entries: an index of two templates over one entry.
  auto matcher = block();
  Context one = Context({});
  one.push_back(entry(0));
  // `replaceDatabase` takes what it is given, unlike an update, which builds entries and index
  // side by side. That is the way to get an index of two templates over a single entry.
  matcher->replaceDatabase(one, reader->createIndex({person(0), person(1)}, 1, 0));
  // The first object hits position 0, which has an entry. The second hits position 1 while there
  // is only one entry, and this id appears in the message.
  Context content = request({person(0), person(1)});
  try {
    (*matcher)(content);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Too large database index: 1");
  }
  EXPECT_EQ(content.at("objects")[0].at("match_result").at("candidates").size(), 1u)
      << "the object before keeps its result";

  // The index set above is still in place, and it is needed: the empty template is refused by the
  // search, which a block without index would never start.
  Context empty = request({TemplateHandle()});
  try {
    (*matcher)(empty);
    ADD_FAILURE() << "no failure";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0xb3fe4d07u);
  }
}

TEST_F(MatcherTest, AClosedServiceLeavesTheBlockWithoutRecogniserOrIndex) {
  // The container is closed before the block is built. The constructor has to accept that, because
  // the agent may be stopping while the node still applies settings.
  service->drop();
  auto matcher = block();
  EXPECT_FALSE(matcher->hasRecognizer());
  EXPECT_EQ(matcher->getDistanceThreshold(), 0.0f);
  Log log = logOf([&](const auto& write) {
    EXPECT_EQ(generic_matcher::updateDatabase(matcher.get(), *database({person(0)}), write), 0u);
  });
  // One warning and a count of 0 instead of an exception, even though the database itself is
  // usable: without a recogniser nothing can build its index.
  EXPECT_EQ(
      log,
      (Log{{severity::warning, "matcher has no recogniser: the recognition service is closed"}}));
  EXPECT_FALSE(matcher->hasIndex());
  Context content = request({person(0)});
  (*matcher)(content);
  EXPECT_TRUE(content.at("objects")[0].at("match_result").at("candidates").empty());
}

// ---- the index

TEST_F(MatcherTest, DatabasesRejectedAcceptedOrLeftAlone) {
  // The message names the database's version first and the block's second.
  const std::string versionText = "Database rejected due to different template version. (";
  struct Case {
    const char* name;
    std::function<void(Context&)> change;
    std::uint64_t count;
    Log log;
  };
  // `count` is both the expected return value and the number of entries left in the block
  // afterwards; `log` must match completely, so an extra line fails a case as well.
  const std::vector<Case> cases = {
      {"deactivated",
       [](Context& d) { d["is_deactivated"] = true; },
       0,
       {{severity::warning, "Database rejected due to deactivation"}}},
      {"deactivated, another version",
       [](Context& d) {
         // Both reasons for a rejection hold here, yet only the version line is expected: the
         // version is compared first and one warning is enough.
         d["is_deactivated"] = true;
         d["template_version"] = std::string("template9v300mask");
       },
       0,
       {{severity::warning, versionText + "template9v300mask vs template9v300)"}}},
      {"active, same version",
       [](Context& d) {
         d["is_deactivated"] = false;
         d["template_version"] = std::string("template9v300");
       },
       3,
       {}},
      {"no version: the block's", [](Context&) {}, 3, {}},
      {"the empty database: it states no version to differ",
       [](Context& d) { d = generic_matcher::createEmptyDatabase(); },
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto matcher = block();
    // Starts each case from a filled block, so that a rejection is seen to remove the old person
    // and not merely to add nothing.
    generic_matcher::updateDatabase(matcher.get(), *database({person(5)}), [](auto, auto) {});
    ASSERT_TRUE(matcher->hasIndex());
    auto d = database({person(0), person(1), person(2)});
    c.change(*d);
    std::uint64_t count = 0;
    EXPECT_EQ(logOf([&](const auto& write) {
                count = generic_matcher::updateDatabase(matcher.get(), *d, write);
              }),
              c.log);
    EXPECT_EQ(count, c.count);
    // Holds for the empty database too: it is accepted without a warning, but takes the previous
    // index away.
    EXPECT_EQ(matcher->hasIndex(), c.count > 0);
    EXPECT_EQ(matcher->getDatabaseEntries().size(), c.count);
  }

  // An empty tree leaves the block as it was, silently.
  auto matcher = block();
  generic_matcher::updateDatabase(matcher.get(), *database({person(5)}), [](auto, auto) {});
  // A tree without content is not the same as an empty database: it carries no statement about
  // persons, so person 5 stays searchable although the returned count is 0.
  for (Context empty : {Context(), json("{}")}) {
    EXPECT_TRUE(logOf([&](const auto& write) {
                  EXPECT_EQ(generic_matcher::updateDatabase(matcher.get(), empty, write), 0u);
                }).empty());
    EXPECT_TRUE(matcher->hasIndex());
    EXPECT_EQ(matcher->getDatabaseEntries().size(), 1u);
  }
  try {
    // A null block ends in the same exception as a block of another type, so the caller gets an
    // error and not a crash.
    vud::modules::ProcessingBlock* none = nullptr;
    generic_matcher::updateDatabase(none, *database({}), [](auto, auto) {});
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unknown ProcessingBlock in use!");
  }
}

TEST_F(MatcherTest, GapsAreLeftOutAndHitsStillNameTheirPersons) {
  // Position 2 without template, position 4 without entry.
  TemplateList raw = {person(0), person(1), TemplateHandle(), person(3), person(4), person(5)};
  auto matcher = block();
  EXPECT_EQ(
      generic_matcher::updateDatabase(
          matcher.get(), *database(raw, {false, false, false, false, true}), [](auto, auto) {}),
      4u);
  std::vector<std::uint64_t> ids;
  for (const Context& e : matcher->getDatabaseEntries())
    ids.push_back(e.at("person_id").get<std::uint64_t>());
  // Entries are packed like the index: raw position 3 becomes position 2, and 5 becomes 3. Had the
  // entries kept their gaps, a hit on person 3 at index position 2 would name whoever stands at
  // raw position 2.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1, 3, 5}));
  Context content = request({person(3), person(5), person(4)});
  (*matcher)(content);
  const Context& objects = content.at("objects");
  EXPECT_EQ(profileOf(objects[0].at("match_result").at("candidates")[0]), "p-3");
  EXPECT_TRUE(objects[0].at("match_result").at("considered_found").get<bool>());
  EXPECT_EQ(profileOf(objects[1].at("match_result").at("candidates")[0]), "p-5");
  // The search still returns the nearest of the remaining persons for this face; it is the
  // threshold that keeps it from being taken for that person.
  EXPECT_FALSE(objects[2].at("match_result").at("considered_found").get<bool>())
      << "person 4 has no entry and is not indexed";
}

TEST_F(MatcherTest, AFailedUpdateKeepsThePreviousPersonsTogetherWithTheirIndex) {
  // The index build fails: no search thread.
  auto noThreads = block(R"({"processing_scale_factor": 0})");
  Context previous = Context({});
  previous.push_back(entry(7));
  // Built with the reader and one thread, because this block's own thread count is 0 and it could
  // not make an index itself.
  noThreads->replaceDatabase(previous, reader->createIndex({person(7)}, 1, 0));
  try {
    // ceil(0) gives no search threads, so the engine refuses to build the index after the new
    // entries have been collected. Person 7 stands at position 1 of the new database but at
    // position 0 of the old one.
    generic_matcher::updateDatabase(noThreads.get(), *database({person(0), person(7)}),
                                    [](auto, auto) {});
    ADD_FAILURE() << "no failure";
  } catch (const deze::Error& e) {
    EXPECT_NE(std::string(e.what()).find("search_threads_count > 0"), std::string::npos);
  }
  Context content = request({person(7)});
  (*noThreads)(content);
  // Old index position 0 with the old entry gives "p-7"; the new entries under the old index would
  // give "p-0".
  EXPECT_EQ(profileOf(content.at("objects")[0].at("match_result").at("candidates")[0]), "p-7");

  // The walk fails halfway: "data" shorter than "raw".
  auto matcher = block();
  // Entry ids follow positions, so person(5) is "p-0" and person(7) is "p-1" in this database.
  generic_matcher::updateDatabase(matcher.get(), *database({person(5), person(7)}),
                                  [](auto, auto) {});
  auto shortData = database({person(0), person(1)});
  (*shortData)["data"] = Context({});
  (*shortData)["data"].push_back(entry(0));
  // Position 0 is complete and position 1 has a template but no entry, so the failure comes when
  // part of the new list already exists. Which exception it is does not matter here.
  EXPECT_ANY_THROW(generic_matcher::updateDatabase(matcher.get(), *shortData, [](auto, auto) {}));
  Context kept = request({person(7)});
  (*matcher)(kept);
  EXPECT_EQ(profileOf(kept.at("objects")[0].at("match_result").at("candidates")[0]), "p-1")
      << "the new entries beside the old index would not reach position 1";
  EXPECT_EQ(matcher->getDatabaseEntries().size(), 2u);

  // A good update replaces both.
  generic_matcher::updateDatabase(matcher.get(), *database({person(2), person(0)}),
                                  [](auto, auto) {});
  Context replaced = request({person(0)});
  (*matcher)(replaced);
  // person(0) was not in the kept index and is at position 1 of the new one, so "p-1" needs both
  // the new index and the new entries.
  EXPECT_EQ(profileOf(replaced.at("objects")[0].at("match_result").at("candidates")[0]), "p-1");
}

TEST_F(MatcherTest, AccessDatabaseMutexFallsBackToOneSharedMutex) {
  // This is a copy of the tree, but the mutex leaf is a shared pointer, so the copy locks the same
  // mutex as the tree it came from.
  Context own = *database({});
  std::mutex* mine = generic_matcher::accessDatabaseMutex(own);
  EXPECT_EQ(mine, own.at("mutex").get<std::shared_ptr<std::mutex>>().get());
  Context a = generic_matcher::createEmptyDatabase();
  Context b;
  // Two unrelated trees without a mutex get the same address, so their users exclude each other as
  // well.
  EXPECT_EQ(generic_matcher::accessDatabaseMutex(a), generic_matcher::accessDatabaseMutex(b));
  EXPECT_NE(generic_matcher::accessDatabaseMutex(a), mine);
  EXPECT_FALSE(a.contains("mutex")) << "nothing is added";
  Context wrong = json(R"({"mutex": 3})");
  EXPECT_ANY_THROW(generic_matcher::accessDatabaseMutex(wrong));
}

// ---- the node's links, its block set by the test

ContextPath resultPath(long i) {
  // The path leads from the root of the request to the slot, for example objects / 0 /
  // match_result, which is the form the node expects in "face_match_result_paths".
  return ContextPath() / ContextPath::StringEntry("objects") / ContextPath::IntegerEntry(i) /
         ContextPath::StringEntry("match_result");
}

// A request of one object whose match-result slot is listed.
Context promised(const TemplateHandle& t, cash::ContextFuture* future) {
  Context object;
  object["template"] = t;
  // Two futures are drawn from one promise: the first for the test, the second for the slot in the
  // request. Both must be taken before the promise is moved away.
  cash::ContextPromise promise;
  *future = promise.get_future();
  object["match_result"]["future"] = promise.get_future();
  // From here the request owns the promise. If the node drops the request, the promise dies with
  // it and the test's future turns to spoiled, which is how a dropped request is recognised.
  object["match_result"]["promise"] = std::move(promise);
  Context r;
  r["objects"].push_back(std::move(object));
  r["face_match_result_paths"].push_back(resultPath(0));
  return r;
}

class MatcherLinksTest : public MatcherTest {
 protected:
  // Uses only the handler's description, so there is no queue and no settings fetch: `node.block`
  // stays empty until a test sets it.
  MatcherLinksTest() : node(getMatcherHandler().description) {}

  void share(std::shared_ptr<Context> d) {
    Context task;
    task["database"] = std::move(d);
    node.push("share_database", std::move(task));
  }
  node_testing::DirectNode node;
};

TEST_F(MatcherLinksTest, SharesUpdateTheBlockAndPromisedRequestsGetTheirPerson) {
  // Without a block the share is ignored before the tree is looked at.
  share(database({person(0)}));
  EXPECT_TRUE(node.logs.empty()) << "no block: nothing, not even a line";

  node.block = block();
  share(database({person(0), person(1)}));
  // A null pointer and a tree without content are both reported as 0 templates; neither may throw,
  // since each share is handled the same way.
  share(nullptr);
  share(std::make_shared<Context>(json("{}")));
  const Log expected = {
      {severity::debug, "Update recieved: 2 templates total."},
      {severity::debug, "Update recieved: 0 templates total."},
      {severity::debug, "Update recieved: 0 templates total."},
  };
  EXPECT_EQ(node.logs, expected);

  // Shared once more so that the request meets a known index, whatever the two empty shares left
  // behind.
  share(database({person(0), person(1)}));
  cash::ContextFuture future;
  node.push("face_matching_request", promised(person(1), &future));
  EXPECT_TRUE(node.sent.empty()) << "no output link";
  ASSERT_EQ(future.status(), future_status::ready);
  const Context result = future.get();
  EXPECT_TRUE(result.at("considered_found").get<bool>());
  EXPECT_EQ(profileOf(result.at("candidates")[0]), "p-1");

  node.block.reset();
  node.push("face_matching_request", promised(person(1), &future));
  EXPECT_EQ(future.status(), future_status::spoiled) << "without block the request is dropped";
}

// ---- the node on a queue: settings, the service and the database fetch

constexpr const char* kAsk = "matcher.ask";
constexpr const char* kRequests = "splitter.requests";

// Adds what a node needs besides its own settings: the gates give its links their task types, and
// the relation makes tasks of type "splitter.requests" arrive at its "face_matching_request" link.
Context pipelineWith(Context settings) {
  settings["id"] = "matcher";
  settings["internal_name"] = "RuzodeMatchingProcessingBlock";
  settings["gates"] = node_testing::arrayOf(
      {gate("in", "matcher.requests", "face_matching_request"), gate("out", kAsk, "get_database")});
  Context relations;
  relations["matcher.requests"] = node_testing::arrayOf({Context(kRequests)});
  return node_testing::compiledSettings({std::move(settings)}, std::move(relations));
}

// Leaves out the scale factor, "search_k", the overrides and the generation switch, so the node
// tests also cover the defaults for them.
const char* const kNodeSettings = R"({"desired_score": 0, "desired_far": 0.01, "desired_frr": 0,
  "VUD_method_version": {"last_template_version": "template9v300"}})";

class MatcherNodeTest : public MatcherTest {
 protected:
  // The node on a queue, the database answerer giving `answer` (or never
  // answering when `answers` is false, or refusing the request when
  // `refuses`).
  void start(const char* settings, bool answers = true, bool refuses = false) {
    // The answering workers join the queue before the node, because the node asks for the service
    // and the database as soon as its settings arrive; a request nobody listens for would not be
    // answered.
    rig = std::make_unique<node_testing::PipelineRig>(pipelineWith(json(settings)));
    answerer = std::make_unique<service_testing::RecognitionServiceAnswerer>(rig->queue, engine);
    if (onServiceAsked) {
      // A second listener on the service request that only runs the hook. It does not keep the
      // task, so it holds on to nothing that belongs to the request.
      auto hook = std::make_shared<queue_testing::RecordingWorker>(
          rig->queue, "service hook",
          std::vector<std::string>{QueueBaseTypes::SystemTypes::RUZODE_SERVICE_REQUEST_EVENT});
      hook->keep = false;
      hook->onPush = [this](const Queue::Task&) { onServiceAsked(); };
      rig->queue->addWorker(hook);
    }
    asked = std::make_shared<queue_testing::RecordingWorker>(rig->queue, "sync",
                                                             std::vector<std::string>{kAsk});
    // The hook comes first, so a stop can begin before any answer is given. `answers` and
    // `refuses` are copied, as the lambda outlives this call.
    asked->onPush = [this, answers, refuses](const Queue::Task& task) {
      if (onDatabaseAsked) onDatabaseAsked();
      if (refuses) throw std::runtime_error("refused");
      // Returning without an answer leaves the task with the recorder, so its promise stays alive
      // and the node has to wait out its time; throwing drops the request instead.
      if (!answers) return;
      // The leaf must be read with exactly the type the node stored: a shared pointer to a promise
      // of a shared tree.
      task.at("database_promise")
          .get<std::shared_ptr<std::promise<std::shared_ptr<Context>>>>()
          ->set_value(answer);
    };
    rig->queue->addWorker(asked);
    if (beforeTheNode) beforeTheNode();
    rig->queue->addWorker(
        getMatcherHandler().createAndAddToQueue(rig->queue, rig->logger, rig->paths, "matcher"));
  }
  void publish(Context payload) {
    Queue::Task task(std::move(payload));
    task.type = kRequests;
    rig->queue->addTask(std::move(task), Queue::QUEUED);
  }
  // The match result of a promised request for `t`; empty when spoiled.
  Context matchOf(const TemplateHandle& t) {
    cash::ContextFuture future;
    publish(promised(t, &future));
    // Polls up to a limit, so a request that is never settled fails the test and does not hang it.
    // A wait that runs out gives an empty tree, like a spoiled future.
    const auto end = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (future.status() == future_status::pending) {
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return future.status() == future_status::ready ? future.get() : Context();
  }

  // What the agent's stop does first: the queue is told, then the service
  // goes.
  void stopAsTheAgentDoes() {
    // The stop is announced before the service goes. In the other order the node could find a
    // closed service while no stop has begun, and would warn about it.
    rig->queue->beginStop();
    answerer->container->drop();
  }

  // Run just before the node is added; on the node's thread when it asks
  // for the service or the database.
  std::function<void()> beforeTheNode;
  // The hooks and `answer` are used through `this` by workers on the queue, so they are declared
  // before `rig` and outlive it. They have to be set before `start`.
  std::function<void()> onServiceAsked;
  std::function<void()> onDatabaseAsked;
  std::shared_ptr<Context> answer;
  queue_testing::LogCapture capture;
  std::unique_ptr<node_testing::PipelineRig> rig;
  std::unique_ptr<service_testing::RecognitionServiceAnswerer> answerer;
  std::shared_ptr<queue_testing::RecordingWorker> asked;
};

TEST_F(MatcherNodeTest, FetchesTheDatabaseAtSettingsTime) {
  answer = database({person(0), person(1)});
  start(kNodeSettings);
  // The settings are applied on the node's own thread, so the line in the log is the sign that the
  // database has arrived.
  ASSERT_TRUE(capture.waitFor("Update recieved: 2 templates total."));
  const Context result = matchOf(person(1));
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(profileOf(result.at("candidates")[0]), "p-1");
  EXPECT_EQ(answerer->answered(), 1u);
  EXPECT_TRUE(rig->errorTexts().empty());
}

TEST_F(MatcherNodeTest, AnAnswerWithoutRawStartsEmpty) {
  generic_matcher::setDatabaseWait(std::chrono::milliseconds(300));
  // "raw" is missing, so there is nothing to index; the database counts as an empty one and not as
  // a rejected one.
  answer = std::make_shared<Context>(json(R"({"data": []})"));
  start(kNodeSettings);
  ASSERT_TRUE(capture.waitFor("Update recieved: 0 templates total."));
  EXPECT_TRUE(capture.matching("Database rejected").empty());
  generic_matcher::setDatabaseWait(generic_matcher::kDatabaseWait);
}

TEST_F(MatcherNodeTest, NoAnswerInTimeStartsEmpty) {
  generic_matcher::setDatabaseWait(std::chrono::milliseconds(300));
  start(kNodeSettings, false);
  ASSERT_TRUE(capture.waitFor("Update recieved: 0 templates total."));
  // The wait of 300 ms is printed in whole seconds, hence 0.
  EXPECT_EQ(capture.matching("no database answer within 0 s").size(), 1u);
  // `at` would throw on the empty tree of a spoiled request, so this also shows that the node has
  // a block and fulfils requests, just without persons.
  EXPECT_TRUE(matchOf(person(0)).at("candidates").empty());
  generic_matcher::setDatabaseWait(generic_matcher::kDatabaseWait);
  EXPECT_TRUE(rig->errorTexts().empty());
}

TEST_F(MatcherNodeTest, ADroppedDatabaseRequestStartsEmptyWithoutAnError) {
  // The recorder throws, so the promise is destroyed without a value. The node must notice this at
  // once and turn the standard library's "Broken promise" into its own line.
  start(kNodeSettings, true, true);
  ASSERT_TRUE(capture.waitFor("Update recieved: 0 templates total."));
  EXPECT_EQ(capture.matching("the database request was dropped unanswered").size(), 1u);
  EXPECT_TRUE(capture.matching("Broken promise").empty());
  EXPECT_TRUE(rig->errorTexts().empty());
}

TEST_F(MatcherNodeTest, DisabledTheServiceIsStillRequestedAndRequestsAreDropped) {
  start(R"({"enable_templates_generation": false, "desired_score": 0, "desired_far": 0.01,
    "desired_frr": 0, "VUD_method_version": {"last_template_version": "template9v300"}})");
  // No log line marks this case, so the test watches the number of answered service requests.
  const auto end = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (answerer->answered() < 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(answerer->answered(), 1u);
  EXPECT_TRUE(matchOf(person(0)).empty()) << "spoiled";
  EXPECT_EQ(asked->receivedCount(), 0u) << "no database fetch";
  EXPECT_TRUE(rig->errorTexts().empty());
}

// A stop while the agent starts: settings that meet it make no matcher and
// warn of nothing, whichever step of theirs the stop comes in.
TEST_F(MatcherNodeTest, SettingsThatMeetTheStopMakeNoMatcherAndWarnOfNothing) {
  // The three moments at which the stop can meet the settings, in the order in which the node
  // passes them.
  enum Step { kBefore, kAtService, kAtDatabase };
  struct Case {
    Step step;
    std::size_t servicesAsked;
    std::size_t databasesAsked;
    const char* why;
  };
  // The counts show how far the node got: a stop before the service request leaves both at 0, one
  // during it leaves the database unasked, and one during the database request has reached both.
  const Case cases[] = {
      {kBefore, 0, 0, "nothing is asked for once the stop has begun"},
      {kAtService, 1, 0, "the service comes closed"},
      {kAtDatabase, 1, 1, "the stop drops the database request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The case before goes first: a program log takes every sink with it.
    answerer.reset();
    rig.reset();
    // Created anew after the old rig is gone, since the fixture's own capture does not survive the
    // first reset.
    queue_testing::LogCapture lines;
    answer = database({person(0)});
    // Makes a hook for one step that acts only if the case stops there, so the hooks can be set
    // alike for each case.
    const auto stopAt = [this, c](Step step) {
      return [this, step, c] {
        if (c.step == step) stopAsTheAgentDoes();
      };
    };
    beforeTheNode = stopAt(kBefore);
    onServiceAsked = stopAt(kAtService);
    // Counts on its own, apart from the recorder, which is told below to let the task go. It is
    // atomic because the hook runs on the node's thread.
    const auto databaseAsks = std::make_shared<std::atomic<std::size_t>>(0);
    onDatabaseAsked = [this, c, databaseAsks] {
      ++*databaseAsks;
      if (c.step != kAtDatabase) return;
      stopAsTheAgentDoes();
      // Dropped unanswered, as the stopping synchronisation node drops it.
      asked->keep = false;
    };
    // For the database step the request is neither answered nor kept, so its promise breaks at
    // once and the node does not sit through the full database wait.
    start(kNodeSettings, c.step != kAtDatabase);
    ASSERT_TRUE(lines.waitFor("no matcher: the agent's stop began while its settings came"));
    EXPECT_TRUE(matchOf(person(0)).empty()) << "spoiled";
    EXPECT_EQ(answerer->answered(), c.servicesAsked);
    EXPECT_EQ(databaseAsks->load(), c.databasesAsked);
    EXPECT_TRUE(lines.matching("Update recieved").empty());
    // Looks at each captured line and not just the expected one: a stop is a normal event and must
    // leave no warning from any step before it was noticed.
    for (const queue_testing::LogCapture::Line& line : lines.lines()) {
      EXPECT_LT(line.severity, static_cast<int>(severity::warning)) << line.message;
    }
    EXPECT_TRUE(rig->errorTexts().empty());
  }
}

}  // namespace generic_matcher_handler_test

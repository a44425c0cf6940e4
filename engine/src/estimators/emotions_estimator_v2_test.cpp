/*
 * Exercises the emotions estimator from configuration text to finished record. The settings tests
 * call the static moduleConfig and build no module. The record tests inject a scripted module, so
 * the list to convert is known beforehand and no network is needed. The last test runs a real
 * network and is skipped when its model file cannot be opened.
 */
#include "estimators/emotions_estimator_v2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "astronaut_sample.h"
#include "cnn/adapter_onnx.h"
#include "engine_root_test.h"
#include "estimator_config_test.h"
#include "scripted_module.h"
#include "vud/data/context.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::emotions_estimator_v2_test {

using engine_testing::ScriptedModule;
using engine_testing::thrownText;
using vud::data::context::v2::Context;

// Adds nothing to the shared fixture. The separate name is needed because GoogleTest does not let
// TEST and TEST_F share one suite.
class EmotionsEstimatorV2Config : public engine_testing::EngineRootTest {};

TEST_F(EmotionsEstimatorV2Config, FileKeysToModuleSettings) {
  const vud::testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is on disk before
  // moduleConfig opens it. The bytes do not matter, as moduleConfig opens the model without
  // reading it.
  std::ofstream(dir.file("xmodel.onnx")) << "any bytes";
  // The root ends in "x", which the model path runs into.
  const std::string root = dir.path() + "/x";
  // Root and name join to "<dir>/xmodel.onnx", the file written above; a separator slipped in
  // between would make the open check fail.
  const std::string model = "<analysis>model.onnx</analysis>\n";
  struct Case {
    std::string members;
    const char* process_library;  // the folder is the process-wide one
    bool cuda;
    bool legacy;
    // The expected ONNXRuntime folder; nullptr expects the settings to have no such member.
    const char* library;
    const char* why;
  };
  // The two folder sources are treated differently: "/opt/ort" from the file is expected
  // unchanged, while the process-wide "/srv/ort/libonnxruntime.so" loses its file name and keeps
  // the slash, giving "/srv/ort/".
  const Case cases[] = {
      {model + "<use_cuda>true</use_cuda><use_legacy>true</use_legacy>", "", true, true, nullptr,
       "the exact text true switches both on"},
      {model + "<use_cuda>True</use_cuda><use_legacy>True</use_legacy>", "", false, false, nullptr,
       "only the lower-case text counts"},
      {model + "<use_cuda></use_cuda><use_legacy></use_legacy>", "", false, false, nullptr,
       "empty texts"},
      {model + "<use_cuda>1</use_cuda>", "", false, false, nullptr, "a number is no text"},
      {model + "<onnx_dir>/opt/ort</onnx_dir>", "/srv/ort", false, false, "/opt/ort",
       "the file's folder before the process-wide one"},
      {model + "<onnx_dir></onnx_dir>", "/srv/ort/libonnxruntime.so", false, false, "/srv/ort/",
       "the process-wide folder when the file names none"},
      {model, "", false, false, nullptr, "no folder at all: no ONNXRuntime member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The path outlives a case, so it is set even when empty. Otherwise the last row, which
    // expects no folder, would still see "/srv/ort/" from the row before it.
    vud::cnn::AdapterONNX::setONNXDllPath(c.process_library);
    EXPECT_EQ(
        EmotionsEstimatorV2::moduleConfig(engine_testing::configStorage(c.members), root),
        engine_testing::networkSettings(dir.file("xmodel.onnx"), c.cuda, c.legacy, c.library));
  }
}

TEST_F(EmotionsEstimatorV2Config, UnnamedOrUnopenableModelIsRefused) {
  const vud::testing::TempDir dir;
  // The message quotes the asserted expression itself, so renaming the variable in moduleConfig
  // changes this text too.
  const std::string unnamed =
      "Assertion '!analysis.empty()' failed (error creating EmotionsEstimator: analysis not "
      "specified ), error code: 0x4e4ce806.";
  const std::string unopened =
      "Assertion 'analysis_file.is_open() && analysis_file.good()' failed (error creating "
      "EmotionsEstimator: analysis file not opened ), error code: 0x8c654468.";
  struct Case {
    const char* members;
    uint32_t code;
    const std::string& text;
    const char* why;
  };
  // A missing key and an empty one end in the same refusal, since both reach the check as empty
  // text. The third row passes that check and fails at opening the file.
  const Case cases[] = {
      {"<use_cuda>true</use_cuda>", 0x4e4ce806, unnamed, "no analysis key"},
      {"<analysis></analysis>", 0x4e4ce806, unnamed, "an empty analysis"},
      {"<analysis>absent.onnx</analysis>", 0x8c654468, unopened, "no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto [code, text] = vud::testing::rassertOf([&] {
      EmotionsEstimatorV2::moduleConfig(engine_testing::configStorage(c.members), dir.path() + "/");
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, c.text);
  }
}

// A list of the given entries (a braced list of one Context copies it).
Context listOf(std::initializer_list<Context> entries) {
  // Starts as an empty list, which differs from a default Context that holds no list.
  Context list({});
  for (const Context& e : entries) list.push_back(e);
  return list;
}

// A module that answers with `emotions` as the list of the frame's object.
std::unique_ptr<vud::modules::ProcessingBlock> answering(Context emotions) {
  // The list is captured by value, so the module can outlive the caller's copy. estimateEmotions
  // passes a fresh tree, hence the object pushed here lands at index 0, where the estimator looks.
  return ScriptedModule::make([emotions](Context& data) {
    data["objects"].push_back(Context{{"id", 0L}, {"emotions", emotions}});
  });
}

// The confidence is stored as a double, the type estimateEmotions asks for; text in its place is a
// type mismatch.
Context entry(const char* emotion, double confidence) {
  return Context{{"emotion", emotion}, {"confidence", confidence}};
}

TEST(EmotionsEstimatorV2, ModuleListBecomesTheRecordInItsOrder) {
  const RawSample sample = engine_testing::astronautSample();
  struct Case {
    Context list;
    std::vector<std::pair<int32_t, float>> expected;
    const char* why;
  };
  Context seven({});
  std::vector<std::pair<int32_t, float>> all;
  // The map iterates by name, so the codes come out as 2, 4, 1, 0, 6, 5, 3. A record sorted by
  // code or by confidence would therefore fail the comparison.
  for (const auto& [name, code] : EmotionsEstimatorV2::emotionsMap) {
    seven.push_back(entry(name.c_str(), code / 10.0));
    all.emplace_back(code, static_cast<float>(code / 10.0));
  }
  const Case cases[] = {
      {Context({}), {}, "an empty list"},
      {Context(), {}, "no list at all"},
      {seven, all, "all seven"},
      {listOf({entry("HAPPY", 0.8), entry("SAD", 0.1)}),
       {{1, 0.8f}, {6, 0.1f}},
       "not sorted, not normalised"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const EmotionsEstimatorV2 estimator(answering(c.list));
    const EmotionsEstimator::Emotions emotions = estimator.estimateEmotions(sample);
    // Fatal on purpose: with a wrong count, comparing the entries below would tell nothing.
    ASSERT_EQ(emotions.count, static_cast<int32_t>(c.expected.size()));
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(emotions.codes[i], c.expected[i].first) << i;
      EXPECT_EQ(emotions.confidences[i], c.expected[i].second) << i;
    }
  }
}

TEST(EmotionsEstimatorV2, MalformedModuleAnswersFail) {
  const RawSample sample = engine_testing::astronautSample();
  Context eight({});
  // Repeated names are accepted, so the first seven entries fill the record and the failure comes
  // from the count check on the eighth.
  for (int i = 0; i < 8; ++i) eight.push_back(entry("SAD", 0.1));
  // Taken from Context itself, so the test pins the start of the message and not its full wording.
  const std::string mismatch = thrownText([] { Context("0.5").get<double>(); });
  ASSERT_NE(mismatch.find("Context type mismatch: "), std::string::npos) << mismatch;
  struct Case {
    std::unique_ptr<vud::modules::ProcessingBlock> module;
    std::string text;
    const char* why;
  };
  // Not const, because the loop moves the module out of each case. The "map::at" text is what the
  // standard library's exception says, so it depends on the library in use.
  Case cases[] = {
      {answering(eight),
       "Assertion 'to_return.count < to_return.max_count' failed, error code: 0x757e4367.",
       "an eighth entry"},
      {answering(listOf({entry("BORED", 0.5)})), "map::at", "an unknown name"},
      {answering(listOf({Context{{"emotion", "SAD"}, {"confidence", "0.5"}}})), mismatch,
       "a confidence stored as text"},
      {ScriptedModule::make([](Context& data) { data["objects"] = 3L; }), "Context has no index 0",
       "objects holding a scalar"},
      {ScriptedModule::make([](Context&) { throw std::runtime_error("module down"); }),
       "module down", "the module's own failure"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    const EmotionsEstimatorV2 estimator(std::move(c.module));
    // Comparing the full text shows that the estimator passes failures on without wrapping them.
    EXPECT_EQ(thrownText([&] { estimator.estimateEmotions(sample); }), c.text);
  }
}

TEST(EmotionsEstimatorV2, ModuleSeesTheAlignedColourCropAlone) {
  // Shared because the estimator owns the module, while the test still has to read what the module
  // was given.
  auto seen = std::make_shared<std::vector<Context>>();
  const EmotionsEstimatorV2 estimator(ScriptedModule::make([](Context&) {}, seen));
  EXPECT_EQ(estimator.estimateEmotions(engine_testing::astronautSample()).count, 0);
  ASSERT_EQ(seen->size(), 1u);
  const Context& tree = seen->front();
  // One member means the module got the image and nothing else, neither key points nor the
  // sample's other data.
  EXPECT_EQ(tree.size(), 1u);
  const Context& shape = tree.at("image").at("shape");
  EXPECT_EQ(shape, (Context{224L, 224L, 3L})) << shape.size();
}

TEST(EmotionsEstimatorV2, SampleWithoutFaceLandmarksIsRefusedByTheAlignment) {
  // Two eye points are not among the accepted point counts. The scripted answer is a valid empty
  // list, so the failure has to arise before the module's result is read.
  const RawSample sample = engine_testing::astronautSample(
      0, vud::fitter::constructEyesKeyPoints({203, 101}, {246, 103}));
  const EmotionsEstimatorV2 estimator(answering(Context({})));
  const auto [code, text] = vud::testing::rassertOf([&] { estimator.estimateEmotions(sample); });
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(text,
            "Assertion 'points.size() == 21 || points.size() == 470 || points.size() == 31 || "
            "points.size() == 101 || points.size() == 47' failed, error code: 0x00000000.");
}

// The public emotion network, converted at build time when the face
// attribute package is cached.
bool haveRealNetwork() {
  return std::ifstream(vud::testing::modelPath("emotion_human.onnx")).good();
}

TEST(EmotionsEstimatorV2, AstronautIsHappyOnTheRealNetwork) {
  if (!haveRealNetwork()) GTEST_SKIP() << "no face attribute networks: run scripts/setup.sh";
  // Takes ready settings, so moduleConfig and its file checks are bypassed here.
  const EmotionsEstimatorV2 estimator(vud::testing::plainModelSettings("emotion_human.onnx"),
                                      false);
  const EmotionsEstimator::Emotions emotions =
      estimator.estimateEmotions(engine_testing::astronautSample());
  // Has to hold before the loop, which reads seven entries.
  ASSERT_EQ(emotions.count, 7);
  double sum = 0;
  int best = 0;
  for (int i = 0; i < 7; ++i) {
    sum += emotions.confidences[i];
    if (emotions.confidences[i] > emotions.confidences[best]) best = i;
  }
  // The estimator does not normalise, so a sum of 1 is a property of the network's own output.
  EXPECT_NEAR(sum, 1.0, 1e-5);
  // best is a position in the module's order, not an emotion code, so it goes through codes; 1 is
  // HAPPY.
  EXPECT_EQ(emotions.codes[best], 1);
}

}  // namespace deze::facerec::emotions_estimator_v2_test

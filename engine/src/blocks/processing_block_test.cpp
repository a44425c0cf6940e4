/*
 * Checks the block in two ways: over a module scripted by the test, for the busy flag, the
 * conversion of exceptions and the block info, and over real modules on pictures, for the boxes
 * they find. The scripted tests hand a lambda to `scripted`, and a "runs" counter in the data tree
 * shows whether the module was reached. The picture tests build a configuration with `named`,
 * complete it in `rooted`, run the block on a tree from `picture` and turn the relative boxes back
 * into pixels with `cornersOf`. They need the test engine root and the runtime folder that the
 * test helpers supply.
 */
#include "blocks/processing_block.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api/api_object.h"
#include "vud/data/context.h"
#include "vud/testing/gate.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::kel {
namespace {

using vud::data::context::v2::Context;

// A module that runs what the test gives it and counts its calls.
class ScriptedModule : public vud::modules::ProcessingBlock {
 public:
  explicit ScriptedModule(std::function<void(Context&)> body) : body_(std::move(body)) {}
  void operator()(Context& data) override { body_(data); }

 private:
  std::function<void(Context&)> body_;
};

// The busy flag makes a block neither copyable nor movable, so this return works only because the
// object is built directly in the caller. A lambda may refer to the test's locals; declare these
// before the block so that they outlive it.
ProcessingBlock scripted(std::function<void(Context&)> body) {
  return ProcessingBlock("FACE_DETECTOR", std::make_unique<ScriptedModule>(std::move(body)));
}

// A missing counter reads as 0, so the value is the number of runs that got through on that tree.
void markRun(Context& data) { data["runs"] = data.get<int64_t>("runs", 0) + 1; }

TEST(KelProcessingBlock, ASecondThreadIsRefusedAtOnceWhileARunIsUnderWay) {
  vud::testing::Gate gate;
  bool hold = true;
  ProcessingBlock block = scripted([&](Context& data) {
    if (hold) gate.pass();
    markRun(data);
  });
  Context first;
  // Up to the join the test uses EXPECT and not ASSERT: an early return would destroy a joinable
  // thread and end the whole program.
  std::thread running([&] { block(first); });
  // From here the first run is held inside the module, after the block has taken its flag; without
  // this wait the second call could get in first.
  gate.waitForWaiting(1);

  Context second;
  try {
    block(second);
    ADD_FAILURE() << "a second run went in";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0xff837ac1u);
    EXPECT_STREQ(e.what(),
                 "Assertion 'success' failed (ProcessingBlock FACE_DETECTOR can't be run in two "
                 "threads by the same object in the same time. ), error code: 0xff837ac1.");
  }
  // markRun would have set the key, so its absence shows that the refused call never reached the
  // module.
  EXPECT_FALSE(second.contains("runs"));
  // The refusal left the flag to the run that holds it.
  EXPECT_THROW(block(second), vud::utils::rassert::Error);

  // The lambda reads this on the calling thread too: left true, `process` would wait at the gate
  // that this same thread opens further down.
  hold = false;
  // process is not guarded: it runs beside the held call.
  block.process(second);
  EXPECT_EQ(second.at("runs").get<int64_t>(), 1);
  gate.open();
  running.join();
  EXPECT_EQ(first.at("runs").get<int64_t>(), 1);

  // The finished run has given the flag back, so the guarded call goes in; 2 is the `process` call
  // plus this one, and the refusals added nothing.
  block(second);
  EXPECT_EQ(second.at("runs").get<int64_t>(), 2);
}

TEST(KelProcessingBlock, FailuresOfTheModuleAndTheNextRun) {
  int failure = 0;
  ProcessingBlock block = scripted([&](Context& data) {
    switch (failure) {
      case 1:
        // A std::out_of_range is a logic_error and no runtime_error, so the exact type check below
        // can tell a converted exception from one passed through.
        throw std::out_of_range("out of range in the module");
      case 2:
        throw vud::utils::rassert::Error(0x12345678,
                                         "Assertion 'x' failed, error code: 0x12345678.");
      case 3:
        throw apiException(0x0badc0de, "the estimator's report");
      default:
        markRun(data);
    }
  });
  struct Case {
    int failure;
    std::string text;
  };
  // Failure 3 is checked apart, below, because it is expected to keep its own type, code and
  // message.
  for (const Case& c : {Case{1, "out of range in the module"},
                        Case{2, "Assertion 'x' failed, error code: 0x12345678."}}) {
    failure = c.failure;
    Context data;
    try {
      block(data);
      ADD_FAILURE() << "nothing thrown";
    } catch (const vud::utils::rassert::Error&) {
      // This handler must stand before the one for std::exception, which would otherwise take the
      // unconverted error as well.
      ADD_FAILURE() << "the check error went through unconverted";
    } catch (const std::exception& e) {
      // Exactly a std::runtime_error: the type and the code are not kept.
      EXPECT_EQ(typeid(e), typeid(std::runtime_error)) << typeid(e).name();
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    failure = 0;
    // The same block runs again on the same tree: this passes only if the failure released the
    // busy flag, and the count is 1 because the failed run threw before markRun.
    block(data);
    EXPECT_EQ(data.at("runs").get<int64_t>(), 1);
  }

  failure = 3;
  Context data;
  try {
    block(data);
    ADD_FAILURE() << "nothing thrown";
  } catch (const apiException& e) {
    EXPECT_EQ(e.code, 0x0badc0deu);
    EXPECT_EQ(e.message, "the estimator's report");
  }
  failure = 0;
  block(data);
  EXPECT_EQ(data.at("runs").get<int64_t>(), 1);
}

TEST(KelProcessingBlock, BlockInfoIsTheBasesWithAFreshId) {
  ProcessingBlock block = scripted(markRun);
  const Context a = block.getBlockInfo();
  const Context b = block.getBlockInfo();
  EXPECT_NE(a.at("id").get<std::string>(), b.at("id").get<std::string>());
  for (const Context* info : {&a, &b}) {
    // Five is "id" plus the four keys read below, whose values are the key with an underscore in
    // front: "type" holds "_type".
    EXPECT_EQ(info->size(), 5u);
    for (const char* key : {"modification", "type", "version", "config"})
      EXPECT_EQ(info->at(key).get<std::string>(), std::string("_") + key);
  }
}

// ---- real modules on real pictures

std::string engineRoot() { return vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT"); }

bool readable(const std::string& path) { return std::ifstream(path).good(); }

// Leaves the table empty, which is enough here: the filler serves the liveness block, and no test
// in this suite builds one.
void noEntries(deze::import::DllHandle& /*table*/) {}

// A block under the test engine root, with the tests' runtime folder.
ProcessingBlock rooted(Context config) {
  // This key takes the place of the engine root given to the constructor, hence the "unused-root"
  // there. The configuration is taken by value, so the caller's stays as it was.
  config["@sdk_path"] = engineRoot();
  config["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  return ProcessingBlock(config, "unused-root", noEntries);
}

Context picture(const cv::Mat& image) { return vud::testing::pictureData(image); }

// The corners of object `i` in pixels of a width x height picture.
std::vector<double> cornersOf(const Context& data, long i, int width, int height) {
  // The box is left, top, right, bottom as fractions of the picture: 0.25 across a width of 1280
  // is pixel 320.
  const Context& box = data.at("objects")[i].at("bbox");
  return {box[0L].get<double>() * width, box[1L].get<double>() * height,
          box[2L].get<double>() * width, box[3L].get<double>() * height};
}

Context named(const char* unit, const char* modification) {
  Context config;
  config["unit_type"] = std::string(unit);
  // A null modification leaves the key out, so the block takes the unit's default.
  if (modification) config["modification"] = std::string(modification);
  return config;
}

TEST(KelProcessingBlock, UldFindsTheAstronautsFaceAndNoneOnTheCat) {
  const cv::Mat astronaut = cv::imread(vud::testing::uldModelPath("astronaut.png"));
  const cv::Mat cat = cv::imread(vud::testing::uldModelPath("chelsea.png"));
  // imread reports an unreadable file by an empty matrix and not by an exception, so stop here
  // before the block gets it.
  ASSERT_FALSE(astronaut.empty());
  ASSERT_FALSE(cat.empty());
  ProcessingBlock block = rooted(named("FACE_DETECTOR", "uld"));
  EXPECT_EQ(block.unitType(), "FACE_DETECTOR");

  Context data = picture(astronaut);
  block(data);
  // ASSERT, because cornersOf reads object 0 next.
  ASSERT_EQ(data.at("objects").size(), 1u);
  // Within 4 pixels, as the engine's face sample program finds it: the
  // one-network level puts the top-left corner about 4 and 3 pixels inside.
  const std::vector<double> expected = {179, 63, 269, 173};
  const std::vector<double> found = cornersOf(data, 0, astronaut.cols, astronaut.rows);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(found[k], expected[k], 4.0) << k;

  Context none = picture(cat);
  block(none);
  EXPECT_EQ(none.at("objects").size(), 0u);
}

// A run leaves only what it reports in the tree, so later runs on the same
// tree give the same faces: on the photo as it is and stretched to the
// 640 x 480 frame that the block's benchmark runs on.
TEST(KelProcessingBlock, UldRunsAgainOnItsOwnResult) {
  const cv::Mat astronaut = cv::imread(vud::testing::uldModelPath("astronaut.png"));
  ASSERT_FALSE(astronaut.empty());
  cv::Mat stretched;
  cv::resize(astronaut, stretched, cv::Size(640, 480));
  ProcessingBlock block = rooted(named("FACE_DETECTOR", "uld"));
  for (const cv::Mat& p : {astronaut, stretched}) {
    SCOPED_TRACE(p.size());
  Context data = picture(p);
  block(data);
  ASSERT_EQ(data.at("objects").size(), 1u);
  const Context first = data.at("objects");
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"image", "objects"}));
  for (int i = 0; i < 3; ++i) {
  block(data);
  EXPECT_EQ(data.at("objects"), first);
  }
  }
}

TEST(KelProcessingBlock, BlfFrontOnTheFaceCropAndBackOnTheWholePhoto) {
  // The one blf_back file stands for both networks in this check.
  if (!readable(engineRoot() + "/share/processing_block/face_detector/blf_back/1.enc"))
    GTEST_SKIP() << "no BLF networks: run scripts/setup.sh";
  const cv::Mat astronaut = cv::imread(vud::testing::uldModelPath("astronaut.png"));
  ASSERT_FALSE(astronaut.empty());
  // The face (179, 63) - (269, 173) in a square twice its width about it.
  const cv::Rect around(134, 28, 180, 180);
  struct Case {
    const char* modification;
    cv::Mat picture;
    cv::Rect face;
  };
  // The expected face moves with the crop: (179, 63) less (134, 28) is (45, 35). The clone gives
  // the crop its own continuous rows instead of a view into the photo.
  for (const Case& c :
       {Case{"blf_front", astronaut(around).clone(), cv::Rect(179, 63, 90, 110) - around.tl()},
        Case{"blf_back", astronaut, cv::Rect(179, 63, 90, 110)}}) {
    SCOPED_TRACE(c.modification);
    ProcessingBlock block = rooted(named("FACE_DETECTOR", c.modification));
    Context data = picture(c.picture);
    block(data);
    ASSERT_EQ(data.at("objects").size(), 1u);
    const std::vector<double> found = cornersOf(data, 0, c.picture.cols, c.picture.rows);
    const cv::Point2d centre((found[0] + found[2]) / 2, (found[1] + found[3]) / 2);
    // Looser than the uld test: the centre of the found box has to lie in the face, while its
    // corners are free.
    EXPECT_TRUE(cv::Rect2d(c.face).contains(centre)) << centre;
  }
}

TEST(KelProcessingBlock, GeneratedDetectorsFindTheirBoxes) {
  // The frame is black in spite of its name; the one white rectangle, 80 x 60 at (500, 300), gives
  // the corners (500, 300) and (580, 360) expected below.
  cv::Mat white(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  white(cv::Rect(500, 300, 80, 60)).setTo(cv::Scalar(255, 255, 255));
  struct Case {
    const char* unit;
    const char* modification;
    const char* label;
  };
  for (const Case& c :
       {Case{"FACE_DETECTOR", nullptr, "face"}, Case{"HUMAN_BODY_DETECTOR", nullptr, "body"}}) {
    SCOPED_TRACE(c.unit);
    ProcessingBlock block = rooted(named(c.unit, c.modification));
    Context data = picture(white);
    block(data);
    ASSERT_EQ(data.at("objects").size(), 1u);
    EXPECT_EQ(data.at("objects")[0L].at("class").get<std::string>(), c.label);
    const std::vector<double> found = cornersOf(data, 0, white.cols, white.rows);
    const double expected[] = {500, 300, 580, 360};
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(found[k], expected[k], 2.5) << k;
  }

  // The object detector's constant network: one car at (100, 300) - (200,
  // 400) of its input, on a 1920 x 1080 frame scaled by 3 with a top margin
  // of 420.
  ProcessingBlock objects = rooted(named("OBJECT_DETECTOR", nullptr));
  // The picture can be plain black because the network's answer does not depend on it.
  Context data = picture(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0)));
  objects(data);
  ASSERT_EQ(data.at("objects").size(), 1u);
  EXPECT_EQ(data.at("objects")[0L].at("class").get<std::string>(), "car");
  const std::vector<double> found = cornersOf(data, 0, 1920, 1080);
  // Input pixels times 3, less the top margin for y: x is 100 * 3 = 300 and 200 * 3 = 600, y is
  // 300 * 3 - 420 = 480 and 400 * 3 - 420 = 780.
  const double expected[] = {300, 480, 600, 780};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(found[k], expected[k], 1e-6) << k;
}

TEST(KelProcessingBlock, AModuleThatCannotLoadFailsTheConstruction) {
  Context config = named("FACE_DETECTOR", "uld");
  // The model paths now start in a subfolder of the root, while the runtime folder stays right, so
  // the failure comes from the models. `rooted` cannot serve here, as it sets the root itself.
  config["@sdk_path"] = engineRoot() + "/conf";
  config["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  EXPECT_ANY_THROW(ProcessingBlock(config, "unused-root", noEntries));
}

}  // namespace
}  // namespace deze::facerec::kel

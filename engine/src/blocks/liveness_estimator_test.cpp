#include "blocks/liveness_estimator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "blocks/engine_blocks.h"
#include "blocks/processing_block.h"
#include "deze/service.h"
#include "engine_root_test.h"
#include "fake_engine.h"
#include "service/rorurud_areravo.h"
#include "standins/standins.h"
#include "vud/data/context_utils.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/child_process.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::kel::liveness_block_test {
namespace {

using vud::data::context::v2::Context;

// A variable of the child's own, or of the build's environment as the
// child inherits it.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A data tree whose "image" is `bgr` turned into R, G, B order.
Context rgbData(const cv::Mat& bgr) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  Context data;
  vud::data::cvMatToBsm(data["image"], rgb, true);
  return data;
}

int countCalls(const standins::CallLog& log, const std::string& call) {
  int n = 0;
  for (const auto& c : log.calls()) n += c == call;
  return n;
}

class LivenessBlockTest : public engine_testing::EngineRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    astronaut_ = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
    chelsea_ = cv::imread(pictures_ + "/chelsea.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(astronaut_.empty());
    ASSERT_FALSE(chelsea_.empty());
    // The capturer's detector and landmark networks are keyed.
    vud::modules::model_keys::loadFile(root_ + "/keys.json");
  }
  void TearDown() override {
    vud::modules::model_keys::clear();
    EngineRootTest::TearDown();
  }

  Context config(const std::string& estimator) const {
    Context c;
    c["sdk_path"] = root_;
    c["config_name"] = estimator;
    return c;
  }

  std::unique_ptr<vud::modules::ProcessingBlock> block(const std::string& estimator) const {
    return makeLivenessBlock(config(estimator), &deze::import::fillEntryTable);
  }

  // The faces of `bgr` as the capturer finds them through the wrapper, as
  // relative boxes.
  std::vector<std::vector<double>> directBoxes(const cv::Mat& bgr) const {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const auto service =
        deze::RorurudAreravo::createService(root_ + "/lib/vardorec.so", root_ + "/conf/facerec");
    deze::Config c("common_capturer_uld_fda.xml");
    c.overrideParameter("downscale_rawsamples_to_preferred_size", 0);
    std::vector<std::vector<double>> boxes;
    for (const auto& sample : service->createCapturer(c)->capture(
             deze::RawImage(rgb.cols, rgb.rows, deze::IRawImage::FORMAT_RGB, rgb.data))) {
      const auto r = sample->getRectangle();
      boxes.push_back({static_cast<double>(r.x) / rgb.cols, static_cast<double>(r.y) / rgb.rows,
                       static_cast<double>(r.x + r.width) / rgb.cols,
                       static_cast<double>(r.y + r.height) / rgb.rows});
    }
    return boxes;
  }

  cv::Mat astronaut_;
  cv::Mat chelsea_;
};

std::vector<double> boxOf(const Context& object) {
  std::vector<double> box;
  for (const Context& v : object.at("bbox")) box.push_back(v.get<double>());
  return box;
}

TEST_F(LivenessBlockTest, OneFaceCarriesTheEstimatorsVerdict) {
  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installFileKinds(log);
  // Full-size samples: a box of the block's equal to them shows that the
  // block turned the capturer's downscaling off.
  const auto expected_boxes = directBoxes(astronaut_);
  ASSERT_EQ(expected_boxes.size(), 1u);

  struct Case {
    const char* file;
    const char* value;
    double confidence;
    const char* info;  // null: no "info"
  };
  const Case cases[] = {
      {"liveness_2d_estimator_v3.xml", "real", 0.93f, nullptr},
      {"liveness_2d_verdict_2.xml", "fake", 0.25, "FAKE"},
      {"liveness_2d_verdict_7.xml", "fake", 0, "FACE_TURNED_LEFT"},
      {"liveness_2d_verdict_99.xml", "fake", 0, "UNKNOWN_STATE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto b = block(c.file);
    const int calls_before = countCalls(*log, "estimateLiveness");
    Context data = rgbData(astronaut_);
    (*b)(data);
    EXPECT_EQ(countCalls(*log, "estimateLiveness"), calls_before + 1);

    const Context& objects = data.at("objects");
    ASSERT_TRUE(objects.isArray());
    ASSERT_EQ(objects.size(), 1u);
    const Context& face = objects[0];
    EXPECT_EQ(face.at("id").get<int64_t>(), 0);
    EXPECT_EQ(face.at("class").get<std::string>(), "face");
    const std::vector<double> box = boxOf(face);
    EXPECT_EQ(box, expected_boxes[0]);
    for (double v : box) {
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
    }
    const Context& liveness = face.at("liveness");
    EXPECT_EQ(liveness.at("value").get<std::string>(), c.value);
    EXPECT_EQ(liveness.at("confidence").get<double>(), c.confidence);
    if (c.info)
      EXPECT_EQ(liveness.at("info").get<std::string>(), c.info);
    else
      EXPECT_FALSE(liveness.contains("info"));

    // The estimator lives as long as the block.
    const int estimators = log->destroyed;
    EXPECT_EQ(log->created - estimators, 1);
    b.reset();
    EXPECT_EQ(log->destroyed, estimators + 1);
  }
}

// The block factory's "2d_additional_check" row, as the engine's service
// builds it: the service hands the block its own entries.
TEST_F(LivenessBlockTest, TheServiceBuildsItByUnitType) {
  const auto kinds = standins::installFileKinds(std::make_shared<standins::CallLog>());
  RorurudAreravo service((root_ + "/conf/facerec").c_str(),
                         (root_ + "/lib/libvardorec.so").c_str());
  Context config;
  config["unit_type"] = std::string("LIVENESS_ESTIMATOR");
  config["sdk_path"] = root_;
  std::unique_ptr<ProcessingBlock> block(service.createProcessingBlock(config));
  Context data = rgbData(astronaut_);
  (*block)(data);
  ASSERT_EQ(data.at("objects").size(), 1u);
  const Context& liveness = data.at("objects")[0L].at("liveness");
  EXPECT_EQ(liveness.at("value").get<std::string>(), "real");
  EXPECT_EQ(liveness.at("confidence").get<double>(), double{0.93f});
}

// Block, wrapper, service and the engine's own "the_two" on one road: the
// constant network pair's live class.
TEST_F(LivenessBlockTest, TheEnginesOwnEstimatorJudgesTheFace) {
  const auto b = block("liveness_2d_the_two.xml");
  Context data = rgbData(astronaut_);
  (*b)(data);
  ASSERT_EQ(data.at("objects").size(), 1u);
  const Context& liveness = data.at("objects")[0L].at("liveness");
  EXPECT_EQ(liveness.at("value").get<std::string>(), "real");
  EXPECT_EQ(liveness.at("confidence").get<double>(), double{0.6f});
  EXPECT_FALSE(liveness.contains("info"));
}

// The engine's cascade behind the block: its stage verdicts become "info"
// texts with confidence 0. Brightened, the astronaut shines in the face
// centre that the version-1 quality model looks at; dimmed, she passes
// every stage and the network pair's live class comes back.
TEST_F(LivenessBlockTest, TheCascadeNamesWhatIsWrong) {
  const auto b = block("liveness_2d_cascade.xml");
  cv::Mat dimmed, brightened;
  astronaut_.convertTo(dimmed, -1, 0.65);
  astronaut_.convertTo(brightened, -1, 1.4);

  const auto liveness = [&](const cv::Mat& picture) {
    Context data = rgbData(picture);
    (*b)(data);
    EXPECT_EQ(data.at("objects").size(), 1u);
    return data.at("objects")[0L].at("liveness");
  };
  const Context real = liveness(dimmed);
  EXPECT_EQ(real.at("value").get<std::string>(), "real");
  EXPECT_EQ(real.at("confidence").get<double>(), double{0.6f});
  EXPECT_FALSE(real.contains("info"));

  const Context shiny = liveness(brightened);
  EXPECT_EQ(shiny.at("value").get<std::string>(), "fake");
  EXPECT_EQ(shiny.at("confidence").get<double>(), 0.0);
  EXPECT_EQ(shiny.at("info").get<std::string>(), "BAD_IMAGE_FLARE");

  // The block gives the sample its frame, so the presence stage judges a
  // face cut by the picture's left edge, though capturers leave the frame
  // out of their samples.
  int cut = 150;
  for (; cut < 240; cut += 2) {
    const auto boxes = directBoxes(dimmed.colRange(cut, dimmed.cols).clone());
    if (boxes.size() == 1 && boxes[0][0] < 0) break;
  }
  ASSERT_LT(cut, 240) << "no cut puts the face rectangle past the left edge";
  const Context cut_face = liveness(dimmed.colRange(cut, dimmed.cols).clone());
  EXPECT_EQ(cut_face.at("value").get<std::string>(), "fake") << "cut at column " << cut;
  EXPECT_EQ(cut_face.at("confidence").get<double>(), 0.0);
  EXPECT_EQ(cut_face.at("info").get<std::string>(), "FACE_NOT_FULLY_FRAMED");
}

TEST_F(LivenessBlockTest, SeveralFacesOrNoneAreNoError) {
  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installFileKinds(log);
  const auto b = block("liveness_2d_estimator_v3.xml");

  cv::Mat twice;
  cv::hconcat(astronaut_, astronaut_, twice);
  Context data = rgbData(twice);
  (*b)(data);
  const Context& objects = data.at("objects");
  ASSERT_EQ(objects.size(), 2u);
  for (long i = 0; i < 2; ++i) {
    EXPECT_EQ(objects[i].at("id").get<int64_t>(), i);
    EXPECT_EQ(boxOf(objects[i]).size(), 4u);
  }
  const Context& liveness = objects[0].at("liveness");
  EXPECT_EQ(liveness.at("value").get<std::string>(), "fake");
  EXPECT_EQ(liveness.at("confidence").get<double>(), 0.0);
  EXPECT_EQ(liveness.at("info").get<std::string>(), "MULTIPLE_FACE_FRAMED");
  EXPECT_FALSE(objects[1].contains("liveness"));
  EXPECT_EQ(countCalls(*log, "estimateLiveness"), 0);

  // What the caller put in goes: "objects" becomes an empty value.
  Context cat = rgbData(chelsea_);
  cat["objects"].push_back(Context{{"id", 7}});
  cat["objects"].push_back(Context{{"id", 8}});
  (*b)(cat);
  const Context& none = cat.at("objects");
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.isArray());
  EXPECT_FALSE(none.isObject());
  EXPECT_EQ(countCalls(*log, "estimateLiveness"), 0);
}

TEST_F(LivenessBlockTest, RefusesDataItCannotReadBeforeTouchingObjects) {
  const auto kinds = standins::installFileKinds();
  const auto b = block("liveness_2d_estimator_v3.xml");

  Context no_image;
  no_image["objects"].push_back(Context{{"id", 3}});
  const Context before = no_image;
  EXPECT_ANY_THROW((*b)(no_image));
  EXPECT_EQ(no_image, before);

  // Grey, four-channel and 16-bit pixels are not the packed RGB the engine
  // reads.
  for (const int type : {CV_8UC1, CV_8UC4, CV_16UC3}) {
    SCOPED_TRACE(type);
    Context data;
    vud::data::cvMatToBsm(data["image"], cv::Mat(48, 64, type, cv::Scalar::all(90)), true);
    data["objects"].push_back(Context{{"id", 3}});
    const Context untouched = data["objects"];
    try {
      (*b)(data);
      ADD_FAILURE() << "nothing thrown";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, 0u);
      EXPECT_STREQ(e.what(), "Assertion 'image.type() == CV_8UC3' failed, error code: 0x00000000.");
    }
    EXPECT_EQ(data.at("objects"), untouched);
  }
}

TEST_F(LivenessBlockTest, EngineErrorsReachTheCaller) {
  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installFileKinds(log);

  const auto b = block("liveness_2d_fails.xml");
  Context data = rgbData(astronaut_);
  try {
    (*b)(data);
    ADD_FAILURE() << "nothing thrown";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0x10a0ad8bu);
    EXPECT_EQ(e.message, "standin liveness failure");
  }
  EXPECT_EQ(log->errors_destroyed, 1);

  // A capturer file that is not there: nothing is built.
  Context missing = config("liveness_2d_estimator_v3.xml");
  missing["capturer_config_name"] = std::string("no_such_capturer.xml");
  const int estimators = log->created;
  try {
    makeLivenessBlock(missing, &deze::import::fillEntryTable);
    ADD_FAILURE() << "nothing thrown";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0x6b1ae8c5u);
    EXPECT_NE(e.message.find(root_ + "/conf/facerec/no_such_capturer.xml"), std::string::npos)
        << e.message;
  }
  EXPECT_EQ(log->created, estimators);
}

TEST(LivenessBlockFakeEngine, KeepsTheServiceCapturerAndEstimator) {
  deze_testing::Destructions destructions;
  auto& engine = deze_testing::fakeGlobals();
  engine.destructions = &destructions;
  struct Reset {
    ~Reset() { deze_testing::fakeGlobals().destructions = nullptr; }
  } reset;

  Context config;
  config["sdk_path"] = std::string("/opt/engine");
  auto b = makeLivenessBlock(config, &deze_testing::fillFakeEngineTable);
  EXPECT_EQ(engine.dllPath, "/opt/engine/lib/vardorec.so");
  EXPECT_EQ(engine.dir, "/opt/engine/conf/facerec/");
  EXPECT_EQ(destructions.objects, 0);

  // The fake capturer finds two faces with the rectangle (1, 2, 3, 4).
  Context data;
  vud::data::cvMatToBsm(data["image"], cv::Mat(20, 10, CV_8UC3, cv::Scalar::all(0)), true);
  (*b)(data);
  ASSERT_EQ(data.at("objects").size(), 2u);
  EXPECT_EQ(boxOf(data.at("objects")[1]), (std::vector<double>{0.1, 0.1, 0.4, 0.3}));
  EXPECT_EQ(destructions.objects, 2);  // the two samples
  b.reset();
  EXPECT_EQ(destructions.objects, 5);  // the capturer, the estimator and the service
  EXPECT_EQ(destructions.errors, 0);

  EXPECT_THROW(makeLivenessBlock(config, nullptr), std::invalid_argument);
}

// Runs only in the child the next test starts, in a folder inside the test
// engine root: a configuration without any key finds everything from "..".
TEST(LivenessBlockDefaults, Child) {
  const std::string folder = environment("VUD_LIVENESS_DEFAULTS_CHILD");
  if (folder.empty()) GTEST_SKIP();
  ASSERT_EQ(::chdir(folder.c_str()), 0);
  vud::modules::model_keys::loadFile(environment("VUD_ENGINE_TEST_ROOT") + "/keys.json");
  const auto kinds = standins::installFileKinds();
  const auto b = makeLivenessBlock(Context(), &deze::import::fillEntryTable);
  const cv::Mat photo =
      cv::imread(environment("VUD_ULD_MODELS") + "/astronaut.png", cv::IMREAD_COLOR);
  Context data = rgbData(photo);
  (*b)(data);
  ASSERT_EQ(data.at("objects").size(), 1u);
  const Context& liveness = data.at("objects")[0].at("liveness");
  EXPECT_EQ(liveness.at("value").get<std::string>(), "real");
  EXPECT_EQ(liveness.at("confidence").get<double>(), 0.93f);
}

TEST(LivenessBlockDefaults, AConfigurationWithoutKeysLooksAboveTheWorkingFolder) {
  const std::string root = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT");
  ASSERT_FALSE(root.empty());
  const std::string tag = std::to_string(::getpid());
  const std::filesystem::path folder = std::filesystem::path(root) / ("cwd-" + tag);
  std::filesystem::create_directories(folder);
  const std::string log =
      (std::filesystem::temp_directory_path() / ("liveness-defaults-" + tag + ".log")).string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ::setenv("VUD_LIVENESS_DEFAULTS_CHILD", folder.c_str(), 1);
  const int status =
      vud::testing::runProgram({self, "--gtest_filter=LivenessBlockDefaults.Child"}, log);
  ::unsetenv("VUD_LIVENESS_DEFAULTS_CHILD");
  std::filesystem::remove_all(folder);
  std::ifstream in(log);
  const std::string output{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove(log);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace deze::facerec::kel::liveness_block_test

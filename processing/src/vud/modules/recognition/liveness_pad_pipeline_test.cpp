// The liveness pipeline over folders of generated networks (plain files
// named as the pipeline's parts): the verdict rule, the working keys and
// what a failing stage leaves.
#include <unistd.h>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/modules/recognition/face_test_faces.h"
#include "vud/modules/recognition/liveness_pad_pipeline.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace liveness_pipeline_test {

using vud::data::context::v2::Context;
using vud::testing::modelPath;
using vud::testing::pictureData;

// The network behind each of the five parts. A test replaces the names it cares about; a null name
// leaves that part out of the folder.
struct Parts {
  const char* scale27 = "lv_base_0_0.onnx";
  const char* scale40 = "lv_base_0_0.onnx";
  const char* pad = "lv_pad_mean.onnx";
  const char* cb1 = "lv_cb1.onnx";
  const char* cb2 = "lv_cb2.onnx";
};

// A folder of part1.enc ... part5.enc linked to the generated networks.
class Folder {
 public:
  explicit Folder(const Parts& parts) {
    // The order here decides the part number and must match the one the pipeline's constructor
    // uses: the two scales are parts 1 and 2, PAD 3, CB1 4 and CB2 5.
    const char* models[5] = {parts.scale27, parts.scale40, parts.pad, parts.cb1, parts.cb2};
    for (int i = 0; i < 5; ++i) {
      if (models[i] == nullptr) continue;
      const std::string link = dir_.file("part" + std::to_string(i + 1) + ".enc");
      if (::symlink(modelPath(models[i]).c_str(), link.c_str()) != 0)
        ADD_FAILURE() << "cannot link " << link;
    }
  }
  // The suffix goes straight after the folder's path. The keys of extra are copied last, so they
  // win over those set here; an extra that is not an object adds nothing.
  Context settings(const Context& extra = Context(), const std::string& suffix = "") const {
    Context s;
    s["models_folder_path"] = dir_.path() + suffix;
    s["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
    s["key_len"] = std::int64_t{0};  // plain files
    if (extra.isObject()) {
      for (const auto& [key, value] : extra.items()) s[key] = value;
    }
    return s;
  }

 private:
  vud::testing::TempDir dir_;
};

// A face whose key points are the corners of a square and its centre, in pixels. For x = 50, y =
// 40, side = 40 they are (50, 40), (90, 40), (70, 60), (50, 80) and (90, 80). The width and height
// must be those of the picture the face is put on.
Context faceAt(float x, float y, float side, int width, int height) {
  Context face;
  face["class"] = "face";
  face["keypoints"] = face_test::fdaKeypoints(
      {{{x, y}, {x + side, y}, {x + side / 2, y + side / 2}, {x, y + side}, {x + side, y + side}}},
      width, height);
  return face;
}

// A grey picture 160 wide and 120 high with one face. cv::Mat takes the rows first, faceAt the
// width first.
Context oneFace(int level = 51) {
  Context data = pictureData(cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(level)));
  data["objects"].push_back(faceAt(50, 40, 40, 160, 120));
  return data;
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Each case fixes what CB2 gives, so the verdict depends on the threshold alone. The networks give
// floats and the comparison below is exact, so the expected values are floats widened to double.
// 0.8f widens to about 0.80000001, which is why it reaches the default threshold of 0.8. The
// thresholds 1 and 0 are integers, to show that a whole number is taken as well.
TEST(LivenessPadPipeline, FinalConfidenceAgainstTheThreshold) {
  struct Case {
    const char* cb2;
    Context extra;
    const char* value;
    double confidence;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"lv_cb2_0_8.onnx", Context(), "REAL", static_cast<double>(0.8f)},
      {"lv_cb2_0_79.onnx", Context(), "FAKE", static_cast<double>(0.79f)},
      {"lv_cb2_nan.onnx", Context(), "FAKE", nan},
      {"lv_cb2_0_8.onnx", Context{{"confidence_threshold", std::int64_t{1}}}, "FAKE",
       static_cast<double>(0.8f)},
      {"lv_cb2_0_79.onnx", Context{{"confidence_threshold", std::int64_t{0}}}, "REAL",
       static_cast<double>(0.79f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cb2) + " " + vud::testing::show(c.extra));
    Parts parts;
    parts.cb2 = c.cb2;
    const Folder folder(parts);
    LivenessPadPipeline pipeline(folder.settings(c.extra));
    Context data = oneFace();
    // A key the pipeline does not know, put there beforehand: the stages must add to "liveness"
    // and not replace it.
    data["objects"][0L]["liveness"]["note"] = "kept";
    pipeline(data);
    const Context& liveness = data["objects"][0L]["liveness"];
    EXPECT_EQ(liveness["value"].get<std::string>(), c.value);
    const double confidence = liveness["confidence"].get<double>();
    // NaN is not equal to itself, so EXPECT_EQ would fail even on the right result.
    if (std::isnan(c.confidence)) {
      EXPECT_TRUE(std::isnan(confidence));
    } else {
      EXPECT_EQ(confidence, c.confidence);
    }
    EXPECT_EQ(liveness["note"].get<std::string>(), "kept");
  }
}

TEST(LivenessPadPipeline, ChainsTheStagesAndLeavesNoWorkingKeys) {
  const Folder folder{Parts()};
  // The folder's name ending in "/" gives "//part1.enc", which opens.
  LivenessPadPipeline pipeline(folder.settings(Context(), "/"));
  // Faces whose aligned crops lie inside the frame.
  Context data = pictureData(cv::Mat(300, 400, CV_8UC3, cv::Scalar::all(51)));
  data["objects"].push_back(faceAt(180, 130, 40, 400, 300));
  data["objects"].push_back(faceAt(60, 150, 30, 400, 300));
  // Left over from an earlier use; it must neither disturb the first face nor outlive the call.
  data["output_data"]["stale"] = 1.0;
  pipeline(data);
  // PAD: three planes of (51 / 255 - 0.5) / 0.5 = -0.6; CB1 the logistic
  // of its weighted sum; CB2 0.25 (1 - CB1) + 0.75 x the two-scale 0.5.
  const double p1 = sigmoid(0.5 * -0.6 - 0.25 * -0.6 + 1.0 * -0.6 + 0.1);
  for (long i = 0; i < 2; ++i) {
    EXPECT_NEAR(data["objects"][i]["liveness"]["confidence"].get<double>(),
                0.25 * (1 - p1) + 0.75 * 0.5, 1e-6);
    EXPECT_EQ(data["objects"][i]["liveness"]["value"].get<std::string>(), "FAKE");
  }
  EXPECT_FALSE(data.contains("output_data"));
  EXPECT_FALSE(data.contains("objects@current_id"));
  // The pipeline's own code does not touch this key or the next, so these two lines check what the
  // stages leave behind.
  EXPECT_FALSE(data.contains("output_ptr"));
  EXPECT_FALSE(data.contains("objects@input"));

  // With no objects the loop does not run. The size of 2 is "image" and "objects", so no key was
  // added.
  Context empty = pictureData(cv::Mat(20, 20, CV_8UC3, cv::Scalar::all(1)));
  empty["objects"] = Context({});
  pipeline(empty);
  EXPECT_EQ(empty["objects"], Context({}));
  EXPECT_EQ(empty.size(), 2u);
}

TEST(LivenessPadPipeline, OnlyTheFinalRuleDecides) {
  struct Case {
    const char* base;
    const char* cb2;
    const char* value;
  };
  // The two-scale stage says REAL (0.993 > 0.9), then FAKE (0.007), each
  // turned round by CB2.
  for (const Case& c : {Case{"lv_base_high.onnx", "lv_cb2_0_79.onnx", "FAKE"},
                        Case{"lv_base_low.onnx", "lv_cb2_0_8.onnx", "REAL"}}) {
    SCOPED_TRACE(c.base);
    Parts parts;
    parts.scale27 = parts.scale40 = c.base;
    parts.cb2 = c.cb2;
    const Folder folder(parts);
    // The threshold stays at 0.8, so 0.79 from CB2 gives FAKE and 0.8 gives REAL whatever verdict
    // the first stage wrote.
    LivenessPadPipeline pipeline(folder.settings());
    Context data = oneFace();
    pipeline(data);
    EXPECT_EQ(data["objects"][0L]["liveness"]["value"].get<std::string>(), c.value);
  }
}

TEST(LivenessPadPipeline, ConstructionFailures) {
  Parts missing;
  missing.cb1 = nullptr;
  const Folder noCb1(missing);
  EXPECT_EQ(vud::testing::runtimeErrorOf([&] { LivenessPadPipeline p(noCb1.settings()); }),
            "model file not found");
  Parts mismatched;
  // This PAD network gives 4 values where CB1 takes 3. The message also holds the folder's path,
  // which changes from run to run, so just its end is looked for.
  mismatched.pad = "lv_pad_four.onnx";
  const Folder wide(mismatched);
  const std::string text =
      vud::testing::runtimeErrorOf([&] { LivenessPadPipeline p(wide.settings()); });
  EXPECT_NE(text.find("gives 4 values, its CB1 model takes 3"), std::string::npos) << text;
  // The temporary folder object is gone after this line, which does no harm: its path is erased
  // next, and the constructor fails on the missing key before it builds a stage.
  Context noFolder = Folder(Parts()).settings();
  noFolder.erase("models_folder_path");
  // The text holds the mangled name of std::string as libstdc++ gives it, so this check is tied to
  // that library.
  EXPECT_EQ(
      vud::testing::runtimeErrorOf([&] { LivenessPadPipeline p(noFolder); }),
      "Context type mismatch: NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE was requested");
}

TEST(LivenessPadPipeline, AFailingStageLeavesTheCallersData) {
  Parts parts;
  parts.pad = "lv_pad_fails_bright.onnx";
  const Folder folder(parts);
  LivenessPadPipeline pipeline(folder.settings());
  // The first face on black, the second on white: the PAD network fails on
  // the second.
  cv::Mat frame(300, 400, CV_8UC3, cv::Scalar::all(0));
  // The right half, from column 200 on, turns white. The face at x = 60 stays on black and the one
  // at x = 300 lies on white.
  frame(cv::Rect(200, 0, 200, 300)).setTo(cv::Scalar::all(255));
  Context first = pictureData(frame);
  first["objects"].push_back(faceAt(60, 130, 30, 400, 300));
  // Copied before the pipeline runs on first, so data starts without a verdict.
  Context data = first;
  data["objects"].push_back(faceAt(300, 130, 30, 400, 300));
  pipeline(first);

  EXPECT_THROW(pipeline(data), std::exception);
  ASSERT_TRUE(data.contains("image"));
  ASSERT_EQ(data["objects"].size(), 2u);
  // The first face was finished before the second one failed, so it must hold the same verdict as
  // in the run where it was alone.
  EXPECT_EQ(data["objects"][0L]["liveness"], first["objects"][0L]["liveness"]);
  EXPECT_FALSE(data.contains("objects@input"));
}

}  // namespace liveness_pipeline_test
}  // namespace vud::modules

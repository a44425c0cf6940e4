// The action classifier over the generated stand-in network (accelerator
// back-end): per key point, 0.4 x the largest plane sum over the frames.
#include "vud/modules/action/har_posec3d_module.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace har_posec3d_test {

using vud::data::context::v2::Context;
using vud::testing::expectThrowText;

// A model folder laid out as the classifier node names its files.
struct Zoo {
  // Empty label text creates no label file, which gives the refusal test its unreadable path. The
  // folder has to exist before the model is copied into it.
  explicit Zoo(const std::string& model = "har_skeleton.accmodel",
               const std::string& labels = "fall\nsit\nlie\nfight\n") {
    std::filesystem::create_directories(dir.file("har_skel"));
    std::filesystem::copy_file(vud::testing::modelPath(model), modelPath());
    // Binary mode keeps line ends exactly as given, which the carriage return case in LabelFiles
    // depends on.
    if (!labels.empty()) std::ofstream(labelPath(), std::ios::binary) << labels;
  }
  std::string modelPath() const { return dir.file("har_skel/skeleton_har.enc"); }
  std::string labelPath() const { return dir.file("har_skel/action_label_map.txt"); }
  // The default of 24 is the T of the [1, 17, 24, 64, 64] model input; another number makes
  // construction throw.
  Context config(std::int64_t frames = 24) const {
    Context c;
    c["model_path"] = modelPath();
    c["action_label_path"] = labelPath();
    c["amount_of_frames"] = frames;
    c["model_version"] = std::int64_t{1};
    c["backend"] = std::string("Sophgo");
    c["key_len"] = std::int64_t{0};
    return c;
  }
  vud::testing::TempDir dir;
};

// `frames` skeletons: the points on a 0.3 x 0.6 body at (0.3, 0.2) of the
// frame, confidence 0.3, the nose `nose` and the eyes as given.
SharedSkeletonWindow window(std::size_t frames, double nose, double leftEye = 0.3,
                            double rightEye = 0.3) {
  auto w = std::make_shared<SkeletonWindow>();
  for (std::size_t t = 0; t < frames; ++t) {
    Skeleton s(kBodyKeypoints);
    // On a 640 x 480 image these points span about 192 x 288 pixels, so compact_pose cuts a square
    // of about 360, and the points are then scaled by roughly 64/360.
    for (int k = 0; k < kBodyKeypoints; ++k)
      s[k] = {0.3 + 0.3 * (k % 4) / 3.0, 0.2 + 0.6 * k / 16.0, 0.3};
    s[0][2] = nose;
    s[1][2] = leftEye;
    s[2][2] = rightEye;
    w->push_back(s);
  }
  return w;
}

// `_w` and `_h` are left out because operator() sets them from the image size, which it reads as
// width, then height.
Context windows(std::vector<SharedSkeletonWindow> persons) {
  Context tree;
  tree["image_size"] = Context{Context(640L), Context(480L)};
  Context& list = tree["persons"];
  list = Context({});
  int id = 1;
  for (auto& w : persons) {
    Context p;
    p["id"] = std::to_string(id++);
    p["class"] = std::string("body");
    p["bbox"] = Context{0.3, 0.2, 0.6, 0.8};
    p["_apx_skeletons"] = std::move(w);
    list.push_back(std::move(p));
  }
  return tree;
}

double score(const Context& tree, long person, const std::string& label) {
  return tree.at("persons")[person].at("action_scores").at(label).get<double>();
}

// Two persons with different nose confidence show that each gets a volume of its own, with nothing
// left over from the one before.
TEST(HarPoseC3DModule, ScoresEveryPersonOnTheStandInNetwork) {
  Zoo zoo;
  HarPoseC3DModule module(zoo.config());
  Context tree = windows({window(24, 0.9), window(24, 0.5)});
  module(tree);
  // A whole spot sums to about 2 * pi * 0.6 * 0.6 = 2.26 times the confidence, and the network
  // multiplies by 0.4: 0.4 * 2.26 * 0.9 = 0.81. The tolerance covers the cut at 3 sigma and points
  // that fall between pixels.
  EXPECT_NEAR(score(tree, 0, "fall"), 0.81, 0.02) << "the nose follows its confidence";
  EXPECT_NEAR(score(tree, 1, "fall"), 0.45, 0.01);
  EXPECT_NEAR(score(tree, 0, "sit"), 0.27, 0.01);
  EXPECT_EQ(tree.at("persons")[0L].at("action_scores").size(), 4u);
  // The size entries now describe the network plane, no longer the 640 x 480 image.
  EXPECT_EQ(tree.at("persons")[0L].at("_w").get<std::int64_t>(), 64);
  EXPECT_FALSE(tree.at("persons")[0L].contains("objects@input"));

  // A window shorter than the network's 24 frames: drawn as far as it goes.
  Context shorter = windows({window(16, 0.9)});
  // The network takes the largest sum over the frames, so the eight empty planes do not lower the
  // score.
  module(shorter);
  EXPECT_NEAR(score(shorter, 0, "fall"), 0.81, 0.02);
  // A longer one: its oldest 24 frames.
  SharedSkeletonWindow longer = window(30, 0.9);
  // Only the first 24 frames get the weak nose, for 0.4 * 2.26 * 0.2 = 0.18. Had one of the last
  // six been drawn, the maximum would give 0.81.
  for (std::size_t t = 0; t < 24; ++t) (*longer)[t][0][2] = 0.2;
  Context longTree = windows({longer});
  module(longTree);
  EXPECT_NEAR(score(longTree, 0, "fall"), 0.18, 0.01);
}

TEST(HarPoseC3DModule, LabelFiles) {
  struct Case {
    const char* text;
    std::vector<std::string> labels;
    const char* why;
  };
  const Case cases[] = {{"A\nB\nA\n", {"A", "B", "A"}, "repeated label"},
                        {"fall\r\nsit\r\n", {"fall\r", "sit\r"}, "Windows line ends kept"},
                        {"a\nb", {"a", "b"}, "last line without its end"},
                        {"\n", {""}, "one empty line"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Zoo zoo("har_skeleton.accmodel", c.text);
    HarPoseC3DModuleImpl impl(zoo.config());
    std::vector<std::string> labels;
    // The map is ordered by line number, so the labels come out in file order.
    for (const auto& [i, label] : impl.labels()) labels.push_back(label);
    EXPECT_EQ(labels, c.labels);
  }
  Zoo zoo("har_skeleton.accmodel", "A\nB\nA\n");
  HarPoseC3DModule module(zoo.config());
  Context tree = windows({window(24, 0.9, 0.5, 0.3)});
  module(tree);
  EXPECT_EQ(tree.at("persons")[0L].at("action_scores").size(), 2u);
  EXPECT_NEAR(score(tree, 0, "A"), 0.27, 0.01) << "the later line: output 2";
  EXPECT_NEAR(score(tree, 0, "B"), 0.45, 0.01);
}

// The order of the constructor's checks decides which refusal appears: input shape, then the label
// file, then the number of labels.
TEST(HarPoseC3DModule, RefusesWhatItCannotServe) {
  {
    Zoo zoo("har_skeleton.accmodel", "");
    const std::string path = zoo.labelPath();
    expectThrowText<std::runtime_error>([&] { HarPoseC3DModule m(zoo.config()); },
                                        "HarPoseC3DModule: cannot read the action labels " + path);
    // Now the file opens but holds no line, so the refusal comes from the empty label map.
    std::ofstream(path) << "";
    expectThrowText<std::runtime_error>([&] { HarPoseC3DModule m(zoo.config()); },
                                        "HarPoseC3DModule: no action label in " + path);
  }
  {
    // Three labels against two scores must fail at construction, since postprocess reads one score
    // per label. The next block shows that equal numbers pass.
    Zoo zoo("har_two_scores.accmodel", "a\nb\nc\n");
    expectThrowText<std::runtime_error>(
        [&] { HarPoseC3DModule m(zoo.config()); },
        "HarPoseC3DModule: 3 labels in " + zoo.labelPath() + " but the network gives 2 scores");
  }
  {
    Zoo zoo("har_two_scores.accmodel", "a\nb\n");
    HarPoseC3DModule module(zoo.config());
    Context tree = windows({window(24, 0.9)});
    module(tree);
    EXPECT_NEAR(score(tree, 0, "a"), 0.81, 0.02) << "as many labels as scores";
  }
  {
    Zoo zoo("har_four_dims.accmodel");
    expectThrowText<std::runtime_error>(
        [&] { HarPoseC3DModule m(zoo.config()); },
        "HarPoseC3DModule: the action network must take [N, 17, T, S, S] heat maps, not "
        "[1, 17, 64, 64]");
  }
  Zoo zoo;
  // The model is the valid one; only the frame setting differs, 16 against its 24.
  expectThrowText<std::runtime_error>(
      [&] { HarPoseC3DModule m(zoo.config(16)); },
      "HarPoseC3DModule: the action network takes [1, 17, 24, 64, 64], not volumes of 17 x 16 "
      "square planes (\"amount_of_frames\")");
  Context config = zoo.config();
  // A missing setting surfaces as std::out_of_range from the lookup, not as the runtime_error used
  // for wrong values.
  config.erase("amount_of_frames");
  EXPECT_THROW(HarPoseC3DModule m(config), std::out_of_range);
}

TEST(HarPoseC3DModule, KeyProviderVariants) {
  model_keys::Block first{};
  model_keys::Block second{};
  first.fill(1);
  second.fill(2);
  model_keys::setBlock("har_posec3d", first);
  model_keys::setBlock("har_posec3d_v2", second);
  // Variant 1 selects the first block, while 0 and 2 both select the second.
  for (int variant : {0, 1, 2}) {
    SCOPED_TRACE(variant);
    // Starting values that cannot pass, so the call has to set both.
    long size = 0;
    const unsigned char* data = nullptr;
    HarPoseC3DModuleImpl::getEncriptionKey(size, data, variant);
    EXPECT_EQ(size, 128);
    EXPECT_EQ(data, model_keys::findBlock(variant == 1 ? "har_posec3d" : "har_posec3d_v2"));
  }
  // The blocks are registered outside this test's own objects, so they are cleared to keep them
  // out of later tests.
  model_keys::clear();
}

// --- The preprocessing steps on one person's work tree ---------------------------

Context work(SharedSkeletonWindow frames, std::int64_t w = 640, std::int64_t h = 480) {
  // Sets the size entries that operator() would set, so that single steps can be called on one
  // person.
  Context person;
  person["_w"] = w;
  person["_h"] = h;
  person["_apx_skeletons"] = std::move(frames);
  return person;
}

const SkeletonWindow& framesOf(const Context& person) {
  return *person.at("_abs_frames_kps").as<SharedSkeletonWindow>();
}

TEST(HarPoseC3DModule, CompactionResizingAndCrop) {
  Zoo zoo;
  HarPoseC3DModuleImpl impl(zoo.config());

  // Points spanning 100 x 300 pixels of a 640 x 480 frame: a square of 375.
  auto spread = std::make_shared<SkeletonWindow>(2, Skeleton(kBodyKeypoints, {0, 0, 0}));
  (*spread)[0][0] = {100 / 640.0, 100 / 480.0, 1};
  (*spread)[1][5] = {200 / 640.0, 400 / 480.0, 1};
  // The two points lie in different frames, so the expected box holds only if it covers the whole
  // window.
  Context person = work(spread);
  impl.compact_pose(person, 0.25F, 10, 1.0F, true);
  // The x centre is 150 and the half side 300 / 2 * 1.25 = 187.5, so the edges -37.5 and 337.5
  // truncate to -37 and 337. In y the centre 250 gives 62.5 and 437.5, truncated to 62 and 437.
  EXPECT_EQ(person.at("_w").get<std::int64_t>(), 337 - (-37));
  EXPECT_EQ(person.at("_h").get<std::int64_t>(), 437 - 62);
  EXPECT_NEAR(framesOf(person)[0][0][0], 100 + 37, 1e-9);
  EXPECT_NEAR(framesOf(person)[0][0][1], 100 - 62, 1e-9);
  EXPECT_EQ(framesOf(person)[0][1][0], 0) << "unknown points stay 0";

  // A span under 10 pixels, and a window with nothing seen: not cut.
  auto narrow = std::make_shared<SkeletonWindow>(2, Skeleton(kBodyKeypoints, {0, 0, 0}));
  (*narrow)[0][0] = {100 / 640.0, 100 / 480.0, 1};
  (*narrow)[1][0] = {109 / 640.0, 300 / 480.0, 1};
  // The first window spans 109 - 100 = 9 pixels in x, and one short axis is enough to skip the cut
  // although y spans 200.
  for (auto frames : {narrow, std::make_shared<SkeletonWindow>(
                                  2, Skeleton(kBodyKeypoints, {0, 0, 0}))}) {
    Context p = work(frames);
    impl.compact_pose(p, 0.25F, 10, 1.0F, true);
    EXPECT_EQ(p.at("_w").get<std::int64_t>(), 640);
    EXPECT_EQ(p.at("_h").get<std::int64_t>(), 480);
    impl.resize(p, -1, 64, true, "bilinear");
    EXPECT_EQ(p.at("_w").get<std::int64_t>(), 64) << "the longer side";
    EXPECT_EQ(p.at("_h").get<std::int64_t>(), 48);
    impl.center_crop(p, 64);
    EXPECT_EQ(p.at("_h").get<std::int64_t>(), 64);
  }
  // The same window can be used again because compact_pose scales its own copy; scaling in place
  // would have left pixels here instead of fractions.
  Context p = work(narrow);
  impl.compact_pose(p, 0.25F, 10, 1.0F, true);
  impl.resize(p, -1, 64, true, "bilinear");
  impl.center_crop(p, 64);
  // 100 * 0.1 = 10 on both axes. The width is already 64, so x stays, while a height of 48 gives
  // top = (48 - 64) / 2 = -8 and adds 8 to every y.
  EXPECT_NEAR(framesOf(p)[0][0][0], 10, 1e-9);
  EXPECT_NEAR(framesOf(p)[0][0][1], 10 + 8, 1e-9) << "the crop pads the shorter side";
  EXPECT_NEAR(framesOf(p)[0][1][1], 8, 1e-9) << "zero points move too";
}

TEST(HarPoseC3DModule, HeatMapsOfSinglePoints) {
  struct Case {
    SkeletonPoint point;
    int row, col;
    float value;
    int written;
    const char* why;
  };
  // In the third case x + d = -0.2 truncates to 0, so the window ends after column 0 and rows 1 to
  // 4 get a value there. In the fourth -1.1 truncates to -1, the end becomes 0 and the window is
  // empty.
  const Case cases[] = {
      {{2, 3, 0.5}, 3, 2, 0.5F, 16, "on a pixel: columns 0 to 3, rows 1 to 4"},
      {{2, 3, 0.0}, 3, 2, 0.0F, 0, "confidence 0"},
      {{-2, 3, 1.0}, 3, 0, static_cast<float>(std::exp(-4 * 0.5 / (0.6 * 0.6))), 4,
       "x -2 still writes column 0"},
      {{-2.9, 3, 1.0}, 3, 0, 0.0F, 0, "x -2.9 writes nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<float> plane(8 * 8, 0.0F);
    generate_heatmap_for_keypoint(8, 8, 0.6F, c.point, plane.data(), 0.0001F);
    EXPECT_NEAR(plane[c.row * 8 + c.col], c.value, 1e-6);
    int written = 0;
    // Counting non-zero values works because even the farthest pixel written in the first case, 2
    // off in both directions, holds about 7.5e-6.
    for (float v : plane) written += v != 0 ? 1 : 0;
    EXPECT_EQ(written, c.written);
  }
}

// Rebuilds all 17 * 3 * 25 values from the formula, so swapped key point and frame axes, or
// swapped rows and columns, would show.
TEST(HarPoseC3DModule, VolumeLayout) {
  const int T = 3;
  const int S = 5;
  auto frames = std::make_shared<SkeletonWindow>();
  for (int t = 0; t < T; ++t) {
    Skeleton s(kBodyKeypoints);
    // Every fourth key point has confidence 0 and must leave its planes empty; the others differ
    // in confidence, so planes cannot be mistaken for each other.
    for (int k = 0; k < kBodyKeypoints; ++k)
      s[k] = {0.25 * (k % 5) + t, 0.3 * (k % 3) + 1, k % 4 == 3 ? 0.0 : 0.1 + 0.05 * k};
    frames->push_back(s);
  }
  std::vector<float> buffer(static_cast<std::size_t>(kBodyKeypoints * T * S * S), 0.0F);
  draw_heatmap_volume(*frames, T, S, S, 0.6F, 0.0001F, buffer.data());
  const float* volume = buffer.data();
  // Widened from the float 0.6F, and d below is worked out in float, as the drawing code does.
  // Starting from the double 0.6 could upset the exact comparison.
  const double sigma = 0.6F;
  const float d = 3 * 0.6F;
  for (int k = 0; k < kBodyKeypoints; ++k) {
    for (int t = 0; t < T; ++t) {
      const auto [x, y, c] = (*frames)[t][k];
      for (int r = 0; r < S; ++r) {
        for (int col = 0; col < S; ++col) {
          const bool inside = c >= 0.0001F && col >= std::max(0.0, std::trunc(x - d)) &&
                              col < std::trunc(x + d) + 1 && r >= std::max(0.0, std::trunc(y - d)) &&
                              r < std::trunc(y + d) + 1;
          const float expected =
              inside ? static_cast<float>(
                           std::exp(-((col - x) * (col - x) + (r - y) * (r - y)) * 0.5 /
                                    (sigma * sigma)) *
                           c)
                     : 0.0F;
          ASSERT_EQ(volume[((k * T + t) * S + r) * S + col], expected)
              << k << " " << t << " " << r << " " << col;
        }
      }
    }
  }
}

TEST(HarPoseC3DModule, KeypointsInputInsteadOfTheWindow) {
  Zoo zoo;
  HarPoseC3DModule module(zoo.config());
  const SharedSkeletonWindow frames = window(24, 0.9);
  Context list({});
  // Writes the same skeletons as maps from name to point. Coordinates stay fractions because
  // compact_pose scales both sources alike.
  for (const Skeleton& s : *frames) {
    Context f;
    for (const auto& [name, index] : LABEL_MAP()) {
      f[name]["proj"] = Context{Context(s[index][0]), Context(s[index][1])};
      f[name]["confidence"] = s[index][2];
    }
    list.push_back(std::move(f));
  }
  Context tree = windows({window(24, 0.9)});
  Context& person = tree["persons"][0L];
  // compact_pose prefers this entry when it is present, so the keypoints would not be read unless
  // it is removed.
  person.erase("_apx_skeletons");
  person["keypoints"] = list;
  Context reference = windows({window(24, 0.9)});
  module(tree);
  module(reference);
  EXPECT_EQ(tree.at("persons")[0L].at("action_scores"),
            reference.at("persons")[0L].at("action_scores"));

  struct Bad {
    std::function<void(Context&)> spoil;
    const std::type_info& type;
    const char* why;
  };
  // An unknown name fails in the label map lookup and a 25th frame in frames.at. The confidence
  // must be stored as a double, since the getter does not convert an integer.
  const Bad bad[] = {
      {[](Context& k) { k[0L] = 1.0; }, typeid(std::runtime_error), "a frame not a map"},
      {[](Context& k) { k[0L]["tail"] = k[0L]["nose"]; }, typeid(std::out_of_range), "unknown name"},
      {[](Context& k) { k[0L]["nose"]["confidence"] = 1L; }, typeid(std::runtime_error),
       "an integer confidence"},
      {[](Context& k) { k.push_back(k[0L]); }, typeid(std::out_of_range), "25 frames"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.why);
    Context spoilt = windows({window(24, 0.9)});
    Context& p = spoilt["persons"][0L];
    p.erase("_apx_skeletons");
    Context keypoints = list;
    b.spoil(keypoints);
    p["keypoints"] = std::move(keypoints);
    try {
      module(spoilt);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      // typeid on the caught reference gives the thrown object's own type, so a class derived from
      // the expected one would fail as well.
      EXPECT_EQ(typeid(e), b.type) << e.what();
    }
  }
}

}  // namespace har_posec3d_test
}  // namespace vud::modules

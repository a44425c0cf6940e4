/*
 * Runs the fitters through FitterModule on small networks with known output, and checks the square
 * crop, the geometry functions and the converted face mesh network directly. A typical test builds
 * a module from settings, makes a frame with pictureData or frameWithFace, calls the module on it
 * and reads the points back with proj. Expected numbers come from ".expected.bin" files, read by
 * floats, or from arithmetic in the test. Refusals are compared by code or by message text, so
 * rewording an error in the fitter needs a change here too. The two tests of the real face mesh
 * network skip themselves when its file is absent.
 */
#include "vud/modules/fitter_module.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vud/data/face_crop.h"
#include "vud/inference/onnxruntime_session.h"
#include "vud/modules/base_estimation_inference.h"
#include "vud/modules/fitter_geometry.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/face_reference.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace fitter_module_test {

using vud::data::context::v2::Context;
using vud::testing::modelPath;
using vud::testing::pictureData;
using vud::testing::rassertOf;
using vud::testing::readBytes;
using vud::testing::runtimeErrorOf;

// Equals kFitterBatchOutputCode, which is local to the fitter's source and cannot be included from
// here.
constexpr std::uint32_t kBatchOutputCode = 0xcb64809c;

// Entries of `extra` win over the plain settings of the same name. The default Context() is no
// object and adds nothing.
Context settings(const std::string& model, const Context& extra = Context()) {
  Context config = vud::testing::plainModelSettings(model);
  if (extra.isObject()) {
    for (const auto& [key, value] : extra.items()) config[key] = value;
  }
  return config;
}

// Takes the file as raw floats in the machine's own byte order; bytes after the last whole float
// are ignored.
std::vector<float> floats(const std::string& file) {
  const std::vector<char> bytes = readBytes(modelPath(file));
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

Context box(double x1, double y1, double x2, double y2) {
  Context corners({});
  for (double v : {x1, y1, x2, y2}) corners.push_back(v);
  return corners;
}

// A frame with one face object of the given box (fractions).
Context frameWithFace(const cv::Mat& picture, const Context& bbox) {
  Context data = pictureData(picture);
  data["objects"].push_back(Context{{"class", "face"}, {"bbox", bbox}});
  return data;
}

// Axis 2, the depth, exists for "mesh" points only; "tddfa" points hold x and y.
double proj(const Context& points, long k, long axis) {
  return points.at(k).at("proj").at(axis).get<double>();
}

TEST(FitterModule, ChoosesItsFitterByModelVersion) {
  struct Case {
    const char* model;
    Context extra;
    std::string error;  // "" when built
    const char* fitterType;
  };
  // The first row has no version and so takes the default of 1. Versions 0 and 4 lie just outside
  // the valid range, and 2^32 + 1 has the value 1 in its low 32 bits, so it would pass as the mesh
  // fitter if it were narrowed before the check.
  const Case cases[] = {
      {"mesh_values.onnx", Context(), "", "mesh"},
      {"mesh_values.onnx", Context{{"model_version", std::int64_t{1}}}, "", "mesh"},
      {"tddfa_identity.model", Context{{"model_version", std::int64_t{2}}}, "", "tddfa"},
      {"mesh_values.onnx", Context{{"model_version", std::int64_t{0}}}, "not supported version",
       nullptr},
      {"fda_front.onnx", Context{{"model_version", std::int64_t{3}}}, "", "fda"},
      {"mesh_values.onnx", Context{{"model_version", std::int64_t{4}}}, "not supported version",
       nullptr},
      {"mesh_values.onnx", Context{{"model_version", std::int64_t{(1LL << 32) + 1}}},
       "not supported version", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vud::testing::show(c.extra));
    std::unique_ptr<FitterModule> fitter;
    EXPECT_EQ(runtimeErrorOf(
                  [&] { fitter = std::make_unique<FitterModule>(settings(c.model, c.extra)); }),
              c.error);
    // A refused version leaves the pointer null. The loop goes on to the next row, so the null
    // fitterType of such a row is not read.
    if (!fitter) continue;
    Context data = pictureData(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(90)));
    (*fitter)(data);
    EXPECT_EQ(data["objects"][0]["keypoints"]["fitter_type"].get<std::string>(), c.fitterType);
  }
  // The module reads any integer type; the network part wants int64.
  const std::string mismatch = runtimeErrorOf([] {
    FitterModule m(settings("mesh_values.onnx", Context{{"model_version", 1}}));
  });
  EXPECT_NE(mismatch.find("Context type mismatch"), std::string::npos) << mismatch;
}

TEST(FitterModule, EmptyObjectsRunNothingAndNoObjectsFitTheWholeFrame) {
  FitterModule fitter(settings("mesh_values.onnx"));
  Context empty = pictureData(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(90)));
  // A list that is present but empty means that no face was found, unlike a missing list, which
  // asks for a fit on the whole frame.
  empty["objects"] = Context({});
  fitter(empty);
  EXPECT_EQ(empty["objects"].size(), 0u);
  // The position of the current object must not appear either, since no object was visited.
  EXPECT_EQ(empty.findMember("objects@current_id"), nullptr);

  // The frame is not square, which must not matter: the fractions of a whole-frame fit depend on
  // the network's side alone.
  Context whole = pictureData(cv::Mat(48, 80, CV_8UC3, cv::Scalar::all(90)));
  fitter(whole);
  ASSERT_EQ(whole["objects"].size(), 1u);
  const Context& face = whole["objects"][0];
  EXPECT_EQ(face["id"].get<std::int64_t>(), 0);
  EXPECT_EQ(face["class"].get<std::string>(), "face");
  const std::vector<float> values = floats("mesh_values.expected.bin");
  const Context& points = face["keypoints"]["points"];
  ASSERT_EQ(points.size(), values.size() / 3);
  for (long k = 0; k < static_cast<long>(points.size()); ++k) {
    for (long a = 0; a < 3; ++a) {
      // The box is [0, 0, 1, 1], so the mapping is 0 + v / 64 * 1 and adds no rounding; hence the
      // comparison without a chosen tolerance.
      EXPECT_DOUBLE_EQ(proj(points, k, a), values[3 * k + a] / 64.0f) << k << " " << a;
    }
  }
}

TEST(MeshFitter, MapsTheNetworkPointsThroughTheBoxAndReplacesThemOnASecondFit) {
  FitterModule fitter(settings("mesh_values.onnx"));
  Context data =
      frameWithFace(cv::Mat(100, 160, CV_8UC3, cv::Scalar::all(90)), box(0.25, 0.25, 0.75, 0.75));
  const std::vector<float> values = floats("mesh_values.expected.bin");
  // The second round meets the record of the first. Appending instead of replacing would give 936
  // points and fail the count of 468.
  for (int fit = 0; fit < 2; ++fit) {
    SCOPED_TRACE(fit);
    fitter(data);
    const Context& keypoints = data["objects"][0]["keypoints"];
    EXPECT_EQ(keypoints["fitter_type"].get<std::string>(), "mesh");
    const Context& points = keypoints["points"];
    ASSERT_EQ(points.size(), 468u);
    // Network point 0 is (S/2, S/2, S).
    EXPECT_EQ(points[0]["proj"], (Context{0.5, 0.5, 1.0}));
    for (long k = 0; k < 468; ++k) {
      // The box starts at 0.25 and is 0.5 wide and high, so a network value of 16 on a side of 64
      // lands at 0.25 + 0.25 * 0.5 = 0.375.
      EXPECT_NEAR(proj(points, k, 0), 0.25 + values[3 * k] / 64.0 * 0.5, 1e-7);
      EXPECT_NEAR(proj(points, k, 1), 0.25 + values[3 * k + 1] / 64.0 * 0.5, 1e-7);
    }
    // The named points keep two coordinates, although the mesh points they are made beside have
    // three.
    for (const std::string& name : vud::utils::recognizer_utils::fda_string_mapping()) {
      EXPECT_EQ(keypoints[name]["proj"].size(), 2u) << name;
    }
  }
}

TEST(MeshFitter, FeedsTheCropUnnormalisedAndRefusesABatchOutput) {
  // The echo network gives back its first 1404 input values.
  FitterModule echo(settings("mesh_echo.onnx"));
  // One grey value everywhere makes the result independent of resizing and channel order: 51 / 255
  // = 0.2 at each input position.
  Context data = pictureData(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(51)));
  echo(data);
  const Context& points = data["objects"][0]["keypoints"]["points"];
  ASSERT_EQ(points.size(), 468u);
  // The echoed 0.2 is read as a pixel position on an input of side 32, so each coordinate becomes
  // 0.2 / 32 = 0.00625.
  const double expected = 0.2f / 32.0f;
  for (long k = 0; k < 468; ++k) {
    for (long a = 0; a < 3; ++a) EXPECT_NEAR(proj(points, k, a), expected, 1e-9);
  }

  FitterModule batch(settings("mesh_batch2.onnx"));
  Context face = frameWithFace(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(90)), box(0, 0, 1, 1));
  EXPECT_EQ(rassertOf([&] { batch(face); }).first, kBatchOutputCode);
  // The output is refused before the object is chosen, so the face has no partial record.
  EXPECT_EQ(face["objects"][0].findMember("keypoints"), nullptr);
}

// The enlarged square of crop kind 2, for a box in pixels of a 640 x 480
// frame: its corners in pixels and its "roi_bbox".
TEST(TDDFAFitter, CutsTheEnlargedSquareWithAZeroBandOutsideTheFrame) {
  struct Case {
    double x1, y1, x2, y2;  // pixels
    int sx, sy, ex, ey;     // the square's corners
  };
  const Case cases[] = {
      // old 100, centre (150, 164), size 158, half 79.
      {100, 100, 200, 200, 71, 85, 229, 243},
      // Corners (-29, -15) - (129, 143): a zero band left and top.
      {0, 0, 100, 100, -29, -15, 129, 143},
      // Mean side 99.4: size 157, half 78; centre x 150, so 156 wide.
      {100.3, 100, 199.7, 199.4, 72, 86, 228, 242},
  };
  cv::Mat frame8(480, 640, CV_8UC3);
  // The values run from 1 to 255, since the upper bound is exclusive. With no zero in the frame, a
  // zero in the crop can only come from the band outside it.
  cv::randu(frame8, cv::Scalar::all(1), cv::Scalar::all(256));
  cv::Mat frame32;
  frame8.convertTo(frame32, CV_32F, 1.0 / 255);
  for (const cv::Mat& frame : {frame8, frame32}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.x1 << ", " << c.y1 << " depth " << frame.depth());
      Context work = frameWithFace(frame, box(c.x1 / 640, c.y1 / 480, c.x2 / 640, c.y2 / 480));
      // The crop is called here without the module, so the test itself has to say which object is
      // current.
      work["objects@current_id"] = 0;
      cv::Mat crop;
      // The second call finds the "roi_bbox" of the first. The picture is decoded again because
      // cropObject replaces `crop` with the cut square.
      for (int call = 0; call < 2; ++call) {
        crop = estimation_detail::decodeImage(work);
        estimation_detail::cropObject(TypeCrop::ROI_SQUARE, crop, work);
      }
      const Context& roi = work["objects"][0]["roi_bbox"];
      ASSERT_EQ(roi.size(), 4u);  // replaced, not appended
      const double cx = (c.x1 + c.x2) / 2;
      // This is an integer division, exact here because the widths in the table (158, 158 and 156)
      // are even.
      const double half = (c.ex - c.sx) / 2;
      EXPECT_NEAR(roi[0].get<double>(), (cx - half) / 640, 1e-12);
      EXPECT_NEAR(roi[2].get<double>(), (cx + half) / 640, 1e-12);
      ASSERT_EQ(crop.type(), frame.type());
      ASSERT_EQ(crop.size(), cv::Size(c.ex - c.sx, c.ey - c.sy));
      cv::Mat expected = cv::Mat::zeros(crop.size(), frame.type());
      const cv::Rect square(c.sx, c.sy, c.ex - c.sx, c.ey - c.sy);
      const cv::Rect inside = square & cv::Rect(0, 0, 640, 480);
      // Moves the visible part into the crop's own coordinates. For the square at (-29, -15) it is
      // 129 x 143 pixels and lands at (29, 15); the rest stays zero.
      frame(inside).copyTo(expected(inside - square.tl()));
      // The pixels must be copied unchanged in both depths, so no difference at all is allowed.
      EXPECT_EQ(cv::norm(crop, expected, cv::NORM_INF), 0.0);
    }
  }
  // The first row's square in full.
  Context work = frameWithFace(frame8, box(100.0 / 640, 100.0 / 480, 200.0 / 640, 200.0 / 480));
  work["objects@current_id"] = 0;
  cv::Mat crop = estimation_detail::decodeImage(work);
  estimation_detail::cropObject(TypeCrop::ROI_SQUARE, crop, work);
  // The loop above checks the x corners only. Here all four are compared, without tolerance.
  EXPECT_EQ(work["objects"][0]["roi_bbox"], box(71.0 / 640, 85.0 / 480, 229.0 / 640, 243.0 / 480));
}

struct Expected {
  std::vector<float> points;  // 68 x (x, y), fractions of a whole-frame fit
  float yaw, pitch, roll;
};

// The file holds 68 pairs of x and y, which are 136 floats, and then yaw, pitch and roll at
// positions 136 to 138.
Expected expectedFit(const std::string& name) {
  const std::vector<float> v = floats(name + ".expected.bin");
  EXPECT_EQ(v.size(), 68u * 2 + 3);
  return {std::vector<float>(v.begin(), v.begin() + 136), v[136], v[137], v[138]};
}

TEST(TDDFAFitter, LandmarksAndPoseMatchTheFaceModelArithmetic) {
  const Context v2{{"model_version", std::int64_t{2}}};
  struct Case {
    const char* name;
    double yaw;
  };
  for (const Case& c : {Case{"tddfa_identity", 0.0}, Case{"tddfa_yaw30", 30.0}}) {
    SCOPED_TRACE(c.name);
    const Expected expected = expectedFit(c.name);
    // Checks the reference file against the angle its model is named for, so that a wrong file
    // shows up here and is not taken for an error of the fitter.
    EXPECT_NEAR(expected.yaw, c.yaw, 1e-4);
    FitterModule fitter(settings(std::string(c.name) + ".model", v2));

    // Without "objects" there is no box and no square, so the points are compared directly with
    // the fractions in the reference file.
    Context whole = pictureData(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(90)));
    fitter(whole);
    const Context& face = whole["objects"][0];
    EXPECT_EQ(face["id"].get<std::int64_t>(), 0);
    EXPECT_EQ(face["keypoints"]["fitter_type"].get<std::string>(), "tddfa");
    // No square was cut, and its absence is what makes the fitter divide by the network's side
    // alone.
    EXPECT_EQ(face.findMember("roi_bbox"), nullptr);
    const Context& points = face["keypoints"]["points"];
    ASSERT_EQ(points.size(), 68u);
    for (long k = 0; k < 68; ++k) {
      EXPECT_NEAR(proj(points, k, 0), expected.points[2 * k], 1e-5) << k;
      EXPECT_NEAR(proj(points, k, 1), expected.points[2 * k + 1], 1e-5) << k;
    }
    EXPECT_NEAR(face["pose"]["yaw"].get<double>(), c.yaw, 1e-4);
    EXPECT_NEAR(face["pose"]["pitch"].get<double>(), 0.0, 1e-4);
    EXPECT_NEAR(face["pose"]["roll"].get<double>(), 0.0, 1e-4);
    EXPECT_EQ(face["keypoints"]["left_eye"]["proj"].size(), 2u);

    // Through the square of a 100 x 100 box in 640 x 480, fitted twice.
    Context data = frameWithFace(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(90)),
                                 box(100.0 / 640, 100.0 / 480, 200.0 / 640, 200.0 / 480));
    // The second fit starts from an object that already has "keypoints", "pose" and "roi_bbox";
    // the checks below would show a result that builds on the old one.
    fitter(data);
    fitter(data);
    const Context& object = data["objects"][0];
    ASSERT_EQ(object["roi_bbox"].size(), 4u);
    const Context& framed = object["keypoints"]["points"];
    ASSERT_EQ(framed.size(), 68u);
    for (long k = 0; k < 68; ++k) {
      // The square for this box begins at (71, 85) and is 158 pixels wide, as in the first row of
      // the crop test. A landmark at 0.5 of the input therefore lies at x = (71 + 79) / 640 =
      // 0.234375.
      EXPECT_NEAR(proj(framed, k, 0), (71 + 158 * expected.points[2 * k]) / 640, 1e-5) << k;
      EXPECT_NEAR(proj(framed, k, 1), (85 + 158 * expected.points[2 * k + 1]) / 480, 1e-5) << k;
    }
    // The angles come from the rotation alone, so placing the face elsewhere in the frame must not
    // change them.
    EXPECT_NEAR(object["pose"]["yaw"].get<double>(), c.yaw, 1e-4);
  }
}

TEST(TDDFAFitter, RefusesABatchOutputBeforeWritingLandmarks) {
  FitterModule fitter(settings("tddfa_batch2.model", Context{{"model_version", std::int64_t{2}}}));
  Context data =
      frameWithFace(cv::Mat(120, 120, CV_8UC3, cv::Scalar::all(90)), box(0.25, 0.25, 0.75, 0.75));
  EXPECT_EQ(rassertOf([&] { fitter(data); }).first, kBatchOutputCode);
  const Context& object = data["objects"][0];
  EXPECT_EQ(object.findMember("keypoints"), nullptr);
  EXPECT_EQ(object.findMember("pose"), nullptr);
  // The same refusal for a frame without objects: the list is created only after a face has been
  // filled, so it must still be missing.
  Context whole = pictureData(cv::Mat(120, 120, CV_8UC3, cv::Scalar::all(90)));
  EXPECT_EQ(rassertOf([&] { fitter(whole); }).first, kBatchOutputCode);
  EXPECT_EQ(whole.findMember("objects"), nullptr);
}

TEST(TDDFAFitter, RefusesModelFilesWithoutSoundTables) {
  struct Case {
    Context config;
    const char* error;
  };
  const Context v2{{"model_version", std::int64_t{2}}};
  // This row needs its own model file and back-end. It must fail for want of a kept model file,
  // before any table is read.
  Context accelerator;
  accelerator["backend"] = std::string("Sophgo");
  accelerator["model_path"] = modelPath("tddfa_identity.accmodel");
  accelerator["model_version"] = std::int64_t{2};
  // The sizes are just off the limits: 248 bytes are the 62 scale floats, a full shape basis takes
  // 204 * 40 * 4 = 32640 bytes, so 32638 is two short, and the scale and mean tables lack one
  // float each.
  const Case cases[] = {
      {settings("tddfa_cut.model", v2),
       "the landmark fitter's model file: block 4 (parameter scale) of 248 bytes runs past the "
       "end of the file"},
      {settings("tddfa_odd_length.model", v2),
       "the landmark fitter's model file: block 2 (shape basis): its length 32638 is not a "
       "multiple of 4"},
      {settings("tddfa_short_scale.model", v2),
       "the landmark fitter's model file: block 4 (parameter scale) holds 61 floats, 62 needed"},
      {settings("tddfa_short_mean.model", v2),
       "the landmark fitter's model file: block 1 (mean shape) holds 203 floats, 204 needed"},
      {settings("tddfa_identity.onnx", v2),
       "the landmark fitter's model file carries no tables behind its network"},
      {accelerator,
       "the landmark fitter reads its face model from the model file, which the Sophgo back-end "
       "does not keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The tables are checked in the constructor, so a bad file is reported before any frame is
    // seen.
    EXPECT_EQ(runtimeErrorOf([&] { FitterModule m(c.config); }), c.error);
  }
}

TEST(TDDFAFitter, FloatFrameGivesThePointsOfItsEightBitOriginal) {
  // The network's parameters follow the mean of each input plane.
  FitterModule fitter(settings("tddfa_pixels.model", Context{{"model_version", std::int64_t{2}}}));
  cv::Mat frame8(240, 320, CV_8UC3);
  for (int y = 0; y < frame8.rows; ++y) {
    for (int x = 0; x < frame8.cols; ++x) {
      // The ramps stay within 8 bits: at most 159 in blue and 239 in green, and between 69 and 255
      // in red.
      frame8.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x / 2), static_cast<uchar>(y),
                                             static_cast<uchar>(255 - (x + y) / 3));
    }
  }
  // What the network sees of an 8-bit value v is (v - 127.5) / 128.
  cv::Mat frame32;
  // The fitter does not scale a float image, so this frame has to carry the network's scale and
  // shift already.
  frame8.convertTo(frame32, CV_32F, 0.0078125, -0.99609375);
  // The box is 64 x 60 pixels and its enlarged square still lies inside the frame. A zero band
  // would spoil the comparison: from the 8-bit frame the network would see -0.996 there, from the
  // float frame 0.
  const Context face = box(0.4, 0.3, 0.6, 0.55);
  Context data8 = frameWithFace(frame8, face);
  Context data32 = frameWithFace(frame32, face);
  fitter(data8);
  fitter(data32);
  const Context& points8 = data8["objects"][0]["keypoints"]["points"];
  const Context& points32 = data32["objects"][0]["keypoints"]["points"];
  ASSERT_EQ(points8.size(), 68u);
  ASSERT_EQ(points32.size(), 68u);
  for (long k = 0; k < 68; ++k) {
    EXPECT_NEAR(proj(points32, k, 0), proj(points8, k, 0), 1e-4) << k;
    EXPECT_NEAR(proj(points32, k, 1), proj(points8, k, 1), 1e-4) << k;
  }
  // A dark frame moves the points: the network does look at the pixels.
  Context dark = frameWithFace(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(0)), face);
  fitter(dark);
  EXPECT_GT(std::abs(proj(dark["objects"][0]["keypoints"]["points"], 0, 0) - proj(points8, 0, 0)),
            1e-3);
}

TEST(FitterGeometry, RotationMatrixAnglesAndBufferReads) {
  const double a = 30 * CV_PI / 180;
  const cv::Matx33f ry(static_cast<float>(std::cos(a)), 0, static_cast<float>(std::sin(a)), 0, 1, 0,
                       -static_cast<float>(std::sin(a)), 0, static_cast<float>(std::cos(a)));
  // Doubling the matrix checks that the scale is removed: the result has to be the unscaled
  // rotation again.
  const cv::Mat scaled = cv::Mat(ry) * 2;
  const cv::Mat rotation = getRotationMatrix(scaled);
  ASSERT_EQ(rotation.size(), cv::Size(3, 3));
  EXPECT_LT(cv::norm(rotation, cv::Mat(ry), cv::NORM_INF), 1e-6);
  // The angles start at -1, a value none of the checks accept, so an output left unwritten is
  // noticed.
  float yaw = -1, pitch = -1, roll = -1;
  matrix2Angle(rotation, yaw, pitch, roll);
  EXPECT_NEAR(yaw, 30, 1e-4);
  EXPECT_NEAR(pitch, 0, 1e-5);
  EXPECT_NEAR(roll, 0, 1e-5);
  matrix2Angle(cv::Mat::eye(3, 3, CV_32F), yaw, pitch, roll);
  EXPECT_EQ(yaw, 0.0f);
  EXPECT_EQ(pitch, 0.0f);  // -0 allowed
  EXPECT_EQ(roll, 0.0f);

  // The number starts at offset 1, an unaligned position, with its lowest byte first. The 0xff on
  // either side would show up in the result if the read were off by one byte.
  const unsigned char bytes[] = {0xff, 0x78, 0x56, 0x34, 0x12, 0xff};
  EXPECT_EQ(getIntFromBuffer(bytes, 1), 0x12345678);
  cv::Mat r, t, shape, expression;
  // One value fewer than the 62 parameters must already be refused.
  EXPECT_THROW(parseParam(std::vector<float>(61), r, t, shape, expression), std::invalid_argument);
}

// The face mesh network of the face attribute package, converted to ONNX at
// build time; absent when scripts/setup.sh has not fetched the package.
bool haveRealMesh() { return std::ifstream(modelPath("facemesh_human.onnx")).good(); }

TEST(MeshFitter, ConvertedNetworkKeepsTheOriginalArithmetic) {
  if (!haveRealMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
  std::vector<char> model = readBytes(modelPath("facemesh_human.onnx"));
  // Runs the session without the fitter, so a difference here points to the converted network and
  // not to the crop or the mapping.
  vud::inference::OnnxRuntimeInferenceSession session(vud::testing::ortSettings(model));
  EXPECT_EQ(session.getInputShapes(), (std::vector<vud::inference::Shape>{{1, 3, 192, 192}}));
  std::vector<float> input = floats("facemesh_human.input.bin");
  ASSERT_EQ(input.size(), 3u * 192 * 192);
  const std::shared_ptr<unsigned char> output = session.infer({input.data()});
  EXPECT_EQ(session.getOutputShapes(), (std::vector<vud::inference::Shape>{{1, 1404}, {1, 1}}));
  const std::vector<float> expected = floats("facemesh_human.expected.bin");
  ASSERT_EQ(expected.size(), 1404u);
  // The first output, 468 points of 3 floats, is read from the start of the buffer; the single
  // value of the second output is not compared.
  const auto* points = reinterpret_cast<const float*>(output.get());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(points[i], expected[i], 1e-3) << i;
}

TEST(MeshFitter, AstronautLandmarksLieOnHerFace) {
  if (!haveRealMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
  const cv::Mat picture = cv::imread(vud::testing::uldModelPath("astronaut.png"));
  ASSERT_EQ(picture.size(), cv::Size(512, 512));
  // The face detector's box, (179, 63) - (269, 173), enlarged to a square
  // 1.5 times its height about its centre.
  const cv::Rect face(179, 63, 90, 110);
  // With a height of 110 this is 82.5 and the centre is (224, 118), so the square runs from
  // (141.5, 35.5) to (306.5, 200.5), inside the 512 x 512 picture.
  const double half = 1.5 * face.height / 2;
  const cv::Point2d centre(face.x + face.width / 2.0, face.y + face.height / 2.0);
  const cv::Rect2d square(centre.x - half, centre.y - half, 2 * half, 2 * half);
  FitterModule fitter(settings("facemesh_human.onnx"));
  Context data = frameWithFace(
      picture, box(square.x / 512, square.y / 512, square.br().x / 512, square.br().y / 512));
  fitter(data);
  const Context& keypoints = data["objects"][0]["keypoints"];
  const Context& points = keypoints["points"];
  ASSERT_EQ(points.size(), 468u);
  for (long k = 0; k < 468; ++k) {
    // The points are fractions of the whole picture, so multiplying by its side gives pixels in
    // the coordinates of `square`.
    const cv::Point2d p(proj(points, k, 0) * 512, proj(points, k, 1) * 512);
    EXPECT_TRUE(square.contains(p)) << k << ": " << p;
  }

  const auto named = [&](const char* name) {
    const Context& p = keypoints[name]["proj"];
    return cv::Point2d(p[0].get<double>() * 512, p[1].get<double>() * 512);
  };
  // The eye rectangles come from a separate detector, which gives a check that does not rest on
  // the mesh itself. It may return more than two.
  const std::vector<cv::Rect> eyes = vud::testing::cascadeEyes(picture, face);
  ASSERT_GE(eyes.size(), 2u);
  int left = 0, right = 0;
  for (const cv::Rect& eye : eyes) {
    const bool hasLeft = cv::Rect2d(eye).contains(named("left_eye"));
    const bool hasRight = cv::Rect2d(eye).contains(named("right_eye"));
    // A rectangle wide enough to hold both eyes would prove nothing about either of them.
    EXPECT_FALSE(hasLeft && hasRight) << eye;
    left += hasLeft;
    right += hasRight;
  }
  // Extra rectangles elsewhere do no harm, but each named eye has to lie in exactly one.
  EXPECT_EQ(left, 1) << named("left_eye");
  EXPECT_EQ(right, 1) << named("right_eye");
  // y grows downwards, so the mouth must have a larger y than the eyes and a smaller one than the
  // chin.
  EXPECT_GT(named("mouth").y, named("left_eye").y);
  EXPECT_GT(named("mouth").y, named("right_eye").y);
  EXPECT_LT(named("mouth").y, named("chin").y);
}

}  // namespace fitter_module_test
}  // namespace vud::modules

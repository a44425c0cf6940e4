// The camera calibrator as a user of the engine reaches it: made by the
// service, called through the filled entry table, fed drawn calibration
// pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "api/api_object.h"
#include "api/convert_errors.h"
#include "calibration_views.h"
#include "deze/dll_handle.h"
#include "service_entries_test.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::calibrator_entries_test {

using engine_testing::takeError;
namespace views = engine_testing::calibration;

// Picture format numbers as the entries take them. The loop over the views, inFormat and the
// undistort calls must agree on them, because an entry gets a bare data pointer and this number.
constexpr int kGray = 0, kBgr = 2, kNv21 = 3;
// Marks a float the engine has not written. It is negative, so no point inside a picture can equal
// it, and -7 is exact in a float, so comparing with == is reliable.
constexpr float kUntouched = -7.f;

// Builds the code and full message expected of a failed check, to compare with what takeError
// returns. A null text drops the bracketed hint. The code goes with the check and wrap with the
// entry: both undistort failures below share 0xc698cbb7 but differ in code.
std::pair<uint32_t, std::string> checkError(const std::string& expression, const char* text,
                                            uint32_t code, uint32_t wrap) {
  const std::string hint = text ? std::string(" (") + text + " )" : "";
  return {code, "Assertion '" + expression + "' failed" + hint + ", error code: " +
                    vud::utils::rassert::codeText(code) + "." + detail::wrapEnding(wrap)};
}

// Write callback: stream is the vector given to the save entry. It appends, so a record written in
// several pieces arrives in call order.
void collect(void* stream, const void* data, size_t size) {
  auto& bytes = *static_cast<std::vector<unsigned char>*>(stream);
  const auto* p = static_cast<const unsigned char*>(data);
  bytes.insert(bytes.end(), p, p + size);
}

// A byte record with a read position. Building one from a vector copies the bytes, so a test can
// alter its record without touching the saved one.
struct Source {
  std::vector<unsigned char> bytes;
  size_t at = 0;
};

// Read callback, the counterpart of collect. Past the end it copies just what is left and leaves
// the rest of data as it was; with no return value, the shortfall is not reported.
void supply(void* stream, void* data, size_t size) {
  auto& source = *static_cast<Source*>(stream);
  // Since at grows by no more than what remains, it cannot pass bytes.size() and this unsigned
  // subtraction cannot wrap.
  const size_t n = std::min(size, source.bytes.size() - source.at);
  // Skipping an empty copy matters because an empty vector's data() may be null, which memcpy does
  // not permit even for zero bytes.
  if (n > 0) std::memcpy(data, source.bytes.data() + source.at, n);
  source.at += n;
}

// The picture in a format the engine takes, with its pixels.
cv::Mat inFormat(const cv::Mat& bgr, int format) {
  switch (format) {
    case kGray:
      return views::toGray(bgr);
    case kNv21:
      return views::toNv21(bgr);
    default:
      // This Mat shares its pixels with the argument, so callers must treat the result as
      // read-only.
      return bgr;
  }
}

class CalibratorEntries : public engine_testing::ServiceEntriesTest {
 protected:
  void* create() {
    void* e = nullptr;
    void* calibrator = t_->RorurudAreravo_createCameraCalibrator(service_, &e);
    // The expectation does not stop the test, so a failed creation still returns its pointer; a
    // caller that depends on it has to check for null.
    EXPECT_EQ(takeError(e).second, "");
    made_.push_back(calibrator);
    return calibrator;
  }

  // pattern_found, view_accepted and the error; `out` takes the points.
  struct Added {
    int found;
    int accepted;
    std::pair<uint32_t, std::string> error;
  };
  // The entry gets no length for out, so the caller must size it for the pattern: two floats a
  // point, 108 for 9 by 6.
  Added add(void* calibrator, const cv::Mat& bgr, int format, std::vector<float>& out) {
    // Kept in a local so that converted pixels outlive the call that reads image.data.
    const cv::Mat image = inFormat(bgr, format);
    // Both flags start at -1, which tells an entry that wrote nothing from one that answered 0.
    Added added{-1, -1, {}};
    void* e = nullptr;
    // Width and height come from the BGR picture, not from image: NV21 keeps chroma rows below the
    // luma, so its buffer has more rows than the picture.
    t_->CameraCalibrator_addImage(calibrator, image.data, bgr.cols, bgr.rows, format, &added.found,
                                  &added.accepted, out.data(), &e);
    added.error = takeError(e);
    return added;
  }

  std::vector<unsigned char> save(void* calibrator) {
    std::vector<unsigned char> bytes;
    void* e = nullptr;
    t_->CameraCalibrator_saveCameraParameters(calibrator, &bytes, collect, &e);
    EXPECT_EQ(takeError(e).second, "");
    return bytes;
  }

  // Takes rows apart from the image for the same reason: an NV21 Mat is taller than its picture.
  // The pixels come back together with the error, so failing calls can be checked too.
  std::pair<std::vector<unsigned char>, std::pair<uint32_t, std::string>> undistort(
      void* calibrator, const cv::Mat& image, int format, int rows) {
    // The output is as large as the input, 1280 * 720 * 3 bytes for a BGR view.
    std::vector<unsigned char> result(image.total() * image.elemSize(), 0);
    void* e = nullptr;
    t_->CameraCalibrator_undistort(calibrator, image.data, image.cols, rows, format, 0.f,
                                   result.data(), &e);
    return {result, takeError(e)};
  }
};

TEST_F(CalibratorEntries, OneCalibrationSession) {
  const auto& all = views::views(views::Pattern::kChessboard);
  void* first = create();
  ASSERT_NE(first, nullptr);
  std::vector<float> points(108, kUntouched);

  // Nothing runs before initCalibration.
  {
    const Added added = add(first, all[0].bgr, kBgr, points);
    EXPECT_EQ(added.error,
              checkError("_calibrator", "CameraCalibrator::addImage called without initCalibration",
                         0x96bdc14a, 0xe7d37f78));
    void* e = nullptr;
    // The entries that return a float answer -1 on failure, while getTip answers 0, the same as
    // when it finds no tip; there the error tells the two apart.
    EXPECT_EQ(t_->CameraCalibrator_getPatternSpaceCoverProgress(first, &e), -1.f);
    EXPECT_EQ(takeError(e), checkError("_calibrator",
                                       "CameraCalibrator::getPatternSpaceCoverProgress called "
                                       "without initCalibration",
                                       0x6d9a4756, 0xb085792e));
    EXPECT_EQ(t_->CameraCalibrator_getTip(first, points.data(), &e), 0);
    EXPECT_EQ(takeError(e),
              checkError("_calibrator", "CameraCalibrator::getTip called without initCalibration",
                         0xacff41b7, 0xf3be4705));
    EXPECT_EQ(t_->CameraCalibrator_calibrate(first, -1, &e), -1.f);
    EXPECT_EQ(takeError(e), checkError("_calibrator",
                                       "CameraCalibrator::calibrate called without initCalibration",
                                       0xa103fafb, 0x3781cfb6));
    std::vector<unsigned char> bytes;
    // Called directly because the save helper expects success.
    t_->CameraCalibrator_saveCameraParameters(first, &bytes, collect, &e);
    EXPECT_EQ(takeError(e), checkError("!_camera_parameters.empty",
                                       "CameraCalibrator::saveCameraParameters called with "
                                       "uninitialized camera parameters",
                                       0xf9207ec8, 0xc317683a));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(undistort(first, all[0].bgr, kBgr, 720).second,
              checkError("!_camera_parameters.empty",
                         "CameraCalibrator::undistort called with uninitialized camera parameters",
                         0xdb7a4a17, 0xc698cbb7));
    // Both addImage and getTip were handed this buffer, so this shows that neither wrote points
    // before failing.
    EXPECT_TRUE(std::all_of(points.begin(), points.end(), [](float v) { return v == kUntouched; }));
  }

  void* e = nullptr;
  // Type 0 is the chessboard, here 9 by 6: 54 points, hence 108 floats.
  t_->CameraCalibrator_initCalibration(first, 1280, 720, 0, 9, 6, 0, 0, 0, 0, &e);
  ASSERT_EQ(takeError(e).second, "");

  // The views in turn as BGR, grey and NV21; their poses are distinct.
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    const int format = std::vector<int>{kBgr, kGray, kNv21}[i % 3];
    // Refilled for each view, so that points left by the previous one cannot pass for new ones.
    std::fill(points.begin(), points.end(), kUntouched);
    const Added added = add(first, all[i].bgr, format, points);
    ASSERT_EQ(added.error.second, "");
    EXPECT_EQ(added.found, 1);
    EXPECT_EQ(added.accepted, 1);
    float worst = 0;
    // Points are stored as x, y pairs, the last at 106 and 107. Comparing by index also fixes
    // their order, and worst keeps the largest distance in pixels.
    for (size_t k = 0; k < 54; ++k)
      worst = std::max(
          worst, static_cast<float>(
                     cv::norm(cv::Point2f(points[2 * k], points[2 * k + 1]) - all[i].points[k])));
    EXPECT_LT(worst, 1.5f);
  }
  {
    // The same pose again is found but not kept.
    const Added again = add(first, all[4].bgr, kGray, points);
    EXPECT_EQ(again.found, 1);
    EXPECT_EQ(again.accepted, 0);
    // No pattern: nothing found, nothing written.
    std::fill(points.begin(), points.end(), kUntouched);
    const cv::Mat blank(views::kImageSize, CV_8UC3, cv::Scalar::all(170));
    const Added none = add(first, blank, kBgr, points);
    EXPECT_EQ(none.error.second, "");
    EXPECT_EQ(none.found, 0);
    EXPECT_EQ(none.accepted, 0);
    EXPECT_TRUE(std::all_of(points.begin(), points.end(), [](float v) { return v == kUntouched; }));
  }
  const float progress = t_->CameraCalibrator_getPatternSpaceCoverProgress(first, &e);
  EXPECT_EQ(takeError(e).second, "");
  EXPECT_GT(progress, 0.f);
  EXPECT_LT(progress, 1.f);

  // A tip is 54 points; a call may find none among its candidates.
  std::vector<float> tip(110, kUntouched);
  int tipped = 0;
  // Stops at the first tip found, and gives up after ten calls.
  for (int call = 0; call < 10 && !tipped; ++call) {
    tipped = t_->CameraCalibrator_getTip(first, tip.data(), &e);
    EXPECT_EQ(takeError(e).second, "");
  }
  ASSERT_EQ(tipped, 1);
  EXPECT_TRUE(
      std::none_of(tip.begin(), tip.begin() + 108, [](float v) { return v == kUntouched; }));
  EXPECT_EQ(tip[108], kUntouched);

  const float error = t_->CameraCalibrator_calibrate(first, -1, &e);
  EXPECT_EQ(takeError(e).second, "");
  // Being above zero also rules out the -1 of a failed call.
  EXPECT_GT(error, 0.f);
  EXPECT_LT(error, 1.f);
  const std::vector<unsigned char> saved = save(first);
  ASSERT_EQ(saved.size(), 92u);

  // A second calibrator needs the parameters alone.
  void* second = create();
  Source source{saved};
  // This calibrator has had no initCalibration: loading, saving and undistorting depend on the
  // parameters, not on a calibration engine.
  t_->CameraCalibrator_loadCameraParameters(second, &source, supply, &e);
  ASSERT_EQ(takeError(e).second, "");
  EXPECT_EQ(save(second), saved) << "bit for bit";
  const cv::Mat& view = all[12].bgr;
  const auto by_first = undistort(first, view, kBgr, 720);
  const auto by_second = undistort(second, view, kBgr, 720);
  ASSERT_EQ(by_second.second.second, "");
  EXPECT_EQ(by_second.first, by_first.first);
  // Guards against an undistort that merely copies its input, which would satisfy the comparison
  // above.
  EXPECT_NE(by_second.first, std::vector<unsigned char>(view.data, view.data + view.total() * 3));
  const cv::Mat nv21 = views::toNv21(view);
  // addImage accepts NV21 but undistort does not, even with valid parameters loaded.
  EXPECT_EQ(undistort(second, nv21, kNv21, 720).second,
            checkError("format == irawimage::FORMAT_GRAY || format == irawimage::FORMAT_BGR || "
                       "format == irawimage::FORMAT_RGB",
                       nullptr, 0x1701394a, 0xc698cbb7));

  // A record with no width is not loaded, and leaves nothing to undistort with.
  Source widthless{saved};
  // Bytes 8 to 11 of the record hold the calibration width; zeroing all four makes it 0 in either
  // byte order.
  std::fill(widthless.bytes.begin() + 8, widthless.bytes.begin() + 12, 0);
  t_->CameraCalibrator_loadCameraParameters(second, &widthless, supply, &e);
  EXPECT_EQ(takeError(e), checkError("_camera_parameters.calibration_image_size.width > 0", nullptr,
                                     0xff674f16, 0x11f36e1b));
  // The parameters loaded earlier are gone as well: a refused load does not fall back to them.
  EXPECT_EQ(undistort(second, view, kBgr, 720).second,
            checkError("!_camera_parameters.empty",
                       "CameraCalibrator::undistort called with uninitialized camera parameters",
                       0xdb7a4a17, 0xc698cbb7));

  // A new initCalibration starts over.
  t_->CameraCalibrator_initCalibration(first, 1280, 720, 0, 9, 6, 0, 0, 0, 0, &e);
  ASSERT_EQ(takeError(e).second, "");
  EXPECT_EQ(t_->CameraCalibrator_getPatternSpaceCoverProgress(first, &e), 0.f);
  EXPECT_EQ(takeError(e).second, "");

  // The view as a window of a larger buffer.
  std::vector<float> plain(108, kUntouched), cropped(108, kUntouched);
  // Loaded parameters do not stand in for initCalibration; the code is that of the first addImage
  // failure above.
  ASSERT_EQ(add(second, view, kBgr, plain).error.first, 0x96bdc14au) << "no engine there";
  // Both calibrators now start with no views, so neither can turn this one down as a repeated
  // pose.
  t_->CameraCalibrator_initCalibration(second, 1280, 720, 0, 9, 6, 0, 0, 0, 0, &e);
  ASSERT_EQ(takeError(e).second, "");
  EXPECT_EQ(add(second, view, kBgr, plain).found, 1);
  cv::Mat buffer(800, 1400, CV_8UC3, cv::Scalar(0, 0, 255));
  // Size and type match the window, so copyTo writes into buffer itself instead of allocating a
  // new image. The window covers columns 64 to 1343 and rows 32 to 751.
  view.copyTo(buffer(cv::Rect(64, 32, 1280, 720)));
  int found = -1, accepted = -1;
  // The pointer is to the start of the whole buffer; the window's size comes first, then its
  // offset and the buffer's size.
  t_->CameraCalibrator_addImage_with_crop(first, buffer.data, 1280, 720, kBgr, 1, 64, 32, 1400, 800,
                                          &found, &accepted, cropped.data(), &e);
  EXPECT_EQ(takeError(e).second, "");
  EXPECT_EQ(found, 1);
  EXPECT_EQ(accepted, 1);
  // Points are relative to the window. Measured from the buffer, they would be 64 greater in x and
  // 32 in y.
  EXPECT_EQ(cropped, plain);
}

// Patterns no image can serve are refused before anything is sized by
// them, and the refusal leaves no engine, not even the one before.
TEST_F(CalibratorEntries, InitCalibrationRefusesPatternsNoImageServes) {
  constexpr uint32_t kInitWrap = 0xa2354287;
  const auto too_fine = checkError("element_size >= kMinElementSize",
                                   "CameraCalibrator::initCalibration error: pattern elements "
                                   "smaller than 4 pixels in the image",
                                   0xe9593747, kInitWrap);
  const auto too_many =
      checkError("points <= kMaxPatternPoints",
                 "CameraCalibrator::initCalibration error: pattern of more than 65536 points",
                 0x69ae46d0, kInitWrap);
  const auto no_engine =
      checkError("_calibrator",
                 "CameraCalibrator::getPatternSpaceCoverProgress called without initCalibration",
                 0x6d9a4756, 0xb085792e);
  constexpr int kMax = std::numeric_limits<int>::max();
  const std::pair<uint32_t, std::string> taken{0, ""};
  // For the chessboard, 36 / 9 gives elements of exactly 4 pixels and passes, while 35 / 9 is
  // about 3.9. Where both limits are broken, as with 16971 a side in 640 by 480, the element size
  // is reported. 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits and slip under the point
  // limit.
  const struct {
    cv::Size image;
    int type;
    cv::Size pattern;
    // A reference to one of the locals above, which must therefore outlive the table.
    const std::pair<uint32_t, std::string>& error;
    const char* why;
  } cases[] = {
      {{1280, 720}, 0, {9, 6}, taken, "a chessboard"},
      {{640, 480}, 1, {7, 7}, taken, "a circle grid"},
      {{640, 480}, 2, {4, 11}, taken, "an asymmetric circle grid"},
      {{36, 50}, 0, {9, 6}, taken, "elements of 4 pixels"},
      {{35, 50}, 0, {9, 6}, too_fine, "elements just under 4 pixels"},
      {{4096, 4096}, 0, {256, 256}, taken, "65,536 points"},
      {{4096, 4096}, 0, {257, 256}, too_many, "a row more"},
      {{8, 8}, 0, {9, 6}, too_fine, "more points a side than the image has pixels"},
      {{1280, 720}, 0, {65536, 6}, too_fine, "a side of 65,536"},
      {{kMax, kMax}, 0, {65536, 65536}, too_many, "65,536 a side, past int as an area"},
      {{640, 480}, 0, {16971, 16971}, too_fine, "288 million points"},
      {{100000, 100000}, 2, {16971, 16971}, too_many, "288 million points, elements of 5.9"},
  };
  // One calibrator serves the whole table, so the run also shows that a valid initCalibration
  // works after a refused one.
  void* calibrator = create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    void* e = nullptr;
    // Gives the calibrator a working engine first; otherwise the no_engine result after a refusal
    // would not prove that the old engine was dropped.
    t_->CameraCalibrator_initCalibration(calibrator, 1280, 720, 0, 9, 6, 0, 0, 0, 0, &e);
    ASSERT_EQ(takeError(e).second, "");
    t_->CameraCalibrator_initCalibration(calibrator, c.image.width, c.image.height, c.type,
                                         c.pattern.width, c.pattern.height, 0, 0, 0, 0, &e);
    EXPECT_EQ(takeError(e), c.error);
    const float progress = t_->CameraCalibrator_getPatternSpaceCoverProgress(calibrator, &e);
    // Progress reveals whether an engine exists: 0 without error on a fresh one, -1 with the
    // no_engine error after a refusal.
    EXPECT_EQ(takeError(e), c.error.first == 0 ? taken : no_engine);
    EXPECT_EQ(progress, c.error.first == 0 ? 0.f : -1.f);
  }
}

}  // namespace deze::facerec::calibrator_entries_test

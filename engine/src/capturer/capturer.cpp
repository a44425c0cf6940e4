#include "capturer/capturer.h"

#include <utility>

#include "api/convert_errors.h"
#include "capturer/cascade_capturer.h"
#include "capturer/fda_tracker_capturer.h"
#include "capturer/fld_capturer.h"
#include "capturer/manual_capturer.h"
#include "image/image_t.h"
#include "util/config_front.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

constexpr const char kCaptureCaller[] = "Capturer::capture";
constexpr const char kManualCaller[] = "Capturer::manualCapture";
constexpr const char kWrongPointsCount[] = "Capturer::manualCapture: got wrong points count";
constexpr const char kNullPoints[] = "Capturer::manualCapture: got NULL points";

kinds::Registry<Capturer::Maker>& capturerKinds() {
  static kinds::Registry<Capturer::Maker> registry(
      {"fld_capturer", "manual_capturer", "fda_tracker_capturer", "cascade_capturer"},
      {{"fld_capturer",
        [](const kinds::ConfigArgs& args) -> std::unique_ptr<CapturerImpl> {
          return std::make_unique<FLDCapturer>(args.config, args.sdk_dir);
        }},
       {"manual_capturer",
        [](const kinds::ConfigArgs& args) -> std::unique_ptr<CapturerImpl> {
          return std::make_unique<ManualCapturer>(args.config, args.sdk_dir);
        }},
       {"fda_tracker_capturer",
        [](const kinds::ConfigArgs& args) -> std::unique_ptr<CapturerImpl> {
          return std::make_unique<FDATrackerCapturer>(args.config, args.sdk_dir);
        }},
       {"cascade_capturer", [](const kinds::ConfigArgs& args) -> std::unique_ptr<CapturerImpl> {
          return std::make_unique<CascadeCapturer>(args.config, args.sdk_dir);
        }}});
  return registry;
}

// Clears the busy flag when the capture that took it ends, however it ends.
class BusyRelease {
 public:
  explicit BusyRelease(std::atomic<bool>& busy) : busy_(busy) {}
  ~BusyRelease() { busy_.store(false, std::memory_order_release); }
  BusyRelease(const BusyRelease&) = delete;
  BusyRelease& operator=(const BusyRelease&) = delete;

 private:
  std::atomic<bool>& busy_;
};

Capturer::ImagePtr rawImage(const void* data, int width, int height, int format, bool with_crop,
                            int crop_x, int crop_y, int crop_w, int crop_h, const char* caller) {
  return imaget::ImageT::makeFromIRawImage(data, width, height, format, with_crop, crop_x, crop_y,
                                           crop_w, crop_h, false, caller);
}

Capturer::ImagePtr encodedImage(const unsigned char* data, int data_size, const char* caller) {
  return imaget::ImageT::makeFromEncodedImage(data, data_size, false, caller);
}

std::vector<cv::Point3f> pointTriples(const float* points, int count) {
  std::vector<cv::Point3f> list;
  list.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    list.emplace_back(points[3 * i], points[3 * i + 1], points[3 * i + 2]);
  return list;
}

}  // namespace

std::atomic<void (*)(int)> Capturer::_before_copy{nullptr};

std::unique_ptr<CapturerImpl> Capturer::createCapturer(const char* ini_file, int overrides_count,
                                                       const char* const* override_names,
                                                       const double* override_values) {
  const ConfigFront front(
      ini_file, overrides_count, override_names, override_values, 0x9281c888,
      "error creating Capturer: got NULL instead of the path to the configuration file", 0x6b1ae8c5,
      "error creating Capturer: ", ConfigFront::Checks::kCapturer);
  const std::string name = front.getString("capturer_impl_name");
  // The engine's own kinds first, in their listed order (a listed kind not
  // built yet is "not in this build"), then the test kinds.
  auto& kinds = capturerKinds();
  if (!kinds.isListed(name) && !kinds.find(name))
    RERROR(0xe69124c7, "error creating Capturer: wrong capturer_impl_name");
  const auto maker = kinds.dispatch(name, "Capturer", 0xe69124c7,
                                    "error creating Capturer: wrong capturer_impl_name");
  return kinds::checked((*maker)(front.args()), "Capturer");
}

kinds::Scoped Capturer::installKind(const std::string& name, Maker maker) {
  return capturerKinds().install(name, std::move(maker));
}

RawSample Capturer::makeRawSample(bool downscale, const ImagePtr& image,
                                  const vud::fitter::VudKeyPoints& keypoints,
                                  const cv::RotatedRect& rrect, int id, int type,
                                  const RawSample::Angles& angles, bool& fail_low_size, float score,
                                  const vud::fitter::VudKeyPoints& iris_keypoints,
                                  float face_visibility_score) {
  RawSample sample =
      RawSample::makeRawSample(image, keypoints, rrect, id, type, angles, fail_low_size, score,
                               iris_keypoints, face_visibility_score);
  if (downscale && !fail_low_size) return sample.downscaleToPreferredSize();
  return sample;
}

bool Capturer::startCapture() { return !_busy.exchange(true, std::memory_order_acquire); }

void Capturer::assignResult(const std::vector<RawSample>& samples, void* result_pointers_vector,
                            SamplesCallback assign_pointers_vector_func) {
  RASSERT(result_pointers_vector, 0xffaf47b3);
  RASSERT(assign_pointers_vector_func, 0x90870725);
  // Owners until the receiver has them: a copy that fails frees the earlier
  // ones.
  std::vector<std::unique_ptr<RawSample>> copies;
  copies.reserve(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    if (auto* hook = _before_copy.load()) hook(static_cast<int>(i));
    copies.push_back(std::make_unique<RawSample>());
    *copies.back() = samples[i];
  }
  std::vector<void*> pointers;
  pointers.reserve(copies.size());
  for (const auto& copy : copies) pointers.push_back(static_cast<RawSampleImpl*>(copy.get()));
  for (auto& copy : copies) copy.release();
  assign_pointers_vector_func(result_pointers_vector, pointers.empty() ? nullptr : pointers.data(),
                              static_cast<int>(pointers.size()));
}

template <typename Body>
void Capturer::runCapture(apiException** out_exception, uint32_t wrap_code, Body&& body) {
  convertErrors(out_exception, wrap_code, [&] {
    if (!startCapture())
      RERROR(0xb0d7dc14,
             "Capture can't be runned in two threads by the same capturer object in the same "
             "time.");
    const BusyRelease release(_busy);
    body();
  });
}

RawSampleImpl* Capturer::manualResult(apiException** out_exception, uint32_t wrap_code,
                                      const std::function<RawSample()>& body) {
  std::unique_ptr<RawSample> made;
  runCapture(out_exception, wrap_code, [&] {
    RawSample sample = body();
    made = std::make_unique<RawSample>();
    *made = sample;
  });
  return made.release();
}

void Capturer::capture(const void* data, int width, int height, int format, bool with_crop,
                       int crop_x, int crop_y, int crop_w, int crop_h, void* context,
                       SamplesCallback callback, apiException** out_exception) {
  runCapture(out_exception, kCaptureRawWrap, [&] {
    const ImagePtr image = rawImage(data, width, height, format, with_crop, crop_x, crop_y, crop_w,
                                    crop_h, kCaptureCaller);
    assignResult(capture(image), context, callback);
  });
}

void Capturer::capture(const unsigned char* data, int data_size, void* context,
                       SamplesCallback callback, apiException** out_exception) {
  runCapture(out_exception, kCaptureEncodedWrap, [&] {
    assignResult(capture(encodedImage(data, data_size, kCaptureCaller)), context, callback);
  });
}

RawSampleImpl* Capturer::manualCapture(const void* data, int width, int height, int format,
                                       bool with_crop, int crop_x, int crop_y, int crop_w,
                                       int crop_h, float left_eye_x, float left_eye_y,
                                       float right_eye_x, float right_eye_y,
                                       apiException** out_exception) {
  return manualResult(out_exception, kManualRawEyesWrap, [&] {
    return manualCapture(rawImage(data, width, height, format, with_crop, crop_x, crop_y, crop_w,
                                  crop_h, kManualCaller),
                         cv::Point2f(left_eye_x, left_eye_y),
                         cv::Point2f(right_eye_x, right_eye_y));
  });
}

RawSampleImpl* Capturer::manualCapture(const void* data, int width, int height, int format,
                                       bool with_crop, int crop_x, int crop_y, int crop_w,
                                       int crop_h, const float* points, int count,
                                       apiException** out_exception) {
  return manualResult(out_exception, kManualRawPointsWrap, [&] {
    const ImagePtr image = rawImage(data, width, height, format, with_crop, crop_x, crop_y, crop_w,
                                    crop_h, kManualCaller);
    const int points_count = count;
    RASSERT_HINT(points_count > 0, 0x6786bebc, kWrongPointsCount, "");
    RASSERT_HINT(points, 0xb6c66d2a, kNullPoints, "");
    return manualCapture(image, pointTriples(points, points_count));
  });
}

RawSampleImpl* Capturer::manualCapture(const unsigned char* data, int data_size, float left_eye_x,
                                       float left_eye_y, float right_eye_x, float right_eye_y,
                                       apiException** out_exception) {
  return manualResult(out_exception, kManualEncodedEyesWrap, [&] {
    return manualCapture(encodedImage(data, data_size, kManualCaller),
                         cv::Point2f(left_eye_x, left_eye_y),
                         cv::Point2f(right_eye_x, right_eye_y));
  });
}

RawSampleImpl* Capturer::manualCapture(const unsigned char* data, int data_size,
                                       const float* points, int count,
                                       apiException** out_exception) {
  return manualResult(out_exception, kManualEncodedPointsWrap, [&] {
    // Before the image is decoded.
    const int points_count = count;
    RASSERT_HINT(points_count > 0, 0xdcf22db2, kWrongPointsCount, "");
    RASSERT_HINT(points, 0xe2c15684, kNullPoints, "");
    return manualCapture(encodedImage(data, data_size, kManualCaller),
                         pointTriples(points, points_count));
  });
}

void Capturer::resetHistory(apiException** out_exception) {
  convertErrors(out_exception, kResetHistoryWrap, [&] { resetHistory(); });
}

int Capturer::getType(apiException** out_exception) {
  int result = -1;
  convertErrors(out_exception, kGetTypeWrap, [&] {
    const int type = getType();
    RASSERT(type == CAPTURER_TYPE_FRONTAL || type == CAPTURER_TYPE_LEFT_PROFILE ||
                type == CAPTURER_TYPE_RIGHT_PROFILE,
            0x9d5d883f);
    result = type;
  });
  return result;
}

void Capturer::setParameter(const char* name, double value, apiException** out_exception) {
  convertErrors(out_exception, kSetParameterWrap, [&] {
    const char* param_name = name;
    RASSERT(param_name, 0x145e0734);
    setParameter(std::string(param_name), value);
  });
}

}  // namespace deze::facerec

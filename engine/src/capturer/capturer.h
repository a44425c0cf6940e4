// The base of the engine's capturers and their factory front. Capturer
// implements the nine entry points once: it wraps the caller's pixels or
// encoded bytes into an image, refuses a second capture on the same object
// while one runs, calls the implementation's operation, copies its samples
// into new samples the caller owns and turns every failure into an error
// object with the entry point's wrap code. An implementation supplies the
// six protected operations; those are called one capture at a time per
// object, while resetHistory, getType and setParameter may run beside a
// capture.
//
// An implementation that overrides some of the overloaded operations brings
// the rest into scope with using-declarations (`using Capturer::capture;`).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "capturer/capturer_impl.h"
#include "keypoints/vud_key_points.h"
#include "sample/raw_sample.h"
#include "util/kinds.h"

namespace deze::facerec {

class Capturer : public CapturerImpl {
 public:
  enum CapturerType : int {
    CAPTURER_TYPE_FRONTAL = 0,
    CAPTURER_TYPE_LEFT_PROFILE = 1,
    CAPTURER_TYPE_RIGHT_PROFILE = 2,
  };
  using ImagePtr = RawSample::ImagePtr;
  using Maker = std::function<std::unique_ptr<CapturerImpl>(const kinds::ConfigArgs&)>;

  // The entry points' wrap codes: an error object of a failure that is no
  // check carries its entry's.
  static constexpr uint32_t kCaptureRawWrap = 0x0079b9e5;
  static constexpr uint32_t kCaptureEncodedWrap = 0x8b25c593;
  static constexpr uint32_t kManualRawEyesWrap = 0xe918c280;
  static constexpr uint32_t kManualRawPointsWrap = 0x4e69451b;
  static constexpr uint32_t kManualEncodedEyesWrap = 0x7df96daf;
  static constexpr uint32_t kManualEncodedPointsWrap = 0xda24ad10;
  static constexpr uint32_t kResetHistoryWrap = 0x2e8a48bf;
  static constexpr uint32_t kGetTypeWrap = 0x26b008d8;
  static constexpr uint32_t kSetParameterWrap = 0xd09a428d;

  // By "capturer_impl_name", matched exactly: "fld_capturer",
  // "manual_capturer", "fda_tracker_capturer", "cascade_capturer", then the
  // installed test kinds. The engine root is computed before the file is
  // opened. Throws.
  static std::unique_ptr<CapturerImpl> createCapturer(const char* ini_file, int overrides_count,
                                                      const char* const* override_names,
                                                      const double* override_values);
  static kinds::Scoped installKind(const std::string& name, Maker maker);

  // One detection as a face sample (RawSample::makeRawSample); with
  // `downscale` its downscaleToPreferredSize copy. A sample refused for low
  // size comes back empty with `fail_low_size` set and is not downscaled.
  // A sample angle in degrees from a pose angle in radians: the product in
  // single precision, the quotient in double.
  static double degrees(float radians) {
    return static_cast<double>(radians * 180.0f) / 3.141592653589793;
  }
  // The refusal text of the capturers that take no manual capture.
  static constexpr const char kNoManualCapture[] =
      "Capturer::manualCapture not supported for this capturer";

  static RawSample makeRawSample(bool downscale, const ImagePtr& image,
                                 const vud::fitter::VudKeyPoints& keypoints,
                                 const cv::RotatedRect& rrect, int id, int type,
                                 const RawSample::Angles& angles, bool& fail_low_size, float score,
                                 const vud::fitter::VudKeyPoints& iris_keypoints,
                                 float face_visibility_score);

  void capture(const void* data, int width, int height, int format, bool with_crop, int crop_x,
               int crop_y, int crop_w, int crop_h, void* context, SamplesCallback callback,
               apiException** out_exception) final;
  void capture(const unsigned char* data, int data_size, void* context, SamplesCallback callback,
               apiException** out_exception) final;
  RawSampleImpl* manualCapture(const void* data, int width, int height, int format, bool with_crop,
                               int crop_x, int crop_y, int crop_w, int crop_h, float left_eye_x,
                               float left_eye_y, float right_eye_x, float right_eye_y,
                               apiException** out_exception) final;
  RawSampleImpl* manualCapture(const void* data, int width, int height, int format, bool with_crop,
                               int crop_x, int crop_y, int crop_w, int crop_h, const float* points,
                               int count, apiException** out_exception) final;
  RawSampleImpl* manualCapture(const unsigned char* data, int data_size, float left_eye_x,
                               float left_eye_y, float right_eye_x, float right_eye_y,
                               apiException** out_exception) final;
  RawSampleImpl* manualCapture(const unsigned char* data, int data_size, const float* points,
                               int count, apiException** out_exception) final;
  void resetHistory(apiException** out_exception) final;
  int getType(apiException** out_exception) final;
  void setParameter(const char* name, double value, apiException** out_exception) final;

 protected:
  Capturer() = default;

  virtual void resetHistory() = 0;
  // The faces of the image, in the implementation's order.
  virtual std::vector<RawSample> capture(const ImagePtr& image) = 0;
  virtual RawSample manualCapture(const ImagePtr& image, const cv::Point2f& left_eye,
                                  const cv::Point2f& right_eye) = 0;
  virtual RawSample manualCapture(const ImagePtr& image,
                                  const std::vector<cv::Point3f>& points) = 0;
  // CAPTURER_TYPE_*.
  virtual int getType() const = 0;
  virtual void setParameter(const std::string& name, double value) = 0;

  // Takes the busy flag; false when another capture holds it.
  bool startCapture();
  // Hands new copies of `samples` to `callback` once (a null array for
  // none); the receiver owns them. Checks its arguments first. Throws.
  static void assignResult(const std::vector<RawSample>& samples, void* result_pointers_vector,
                           SamplesCallback assign_pointers_vector_func);

 private:
  friend struct CapturerTestSeam;

  // Runs `body` as a capture entry point with `wrap_code`: the busy flag is
  // held around it and released by the call that took it.
  template <typename Body>
  void runCapture(apiException** out_exception, uint32_t wrap_code, Body&& body);
  RawSampleImpl* manualResult(apiException** out_exception, uint32_t wrap_code,
                              const std::function<RawSample()>& body);

  // Called before each sample copy of assignResult with its index; tests
  // make a copy fail through it. Null in product code.
  static std::atomic<void (*)(int)> _before_copy;

  // Set by one exchange, so two captures cannot both pass the guard.
  std::atomic<bool> _busy{false};
};

}  // namespace deze::facerec

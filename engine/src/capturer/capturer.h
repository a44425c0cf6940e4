// The capturer as the engine's C interface sees it: an abstract engine
// object that finds faces in images and hands them out as new face samples,
// made by its static factory front. A capturer belongs to its caller, who
// destroys it through apiObject_destructor; it keeps no reference to the
// service that made it. One caller at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/api_object.h"
#include "util/kinds.h"

namespace deze::facerec {

class RawSampleImpl;

class Capturer : public apiObject {
 public:
  // (context, new samples, count): the receiver owns the samples, which are
  // RawSampleImpl objects destroyed through apiObject_destructor.
  using SamplesCallback = void (*)(void* context, void* const* samples, int count);
  using Maker = std::function<std::unique_ptr<Capturer>(const kinds::ConfigArgs&)>;

  // By "capturer_impl_name" ("fld_capturer", "manual_capturer",
  // "fda_tracker_capturer", "cascade_capturer").
  static std::unique_ptr<Capturer> createCapturer(const char* ini_file, int overrides_count,
                                                  const char* const* override_names,
                                                  const double* override_values);
  static kinds::Scoped installKind(const std::string& name, Maker maker);

  // Calls `callback` once with the faces found, in the capturer's order (a
  // count of 0 when there are none).
  virtual void capture(const unsigned char* data, int data_size, void* context,
                       SamplesCallback callback, apiException** out_exception) = 0;
  virtual void capture(const void* data, int width, int height, int format, bool with_crop,
                       int crop_x, int crop_y, int crop_w, int crop_h, void* context,
                       SamplesCallback callback, apiException** out_exception) = 0;
  // A new sample of the face with these eyes, or with these points (x, y
  // pairs; `count` floats).
  virtual RawSampleImpl* manualCapture(const void* data, int width, int height, int format,
                                       bool with_crop, int crop_x, int crop_y, int crop_w,
                                       int crop_h, float left_eye_x, float left_eye_y,
                                       float right_eye_x, float right_eye_y,
                                       apiException** out_exception) = 0;
  virtual RawSampleImpl* manualCapture(const void* data, int width, int height, int format,
                                       bool with_crop, int crop_x, int crop_y, int crop_w,
                                       int crop_h, const float* points, int count,
                                       apiException** out_exception) = 0;
  virtual RawSampleImpl* manualCapture(const unsigned char* data, int data_size, float left_eye_x,
                                       float left_eye_y, float right_eye_x, float right_eye_y,
                                       apiException** out_exception) = 0;
  virtual RawSampleImpl* manualCapture(const unsigned char* data, int data_size,
                                       const float* points, int count,
                                       apiException** out_exception) = 0;
  virtual void resetHistory(apiException** out_exception) = 0;
  virtual int getType(apiException** out_exception) = 0;
  virtual void setParameter(const char* name, double value, apiException** out_exception) = 0;
};

}  // namespace deze::facerec

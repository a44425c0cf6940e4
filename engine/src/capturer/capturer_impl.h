// The capturer as the engine's C interface sees it: nine entry points that
// find faces in an image and hand them out as new face samples. A capturer
// belongs to its caller, who destroys it through apiObject_destructor; it
// keeps no reference to the service that made it. The engine's capturers
// derive from Capturer (capturer/capturer.h), which implements the entry
// points; test kinds may implement them directly.
#pragma once

#include "api/api_object.h"

namespace deze::facerec {

class RawSampleImpl;

class CapturerImpl : public apiObject {
 public:
  // (context, new samples, count): the receiver owns the samples, which are
  // RawSampleImpl objects destroyed through apiObject_destructor.
  using SamplesCallback = void (*)(void* context, void* const* samples, int count);

  // Calls `callback` once with the faces found, in the capturer's order (a
  // null array and a count of 0 when there are none).
  virtual void capture(const unsigned char* data, int data_size, void* context,
                       SamplesCallback callback, apiException** out_exception) = 0;
  // The crop values are read only when `with_crop` is set.
  virtual void capture(const void* data, int width, int height, int format, bool with_crop,
                       int crop_x, int crop_y, int crop_w, int crop_h, void* context,
                       SamplesCallback callback, apiException** out_exception) = 0;
  // A new sample of the face with these eyes, or with these points (`count`
  // triples x, y, z); null on failure.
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
  // -1 on failure.
  virtual int getType(apiException** out_exception) = 0;
  virtual void setParameter(const char* name, double value, apiException** out_exception) = 0;
};

}  // namespace deze::facerec

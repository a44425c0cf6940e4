// A face sample made by the engine (one detected face with its working
// image), kept as an engine object.
//
// A light_shared_ptr<RawSample> is one pointer wide: in a Context it is an
// inline leaf, and reading another leaf as a sample handle fails with
// "Context type mismatch: N4deze16light_shared_ptrINS_9RawSampleEEE was
// requested".
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "deze/complex_object.h"
#include "deze/raw_image.h"
#include "deze/stl_wraps.h"

namespace deze {

// Made through light_shared_ptr<RawSample>::make(table, engine sample).
// Each method calls one engine entry and throws deze::Error on its failure.
class RawSample : public ComplexObject, public object_with_ref_counter<RawSample> {
 public:
  enum FaceCutType : int32_t {
    FACE_CUT_BASE = 0,
    FACE_CUT_FULL_FRONTAL = 1,
    FACE_CUT_TOKEN_FRONTAL = 2,
  };

  // Encodings of a face cut; -1 is the pixels themselves.
  enum ImageFormat : int32_t {
    IMAGE_FORMAT_RAW = -1,
    IMAGE_FORMAT_JPG = 0,
    IMAGE_FORMAT_PNG = 1,
    IMAGE_FORMAT_TIF = 2,
    IMAGE_FORMAT_BMP = 3,
  };

  // One landmark: x and y in pixels of the image the engine processed.
  struct Point {
    float x = 0;
    float y = 0;
    float z = 0;
  };

  struct Rectangle {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
  };

  struct Angles {
    float yaw = 0;
    float pitch = 0;
    float roll = 0;
  };

  // The picture the sample was made from, borrowed from the engine: valid
  // while the sample lives.
  struct OriginalImage {
    int32_t rows = 0;
    int32_t cols = 0;
    IRawImage::Format format = IRawImage::FORMAT_BGR;
    const void* data = nullptr;
  };

  using ComplexObject::ComplexObject;

  Rectangle getRectangle() const {
    Rectangle r;
    void* exception = nullptr;
    dll_handle->RawSample_getRectangle(impl, &r.x, &r.y, &r.width, &r.height, &exception);
    checkException(exception, *dll_handle);
    return r;
  }

  Point getLeftEye() const { return eye(dll_handle->RawSample_getLeftEye); }
  Point getRightEye() const { return eye(dll_handle->RawSample_getRightEye); }

  Angles getAngles() const {
    Angles a;
    void* exception = nullptr;
    dll_handle->RawSample_getAngles(impl, &a.yaw, &a.pitch, &a.roll, &exception);
    checkException(exception, *dll_handle);
    return a;
  }

  float getScore() const { return value(dll_handle->RawSample_getScore); }
  float getFaceVisibilityScore() const { return value(dll_handle->RawSample_getFaceVisibilityScore); }
  int32_t getID() const { return value(dll_handle->RawSample_getID); }
  int32_t getFrameID() const { return value(dll_handle->RawSample_getFrameID); }
  bool hasOriginalImage() const { return value(dll_handle->RawSample_hasOriginalImage) != 0; }

  OriginalImage getOriginalImage() const {
    OriginalImage image;
    int format = 0;
    void* exception = nullptr;
    dll_handle->RawSample_getOriginalImage(impl, &image.rows, &image.cols, &format, &image.data,
                                           &exception);
    checkException(exception, *dll_handle);
    image.format = static_cast<IRawImage::Format>(format);
    return image;
  }

  // The corners of the cut of `cut_type` on the sample's picture: top left,
  // bottom left, bottom right, top right.
  std::vector<Point> getFaceCutRectangle(FaceCutType cut_type) const {
    float corners[8] = {};
    void* exception = nullptr;
    dll_handle->RawSample_getFaceCutRectangle(impl, static_cast<int>(cut_type), corners,
                                              &exception);
    checkException(exception, *dll_handle);
    std::vector<Point> points(4);
    for (int i = 0; i < 4; ++i) points[i] = Point{corners[2 * i], corners[2 * i + 1], 0};
    return points;
  }

  // The landmarks, one point per three floats the engine hands over; an
  // incomplete last triple is dropped.
  std::vector<Point> getLandmarks() const {
    std::vector<float> values;
    void* exception = nullptr;
    dll_handle->RawSample_getLandmarks(impl, &values, &stl_wraps::assign_floats_vector_func,
                                       &exception);
    checkException(exception, *dll_handle);
    std::vector<Point> points(values.size() / 3);
    for (std::size_t i = 0; i < points.size(); ++i) {
      points[i] = Point{values[3 * i], values[3 * i + 1], values[3 * i + 2]};
    }
    return points;
  }

  // Writes the cut of `cut_type` to `binary_stream`: the width x height
  // pixels in `color_model` (FORMAT_BGR: 3 bytes per pixel, rows top down,
  // no padding; pass IMAGE_FORMAT_RAW), or, with a colour model of -1, the
  // cut encoded as `format` says. Sets `width` and `height`.
  void cutFaceImage(std::ostream& binary_stream, ImageFormat format, IRawImage::Format color_model,
                    FaceCutType cut_type, int32_t* width, int32_t* height) const {
    stl_wraps::WrapOStreamImpl stream(binary_stream);
    void* exception = nullptr;
    dll_handle->RawSample_cutFaceImage(impl, static_cast<stl_wraps::WrapOStream*>(&stream),
                                       &stl_wraps::WrapOStream::write_func, width, height,
                                       static_cast<int>(format), static_cast<int>(color_model),
                                       static_cast<int>(cut_type), &exception);
    checkException(exception, *dll_handle);
  }

  // Writes the sample's record without its image, its coordinates moved by
  // the translation and scaled by `space_scale`.
  void saveWithoutImage(std::ostream& binary_stream, double space_translation_x = 0.0,
                        double space_translation_y = 0.0, double space_scale = 1.0) const {
    stl_wraps::WrapOStreamImpl stream(binary_stream);
    void* exception = nullptr;
    dll_handle->RawSample_save_without_image(
        impl, static_cast<stl_wraps::WrapOStream*>(&stream), &stl_wraps::WrapOStream::write_func,
        space_translation_x, space_translation_y, space_scale, &exception);
    checkException(exception, *dll_handle);
  }

 private:
  template <typename R>
  R value(R (*entry)(void*, void**)) const {
    void* exception = nullptr;
    const R result = entry(impl, &exception);
    checkException(exception, *dll_handle);
    return result;
  }

  Point eye(void (*entry)(void*, float*, float*, void**)) const {
    Point p;
    void* exception = nullptr;
    entry(impl, &p.x, &p.y, &exception);
    checkException(exception, *dll_handle);
    return p;
  }
};

}  // namespace deze

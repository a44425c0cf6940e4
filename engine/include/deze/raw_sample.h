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
  };

  // One landmark: x and y in pixels of the image the engine processed.
  struct Point {
    float x = 0;
    float y = 0;
    float z = 0;
  };

  using ComplexObject::ComplexObject;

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

  // Writes the cut of `cut_type` to `binary_stream`: with IMAGE_FORMAT_RAW
  // the width x height pixels in `color_model` (FORMAT_BGR: 3 bytes per
  // pixel, rows top down, no padding). Sets `width` and `height`.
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
};

}  // namespace deze

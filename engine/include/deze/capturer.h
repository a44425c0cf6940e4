// The engine's face capturer: finds the faces of an image and hands each
// back as a face sample.
#pragma once

#include <climits>
#include <cstddef>
#include <vector>

#include "deze/complex_object.h"
#include "deze/raw_image.h"
#include "deze/raw_sample.h"
#include "deze/stl_wraps.h"

namespace deze {

// Made by RorurudAreravo::createCapturer.
class Capturer : public ComplexObject, public object_with_ref_counter<Capturer> {
 public:
  using ComplexObject::ComplexObject;

  // The faces of `image`, in the engine's order.
  std::vector<light_shared_ptr<RawSample>> capture(const RawImage& image) const {
    const RawImage::CapiData capi = image.makeCapiData();
    std::vector<void*> raw;
    void* exception = nullptr;
    dll_handle->Capturer_capture_raw_image_with_crop(
        impl, capi.data, capi.width, capi.height, capi.format, capi.with_crop, capi.crop_offset_x,
        capi.crop_offset_y, capi.crop_data_width, capi.crop_data_height, &raw,
        &stl_wraps::assign_pointers_vector_func, &exception);
    checkException(exception, *dll_handle);
    return wrapSamples(raw);
  }

  // The faces of an encoded picture (PNG, JPEG, ...) of `size` bytes; a size
  // beyond int is refused by the engine as a wrong data size.
  std::vector<light_shared_ptr<RawSample>> capture(const unsigned char* data, size_t size) const {
    std::vector<void*> raw;
    void* exception = nullptr;
    const int length = size > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(size);
    dll_handle->Capturer_capture_encoded_image(impl, data, length, &raw,
                                               &stl_wraps::assign_pointers_vector_func, &exception);
    checkException(exception, *dll_handle);
    return wrapSamples(raw);
  }

 private:
  // Every engine sample is ours from here on: wrap them all before anything
  // can throw, so none is lost.
  std::vector<light_shared_ptr<RawSample>> wrapSamples(const std::vector<void*>& raw) const {
    std::vector<light_shared_ptr<RawSample>> samples;
    samples.reserve(raw.size());
    for (void* sample : raw)
      samples.push_back(light_shared_ptr<RawSample>::make(dll_handle, sample));
    return samples;
  }
};

}  // namespace deze

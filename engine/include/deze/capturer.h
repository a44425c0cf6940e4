// The engine's face capturer: finds the faces of an image and hands each
// back as a face sample.
#pragma once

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
    // Every engine sample is ours from here on: wrap them all before anything
    // can throw, so none is lost.
    std::vector<light_shared_ptr<RawSample>> samples;
    samples.reserve(raw.size());
    for (void* sample : raw)
      samples.push_back(light_shared_ptr<RawSample>::make(dll_handle, sample));
    return samples;
  }
};

}  // namespace deze

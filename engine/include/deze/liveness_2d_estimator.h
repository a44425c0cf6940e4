// The engine's liveness estimator on one colour picture of a face.
#pragma once

#include <cstdint>
#include <utility>

#include "deze/complex_object.h"
#include "deze/raw_sample.h"

namespace deze {

// Made by RorurudAreravo::createLiveness2DEstimator.
class Liveness2DEstimator : public ComplexObject,
                            public object_with_ref_counter<Liveness2DEstimator> {
 public:
  enum Liveness : int32_t {
    REAL = 1,
    FAKE = 2,
    NOT_COMPUTED = 3,
    FACE_NOT_FULLY_FRAMED = 4,
    MULTIPLE_FACE_FRAMED = 5,
    FACE_TURNED_RIGHT = 6,
    FACE_TURNED_LEFT = 7,
    FACE_TURNED_UP = 8,
    FACE_TURNED_DOWN = 9,
    BAD_IMAGE_LIGHTING = 10,
    BAD_IMAGE_NOISE = 11,
    BAD_IMAGE_BLUR = 12,
    BAD_IMAGE_FLARE = 13,
  };

  using ComplexObject::ComplexObject;

  // The verdict (the engine's value, unchanged) and its score.
  std::pair<Liveness, float> estimateLiveness(const RawSample& sample) const {
    int verdict = 0;
    float score = 0;
    void* exception = nullptr;
    dll_handle->Liveness2DEstimator_estimateLiveness(impl, sample.impl, &verdict, &score,
                                                     &exception);
    checkException(exception, *dll_handle);
    return {static_cast<Liveness>(verdict), score};
  }
};

}  // namespace deze

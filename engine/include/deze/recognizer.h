// The engine's recogniser: reads stored templates and answers points of its
// ROC curve, the operating points of matching.
#pragma once

#include <istream>

#include "deze/complex_object.h"
#include "deze/stl_wraps.h"
#include "deze/template.h"

namespace deze {

// Made by RorurudAreravo::createRecognizer. Each method calls one engine
// entry and throws deze::Error on its failure. Whether two threads may use
// one recogniser at once is the engine's matter.
class Recognizer : public ComplexObject, public object_with_ref_counter<Recognizer> {
 public:
  // One point of the ROC curve.
  struct MatchResult {
    double distance = 0;  // the point's distance threshold
    double fa_r = 0;      // false acceptance rate
    double fr_r = 0;      // false rejection rate
    double score = 0;
  };

  using ComplexObject::ComplexObject;

  // Reads one template, in the engine's own format, from `binary_stream`.
  light_shared_ptr<Template> loadTemplate(stl_wraps::WrapIStream& binary_stream) const {
    void* exception = nullptr;
    void* templ = dll_handle->Recognizer_loadTemplate(
        impl, static_cast<stl_wraps::WrapIStream*>(&binary_stream),
        &stl_wraps::WrapIStream::read_func, &exception);
    checkException(exception, *dll_handle);
    return light_shared_ptr<Template>::make(dll_handle, templ);
  }

  // The same from a std::istream.
  light_shared_ptr<Template> loadTemplate(std::istream& binary_stream) const {
    stl_wraps::WrapIStreamImpl stream(binary_stream);
    return loadTemplate(static_cast<stl_wraps::WrapIStream&>(stream));
  }

  MatchResult getROCCurvePointByFAR(double desired_far) const {
    return rocPoint(dll_handle->Recognizer_getROCCurvePointByFAR_v2, desired_far);
  }
  MatchResult getROCCurvePointByFRR(double desired_frr) const {
    return rocPoint(dll_handle->Recognizer_getROCCurvePointByFRR_v2, desired_frr);
  }
  MatchResult getROCCurvePointByScoreThreshold(double score_threshold) const {
    return rocPoint(dll_handle->Recognizer_getROCCurvePointByScoreThreshold, score_threshold);
  }

 private:
  using RocEntry = void (*)(void*, double, double*, double*, double*, double*, void**);

  MatchResult rocPoint(RocEntry entry, double value) const {
    MatchResult result;
    void* exception = nullptr;
    entry(impl, value, &result.distance, &result.fa_r, &result.fr_r, &result.score, &exception);
    checkException(exception, *dll_handle);
    return result;
  }
};

}  // namespace deze

// The recogniser as the engine's C interface sees it: an abstract engine
// object with the operations its entries call (failures through the last
// argument), made by its static factory front. Templates and template
// indexes cross these operations as opaque pointers to the engine's
// template objects. A recogniser belongs to its caller, who destroys it
// through apiObject_destructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/api_object.h"
#include "util/kinds.h"

namespace deze::stl_wraps {
class WrapOStream;
class WrapIStream;
}  // namespace deze::stl_wraps

namespace deze::facerec {

class RawSampleImpl;

class Recognizer : public apiObject {
 public:
  // What the recogniser will be asked to do.
  struct Flags {
    bool processing = false;
    bool matching = false;
    bool third = false;
    bool processing_less_memory_consumption = false;
  };
  using Maker = std::function<std::unique_ptr<Recognizer>(const kinds::ConfigArgs&,
                                                          const Flags& flags, int depth)>;

  // By "recognizer_impl_name"; "method_link" follows "recognizer_config"
  // (relative to the file's folder) one level at most.
  static std::unique_ptr<Recognizer> createRecognizer(const char* ini_file, int overrides_count,
                                                      const char* const* override_names,
                                                      const double* override_values,
                                                      const Flags& flags, int depth);
  static kinds::Scoped installKind(const std::string& name, Maker maker);

  virtual void getMethodName(deze::stl_wraps::WrapOStream& binary_stream,
                             apiException** out_exception) = 0;
  // A new template of the sample.
  virtual void* processing(const RawSampleImpl& sample, apiException** out_exception) = 0;
  virtual void* loadTemplate(deze::stl_wraps::WrapIStream& binary_stream,
                             apiException** out_exception) = 0;
  virtual void verifyMatch(const void* template1, const void* template2, double& distance,
                           double& fa_r, double& fr_r, double& score,
                           apiException** out_exception) = 0;
  // A new index over the templates.
  virtual void* createIndex(int64_t templates_count, const void* const* templates,
                            int search_threads, apiException** out_exception) = 0;
  // k results per query in each output array; null `scores` computes none.
  virtual void search(bool acceleration, int queries_count, const void* const* queries,
                      const void* index, int64_t k, int64_t* result_ids, float* distances,
                      float* fa_r, float* fr_r, float* scores, apiException** out_exception) = 0;
  virtual void getROCCurvePointByDistanceThreshold(double value, double& distance, double& fa_r,
                                                   double& fr_r, double& score,
                                                   apiException** out_exception) = 0;
  virtual void getROCCurvePointByFAR(double value, double& distance, double& fa_r, double& fr_r,
                                     double& score, apiException** out_exception) = 0;
  virtual void getROCCurvePointByFRR(double value, double& distance, double& fa_r, double& fr_r,
                                     double& score, apiException** out_exception) = 0;
  virtual void getROCCurvePointByScoreThreshold(double value, double& distance, double& fa_r,
                                                double& fr_r, double& score,
                                                apiException** out_exception) = 0;
  virtual void chooseRepresentativeTemplatesSet(const void* const* templates,
                                                const signed char* weights, int templates_count,
                                                int* result, int result_size,
                                                apiException** out_exception) = 0;
};

}  // namespace deze::facerec

// The recogniser as the engine's C interface sees it: one recognition
// method behind guarded public operations (failures through the last
// argument), made by its static factory. Templates and template indexes
// cross the public operations as opaque pointers to the engine's template
// objects; the method operations take them as those objects. A recogniser
// belongs to its caller, who destroys it through apiObject_destructor.
#pragma once

#include <atomic>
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
class RawSample;
class TemplateImpl;
class TemplatesIndexImpl;

// One point of a method's ROC curve, or one verification.
struct ROCCurvePoint {
  double distance = 0;
  double far = 0;
  double frr = 0;
  double score = 0;
};

class Recognizer : public apiObject {
 public:
  // What the recogniser will be asked to do; the byte order is fixed.
  struct Flags {
    bool processing = false;
    bool matching = false;
    bool third = false;  // read by nothing
    bool processing_less_memory_consumption = false;
  };
  using CreateParams = Flags;
  using Maker = std::function<std::unique_ptr<Recognizer>(const kinds::ConfigArgs&,
                                                          const Flags& flags, int depth)>;

  // Caller-owned arrays of queries × k entries; null `scores` gets none.
  struct SearchResultPtrs {
    int64_t* element_ids;
    float* distances;
    float* fars;
    float* frrs;
    float* scores;
  };
  using VerifyMatchFree = double (*)(const TemplateImpl&, const TemplateImpl&);

  // By "recognizer_impl_name"; "method_link" follows the file named by the
  // last part of "recognizer_config" in this file's folder, one level at
  // most. `recursion_num` is the number of links already followed.
  static std::unique_ptr<Recognizer> createRecognizer(const char* ini_file, int overridden_count,
                                                      const char* const* overridden_keys,
                                                      const double* overridden_values,
                                                      const CreateParams& params,
                                                      int recursion_num);
  static kinds::Scoped installKind(const std::string& name, Maker maker);

  // The public operations never throw, but for a null out_exception. Each
  // runs one call of its kind of work (processing, template loading,
  // matching) at a time, and refuses work the recogniser was not created
  // for.
  virtual void getMethodName(deze::stl_wraps::WrapOStream& binary_stream,
                             apiException** out_exception) const;
  // A new template of the sample, as the address of its apiObject.
  virtual void* processing(const RawSampleImpl& sample, apiException** out_exception) const;
  virtual void* loadTemplate(deze::stl_wraps::WrapIStream& binary_stream,
                             apiException** out_exception) const;
  virtual void verifyMatch(const void* template1, const void* template2, double& distance,
                           double& fa_r, double& fr_r, double& score,
                           apiException** out_exception) const;
  // A new index over the templates.
  virtual void* createIndex(int64_t templates_count, const void* const* templates,
                            int search_threads, apiException** out_exception) const;
  // k results per query in each output array; null `scores` computes none.
  virtual void search(bool acceleration, int queries_count, const void* const* queries,
                      const void* index, int64_t k, int64_t* result_ids, float* distances,
                      float* fa_r, float* fr_r, float* scores, apiException** out_exception) const;
  virtual void getROCCurvePointByDistanceThreshold(double value, double& distance, double& fa_r,
                                                   double& fr_r, double& score,
                                                   apiException** out_exception) const;
  virtual void getROCCurvePointByFAR(double value, double& distance, double& fa_r, double& fr_r,
                                     double& score, apiException** out_exception) const;
  virtual void getROCCurvePointByFRR(double value, double& distance, double& fa_r, double& fr_r,
                                     double& score, apiException** out_exception) const;
  virtual void getROCCurvePointByScoreThreshold(double value, double& distance, double& fa_r,
                                                double& fr_r, double& score,
                                                apiException** out_exception) const;
  virtual void chooseRepresentativeTemplatesSet(const void* const* templates,
                                                const signed char* weights, int templates_count,
                                                int* result, int result_size,
                                                apiException** out_exception) const;

  // The method operations: unguarded, failures thrown. The video worker
  // calls getVerifyMatchFree and cloneTemplate directly.
  virtual std::string getMethodName() const = 0;
  virtual TemplateImpl* processing(const RawSample& sample) const = 0;
  virtual TemplateImpl* loadTemplate(deze::stl_wraps::WrapIStream& binary_stream) const = 0;
  virtual ROCCurvePoint verifyMatch(const TemplateImpl& template1,
                                    const TemplateImpl& template2) const = 0;
  virtual VerifyMatchFree getVerifyMatchFree() const = 0;
  virtual TemplatesIndexImpl* createIndex(bool flag, int search_threads_count,
                                          uint64_t templates_count,
                                          const TemplateImpl* const* templates) const = 0;
  virtual void search(bool acceleration, uint64_t queries_count, const TemplateImpl* const* queries,
                      const TemplatesIndexImpl& index, int64_t k,
                      const SearchResultPtrs& results) const = 0;
  virtual ROCCurvePoint getROCCurvePointByDistanceThreshold(double distance_threshold) const = 0;
  virtual ROCCurvePoint getROCCurvePointByFAR(double desired_far) const = 0;
  virtual ROCCurvePoint getROCCurvePointByFRR(double desired_frr) const = 0;
  virtual ROCCurvePoint getROCCurvePointByScoreThreshold(double score_threshold) const = 0;
  virtual TemplateImpl* cloneTemplate(const TemplateImpl& templ) const = 0;
  virtual void chooseRepresentativeTemplatesSet(const TemplateImpl* const* templates,
                                                const signed char* inviolable_flags,
                                                int templates_count, int* chosen_indexes,
                                                int set_size) const = 0;

 protected:
  Recognizer(bool processing_enabled, bool matching_enabled)
      : _processing_enabled(processing_enabled), _matching_enabled(matching_enabled) {}

 private:
  // Takes the matching flag or throws; endMatching(true) gives it back.
  bool startMatching() const;
  void endMatching(bool started) const;

  // Each taken by one atomic exchange, so that two calls of a kind never
  // both pass: the method's template storage takes no lock.
  mutable std::atomic<bool> _processing_busy{false};
  mutable std::atomic<bool> _matching_busy{false};
  mutable std::atomic<bool> _template_loading_busy{false};
  const bool _processing_enabled;
  const bool _matching_enabled;
};

}  // namespace deze::facerec

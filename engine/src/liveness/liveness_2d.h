// The colour-image liveness estimators that judge one face sample by
// themselves ("the_one", "the_two"): the C interface's form over their own
// estimate, and the front that makes every kind of the family (the
// "cascade" among them, liveness/liveness_2d_cascade.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "cnn/module.h"
#include "deze/liveness_2d_estimator.h"
#include "liveness/liveness.h"

namespace deze::facerec {

class OverriddenConfig;

// The C interface's form of a colour-image estimate: the verdict is 0 until
// `estimate` returns; its failures come back through out_exception with
// wrap code 0xb9d3bf4c, the score as the caller left it.
void estimateForCaller(
    const std::function<std::pair<::deze::Liveness2DEstimator::Liveness, float>()>& estimate,
    int& verdict, float& score, apiException** out_exception);

class Liveness2DEstimator : public Liveness2DEstimatorImpl {
 public:
  using Liveness = ::deze::Liveness2DEstimator::Liveness;
  using Maker = std::function<std::unique_ptr<Liveness2DEstimatorImpl>(const kinds::ConfigArgs&)>;

  // By "liveness_2d_impl_name": "the_one" (Liveness2DEstimatorV1), "the_two"
  // (Liveness2DEstimatorV2), "cascade" (CascadeLivenessEstimator, which is
  // no Liveness2DEstimator).
  static std::unique_ptr<Liveness2DEstimatorImpl> createLiveness2DEstimator(
      const char* ini_file, int overrides_count, const char* const* override_names,
      const double* override_values);
  static kinds::Scoped installKind(const std::string& name, Maker maker);

  // The verdict is 0 until estimate returns; its failures come back through
  // out_exception with wrap code 0xb9d3bf4c, the score as the caller left it.
  void estimateLiveness(const RawSampleImpl& sample, int& verdict, float& score,
                        apiException** out_exception) override;

  // Throws on failure.
  virtual std::pair<Liveness, float> estimate(const RawSampleImpl& sample) const = 0;

 protected:
  // Fails, unless `ok`, with "Assertion '<expression>' failed (error creating
  // Liveness2DEstimator: wrong value for `<key>`. It must be <ending> ), error
  // code: ..." (one of the endings below).
  void checkConfig(bool ok, const char* expression, const char* key, const char* ending,
                   uint32_t code) const;
  static constexpr const char* kNonEmpty = "non-empty. Check config";
  static constexpr const char* kAboveZero = "greater than 0. Check config";
  static constexpr const char* kBelowOne = "less than 1. Check config";

  // The network load options of the file and its overrides. A
  // "liveness_2d_num_threads" other than 0 is announced as deprecated on
  // standard output and wins over "num_threads".
  static vud::cnn::LoadCNNParams loadParams(const OverriddenConfig& config);

 private:
  const std::string _config_error_template =
      "error creating Liveness2DEstimator: wrong value for `%s`. It must be ";
};

}  // namespace deze::facerec

/*
 * Carries an estimate that throws over to the C interface's out-parameters, and gives the
 * estimators built on this class their config check and network load options. estimateLiveness
 * wraps its virtual estimate in a closure for estimateForCaller, which runs it inside
 * convertErrors and writes the outputs after it returns.
 */
#include "liveness/liveness_2d.h"

#include <iostream>

#include "api/convert_errors.h"
#include "util/load_cnn_params.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {
constexpr uint32_t kEstimateWrapCode = 0xb9d3bf4c;
}  // namespace

void estimateForCaller(
    const std::function<std::pair<::deze::Liveness2DEstimator::Liveness, float>()>& estimate,
    int& verdict, float& score, apiException** out_exception) {
  verdict = 0;
  convertErrors(out_exception, kEstimateWrapCode, [&] {
    const auto [liveness, value] = estimate();
    verdict = liveness;
    score = value;
  });
}

void Liveness2DEstimator::estimateLiveness(const RawSampleImpl& sample, int& verdict, float& score,
                                           apiException** out_exception) {
  estimateForCaller([&] { return estimate(sample); }, verdict, score, out_exception);
}

void Liveness2DEstimator::checkConfig(bool ok, const char* expression, const char* key,
                                      const char* ending, uint32_t code) const {
  if (ok) return;
  std::string message = _config_error_template;
  // The template contains %s, so find never returns npos here; the 2 is the length of that mark.
  message.replace(message.find("%s"), 2, key);
  vud::utils::rassert::failHint(expression, message + ending, "", code);
}

vud::cnn::LoadCNNParams Liveness2DEstimator::loadParams(const OverriddenConfig& config) {
  const int threads = config.getInt("liveness_2d_num_threads");
  // The override goes into a copy: config is const and keeps its own num_threads for whoever reads
  // it next.
  OverriddenConfig copy = config;
  if (threads != 0) {
    std::cout << "WARNING: 'liveness_2d_num_threads' field is deprecated, use 'num_threads' "
                 "instead"
              << std::endl;
    copy.overrideParameter("num_threads", threads);
  }
  return vud::cnn::utils::makeLoadCNNParams(copy);
}

}  // namespace deze::facerec

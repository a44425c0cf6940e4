/*
 * Holds the parts of the recogniser that do not depend on the template format, and compiles the
 * class template once per catalogue method. The constructor reads the curve first, then, with
 * processing on, collects the part paths, loads the networks and has their sizes checked here. The
 * catalogue macro drives both the explicit instantiations and the map of makers, so a method added
 * to the list reaches both.
 */
#include "recognizer/cnn_recognizer.h"

#include <opencv2/core/persistence.hpp>

#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::cnnrimpl {

void readRocCurve(const OverriddenConfig& config, util::ROCCurve& roc_curve) {
  util::readScoreSettings(config, roc_curve);
  roc_curve.load(config.getNode("roc"));
}

std::vector<std::string> readPartPaths(const OverriddenConfig& config, const std::string& sdk_dir,
                                       const std::string& suffix) {
  std::vector<std::string> parts;
  // The first gap ends the list: with "part0" and "part2" but no "part1", one path is returned.
  for (int i = 0;; ++i) {
    const std::string value = config.getString("part" + std::to_string(i));
    if (value.empty()) break;
    // With `sdk_dir` "/sdk/", parts "a" and "b" and suffix ".x" the result is "/sdk/a",
    // "/sdk/b.x".
    parts.push_back(sdk_dir + value + (i == 0 ? std::string() : suffix));
  }
  RASSERT(parts.size() > 0, 0x66ab405c);
  return parts;
}

void checkNetworkSizes(const vud::cnn::Size& runner_output, const cv::Ptr<util::CNNLoader>& last_nn,
                       const cv::Ptr<util::CNNLoader>& last_nn_small, uint64_t feature_size,
                       uint64_t small_feature_size) {
  using vud::utils::rassert::failPlain;
  // A method without a small feature has no small network; one with it has
  // both networks or neither.
  if (!last_nn_small != !(last_nn && small_feature_size > 0)) {
    failPlain("(!!_last_nn_small) == ( (!!_last_nn) && (Template::SMALL_FEATURE_SIZE > 0) )",
              0xca2be19a);
  }
  if (last_nn && !(last_nn->get().input_size() == runner_output)) {
    failPlain("(!_last_nn) || _last_nn->get_cnn().input_size() == _main_cnn_runner.output_size()",
              0x4aa445b9);
  }
  if (last_nn_small && !(last_nn_small->get().input_size() == runner_output)) {
    failPlain(
        "(!_last_nn_small) || _last_nn_small->get_cnn().input_size() == "
        "_main_cnn_runner.output_size()",
        0x90e7d808);
  }
  // Without a last network the runner's own output is the large feature, so the same three checks
  // apply to it.
  const vud::cnn::Size output_size = last_nn ? last_nn->get().output_size() : runner_output;
  if (output_size.channels != feature_size) {
    failPlain("output_size.channels == Template::FEATURE_SIZE", 0x85bca6e9);
  }
  if (output_size.rows != 1) failPlain("output_size.rows == 1", 0x54db31f5);
  if (output_size.cols != 1) failPlain("output_size.cols == 1", 0xae92dec8);
  // Past this line `small_feature_size` is above 0 and `last_nn` exists, because the first check
  // ties the small network to both.
  if (!last_nn_small) return;
  const vud::cnn::Size output_size_s = last_nn_small->get().output_size();
  if (output_size_s.channels != small_feature_size) {
    failPlain("output_size_s.channels == Template::SMALL_FEATURE_SIZE", 0x41604394);
  }
  if (output_size_s.rows != 1) failPlain("output_size_s.rows == 1", 0xa5b3410f);
  if (output_size_s.cols != 1) failPlain("output_size_s.cols == 1", 0x39111d0b);
}

#define VUD_METHOD_INSTANCE(tag, ...)                                                              \
  template class CNNRecognizer<method_catalogue::tag::Template,                                    \
                               BufferedTemplatesIndex<method_catalogue::tag::Template,             \
                                                      methodRow(MethodId::tag).candidates_divisor, \
                                                      methodRow(MethodId::tag).candidates_per_k>,  \
                               MethodParts<MethodId::tag>::Front,                                  \
                               MethodParts<MethodId::tag>::LastNn,                                 \
                               MethodParts<MethodId::tag>::LastNnSmall>;
// The header declares these same instances extern, so a user of the class links against the code
// made here.
VUD_RECOGNITION_METHODS(VUD_METHOD_INSTANCE)
#undef VUD_METHOD_INSTANCE

namespace {

// The lambda captures nothing: the method is fixed by `id`, and the trailing int is ignored.
template <MethodId id>
Recognizer::Maker makerOf() {
  return [](const kinds::ConfigArgs& args, const Recognizer::Flags& flags, int) {
    return std::unique_ptr<Recognizer>(
        std::make_unique<MethodRecognizer<id>>(args.config, args.sdk_dir, flags));
  };
}

}  // namespace

std::map<std::string, Recognizer::Maker> methodMakers() {
  std::map<std::string, Recognizer::Maker> makers;
// A null configuration name leaves the method out of the map, though its class is still compiled.
// `emplace` keeps the first maker if a name comes twice.
#define VUD_METHOD_MAKER(tag, name, configuration_name, ...) \
  if (const char* key = configuration_name) makers.emplace(key, makerOf<MethodId::tag>());
  VUD_RECOGNITION_METHODS(VUD_METHOD_MAKER)
#undef VUD_METHOD_MAKER
  return makers;
}

}  // namespace deze::facerec::cnnrimpl

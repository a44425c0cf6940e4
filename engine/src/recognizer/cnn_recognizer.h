// The recognition methods: one class template whose 31 instances differ only
// in their template format, index parameters, network front and last
// networks (MethodRecognizer<MethodId::X>). A method names itself, owns its
// ROC curve, its template storage and its float pool, accepts only
// templates of its own kind, clones templates without copying features and
// compares two of them into a distance exact to the last bit: the same
// kernels as the template search's.
//
// Threads: the public operations of the base let one call of each kind of
// work run at a time; template loading and extraction may overlap, so the
// template storage locks its slot taking. VerifyMatchFreeImpl and
// cloneTemplate touch no state of the object and run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "cnn/data.h"
#include "deze/stl_wraps.h"
#include "recognizer/buffered_template.h"
#include "recognizer/method_catalogue.h"
#include "recognizer/method_parts.h"
#include "recognizer/recognizer.h"
#include "recognizer/roc_curve.h"
#include "vud/modules/recognition/float_distance.h"
#include "vud/modules/recognition/int4_distance.h"

namespace deze::facerec {

class OverriddenConfig;

// The template index of a method: candidates kept by its small-feature
// stage are max(n / CANDIDATES_DIVISOR, CANDIDATES_PER_K * k).
template <typename Template, uint32_t CANDIDATES_DIVISOR, uint32_t CANDIDATES_PER_K>
class BufferedTemplatesIndex;

namespace cnnrimpl {

// What every method reads of its configuration: the score settings and
// "roc" into `roc_curve`, then "allow_loading_9vmask". Throws
// rassert::Error for a refused curve, then std::runtime_error when
// processing is asked for: this build loads no recogniser networks.
void readConfiguredParts(const OverriddenConfig& config, Recognizer::CreateParams params,
                         util::ROCCurve& roc_curve, bool& allow_loading_9vmask);

template <typename Template_, typename Index, typename Front, typename LastNn, typename LastNnSmall>
class CNNRecognizer : public Recognizer {
 public:
  using Template = Template_;
  using Runner = RunnerOf<Front>;
  using Parts = AssembledParts<Runner>;

  // From parts loaded and checked elsewhere.
  explicit CNNRecognizer(Parts parts)
      : Recognizer(parts.flags.processing, parts.flags.matching),
        _allow_loading_9vmask(parts.allow_loading_9vmask),
        _main_cnn_runner(std::move(parts.main_cnn_runner)),
        _last_nn(std::move(parts.last_nn)),
        _last_nn_small(std::move(parts.last_nn_small)),
        _roc_curve(parts.roc_curve),
        _template_allocator(chunkSize(), Template::FEATURE_SIZE, Template::SMALL_FEATURE_SIZE) {
    _serializer.detect_host_float();
    _serializer.detect_host_double();
  }

  // From the method's configuration (readConfiguredParts).
  CNNRecognizer(const OverriddenConfig& config, const std::string& sdk_dir, CreateParams params)
      : CNNRecognizer(readParts(config, sdk_dir, params)) {}

  static constexpr uint32_t chunkSize() {
    return Template::element_type::bitsize == 4 ? kInt4Chunk : kFloatChunk;
  }

  // The distance of two templates of this method: for int4 the exact
  // integer sum of squared code differences, for float the fused ascending
  // sum; the large feature only.
  static double VerifyMatchFreeImpl(const TemplateImpl& first, const TemplateImpl& second) {
    const Template& a = Template::cast(first);
    const Template& b = Template::cast(second);
    if constexpr (Template::element_type::bitsize == 4) {
      return static_cast<double>(static_cast<float>(
          vud::modules::int4Distance(a.largeFeature(), b.largeFeature(), Template::LARGE_BYTES)));
    } else {
      return static_cast<double>(vud::modules::floatDistance(
          reinterpret_cast<const float*>(a.largeFeature()),
          reinterpret_cast<const float*>(b.largeFeature()), Template::FEATURE_SIZE));
    }
  }

  std::string getMethodName() const override { return std::string(Template::NAME); }

  TemplateImpl* processing(const RawSample&) const override {
    throw std::runtime_error("Recognizer template extraction is not in this build");
  }

  TemplateImpl* loadTemplate(deze::stl_wraps::WrapIStream& binary_stream) const override {
    return Template::load(_serializer, binary_stream, _template_allocator, _allow_loading_9vmask);
  }

  // The single-precision distance and the curve's values there.
  ROCCurvePoint verifyMatch(const TemplateImpl& template1,
                            const TemplateImpl& template2) const override {
    const auto distance = static_cast<float>(VerifyMatchFreeImpl(template1, template2));
    return util::rocPointByDistance(_roc_curve, distance);
  }

  VerifyMatchFree getVerifyMatchFree() const override { return &VerifyMatchFreeImpl; }

  TemplatesIndexImpl* createIndex(bool, int, uint64_t, const TemplateImpl* const*) const override {
    throw std::runtime_error("Recognizer index search is not in this build");
  }

  void search(bool, uint64_t, const TemplateImpl* const*, const TemplatesIndexImpl&, int64_t,
              const SearchResultPtrs&) const override {
    throw std::runtime_error("Recognizer index search is not in this build");
  }

  ROCCurvePoint getROCCurvePointByDistanceThreshold(double distance_threshold) const override {
    return util::rocPointByDistance(_roc_curve, distance_threshold);
  }
  ROCCurvePoint getROCCurvePointByFAR(double desired_far) const override {
    return util::rocPointByFAR(_roc_curve, desired_far);
  }
  ROCCurvePoint getROCCurvePointByFRR(double desired_frr) const override {
    return util::rocPointByFRR(_roc_curve, desired_frr);
  }
  ROCCurvePoint getROCCurvePointByScoreThreshold(double score_threshold) const override {
    return util::rocPointByScore(_roc_curve, score_threshold);
  }

  // A new object on the source's slot: one more reference on its chunk, no
  // feature copied.
  TemplateImpl* cloneTemplate(const TemplateImpl& templ) const override {
    const Template& source = Template::cast(templ);
    auto* clone = new Template(source);
    clone->end_label_storage = Template::END_LABEL;
    return clone;
  }

  void chooseRepresentativeTemplatesSet(const TemplateImpl* const*, const signed char*, int, int*,
                                        int) const override {
    throw std::runtime_error("Recognizer representative template sets are not in this build");
  }

  // For checks of a built object.
  const Runner& mainCnnRunner() const { return _main_cnn_runner; }
  bool hasLastNetworks() const { return !_last_nn.empty() || !_last_nn_small.empty(); }
  bool allowsLoading9vmask() const { return _allow_loading_9vmask; }

 private:
  static Parts readParts(const OverriddenConfig& config, const std::string&, CreateParams params) {
    Parts parts;
    parts.flags = params;
    readConfiguredParts(config, params, parts.roc_curve, parts.allow_loading_9vmask);
    return parts;
  }

  bool _allow_loading_9vmask;
  Runner _main_cnn_runner;
  cv::Ptr<util::CNNLoader> _last_nn;
  cv::Ptr<util::CNNLoader> _last_nn_small;
  util::ROCCurve _roc_curve;
  mutable typename Template::Allocator _template_allocator;
  // Its host orders are found while the object is built; loads only read
  // them.
  mutable vud::utils::binaryio::BinarySerializer _serializer;
  mutable vud::cnn::FloatsAllocator _floats_allocator;
};

namespace cnn_recognizer_detail {
template <MethodId id>
struct CatalogueOf;
#define VUD_METHOD_CATALOGUE_OF(tag, ...) \
  template <>                             \
  struct CatalogueOf<MethodId::tag> {     \
    using type = method_catalogue::tag;   \
  };
VUD_RECOGNITION_METHODS(VUD_METHOD_CATALOGUE_OF)
#undef VUD_METHOD_CATALOGUE_OF
}  // namespace cnn_recognizer_detail

// The recogniser class of one method of the catalogue.
template <MethodId id>
using MethodRecognizer = CNNRecognizer<
    typename cnn_recognizer_detail::CatalogueOf<id>::type::Template,
    BufferedTemplatesIndex<typename cnn_recognizer_detail::CatalogueOf<id>::type::Template,
                           methodRow(id).candidates_divisor, methodRow(id).candidates_per_k>,
    typename MethodParts<id>::Front, typename MethodParts<id>::LastNn,
    typename MethodParts<id>::LastNnSmall>;

// The factory's makers of the methods that have a configuration name, by
// that name.
std::map<std::string, Recognizer::Maker> methodMakers();

// Each instance is compiled once, in cnn_recognizer.cpp.
#define VUD_METHOD_EXTERN(tag, ...)                                          \
  extern template class CNNRecognizer<                                       \
      method_catalogue::tag::Template,                                       \
      BufferedTemplatesIndex<method_catalogue::tag::Template,                \
                             methodRow(MethodId::tag).candidates_divisor,    \
                             methodRow(MethodId::tag).candidates_per_k>,     \
      MethodParts<MethodId::tag>::Front, MethodParts<MethodId::tag>::LastNn, \
      MethodParts<MethodId::tag>::LastNnSmall>;
VUD_RECOGNITION_METHODS(VUD_METHOD_EXTERN)
#undef VUD_METHOD_EXTERN

}  // namespace cnnrimpl
}  // namespace deze::facerec

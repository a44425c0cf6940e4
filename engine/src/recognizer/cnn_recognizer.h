// The recognition methods: one class template whose 31 instances differ only
// in their template format, index parameters, network front and last
// networks (MethodRecognizer<MethodId::X>). A method names itself, owns its
// ROC curve, its template storage and its float pool, accepts only
// templates of its own kind, clones templates without copying features and
// compares two of them into a distance exact to the last bit: the search
// kernels' own per-pair distance.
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
#include <vector>

#include "cnn/data.h"
#include "cnn/module.h"
#include "deze/stl_wraps.h"
#include "recognizer/buffered_template.h"
#include "recognizer/buffered_templates_index.h"
#include "recognizer/method_catalogue.h"
#include "recognizer/method_parts.h"
#include "recognizer/recognizer.h"
#include "recognizer/representative_set.h"
#include "recognizer/roc_curve.h"
#include "recognizer/search_kernels.h"
#include "recognizer/template_extraction.h"
#include "util/cnn_loader.h"
#include "util/load_cnn_params.h"
#include "util/overridden_config.h"

namespace deze::facerec {

// The template index of a method: candidates kept by its small-feature
// stage are max(n / CANDIDATES_DIVISOR, CANDIDATES_PER_K * k).
template <typename Template, uint32_t CANDIDATES_DIVISOR, uint32_t CANDIDATES_PER_K>
class BufferedTemplatesIndex;

namespace cnnrimpl {

// The score settings, then the table "roc", whose load reads them.
void readRocCurve(const OverriddenConfig& config, util::ROCCurve& roc_curve);

// The model paths of the "part" keys: "part0", "part1", ... up to the first
// missing or empty one, each joined to `sdk_dir` as it is (no separator
// added), `suffix` after every path but the first. Throws rassert::Error
// 0x66ab405c when there is none.
std::vector<std::string> readPartPaths(const OverriddenConfig& config, const std::string& sdk_dir,
                                       const std::string& suffix);

// The proof that the loaded networks fit the template geometry: the last
// networks' presence and inputs against the runner's output, then the large
// output (of `last_nn`, else the runner's) and the small one. Throws
// rassert::Error with the failed check's code.
void checkNetworkSizes(const vud::cnn::Size& runner_output, const cv::Ptr<util::CNNLoader>& last_nn,
                       const cv::Ptr<util::CNNLoader>& last_nn_small, uint64_t feature_size,
                       uint64_t small_feature_size);

template <typename Template_, typename Index, typename Front, typename LastNn, typename LastNnSmall>
class CNNRecognizer : public Recognizer {
 public:
  using Template = Template_;
  using Runner = RunnerOf<Front>;

  // Built whole or not at all: a failed check destroys the members built so
  // far, so the networks loaded so far lose this object's cache users.
  // Without processing no "part" key is read and no network is loaded.
  CNNRecognizer(const OverriddenConfig& config, const std::string& sdk_dir,
                CreateParams create_params)
      : Recognizer(create_params.processing, create_params.matching),
        _template_allocator(chunkSize(), Template::FEATURE_SIZE, Template::SMALL_FEATURE_SIZE) {
    readSettings(config);
    vud::cnn::LoadCNNParams params = vud::cnn::utils::makeLoadCNNParams(config);
    if (!create_params.processing) return;
    const std::vector<std::string> parts = readPartPaths(config, sdk_dir, params.variant_text);
    if (create_params.processing_less_memory_consumption) params.allow_fast_convolution = false;
    _main_cnn_runner = Front::load(params, parts);
    if (_main_cnn_runner.empty()) {
      vud::utils::rassert::failPlain("!_main_cnn_runner.empty()", 0x750b431f);
    }
    _last_nn = load_nn<LastNn>(params, parts);
    _last_nn_small = load_nn<LastNnSmall>(params, parts);
    checkNetworkSizes(_main_cnn_runner.output_size(), _last_nn, _last_nn_small,
                      Template::FEATURE_SIZE, Template::SMALL_FEATURE_SIZE);
  }

  // Networks loaded elsewhere (tests, benchmarks): no part is read and no
  // size is checked, so extraction meets its own checks. The curve and the
  // switch are read from `config` as above.
  struct Networks {
    Runner runner;
    cv::Ptr<util::CNNLoader> last_nn;
    cv::Ptr<util::CNNLoader> last_nn_small;
  };
  CNNRecognizer(const OverriddenConfig& config, Networks networks, CreateParams create_params)
      : Recognizer(create_params.processing, create_params.matching),
        _main_cnn_runner(std::move(networks.runner)),
        _last_nn(std::move(networks.last_nn)),
        _last_nn_small(std::move(networks.last_nn_small)),
        _template_allocator(chunkSize(), Template::FEATURE_SIZE, Template::SMALL_FEATURE_SIZE) {
    readSettings(config);
  }

  static constexpr uint32_t chunkSize() {
    return Template::element_type::bitsize == 4 ? kInt4Chunk : kFloatChunk;
  }

  // The distance of two templates of this method: for int4 the exact
  // integer sum of squared code differences, for float the fused ascending
  // sum; the large feature only.
  static double VerifyMatchFreeImpl(const TemplateImpl& first, const TemplateImpl& second) {
    const Template& a = Template::cast(first);
    const Template& b = Template::cast(second);
    using E = typename Template::element_type;
    using handle_type = typename E::handle_type;
    return static_cast<double>(
        distance<E, Template::FEATURE_SIZE>(reinterpret_cast<const handle_type*>(a.largeFeature()),
                                            reinterpret_cast<const handle_type*>(b.largeFeature())));
  }

  std::string getMethodName() const override { return std::string(Template::NAME); }

  TemplateImpl* processing(const RawSample& sample) const override {
    return extractTemplate<Template>(sample, _main_cnn_runner, _last_nn, _last_nn_small,
                                     _template_allocator, _floats_allocator);
  }

  // A record refused at its begin label names the other method whose label
  // it carries; the code stays the same.
  TemplateImpl* loadTemplate(deze::stl_wraps::WrapIStream& binary_stream) const override {
    try {
      return Template::load(_serializer, binary_stream, _template_allocator, _allow_loading_9vmask);
    } catch (const buf_templ_impl::BeginLabelRefused& refused) {
      const MethodRow* of = findByBeginLabel(refused.label);
      if (of == nullptr || of->begin_label == Template::BEGIN_LABEL) throw;
      throw vud::utils::rassert::Error(refused.code, buf_templ_impl::beginLabelRefusal(of->name));
    }
  }

  // The single-precision distance and the curve's values there.
  ROCCurvePoint verifyMatch(const TemplateImpl& template1,
                            const TemplateImpl& template2) const override {
    const auto distance = static_cast<float>(VerifyMatchFreeImpl(template1, template2));
    return util::rocPointByDistance(_roc_curve, distance);
  }

  VerifyMatchFree getVerifyMatchFree() const override { return &VerifyMatchFreeImpl; }

  // Reads nothing of this object: any object of the method may index
  // templates of any other.
  TemplatesIndexImpl* createIndex(bool flag, int search_threads_count, uint64_t templates_count,
                                  const TemplateImpl* const* templates) const override {
    return Index::make(flag, search_threads_count, templates_count, templates);
  }

  // On the index's worker; the caller holds the busy flags.
  void search(bool acceleration, uint64_t queries_count, const TemplateImpl* const* queries,
              const TemplatesIndexImpl& index, int64_t k,
              const SearchResultPtrs& results) const override {
    KnnSearch::run<Index>(acceleration, queries_count, queries, index, k, _roc_curve, results);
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

  void chooseRepresentativeTemplatesSet(const TemplateImpl* const* templates,
                                        const signed char* inviolable_flags, int templates_count,
                                        int* chosen_indexes, int set_size) const override {
    chooseRepresentativeSet(templates, inviolable_flags, templates_count, chosen_indexes, set_size,
                            &VerifyMatchFreeImpl);
  }

  // For checks of a built object.
  const Runner& mainCnnRunner() const { return _main_cnn_runner; }
  const cv::Ptr<util::CNNLoader>& lastNn() const { return _last_nn; }
  const cv::Ptr<util::CNNLoader>& lastNnSmall() const { return _last_nn_small; }
  const util::ROCCurve& rocCurve() const { return _roc_curve; }
  bool allowsLoading9vmask() const { return _allow_loading_9vmask; }
  const vud::cnn::FloatsAllocator& floatsAllocator() const { return _floats_allocator; }

 private:
  // The host orders, the score settings and ROC table, the loading switch.
  void readSettings(const OverriddenConfig& config) {
    _serializer.detect_host_float();
    _serializer.detect_host_double();
    readRocCurve(config, _roc_curve);
    _allow_loading_9vmask = config.getInt("allow_loading_9vmask") != 0;
  }

  bool _allow_loading_9vmask = false;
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

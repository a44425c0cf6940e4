// The ROC recogniser: a method's ROC curve and score settings read from its
// configuration file as a method reads them, without networks.
#include <memory>
#include <string>

#include "recognizer/recognizer.h"
#include "recognizer/roc_curve.h"
#include "standins/standins.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::standins {

namespace {

constexpr const char kRoc[] = "standin_roc";

// The constructor fills one curve, and the four ROC queries are const lookups in it through the
// util functions. The operations on templates, indexes and searches end in refuse(), so no
// template or index ever comes out of this class.
class RocRecognizer : public Recognizer {
 public:
  RocRecognizer(const kinds::ConfigArgs& args, const Flags& flags)
      : Recognizer(flags.processing, flags.matching) {
    // Both steps write into the same curve: the score settings are read from the configuration
    // itself, the table from its "roc" node. An error thrown by either leaves the constructor, so
    // no half-filled recogniser is handed out.
    util::readScoreSettings(args.config, curve_);
    curve_.load(args.config.getNode("roc"));
  }

  std::string getMethodName() const override { return kRoc; }
  // No return statement is needed here or in the other refusing overrides, because refuse() is
  // declared [[noreturn]].
  TemplateImpl* processing(const RawSample& /*sample*/) const override { refuse("processing"); }
  TemplateImpl* loadTemplate(deze::stl_wraps::WrapIStream& /*stream*/) const override {
    refuse("loadTemplate");
  }
  ROCCurvePoint verifyMatch(const TemplateImpl& /*template1*/,
                            const TemplateImpl& /*template2*/) const override {
    refuse("verifyMatch");
  }
  VerifyMatchFree getVerifyMatchFree() const override { refuse("getVerifyMatchFree"); }
  TemplatesIndexImpl* createIndex(bool /*flag*/, int /*search_threads_count*/,
                                  uint64_t /*templates_count*/,
                                  const TemplateImpl* const* /*templates*/) const override {
    refuse("createIndex");
  }
  void search(bool /*acceleration*/, uint64_t /*queries_count*/,
              const TemplateImpl* const* /*queries*/, const TemplatesIndexImpl& /*index*/,
              int64_t /*k*/, const SearchResultPtrs& /*results*/) const override {
    refuse("search");
  }
  ROCCurvePoint getROCCurvePointByDistanceThreshold(double distance_threshold) const override {
    return util::rocPointByDistance(curve_, distance_threshold);
  }
  ROCCurvePoint getROCCurvePointByFAR(double desired_far) const override {
    return util::rocPointByFAR(curve_, desired_far);
  }
  ROCCurvePoint getROCCurvePointByFRR(double desired_frr) const override {
    return util::rocPointByFRR(curve_, desired_frr);
  }
  ROCCurvePoint getROCCurvePointByScoreThreshold(double score_threshold) const override {
    return util::rocPointByScore(curve_, score_threshold);
  }
  TemplateImpl* cloneTemplate(const TemplateImpl& /*templ*/) const override {
    refuse("cloneTemplate");
  }
  void chooseRepresentativeTemplatesSet(const TemplateImpl* const* /*templates*/,
                                        const signed char* /*inviolable_flags*/,
                                        int /*templates_count*/, int* /*chosen_indexes*/,
                                        int /*set_size*/) const override {
    refuse("chooseRepresentativeTemplatesSet");
  }

 private:
  // RERROR must leave by throwing: returning from a [[noreturn]] function is undefined behaviour,
  // and the callers have no value to return. For example, refuse("search") carries "standin_roc
  // answers ROC queries only, not search".
  [[noreturn]] static void refuse(const char* operation) {
    RERROR(kRocRefusedCode, std::string(kRoc) + " answers ROC queries only, not " + operation);
  }

  // Written in the constructor and only read afterwards, by the const queries.
  util::ROCCurve curve_;
};

}  // namespace

// The caller has to keep the returned guard for as long as the kind is needed. The depth argument
// is ignored, since this recogniser creates no other one inside itself.
kinds::Scoped installRocRecognizer() {
  return Recognizer::installKind(
      kRoc, [](const kinds::ConfigArgs& args, const Recognizer::Flags& flags, int /*depth*/) {
        return std::make_unique<RocRecognizer>(args, flags);
      });
}

}  // namespace deze::facerec::standins

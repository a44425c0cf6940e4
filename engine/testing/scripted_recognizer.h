// A recogniser whose answers the test writes: templates are the harness's
// CountedTemplate objects, the distance of two templates is the difference
// of their ids over 10, and a search answers, per query template id, the
// element indexes and distances the test gave (padded with -1). Indexes
// remember how many templates they were built over. Failures are scripted
// too. Included as "scripted_recognizer.h".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "api/template.h"
#include "recognizer/recognizer.h"

namespace deze::facerec::vw_testing {

struct ScriptedHit {
  int64_t element_index;
  float distance;
};

class ScriptedRecognizer : public Recognizer {
 public:
  ScriptedRecognizer() : Recognizer(true, true) {}

  // What a search of the template with this id answers; unknown ids find
  // nothing (-1 everywhere).
  void answer(int template_id, std::vector<ScriptedHit> hits);
  // Runs at the start of every search (to throw); set it before the
  // templates it is meant for are queued.
  std::function<void()> on_search;
  // The next index builds throw a check error with this code (0: none).
  std::atomic<uint32_t> index_failure{0};
  // The k of the last search.
  std::atomic<int64_t> last_k{0};
  std::atomic<int> searches{0};
  std::atomic<int> indexes_built{0};

  std::string getMethodName() const override { return "Method_9.1000"; }
  TemplateImpl* processing(const RawSample& sample) const override;
  TemplateImpl* loadTemplate(deze::stl_wraps::WrapIStream& binary_stream) const override;
  ROCCurvePoint verifyMatch(const TemplateImpl& a, const TemplateImpl& b) const override;
  VerifyMatchFree getVerifyMatchFree() const override { return &distanceOf; }
  TemplatesIndexImpl* createIndex(bool flag, int search_threads_count, uint64_t templates_count,
                                  const TemplateImpl* const* templates) const override;
  void search(bool acceleration, uint64_t queries_count, const TemplateImpl* const* queries,
              const TemplatesIndexImpl& index, int64_t k,
              const SearchResultPtrs& results) const override;
  ROCCurvePoint getROCCurvePointByDistanceThreshold(double) const override { return {}; }
  ROCCurvePoint getROCCurvePointByFAR(double) const override { return {}; }
  ROCCurvePoint getROCCurvePointByFRR(double) const override { return {}; }
  ROCCurvePoint getROCCurvePointByScoreThreshold(double) const override { return {}; }
  TemplateImpl* cloneTemplate(const TemplateImpl& templ) const override;
  void chooseRepresentativeTemplatesSet(const TemplateImpl* const*, const signed char*, int, int*,
                                        int) const override {}

  // |id(a) - id(b)| / 10 for two CountedTemplates.
  static double distanceOf(const TemplateImpl& a, const TemplateImpl& b);

 private:
  mutable std::mutex _mutex;
  std::map<int, std::vector<ScriptedHit>> _answers;
};

// The index the scripted recogniser builds.
class ScriptedIndex : public TemplatesIndexImpl {
 public:
  explicit ScriptedIndex(uint64_t size) : size(size) {}
  const uint64_t size;
};

}  // namespace deze::facerec::vw_testing

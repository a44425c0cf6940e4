/*
 * Stands in for a recogniser by working on template ids alone: a sample's ID becomes a template,
 * and distances and search results follow from that number. answer() fills the table that search()
 * reads, both under one mutex, so a test may change answers while another thread searches.
 */
#include "scripted_recognizer.h"

#include <cmath>
#include <stdexcept>

#include "api/template.h"
#include "video_worker_harness.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vw_testing {

namespace {

// The reference cast throws std::bad_cast for any other template type.
int idOf(const TemplateImpl& templ) { return dynamic_cast<const CountedTemplate&>(templ).id; }

}  // namespace

void ScriptedRecognizer::answer(int template_id, std::vector<ScriptedHit> hits) {
  const std::lock_guard<std::mutex> lock(_mutex);
  _answers[template_id] = std::move(hits);
}

// Ids 3 and 7 give 4 / 10.0 = 0.4.
double ScriptedRecognizer::distanceOf(const TemplateImpl& a, const TemplateImpl& b) {
  return std::abs(idOf(a) - idOf(b)) / 10.0;
}

TemplateImpl* ScriptedRecognizer::processing(const RawSample& sample) const {
  return new CountedTemplate(sample.getID());
}

TemplateImpl* ScriptedRecognizer::loadTemplate(deze::stl_wraps::WrapIStream&) const {
  throw std::logic_error("the scripted recogniser loads no templates");
}

ROCCurvePoint ScriptedRecognizer::verifyMatch(const TemplateImpl& a, const TemplateImpl& b) const {
  return {distanceOf(a, b), 0, 0, 0};
}

TemplatesIndexImpl* ScriptedRecognizer::createIndex(bool, int, uint64_t templates_count,
                                                    const TemplateImpl* const*) const {
  // The code is read, not cleared, so builds keep failing until the test stores 0.
  if (const uint32_t code = index_failure.load()) RERROR(code, "scripted index failure");
  const_cast<ScriptedRecognizer*>(this)->indexes_built++;
  return new ScriptedIndex(templates_count);
}

void ScriptedRecognizer::search(bool, uint64_t queries_count, const TemplateImpl* const* queries,
                                const TemplatesIndexImpl&, int64_t k,
                                const SearchResultPtrs& results) const {
  auto& self = const_cast<ScriptedRecognizer&>(*this);
  self.last_k = k;
  self.searches++;
  // Runs before the lock is taken, so the hook may call answer() without deadlock; k and the
  // search count are already recorded if it throws.
  if (on_search) on_search();
  const std::lock_guard<std::mutex> lock(_mutex);
  for (uint64_t q = 0; q < queries_count; ++q) {
    const auto found = _answers.find(idOf(*queries[q]));
    for (int64_t i = 0; i < k; ++i) {
      // Results lie query by query, k slots each: with k = 3, query 1's hit 2 goes to slot 5.
      // Given only two hits, that slot gets index -1 and distance 0.
      const size_t at = static_cast<size_t>(static_cast<int64_t>(q) * k + i);
      const bool has = found != _answers.end() && static_cast<size_t>(i) < found->second.size();
      results.element_ids[at] = has ? found->second[static_cast<size_t>(i)].element_index : -1;
      results.distances[at] = has ? found->second[static_cast<size_t>(i)].distance : 0.f;
      results.fars[at] = 0.25f;
      results.frrs[at] = 0.5f;
      if (results.scores) results.scores[at] = 0.75f;
    }
  }
}

TemplateImpl* ScriptedRecognizer::cloneTemplate(const TemplateImpl& templ) const {
  return new CountedTemplate(idOf(templ));
}

}  // namespace deze::facerec::vw_testing

// The engine's recogniser: reads stored templates and answers points of its
// ROC curve, the operating points of matching.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "deze/complex_object.h"
#include "deze/raw_sample.h"
#include "deze/stl_wraps.h"
#include "deze/template.h"

namespace deze {

// A search structure over a set of templates, made by
// Recognizer::createIndex. Each method calls one engine entry and throws
// deze::Error on its failure.
class TemplatesIndex : public ComplexObject, public object_with_ref_counter<TemplatesIndex> {
 public:
  using ComplexObject::ComplexObject;

  // The name of the recognition method of the index's templates.
  std::string getMethodName() const {
    return writtenText(*this, dll_handle->TemplatesIndex_getMethodName);
  }

  // The number of templates.
  int64_t size() const {
    void* exception = nullptr;
    const int64_t count = dll_handle->TemplatesIndex_size(impl, &exception);
    checkException(exception, *dll_handle);
    return count;
  }

  // A new handle of the template at position `i` (0 to size() - 1).
  light_shared_ptr<Template> at(int64_t i) const {
    void* exception = nullptr;
    void* templ = dll_handle->TemplatesIndex_at(impl, i, &exception);
    checkException(exception, *dll_handle);
    return light_shared_ptr<Template>::make(dll_handle, templ);
  }

  // Prepares the index's search memory for that many queries at once.
  void reserveSearchMemory(int64_t queries_count) const {
    void* exception = nullptr;
    dll_handle->TemplatesIndex_reserveSearchMemory(impl, queries_count, &exception);
    checkException(exception, *dll_handle);
  }
};

// Made by RorurudAreravo::createRecognizer. Each method calls one engine
// entry and throws deze::Error on its failure. Whether two threads may use
// one recogniser at once is the engine's matter.
class Recognizer : public ComplexObject, public object_with_ref_counter<Recognizer> {
 public:
  // One point of the ROC curve.
  struct MatchResult {
    double distance = 0;  // the point's distance threshold
    double fa_r = 0;      // false acceptance rate
    double fr_r = 0;      // false rejection rate
    double score = 0;
  };

  enum SearchAccelerationType : int32_t {
    NO_SEARCH_ACCELERATION = 0,
    SEARCH_ACCELERATION_1 = 1,
  };

  // One hit of a search: the template's place in the index and its match.
  struct SearchResult {
    int64_t i = 0;
    MatchResult match_result;
  };

  using ComplexObject::ComplexObject;

  // The name of the recogniser's method ("Method_9.1000").
  std::string getMethodName() const {
    return writtenText(*this, dll_handle->Recognizer_getMethodName);
  }

  // A new template of `sample`'s face.
  light_shared_ptr<Template> processing(const RawSample& sample) const {
    void* exception = nullptr;
    void* templ = dll_handle->Recognizer_processing(impl, sample.impl, &exception);
    checkException(exception, *dll_handle);
    return light_shared_ptr<Template>::make(dll_handle, templ);
  }

  // An index over `templates` (none null), searched by `search_threads`
  // threads, with search memory reserved for `reserve_queries_count`
  // queries.
  light_shared_ptr<TemplatesIndex> createIndex(const std::vector<light_shared_ptr<Template>>& templates,
                                               int32_t search_threads,
                                               int32_t reserve_queries_count) const {
    std::vector<const void*> objects;
    objects.reserve(templates.size());
    for (const auto& templ : templates) objects.push_back(templ->impl);
    void* exception = nullptr;
    void* index = dll_handle->Recognizer_createIndex(
        impl, static_cast<int64_t>(objects.size()), objects.empty() ? nullptr : objects.data(),
        search_threads, &exception);
    checkException(exception, *dll_handle);
    // Wrapped first: a failing reserve drops the handle and so the index.
    auto handle = light_shared_ptr<TemplatesIndex>::make(dll_handle, index);
    handle->reserveSearchMemory(reserve_queries_count);
    return handle;
  }

  // The `k` nearest templates of `index` to each query, in query order; each
  // query's hits end at the first one the engine leaves empty (a negative
  // index), so a query with fewer than k hits does not end the next one's.
  std::vector<SearchResult> search(SearchAccelerationType acceleration,
                                   const std::vector<light_shared_ptr<Template>>& queries,
                                   const TemplatesIndex& index, int64_t k) const {
    std::vector<const void*> objects;
    objects.reserve(queries.size());
    for (const auto& query : queries) objects.push_back(query->impl);
    const size_t per_query = static_cast<size_t>(k > 0 ? k : 0);
    const size_t n = objects.size() * per_query;
    std::vector<int64_t> ids(n, -1);
    std::vector<float> distance(n), far(n), frr(n), score(n);
    void* exception = nullptr;
    dll_handle->Recognizer_search_v2(impl, static_cast<int>(acceleration),
                                     static_cast<int>(objects.size()),
                                     objects.empty() ? nullptr : objects.data(), index.impl, k,
                                     ids.data(), distance.data(), far.data(), frr.data(),
                                     score.data(), &exception);
    checkException(exception, *dll_handle);
    std::vector<SearchResult> results;
    for (size_t first = 0; first < n; first += per_query) {
      for (size_t i = first; i < first + per_query && ids[i] >= 0; ++i) {
        results.push_back(SearchResult{ids[i], MatchResult{distance[i], far[i], frr[i], score[i]}});
      }
    }
    return results;
  }

  // Reads one template, in the engine's own format, from `binary_stream`.
  light_shared_ptr<Template> loadTemplate(stl_wraps::WrapIStream& binary_stream) const {
    void* exception = nullptr;
    void* templ = dll_handle->Recognizer_loadTemplate(
        impl, static_cast<stl_wraps::WrapIStream*>(&binary_stream),
        &stl_wraps::WrapIStream::read_func, &exception);
    checkException(exception, *dll_handle);
    return light_shared_ptr<Template>::make(dll_handle, templ);
  }

  // The same from a std::istream.
  light_shared_ptr<Template> loadTemplate(std::istream& binary_stream) const {
    stl_wraps::WrapIStreamImpl stream(binary_stream);
    return loadTemplate(static_cast<stl_wraps::WrapIStream&>(stream));
  }

  // The distance of two templates of this recogniser's method, with the
  // rates and score of that distance.
  MatchResult verifyMatch(const Template& template1, const Template& template2) const {
    MatchResult result;
    void* exception = nullptr;
    dll_handle->Recognizer_verifyMatch_v2(impl, template1.impl, template2.impl, &result.distance,
                                          &result.fa_r, &result.fr_r, &result.score, &exception);
    checkException(exception, *dll_handle);
    return result;
  }

  MatchResult getROCCurvePointByFAR(double desired_far) const {
    return rocPoint(dll_handle->Recognizer_getROCCurvePointByFAR_v2, desired_far);
  }
  MatchResult getROCCurvePointByFRR(double desired_frr) const {
    return rocPoint(dll_handle->Recognizer_getROCCurvePointByFRR_v2, desired_frr);
  }
  MatchResult getROCCurvePointByScoreThreshold(double score_threshold) const {
    return rocPoint(dll_handle->Recognizer_getROCCurvePointByScoreThreshold, score_threshold);
  }

 private:
  using RocEntry = void (*)(void*, double, double*, double*, double*, double*, void**);

  MatchResult rocPoint(RocEntry entry, double value) const {
    MatchResult result;
    void* exception = nullptr;
    entry(impl, value, &result.distance, &result.fa_r, &result.fr_r, &result.score, &exception);
    checkException(exception, *dll_handle);
    return result;
  }
};

}  // namespace deze

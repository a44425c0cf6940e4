/*
 * Searches a template index for the nearest templates of each query. A call checks the request
 * against the index, packs the queries into an array of the same layout, then fills the index's
 * distance buffer in stages, each split into ranges over the worker's threads. The plan chooses
 * between comparing full features at once and a cheaper pass over short features that picks
 * candidates for the full comparison. A last stage sorts and stores the hits, and the distances
 * are turned into rates and scores.
 */
#include "vud/modules/recognition/matcher_module.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "vud/modules/recognition/template_extractor_info.h"
#include "vud/modules/recognition/template_index.h"
#include "vud/modules/recognition/template_search.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;
using vud::utils::recognizer_utils::template_extractor_info;
namespace ts = template_search;

namespace {
// Codes passed on with a failed check, a different one for each check in operator().
constexpr std::uint32_t kNoIndex = 0x5bd2d73e;
constexpr std::uint32_t kNegativeKnn = 0x2e61b9d4;
constexpr std::uint32_t kOtherMethod = 0x7a0c5e13;
}  // namespace

MatcherModule::MatcherModule(const Context& settings)
    : threads_count(static_cast<std::int32_t>(settings.get<std::int64_t>("threads_count", std::int64_t{1}))),
      worker(threads_count) {
  use_acceleration_flag = settings.get<bool>("use_acceleration", true);
  const std::string method = settings.get<std::string>("template_extractor_method", std::string("1000_12"));
  // One row selects the feature sizes and the ROC curve together, so distances are scored by the
  // curve of the method that made them.
  const int row = template_extractor_info.rowOf(method);
  float_features = template_extractor_info.float_features[row];
  element_count = template_extractor_info.element_counts[row];
  short_element_count = template_extractor_info.short_element_counts[row];
  roc_curve = vud::utils::recognizer_utils::ROCCurve(row);
  template_key = vud::utils::recognizer_utils::templateKey(method);
}

MatcherModule::~MatcherModule() = default;

void MatcherModule::operator()(Context& data) {
  const std::uint64_t nq = data["queries"].size();

  // A missing key and a null pointer are treated alike. The code below dereferences the index, so
  // it relies on this call not returning.
  if (!data.contains("template_index") || !data["template_index"].get<std::shared_ptr<TemplateIndexArray>>()) {
    vud::utils::rassert::failHint("data.contains(\"template_index\")", "not found template index", "", kNoIndex);
  }
  const auto index = data["template_index"].get<std::shared_ptr<TemplateIndexArray>>();

  // Checked before anything is sized: a negative count would size C and the
  // results from a huge unsigned number.
  const std::int64_t k = data.get<std::int64_t>("knn", std::int64_t{1});
  if (k < 0) vud::utils::rassert::failMessage("knn is " + std::to_string(k) + ", it must not be negative", kNegativeKnn);

  // The element counts are the matcher's, the bytes the index's: an index of
  // another method would be read past its templates.
  const std::int32_t full_bytes = element_count / 2;
  // Two elements share a byte, and an odd count rounds up: 5 elements take 3 bytes.
  const std::int32_t short_bytes = (short_element_count + 1) / 2;
  if (index->full_bytes != full_bytes || index->short_bytes != short_bytes) {
    vud::utils::rassert::failMessage("the index holds features of " + std::to_string(index->full_bytes) + " and " +
                                         std::to_string(index->short_bytes) + " bytes, the matcher reads " +
                                         std::to_string(full_bytes) + " and " + std::to_string(short_bytes),
                                     kOtherMethod);
  }

  TemplateIndexArray queries(template_key, 1, index->full_bytes, index->short_bytes, index->start_label,
                             index->end_label, nq);
  // The queries are packed before the lock is taken, so a malformed one throws without touching
  // the index's buffer.
  for (const Context& query : data["queries"]) {
    if (query.empty() || query.isScalar()) throw std::runtime_error("Context has no item template");
    queries.addTemplate(query["template"]);
  }

  // The distance buffer belongs to the index, and other matchers may hold the same index. The lock
  // is kept to the end of the call, so searches of one index run one after another.
  std::lock_guard<std::mutex> lock(index->mutex);
  const std::int64_t n = static_cast<std::int32_t>(index->size());
  const std::uint64_t t = static_cast<std::uint64_t>(threads_count);
  tasks.clear();
  tasks.resize(t);
  // One entry for each pair of template and query: 102 templates and 2 queries take 204.
  index->distance_buffer.resize(static_cast<std::uint64_t>(n) * nq);

  const ts::Plan plan = ts::choosePlan(n, element_count, short_element_count, use_acceleration_flag,
                                       candidate_divisor, candidates_per_result, k);
  const auto un = static_cast<std::uint64_t>(n);
  const auto c = static_cast<std::uint64_t>(plan.candidates);
  auto& buffer = index->distance_buffer;
  ts::Ranges ranges;
  const auto runOver = [&](std::uint64_t count, const std::function<void(std::uint64_t, std::uint64_t)>& stage) {
    ts::split_ranges(count, t, ranges);
    for (std::uint64_t i = 0; i < t; ++i) {
      const auto [first, end] = ranges[i];
      // The bounds are copied into the task, but the stage is held by reference and lives just as
      // long as the runOver call. The work call must therefore not return before the tasks have
      // ended.
      tasks[i] = [&stage, first = first, end = end] { stage(first, end); };
    }
    worker.work(tasks);
  };

  if (!plan.two_stages) {
    runOver(un, [&](std::uint64_t first, std::uint64_t end) {
      ts::search_first_stage(un, nq, element_count, queries.full_features, index->full_features, buffer, first, end);
    });
  } else {
    // The short features give rough distances for the whole index, at a lower cost for each pair.
    runOver(un, [&](std::uint64_t first, std::uint64_t end) {
      ts::search_first_stage(un, nq, short_element_count, queries.short_features, index->short_features, buffer,
                             first, end);
    });
    // Split by query, since each query's candidates are picked from its own distances.
    runOver(nq, [&](std::uint64_t first, std::uint64_t end) {
      ts::search_nth_element_stage(c, un, first, end, buffer);
    });
    // Split over the c candidates and not the whole index; their distances are computed again from
    // the full features. The selection above must be complete first.
    runOver(c, [&](std::uint64_t first, std::uint64_t end) {
      ts::search_second_stage(un, nq, element_count, queries.full_features, index->full_features, buffer, first, end);
    });
  }

  const auto uk = static_cast<std::uint64_t>(k);
  Context results = Context({});
  // Each query gets k slots, marked -1 until a hit is stored. Two queries with knn 3 make 6 slots;
  // knn 0 makes none.
  for (std::uint64_t i = 0; i < uk * nq; ++i) {
    Context result;
    result["index"] = std::int64_t{-1};
    results.push_back(std::move(result));
  }
  std::vector<Context*> slots;
  slots.reserve(uk * nq);
  // The pointers are taken after the last push_back, because growth of the array could move its
  // elements. Threads can then fill their own slots without touching the array itself.
  for (Context& result : results) slots.push_back(&result);
  runOver(nq, [&](std::uint64_t first, std::uint64_t end) {
    ts::search_last_sort_and_store_stage(un, c, uk, buffer, slots, first, end);
  });

  for (Context* result : slots) {
    const Context* distance = result->findMember("distance");
    // A slot without a distance received no hit; it keeps the index -1 and gets no scores.
    if (distance == nullptr) continue;
    const auto scores = vud::utils::recognizer_utils::scoresAt(roc_curve, static_cast<float>(distance->get<double>()));
    (*result)["far"] = scores.far;
    (*result)["frr"] = scores.frr;
    (*result)["score"] = scores.score;
  }
  // Set last, so a call that throws earlier does not replace the caller's "results".
  data["results"] = std::move(results);
}

}  // namespace vud::modules

// The tests' way into a method's template index: an index filled the way the
// method's createIndex fills one, and read access to its lists and worker.
// Product code never uses it.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/template.h"
#include "recognizer/templates_index.h"
#include "util/parallel_worker.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

struct TemplatesIndexTestAccess {
  // A new index owned by the caller over `templates`, which the caller may
  // release at once. The base's checks (threads, count) run first, then
  // those of the list, each with its own code; a failure leaves no index
  // and no chunk reference behind.
  template <typename Index>
  static Index* makeIndex(int search_threads_count, uint64_t templates_count,
                          const TemplateImpl* const* templates) {
    using Template = typename Index::template_type;
    using handle_type = typename Index::handle_type;
    const auto base_count = static_cast<int>(std::min<uint64_t>(templates_count, INT_MAX));
    std::unique_ptr<Index> index(new Index(search_threads_count, false, base_count));
    RASSERT(templates, 0x2a80221b);
    RASSERT(templates_count < (size_t(1) << 31), 0x8856e149);
    index->index_chunks.reserve(templates_count);
    index->index_slots.reserve(templates_count);
    index->index_features.reserve(templates_count);
    if constexpr (Template::SMALL_FEATURE_SIZE > 0) {
      index->index_small_features.reserve(templates_count);
    }
    for (uint64_t i = 0; i < templates_count; ++i) {
      RASSERT(templates[i], 0xa3851f3e);
      const Template& templ = Template::cast(*templates[i]);
      index->index_chunks.push_back(templ.chunk());
      index->index_slots.push_back(templ.index());
      index->index_features.push_back(reinterpret_cast<const handle_type*>(templ.largeFeature()));
      if constexpr (Template::SMALL_FEATURE_SIZE > 0) {
        // Refuses a chunk without its small chunk (0xabec7f4b).
        index->index_small_features.push_back(
            reinterpret_cast<const handle_type*>(templ.smallFeature()));
      }
    }
    return index.release();
  }

  template <typename Index>
  static const auto& features(const Index& index) {
    return index.index_features;
  }
  template <typename Index>
  static const auto& smallFeatures(const Index& index) {
    return index.index_small_features;
  }
  template <typename Index>
  static util::ParallelWorker& worker(Index& index) {
    return index.worker;
  }
};

}  // namespace deze::facerec

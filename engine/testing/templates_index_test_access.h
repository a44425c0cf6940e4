// The tests' way into a method's template index: an index made the way the
// method's createIndex makes one, and access to its lists, worker and search
// buffers. Product code never uses it.
#pragma once

#include <cstdint>

#include "api/template.h"
#include "recognizer/buffered_templates_index.h"
#include "util/parallel_worker.h"

namespace deze::facerec {

struct TemplatesIndexTestAccess {
  // The method's own construction, as createIndex runs it.
  template <typename Index>
  static Index* makeIndex(int search_threads_count, uint64_t templates_count,
                          const TemplateImpl* const* templates) {
    return Index::make(false, search_threads_count, templates_count, templates);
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
  static util::ParallelWorker& worker(const Index& index) {
    return index.worker;
  }
  template <typename Index>
  static auto& buffers(const Index& index) {
    return index.search_buffers;
  }
};

}  // namespace deze::facerec

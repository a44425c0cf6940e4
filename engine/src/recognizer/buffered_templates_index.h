// The template index of one recognition method: for each member a counted
// reference on its storage chunk, its slot, and direct pointers to its large
// and small feature, so that the search reads features without going
// through the chunks and the caller may drop its templates at once. The
// large features are never copied; the small ones are also kept side by
// side in member order, so that the search's first stage streams one array
// instead of reading a pointer and a feature from another chunk for each
// member. Made by the method's createIndex (make below), owned by the
// caller; searched by KnnSearch on the index's own worker threads.
//
// Threads: size and at only read the lists (at adds one atomic chunk
// reference), so they may run together and beside the one search, which
// writes only search_buffers and runs on `worker`. Destruction must not
// overlap any other call; it joins the worker before any feature pointer or
// chunk goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/template.h"
#include "deze/light_shared_ptr.h"
#include "recognizer/knn_search.h"
#include "recognizer/search_temp_buffers.h"
#include "util/parallel_worker.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace cnnrimpl {
// The list checks of createIndex that need no template type: a list for
// the count, and a count below 2^31. Throw rassert::Error 0x2a80221b,
// 0x8856e149.
void checkTemplatesList(uint64_t templates_count, const TemplateImpl* const* templates);
}  // namespace cnnrimpl

struct TemplatesIndexTestAccess;

template <typename Template, uint32_t CANDIDATES_DIVISOR_, uint32_t CANDIDATES_PER_K_>
class BufferedTemplatesIndex : public TemplatesIndex {
 public:
  using template_type = Template;
  using E = typename Template::element_type;
  using handle_type = typename E::handle_type;
  using Chunk = typename Template::Chunk;
  // max(n / CANDIDATES_DIVISOR, CANDIDATES_PER_K * k) candidates survive
  // the small-feature stage of a search; 0 and 0 without a small feature.
  static constexpr uint32_t CANDIDATES_DIVISOR = CANDIDATES_DIVISOR_;
  static constexpr uint32_t CANDIDATES_PER_K = CANDIDATES_PER_K_;

  // A new index over `templates`, owned by the caller, who may drop the
  // templates at once. The base's checks (threads, then count as a signed
  // 32-bit size, i.e. its low 32 bits) come first and the worker starts
  // before the list is looked at; then the list's checks, each member's
  // (null, another method's tag, a chunk without its small chunk). A
  // failure leaves no index, no thread and no chunk reference behind. The
  // flag changes nothing.
  static BufferedTemplatesIndex* make(bool flag, int search_threads_count,
                                      uint64_t templates_count,
                                      const TemplateImpl* const* templates) {
    std::unique_ptr<BufferedTemplatesIndex> index(new BufferedTemplatesIndex(
        search_threads_count, flag,
        static_cast<int32_t>(static_cast<uint32_t>(templates_count))));
    cnnrimpl::checkTemplatesList(templates_count, templates);
    index->index_chunks.resize(templates_count);
    index->index_slots.resize(templates_count);
    index->index_features.resize(templates_count);
    if constexpr (Template::SMALL_FEATURE_SIZE > 0) {
      index->index_small_features.resize(templates_count);
      index->small_features_in_order.resize(templates_count * kSmallHandles);
    }
    for (uint64_t i = 0; i < templates_count; ++i) {
      RASSERT(templates[i], 0xa3851f3e);
      const Template& templ = Template::cast(*templates[i]);
      index->index_chunks[i] = templ.chunk();
      index->index_slots[i] = templ.index();
      index->index_features[i] = reinterpret_cast<const handle_type*>(templ.largeFeature());
      if constexpr (Template::SMALL_FEATURE_SIZE > 0) {
        // Refuses a chunk without its small chunk (0xabec7f4b).
        index->index_small_features[i] =
            reinterpret_cast<const handle_type*>(templ.smallFeature());
        std::memcpy(index->small_features_in_order.data() + i * kSmallHandles,
                    templ.smallFeature(), Template::SMALL_BYTES);
      }
    }
    return index.release();
  }

  // The base's checks (threads, count) come first; the worker starts with
  // `search_threads_count` threads and the lists stay empty for make to
  // fill.
  BufferedTemplatesIndex(int search_threads_count, bool acceleration, int index_size)
      : TemplatesIndex(Template::NAME, search_threads_count, acceleration, index_size),
        worker(search_threads_count) {}
  BufferedTemplatesIndex(const BufferedTemplatesIndex&) = delete;
  BufferedTemplatesIndex& operator=(const BufferedTemplatesIndex&) = delete;
  // Members go in reverse order: the search buffers, the worker (joined),
  // the feature lists, then the chunk references, first to last.
  ~BufferedTemplatesIndex() override = default;

  using TemplatesIndex::at;
  using TemplatesIndex::getMethodName;
  using TemplatesIndex::reserveSearchMemory;
  using TemplatesIndex::size;

 protected:
  std::string getMethodName() const override { return std::string(Template::NAME); }

  int64_t size() const override { return static_cast<int64_t>(index_features.size()); }

  // A new template on the member's slot, owned by the caller: one more
  // chunk reference, no feature copied. A position not below size() fails
  // 0xa5a7e1d6 before anything is allocated.
  Template* at(uint64_t index) const override {
    if (!(index < static_cast<uint64_t>(size()))) {
      vud::utils::rassert::failPlain("index < size()", 0xa5a7e1d6);
    }
    auto* made = new Template();
    made->assign(typename Template::Allocator::Slot{index_slots[index], index_chunks[index]});
    return made;
  }

  void reserveSearchMemory(int64_t queries_count) const override {
    cnnrimpl::reserveSearchBuffers(search_buffers, queries_count, static_cast<uint64_t>(size()),
                                   Template::SMALL_FEATURE_SIZE > 0);
  }

 private:
  friend struct cnnrimpl::KnnSearch;
  friend struct TemplatesIndexTestAccess;

  // One entry per member, in the order of the list the index was made from.
  std::vector<light_shared_ptr<Chunk>> index_chunks;
  std::vector<uint32_t> index_slots;
  std::vector<const handle_type*> index_features;
  // Empty for a method without small feature.
  std::vector<const handle_type*> index_small_features;
  // Member i's small feature at i × kSmallHandles: a copy of the features
  // index_small_features points at. Empty without small feature.
  static constexpr std::size_t kSmallHandles = Template::SMALL_BYTES / sizeof(handle_type);
  std::vector<handle_type> small_features_in_order;
  // search_worker: runs the stages of the one search at a time.
  mutable util::ParallelWorker worker;
  mutable SearchTempBuffers<handle_type> search_buffers;
};

namespace cnnrimpl {
// The index type of a catalogue descriptor (method_catalogue::METHOD6v1, ...).
template <typename M>
using IndexOf = typename M::Index;
}  // namespace cnnrimpl

}  // namespace deze::facerec

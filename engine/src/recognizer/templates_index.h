// The template index of one recognition method: for each member a counted
// reference on its storage chunk, its slot, and direct pointers to its large
// and small feature, so that the search reads features without going
// through the chunks and the caller may drop its templates at once. No
// feature is copied. Made by the method's createIndex, owned by the caller.
//
// Threads: size and at only read the lists (at adds one atomic chunk
// reference), so they may run together and beside the one search, which
// writes only search_buffers. Destruction must not overlap any other call;
// it joins the worker before any feature pointer or chunk goes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/template.h"
#include "deze/light_shared_ptr.h"
#include "recognizer/search_temp_buffers.h"
#include "util/parallel_worker.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace cnnrimpl {
template <typename Template_, typename Index, typename Front, typename LastNn, typename LastNnSmall>
class CNNRecognizer;
}  // namespace cnnrimpl

struct TemplatesIndexTestAccess;

template <typename Template, uint32_t CANDIDATES_DIVISOR, uint32_t CANDIDATES_PER_K>
class BufferedTemplatesIndex : public TemplatesIndex {
 public:
  using template_type = Template;
  using E = typename Template::element_type;
  using handle_type = typename E::handle_type;
  using Chunk = typename Template::Chunk;

  // The base's checks (threads, count) come first; the worker starts with
  // `search_threads_count` threads and the lists stay empty for the maker
  // to fill.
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

  void reserveSearchMemory(int64_t) const override {
    throw std::runtime_error("Recognizer index search is not in this build");
  }

 private:
  template <typename, typename, typename, typename, typename>
  friend class cnnrimpl::CNNRecognizer;
  friend struct TemplatesIndexTestAccess;

  // One entry per member, in the order of the list the index was made from.
  std::vector<light_shared_ptr<Chunk>> index_chunks;
  std::vector<uint32_t> index_slots;
  std::vector<const handle_type*> index_features;
  // Empty for a method without small feature.
  std::vector<const handle_type*> index_small_features;
  util::ParallelWorker worker;
  mutable SearchTempBuffers<handle_type> search_buffers;
};

}  // namespace deze::facerec

// TemplateIndexArray: an in-memory gallery of face templates of one method,
// in insertion order, with pointers to each template's full and short
// features (never copied) and the pair buffer the 1:N search works in.
// TemplateIndexModule2: the "TEMPLATE_INDEX" block that appends the
// templates of each request to an index and hands it on under
// "template_index".
//
// Settings: {"template_extractor_method": "1000_1", "query_count": 1,
//            "reserve_memory": 1}
// Request:  {"template_index"?: shared_ptr<TemplateIndexArray>,
//            "templates"?: [template, ...], "template"?: template}
//
// An index is shared by every Context that carries it. `mutex` orders its
// users: appends hold it while they append, a search from the resize of
// `distance_buffer` to its last stored result. The key, byte counts and
// labels never change and are read without it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vud/modules/processing_block.h"

namespace vud::modules {

class TemplateIndexArray {
 public:
  TemplateIndexArray(std::string template_key, std::int64_t query_count, std::int32_t full_bytes,
                     std::int32_t short_bytes, std::uint32_t start_label, std::uint32_t end_label,
                     std::uint64_t reserve);

  // Appends one template, or throws and leaves the index unchanged.
  void addTemplate(const vud::data::context::v2::Context& t);
  // Appends every value of an array or map in order; the templates before a
  // failing one stay. One append for a concurrent search.
  void addTemplates(const vud::data::context::v2::Context& c);

  std::size_t size() const { return full_features.size(); }

  std::string template_key;
  std::int64_t query_count;
  std::int32_t full_bytes;
  std::int32_t short_bytes;
  std::uint32_t start_label;
  std::uint32_t end_label;
  std::vector<std::shared_ptr<unsigned char>> blobs;
  std::vector<const unsigned char*> full_features;
  std::vector<const unsigned char*> short_features;
  std::vector<std::pair<float, std::uint32_t>> distance_buffer;
  std::mutex mutex;

 private:
  void addLocked(const vud::data::context::v2::Context& t);
};

class TemplateIndexModule2 : public ProcessingBlock {
 public:
  explicit TemplateIndexModule2(const vud::data::context::v2::Context& settings);
  ~TemplateIndexModule2() override;

  void operator()(vud::data::context::v2::Context& data) override;

  const std::shared_ptr<TemplateIndexArray>& ownIndex() const { return index; }

 private:
  std::string method;
  std::int64_t query_count = 1;
  std::int32_t method_index = 0;
  std::int32_t full_bytes = 0;
  std::int32_t short_bytes = 0;
  std::uint32_t start_label = 0;
  std::uint32_t end_label = 0;
  std::shared_ptr<TemplateIndexArray> index;
};

}  // namespace vud::modules

/*
 * Checks serialized templates and appends them to a shared index that a later search reads. The
 * module takes sizes and labels from the extractor table once, at construction, and each request
 * then goes to the index carried in the data or, failing that, to the module's own. Both public
 * append methods take the mutex and leave the work to addLocked, which keeps the blob, full and
 * short vectors parallel: entry i of each belongs to template i.
 */
#include "vud/modules/recognition/template_index.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "vud/modules/recognition/template_extractor_info.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;
using vud::utils::recognizer_utils::template_extractor_info;

namespace {
constexpr std::uint32_t kIndexIncorrectTemplate = 0xe7eea8c7;
constexpr std::uint32_t kIndexEmptyPointer = 0x6d3f0a51;
constexpr std::int64_t kIndexLabelBytes = 4;

std::uint32_t indexLabelAt(const unsigned char* bytes) {
  std::uint32_t label = 0;
  // memcpy works at any alignment, which a cast to a uint32 pointer would not.
  std::memcpy(&label, bytes, sizeof label);
  return label;  // little-endian hosts only, as the template form
}
}  // namespace

TemplateIndexArray::TemplateIndexArray(std::string template_key_, std::int64_t query_count_,
                                       std::int32_t full_bytes_, std::int32_t short_bytes_,
                                       std::uint32_t start_label_, std::uint32_t end_label_, std::uint64_t reserve)
    : template_key(std::move(template_key_)),
      query_count(query_count_),
      full_bytes(full_bytes_),
      short_bytes(short_bytes_),
      start_label(start_label_),
      end_label(end_label_) {
  if (reserve > 0) {
    blobs.reserve(reserve);
    full_features.reserve(reserve);
    short_features.reserve(reserve);
  }
  // A negative count is a huge unsigned one: the standard length error.
  distance_buffer.reserve(static_cast<std::uint64_t>(query_count) * reserve);
}

void TemplateIndexArray::addTemplate(const Context& t) {
  std::lock_guard<std::mutex> lock(mutex);
  addLocked(t);
}

void TemplateIndexArray::addTemplates(const Context& c) {
  std::lock_guard<std::mutex> lock(mutex);
  // One lock covers the whole batch. Calling addTemplate here would lock the non-recursive mutex a
  // second time.
  for (const Context& t : c) addLocked(t);
}

void TemplateIndexArray::addLocked(const Context& t) {
  const Context& e = t[template_key];
  const auto b = e["blob"].get<std::shared_ptr<unsigned char>>();
  const std::int64_t len = e["shape"][0L].get<std::int64_t>();

  // The label is read where the shape says the template ends: only a buffer
  // of this method's exact length is read at all. The text never holds a
  // byte of the template.
  const std::int64_t expected = std::int64_t{full_bytes} + short_bytes + 2 * kIndexLabelBytes;
  if (!b || len != expected || indexLabelAt(b.get()) != start_label ||
      indexLabelAt(b.get() + len - kIndexLabelBytes) != end_label) {
    // The position counts from 1 and includes the batch so far: with 5 templates stored, a bad
    // third one of a batch is reported as 8. The text takes at most 55 characters, even with a
    // 20-digit number.
    char text[64];
    std::snprintf(text, sizeof text, "incorrect template under the %" PRIu64 " index",
                  static_cast<std::uint64_t>(size() + 1));
    vud::utils::rassert::failMessage(text, kIndexIncorrectTemplate);
  }

  // The stored shared_ptr keeps the bytes alive for the two raw pointers below. In row 0 the full
  // feature starts at byte 4, the short one at 4 + 256 = 260.
  blobs.push_back(b);
  full_features.push_back(b.get() + kIndexLabelBytes);
  short_features.push_back(b.get() + kIndexLabelBytes + full_bytes);
  distance_buffer.emplace_back(1.0f, 1u);
}

TemplateIndexModule2::TemplateIndexModule2(const Context& settings) {
  method = settings.get<std::string>("template_extractor_method", std::string("1000_12"));
  query_count = settings.get<std::int64_t>("query_count", std::int64_t{1});
  method_index = template_extractor_info.rowOf(method);
  full_bytes = template_extractor_info.element_counts[method_index] / 2;
  short_bytes = template_extractor_info.short_element_counts[method_index] / 2;
  start_label = template_extractor_info.start_labels[method_index];
  end_label = template_extractor_info.end_labels[method_index];
  // The key keeps the method name as given, even when rowOf fell back to row 0 for it.
  const std::string key = vud::utils::recognizer_utils::templateKey(method);
  const std::int64_t reserve = settings.get<std::int64_t>("reserve_memory", std::int64_t{1});
  index = std::make_shared<TemplateIndexArray>(key, query_count, full_bytes, short_bytes, start_label, end_label,
                                               static_cast<std::uint64_t>(reserve));
}

TemplateIndexModule2::~TemplateIndexModule2() = default;

void TemplateIndexModule2::operator()(Context& data) {
  const bool given = data.contains("template_index");
  std::shared_ptr<TemplateIndexArray> target = index;
  if (given) {
    target = data["template_index"].get<std::shared_ptr<TemplateIndexArray>>();
    RASSERT_MSG(target != nullptr, kIndexEmptyPointer, "empty template index");
  }
  // "templates" wins when both members are present; with neither, the index is handed on as it is.
  if (data.contains("templates")) {
    target->addTemplates(data["templates"]);
  } else if (data.contains("template")) {
    target->addTemplate(data["template"]);
  }
  // Reached only after the append succeeded, so a refused template leaves the data without the
  // member. The module's own index keeps growing over all requests that bring none.
  if (!given) data["template_index"] = index;
}

}  // namespace vud::modules

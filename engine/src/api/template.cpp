#include "api/template.h"

#include "api/convert_errors.h"
#include "deze/stl_wraps.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

void writeName(deze::stl_wraps::WrapOStream& stream, const std::string& name) {
  stream.write(name.data(), name.size());
}

}  // namespace

void Template::getMethodName(deze::stl_wraps::WrapOStream& stream,
                             apiException** out_exception) const {
  convertErrors(out_exception, 0xf97e1f1b, [&] { writeName(stream, getMethodName()); });
}

void Template::save(deze::stl_wraps::WrapOStream& stream, apiException** out_exception) const {
  convertErrors(out_exception, 0x31644799, [&] { save(stream); });
}

TemplatesIndex::TemplatesIndex(const std::string& /*method_name*/, int search_threads_count,
                               bool /*acceleration*/, int index_size) {
  RASSERT(search_threads_count > 0, 0xb1a6559e);
  RASSERT_HINT(index_size > 0, 0x3667b059,
               "Can't create an empty TemplateIndex, override a non-empty array", "");
}

void TemplatesIndex::getMethodName(deze::stl_wraps::WrapOStream& stream,
                                   apiException** out_exception) const {
  convertErrors(out_exception, 0xce9a7eea, [&] { writeName(stream, getMethodName()); });
}

int64_t TemplatesIndex::size(apiException** out_exception) const {
  int64_t count = 0;
  convertErrors(out_exception, 0x2404444b, [&] { count = size(); });
  return count;
}

Template* TemplatesIndex::at(int64_t index, apiException** out_exception) const {
  Template* made = nullptr;
  convertErrors(out_exception, 0xa58ccf7a, [&] { made = at(static_cast<uint64_t>(index)); });
  return made;
}

void TemplatesIndex::reserveSearchMemory(int64_t queries_count,
                                         apiException** out_exception) const {
  convertErrors(out_exception, 0x712949dc, [&] { reserveSearchMemory(queries_count); });
}

}  // namespace deze::facerec

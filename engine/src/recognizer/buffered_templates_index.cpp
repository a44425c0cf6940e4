#include "recognizer/buffered_templates_index.h"

namespace deze::facerec::cnnrimpl {

void checkTemplatesList(uint64_t templates_count, const TemplateImpl* const* templates) {
  RASSERT(templates, 0x2a80221b);
  if (!(templates_count < (uint64_t{1} << 31))) {
    vud::utils::rassert::failPlain("templates_count < (size_t(1) << 31)", 0x8856e149);
  }
}

}  // namespace deze::facerec::cnnrimpl

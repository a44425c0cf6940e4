/*
 * Fills the constant table of methods and answers lookups in it: rowOf turns a method name into a
 * row, and that row indexes the parallel arrays, so their entries must keep the order given in
 * method_rows.
 */
#include "vud/modules/recognition/template_extractor_info.h"

namespace vud::utils::recognizer_utils {

TemplateExtractorInfo::TemplateExtractorInfo()
    : method_rows{{"1000_1", 0}, {"100_1", 1}, {"50_1", 2}, {"30_1", 3}},
      element_counts{512, 512, 512, 512},
      short_element_counts{64, 32, 48, 32},
      start_labels{0xd96937aau, 0x2a7ef13eu, 0xdfad2449u, 0xac188a67u},
      end_labels{0x93c9d41bu, 0x2f1aba12u, 0x0419295au, 0xdcdc2d95u},
      full_scales{88, 88, 120, 84},
      short_scales{10, 30, 27, 13},
      float_features{false, false, false, false},
      roc_tables{{
#include "vud/modules/recognition/roc_tables.inc"
      }} {
}

int TemplateExtractorInfo::rowOf(const std::string& method) const {
  const auto found = method_rows.find(method);
  return found == method_rows.end() ? 0 : found->second;
}

int TemplateExtractorInfo::templateLength(int row) const {
  // Row 0 gives 512 / 2 + 64 / 2 + 8 = 296 bytes; at() throws for a row outside the table.
  return element_counts.at(row) / 2 + short_element_counts.at(row) / 2 + 8;
}

const TemplateExtractorInfo template_extractor_info;

std::string templateKey(const std::string& method) { return "face_template_extractor_" + method; }

}  // namespace vud::utils::recognizer_utils

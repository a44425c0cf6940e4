// TemplateExtractorInfo: the table of the four face template extraction
// methods ("1000_1", "100_1", "50_1", "30_1") with their feature sizes,
// labels, quantisation scales and ROC tables, and the form of a face
// template:
//
//   object["template"]["face_template_extractor_" + method] =
//       {"blob": shared malloc'ed bytes, "format": "NDARRAY", "shape": [length]}
//   blob: start label (u32 LE) | full feature (count / 2 bytes of four-bit
//         codes, element 2k in the low nibble of byte k) | short feature |
//         end label (u32 LE); length = count / 2 + short count / 2 + 8
//
// One instance, filled before main and only read afterwards, serves every
// module.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace vud::utils::recognizer_utils {

class TemplateExtractorInfo {
 public:
  static constexpr int kMethods = 4;
  static constexpr int kRocRows = 64;
  // threshold, FAR, TAR, unused
  using RocTable = std::array<std::array<float, 4>, kRocRows>;

  TemplateExtractorInfo();

  // The method's row; 0 for a name the table does not hold (the modules'
  // default "1000_12" among them).
  int rowOf(const std::string& method) const;
  // Bytes of a template of the row.
  int templateLength(int row) const;

  std::map<std::string, std::int32_t> method_rows;
  std::array<std::int32_t, kMethods> element_counts;
  std::array<std::int32_t, kMethods> short_element_counts;
  std::array<std::uint32_t, kMethods> start_labels;
  std::array<std::uint32_t, kMethods> end_labels;
  std::array<std::int32_t, kMethods> full_scales;
  std::array<std::int32_t, kMethods> short_scales;
  std::array<bool, kMethods> float_features;
  std::array<RocTable, kMethods> roc_tables;
};

extern const TemplateExtractorInfo template_extractor_info;

// The key under which a face object carries the method's template.
std::string templateKey(const std::string& method);

}  // namespace vud::utils::recognizer_utils

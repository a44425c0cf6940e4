// VerificationModule: one-to-one comparison of two face templates of the
// configured method. Writes under "result" the squared distance of their
// full features with the false acceptance rate, false rejection rate and
// score of the method's ROC curve; other members of "result" stay.
//
// Settings: {"template_extractor_method": "1000_1"} (default "1000_12", row 0).
// Data: {"template1": {KEY: {"blob", "shape", ...}}, "template2": ...} with
// KEY "face_template_extractor_" + method. Templates whose "shape" gives a
// length too short for the full feature are refused before anything is read
// or written; errors name the template and lengths, never its bytes.
// Calls only read the module: any number of threads may call at once.
#pragma once

#include <cstdint>
#include <string>

#include "vud/modules/processing_block.h"
#include "vud/modules/recognition/roc_curve.h"

namespace vud::modules {

class VerificationModule : public ProcessingBlock {
 public:
  explicit VerificationModule(const vud::data::context::v2::Context& settings);
  ~VerificationModule() override;

  void operator()(vud::data::context::v2::Context& data) override;

 private:
  // The template's blob, checked against the bytes the distance reads.
  const unsigned char* featureOf(const vud::data::context::v2::Context& data, const char* name) const;

  bool float_features = false;
  std::int32_t element_count = 0;
  std::string template_key;
  vud::utils::recognizer_utils::ROCCurve roc_curve;
};

}  // namespace vud::modules

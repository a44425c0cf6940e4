// FaceRecognizerModule: the face template extractor. Gives every face
// object of a picture a template of the configured method (see
// template_extractor_info.h for the form) from three networks: the
// backbone (part1.enc) turns the face into a feature map, the full head
// (part2.enc) and the short head (part3.enc) turn that map into two unit
// feature vectors, which are quantised to four-bit codes between the
// method's labels.
//
// Settings:
//   {"template_extractor_method": "1000_1",   // default "1000_12" = row 0
//    "model_path": ".../face_template_extractor/1000/1/",  // required
//    "without_objects": false,   // no objects: take the whole picture as a face
//    "use_cuda": false, "use_legacy": false,
//    "ONNXRuntime": {"library_path": ...}}    // copied to each stage
// Data: {"image": ..., "objects": [{"class": "face", "keypoints" | "bbox"}, ...]}.
// Objects of other classes are left alone; a failure on a face stops the
// call, and the faces before it keep their templates. Feature values never
// appear in an error text. One caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vud/modules/processing_block.h"

namespace vud::modules {

class BackBoneModule;
class HeadBoneModule;

struct int4_template_type {
  // Quantises `count` values into count / 2 bytes: each value * scale + 0.5
  // (one fused float rounding), truncated toward zero and clamped to -7..7;
  // element 2k in the low nibble of byte k. An odd count throws
  // vud::utils::rassert::Error with code 0.
  static void convert_from_floats(const float* values, unsigned char* out, unsigned long count, int scale);
};

class FaceRecognizerModule : public ProcessingBlock {
 public:
  // Throws the stages' errors ("model file not found", ...) and
  // std::runtime_error when the backbone's map and a head's input differ in
  // size; no block is built then.
  explicit FaceRecognizerModule(const vud::data::context::v2::Context& settings);
  ~FaceRecognizerModule() override;

  void operator()(vud::data::context::v2::Context& data) override;

  // Runs the three stages on the per-face `input` and writes the template
  // into `object`.
  void processDetection(vud::data::context::v2::Context& input, vud::data::context::v2::Context& object);

 private:
  std::unique_ptr<BackBoneModule> backbone;
  std::unique_ptr<HeadBoneModule> full_head;
  std::unique_ptr<HeadBoneModule> short_head;
  std::string template_key;
  std::int32_t element_count = 0;
  std::int32_t full_scale = 0;
  std::int32_t short_element_count = 0;
  std::int32_t short_scale = 0;
  std::uint32_t start_label = 0;
  std::uint32_t end_label = 0;
  bool without_objects = false;
};

}  // namespace vud::modules

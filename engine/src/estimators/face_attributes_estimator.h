// The face attribute estimator: a verdict and a score for one attribute of a
// face sample (both eyes for the eye tasks), by the model its configuration
// file chooses. It is the face-attributes front's built-in kind and also a
// processing block, which outside callers create from JSON with
// VUDFaceAttributesEstimator_createByConfig:
//
//   <face_attribute_name>masked_face</face_attribute_name>   (the task)
//   <face_attribute_impl>the_one</face_attribute_impl>       (its model)
//   <face_attribute_data>share/facerec/mask.bin</face_attribute_data>
//   <score_threshold>0.5</score_threshold>
//   ... the network loading keys; for "version_2.0" also "use_cuda" and
//   "onnx_dir" (an absolute folder).
//
//   task                   models ("face_attribute_impl")   outputs
//   masked_face            the_one, version_2.0             mask_verdict, mask_score
//   eyes_openness          any (iris key points) eye_openness_{left,right}_{verdict,score}
//   eyes_openness_v2       the_one                          the same four
//   background_uniformity  any                              background_uniform_{verdict,score}
//
// The block reads its sample from a Context's "raw_sample" (a RawSample
// leaf), else "raw_sample_ptr_str" (decimal text) or "raw_sample_ptr"
// (integer): the address of a face sample that is alive in this process,
// which is copied under the live-sample registry's lock; any other number
// is a "Cast error". It writes "task_name" and the task's outputs. Its
// errors go to the block's recorded error, never raised; the API methods run
// the block on a Context of their own and report through their last
// argument.
//
// One call at a time: every call writes the recorded error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "capi/qrix_processing_block.h"
#include "estimators/estimators.h"
#include "vud/data/context.h"

namespace vud::faceattributes {
class FaceAttribute;
}

namespace deze::facerec {

class OverriddenConfig;

class FaceAttributesEstimatorBlock : public FaceAttributesEstimator,
                                     public vud::QRIXProcessingBlock {
 public:
  // The wrap code of the block's call and of its construction from a
  // Context.
  static constexpr uint32_t kBlockWrap = 0xc6733cfc;

  // Reads the configuration and makes the model; `sdk_dir` is the engine
  // root the model path is joined to. `flag` has no effect. Throws.
  FaceAttributesEstimatorBlock(const OverriddenConfig& config, const std::string& sdk_dir,
                               bool flag);
  // From the configuration file named by "config"; never throws: a failure
  // is recorded and leaves the block without a model, whose calls then
  // fail with 0x3721460c.
  explicit FaceAttributesEstimatorBlock(const vud::data::context::v2::Context& ctx);
  ~FaceAttributesEstimatorBlock() override;

  void operator()(vud::data::context::v2::Context& data) override;

  void getTaskName(deze::stl_wraps::WrapOStream& binary_stream,
                   apiException** out_exception) override;
  void estimateMaskedFace(const RawSampleImpl& sample, int& verdict, float& score,
                          apiException** out_exception) override;
  void estimateEyesOpenness(const RawSampleImpl& sample, int& left_verdict, int& right_verdict,
                            float& left_score, float& right_score,
                            apiException** out_exception) override;
  void estimateBackgroundUniformity(const RawSampleImpl& sample, int& verdict, float& score,
                                    apiException** out_exception) override;

  const std::string& taskName() const { return _task_name; }
  float scoreThreshold() const { return _score_threshold; }
  // Null after a failed construction from a Context.
  const std::shared_ptr<vud::faceattributes::FaceAttribute>& model() const {
    return _face_attribute;
  }

 private:
  void configure(const OverriddenConfig& config, const std::string& sdk_dir);
  void run(vud::data::context::v2::Context& data);

  std::string _task_name;
  std::shared_ptr<vud::faceattributes::FaceAttribute> _face_attribute;
  float _score_threshold = 0;
};

}  // namespace deze::facerec

extern "C" {

// A processing-block handle (for the VUDProcessingBlock_* entries) over a
// new estimator built from the JSON text's "config" member, the path of its
// configuration file (null text: an empty configuration). The handle comes
// back even when the construction failed: VUDProcessingBlock_getException
// then holds the error. Throws std::runtime_error with the parser's message
// for text that is not JSON, and makes nothing then. Released with
// VUDProcessingBlock_destroy.
__attribute__((visibility("default"))) void* VUDFaceAttributesEstimator_createByConfig(
    const char* json);

}  // extern "C"

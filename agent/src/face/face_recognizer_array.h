// "RuzodeRecognitionProcessingBlock": the array node that turns best shots
// into face templates.
//
// Every member owns one RuzodeRecognitionProcessingBlock (one engine
// recogniser, made for extraction only) and runs on its own worker thread;
// requests reach exactly one member (single dispatch). A request on
// "template_generation_request" lists its template slots under
// "face_template_paths"; the member runs its block on the listed objects,
// fulfils the slots (cash::unwrapPromisesAndProcess) and sends the request
// on "face_matching_request". Without a block or with templates generation
// off, requests are dropped and their slots spoil.
//
// Every settings fetch sizes the array (recognizerArraySize), passes the
// settings to the inbox buffer ("single_recognizer_queue_size" requests per
// member), drops the old block and builds a new one on the program's engine
// service (ruzode_service::request, at most 60 s). Settings:
//
//   {"enable_templates_generation": true, "processing_scale_factor": 1.5,
//    "limit_recognizer_array_to_1_camera_when_cuda_is_on": true,
//    "single_recognizer_queue_size": 300, "recognizer_override_parameters": {},
//    "VUD_method_version": {"last_template_version": "template9v300"}}
//
// The recogniser's file is "method" + the template name without "template"
// + "_recognizer.xml" in the engine's configuration folder; a name that is
// not a plain file name of that folder (links followed) fails the fetch
// before the service is asked for, and the member keeps no block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "deze/config.h"
#include "deze/recognizer.h"
#include "pipeline/generic_handlers_array_constructor.h"
#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

// One engine recogniser behind the processing-block interface. Built on a
// member's worker thread; called only there.
class RuzodeRecognitionProcessingBlock : public vud::modules::ProcessingBlock {
 public:
  // `blockSettings`: "recognizer_override_parameters" (a map of names to
  // booleans or numbers, or empty), "VUD_method_version" /
  // "last_template_version" and "facerec_service" (the service container).
  // A dropped container leaves the block without a recogniser.
  explicit RuzodeRecognitionProcessingBlock(const vud::data::context::v2::Context& blockSettings);

  // Puts a template ("template", a deze::light_shared_ptr<deze::Template>
  // leaf) into every object of `content`'s "objects", from its "sdk_sample".
  void operator()(vud::data::context::v2::Context& content) override;
  vud::data::context::v2::Context getBlockInfo() override;

 private:
  deze::light_shared_ptr<deze::Recognizer> recognizer;
  std::string type = "recognizer";
  std::string modification = "ruzode_unspecified";
  std::string id;
  std::int32_t version = 0;
  vud::data::context::v2::Context config;
};

namespace face_recognizer_array {

// The number of members the settings ask for: ceil(max(x, 1)) with x the
// scale factor, times "ref_count" unless the CUDA limit applies ("use_cuda"
// true among the overrides and the limit flag on). Throws
// std::runtime_error "processing_scale_factor is less or equal than 0", and
// the tree's lookup error when "recognizer_override_parameters" is missing.
std::uint64_t recognizerArraySize(const vud::data::context::v2::Context& settings);

// The recogniser file of "VUD_method_version" / "last_template_version"
// with the pairs of "recognizer_override_parameters" (absent or empty: none;
// otherwise a map, in key order, a boolean as 1 or 0). Shared with the
// matcher. Throws the tree's errors and the file name's.
deze::Config recognizerConfig(const vud::data::context::v2::Context& blockSettings);

}  // namespace face_recognizer_array

GenericHandlersArrayConstructor getFaceRecognizersArray();

// RecognizerModule: body re-identification embeddings for the objects of a
// picture. Every object of "objects" whose box ("bbox": x1, y1, x2, y2 as
// fractions of the picture, 64-bit floats) shares no more than 70 % of its
// area with the box of any other object is cut out of "image" and run
// through the owned BodyReidentificationModule; the object gets that
// module's "template" (D doubles) and "template_size" (D, std::uint64_t).
// Covered objects, boxes of no area and boxes whose cut would leave the
// picture (wholly right of or below it, or reversed) get nothing and keep
// their members.
//
// Settings go whole to the body module ("model_path", "backend", ...).
//
// Works on the data in place: when an object fails (a malformed box, the
// body module's error), the call stops and the objects before it keep their
// embeddings. One caller at a time.
#pragma once

#include <memory>

#include "vud/modules/processing_block.h"

namespace vud::modules {

class BodyReidentificationModule;

class RecognizerModule : public ProcessingBlock {
 public:
  // Throws the body module's errors ("model file not found", ...).
  explicit RecognizerModule(const vud::data::context::v2::Context& settings);
  ~RecognizerModule() override;

  void operator()(vud::data::context::v2::Context& data) override;

 private:
  std::unique_ptr<BodyReidentificationModule> body_module;
};

}  // namespace vud::modules

// Input adapters: how a network module moves the caller's value into its
// private work tree and the results back, without copying the tree.
#pragma once

#include "vud/data/context.h"

namespace vud::modules {

// Stateless; one adapter may serve any number of modules and threads.
class InputAdapter {
 public:
  virtual ~InputAdapter();
  // Moves `input` into `work`; `input` is left empty.
  virtual void convertInput(vud::data::context::v2::Context& input,
                            vud::data::context::v2::Context& work) = 0;
  // Moves the results from `work` back into `output`.
  virtual void convertOutput(vud::data::context::v2::Context& work,
                             vud::data::context::v2::Context& output) = 0;
};

// One input, taken as it is; an array is refused with
// "multiple input is not supported".
class DefaultInputAdapter : public InputAdapter {
 public:
  void convertInput(vud::data::context::v2::Context& input,
                    vud::data::context::v2::Context& work) override;
  void convertOutput(vud::data::context::v2::Context& work,
                     vud::data::context::v2::Context& output) override;
};

// One input or an array of inputs: the work tree gets "input" (always an
// array) and "input_type" ("single" or "multiple"), and the caller gets its
// own shape back.
class MultiInputAdapter : public InputAdapter {
 public:
  void convertInput(vud::data::context::v2::Context& input,
                    vud::data::context::v2::Context& work) override;
  void convertOutput(vud::data::context::v2::Context& work,
                     vud::data::context::v2::Context& output) override;
};

}  // namespace vud::modules

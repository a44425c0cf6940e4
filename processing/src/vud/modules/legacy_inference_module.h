// LegacyInferenceModule<T>: the base of the network modules that run their
// one model synchronously, on the caller's thread, through the session of a
// processing server they own alone.
//
// A call moves the caller's value into a private work tree (an array is
// refused), lets T's `preprocess` fill "objects@input" (one map per model
// input: "input_ptr", a std::shared_ptr<unsigned char> holding the packed
// tensor, and optionally "batch_size", std::uint64_t), runs the session,
// hands the output buffer to T's `postprocess`, erases "objects@input" and
// moves the work tree back. When a step throws after the value moved, the
// caller gets the work tree back without "objects@input" (with whatever the
// hooks wrote before the failure) and the exception passes on.
//
// T supplies a static `getEncriptionKey(long&, const unsigned char*&, int)`
// and overrides the two hooks. One module object serves one thread at a time.
//
//   class Doubler : public LegacyInferenceModule<Doubler> {
//    public:
//     explicit Doubler(const Context& config) : LegacyInferenceModule(config) {}
//     VUD_MODEL_KEY_ACCESSOR(Doubler)
//     void preprocess(Context& work) override { ... work["objects@input"] ... }
//     void postprocess(std::shared_ptr<unsigned char> out, Context& work) override { ... }
//   };
#pragma once

#include <memory>
#include <utility>

#include "vud/data/context.h"
#include "vud/inference/processing_server.h"
#include "vud/modules/input_adapter.h"
#include "vud/modules/processing_block.h"

namespace vud::modules {

namespace legacy_inference_detail {
// Steps between the hooks: takes the session, passes one input pointer per
// model input from "objects@input" (adjusting dynamic batches) and returns
// the session's output buffer. Throws std::runtime_error before running
// when "objects@input" has fewer elements than the model has inputs.
std::shared_ptr<unsigned char> runSession(ProcessingServerWrapper& server,
                                          vud::data::context::v2::Context& work);
// After a failed step: moves `work` back into `data` without
// "objects@input". Never throws, so the step's exception is the one that
// leaves the call.
void giveBack(InputAdapter& adapter, vud::data::context::v2::Context& work,
              vud::data::context::v2::Context& data) noexcept;
}  // namespace legacy_inference_detail

template <typename T>
class LegacyInferenceModule : public ProcessingBlock {
 public:
  // The whole configuration goes to the server ("model_path", "backend",
  // "model_version", "key_len"/"key_data", ...); no pipe, direct access.
  explicit LegacyInferenceModule(const vud::data::context::v2::Context& config)
      : server_(std::make_shared<ProcessingServerWrapper>(
            config, nullptr, ProcessingServerWrapper::KeyProvider(&T::getEncriptionKey), true,
            nullptr)),
        adapter_(std::make_shared<DefaultInputAdapter>()) {}

  ~LegacyInferenceModule() override {
    adapter_.reset();
    server_.reset();
  }

  void operator()(vud::data::context::v2::Context& data) override {
    vud::data::context::v2::Context work;
    adapter_->convertInput(data, work);
    try {
      preprocess(work);
      std::shared_ptr<unsigned char> output = legacy_inference_detail::runSession(*server_, work);
      postprocess(output, work);
    } catch (...) {
      legacy_inference_detail::giveBack(*adapter_, work, data);
      throw;
    }
    work.erase("objects@input");
    adapter_->convertOutput(work, data);
  }

  // Fills "objects@input" from the work tree.
  virtual void preprocess(vud::data::context::v2::Context& /*work*/) {}
  // Decodes the session's outputs (InferenceSession layout) into the work
  // tree.
  virtual void postprocess(std::shared_ptr<unsigned char> /*output*/,
                           vud::data::context::v2::Context& /*work*/) {}

 protected:
  ProcessingServerWrapper& server() { return *server_; }
  const ProcessingServerWrapper& server() const { return *server_; }

 private:
  std::shared_ptr<ProcessingServerWrapper> server_;
  std::shared_ptr<InputAdapter> adapter_;
};

}  // namespace vud::modules

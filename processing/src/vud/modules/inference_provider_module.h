// InferenceProviderModule<T>: the base of the network modules that hand their
// items to a processing server. A call carries one item or an array of them
// (through the adapter); `start` submits every item, `waitFinish` collects
// the futures in item order, and the caller gets its items back with their
// results. The server may be shared by several modules; without one the
// module builds its own in single-thread mode over T's key accessor.
//
// T's callbacks may run on the server's threads, several at once: they keep
// per-item state only in the item and processed trees. One module object
// serves one caller at a time; the destructor waits for a running call (a
// member's destructor starts with waitIdle()).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "vud/data/context.h"
#include "vud/inference/processing_server.h"
#include "vud/modules/input_adapter.h"
#include "vud/modules/processing_block.h"

namespace vud::utils {
class Profiler;
}  // namespace vud::utils

namespace vud::modules {

namespace inference_provider_detail {
using FuturePtr = std::shared_ptr<std::future<vud::data::context::v2::Context>>;

// Submits every element of "input" and keeps the futures in
// "__result_futures"; the items move out.
void startItems(vud::inference::ProcessingServer& server, vud::inference::Client& client,
                vud::data::context::v2::Context& work);
// Waits for every future in item order and moves each item back into
// "input"; a failed item's exception is rethrown after all have ended.
void collectItems(vud::data::context::v2::Context& work);
}  // namespace inference_provider_detail

template <typename T>
class InferenceProviderModule : public ProcessingBlock, public vud::inference::Client {
 public:
  InferenceProviderModule(const vud::data::context::v2::Context& config,
                          std::shared_ptr<vud::inference::ProcessingServer> server,
                          std::shared_ptr<vud::utils::Profiler> profiler,
                          std::shared_ptr<InputAdapter> adapter)
      : server_(std::move(server)), profiler_(std::move(profiler)), adapter_(std::move(adapter)) {
    if (!server_) server_ = vud::inference::ProcessingServer::make_shared<T>(config, nullptr, profiler_);
  }

  ~InferenceProviderModule() override { waitIdle(); }

  void operator()(vud::data::context::v2::Context& data) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = true;
    }
    struct Done {
      InferenceProviderModule& module;
      ~Done() {
        // Signalled under the lock: the waiting destructor may destroy the
        // condition variable as soon as it can take the lock.
        std::lock_guard<std::mutex> lock(module.mutex_);
        module.busy_ = false;
        module.idle_.notify_one();
      }
    } done{*this};
    vud::data::context::v2::Context work;
    adapter_->convertInput(data, work);
    start(work);
    waitFinish(work);
    adapter_->convertOutput(work, data);
  }

  virtual void start(vud::data::context::v2::Context& /*work*/) {}
  virtual void waitFinish(vud::data::context::v2::Context& /*work*/) {}

  void preprocessSingle(vud::data::context::v2::Context& /*input*/,
                        vud::data::context::v2::Context& /*processed*/) override {}
  const unsigned char* getProcessedDataPtr(vud::data::context::v2::Context& /*processed*/) override {
    return nullptr;
  }
  void postprocessSingle(std::shared_ptr<unsigned char> /*output*/,
                         vud::data::context::v2::Context& /*input*/,
                         vud::data::context::v2::Context& /*processed*/,
                         std::int64_t /*index*/) override {}

 protected:
  // Returns once no call runs. The base destructor waits too, but by then
  // the member's own part is gone and a running call would reach the base's
  // callbacks: a member's destructor calls this first.
  void waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
  }

  // The submit-and-collect protocol that members' start and waitFinish use.
  void submitAll(vud::data::context::v2::Context& work) {
    inference_provider_detail::startItems(*server_, *this, work);
  }
  void collectAll(vud::data::context::v2::Context& work) { inference_provider_detail::collectItems(work); }

  vud::inference::ProcessingServer& server() { return *server_; }

 private:
  std::shared_ptr<vud::inference::ProcessingServer> server_;
  std::shared_ptr<vud::utils::Profiler> profiler_;
  std::shared_ptr<InputAdapter> adapter_;
  bool busy_ = false;
  std::mutex mutex_;
  std::condition_variable idle_;
};

}  // namespace vud::modules

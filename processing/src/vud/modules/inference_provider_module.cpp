#include "vud/modules/inference_provider_module.h"

#include <exception>

namespace vud::modules::inference_provider_detail {

using vud::data::context::v2::Context;

void startItems(vud::inference::ProcessingServer& server, vud::inference::Client& client, Context& work) {
  Context& futures = work["__result_futures"];
  futures = Context();
  futures.reserve(0);
  Context& items = work["input"];
  const std::size_t count = items.size();
  for (std::size_t i = 0; i < count; ++i) {
    Context item = std::move(items[static_cast<long>(i)]);
    items[static_cast<long>(i)].clear();
    futures.push_back(server.submitToProcess(client, std::move(item)));
  }
}

void collectItems(Context& work) {
  Context& items = work["input"];
  Context& futures = work["__result_futures"];
  const std::size_t count = items.size();
  if (futures.size() != count) throw std::runtime_error("invalid futures size!");
  // Every item is awaited before the first failure leaves, so that no
  // server thread still works on an item of a call that has ended.
  std::exception_ptr failure;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& future = futures[static_cast<long>(i)].as<FuturePtr>();
    try {
      if (!future) throw std::runtime_error("invalid future pointer");
      if (!future->valid()) throw std::runtime_error("invalid future");
      items[static_cast<long>(i)] = future->get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  work.erase("__result_futures");
}

}  // namespace vud::modules::inference_provider_detail

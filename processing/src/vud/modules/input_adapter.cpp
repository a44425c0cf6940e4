#include "vud/modules/input_adapter.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace vud::modules {

using vud::data::context::v2::Context;

InputAdapter::~InputAdapter() = default;

void DefaultInputAdapter::convertInput(Context& input, Context& work) {
  if (input.tryRecastToContext().isArray()) throw std::runtime_error("multiple input is not supported");
  if (&input != &work) work = std::move(input);
}

void DefaultInputAdapter::convertOutput(Context& work, Context& output) {
  if (&work != &output) output = std::move(work);
}

void MultiInputAdapter::convertInput(Context& input, Context& work) {
  Context& value = input.tryRecastToContext();
  if (value.isArray()) {
    Context& slot = work["input"];
    if (&slot != &value) slot = std::move(value);
    // A leaf that held the array keeps only an empty shell.
    if (&value != &input) input.clear();
    work["input_type"] = std::string("multiple");
  } else {
    Context taken = std::move(input);
    input.clear();
    work["input"].push_back(std::move(taken));
    work["input_type"] = std::string("single");
  }
}

void MultiInputAdapter::convertOutput(Context& work, Context& output) {
  std::string type = "single";
  if (work.isObject()) {
    if (const Context* member = work.findMember("input_type")) type = member->get<std::string>();
  }
  if (type == "multiple") {
    Context taken = std::move(work["input"]);
    output = std::move(taken);
  } else {
    Context taken = std::move(work["input"][0]);
    output = std::move(taken);
  }
}

}  // namespace vud::modules

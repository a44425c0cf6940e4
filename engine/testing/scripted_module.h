// A processing module that answers as its test scripts it and keeps a copy
// of every tree it is given, for the estimators built over modules.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

namespace engine_testing {

class ScriptedModule : public vud::modules::ProcessingBlock {
 public:
  using Context = vud::data::context::v2::Context;
  using Answer = std::function<void(Context&)>;

  // `seen` (optional) receives the trees as they came in.
  explicit ScriptedModule(Answer answer, std::shared_ptr<std::vector<Context>> seen = nullptr)
      : answer_(std::move(answer)), seen_(std::move(seen)) {}

  void operator()(Context& data) override {
    if (seen_) seen_->push_back(data);
    answer_(data);
  }

  static std::unique_ptr<vud::modules::ProcessingBlock> make(
      Answer answer, std::shared_ptr<std::vector<Context>> seen = nullptr) {
    return std::make_unique<ScriptedModule>(std::move(answer), std::move(seen));
  }

 private:
  Answer answer_;
  std::shared_ptr<std::vector<Context>> seen_;
};

}  // namespace engine_testing

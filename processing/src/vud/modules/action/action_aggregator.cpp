#include "vud/modules/action/action_aggregator.h"

#include <cstdint>

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {
constexpr int kSum = 0;
constexpr int kMin = 1;
constexpr int kMax = 2;
}  // namespace

ActionAggregator::ActionAggregator(const Context& settings)
    : operations_{{"sum", kSum}, {"min", kMin}, {"max", kMax}} {
  int position = 0;
  for (auto it = settings.kvcbegin(); it != settings.kvcend(); ++it) {
    const Context& entry = it->second;
    const Context& operation = entry.at("operation");
    std::string name = operation.is<std::string>() ? operation.get<std::string>() : "sum";
    std::vector<std::string> actions;
    for (const Context& action : entry.at("actions")) actions.push_back(action.get<std::string>());
    positions_[it->first] = position++;
    outputs_.emplace_back(std::move(name), std::move(actions));
  }
}

void ActionAggregator::operator()(Context& window) {
  Context& timestamps = window["timestamps"];
  const auto first = timestamps[0L].get<std::uint64_t>();
  const auto last = timestamps[static_cast<long>(timestamps.size()) - 1].get<std::uint64_t>();
  timestamps = Context();
  timestamps.push_back(first);
  timestamps.push_back(last);
  for (Context& person : window["persons"]) {
    const Context& scores = person["action_scores"];
    Context reduced;
    for (const auto& [name, position] : positions_) reduced[name] = getScore(scores, position);
    person["action_scores"] = std::move(reduced);
  }
}

double ActionAggregator::getScore(const Context& scores, int position) {
  const auto& [operation, actions] = outputs_.at(static_cast<std::size_t>(position));
  const int code = operations_[operation];
  if (code == kSum) {
    double sum = 0.0;
    for (const std::string& label : actions) sum += scores.at(label).get<double>();
    return sum;
  }
  if (code != kMin && code != kMax) return 0.0;
  if (actions.empty()) return 0.0;
  double best = scores.at(actions.front()).get<double>();
  for (std::size_t i = 1; i < actions.size(); ++i) {
    const double score = scores.at(actions[i]).get<double>();
    if (code == kMin ? score < best : best < score) best = score;
  }
  return best;
}

}  // namespace vud::modules

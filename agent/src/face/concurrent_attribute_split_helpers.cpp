#include "face/concurrent_attribute_split_helpers.h"

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace cash {

using Context = vud::data::context::v2::Context;
using vud::data::ContextPath;

void unwrapPromisesAndProcess(Context& record, vud::modules::ProcessingBlock* block,
                              const UnwrapSettings& settings) {
  if (!record.isObject()) return;
  const Context* listed = record.findMember(settings.key);
  if (listed == nullptr) return;
  const Context& list = *listed;
  const std::size_t n = list.size();

  // Take every slot first: a later slot of an object already moved out
  // would otherwise be read from an emptied place.
  std::vector<Context> taken;
  taken.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Context& slot = list[static_cast<long>(i)].as<ContextPath>()[record];
    taken.push_back(std::move(slot));
    slot = Context();
  }

  // Collect each object once, in the order of its first listed slot.
  std::vector<ContextPath> places;
  places.reserve(n);
  std::vector<std::string> placeTexts;
  placeTexts.reserve(n);
  Context collected = Context(std::initializer_list<Context::ArrayElement>{});
  for (std::size_t i = 0; i < n; ++i) {
    ContextPath place =
        list[static_cast<long>(i)].as<ContextPath>() / ContextPath(settings.path);
    std::string text = place.stringify();
    bool seen = false;
    for (const std::string& earlier : placeTexts) seen = seen || earlier == text;
    if (seen) continue;
    Context& object = place[record];
    collected.push_back(std::move(object));
    object = Context();
    places.push_back(std::move(place));
    placeTexts.push_back(std::move(text));
  }

  // The block sees only the collected objects.
  Context aside = std::move(record["objects"]);
  record["objects"] = std::move(collected);
  (*block)(record);

  // Back to their places.
  Context scratch;
  scratch["objects"] = std::move(aside);
  Context& processed = record["objects"];
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!processed.isArray() || i >= processed.size()) {
      throw std::runtime_error("Context has no index " + std::to_string(i));
    }
    places[i][scratch] = std::move(processed[static_cast<long>(i)]);
  }
  record["objects"] = std::move(scratch["objects"]);

  // Fulfil every slot from the block's output at its path.
  for (std::size_t i = 0; i < n; ++i) {
    ContextPromise& promise = taken[i]["promise"].as<ContextPromise>();
    const Context& value = list[static_cast<long>(i)].as<ContextPath>()[record];
    if (value.empty()) continue;
    promise.set_value(Context(value));
  }
  record.erase(settings.key);
}

}  // namespace cash

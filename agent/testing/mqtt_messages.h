// The messages an MqttTestSubscriber printed, one "topic payload" line
// each, split and the payload parsed (a discarded value when it is no
// JSON).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent::testing {

struct MqttMessage {
  std::string topic;
  nlohmann::json payload;
};

std::vector<MqttMessage> mqttMessagesOf(const std::vector<std::string>& lines);

}  // namespace agent::testing

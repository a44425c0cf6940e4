/*
 * Splits each line at its first space, so later spaces stay in the payload, and skips lines that
 * have no space.
 */
#include "mqtt_messages.h"

namespace agent::testing {

std::vector<MqttMessage> mqttMessagesOf(const std::vector<std::string>& lines) {
  std::vector<MqttMessage> messages;
  for (const std::string& line : lines) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    messages.push_back(
        {line.substr(0, space), nlohmann::json::parse(line.substr(space + 1), nullptr, false)});
  }
  return messages;
}

}  // namespace agent::testing

#include "recognizer/method_catalogue.h"

namespace deze::facerec::cnnrimpl {

namespace {

constexpr auto makeConfigurationNames() {
  struct Names {
    ConfigurationEntry entries[kConfigurationNameCount];
  } names{};
  std::size_t next = 0;
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    if (kMethods[i].configuration_name == nullptr) continue;
    names.entries[next++] = {kMethods[i].configuration_name, static_cast<MethodId>(i)};
  }
  return names;
}

constexpr auto kConfigurationNames = makeConfigurationNames();

}  // namespace

const ConfigurationEntry (&configurationNames())[kConfigurationNameCount] {
  return kConfigurationNames.entries;
}

const MethodRow* findByConfigurationName(std::string_view name) {
  for (const ConfigurationEntry& entry : kConfigurationNames.entries) {
    if (name == entry.name) return &methodRow(entry.method);
  }
  return nullptr;
}

const MethodRow* findByBeginLabel(uint32_t label) {
  for (const MethodRow& row : kMethods) {
    if (row.begin_label == label) return &row;
  }
  for (const MethodRow& row : kMethods) {
    if (row.begin_label + 1 == label) return &row;
  }
  return nullptr;
}

}  // namespace deze::facerec::cnnrimpl

// Names one engine configuration file and overrides some of its numeric
// parameters. A plain value.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace deze {

class Config {
 public:
  Config() = default;
  // `config_file` is relative to the service's configuration directory,
  // which the service puts in front of it as it is (no separator added).
  explicit Config(std::string config_file) : config_file(std::move(config_file)) {}

  // Adds an override; overrides reach the engine in the order they were given.
  Config& overrideParameter(const std::string& parameter, double value) {
    overridden.emplace_back(parameter, value);
    return *this;
  }

  std::string config_file;
  std::vector<std::pair<std::string, double>> overridden;
};

}  // namespace deze

// The checks every settings tree passes before the settings store uses it
// (at start-up, after an update was written, for the default settings).
// A check may fill in or rewrite members in place and rejects the tree by
// throwing. The store owns one list of them and runs it on its worker
// thread; a check keeps no state between runs besides its log.
#pragma once

#include <boost/log/trivial.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vud/data/context.h"

class ConfigurationPath;
class Logger;

class ReconfigurationSanityChecker {
 public:
  using Context = vud::data::context::v2::Context;

  virtual ~ReconfigurationSanityChecker();
  // Accepts every tree and changes nothing.
  virtual void check(Context& settings);

  void setLogger(std::shared_ptr<Logger> logger);

 protected:
  std::shared_ptr<Logger> logger;
};

// Gives every node of the compiled pipeline ("system") the camera streams
// that reach it through the relations: "stream_uuid" (the smallest, "" for
// none) and "streams_set" (all, in byte order). A service node keeps only its
// own camera's stream and passes on only that. A node that no camera reaches
// keeps a "stream_uuid" text it names itself (as both).
//
// Example: {"system": {"pipelines": [
//    {"id": "cam", "color_camera": {"id": "U"}, "gates": [{"id": "o"}]},
//    {"id": "det", "gates": [{"id": "i"}]}], "relations": {"i": ["o"]}}}
// gives both nodes "stream_uuid" "U" and "streams_set" ["U"].
//
// A tree without "system" passes unchanged; a malformed "system" is rejected
// with "\n" + the nested chain (formatException).
class StreamUuidSanityCheck : public ReconfigurationSanityChecker {
 public:
  ~StreamUuidSanityCheck() override;
  void check(Context& settings) override;
  void checkImpl(Context& settings);

  using ServiceSet = std::unordered_set<std::string>;
  using GateTable = std::unordered_map<std::string, std::set<std::string>>;
  using OwnerTable = std::unordered_map<std::string, std::string>;
  using StreamTable = std::unordered_map<std::string, std::set<std::string>>;
  using ConsumerTable = std::unordered_map<std::string, std::vector<std::string>>;
};

// Work-list propagation of the camera streams along the consumers; changes
// only `streams`. A consumer gate nobody owns is logged at ERROR and skipped.
void sillyPropagation(const StreamUuidSanityCheck::ConsumerTable& consumers,
                      StreamUuidSanityCheck::StreamTable& streams,
                      const StreamUuidSanityCheck::GateTable& gates,
                      const StreamUuidSanityCheck::OwnerTable& owners,
                      const std::shared_ptr<Logger>& logger,
                      const StreamUuidSanityCheck::ServiceSet& services);

// Writes the workspace's real directories under
// "static_configuration"/"paths", whatever the documents held there.
class PathSanityCheck : public ReconfigurationSanityChecker {
 public:
  explicit PathSanityCheck(std::shared_ptr<ConfigurationPath> paths);
  ~PathSanityCheck() override;
  void check(Context& settings) override;

 private:
  std::shared_ptr<ConfigurationPath> paths;
};

// Accepts every tree; the place for checks of the model directory.
class ModelZooSanityCheck : public ReconfigurationSanityChecker {
 public:
  ~ModelZooSanityCheck() override;
  void check(Context& settings) override;
};

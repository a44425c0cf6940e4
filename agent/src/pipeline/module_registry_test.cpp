#include "pipeline/module_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "node_test_workers.h"
#include "vud/testing/temp_dir.h"

namespace module_registry_test {

using vud::data::context::v2::Context;
namespace types = QueueBaseTypes::PredefinedBaseTaskContentTypes;
using Helper = GenericHandlerConstructor::AccessHelper;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Captures what std::clog receives while it lives.
class ClogCapture {
 public:
  ClogCapture() : previous(std::clog.rdbuf(buffer.rdbuf())) {}
  ~ClogCapture() { std::clog.rdbuf(previous); }
  std::string text() const { return buffer.str(); }

 private:
  std::ostringstream buffer;
  std::streambuf* previous;
};

GenericHandlerConstructor kindWithLinks(const std::string& name) {
  GenericHandlerConstructor description(name);
  description
      .addInputHandler("frame_in", types::FRAME, [](Queue::Task&, Helper&) {},
                       GenericHandlerConstructor::TaskFilter{})
      .addInputOutputHandler("work", types::FRAME, types::DETECTION,
                             [](Queue::Task&, Helper&) {}, GenericHandlerConstructor::TaskFilter{},
                             false)
      .addOutputHandler("frame_out", types::FRAME,
                        [](Context&, Helper&) { return Queue::Task(); }, false);
  return description;
}

std::vector<std::string> keysOf(const Context& map) {
  std::vector<std::string> keys;
  for (auto&& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

TEST(ModuleRegistry, UnknownKindHasNothingAndIsNotAdded) {
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  const std::size_t before = registry.getHandlersInfo().size();
  EXPECT_FALSE(static_cast<bool>(registry.getCreateFunction("RegistryTest.Never")));
  EXPECT_TRUE(registry.getDefaultSettings("RegistryTest.Never").empty());
  EXPECT_EQ(registry.getHandlersInfo().size(), before);
}

TEST(ModuleRegistry, DefaultsFileIsReadAtRegistration) {
  vud::testing::TempDir dir;
  writeFile(dir.file("RegistryTest.Defaults.json"), R"({"threshold": 0.5, "gates": [1]})");
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  registry.registerModule(kindWithLinks("RegistryTest.Defaults"), dir.path());
  EXPECT_EQ(registry.getDefaultSettings("RegistryTest.Defaults")["threshold"].get<double>(), 0.5);

  // Registering again replaces all three fields.
  writeFile(dir.file("RegistryTest.Defaults.json"), R"({"threshold": 0.7})");
  registry.registerModule(GenericHandlerConstructor("RegistryTest.Defaults"), dir.path());
  EXPECT_EQ(registry.getDefaultSettings("RegistryTest.Defaults")["threshold"].get<double>(), 0.7);
  Context member = registry.getHandlersInfo()["RegistryTest.Defaults"];
  EXPECT_EQ(keysOf(member), (std::vector<std::string>{"default_node_json", "default_settings"}));
}

TEST(ModuleRegistry, DefaultsFileCases) {
  vud::testing::TempDir dir;
  writeFile(dir.file("RegistryTest.Malformed.json"), "{");
  writeFile(dir.file("RegistryTest.Good.json"), R"({"a": 1})");
  struct Case {
    std::string directory;
    std::string name;
    bool empty;
    std::string logPrefix;  // empty: nothing logged
    const char* why;
  };
  const std::string malformedPrefix =
      "*ModuleRegistry* Could not open config file for module: RegistryTest.Malformed";
  const Case cases[] = {
      {dir.path(), "RegistryTest.Good", false, "", "a readable file"},
      {dir.path(), "RegistryTest.Absent", true, "", "a missing file is silent"},
      {dir.path(), "RegistryTest.Malformed", true, malformedPrefix, "malformed JSON is reported"},
      {"", "RegistryTest.Good", true, "", "no folder: nothing outside the workspace is read"},
      {dir.path(), "../RegistryTest.Good", true,
       "*ModuleRegistry* Refused defaults file name for module: ../RegistryTest.Good",
       "a name that leaves the folder"},
      {dir.path(), "..", true, "*ModuleRegistry* Refused defaults file name for module: ..",
       "the parent folder itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ClogCapture clog;
    Context defaults = ModuleRegistry::getDefaultConfigByModuleName(c.directory, c.name);
    EXPECT_EQ(defaults.empty(), c.empty);
    const std::string logged = clog.text();
    if (c.logPrefix.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_EQ(logged.rfind(c.logPrefix, 0), 0u) << logged;
      EXPECT_EQ(logged.back(), '\n');
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
    }
  }
}

TEST(ModuleRegistry, ModulesInformationDocument) {
  vud::testing::TempDir dir;
  writeFile(dir.file("RegistryTest.Info.json"),
            R"({"id": "file-id", "gates": "file-gates", "threshold": 3})");
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  registry.registerModule(kindWithLinks("RegistryTest.Info"), dir.path());
  registry.registerModule(GenericHandlerConstructor("RegistryTest.NoLinks"), dir.path());

  Context first = registry.getHandlersInfo();
  Context second = registry.getHandlersInfo();
  Context info = first["RegistryTest.Info"];
  EXPECT_EQ(keysOf(info),
            (std::vector<std::string>{"default_node_json", "default_settings", "input_handlers",
                                      "input_output_handlers", "output_handlers"}));
  EXPECT_EQ(info["input_handlers"],
            node_testing::arrayOf({Context{{"link", "frame_in"}, {"input_content_type", "FRAME"}}}));
  EXPECT_EQ(info["default_settings"],
            (Context{{"id", "file-id"}, {"gates", "file-gates"}, {"threshold", 3L}}));

  Context node = info["default_node_json"];
  const std::string kind = "RegistryTest.Info";
  auto record = [&kind](const std::string& link, const std::string& direction) {
    return Context{{"internal_link", link},
                   {"id", kind + "." + link + "." + direction},
                   {"kind", direction}};
  };
  EXPECT_EQ(node["gates"], (Context{record("frame_in", "in"), record("frame_out", "out"),
                                     record("work", "in"), record("work", "out")}));
  EXPECT_EQ(node["internal_name"].get<std::string>(), kind);
  EXPECT_EQ(node["threshold"].get<long>(), 3L);
  EXPECT_NE(node["id"].get<std::string>(), "file-id");
  EXPECT_EQ(node["id"].get<std::string>().size(), 36u);

  // Two documents differ only in the fresh identifiers.
  Context secondNode = second["RegistryTest.Info"]["default_node_json"];
  EXPECT_NE(secondNode["id"], node["id"]);
  secondNode["id"] = node["id"];
  EXPECT_EQ(secondNode, node);

  Context bare = first["RegistryTest.NoLinks"];
  EXPECT_EQ(keysOf(bare), (std::vector<std::string>{"default_node_json", "default_settings"}));
  EXPECT_TRUE(bare["default_settings"].empty());
  EXPECT_EQ(keysOf(bare["default_node_json"]),
            (std::vector<std::string>{"gates", "id", "internal_name"}));
  EXPECT_TRUE(bare["default_node_json"]["gates"].isArray());
  EXPECT_EQ(bare["default_node_json"]["gates"].size(), 0u);
}

TEST(ModuleRegistry, UnnamedKindHasTheFallbackName) {
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  registry.registerModule(GenericHandlerConstructor(""), "");
  EXPECT_TRUE(static_cast<bool>(registry.getCreateFunction("GenericPipelineNodeConstructor")));
}

TEST(ModuleRegistry, SecretsAreMaskedInTheDocumentOnly) {
  vud::testing::TempDir dir;
  writeFile(dir.file("RegistryTest.Secrets.json"), R"({
    "host": "10.0.0.1", "password": "hunter2", "api_key": "k-123", "AccessToken": "t",
    "monkey_count": 3, "nested": {"client_secret": "s", "keypoints": 17},
    "brokers": [{"user": "u", "mqtt_password": "p"}], "empty_token": ""})");
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  registry.registerModule(GenericHandlerConstructor("RegistryTest.Secrets"), dir.path());

  EXPECT_EQ(registry.getDefaultSettings("RegistryTest.Secrets")["password"].get<std::string>(),
            "hunter2")
      << "nodes get the real values";
  Context info = registry.getHandlersInfo()["RegistryTest.Secrets"];
  for (const char* member : {"default_settings", "default_node_json"}) {
    SCOPED_TRACE(member);
    Context shown = info[member];
    EXPECT_EQ(shown["host"].get<std::string>(), "10.0.0.1");
    EXPECT_EQ(shown["password"].get<std::string>(), "***");
    EXPECT_EQ(shown["api_key"].get<std::string>(), "***");
    EXPECT_EQ(shown["AccessToken"].get<std::string>(), "***");
    EXPECT_EQ(shown["monkey_count"].get<long>(), 3L);
    EXPECT_EQ(shown["nested"]["client_secret"].get<std::string>(), "***");
    EXPECT_EQ(shown["nested"]["keypoints"].get<long>(), 17L);
    EXPECT_EQ(shown["brokers"][0]["mqtt_password"].get<std::string>(), "***");
    EXPECT_EQ(shown["brokers"][0]["user"].get<std::string>(), "u");
    EXPECT_EQ(shown["empty_token"].get<std::string>(), "") << "an unset secret shows as unset";
  }
}

}  // namespace module_registry_test

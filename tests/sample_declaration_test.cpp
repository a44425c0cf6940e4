// The sample workspace's camera "faces" is the face road as the tests'
// declaration writer makes it for one camera, without platform, webhook or
// MQTT delivery, renamed from "cam1" and "human1", its frames previewed
// beside "cam1". With SAMPLE_DECLARATION_WRITE=1 in the environment the test
// writes the sample's config/ and config.default/ documents instead of
// checking them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "face_road_rig.h"
#include "lantrix_program.h"
#include "vud/data/json_serializer.h"

namespace sample_declaration_test {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;
using vud::data::JSONSerializer;

constexpr const char* kCamera = "faces";
constexpr const char* kPersons = "faces_persons";

fs::path sample() {
  return fs::path(agent::testing::requiredEnvironment("VUD_SOURCE_DIR")) / "scripts" /
         "sample_workspace";
}

Context readJson(const fs::path& path) {
  std::ifstream in(path);
  return JSONSerializer::deserialize(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The face road of the sample, as the writer makes it.
Context faceRoad() {
  face_road_rig::Options options;
  options.clips = {"sample_faces.mp4"};
  options.host = "";
  options.syncSeconds = 60;
  options.platformDelivery = false;
  options.webhookDelivery = false;
  options.mqttDelivery = false;
  std::string text = JSONSerializer::serialize(face_road_rig::declaration(options));
  const std::string camera = face_road_rig::cameraId(1);
  const std::string persons = face_road_rig::humanId(1);
  replaceAll(text, "\"" + camera + "\"", std::string("\"") + kCamera + "\"");
  replaceAll(text, "\"" + camera + ".", std::string("\"") + kCamera + ".");
  replaceAll(text, "\"" + persons + "\"", std::string("\"") + kPersons + "\"");
  replaceAll(text, "\"" + persons + ".", std::string("\"") + kPersons + ".");
  return JSONSerializer::deserialize(text);
}

// The sample's own road (every node and relation the face road does not
// name) with the face road after it.
Context merged(const Context& current, const Context& road) {
  std::set<std::string> roadIds;
  for (const Context& node : road.at("pipelines"))
    roadIds.insert(node.at("id").get<std::string>());
  Context result;
  Context& pipelines = result["pipelines"];
  pipelines.reserve(0);
  for (const Context& node : current.at("pipelines")) {
    if (roadIds.count(node.at("id").get<std::string>()) == 0) pipelines.push_back(node);
  }
  for (const Context& node : road.at("pipelines")) pipelines.push_back(node);
  Context& relations = result["relations"];
  const Context& roadRelations = road.at("relations");
  for (auto it = current.at("relations").kvcbegin(); it != current.at("relations").kvcend(); ++it) {
    if (!roadRelations.contains(it->first)) relations[it->first] = it->second;
  }
  for (auto it = roadRelations.kvcbegin(); it != roadRelations.kvcend(); ++it)
    relations[it->first] = it->second;
  // Previewed beside the sample's first camera.
  Context previewed;
  previewed.reserve(0);
  for (const Context& source : relations["preview_frames"]) {
    if (source.get<std::string>().rfind(std::string(kCamera) + ".", 0) != 0)
      previewed.push_back(source);
  }
  previewed.push_back(Context(std::string(kCamera) + ".frames"));
  relations["preview_frames"] = std::move(previewed);
  return result;
}

TEST(SampleDeclarationTest, TheFacesCameraIsTheWritersFaceRoad) {
  const Context road = faceRoad();
  const bool write = std::getenv("SAMPLE_DECLARATION_WRITE") != nullptr;
  for (const char* folder : {"config", "config.default"}) {
    SCOPED_TRACE(folder);
    const fs::path declaration = sample() / folder / "zazad_system.json";
    const Context current = readJson(declaration);
    const Context expected = merged(current, road);
    const fs::path statics = sample() / folder / "static_configuration.json";
    Context staticSettings = readJson(statics);
    Context method;
    method["last_template_version"] = std::string("template9v300");
    if (write) {
      std::ofstream(declaration) << JSONSerializer::serialize(expected, 1, '\t') << "\n";
      staticSettings["platform"]["VUD_method_version"] = method;
      std::ofstream(statics) << JSONSerializer::serialize(staticSettings, 1, '\t') << "\n";
      continue;
    }
    EXPECT_EQ(JSONSerializer::serialize(current, 1), JSONSerializer::serialize(expected, 1));
    EXPECT_EQ(JSONSerializer::serialize(staticSettings.at("platform").at("VUD_method_version")),
              JSONSerializer::serialize(method));
    // Only the face road's own settings: no platform, hook or broker.
    EXPECT_FALSE(staticSettings.at("platform").contains("host"));
    for (const Context& node : current.at("pipelines")) {
      const std::string kind = node.at("internal_name").get<std::string>();
      EXPECT_EQ(kind.find("DataProjectionHandler"), std::string::npos) << kind;
      if (kind == "DatabaseSyncHandler") {
        EXPECT_EQ(node.at("host").get<std::string>(), "");
      }
    }
  }
}

}  // namespace sample_declaration_test

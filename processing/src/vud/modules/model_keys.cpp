#include "vud/modules/model_keys.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

namespace vud::modules::model_keys {
namespace {

struct KeyTable {
  std::shared_mutex mutex;
  // Blocks live in their own allocations so that handed-out pointers survive
  // later insertions.
  std::map<std::string, std::unique_ptr<Block>> blocks;
};

KeyTable& table() {
  static KeyTable instance;
  return instance;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The row of one class: a block for every version, or one for any.
struct Row {
  const char* any = nullptr;
  std::map<int, const char*> versions;
  const char* indexed = nullptr;  // "NAME[v]" for v below `count`
  int count = 0;
  bool neverKeyed = false;  // sets size 0 and no data
};

Row any(const char* block) {
  Row row;
  row.any = block;
  return row;
}

Row byVersion(std::map<int, const char*> versions) {
  Row row;
  row.versions = std::move(versions);
  return row;
}

Row indexed(const char* table, int count) {
  Row row;
  row.indexed = table;
  row.count = count;
  return row;
}

Row neverKeyed() {
  Row row;
  row.neverKeyed = true;
  return row;
}

const std::map<std::string, Row>& rows() {
  static const std::map<std::string, Row> instance = {
      {"HumanRarizidEveModule", any("human_rarizideve")},
      {"DetectorBackbone", any("multihead_detector_backbone")},
      {"BodyDetectionModule", any("body_detector")},
      {"ObjectsDetectionModule", any("objects_detector_yolvo5")},
      {"BLFDetectionModule", any("blf_detector")},
      {"FaceDetectionModule",
       byVersion({{1, "face_detector"}, {2, "face_detector_v7"}, {3, "face_detector_v7"},
                  {4, "face_detector_v7_v4"}})},
      {"HeadDetectionModule", any("head_detector")},
      {"HandDetectionModule", any("hand_detector")},
      {"BodyReidentificationModule", any("re_id")},
      {"FaceIdentificationModule", neverKeyed()},
      {"BackBoneModule", indexed("face_recognizer_back", 4)},
      {"HeadBoneModule", indexed("face_recognier_head", 8)},
      {"YoloXDetectionModule", any("yolox_body")},
      {"GestureEstimationModule", any("gesture_estimator")},
      {"GenderEstimationModule",
       byVersion({{1, "gender_estimator"}, {2, "gender_estimator_v2"}, {3, "gender_estimator_v3"}})},
      {"PadEstimationModule",
       byVersion({{1, "pad_estimator_v1"}, {2, "pad_estimator_v2"}, {3, "pad_estimator_v3"}})},
      {"FdaFitterModule", any("fda_fitter")},
      {"FitterModule", byVersion({{1, "mesh_fitter"}, {2, "tddfa_fitter"}, {3, "fda_fitter"}})},
      {"AgeEstimationModule", byVersion({{1, "age_estimator"}, {2, "age_estimator_v2"}})},
      {"MaskEstimationModule", byVersion({{1, "mask_estimator"}, {2, "mask_estimator_v2"}})},
      {"EmotionsEstimationModule", any("emotion_estimator")},
      {"EyeOpenessEstimationModule", any("eye_openess_estimator")},
      {"ObjectDetectionYOLOXLModule", any("object_detector")},
      {"HpeResnetV1DModule", byVersion({{1, "top_down_hpe"}, {2, "top_down_hpe_v2"}})},
      {"GlassesEstimationModule", any("glasses_estimator")},
      {"UldCNNDetectorInference", any("uld_cnn_detector")},
      {"TotalQualityFaceEstimationModule", any("total_quality_face_estimation")},
      {"LivenessBaseModule", any("old_liveness")},
      {"LivenessCB1Module", any("catboost1")},
      {"LivenessCB2Module", any("catboost2")},
      {"LivenessPadModule", any("pad_module")},
      {"VitModule", neverKeyed()},
      {"RpnModule", neverKeyed()},
  };
  return instance;
}

}  // namespace

void loadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open model key file: " + path);
  std::map<std::string, std::unique_ptr<Block>> loaded;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const auto nameEnd = line.find_first_of(" \t", first);
    const auto hexStart = nameEnd == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", nameEnd);
    auto hexEnd = hexStart == std::string::npos ? std::string::npos : line.find_last_not_of(" \t");
    const auto fail = [&](const std::string& why) {
      return std::runtime_error("model key file " + path + ", line " + std::to_string(number) + ": " + why);
    };
    if (hexStart == std::string::npos) throw fail("expected a block name and its key");
    const std::string name = line.substr(first, nameEnd - first);
    if (hexEnd - hexStart + 1 != 2 * kBlockSize) {
      throw fail("the key of \"" + name + "\" must have " + std::to_string(2 * kBlockSize) +
                 " hexadecimal digits");
    }
    auto block = std::make_unique<Block>();
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      const int high = hexDigit(line[hexStart + 2 * i]);
      const int low = hexDigit(line[hexStart + 2 * i + 1]);
      if (high < 0 || low < 0) throw fail("the key of \"" + name + "\" is not hexadecimal");
      (*block)[i] = static_cast<unsigned char>(high * 16 + low);
    }
    if (loaded.count(name) != 0) throw fail("block \"" + name + "\" appears twice");
    loaded.emplace(name, std::move(block));
  }
  std::unique_lock<std::shared_mutex> lock(table().mutex);
  table().blocks = std::move(loaded);
}

void setBlock(const std::string& name, const Block& key) {
  std::unique_lock<std::shared_mutex> lock(table().mutex);
  table().blocks[name] = std::make_unique<Block>(key);
}

void clear() {
  std::unique_lock<std::shared_mutex> lock(table().mutex);
  table().blocks.clear();
}

const unsigned char* findBlock(const std::string& name) {
  std::shared_lock<std::shared_mutex> lock(table().mutex);
  const auto found = table().blocks.find(name);
  return found == table().blocks.end() ? nullptr : found->second->data();
}

std::string blockFor(const std::string& moduleClass, int variant) {
  const auto found = rows().find(moduleClass);
  if (found == rows().end()) return {};
  const Row& row = found->second;
  if (row.any != nullptr) return row.any;
  if (row.indexed != nullptr) {
    if (variant < 0 || variant >= row.count) return {};
    return std::string(row.indexed) + "[" + std::to_string(variant) + "]";
  }
  const auto version = row.versions.find(variant);
  return version == row.versions.end() ? std::string() : std::string(version->second);
}

void provide(const std::string& moduleClass, long& size, const unsigned char*& data, int variant) {
  const auto found = rows().find(moduleClass);
  if (found != rows().end() && found->second.neverKeyed) {
    size = 0;
    data = nullptr;
    return;
  }
  const std::string name = blockFor(moduleClass, variant);
  if (name.empty()) return;
  const unsigned char* block = findBlock(name);
  if (block == nullptr) return;
  size = static_cast<long>(kBlockSize);
  data = block;
}

}  // namespace vud::modules::model_keys

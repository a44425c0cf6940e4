/*
 * Keeps the key blocks in one process-wide table and maps each module class and model version to a
 * block name. A key request goes from the class's row to a name, and from the name to a block; if
 * either is missing, the caller's size and pointer stay as they were. Loading a file builds a
 * complete new set first and swaps it in at the end. Changes to the table take its lock
 * exclusively and lookups share it, while the class rows are constant and need no lock.
 */
#include "vud/modules/model_keys.h"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace vud::modules::model_keys {

namespace model_keys_detail {

// Gives the six-bit value of a digit: 'A' is 0, 'a' is 26, '0' is 52. Anything else gives -1,
// including '=' and line breaks, so wrapped text is refused.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet, padded; true when `text` is exactly the key's bytes.
bool decodeBase64(const std::string& text, Block& key) {
  // For 128 bytes this is 4 * 43 = 172 characters, and 128 % 3 = 2 leaves one '=' of padding.
  constexpr std::size_t kChars = 4 * ((kBlockSize + 2) / 3);
  constexpr std::size_t kPadding = (3 - kBlockSize % 3) % 3;
  if (text.size() != kChars) return false;
  for (std::size_t i = kChars - kPadding; i < kChars; ++i) {
    if (text[i] != '=') return false;
  }
  std::size_t out = 0;
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < kChars - kPadding; ++i) {
    const int digit = base64Digit(text[i]);
    if (digit < 0) return false;
    // Digits enter at the low end and whole bytes leave from the top. The count of waiting bits
    // goes 6, 12 (a byte leaves, 4 stay), 10 (2 stay), 8 (0 stay), then repeats.
    bits = (bits << 6) | static_cast<unsigned>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      if (out < kBlockSize) key[out++] = static_cast<unsigned char>((bits >> count) & 0xff);
      // Drops the bits already written out, so `bits` holds just the waiting ones and cannot
      // overflow over a long text.
      bits &= (1u << count) - 1;
    }
  }
  // The bits after the last byte must be zero, or the text is another key's.
  return out == kBlockSize && bits == 0;
}

}  // namespace model_keys_detail

namespace {

struct KeyTable {
  std::shared_mutex mutex;
  // Blocks live in their own allocations so that handed-out pointers survive
  // later insertions.
  std::map<std::string, std::unique_ptr<Block>> blocks;
};

// The table is created on first use, so it is ready even for code that runs during static
// initialisation.
KeyTable& table() {
  static KeyTable instance;
  return instance;
}

// The row of one class: a block for every version, or one for any.
struct Row {
  const char* any = nullptr;
  std::map<int, const char*> versions;
  const char* otherVersions = nullptr;  // the block of versions not listed
  const char* indexed = nullptr;  // "NAME[v]" for v below `count`
  int count = 0;
  bool neverKeyed = false;  // sets size 0 and no data
};

Row any(const char* block) {
  Row row;
  row.any = block;
  return row;
}

Row byVersion(std::map<int, const char*> versions, const char* otherVersions = nullptr) {
  Row row;
  row.versions = std::move(versions);
  row.otherVersions = otherVersions;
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

// The class names must match the text passed to provide, and the block names those in the key
// file, letter for letter. Correcting a spelling on one side alone makes the lookup come back
// empty.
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
      {"HarPoseC3DModuleImpl", byVersion({{1, "har_posec3d"}}, "har_posec3d_v2")},
  };
  return instance;
}

}  // namespace

void loadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open model key file: " + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Returns the exception for the caller to throw, so that each message starts with the file's
  // path.
  const auto fail = [&](const std::string& why) { return std::runtime_error("model key file " + path + ": " + why); };

  // The parser's own messages quote the text near the fault, which may be
  // key material: only the offset is passed on. Repeated names would
  // silently keep one of the keys.
  std::set<std::string> names;
  std::string repeated;
  const nlohmann::json::parser_callback_t noteNames = [&](int depth, nlohmann::json::parse_event_t event,
                                                          nlohmann::json& parsed) {
    // Depth 1 is the outer object, whose names are block names. Names in nested objects are not
    // noted; a nested value is refused below for not being a string.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
      const std::string& name = parsed.get_ref<const std::string&>();
      // Just the first repeated name is kept, and it is reported after the parse, once the
      // document is known to be an object.
      if (!names.insert(name).second && repeated.empty()) repeated = name;
    }
    // True keeps the parsed item; false would drop it from the document.
    return true;
  };
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text, noteNames);
  } catch (const nlohmann::json::parse_error& e) {
    throw fail("not valid JSON (near byte " + std::to_string(e.byte) + ")");
  } catch (const nlohmann::json::out_of_range&) {
    // A number past a double's range; the parser's text quotes it.
    throw fail("not valid JSON (a number out of range)");
  }
  if (!document.is_object()) throw fail("expected a JSON object of block names and base64 keys");
  if (!repeated.empty()) throw fail("block \"" + repeated + "\" appears twice");

  // The new blocks are gathered outside the table, so a bad entry halfway through throws without
  // having changed it.
  std::map<std::string, std::unique_ptr<Block>> loaded;
  for (const auto& [name, value] : document.items()) {
    if (!value.is_string()) throw fail("the key of \"" + name + "\" must be a base64 string");
    auto block = std::make_unique<Block>();
    if (!model_keys_detail::decodeBase64(value.get_ref<const std::string&>(), *block)) {
      throw fail("the key of \"" + name + "\" must be the base64 text of " + std::to_string(kBlockSize) +
                 " bytes");
    }
    loaded.emplace(name, std::move(block));
  }
  // The lock is taken only for the swap; reading and decoding the file do not hold up lookups. The
  // swap frees the old blocks, which ends the pointers handed out to them.
  std::unique_lock<std::shared_mutex> lock(table().mutex);
  table().blocks = std::move(loaded);
}

void setBlock(const std::string& name, const Block& key) {
  std::unique_lock<std::shared_mutex> lock(table().mutex);
  // The block gets a fresh allocation even when the name exists, so a pointer to the replaced
  // block ends here while those to other blocks stay good.
  table().blocks[name] = std::make_unique<Block>(key);
}

void clear() {
  std::unique_lock<std::shared_mutex> lock(table().mutex);
  table().blocks.clear();
}

const unsigned char* findBlock(const std::string& name) {
  std::shared_lock<std::shared_mutex> lock(table().mutex);
  const auto found = table().blocks.find(name);
  // The lock covers the search alone. The returned pointer is used without it, so the caller
  // relies on the block not being replaced or cleared meanwhile.
  return found == table().blocks.end() ? nullptr : found->second->data();
}

std::string blockFor(const std::string& moduleClass, int variant) {
  const auto found = rows().find(moduleClass);
  if (found == rows().end()) return {};
  const Row& row = found->second;
  // A class with one block for any version ignores `variant` altogether.
  if (row.any != nullptr) return row.any;
  if (row.indexed != nullptr) {
    // With a count of 4, variant 3 gives "face_recognizer_back[3]", while 4 and -1 give an empty
    // name.
    if (variant < 0 || variant >= row.count) return {};
    return std::string(row.indexed) + "[" + std::to_string(variant) + "]";
  }
  const auto version = row.versions.find(variant);
  if (version != row.versions.end()) return version->second;
  // HarPoseC3DModuleImpl gets "har_posec3d" for version 1 and "har_posec3d_v2" for any other.
  // FaceDetectionModule lists 1 to 4 and has no fallback, so 5 gives an empty name.
  return row.otherVersions == nullptr ? std::string() : std::string(row.otherVersions);
}

void provide(const std::string& moduleClass, long& size, const unsigned char*& data, int variant) {
  const auto found = rows().find(moduleClass);
  // This comes before the name lookup because blockFor returns an empty name for such a class too,
  // and the caller's values would then stay instead of being set to 0 and null.
  if (found != rows().end() && found->second.neverKeyed) {
    size = 0;
    data = nullptr;
    return;
  }
  const std::string name = blockFor(moduleClass, variant);
  if (name.empty()) return;
  const unsigned char* block = findBlock(name);
  // Size and pointer are set together or not at all, so the caller never sees a new size with an
  // old pointer.
  if (block == nullptr) return;
  size = static_cast<long>(kBlockSize);
  data = block;
}

}  // namespace vud::modules::model_keys

#include "vud/modules/recognition/face_recognizer_module.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vud/modules/recognition/backbone_module.h"
#include "vud/modules/recognition/headbone_module.h"
#include "vud/modules/recognition/template_extractor_info.h"
#include "vud/utils/int4_codes.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;
using vud::utils::recognizer_utils::template_extractor_info;

namespace {

void writeLabel(unsigned char* at, std::uint32_t label) {
  for (int b = 0; b < 4; ++b) at[b] = static_cast<unsigned char>(label >> (8 * b));
}

Context stageSettings(const Context& settings, const std::string& path, std::int64_t version) {
  Context stage;
  stage["model_path"] = path;
  stage["model_version"] = version;
  stage["use_cuda"] = settings.get<bool>("use_cuda", false);
  stage["use_legacy"] = settings.get<bool>("use_legacy", false);
  if (const Context* runtime = settings.findMember("ONNXRuntime")) stage["ONNXRuntime"] = *runtime;
  return stage;
}

// The head's feature, refused before reading when it is shorter than the
// method's count.
std::vector<float> headFeature(const Context& input, const char* head, std::int32_t count) {
  std::vector<float> values = input.at("output_data").at("template").get<std::vector<float>>();
  if (values.size() < static_cast<std::size_t>(count)) {
    throw std::runtime_error("the " + std::string(head) + " head gives " + std::to_string(values.size()) +
                             " values, fewer than the method's " + std::to_string(count));
  }
  return values;
}

}  // namespace

void int4_template_type::convert_from_floats(const float* values, unsigned char* out, unsigned long count, int scale) {
  if (count % 2 != 0) vud::utils::rassert::failHint("count % 2 == 0", "Error: 0xa0d220da", "", 0);
  vud::utils::int4_codes::quantisePairs(values, out, count / 2, static_cast<float>(scale));
}

FaceRecognizerModule::FaceRecognizerModule(const Context& settings) {
  without_objects = settings.get<bool>("without_objects", false);
  const std::string method = settings.get<std::string>("template_extractor_method", std::string("1000_12"));
  template_key = vud::utils::recognizer_utils::templateKey(method);
  const int row = template_extractor_info.rowOf(method);
  const std::string folder = settings.at("model_path").get<std::string>();

  const Context back = stageSettings(settings, folder + "/part1.enc", row);
  const Context full = stageSettings(settings, folder + "/part2.enc", 2 * row);
  const Context shrt = stageSettings(settings, folder + "/part3.enc", 2 * row + 1);

  element_count = template_extractor_info.element_counts[row];
  full_scale = template_extractor_info.full_scales[row];
  short_element_count = template_extractor_info.short_element_counts[row];
  short_scale = template_extractor_info.short_scales[row];
  start_label = template_extractor_info.start_labels[row];
  end_label = template_extractor_info.end_labels[row];

  backbone = std::make_unique<BackBoneModule>(back);
  full_head = std::make_unique<HeadBoneModule>(full);
  short_head = std::make_unique<HeadBoneModule>(shrt);

  // A head reads as many floats as its network takes from the backbone's
  // buffer: a map of another size would be read past its end.
  const std::int64_t map = backbone->outputSize();
  const std::pair<const char*, HeadBoneModule*> heads[] = {{"full", full_head.get()}, {"short", short_head.get()}};
  for (const auto& [name, head] : heads) {
    const std::int64_t input = head->inputSize();
    if (map >= 0 && input >= 0 && map == input) continue;
    throw std::runtime_error("the face backbone gives a map of " + std::to_string(map) + " values, the " + name +
                             " head takes " + std::to_string(input));
  }
}

FaceRecognizerModule::~FaceRecognizerModule() {
  short_head.reset();
  full_head.reset();
  backbone.reset();
}

void FaceRecognizerModule::operator()(Context& data) {
  Context& objects = data["objects"];
  const std::size_t n = objects.size();
  if (n > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      Context& object = objects[static_cast<long>(i)];
      if (object.get<std::string>("class", std::string()) != "face") continue;
      Context input;
      input["image"] = data.at("image");
      if (const Context* points = object.findMember("keypoints")) input["keypoints"] = *points;
      if (const Context* box = object.findMember("bbox")) input["bbox"] = *box;
      processDetection(input, object);
    }
    return;
  }
  if (!without_objects) {
    vud::utils::rassert::failHint(
        "without_objects", "no objects found in input Context.",
        "Add config[\"without_objects\"] = true to initialization Context of FACE_TEMPLATE_EXTRACTOR.", 0xbe2486cd);
  }
  Context input;
  input["image"] = data.at("image");
  Context object;
  object["class"] = "face";
  processDetection(input, object);
  data["objects"].push_back(std::move(object));
}

void FaceRecognizerModule::processDetection(Context& input, Context& object) {
  (*backbone)(input);
  (*full_head)(input);

  const std::size_t length =
      static_cast<std::size_t>(element_count / 2) + static_cast<std::size_t>(short_element_count / 2) + 8;
  std::vector<unsigned char> buffer(length, 0);
  writeLabel(buffer.data(), start_label);
  writeLabel(buffer.data() + length - 4, end_label);
  int4_template_type::convert_from_floats(headFeature(input, "full", element_count).data(), buffer.data() + 4,
                                          static_cast<unsigned long>(element_count), full_scale);

  (*short_head)(input);
  int4_template_type::convert_from_floats(headFeature(input, "short", short_element_count).data(),
                                          buffer.data() + 4 + element_count / 2,
                                          static_cast<unsigned long>(short_element_count), short_scale);

  void* block = std::malloc(length);
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, buffer.data(), length);
  Context shape;
  shape.push_back(static_cast<std::int64_t>(length));
  Context form;
  form["blob"] = std::shared_ptr<unsigned char>(static_cast<unsigned char*>(block), std::free);
  form["format"] = "NDARRAY";
  form["shape"] = std::move(shape);
  object["template"][template_key] = std::move(form);
  input.erase("output_data");
}

}  // namespace vud::modules

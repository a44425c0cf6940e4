/*
 * Compares two templates by the squared distance of their full features and turns it into scores.
 * The constructor resolves the method to a table row once and keeps the element type, count, key
 * and curve that a call needs. Each call has featureOf check both templates first, then computes
 * the distance and only then touches "result", so a refused request leaves the data as it was.
 */
#include "vud/modules/recognition/verification_module.h"

#include <cstring>
#include <memory>

#include "vud/utils/int4_distance.h"
#include "vud/modules/recognition/template_extractor_info.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;
using vud::utils::recognizer_utils::template_extractor_info;

namespace {
// Shared by the refusals in featureOf; the message text tells them apart.
constexpr std::uint32_t kShortTemplate = 0x3b8e21c7;
constexpr std::int64_t kLabelBytes = 4;
}  // namespace

VerificationModule::VerificationModule(const Context& settings) {
  const std::string method = settings.get<std::string>("template_extractor_method", std::string("1000_12"));
  const int row = template_extractor_info.rowOf(method);
  float_features = template_extractor_info.float_features[row];
  element_count = template_extractor_info.element_counts[row];
  roc_curve = vud::utils::recognizer_utils::ROCCurve(row);
  template_key = vud::utils::recognizer_utils::templateKey(method);
}

VerificationModule::~VerificationModule() = default;

// The returned pointer is borrowed from the blob in the data and is valid only while that blob
// lives.
const unsigned char* VerificationModule::featureOf(const Context& data, const char* name) const {
  const Context& form = data.at(name)[template_key];
  const auto& blob = form["blob"].get<std::shared_ptr<unsigned char>>();
  const std::string which = name;
  if (!blob) vud::utils::rassert::failMessage(which + " holds an empty blob", kShortTemplate);
  const Context* shape = form.findMember("shape");
  std::int64_t length = -1;
  // A shape that cannot be read as a single integer counts as missing, so the caller gets one
  // refusal instead of a type error.
  try {
    if (shape != nullptr && shape->size() == 1) length = (*shape)[0L].get_as<std::int64_t>();
  } catch (const std::exception&) {
    length = -1;
  }
  if (length < 0) vud::utils::rassert::failMessage(which + " has no shape giving its length", kShortTemplate);
  const std::int64_t count = element_count > 0 ? element_count : 0;
  // Covers the label and the full feature only: 512 four-bit elements need 4 + 256 = 260 bytes,
  // and 128 floats would need 516.
  const std::int64_t needed = kLabelBytes + (float_features ? 4 * count : count / 2);
  if (length < needed) {
    vud::utils::rassert::failMessage(which + " is " + std::to_string(length) + " bytes long, the distance reads " +
                                         std::to_string(needed),
                                     kShortTemplate);
  }
  return blob.get() + kLabelBytes;
}

void VerificationModule::operator()(Context& data) {
  RASSERT(data.contains("template1"), 0x4c0d78cd);
  RASSERT(data.contains("template2"), 0x12ed8ef6);
  // Reading through a const reference keeps the lookups from adding a missing key to the caller's
  // data.
  const Context& view = data;
  const unsigned char* a = featureOf(view, "template1");
  const unsigned char* b = featureOf(view, "template2");

  float distance = 0.f;
  if (element_count > 0) {
    if (float_features) {
      for (std::int32_t k = 0; k < element_count; ++k) {
        float x = 0;
        float y = 0;
        // Copies the bytes because a byte buffer gives no promise of float alignment.
        std::memcpy(&x, a + 4 * k, sizeof x);
        std::memcpy(&y, b + 4 * k, sizeof y);
        distance += (x - y) * (x - y);
      }
    } else {
      distance = static_cast<float>(utils::int4Distance(a, b, static_cast<std::size_t>(element_count / 2)));
    }
  }
  Context& result = data["result"];
  result["distance"] = static_cast<double>(distance);
  const auto scores = vud::utils::recognizer_utils::scoresAt(roc_curve, distance);
  result["far"] = scores.far;
  result["frr"] = scores.frr;
  result["score"] = scores.score;
}

}  // namespace vud::modules

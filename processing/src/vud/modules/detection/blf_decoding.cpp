#include "vud/modules/detection/blf_decoding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <list>
#include <stdexcept>
#include <string>

namespace vud::modules::BLFDetection {

using vud::data::context::v2::Context;

namespace {

std::uint32_t littleEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

float floatAt(const unsigned char* p) {
  const std::uint32_t bits = littleEndian32(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool inverted(const Candidate& c) { return c[1] > c[3] || c[2] > c[4]; }

float area(const Candidate& c) { return (c[3] - c[1]) * (c[4] - c[2]); }

// Whether `kept` and `incoming` overlap by more than the threshold.
bool overlaps(const Candidate& incoming, const Candidate& kept, float threshold) {
  if (inverted(incoming) || inverted(kept)) return false;
  if (!(incoming[2] <= kept[4] && incoming[3] >= kept[1] && incoming[1] <= kept[3] &&
        incoming[4] >= kept[2])) {
    return false;
  }
  const float iw = std::min(incoming[3], kept[3]) - std::max(incoming[1], kept[1]);
  const float ih = std::min(incoming[4], kept[4]) - std::max(incoming[2], kept[2]);
  const float intersection = iw * ih;
  return intersection / (area(incoming) - intersection + area(kept)) > threshold;
}

float length(double dx, double dy) { return static_cast<float>(std::sqrt(dx * dx + dy * dy)); }

}  // namespace

std::vector<Anchor> readAnchors(const unsigned char* buffer, std::size_t size) {
  if (buffer == nullptr) {
    throw std::runtime_error(
        "the face detector reads its anchors from the model file, which this back-end does not "
        "keep");
  }
  constexpr std::uint32_t kSignature = 0x8034DBE2;
  if (size < 8 || littleEndian32(buffer) != kSignature) {
    throw std::runtime_error("the face detector's model file carries no anchor table");
  }
  const std::uint64_t network = littleEndian32(buffer + 4);
  if (size < 12 + network) {
    throw std::runtime_error("the face detector's model file ends before its anchor count");
  }
  const auto count = static_cast<std::int32_t>(littleEndian32(buffer + 8 + network));
  if (count < 0) throw std::runtime_error("the face detector's anchor count is negative");
  const std::uint64_t needed = 12 + network + 16 * static_cast<std::uint64_t>(count);
  if (size < needed) {
    throw std::runtime_error("the face detector's model file holds " + std::to_string(size) +
                             " bytes, its anchor table needs " + std::to_string(needed));
  }
  std::vector<Anchor> anchors(static_cast<std::size_t>(count));
  const unsigned char* p = buffer + 12 + network;
  for (Anchor& a : anchors) {
    a = {floatAt(p), floatAt(p + 4), floatAt(p + 8), floatAt(p + 12)};
    p += 16;
  }
  return anchors;
}

std::vector<Candidate> decodeCandidates(const float* scores, const float* boxes,
                                        const std::vector<Anchor>& anchors,
                                        const DecodeParameters& parameters) {
  const auto w = static_cast<float>(parameters.inputWidth);
  const auto h = static_cast<float>(parameters.inputHeight);
  std::list<Candidate> kept;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    const Anchor& a = anchors[i];
    const float* b = boxes + 16 * i;
    const float cx = a.x_center + a.w * b[0] / w;
    const float cy = a.y_center + a.h * b[1] / h;
    const float halfW = a.w * b[2] * 0.5f / w;
    const float halfH = a.h * b[3] * 0.5f / h;
    Candidate c;
    c[1] = std::clamp(cx - halfW, 0.f, 1.f);
    c[2] = std::clamp(cy - halfH, 0.f, 1.f);
    c[3] = std::clamp(cx + halfW, 0.f, 1.f);
    c[4] = std::clamp(cy + halfH, 0.f, 1.f);
    if (c[3] < c[1] || c[2] > c[4] || (c[3] - c[1]) * (c[4] - c[2]) == 0.f) continue;
    for (int k = 0; k < 6; ++k) {
      c[5 + 2 * k] = a.x_center + a.w * b[4 + 2 * k] / w;
      c[6 + 2 * k] = a.y_center + a.h * b[5 + 2 * k] / h;
    }
    c[0] = 1.f / (1.f + std::exp(-std::clamp(scores[i], -100.f, 100.f)));
    // A NaN anchor or network output passes every comparison above and
    // would be reported as a face, and suppress real ones.
    if (!std::all_of(c.begin(), c.end(), [](float v) { return std::isfinite(v); })) continue;
    if (!(c[0] > parameters.confidenceThreshold)) continue;
    if (parameters.iouThreshold < 0) {
      kept.push_back(c);
      continue;
    }
    bool suppressed = false;
    for (auto k = kept.begin(); k != kept.end();) {
      if (overlaps(c, *k, parameters.iouThreshold)) {
        if (c[0] > (*k)[0]) {
          k = kept.erase(k);
          continue;
        }
        suppressed = true;
      }
      ++k;
    }
    if (!suppressed) kept.push_back(c);
  }
  return std::vector<Candidate>(kept.begin(), kept.end());
}

Context faceObjects(const std::vector<Candidate>& candidates, const DecodeParameters& parameters) {
  const auto wf = static_cast<double>(parameters.imageWidth);
  const auto hf = static_cast<double>(parameters.imageHeight);
  Context objects({});
  objects.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    const auto x = [&c](int k) { return static_cast<double>(c[5 + 2 * k]); };
    const auto y = [&c](int k) { return static_cast<double>(c[6 + 2 * k]); };
    const float d1 = length(((x(0) + x(1)) / 2 - x(3)) * wf, ((y(0) + y(1)) / 2 - y(3)) * hf);
    const float d2 = length((x(5) - x(4)) * wf, (y(5) - y(4)) * hf);
    const float d3 = length((x(5) - x(2)) * wf, (y(5) - y(2)) * hf);
    const auto left = static_cast<float>(std::min(wf * x(0) - 0.25 * d2, wf * x(5)));
    const auto top = static_cast<float>(hf * y(0) - 0.75 * d1);
    const float width = std::max(d3, d2);
    const auto height = static_cast<float>(2.15 * d1);
    const std::array<double, 4> box{left / wf, top / hf, (left + width) / wf,
                                    (top + height) / hf};
    // Key points far outside the image overflow the single-precision box.
    if (!std::all_of(box.begin(), box.end(), [](double v) { return std::isfinite(v); })) continue;
    Context object;
    object["id"] = static_cast<std::int64_t>(objects.size());
    object["class"] = "face";
    object["confidence"] = static_cast<double>(c[0]);
    object["score"] = static_cast<double>(c[0]);
    object["bbox"] = Context{box[0], box[1], box[2], box[3]};
    objects.push_back(std::move(object));
  }
  return objects;
}

}  // namespace vud::modules::BLFDetection

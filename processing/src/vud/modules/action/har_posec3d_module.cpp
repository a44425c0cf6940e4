/*
 * Turns each person's skeleton window into a heat map volume for an action network and files the
 * returned scores by label. HarPoseC3DModule gives every person the image size as its first `_w`
 * and `_h`, then hands it to the Impl, whose steps share state through that person's tree. The
 * working skeletons sit under kFramesKey, and `_w` and `_h` hold the size those points refer to,
 * so a step that moves points must keep the two in agreement. compact_pose has to come first
 * because it creates the working window, and generate_pose_target last because it draws the final
 * coordinates.
 */
#include "vud/modules/action/har_posec3d_module.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

// Box settings for compact_pose: a quarter of the body's extent is added, a body under 10 pixels
// on either axis is not cut, and the box is made square.
constexpr float kPadding = 0.25F;
constexpr int kMinSpan = 10;
constexpr float kRatio = 1.0F;
constexpr const char* kFramesKey = "_abs_frames_kps";

std::string shapeText(const vud::inference::Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Returns the shared window itself, so changes made through the reference are what the next step
// sees. The key is set by compact_pose.
SkeletonWindow& framesOf(Context& work) { return *work.at(kFramesKey).as<SharedSkeletonWindow>(); }

}  // namespace

// Overwrites instead of adding, so a plane is meant for one point. Pixels outside the window are
// left alone, which is why the caller must supply a zeroed plane.
void generate_heatmap_for_keypoint(int width, int height, float sigma, const SkeletonPoint& keypoint,
                                   float* plane, float eps) {
  const double x = keypoint[0];
  const double y = keypoint[1];
  const double c = keypoint[2];
  if (c < eps) return;
  const float d = 3 * sigma;
  // Truncation toward zero makes the window lopsided: with sigma 0.6 and x = 2, d is 1.8, 0.2
  // becomes 0 and 3.8 becomes 3, so columns 0 to 3 are written. Clamping keeps writes inside the
  // plane for points near or beyond its edge.
  const auto stX = std::max(static_cast<std::int64_t>(std::trunc(x - d)), std::int64_t{0});
  const auto edX = std::min(static_cast<std::int64_t>(std::trunc(x + d)) + 1, std::int64_t{width});
  const auto stY = std::max(static_cast<std::int64_t>(std::trunc(y - d)), std::int64_t{0});
  const auto edY = std::min(static_cast<std::int64_t>(std::trunc(y + d)) + 1, std::int64_t{height});
  if (stX >= edX || stY >= edY) return;
  const double s = sigma;
  const double scale = 0.5 / (s * s);
  for (std::int64_t r = stY; r < edY; ++r) {
    const double dy = static_cast<double>(r) - y;
    float* row = plane + r * width;
    for (std::int64_t col = stX; col < edX; ++col) {
      const double dx = static_cast<double>(col) - x;
      row[col] = static_cast<float>(std::exp(-(dx * dx + dy * dy) * scale) * c);
    }
  }
}

void draw_heatmap_volume(const SkeletonWindow& frames, std::int64_t T, int width, int height,
                         float sigma, float eps, float* volume) {
  const std::size_t plane = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // A longer window gives its oldest frames; a shorter one leaves the
  // remaining planes zero.
  const std::size_t drawn = std::min(frames.size(), static_cast<std::size_t>(T));
  for (int k = 0; k < kBodyKeypoints; ++k) {
    for (std::size_t t = 0; t < drawn; ++t) {
      // Plane k * T + t: with T = 24, key point 1 in frame 2 lands in plane 26. The stride stays T
      // when fewer frames are drawn, so a short window does not shift later key points.
      float* at = volume + (static_cast<std::size_t>(k) * static_cast<std::size_t>(T) + t) * plane;
      generate_heatmap_for_keypoint(width, height, sigma, frames[t].at(k), at, eps);
    }
  }
}

void rescale_kps(double fx, double fy, SkeletonWindow& frames) {
  for (Skeleton& skeleton : frames) {
    for (SkeletonPoint& p : skeleton) {
      p[0] *= fx;
      p[1] *= fy;
    }
  }
}

std::pair<std::int64_t, std::int64_t> rescale_sizes(std::int64_t width, std::int64_t height,
                                                    std::int64_t a, std::int64_t b) {
  // One factor serves both axes. A 640 x 480 size with a limit of 64 gives 0.1 and so 64 x 48;
  // adding 0.5 before floor rounds to the nearest pixel.
  const double f = static_cast<double>(std::min(a, b)) / static_cast<double>(std::max(width, height));
  return {static_cast<std::int64_t>(std::floor(static_cast<double>(width) * f + 0.5)),
          static_cast<std::int64_t>(std::floor(static_cast<double>(height) * f + 0.5))};
}

// --- HarPoseC3DModuleImpl ---------------------------------------------------------

const std::map<std::string, int>& HarPoseC3DModuleImpl::_labelMap() { return LABEL_MAP(); }

HarPoseC3DModuleImpl::HarPoseC3DModuleImpl(const Context& config) : LegacyInferenceModule(config) {
  amount_of_frames_ = config.at("amount_of_frames").get_as<std::int64_t>();
  const std::string labelPath = config.at("action_label_path").get<std::string>();
  const vud::inference::Shape& input = server().getInputShapes().at(0);
  if (input.size() < 5 || input[4] <= 0) {
    throw std::runtime_error(
        "HarPoseC3DModule: the action network must take [N, 17, T, S, S] heat maps, not " +
        shapeText(input));
  }
  // The session reads a whole input: a volume of other planes or another
  // frame count would be read past its end.
  if (input.size() != 5 || input[1] != kBodyKeypoints || input[2] != amount_of_frames_ ||
      input[3] != input[4]) {
    throw std::runtime_error("HarPoseC3DModule: the action network takes " + shapeText(input) +
                             ", not volumes of 17 x " + std::to_string(amount_of_frames_) +
                             " square planes (\"amount_of_frames\")");
  }
  // Must precede the output check, which compares the number of labels with the number of scores.
  read_action_label_map(labelPath);
  const auto& outputs = server().legacyAccessToInferSession()->getOutputShapes();
  if (!outputs.empty()) {
    std::int64_t values = 1;
    for (std::size_t i = 1; i < outputs[0].size(); ++i) values *= outputs[0][i];
    // A zero or negative product becomes 0 and, as at least one label was read, ends in the
    // refusal below. So outputValues_ stays 0 only when the session lists no output shapes yet,
    // the case postprocess handles.
    outputValues_ = static_cast<std::size_t>(std::max<std::int64_t>(values, 0));
    if (labels_.size() > outputValues_) {
      throw std::runtime_error("HarPoseC3DModule: " + std::to_string(labels_.size()) +
                               " labels in " + labelPath + " but the network gives " +
                               std::to_string(outputValues_) + " scores");
    }
  }
}

// The constructor has checked for five dimensions, a positive last one and equal height and width,
// so one number describes the plane.
std::int64_t HarPoseC3DModuleImpl::side() const { return server().getInputShapes().at(0).at(4); }

// The line number, from 0, is the output index of the label, so an empty line still takes up an
// index. Labels are moved in at the end, so a failure leaves labels_ as it was.
void HarPoseC3DModuleImpl::read_action_label_map(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("HarPoseC3DModule: cannot read the action labels " + path);
  std::map<int, std::string> labels;
  std::string line;
  int index = 0;
  while (std::getline(in, line, '\n')) labels[index++] = line;
  if (labels.empty())
    throw std::runtime_error("HarPoseC3DModule: no action label in " + path);
  labels_ = std::move(labels);
}

// Fills only the points that are named; the caller's zeros remain for the others and for frames
// past the end of a short list. More frames than the window holds, or an unknown name, throws
// std::out_of_range.
void HarPoseC3DModuleImpl::transfrom_kps(Context& work, SkeletonWindow& frames) const {
  const Context& keypoints = work.at("keypoints");
  std::size_t i = 0;
  for (const Context& frame : keypoints) {
    Skeleton& skeleton = frames.at(i++);
    for (auto it = frame.kvcbegin(); it != frame.kvcend(); ++it) {
      const int index = _labelMap().at(it->first);
      const Context& point = it->second;
      const Context& proj = point.at("proj");
      skeleton[index] = {proj[0L].get<double>(), proj[1L].get<double>(),
                         point.at("confidence").get<double>()};
    }
  }
}

void HarPoseC3DModuleImpl::compact_pose(Context& work, float padding, int threshold, float ratio,
                                        bool allowPadding) {
  const auto h = work.at("_h").get_as<std::int64_t>();
  const auto w = work.at("_w").get_as<std::int64_t>();
  // Filled by copying, so the scaling below does not alter the skeletons stored under
  // `_apx_skeletons`.
  auto frames = std::make_shared<SkeletonWindow>();
  if (work.contains("_apx_skeletons")) {
    *frames = *work.at("_apx_skeletons").as<SharedSkeletonWindow>();
  } else {
    frames->assign(static_cast<std::size_t>(amount_of_frames_),
                   Skeleton(kBodyKeypoints, SkeletonPoint{0, 0, 0}));
    transfrom_kps(work, *frames);
  }
  // Both sources hold fractions of the image; from here on coordinates are pixels.
  rescale_kps(static_cast<double>(w), static_cast<double>(h), *frames);

  double minX = std::numeric_limits<double>::infinity();
  double maxX = -minX;
  double minY = minX;
  double maxY = -minX;
  bool anyX = false;
  bool anyY = false;
  for (const Skeleton& skeleton : *frames) {
    for (const SkeletonPoint& p : skeleton) {
      // Zero marks an unseen coordinate, so only positive values widen the box. It is taken over
      // all frames, which keeps the person's movement inside one fixed box.
      if (p[0] > 0) {
        anyX = true;
        minX = std::min(minX, p[0]);
        maxX = std::max(maxX, p[0]);
      }
      if (p[1] > 0) {
        anyY = true;
        minY = std::min(minY, p[1]);
        maxY = std::max(maxY, p[1]);
      }
    }
  }
  // Nothing seen on an axis counts as a span too small to cut.
  if (!anyX || !anyY || maxX - minX < threshold || maxY - minY < threshold) {
    // `_w` and `_h` keep the full image size here. The window is still stored, since the later
    // steps look it up.
    work[kFramesKey] = frames;
    return;
  }
  double halfW = (maxX - minX) / 2 * (1 + padding);
  double halfH = (maxY - minY) / 2 * (1 + padding);
  if (allowPadding) {
    // Height is raised first and width then follows from it, so the box ends with halfH = ratio *
    // halfW and neither side shrinks. A body of 100 x 300 pixels gives 62.5 and 187.5 after
    // padding, then 187.5 for both.
    halfH = std::max(halfH, static_cast<double>(ratio) * halfW);
    halfW = std::max(halfW, halfH / ratio);
  }
  const double cx = (minX + maxX) / 2;
  const double cy = (minY + maxY) / 2;
  // The box is not clamped to the image and may start at negative pixels: a centre of 150 with
  // half width 187.5 gives -37 and 337, so the width is 374.
  const auto x0 = static_cast<std::int64_t>(std::trunc(cx - halfW));
  const auto y0 = static_cast<std::int64_t>(std::trunc(cy - halfH));
  const auto x1 = static_cast<std::int64_t>(std::trunc(cx + halfW));
  const auto y1 = static_cast<std::int64_t>(std::trunc(cy + halfH));
  for (Skeleton& skeleton : *frames) {
    for (SkeletonPoint& p : skeleton) {
      // A coordinate of exactly 0 is not shifted, so unseen points keep their marker.
      if (p[0] != 0) p[0] -= static_cast<double>(x0);
      if (p[1] != 0) p[1] -= static_cast<double>(y0);
    }
  }
  work["_h"] = y1 - y0;
  work["_w"] = x1 - x0;
  work[kFramesKey] = frames;
}

void HarPoseC3DModuleImpl::resize(Context& work, std::int64_t a, std::int64_t b, bool keepRatio,
                                  const std::string& /*interpolation*/) {
  const auto w = work.at("_w").get_as<std::int64_t>();
  const auto h = work.at("_h").get_as<std::int64_t>();
  // -1 means no limit: the largest integer loses the min in rescale_sizes, so the other argument
  // decides.
  if (a == -1) a = std::numeric_limits<std::int64_t>::max();
  if (b == -1) b = std::numeric_limits<std::int64_t>::max();
  std::pair<std::int64_t, std::int64_t> size{a, b};
  if (keepRatio) size = rescale_sizes(w, h, a, b);
  // The factors come from the rounded sizes, so the points match the new `_w` and `_h`: 374 x 375
  // limited to 64 becomes 64 x 64, scaled by 64/374 across and 64/375 down.
  rescale_kps(static_cast<double>(size.first) / static_cast<double>(w),
              static_cast<double>(size.second) / static_cast<double>(h), framesOf(work));
  work["_w"] = size.first;
  work["_h"] = size.second;
}

void HarPoseC3DModuleImpl::center_crop(Context& work, int side) {
  const auto w = work.at("_w").get_as<std::int64_t>();
  const auto h = work.at("_h").get_as<std::int64_t>();
  // A size smaller than the crop gives a negative offset, which pads: 64 x 48 cropped to 64 has
  // top = -8, so every y grows by 8. Points at 0 move as well; low confidence, not position, is
  // what keeps them undrawn.
  const std::int64_t left = (w - side) / 2;
  const std::int64_t top = (h - side) / 2;
  for (Skeleton& skeleton : framesOf(work)) {
    for (SkeletonPoint& p : skeleton) {
      p[0] -= static_cast<double>(left);
      p[1] -= static_cast<double>(top);
    }
  }
  work["_w"] = std::int64_t{side};
  work["_h"] = std::int64_t{side};
}

void HarPoseC3DModuleImpl::generate_pose_target(Context& work, bool /*flag*/) {
  const auto W = work.at("_w").get_as<std::int64_t>();
  const auto H = work.at("_h").get_as<std::int64_t>();
  const std::size_t plane = static_cast<std::size_t>(W * H);
  const std::size_t count = static_cast<std::size_t>(amount_of_frames_) * kBodyKeypoints * plane;
  // The drawing relies on zeroed memory. At least one element is requested because calloc may
  // return null for a size of zero, which would look like a failure.
  void* memory = std::calloc(count == 0 ? 1 : count, sizeof(float));
  if (memory == nullptr) throw std::bad_alloc();
  // Memory from calloc must be released with free, hence the deleter.
  input_ = std::shared_ptr<unsigned char>(static_cast<unsigned char*>(memory),
                                          [](unsigned char* p) { std::free(p); });
  draw_heatmap_volume(framesOf(work), amount_of_frames_, static_cast<int>(W), static_cast<int>(H),
                      kSigma, kEpsilon, reinterpret_cast<float*>(input_.get()));
}

void HarPoseC3DModuleImpl::preprocess(Context& work) {
  const std::int64_t s = side();
  compact_pose(work, kPadding, kMinSpan, kRatio, true);
  // Fits the longer side to S; center_crop then pads the shorter one, which gives the square
  // planes the constructor checked for.
  resize(work, -1, s, true, "bilinear");
  center_crop(work, static_cast<int>(s));
  generate_pose_target(work, true);
  work["objects@input"][0L]["input_ptr"] = input_;
}

void HarPoseC3DModuleImpl::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  // The count is not stored here, so this check repeats on each run. It must come before the loop
  // below, which reads one score for every label index.
  if (outputValues_ == 0) {
    // Shapes known only after a run: check them now.
    const auto& outputs = server().legacyAccessToInferSession()->getOutputShapes();
    std::int64_t values = outputs.empty() ? 0 : 1;
    for (std::size_t i = 1; !outputs.empty() && i < outputs[0].size(); ++i) values *= outputs[0][i];
    if (static_cast<std::size_t>(std::max<std::int64_t>(values, 0)) < labels_.size())
      throw std::runtime_error("HarPoseC3DModule: more labels than network scores");
  }
  const auto* scores = reinterpret_cast<const float*>(output.get());
  Context map;
  // Labels are visited in line order, so a repeated label keeps the score of its last line: A, B,
  // A gives two entries, with A holding output 2.
  for (const auto& [index, label] : labels_) map[label] = static_cast<double>(scores[index]);
  work["action_scores"] = std::move(map);
}

// --- HarPoseC3DModule -------------------------------------------------------------

HarPoseC3DModule::HarPoseC3DModule(const Context& config)
    : impl_(std::make_unique<HarPoseC3DModuleImpl>(config)) {}

HarPoseC3DModule::~HarPoseC3DModule() = default;

void HarPoseC3DModule::operator()(Context& data) {
  Context* persons = data.findMember("persons");
  if (persons == nullptr) return;
  for (Context& person : *persons) {
    const Context& size = data.at("image_size");
    // The steps overwrite both values and leave them at the plane side S, so they are set from the
    // image size before each run.
    person["_w"] = size[0L].get_as<std::int64_t>();
    person["_h"] = size[1L].get_as<std::int64_t>();
    (*impl_)(person);
  }
}

}  // namespace vud::modules

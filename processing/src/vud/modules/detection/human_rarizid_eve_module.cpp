/*
 * Turns a picture into a letterboxed float tensor, and the network's output rows into person
 * entries with named key points and a re-estimated box bottom. preprocess must run before
 * postprocess on the same Context: it leaves the tensor, the letterbox offset and the picture size
 * in "objects@input"[0], and processOutputData needs the last two to map boxes back. Decoding
 * keeps boxes, scores and source columns in parallel lists, and its later stages hand on only
 * indexes into them. The input shape is checked once at construction, the output shape and type on
 * each run before any value is read.
 */
#include "vud/modules/detection/human_rarizid_eve_module.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/detection/keypoint_duplicate_filter.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;

// addHandPoints and estimateBottom look points up by these names, so a changed name must be
// changed there too. A 17-point network uses indexes 0 to 16.
const std::map<int, std::string> DEFAULT_KPS_MAPPING = {
    {0, "nose"},         {1, "left_eye"},      {2, "right_eye"},      {3, "left_ear"},
    {4, "right_ear"},    {5, "left_shoulder"}, {6, "right_shoulder"}, {7, "left_elbow"},
    {8, "right_elbow"},  {9, "left_wrist"},    {10, "right_wrist"},   {11, "left_hip"},
    {12, "right_hip"},   {13, "left_knee"},    {14, "right_knee"},    {15, "left_ankle"},
    {16, "right_ankle"}, {17, "left_hand"},    {18, "right_hand"},    {19, "left_foot"},
    {20, "right_foot"}};

namespace pose_detail {

// With 5 + 3K rows these limits mean 56 to 68 rows. The upper one also keeps each index within the
// name table, so no key point gets an empty name.
constexpr int kMinKeypoints = 17;
constexpr int kMaxKeypoints = 21;
// Key points of a candidate that say it is a duplicate of another.
constexpr float kDuplicateConfidence = 0.2F;
constexpr float kDuplicateDistance = 0.02F;
constexpr int kDuplicateMatches = 5;
// A box holding more than this many others is a crowd box, not a person.
constexpr int kMaxContained = 3;
constexpr double kHandBeyondWrist = 0.35;

std::string shapeText(const vud::inference::Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

using Box = std::vector<float>;

float boxArea(const Box& b) {
  // A box without exactly four values counts as having no area.
  if (b.size() != 4) return 0;
  return std::max(0.0F, (b[2] - b[0]) * (b[3] - b[1]));
}

float boxIou(const Box& a, const Box& b) {
  float inter = 0;
  if (a.size() == 4 && b.size() == 4 && a[0] < a[2] && a[1] < a[3] && b[0] < b[2] && b[1] < b[3]) {
    const float x1 = std::max(a[0], b[0]);
    const float y1 = std::max(a[1], b[1]);
    const float x2 = std::min(a[2], b[2]);
    const float y2 = std::min(a[3], b[3]);
    if (x1 < x2 && y1 < y2) inter = (x2 - x1) * (y2 - y1);
  }
  // For {0, 0, 10, 10} and {5, 0, 15, 10} this is 50 / (100 - 50 + 100), a third. Two boxes
  // without area give 0 / 0, NaN, which decodePoseRows treats as an overlap.
  return inter / (boxArea(a) - inter + boxArea(b));
}

bool inside(const Box& inner, const Box& outer) {
  // Shared edges count as inside, so two equal boxes contain each other. Both boxes must have four
  // values; nothing here checks it.
  return inner[0] >= outer[0] && inner[1] >= outer[1] && inner[2] <= outer[2] &&
         inner[3] <= outer[3];
}

}  // namespace pose_detail

std::string poseKeypointName(int index) {
  const auto found = DEFAULT_KPS_MAPPING.find(index);
  return found == DEFAULT_KPS_MAPPING.end() ? std::string() : found->second;
}

void checkPoseInputShape(const vud::inference::Shape& shape) {
  // Height and width must be real sizes because the letterbox is computed from them. The batch
  // size is not looked at.
  if (shape.size() != 4 || shape[1] != 3 || shape[2] < 1 || shape[3] < 1) {
    throw std::runtime_error("the body-and-pose network needs a [batch, 3, H, W] input, not " +
                             pose_detail::shapeText(shape));
  }
}

void checkPoseOutputShape(const vud::inference::Shape& shape) {
  // The length is tested first so that shape[1] exists. 56 rows give (56 - 5) / 3 = 17 points,
  // while 57 leave a remainder and are refused.
  const bool rowsFit = shape.size() >= 3 && shape[1] >= 5 && (shape[1] - 5) % 3 == 0;
  const long points = rowsFit ? static_cast<long>((shape[1] - 5) / 3) : 0;
  // Zero columns are accepted and simply mean no candidates.
  if (!rowsFit || shape.size() != 3 || points < pose_detail::kMinKeypoints ||
      points > pose_detail::kMaxKeypoints || shape[2] < 0) {
    throw std::runtime_error(
        "the body-and-pose network must give [batch, 5 + 3K, A] with K from 17 to 21, not " +
        pose_detail::shapeText(shape));
  }
}

PoseInput preparePoseInput(const Context& image, const vud::inference::Shape& inputShape,
                           bool bgrToRgb, bool skipNormalization) {
  cv::Mat picture = vud::data::bsmToCvMat(image, true);
  if (picture.depth() != CV_8U && picture.depth() != CV_32F) {
    vud::utils::rassert::failMessage("only 8U and 32F image types are suported", 0x11113333);
  }
  const int channels = static_cast<int>(inputShape.at(1));
  const int height = static_cast<int>(inputShape.at(2));
  const int width = static_cast<int>(inputShape.at(3));

  // --- Letterbox: centred, the odd pixel on the right or bottom ---
  PoseInput input;
  // The smaller ratio makes both sides fit: 1080 rows by 1920 columns into 640 by 640 gives
  // min(0.593, 0.333), so the picture becomes 640 by 360 with 140 black rows above and below.
  input.scale = std::min(static_cast<double>(height) / picture.rows,
                         static_cast<double>(width) / picture.cols);
  const int resizedWidth = static_cast<int>(std::round(picture.cols * input.scale));
  const int resizedHeight = static_cast<int>(std::round(picture.rows * input.scale));
  cv::resize(picture, picture, cv::Size(resizedWidth, resizedHeight), 0, 0, cv::INTER_LINEAR);
  const float dw = static_cast<float>(width - resizedWidth) * 0.5F;
  const float dh = static_cast<float>(height - resizedHeight) * 0.5F;
  // The 0.1 splits an odd margin without losing a pixel: for 5 spare columns dw is 2.5, giving
  // round(2.4) = 2 on the left and round(2.6) = 3 on the right. Whole halves are unchanged, so the
  // padded picture has exactly the network's size, which the copy at the end relies on.
  input.left = static_cast<int>(std::round(static_cast<double>(dw) - 0.1));
  input.top = static_cast<int>(std::round(static_cast<double>(dh) - 0.1));
  const int right = static_cast<int>(std::round(static_cast<double>(dw) + 0.1));
  const int bottom = static_cast<int>(std::round(static_cast<double>(dh) + 0.1));
  cv::copyMakeBorder(picture, picture, input.top, bottom, input.left, right, cv::BORDER_CONSTANT,
                     cv::Scalar::all(0));

  const std::size_t count = static_cast<std::size_t>(channels) * height * width;
  void* buffer = std::malloc(count * sizeof(float));
  if (buffer == nullptr) throw std::bad_alloc();
  // Handed to the pointer at once, so the buffer is released if a later step throws. Memory from
  // malloc must go back through free, hence the deleter.
  input.tensor.reset(static_cast<unsigned char*>(buffer), [](unsigned char* p) { std::free(p); });

  // --- Planes, in the picture's channel order unless swapped ---
  if (picture.channels() == 1) cv::cvtColor(picture, picture, cv::COLOR_GRAY2BGR);
  // Grey pictures have become three channels by now, so this refuses those with two or four, for
  // example.
  if (picture.channels() != channels) {
    throw std::runtime_error("the picture has " + std::to_string(picture.channels()) +
                             " channels, the body-and-pose network takes " +
                             std::to_string(channels));
  }
  if (bgrToRgb) cv::cvtColor(picture, picture, cv::COLOR_BGR2RGB);
  // The picture has to be 32-bit float before the split below: with another depth, split would
  // allocate planes of its own and leave the blob unfilled.
  if (picture.depth() == CV_8U) {
    picture.convertTo(picture, CV_32F, skipNormalization ? 1.0 : static_cast<double>(1.0F / 255.0F),
                      0);
  }
  const int dims[] = {1, channels, picture.rows, picture.cols};
  cv::Mat blob(4, dims, CV_32F);
  std::vector<cv::Mat> planes;
  for (int c = 0; c < channels; ++c) {
    // Each plane is a header over the blob's own memory, step[1] bytes (one H x W plane of floats)
    // after the previous one, so split writes the interleaved channels straight into C x H x W
    // order.
    planes.emplace_back(picture.rows, picture.cols, CV_32F, blob.data + c * blob.step[1]);
  }
  cv::split(picture, planes);
  std::memcpy(buffer, blob.data, count * sizeof(float));
  return input;
}

void addHandPoints(Context& entry) {
  Context* keypoints = entry.findMember("keypoints");
  // One hand is enough to leave the entry as it is, so a point given by the network is never
  // overwritten.
  if (keypoints == nullptr || keypoints->contains("left_hand") || keypoints->contains("right_hand"))
    return;
  for (const char* side : {"right", "left"}) {
    const std::string s(side);
    // Both wrists and elbows must be present; entries from decodePoseRows have them, as K is at
    // least 17.
    const Context& wrist = keypoints->at(s + "_wrist");
    const Context& elbow = keypoints->at(s + "_elbow");
    Context hand;
    for (long i = 0; i < 2; ++i) {
      const double w = wrist.at("proj").at(i).get<double>();
      const double e = elbow.at("proj").at(i).get<double>();
      // Continues the line from elbow to wrist: with the elbow at 0.40 and the wrist at 0.50 the
      // hand lands at 0.50 + 0.35 * 0.10 = 0.535. The result is not held within the picture.
      hand["proj"].push_back(w + pose_detail::kHandBeyondWrist * (w - e));
    }
    hand["confidence"] = wrist.at("confidence").get<double>();
    (*keypoints)[s + "_hand"] = std::move(hand);
  }
}

void estimateBottom(Context& entry) {
  const Context& keypoints = entry.at("keypoints");
  // -1 marks a missing point. The callers test for >= 0, so a point above the picture's top edge
  // counts as missing as well.
  const auto y = [&](const char* name) {
    const Context* point = keypoints.findMember(name);
    return point == nullptr ? -1.0 : point->at("proj").at(1).get<double>();
  };
  // The point's y when it is seen with at least `threshold`, else -1.
  const auto seen = [&](const char* name, double threshold) {
    const Context* point = keypoints.findMember(name);
    if (point == nullptr || point->at("confidence").get<double>() < threshold) return -1.0;
    return point->at("proj").at(1).get<double>();
  };
  // Vertical distance only, and whatever the points' confidence; -1 when either end is missing.
  const auto length = [&](const char* a, const char* b) {
    const double ya = y(a);
    const double yb = y(b);
    return ya >= 0 && yb >= 0 ? std::fabs(ya - yb) : -1.0;
  };
  // Of a left and a right (point, segment) pair, the longer seen segment.
  const auto pick = [](double leftPoint, double leftLength, double rightPoint, double rightLength,
                       double& point, double& segment) {
    // With both sides seen, equal lengths go to the right one. When false is returned, point and
    // segment are left untouched.
    if (leftPoint >= 0 && leftLength >= 0 && (rightLength < 0 || leftLength > rightLength)) {
      point = leftPoint;
      segment = leftLength;
      return true;
    }
    if (rightPoint >= 0 && rightLength >= 0) {
      point = rightPoint;
      segment = rightLength;
      return true;
    }
    return false;
  };

  Context& bbox = entry["bbox"];
  const double top = bbox[1].get<double>();
  const double height = bbox[3].get<double>() - top;
  // No estimate may make the box taller than six times its detected height.
  const double limit = top + 6 * height;
  // Every key point counts here whatever its confidence, added hands included; starting at 0
  // leaves out points above the picture.
  double lowest = 0;
  for (const Context& point : keypoints)
    lowest = std::max(lowest, point.at("proj").at(1).get<double>());
  // Goes 15 % past the lowest point: with top 0.20 and lowest 0.60 the bottom becomes 0.20 + 1.15
  // * 0.40 = 0.66. The branches below can only raise this value.
  double estimate = top + 1.15 * (lowest - top);

  // --- No ankle seen: from a thigh, a torso or the nose-to-hip distance ---
  if (seen("left_ankle", 0.5) < 0 && seen("right_ankle", 0.5) < 0) {
    double point = 0;
    double segment = 0;
    if (pick(seen("left_knee", 0.3), length("left_hip", "left_knee"), seen("right_knee", 0.3),
             length("right_hip", "right_knee"), point, segment)) {
      // A knee at 0.60 with its hip at 0.45 gives 0.60 + 1.9 * 0.15 = 0.885.
      estimate = std::max(estimate, point + 1.9 * segment);
    } else if (pick(seen("left_hip", 0.3), length("left_shoulder", "left_hip"),
                    seen("right_hip", 0.3), length("right_shoulder", "right_hip"), point,
                    segment)) {
      // Used when no thigh could be picked: a hip at 0.50 with its shoulder at 0.30 gives 0.50 +
      // 2.1 * 0.20 = 0.92.
      estimate = std::max(estimate, point + 2.1 * segment);
    } else {
      // The last resort takes the points at any confidence and prefers the hip farther from the
      // nose. A nose at 0.10 and a hip at 0.40 give 0.40 + 1.85 * 0.30 = 0.955.
      const double yl = y("left_hip");
      const double yr = y("right_hip");
      const double yn = y("nose");
      bool found = false;
      double hip = 0;
      double d = 0;
      if (yl >= 0 && yn >= 0) {
        const double dl = std::fabs(yl - yn);
        found = true;
        if (yr >= 0) {
          const double dr = std::fabs(yr - yn);
          hip = dl > dr ? yl : yr;
          d = std::max(dl, dr);
        } else {
          hip = yl;
          d = dl;
        }
      } else if (yr >= 0 && yn >= 0) {
        found = true;
        hip = yr;
        d = std::fabs(yr - yn);
      }
      if (found && d > 0) estimate = std::max(estimate, std::min(hip + 1.85 * d, limit));
    }
  }
  double bottom = std::min(limit, estimate);
  // Keeps the box at least 2 % of the picture high, also when the key points lie above its top.
  // The bottom is not cut at 1, so it may reach below the picture.
  if (bottom - top < 0.02) bottom = top + 0.02;
  bbox[3] = bottom;
}

Context decodePoseRows(const std::vector<std::vector<float>>& rows, double confidenceThreshold,
                       double iouThreshold, const std::tuple<int, int, double>& offset,
                       long imageHeight, long imageWidth) {
  using pose_detail::Box;
  const double left = std::get<0>(offset);
  const double top = std::get<1>(offset);
  const double r = std::get<2>(offset);
  // The first row sets the width, so the other rows must be at least as long. An empty list counts
  // as zero rows and is refused by the shape check.
  const std::size_t columnCount = rows.empty() ? 0 : rows[0].size();
  checkPoseOutputShape(
      {1, static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(columnCount)});

  // --- Candidates above the threshold, in column order ---
  std::vector<Box> boxes;
  std::vector<float> scores;
  std::vector<int> columns;
  for (std::size_t i = 0; i < columnCount; ++i) {
    const float s = rows[4][i];
    // Written as a negated comparison so that a NaN score is dropped too.
    if (!(static_cast<double>(s) > confidenceThreshold)) continue;
    const float cx = rows[0][i];
    const float cy = rows[1][i];
    const float w = rows[2][i];
    const float h = rows[3][i];
    // From centre and size to corners: a centre of 320 and a width of 64 give 288 to 352.
    boxes.push_back({cx - w * 0.5F, cy - h * 0.5F, cx + w * 0.5F, cy + h * 0.5F});
    scores.push_back(s);
    // Remembers the network column of each candidate; the key points are read through it at the
    // end.
    columns.push_back(static_cast<int>(i));
  }

  // --- Suppression: stable by score; NaN counts as an overlap ---
  std::vector<std::pair<float, int>> ranked;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // Matters when the threshold is negative: scores of 0 or less still go no further.
    if (scores[i] > 0) ranked.emplace_back(scores[i], static_cast<int>(i));
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  const float iouLimit = static_cast<float>(iouThreshold);
  std::vector<int> kept;
  for (const auto& [score, candidate] : ranked) {
    bool keep = true;
    // Compared with kept boxes only, so a box that was itself suppressed can't suppress another.
    // An overlap equal to the limit is allowed.
    for (int k : kept) {
      const float iou = pose_detail::boxIou(boxes[candidate], boxes[k]);
      if (std::isnan(iou) || iou > iouLimit) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(candidate);
  }

  // --- Duplicates by key points ---
  std::vector<int> distinct;
  // Takes the survivors in kept and fills distinct, again with candidate indexes. The boxes are
  // still in network pixels, so the letterbox and the picture size go along.
  KeypointDuplicateFilter(
      boxes, scores, rows, columns,
      {static_cast<float>(left), static_cast<float>(top), static_cast<float>(r)},
      static_cast<int>(imageWidth), static_cast<int>(imageHeight), kept, distinct,
      pose_detail::kDuplicateConfidence, pose_detail::kDuplicateDistance,
      pose_detail::kDuplicateMatches);

  // --- Crowd boxes: those holding four or more others ---
  std::vector<int> result;
  for (int i : distinct) {
    int contained = 0;
    for (int j : distinct) {
      if (j != i && pose_detail::inside(boxes[j], boxes[i])) ++contained;
    }
    // Goes to a separate list, so dropping one crowd box doesn't change the count of another.
    if (contained <= pose_detail::kMaxContained) result.push_back(i);
  }

  // --- Entries relative to the picture ---
  const double xScale = 1.0 / static_cast<double>(imageWidth);
  const double yScale = 1.0 / static_cast<double>(imageHeight);
  const auto mapX = [&](float x) {
    // Removes the margin, undoes the scaling and divides by the picture's side. For a 1920 by 1080
    // picture in 640 by 640, r is 3 and top 140, so row 320 maps to (960 - 420) / 1080 = 0.5.
    // Values pass through float and are not held to 0..1.
    return static_cast<double>(static_cast<float>((x * r - left * r) * xScale));
  };
  const auto mapY = [&](float y) {
    return static_cast<double>(static_cast<float>((y * r - top * r) * yScale));
  };
  const int points = static_cast<int>((rows.size() - 5) / 3);
  Context objects = Context({});
  for (std::size_t n = 0; n < result.size(); ++n) {
    const int candidate = result[n];
    const auto column = static_cast<std::size_t>(columns[candidate]);
    const Box& b = boxes[candidate];
    Context entry;
    entry["id"] = static_cast<long>(n);
    entry["class"] = "body";
    entry["confidence"] = static_cast<double>(scores[candidate]);
    entry["score"] = static_cast<double>(scores[candidate]);
    Context& bbox = entry["bbox"];
    bbox.push_back(mapX(b[0]));
    bbox.push_back(mapY(b[1]));
    bbox.push_back(mapX(b[2]));
    bbox.push_back(mapY(b[3]));
    Context& keypoints = entry["keypoints"];
    for (int k = 0; k < points; ++k) {
      Context point;
      // Each point takes three rows after the five box rows: point 0 uses rows 5, 6 and 7, point
      // 16 rows 53, 54 and 55.
      point["proj"].push_back(mapX(rows[5 + 3 * k][column]));
      point["proj"].push_back(mapY(rows[6 + 3 * k][column]));
      point["confidence"] = static_cast<double>(rows[7 + 3 * k][column]);
      keypoints[poseKeypointName(k)] = std::move(point);
    }
    // Hands come first because estimateBottom takes the lowest of all key points, and a hanging
    // hand may be it.
    addHandPoints(entry);
    estimateBottom(entry);
    objects.push_back(std::move(entry));
  }
  return objects;
}

HumanRarizidEveModule::HumanRarizidEveModule(const Context& config)
    : LegacyInferenceModule(config),
      bgrToRgb_(config.get<bool>("bgr_to_rgb", false)),
      confidenceThreshold_(config.get<double>("confidence_threshold", 0.5)),
      iouThreshold_(config.get<double>("iou_threshold", 0.5)),
      skipNormalization_(config.get<bool>("skip_normalization", false)) {
  // Refuses an unfit network when the module is built, so preparePoseInput can index the shape and
  // write floats without checking again.
  checkPoseInputShape(server().getInputShapes().at(0));
  if (server().getInputTypes().at(0) != vud::inference::ElementDataType::FLOAT32) {
    throw std::runtime_error("the body-and-pose network needs an input of 32-bit floats");
  }
}

void HumanRarizidEveModule::preprocess(Context& work) {
  PoseInput input = preparePoseInput(work.at("image"), server().getInputShapes().at(0), bgrToRgb_,
                                     skipNormalization_);
  const Context& shape = work["image"]["shape"];
  Context imageShape{shape[0].get<long>(), shape[1].get<long>()};
  Context& entry = work["objects@input"][0];
  entry["input_ptr"] = std::move(input.tensor);
  // Stored as the inverse scale, picture pixels per network pixel. processOutputData reads it back
  // as this same tuple type, so the two must change together.
  entry["resize_offset"] = std::tuple<int, int, double>(input.left, input.top, 1.0 / input.scale);
  entry["image_shape"] = std::move(imageShape);
}

void HumanRarizidEveModule::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  if (!output) return;
  std::vector<std::vector<float>> rows = getOutputData(output);
  processOutputData(rows, work);
}

std::vector<std::vector<float>> HumanRarizidEveModule::getOutputData(
    const std::shared_ptr<unsigned char>& output) {
  const auto session = server().legacyAccessToInferSession();
  const auto& shape = session->getOutputShapes().at(0);
  checkPoseOutputShape(shape);
  // Must precede the cast below, which would otherwise read values of another type as floats.
  if (session->getOutputTypes().at(0) != vud::inference::ElementDataType::FLOAT32) {
    throw vud::utils::rassert::Error(0xED26CA12, "unsupported output type");
  }
  const auto rowCount = static_cast<std::size_t>(shape[1]);
  const auto columns = static_cast<std::size_t>(shape[2]);
  const float* values = reinterpret_cast<const float*>(output.get());
  std::vector<std::vector<float>> rows(rowCount);
  // The buffer is row-major: the value of row r and column a is at r * columns + a. Only the first
  // item of a batch is copied.
  for (std::size_t r = 0; r < rowCount; ++r)
    rows[r].assign(values + r * columns, values + (r + 1) * columns);
  return rows;
}

void HumanRarizidEveModule::processOutputData(std::vector<std::vector<float>>& rows,
                                              Context& work) {
  const Context& input = work["objects@input"][0];
  const auto offset = input["resize_offset"].as<std::tuple<int, int, double>>();
  const Context& imageShape = input["image_shape"];
  // Decoding finishes before "objects" is written, so a refusal leaves the old value in place. The
  // picture's shape holds height first, as the parameters expect.
  Context objects = decodePoseRows(rows, confidenceThreshold_, iouThreshold_, offset,
                                   imageShape[0].get<long>(), imageShape[1].get<long>());
  work["objects"] = std::move(objects);
}

}  // namespace vud::modules

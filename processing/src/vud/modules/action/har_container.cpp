/*
 * Gathers key-point samples per person, frame by frame, and resamples them into evenly spaced
 * skeleton windows. put drops objects that are too small, too near the border or have the id -1,
 * appends the rest to their PersonHistory, then forgets persons not seen lately. get derives one
 * grid from the newest stamp of any person, trims the histories to it and builds windows for the
 * persons that are due. Within a history the stamps, frame indexes and 17 key-point sequences are
 * parallel queues that grow and shrink together. get changes state too: it trims, and it records
 * the window end of the persons it returns.
 */
#include "vud/modules/action/har_container.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

constexpr double kMinBoxSize = 0.03;
constexpr int kBorderLimit = 7;
// The limits are inclusive: x of exactly 0.05 or 0.95 and y of exactly 0.1 or 0.87 count as
// border.
constexpr double kBorderLeft = 0.05;
constexpr double kBorderRight = 0.95;
constexpr double kBorderTop = 0.1;
constexpr double kBorderBottom = 0.87;
constexpr int kMinTrackedKeypoints = 10;
constexpr double kUnseen = -1;

// Seconds to whole milliseconds; refuses what has no such value.
std::uint64_t milliseconds(double seconds, const char* key) {
  // The product is later cut, not rounded: 0.7F widened to double is just under 0.7 and gives 699.
  const double ms = seconds * 1000;
  // 2^64: the first value that does not fit.
  if (!std::isfinite(ms) || ms < 0 || ms >= 18446744073709551616.0) {
    throw std::invalid_argument(std::string("HarContainer: \"") + key +
                                "\" must be a finite number of seconds from 0 up to 2^64 ms, not " +
                                std::to_string(seconds));
  }
  // The range check has to come first, because converting a double outside the target range is
  // undefined behaviour in C++.
  return static_cast<std::uint64_t>(ms);
}

std::shared_ptr<const HarContainer::ContainerParams> makeParams(unsigned windowSize,
                                                                 double interval,
                                                                 double forgetting, double step,
                                                                 double minConfidence,
                                                                 std::string method) {
  // getWindowTimestamps divides by the size minus one: 1 would divide by zero, and 0 would wrap
  // round to a huge unsigned number.
  if (windowSize < 2) {
    throw std::invalid_argument("HarContainer: \"har_window_size\" must be at least 2, not " +
                                std::to_string(windowSize));
  }
  auto params = std::make_shared<HarContainer::ContainerParams>();
  params->window_size = windowSize;
  params->time_interval_ms = milliseconds(interval, "har_time_interval");
  params->forgetting_time_ms = milliseconds(forgetting, "har_forgetting_time");
  // Called for its check alone; the result is dropped.
  milliseconds(step, "har_step");
  params->step = step;
  params->min_confidence = minConfidence;
  params->interpolation_method = std::move(method);
  return params;
}

// Integer and text ids share one key space: 12 and "12" reach the same history, and an integer -1
// becomes the "-1" that put tests for.
std::string idText(const Context& id) {
  if (id.is<std::int64_t>()) return std::to_string(id.get<std::int64_t>());
  return id.get<std::string>();
}

}  // namespace

const std::map<std::string, int>& LABEL_MAP() {
  // Built on the first call and kept until exit, so callers may hold the reference. Iteration runs
  // in name order, not index order, so code that fills arrays must use the stored index.
  static const std::map<std::string, int> map = {
      {"nose", 0},         {"left_eye", 1},        {"right_eye", 2},   {"left_ear", 3},
      {"right_ear", 4},    {"left_shoulder", 5},   {"right_shoulder", 6},
      {"left_elbow", 7},   {"right_elbow", 8},     {"left_wrist", 9},  {"right_wrist", 10},
      {"left_hip", 11},    {"right_hip", 12},      {"left_knee", 13},  {"right_knee", 14},
      {"left_ankle", 15},  {"right_ankle", 16}};
  return map;
}

const std::vector<std::string>& IMPORTANT_KEYPOINTS() {
  static const std::vector<std::string> names = {
      "nose",      "left_shoulder", "right_shoulder", "left_elbow", "right_elbow", "left_hip",
      "right_hip", "left_knee",     "right_knee",     "left_ankle", "right_ankle"};
  return names;
}

std::vector<SkeletonPoint> linearInterpolation(const std::vector<std::uint64_t>& ts,
                                               const std::vector<SkeletonPoint>& pts,
                                               const std::vector<std::uint64_t>& window) {
  std::vector<SkeletonPoint> out(window.size(), SkeletonPoint{0, 0, 0});
  const std::size_t m = ts.size();
  if (m < 2) return out;
  std::size_t lo = 0;
  // Relies on an ascending window: lo only moves forward, and the first stamp past the end stops
  // the loop. The bound lo + 2 < m keeps lo + 1 a valid entry. With ts 0, 100, 300 and t 200, lo
  // moves to 1.
  for (std::size_t j = 0; j < window.size(); ++j) {
    const std::uint64_t t = window[j];
    if (t < ts[0]) continue;
    if (t > ts[m - 1]) break;
    while (lo + 2 < m && t > ts[lo + 1]) ++lo;
    // ts must rise strictly, or the divisor can be zero; updateByPersonCtx sees to that by
    // ignoring equal stamps. With ts 200 and 400, t 300 gives r 0.5, so confidences 0.8 and 0.4
    // blend to 0.6.
    const double r = static_cast<double>(t - ts[lo]) / static_cast<double>(ts[lo + 1] - ts[lo]);
    for (int a = 0; a < 3; ++a) out[j][a] = (1 - r) * pts[lo][a] + r * pts[lo + 1][a];
  }
  return out;
}

// --- KeypointSequence -------------------------------------------------------------

void HarContainer::KeypointSequence::pushBack(double x, double y, double confidence) {
  xs.push_back(x);
  ys.push_back(y);
  confidences.push_back(confidence);
}

void HarContainer::KeypointSequence::popFront() {
  xs.pop_front();
  ys.pop_front();
  confidences.pop_front();
}

std::size_t HarContainer::KeypointSequence::validCount() const {
  return static_cast<std::size_t>(
      std::count_if(confidences.begin(), confidences.end(), [](double c) { return c != kUnseen; }));
}

// Applies the same filter as getValidTimestamps, so entry i of both results belongs to the same
// frame.
std::vector<SkeletonPoint> HarContainer::KeypointSequence::getValidPoints() const {
  std::vector<SkeletonPoint> points;
  for (std::size_t i = 0; i < confidences.size(); ++i)
    if (confidences[i] != kUnseen) points.push_back({xs[i], ys[i], confidences[i]});
  return points;
}

std::vector<std::uint64_t> HarContainer::KeypointSequence::getValidTimestamps(
    const std::deque<std::uint64_t>& timestamps) const {
  std::vector<std::uint64_t> valid;
  for (std::size_t i = 0; i < confidences.size(); ++i)
    if (confidences[i] != kUnseen) valid.push_back(timestamps[i]);
  return valid;
}

std::vector<SkeletonPoint> HarContainer::KeypointSequence::interpolate(
    const std::vector<std::uint64_t>& window, const std::deque<std::uint64_t>& timestamps,
    const std::string& method) const {
  // Comes before the check of the method name: a point seen fewer than twice yields zeros even
  // when the method is unknown.
  if (validCount() < 2) return std::vector<SkeletonPoint>(window.size(), SkeletonPoint{0, 0, 0});
  if (method != "linear") throw std::runtime_error("Unknown interpolation method");
  return linearInterpolation(getValidTimestamps(timestamps), getValidPoints(), window);
}

// --- PersonHistory ----------------------------------------------------------------

HarContainer::PersonHistory::PersonHistory(std::shared_ptr<const ContainerParams> p)
    : sequences(kBodyKeypoints), params(std::move(p)) {}

void HarContainer::PersonHistory::updateByPersonCtx(const Context& object, std::uint64_t timestamp,
                                                     std::uint64_t frameIndex) {
  // Equal: a second detection in the frame; older: frames out of order,
  // which would give the resampling segments of no length.
  if (count > 0 && timestamp <= timestamps.back()) return;
  // Filled in full before any queue is touched, since a read below may throw. LABEL_MAP covers the
  // indexes 0 to 16, so no element stays unset.
  std::array<SkeletonPoint, kBodyKeypoints> points;
  const Context& keypoints = object.at("keypoints");
  for (const auto& [name, index] : LABEL_MAP()) {
    points[index] = {kUnseen, kUnseen, kUnseen};
    if (!keypoints.contains(name)) continue;
    const Context& point = keypoints.at(name);
    const double c = point.at("confidence").get_as<double>();
    // Strictly below: a confidence equal to the minimum counts as seen.
    if (c < params->min_confidence) continue;
    const Context& proj = point.at("proj");
    points[index] = {proj[0L].get_as<double>(), proj[1L].get_as<double>(), c};
  }
  Context box = object.at("bbox");
  for (int k = 0; k < kBodyKeypoints; ++k) sequences[k].pushBack(points[k][0], points[k][1], points[k][2]);
  ++count;
  timestamps.push_back(timestamp);
  frame_indexes.push_back(frameIndex);
  bbox = std::move(box);
}

// Finds the last entry older than the window start and drops those ahead of it. That entry stays
// as the left end of the segment that covers the first grid stamps. With stamps 100, 200, 300, 400
// and a start of 250, h is 1 and only 100 goes. At least one entry remains, even if it is older
// than the window.
void HarContainer::PersonHistory::updateByWindowTimestamps(const std::vector<std::uint64_t>& window) {
  if (window.empty() || count == 0) return;
  std::size_t h = 0;
  for (std::size_t i = 0; i < timestamps.size() && timestamps[i] < window[0]; ++i) h = i;
  h = std::min(h, static_cast<std::size_t>(count - 1));
  for (std::size_t i = 0; i < h; ++i) popFront();
}

bool HarContainer::PersonHistory::isReadyToGetWindow(const std::vector<std::uint64_t>& /*window*/) const {
  if (count < 2) return false;
  if (getNewestTimestamp() - previous_window_end < params->step) return false;
  int tracked = 0;
  for (const KeypointSequence& s : sequences) tracked += s.validCount() >= 2 ? 1 : 0;
  return tracked >= kMinTrackedKeypoints;
}

SharedSkeletonWindow HarContainer::PersonHistory::getSkeletonWindow(
    const std::vector<std::uint64_t>& window) const {
  auto frames = std::make_shared<SkeletonWindow>(
      params->window_size, Skeleton(kBodyKeypoints, SkeletonPoint{0, 0, 0}));
  // Tracks come one key point at a time while the window is ordered by frame first, so the result
  // is turned round here: track[j] of point k lands in frame j.
  for (int k = 0; k < kBodyKeypoints; ++k) {
    const std::vector<SkeletonPoint> track =
        sequences[k].interpolate(window, timestamps, params->interpolation_method);
    for (std::size_t j = 0; j < frames->size() && j < track.size(); ++j) (*frames)[j][k] = track[j];
  }
  return frames;
}

void HarContainer::PersonHistory::updatePreviousWindowEnd(const std::vector<std::uint64_t>& window) {
  // This is the end of the shared grid, which may lie past this person's own last frame.
  if (!window.empty()) previous_window_end = static_cast<double>(window.back());
}

double HarContainer::PersonHistory::getNewestTimestamp() const {
  return timestamps.empty() ? 0.0 : static_cast<double>(timestamps.back());
}

void HarContainer::PersonHistory::popFront() {
  // The queues must drop their front together; removing from one alone would pair samples with the
  // wrong stamps.
  for (KeypointSequence& s : sequences) s.popFront();
  timestamps.pop_front();
  frame_indexes.pop_front();
  --count;
}

// --- HarContainer -----------------------------------------------------------------

HarContainer::HarContainer(unsigned window_size, double time_interval, double forgetting_time,
                           double step, double min_confidence, std::string interpolation_method)
    : params(makeParams(window_size, time_interval, forgetting_time, step, min_confidence,
                        std::move(interpolation_method))) {}

void HarContainer::put(const Context& frame) {
  const auto now = frame.at("timestamp_millisec").get<std::uint64_t>();
  const auto frameIndex = frame.at("camera_frame_data").at("frame_index").get<std::uint64_t>();
  // Taken from the first frame put; a different shape in a later frame changes nothing. The shape
  // lists height before width.
  if (image_width == -1 || image_height == -1) {
    const Context& shape = frame.at("image").at("shape");
    image_width = shape[1L].get_as<std::int64_t>();
    image_height = shape[0L].get_as<std::int64_t>();
  }
  for (const Context& object : frame.at("objects")) {
    const Context& box = object.at("bbox");
    const double size = std::max(box[2L].get_as<double>() - box[0L].get_as<double>(),
                                 box[3L].get_as<double>() - box[1L].get_as<double>());
    if (size < kMinBoxSize) continue;
    const Context& keypoints = object.at("keypoints");
    int border = 0;
    // Confidence plays no part here: a faint point in the margin counts as well. An absent point
    // does not count.
    for (const std::string& name : IMPORTANT_KEYPOINTS()) {
      if (!keypoints.contains(name)) continue;
      const Context& proj = keypoints.at(name).at("proj");
      const double x = proj[0L].get_as<double>();
      const double y = proj[1L].get_as<double>();
      if (x >= kBorderRight || x <= kBorderLeft || y <= kBorderTop || y >= kBorderBottom) ++border;
    }
    const std::string id = idText(object.at("id"));
    if (id == "-1" || border >= kBorderLimit) continue;
    auto found = persons.find(id);
    if (found == persons.end()) {
      // Made only once the object is known good: a failing first object
      // leaves no empty history behind.
      PersonHistory history(params);
      history.updateByPersonCtx(object, now, frameIndex);
      persons.emplace(id, std::move(history));
    } else {
      found->second.updateByPersonCtx(object, now, frameIndex);
    }
  }
  for (auto it = persons.begin(); it != persons.end();) {
    // Subtracted as doubles: for a late frame the result is negative, such as 1020 - 1040 = -20,
    // where unsigned numbers would wrap round and erase the person. A gap equal to the limit is
    // kept.
    if (static_cast<double>(now) - it->second.getNewestTimestamp() >
        static_cast<double>(params->forgetting_time_ms)) {
      it = persons.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::uint64_t> HarContainer::getWindowTimestamps() const {
  double c = 0.0;
  for (const auto& entry : persons) c = std::max(c, entry.second.getNewestTimestamp());
  const auto newest = static_cast<std::uint64_t>(c);
  const double from = c - static_cast<double>(params->time_interval_ms);
  const std::uint64_t start = from < 0 ? 0 : static_cast<std::uint64_t>(from);
  const unsigned n = params->window_size;
  // Whole-number division cuts the step, and the remainder ends up in the last gap. Newest 10000,
  // interval 2299 and 24 points give start 7701, step 99 and point 22 at 9879; the last point is
  // then set to 10000.
  const std::uint64_t step = (newest - start) / (n - 1);
  std::vector<std::uint64_t> grid(n);
  for (unsigned i = 0; i < n; ++i)
    grid[i] = static_cast<std::uint64_t>(static_cast<double>(step) * i + static_cast<double>(start));
  grid[n - 1] = newest;
  return grid;
}

Context HarContainer::get() {
  Context out;
  out["image_size"] = Context{Context(image_width), Context(image_height)};
  const std::vector<std::uint64_t> window = getWindowTimestamps();
  std::vector<std::string> due;
  // Trimming comes first, because isReadyToGetWindow counts what is left. Persons that are not due
  // are trimmed as well.
  for (auto& [id, history] : persons) {
    history.updateByWindowTimestamps(window);
    if (history.isReadyToGetWindow(window)) due.push_back(id);
  }
  if (due.empty()) return out;

  Context& list = out["persons"];
  list = Context({});
  for (const std::string& id : due) {
    PersonHistory& history = persons.at(id);
    history.updatePreviousWindowEnd(window);
    Context person;
    person["id"] = id;
    person["class"] = std::string("body");
    person["_apx_skeletons"] = history.getSkeletonWindow(window);
    person["bbox"] = history.bbox;
    list.push_back(std::move(person));
  }

  // The search includes persons without a window. due is not empty at this point, and a due person
  // has at least two entries, so both pointers are set after the loop.
  const PersonHistory* oldest = nullptr;
  const PersonHistory* newest = nullptr;
  for (const auto& entry : persons) {
    const PersonHistory& h = entry.second;
    if (h.count == 0) continue;
    if (oldest == nullptr || h.timestamps.front() < oldest->timestamps.front()) oldest = &h;
    if (newest == nullptr || h.timestamps.back() > newest->timestamps.back()) newest = &h;
  }
  out["real_timestamps"] = Context{Context(oldest->timestamps.front()), Context(newest->timestamps.back())};
  out["frame_indexes"] =
      Context{Context(oldest->frame_indexes.front()), Context(newest->frame_indexes.back())};
  Context& grid = out["timestamps"];
  grid = Context({});
  for (std::uint64_t t : window) grid.push_back(t);
  return out;
}

}  // namespace vud::modules

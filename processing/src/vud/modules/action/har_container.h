// HarContainer: the skeleton history of every tracked person of one stream,
// resampled onto one time grid into windows for the action classifier.
//
// `put` takes a frame task ("timestamp_millisec", "camera_frame_data" /
// "frame_index", "image" / "shape", "objects" with "id", "bbox" and
// "keypoints"), `get` trims the histories to the current grid and returns
// {"image_size", and when a window is due: "persons", "timestamps",
// "real_timestamps", "frame_indexes"}. Each person of "persons" carries its
// window under "_apx_skeletons" as a SharedSkeletonWindow leaf.
//
// Times are unsigned milliseconds, positions fractions of the frame. Frames
// of one person must come in time order: an older or equal time stamp is
// ignored for that person. Not synchronised: one thread calls it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vud/data/context.h"

namespace vud::modules {

// {x, y, confidence}
using SkeletonPoint = std::array<double, 3>;
// 17 points in LABEL_MAP order.
using Skeleton = std::vector<SkeletonPoint>;
using SkeletonWindow = std::vector<Skeleton>;
using SharedSkeletonWindow = std::shared_ptr<SkeletonWindow>;

constexpr int kBodyKeypoints = 17;

// Key-point name -> index.
const std::map<std::string, int>& LABEL_MAP();
// The 11 points of the border test.
const std::vector<std::string>& IMPORTANT_KEYPOINTS();

// One point per window time stamp: zeros outside [ts.front(), ts.back()],
// linear between the valid entries within. `ts` ascending, at least 2.
std::vector<SkeletonPoint> linearInterpolation(const std::vector<std::uint64_t>& ts,
                                               const std::vector<SkeletonPoint>& pts,
                                               const std::vector<std::uint64_t>& window);

class HarContainer {
 public:
  struct ContainerParams {
    unsigned window_size = 0;
    std::uint64_t time_interval_ms = 0;
    std::uint64_t forgetting_time_ms = 0;
    double step = 0;
    double min_confidence = 0;
    std::string interpolation_method;
  };

  // One key point's history; -1 in all three marks a frame it was not seen.
  class KeypointSequence {
   public:
    void pushBack(double x, double y, double confidence);
    void popFront();
    std::size_t validCount() const;
    std::vector<SkeletonPoint> getValidPoints() const;
    std::vector<std::uint64_t> getValidTimestamps(const std::deque<std::uint64_t>& timestamps) const;
    std::vector<SkeletonPoint> interpolate(const std::vector<std::uint64_t>& window,
                                           const std::deque<std::uint64_t>& timestamps,
                                           const std::string& method) const;

    std::deque<double> xs, ys, confidences;
  };

  class PersonHistory {
   public:
    explicit PersonHistory(std::shared_ptr<const ContainerParams> params);
    // Checks the whole object first: a failure leaves the history as it was.
    void updateByPersonCtx(const vud::data::context::v2::Context& object, std::uint64_t timestamp,
                           std::uint64_t frameIndex);
    void updateByWindowTimestamps(const std::vector<std::uint64_t>& window);
    bool isReadyToGetWindow(const std::vector<std::uint64_t>& window) const;
    SharedSkeletonWindow getSkeletonWindow(const std::vector<std::uint64_t>& window) const;
    void updatePreviousWindowEnd(const std::vector<std::uint64_t>& window);
    double getNewestTimestamp() const;
    void popFront();

    std::deque<std::uint64_t> timestamps;
    std::deque<std::uint64_t> frame_indexes;
    vud::data::context::v2::Context bbox;
    std::vector<KeypointSequence> sequences;
    std::shared_ptr<const ContainerParams> params;
    double previous_window_end = 0;
    int count = 0;
  };

  // Durations in seconds. Refuses (std::invalid_argument, naming the node
  // setting) a window size below 2 and a time interval, forgetting time or
  // step that is negative, not finite or beyond 2^64 milliseconds.
  HarContainer(unsigned window_size, double time_interval, double forgetting_time, double step,
               double min_confidence, std::string interpolation_method);

  void put(const vud::data::context::v2::Context& frame);
  vud::data::context::v2::Context get();
  std::vector<std::uint64_t> getWindowTimestamps() const;

  const ContainerParams& parameters() const { return *params; }
  const std::map<std::string, PersonHistory>& histories() const { return persons; }

 private:
  std::map<std::string, PersonHistory> persons;
  std::int64_t image_width = -1;
  std::int64_t image_height = -1;
  std::shared_ptr<const ContainerParams> params;
};

}  // namespace vud::modules

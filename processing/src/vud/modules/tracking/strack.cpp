#include "vud/modules/tracking/strack.h"

#include <atomic>
#include <utility>

namespace vud::modules {

namespace {

cv::Mat measurementRow(const std::vector<float>& xyah) {
  cv::Mat m(1, 4, CV_32F);
  for (int i = 0; i < 4; ++i) m.at<float>(0, i) = xyah[static_cast<std::size_t>(i)];
  return m;
}

}  // namespace

STrack::STrack(std::vector<float> tlwh_, float score_, std::int64_t realId, bool useKalman)
    : detection_tlwh(std::move(tlwh_)),
      tlwh(4),
      tlbr(4),
      use_kalman(useKalman),
      score(score_),
      real_id(realId) {
  static_tlwh();
  static_tlbr();
}

void STrack::static_tlwh() {
  if (use_kalman && state != New) {
    const float cx = mean.at<float>(0, 0);
    const float cy = mean.at<float>(0, 1);
    const float a = mean.at<float>(0, 2);
    const float h = mean.at<float>(0, 3);
    const float w = a * h;
    tlwh = {cx - w * 0.5F, cy - h * 0.5F, w, h};
    return;
  }
  tlwh.assign(detection_tlwh.begin(), detection_tlwh.begin() + 4);
}

void STrack::static_tlbr() {
  tlbr = tlwh;
  tlbr[2] += tlbr[0];
  tlbr[3] += tlbr[1];
}

std::vector<float> STrack::tlwh_to_xyah(std::vector<float> t) {
  return {t[0] + t[2] * 0.5F, t[1] + t[3] * 0.5F, t[2] / t[3], t[3]};
}

std::vector<float> STrack::to_xyah() const { return tlwh_to_xyah(tlwh); }

std::vector<float> STrack::tlbr_to_tlwh(std::vector<float>& t) {
  t[2] -= t[0];
  t[3] -= t[1];
  return t;
}

void STrack::mark_lost() { state = Lost; }

void STrack::mark_removed() { state = Removed; }

int STrack::end_frame() const { return static_cast<int>(static_cast<std::uint32_t>(frame_id)); }

int STrack::next_id() {
  static std::atomic<int> _count{0};
  return _count.fetch_add(1) + 1;
}

int STrack::true_next_id() {
  static std::atomic<int> _count_true_ids{0};
  return _count_true_ids.fetch_add(1) + 1;
}

void STrack::multi_predict(const std::vector<STrack*>& tracks,
                           const byte_kalman::KalmanFilter& filter) {
  for (STrack* t : tracks) {
    if (t->state != Tracked) t->mean.at<float>(0, 7) = 0;
    filter.predict(t->mean, t->covariance);
    // The association compares the boxes the tracks hold: they must be
    // where the tracks are expected in this frame, not where they were last
    // seen, or two tracks that stood on one spot tie.
    t->static_tlwh();
    t->static_tlbr();
  }
}

void STrack::endLowScoreRun() {
  last_low_score_frame = -1;
  first_low_score_frame = -1;
}

void STrack::activate(const byte_kalman::KalmanFilter& filter, std::int64_t frame) {
  kalman_filter = filter;
  track_id = next_id();
  if (use_kalman) {
    std::tie(mean, covariance) = kalman_filter.initiate(
        measurementRow(tlwh_to_xyah({detection_tlwh.begin(), detection_tlwh.begin() + 4})));
  }
  static_tlwh();
  static_tlbr();
  state = Tracked;
  frame_id = frame;
  update_count = 0;
  start_frame = static_cast<int>(static_cast<std::uint32_t>(frame));
  matched_id = real_id;
  endLowScoreRun();
}

void STrack::activate_after_re_id(const byte_kalman::KalmanFilter& filter, std::int64_t frame,
                                  const std::vector<float>& box, int trusted) {
  detection_tlwh = box;
  if (confirmed_track_id == 0 &&
      embeddings.size() > static_cast<std::uint64_t>(static_cast<std::int64_t>(trusted))) {
    confirmed_track_id = true_next_id();
  }
  kalman_filter = filter;
  if (use_kalman) std::tie(mean, covariance) = kalman_filter.initiate(measurementRow(tlwh_to_xyah(box)));
  static_tlwh();
  static_tlbr();
  state = Tracked;
  frame_id = frame;
  ++update_count;
  endLowScoreRun();
}

void STrack::re_activate(const STrack& detection, std::int64_t frame, bool newId) {
  detection_tlwh = detection.detection_tlwh;
  if (use_kalman) {
    std::tie(mean, covariance) = kalman_filter.update(
        mean, covariance, measurementRow(tlwh_to_xyah(detection.tlwh)));
  }
  static_tlwh();
  static_tlbr();
  state = Tracked;
  frame_id = frame;
  update_count = 0;
  score = detection.score;
  real_id = detection.real_id;
  matched_id = detection.real_id;
  if (newId) track_id = next_id();
  endLowScoreRun();
}

void STrack::update(const STrack& detection, std::int64_t frame, bool lowScore) {
  detection_tlwh = detection.detection_tlwh;
  frame_id = frame;
  ++update_count;
  if (use_kalman) {
    std::tie(mean, covariance) = kalman_filter.update(
        mean, covariance, measurementRow(tlwh_to_xyah(detection.tlwh)));
  }
  static_tlwh();
  static_tlbr();
  state = Tracked;
  score = detection.score;
  real_id = detection.real_id;
  matched_id = detection.real_id;
  if (lowScore) {
    const std::int64_t previous = last_low_score_frame;
    last_low_score_frame = frame;
    if (previous == -1) first_low_score_frame = frame;
  } else {
    endLowScoreRun();
  }
}

STrack contextToSTrack(const vud::data::context::v2::Context& object, bool useKalman) {
  const auto& bbox = object.at("bbox");
  std::vector<float> tlbr(4);
  for (long i = 0; i < 4; ++i) {
    tlbr[static_cast<std::size_t>(i)] = static_cast<float>(bbox.at(i).get<double>() * 10000);
  }
  const auto score = static_cast<float>(object.at("score").retype_as<double>());
  const auto realId = object.at("id").get<long>();
  return STrack(STrack::tlbr_to_tlwh(tlbr), score, realId, useKalman);
}

}  // namespace vud::modules

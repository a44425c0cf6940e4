// The passive liveness judges' generated sequences as the frontal face
// samples of one track, for the track liveness estimator's tests and
// benchmarks. Included as "track_samples.h".
#pragma once

#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_fda.h"
#include "image/image_t.h"
#include "judge_sequences.h"
#include "keypoints/vud_key_points.h"
#include "sample/raw_sample.h"

namespace engine_testing {

inline deze::facerec::RawSample trackSample(const imaget::ImageT::Ptr& image,
                                            const vud::fitter::VudKeyPoints& points,
                                            const cv::RotatedRect& face, int id,
                                            const HeadPose& pose) {
  bool rejected = true;
  deze::facerec::RawSample sample = deze::facerec::RawSample::makeRawSample(
      image, points, face, id, deze::facerec::RawSampleImpl::SAMPLE_TYPE_FRONTAL,
      {pose.yaw, pose.pitch, 0}, rejected, 0.99f, vud::fitter::VudKeyPoints(), -1);
  if (rejected) throw std::logic_error("the track's face was rejected");
  return sample;
}

// The 21 FDA points of `shape` (face3d21 or a photo of it) under each pose,
// with the poses' yaw and pitch, on a plain grey 640 x 480 frame: nothing
// moves inside the picture, so only the depth judge can tell.
inline std::vector<deze::facerec::RawSample> turningTrack(const std::vector<cv::Point3d>& shape,
                                                          const std::vector<HeadPose>& poses,
                                                          int id = 7, unsigned first_seed = 1) {
  static const auto frame =
      imaget::ImageT::makeFromMat(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(90)), false, true);
  std::vector<deze::facerec::RawSample> track;
  unsigned seed = first_seed;
  for (const HeadPose& pose : poses) {
    const std::vector<cv::Point2d> points = projectFace(shape, pose, 0.3, seed++);
    track.push_back(trackSample(frame,
                                vud::fitter::constructFdaKeyPoints(
                                    std::vector<cv::Point2f>(points.begin(), points.end()), {}),
                                cv::RotatedRect({320, 270}, {300, 300}, 0), id, pose));
  }
  return track;
}

// `astronaut` (the astronaut picture) at twice its size, eye centres about
// 86 pixels apart, moved as one sheet over `frames` frames; with `blink`
// the band above each eye also slides down on frames 8 to 10, a movement
// inside the face.
inline std::vector<deze::facerec::RawSample> movingAstronautTrack(const cv::Mat& astronaut,
                                                                  int frames, bool blink,
                                                                  int id = 7) {
  if (astronaut.empty()) throw std::logic_error("no astronaut picture");
  cv::Mat picture;
  cv::resize(astronaut, picture, {}, 2, 2, cv::INTER_LINEAR);
  std::vector<cv::Point2f> points;
  for (const cv::Point2d& p : astronautFda().getAllCvPoints())
    points.emplace_back(static_cast<float>(2 * p.x), static_cast<float>(2 * p.y));
  // Points 7 and 10 are the eye centres.
  const cv::Point2f centre = (points[7] + points[10]) * 0.5f;
  const std::vector<cv::Point2f> eyes =
      blink ? std::vector<cv::Point2f>{points[7], points[10]} : std::vector<cv::Point2f>{};
  // The face box of the picture, (179, 63) - (269, 173) with a margin, doubled.
  const cv::RotatedRect face({448, 236}, {300, 340}, 0);
  std::vector<deze::facerec::RawSample> track;
  for (const PictureFrame& f : pictureSequence(picture, points, centre, frames, eyes)) {
    track.push_back(trackSample(imaget::ImageT::makeFromMat(f.image, false, true),
                                vud::fitter::constructFdaKeyPoints(f.points, {}), face, id,
                                {0, 0}));
  }
  return track;
}

}  // namespace engine_testing

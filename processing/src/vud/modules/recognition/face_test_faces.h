// Test helpers of the face template tests: face key points and settings.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context.h"

namespace vud::modules::face_test {

// Eye centres (image left first), nose tip, mouth corners (image left
// first), in pixels.
using FivePoints = std::array<cv::Point2f, 5>;

// "fda" key points of a width x height picture: points 7, 10, 14, 17 and 19
// are the five, the others repeat the nose tip.
inline vud::data::context::v2::Context fdaKeypoints(const FivePoints& p, int width, int height) {
  vud::data::context::v2::Context kp;
  kp["fitter_type"] = "fda";
  const int places[5] = {7, 10, 14, 17, 19};
  for (int i = 0; i < 21; ++i) {
    cv::Point2f at = p[2];
    for (int k = 0; k < 5; ++k) {
      if (places[k] == i) at = p[static_cast<std::size_t>(k)];
    }
    vud::data::context::v2::Context point;
    point["proj"].push_back(static_cast<double>(at.x) / width);
    point["proj"].push_back(static_cast<double>(at.y) / height);
    kp["points"].push_back(std::move(point));
  }
  return kp;
}

struct Photo {
  const char* file;
  FivePoints points;  // measured by hand, pixels
};

// The two people of the face network folder (VUD_FACE_MODELS).
inline const Photo kPhotos[] = {
    {"astronaut.png", {{{203, 101}, {246, 103}, {225, 126}, {204, 141}, {245, 141}}}},
    {"grace_hopper.jpg", {{{221, 190}, {305, 187}, {266, 243}, {230, 280}, {304, 278}}}},
};

struct PhotoVersion {
  std::string name;
  cv::Mat picture;
  FivePoints points;
};

// The photo of `folder`, mirrored, rotated by 12 degrees about the face,
// and shrunk to half through JPEG of quality 40, each with its key points.
inline std::vector<PhotoVersion> photoVersions(const std::string& folder, const Photo& photo) {
  const cv::Mat picture = cv::imread(folder + "/" + photo.file, cv::IMREAD_COLOR);
  std::vector<PhotoVersion> out;
  out.push_back({"photo", picture, photo.points});

  cv::Mat mirrored;
  cv::flip(picture, mirrored, 1);
  const auto flip = [&](cv::Point2f p) { return cv::Point2f(static_cast<float>(picture.cols - 1) - p.x, p.y); };
  const auto& p = photo.points;
  out.push_back({"mirrored", mirrored, {{flip(p[1]), flip(p[0]), flip(p[2]), flip(p[4]), flip(p[3])}}});

  const cv::Mat r = cv::getRotationMatrix2D(p[2], 12, 1.0);
  cv::Mat rotated;
  cv::warpAffine(picture, rotated, r, picture.size(), cv::INTER_LINEAR);
  FivePoints turned;
  for (std::size_t k = 0; k < 5; ++k) {
    turned[k] = cv::Point2f(
        static_cast<float>(r.at<double>(0, 0) * p[k].x + r.at<double>(0, 1) * p[k].y + r.at<double>(0, 2)),
        static_cast<float>(r.at<double>(1, 0) * p[k].x + r.at<double>(1, 1) * p[k].y + r.at<double>(1, 2)));
  }
  out.push_back({"rotated", rotated, turned});

  cv::Mat half;
  cv::resize(picture, half, cv::Size(picture.cols / 2, picture.rows / 2), 0, 0, cv::INTER_AREA);
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", half, jpeg, {cv::IMWRITE_JPEG_QUALITY, 40});
  FivePoints halved;
  for (std::size_t k = 0; k < 5; ++k) halved[k] = p[k] * 0.5f;
  out.push_back({"half jpeg", cv::imdecode(jpeg, cv::IMREAD_COLOR), halved});
  return out;
}

}  // namespace vud::modules::face_test

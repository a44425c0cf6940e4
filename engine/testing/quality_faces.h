// The face clip's three photographs (astronaut.png, grace_hopper.jpg and
// face_swapped.jpg of the face-models folder) with the face mesh fitter's
// points at the positions the face-quality layout reads, and views of their
// heads as the face clip shows them: cropped as the clip crops them, scaled,
// turned, mirrored and spoilt. For the face-quality model's generator and
// tests, which link no test framework.
#pragma once

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "keypoints/vud_key_points.h"

namespace engine_testing::quality_faces {

// The mesh positions of the layout's four areas and eighteen base points.
inline constexpr std::array<int, 18> kMeshPositions = {33,  468, 133, 70,  105, 107, 263, 469, 362,
                                                       300, 334, 336, 218, 1,   294, 78,  14,  308};

using Points = std::array<cv::Point2f, kMeshPositions.size()>;

struct FacePhoto {
  const char* name;
  const char* file;
  cv::Rect head;           // the clip's crop of the photograph
  Points points;           // the fitter's, on the photograph
  Points mirrored_points;  // the fitter's, on its mirror image
};

// Fitted by the engine's face mesh fitter (its network from the face
// attribute package) in the Haar cascade's face box, refitted three times
// on its own result.
inline const std::array<FacePhoto, 3>& facePhotos() {
  // clang-format off
  static const std::array<FacePhoto, 3> photos = {{
      {"astronaut", "astronaut.png", {135, 5, 180, 198},
      {{
        {194.7, 100.7}, {203.5, 100.9}, {213.9, 103.7}, {187.8, 91.3}, {197.8, 86.3},
        {215.6, 89.0}, {256.6, 103.2}, {247.6, 102.7}, {237.0, 104.7}, {264.4, 94.6},
        {254.5, 88.9}, {236.4, 89.9}, {214.3, 128.4}, {223.4, 130.5}, {237.8, 128.8},
        {204.6, 140.4}, {223.3, 148.8}, {243.5, 141.4},
      }},
      {{
        {255.7, 103.4}, {264.5, 102.7}, {274.9, 104.4}, {247.4, 94.5}, {257.2, 88.5},
        {275.2, 89.2}, {317.2, 100.6}, {308.3, 100.6}, {298.0, 103.2}, {324.5, 91.1},
        {313.6, 85.9}, {295.5, 88.2}, {278.2, 129.5}, {287.3, 130.9}, {301.1, 128.0},
        {269.3, 141.5}, {288.8, 148.9}, {308.2, 140.2},
      }}},
      {"Grace Hopper", "grace_hopper.jpg", {138, 48, 240, 288},
      {{
        {200.7, 192.5}, {218.7, 191.1}, {239.6, 192.5}, {184.5, 176.9}, {204.7, 166.3},
        {242.4, 166.7}, {326.8, 187.8}, {309.3, 187.7}, {288.4, 190.7}, {341.7, 170.9},
        {321.7, 161.4}, {284.6, 164.8}, {247.8, 242.9}, {268.4, 245.6}, {295.5, 242.2},
        {234.8, 276.1}, {268.1, 278.6}, {298.9, 273.9},
      }},
      {{
        {184.0, 188.5}, {201.7, 188.9}, {222.4, 191.7}, {168.8, 169.7}, {188.0, 160.3},
        {225.0, 164.7}, {311.3, 192.5}, {292.8, 191.8}, {271.4, 193.3}, {328.7, 174.8},
        {307.6, 164.3}, {268.6, 166.1}, {223.6, 242.2}, {242.7, 246.2}, {273.1, 244.4},
        {213.3, 274.9}, {243.5, 278.7}, {276.6, 276.5},
      }}},
      {"stranger", "face_swapped.jpg", {90, 20, 160, 192},
      {{
        {120.0, 120.5}, {129.7, 121.1}, {140.6, 122.3}, {112.0, 111.3}, {122.4, 107.2},
        {142.0, 110.8}, {192.7, 123.8}, {181.4, 123.5}, {169.6, 123.6}, {202.8, 114.9},
        {187.3, 110.1}, {164.3, 111.7}, {138.2, 150.3}, {148.3, 153.2}, {168.8, 151.1},
        {135.4, 165.9}, {152.4, 168.9}, {175.4, 167.4},
      }},
      {{
        {127.1, 123.9}, {138.4, 123.4}, {150.6, 123.7}, {117.2, 114.6}, {132.1, 109.7},
        {155.4, 111.2}, {200.4, 120.9}, {190.9, 121.3}, {179.7, 122.6}, {208.2, 111.6},
        {198.1, 107.6}, {178.4, 110.6}, {157.8, 151.7}, {171.4, 153.5}, {185.0, 150.2},
        {144.3, 167.3}, {167.1, 168.8}, {184.3, 166.0},
      }}},
  }};
  // clang-format on
  return photos;
}

// The file name of the generated face-quality model that learnt the other
// photographs but not `face`'s.
inline std::string heldOutModel(const FacePhoto& face) {
  const std::string file = face.file;
  return "face_quality_without_" + file.substr(0, file.find('.')) + ".bin";
}

// How one head is shown: the clip shows them 170 pixels wide, upright,
// unmirrored, through H.264 at a high quality.
struct View {
  double width = 170;  // pixels the head crop is scaled to
  double roll = 0;     // degrees, about the head's middle
  bool mirrored = false;
  double gain = 1;  // light: value × gain + offset
  double offset = 0;
  double blur = 0;         // Gaussian sigma in pixels of the view, 0 for none
  double noise = 0;        // sigma of Gaussian noise
  int jpeg = 0;            // JPEG quality, 0 for none
  double point_shift = 0;  // points moved by up to this many pixels each way
};

struct Rendered {
  cv::Mat image;  // CV_8UC3
  vud::fitter::VudKeyPoints points;
};

// A 470-point mesh with the given points at kMeshPositions and the others at
// their middle (the layout reads no other).
inline vud::fitter::VudKeyPoints meshOf(const Points& points) {
  cv::Point2f middle(0, 0);
  for (const cv::Point2f& p : points) middle += p;
  middle *= 1.f / static_cast<float>(points.size());
  std::vector<cv::Point2f> all(470, middle);
  for (size_t i = 0; i < points.size(); ++i)
    all[static_cast<size_t>(kMeshPositions[i])] = points[i];
  return vud::fitter::constructMeshKeyPoints(all, {});
}

// The head of `photo` (the picture of `face`) as `view` asks, on a mid-grey
// canvas with room round it; `rng` draws the noise and the point shifts.
inline Rendered render(const cv::Mat& photo, const FacePhoto& face, const View& view,
                       cv::RNG& rng) {
  cv::Mat source;
  cv::Rect head = face.head;
  Points points = view.mirrored ? face.mirrored_points : face.points;
  if (view.mirrored) {
    cv::flip(photo, source, 1);
    head.x = photo.cols - head.x - head.width;
  } else {
    source = photo;
  }
  const double scale = view.width / head.width;
  const cv::Size size(static_cast<int>(std::lround(head.width * scale)),
                      static_cast<int>(std::lround(head.height * scale)));
  cv::Mat crop;
  cv::resize(source(head), crop, size, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
  const double sx = static_cast<double>(size.width) / head.width;
  const double sy = static_cast<double>(size.height) / head.height;

  const int margin = size.width / 2 + 20;
  Rendered out;
  out.image =
      cv::Mat(size.height + 2 * margin, size.width + 2 * margin, CV_8UC3, cv::Scalar::all(128));
  crop.copyTo(out.image(cv::Rect(margin, margin, size.width, size.height)));
  // Pixel centres scale about themselves.
  for (cv::Point2f& p : points) {
    p.x = static_cast<float>((p.x - head.x + 0.5) * sx - 0.5 + margin);
    p.y = static_cast<float>((p.y - head.y + 0.5) * sy - 0.5 + margin);
  }
  if (view.roll != 0) {
    const cv::Point2f centre(static_cast<float>(out.image.cols - 1) / 2,
                             static_cast<float>(out.image.rows - 1) / 2);
    const cv::Mat m = cv::getRotationMatrix2D(centre, view.roll, 1);
    cv::warpAffine(out.image, out.image, m, out.image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar::all(128));
    std::vector<cv::Point2f> turned(points.begin(), points.end());
    cv::transform(turned, turned, m);
    std::copy(turned.begin(), turned.end(), points.begin());
  }
  if (view.gain != 1 || view.offset != 0)
    out.image.convertTo(out.image, -1, view.gain, view.offset);
  if (view.blur > 0) cv::GaussianBlur(out.image, out.image, cv::Size(0, 0), view.blur);
  if (view.noise > 0) {
    cv::Mat noise(out.image.size(), CV_32FC3), values;
    rng.fill(noise, cv::RNG::NORMAL, 0, view.noise);
    out.image.convertTo(values, CV_32FC3);
    values += noise;
    values.convertTo(out.image, CV_8UC3);
  }
  if (view.jpeg > 0) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", out.image, bytes, {cv::IMWRITE_JPEG_QUALITY, view.jpeg});
    out.image = cv::imdecode(bytes, cv::IMREAD_COLOR);
  }
  if (view.point_shift > 0) {
    for (cv::Point2f& p : points) {
      p.x += static_cast<float>(rng.uniform(-view.point_shift, view.point_shift));
      p.y += static_cast<float>(rng.uniform(-view.point_shift, view.point_shift));
    }
  }
  out.points = meshOf(points);
  return out;
}

}  // namespace engine_testing::quality_faces

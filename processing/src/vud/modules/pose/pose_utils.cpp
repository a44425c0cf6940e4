/*
 * Reads key-point names, names and normalises decoded key points, and prepares a person's crop for
 * a network. On the crop path a box is grown to an aspect ratio, cut out with zero filling,
 * letterboxed and laid out as a planar blob; the caller chains these steps. Several functions
 * change their arguments in place, and naming points may add to the caller's label map.
 */
#include "vud/modules/pose/pose_utils.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "vud/data/json_serializer.h"

using vud::data::context::v2::Context;

std::map<int, std::string> read_label_map(std::string path) {
  std::ifstream file(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Context tree = vud::data::JSONSerializer::deserialize(text);
  std::map<int, std::string> labels;
  for (auto it = tree.kvbegin(); it != tree.kvend(); ++it) {
    // Assignment lets a later key replace an earlier one: "01" and "1" both convert to 1, and the
    // name under "1" stays.
    labels[std::stoi(it->first)] = it->second.get<std::string>();
  }
  return labels;
}

Context pose_vector2normalizedCtx(const std::vector<std::vector<float>>& keypoints,
                                  std::map<int, std::string>& labels,
                                  const std::vector<int>& size) {
  Context result;
  // The height comes first in size: the point (64, 24) with {480, 640} gives 64 / 640 = 0.1 and 24
  // / 480 = 0.05.
  const auto height = static_cast<float>(size.at(0));
  const auto width = static_cast<float>(size.at(1));
  for (std::size_t i = 0; i < keypoints.size(); ++i) {
    const std::vector<float>& point = keypoints[i];
    Context entry;
    Context& proj = entry["proj"];
    proj.push_back(static_cast<double>(point.at(0) / width));
    proj.push_back(static_cast<double>(point.at(1) / height));
    entry["confidence"] = static_cast<double>(point.at(2));
    // The lookup inserts an entry for an unknown index, so labels cannot be const. Points that
    // share a name share one key, and the last one stays.
    result[labels[static_cast<int>(i)]] = std::move(entry);
  }
  return result;
}

void bboxScaler(std::vector<double>& box, const std::vector<int>& size, double scale) {
  const double ratio = static_cast<double>(size.at(0)) / static_cast<double>(size.at(1));
  const double w = box.at(2) - box.at(0);
  const double h = box.at(3) - box.at(1);
  const double cx = (box[0] + box[2]) * 0.5;
  const double cy = (box[1] + box[3]) * 0.5;
  double newWidth = w;
  double newHeight = h;
  // Only the side that is too short grows. With ratio 0.75, a 10 x 40 box has 0.75 * 40 = 30, not
  // below 10, and becomes 30 wide; a 40 x 10 box has 7.5 < 40 and becomes 53.3 high.
  if (ratio * h < w) {
    newHeight = w / ratio;
  } else {
    newWidth = ratio * h;
  }
  const double half = scale * 0.5;
  box = {cx - newWidth * half, cy - newHeight * half, cx + newWidth * half, cy + newHeight * half};
}

std::vector<double> resizeWithPad(cv::Mat& image, int width, int height) {
  // The larger quotient makes both sides fit: 640 x 480 into 320 x 320 gives max(2, 1.5) = 2, so a
  // 320 x 240 picture and 80 rows of border.
  const double scale =
      std::max(static_cast<double>(image.cols) / width, static_cast<double>(image.rows) / height);
  const int cols = static_cast<int>(image.cols * (1.0 / scale));
  const int rows = static_cast<int>(image.rows * (1.0 / scale));
  cv::resize(image, image, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);
  const int padX = width - cols;
  const int padY = height - rows;
  const int top = padY / 2;
  const int left = padX / 2;
  cv::copyMakeBorder(image, image, top, padY - top, left, padX - left, cv::BORDER_CONSTANT,
                     cv::Scalar(200, 0, 0, 0));
  return {static_cast<double>(left), static_cast<double>(top), scale};
}

cv::Mat getPaddedROI(const cv::Mat& image, const std::vector<double>& box) {
  const int ax = static_cast<int>(box.at(0));
  const int ay = static_cast<int>(box.at(1));
  const int bx = static_cast<int>(box.at(2));
  const int by = static_cast<int>(box.at(3));
  const int minX = std::min(ax, bx);
  const int maxX = std::max(ax, bx);
  const int minY = std::min(ay, by);
  const int maxY = std::max(ay, by);
  cv::Mat crop = cv::Mat::zeros(maxY - minY, maxX - minX, image.type());
  const int ix = std::max(minX, 0);
  const int iy = std::max(minY, 0);
  // The overlap of box and image; not positive when they do not meet, and the copy is then
  // skipped. A box from (-2, -1) to (3, 2) overlaps a 6 x 4 image by 3 x 2 pixels, which land at
  // (2, 1) of the crop.
  const int width = std::min(image.cols, maxX) - ix;
  const int height = std::min(image.rows, maxY) - iy;
  if (width >= 1 && height >= 1) {
    image(cv::Rect(ix, iy, width, height))
        .copyTo(crop(cv::Rect(ix - minX, iy - minY, width, height)));
  }
  return crop;
}

cv::Mat blobFromImage(cv::Mat& image, int channels, int type) {
  if (image.channels() == 1) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
  if (image.depth() == CV_8U && type == CV_32F) image.convertTo(image, CV_32F, 1, 0);
  // A plane without an image channel, or of another element type, would be
  // left as the allocator gave it.
  if (channels > image.channels()) {
    throw std::invalid_argument("blobFromImage: " + std::to_string(channels) +
                                " planes asked of an image of " + std::to_string(image.channels()) +
                                " channels");
  }
  if (image.depth() != CV_MAT_DEPTH(type)) {
    throw std::invalid_argument("blobFromImage: the image's elements are of type " +
                                std::to_string(image.depth()) + ", the blob's of " +
                                std::to_string(CV_MAT_DEPTH(type)));
  }
  const int dims[] = {1, channels, image.rows, image.cols};
  cv::Mat blob(4, dims, CV_MAT_DEPTH(type));
  std::vector<cv::Mat> planes;
  planes.reserve(static_cast<std::size_t>(image.channels()));
  for (int c = 0; c < channels; ++c) {
    // A header over the blob's own memory: cv::split keeps a target whose size and type already
    // match, so it writes straight into the blob.
    planes.emplace_back(image.rows, image.cols, CV_MAT_DEPTH(type), blob.ptr(0, c));
  }
  // The image's surplus channels go to planes of their own, then away.
  for (int c = channels; c < image.channels(); ++c) planes.emplace_back();
  cv::split(image, planes);
  return blob;
}

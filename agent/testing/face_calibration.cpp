#include "face_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/modules/model_keys.h"

namespace face_calibration {

namespace {

constexpr const char* kPhotos[] = {"astronaut.png", "grace_hopper.jpg", "face_swapped.jpg"};
constexpr int kLfwCount = 100;
constexpr int kLfwScale = 8;
constexpr int kLfwFirstPerson = 100;
// Four-bit codes of the saved template: labels round 256 + 16 bytes.
constexpr std::size_t kLargeBytes = 256;
constexpr std::size_t kSmallBytes = 16;

cv::Mat read(const std::string& path, int flags) {
  cv::Mat picture = cv::imread(path, flags);
  if (picture.empty()) throw std::runtime_error("cannot read " + path);
  return picture;
}

cv::Mat jpeg(const cv::Mat& picture, int quality) {
  std::vector<unsigned char> bytes;
  cv::imencode(".jpg", picture, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

int code(unsigned char byte, bool high) {
  const int nibble = high ? byte >> 4 : byte & 0xf;
  return nibble >= 8 ? nibble - 16 : nibble;
}

double clipped(const std::string& bytes, std::size_t from, std::size_t count) {
  std::size_t ends = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    for (bool high : {false, true}) {
      const int c = code(static_cast<unsigned char>(bytes[i]), high);
      ends += (c == 7 || c == -7) ? 1 : 0;
    }
  }
  return static_cast<double>(ends);
}

nlohmann::json readJson(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  return nlohmann::json::parse(in);
}

}  // namespace

cv::Mat rotated(const cv::Mat& picture, double degrees) {
  const cv::Point2f centre(static_cast<float>(picture.cols) / 2, static_cast<float>(picture.rows) / 2);
  cv::Mat out;
  cv::warpAffine(picture, out, cv::getRotationMatrix2D(centre, degrees, 1.0), picture.size(),
                 cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

cv::Mat scaled(const cv::Mat& picture, double factor) {
  cv::Mat out;
  cv::resize(picture, out, cv::Size(), factor, factor, factor < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
  return out;
}

cv::Mat gamma(const cv::Mat& picture, double g) {
  cv::Mat table(1, 256, CV_8U);
  for (int i = 0; i < 256; ++i)
    table.at<uint8_t>(i) = cv::saturate_cast<uint8_t>(255.0 * std::pow(i / 255.0, g));
  cv::Mat out;
  cv::LUT(picture, table, out);
  return out;
}

void loadKeys(const std::string& confDir) {
  const char* root = std::getenv("VUD_ENGINE_TEST_ROOT");
  if (root == nullptr) throw std::runtime_error("VUD_ENGINE_TEST_ROOT is not set");
  nlohmann::json keys = readJson(std::string(root) + "/keys.json");
  keys.update(readJson(confDir + "keys.json"));
  std::ofstream(confDir + "keys.json", std::ios::trunc) << keys.dump(1);
  vud::modules::model_keys::loadFile(confDir + "keys.json");
}

std::vector<Picture> highResolutionFaces(const std::string& folder) {
  std::vector<Picture> out;
  int person = 0;
  for (const char* file : kPhotos) {
    const cv::Mat photo = read(folder + "/" + file, cv::IMREAD_COLOR);
    cv::Mat mirrored;
    cv::flip(photo, mirrored, 1);
    cv::Mat blurred;
    cv::GaussianBlur(photo, blurred, cv::Size(), 1.0);
    const std::pair<const char*, cv::Mat> variants[] = {
        {"photo", photo},
        {"scale 0.7", scaled(photo, 0.7)},
        {"scale 1.3", scaled(photo, 1.3)},
        {"rotated +8", rotated(photo, 8)},
        {"rotated -8", rotated(photo, -8)},
        {"gamma 0.7", gamma(photo, 0.7)},
        {"gamma 1.4", gamma(photo, 1.4)},
        {"mirrored", mirrored},
        {"jpeg 40", jpeg(photo, 40)},
        {"blur 1", blurred},
    };
    for (const auto& [name, picture] : variants)
      out.push_back({std::string(file) + " " + name, person, picture});
    ++person;
  }
  return out;
}

std::vector<Picture> lfwFaces(const std::string& folder) {
  std::vector<Picture> out;
  for (int i = 0; i < kLfwCount; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "lfw_%03d.png", i);
    const cv::Mat grey = read(folder + "/" + name, cv::IMREAD_GRAYSCALE);
    cv::Mat big;
    cv::resize(grey, big, cv::Size(), kLfwScale, kLfwScale, cv::INTER_CUBIC);
    cv::Mat colour;
    cv::cvtColor(big, colour, cv::COLOR_GRAY2BGR);
    out.push_back({name, kLfwFirstPerson + i, colour});
  }
  return out;
}

Made makeTemplates(const deze::Capturer& capturer, const deze::Recognizer& recognizer,
                   const std::vector<Picture>& pictures) {
  Made made;
  for (const Picture& picture : pictures) {
    const cv::Mat& image = picture.bgr;
    const auto samples = capturer.capture(
        deze::RawImage(image.cols, image.rows, deze::IRawImage::FORMAT_BGR, image.data));
    if (samples.empty()) {
      ++made.missed;
      continue;
    }
    const auto largest = std::max_element(samples.begin(), samples.end(), [](const auto& a, const auto& b) {
      return a->getRectangle().width < b->getRectangle().width;
    });
    made.names.push_back(picture.name);
    made.persons.push_back(picture.person);
    made.templates.push_back(recognizer.processing(**largest));
  }
  return made;
}

Distances distances(const deze::Recognizer& recognizer, const Made& made) {
  Distances d;
  for (std::size_t i = 0; i < made.templates.size(); ++i) {
    for (std::size_t j = i + 1; j < made.templates.size(); ++j) {
      const double distance =
          recognizer.verifyMatch(*made.templates[i], *made.templates[j]).distance;
      (made.persons[i] == made.persons[j] ? d.same : d.different).push_back(distance);
    }
  }
  return d;
}

std::string rocRows(const Distances& d, int points) {
  if (points < 2 || d.same.empty() || d.different.empty())
    throw std::invalid_argument("rocRows needs two points and pairs of both kinds");
  const double largest = std::max(*std::max_element(d.same.begin(), d.same.end()),
                                  *std::max_element(d.different.begin(), d.different.end()));
  // A round step of at least 1, so that the thresholds print exactly.
  const double step = std::ceil(largest * 1.05 / (points - 1));
  const auto within = [](const std::vector<double>& values, double threshold) {
    return static_cast<double>(std::count_if(values.begin(), values.end(),
                                             [&](double v) { return v <= threshold; })) /
           static_cast<double>(values.size());
  };
  std::ostringstream out;
  out.precision(9);
  for (int k = 0; k < points; ++k) {
    const double threshold = step * k;
    out << "  " << threshold << ' ' << within(d.different, threshold) << ' '
        << within(d.same, threshold) << " 0\n";
  }
  return out.str();
}

Clipping clippedShare(const Made& made) {
  double large = 0, small = 0;
  for (const auto& t : made.templates) {
    std::ostringstream saved;
    t->save(saved);
    const std::string bytes = saved.str();
    if (bytes.size() != 4 + kLargeBytes + kSmallBytes + 4)
      throw std::runtime_error("not a method9v300 template: " + std::to_string(bytes.size()) + " bytes");
    large += clipped(bytes, 4, kLargeBytes);
    small += clipped(bytes, 4 + kLargeBytes, kSmallBytes);
  }
  const double n = static_cast<double>(made.templates.size());
  return {large / (n * 2 * kLargeBytes), small / (n * 2 * kSmallBytes)};
}

}  // namespace face_calibration

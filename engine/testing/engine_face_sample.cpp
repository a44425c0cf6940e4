// Captures the faces of one photograph through the client wrapper and the
// engine linked into this program, and writes each face's record and its
// token frontal cut:
//
//   engine_face_sample --engine-root ROOT --photo FILE --out DIR
//
// Exit codes: 0 done, 1 the photo cannot be read (or bad arguments), 2 an
// engine error, 3 an output file cannot be written.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "deze/service.h"
#include "standins/standins.h"

namespace {

int usage() {
  std::cerr << "usage: engine_face_sample --engine-root ROOT --photo FILE --out DIR\n";
  return 1;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, photo, out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--engine-root")
      root = argv[i + 1];
    else if (key == "--photo")
      photo = argv[i + 1];
    else if (key == "--out")
      out = argv[i + 1];
    else
      return usage();
  }
  if (argc % 2 != 1 || root.empty() || photo.empty() || out.empty()) return usage();

  const cv::Mat image = cv::imread(photo, cv::IMREAD_COLOR);
  if (image.empty()) {
    std::cerr << "cannot read the photo " << photo << "\n";
    return 1;
  }
  // The stand-in capturer: the real detector and the mean-shape landmarks.
  const auto kind = deze::facerec::standins::installUldCapturer();
  try {
    const auto service =
        deze::RorurudAreravo::createService(root + "/lib/vardorec.so", root + "/conf/facerec");
    const auto capturer = service->createCapturer(deze::Config("standin_capturer.xml"));
    const auto samples = capturer->capture(
        deze::RawImage(image.cols, image.rows, deze::IRawImage::FORMAT_BGR, image.data));
    for (size_t i = 0; i < samples.size(); ++i) {
      const deze::RawSample& sample = *samples[i];
      const auto r = sample.getRectangle();
      const auto left = sample.getLeftEye();
      const auto right = sample.getRightEye();
      std::printf(
          "face %zu: %d %d %d %d, left eye (%.3f, %.3f), right eye (%.3f, %.3f), score %.4f\n", i,
          r.x, r.y, r.width, r.height, left.x, left.y, right.x, right.y, sample.getScore());
      const std::string base = out + "/face_" + std::to_string(i);
      std::ostringstream record;
      sample.saveWithoutImage(record);
      std::ostringstream png;
      int32_t width = 0, height = 0;
      // The engine encodes the cut when the colour model is -1.
      sample.cutFaceImage(png, deze::RawSample::IMAGE_FORMAT_PNG,
                          static_cast<deze::IRawImage::Format>(-1),
                          deze::RawSample::FACE_CUT_TOKEN_FRONTAL, &width, &height);
      if (!writeFile(base + ".sample", record.str()) ||
          !writeFile(base + "_token.png", png.str())) {
        std::cerr << "cannot write into " << out << "\n";
        return 3;
      }
    }
    std::printf("%zu faces\n", samples.size());
  } catch (const deze::Error& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  return 0;
}

// Captures the faces of one photograph through the client wrapper and the
// engine linked into this program (the engine's still-image capturer: ULD
// faces and face-mesh landmarks), and writes each face's record and its
// token frontal cut; with an eye cascade it also prints the cascade's eyes
// inside each face's rectangle:
//
//   engine_face_sample --engine-root ROOT --photo FILE --out DIR [--eye-cascade FILE]
//
// The engine root's keys.json holds the model keys.
// Exit codes: 0 done, 1 the photo cannot be read (or bad arguments), 2 an
// engine error, 3 an output file cannot be written.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "deze/service.h"
#include "vud/modules/model_keys.h"

namespace {

int usage() {
  std::cerr << "usage: engine_face_sample --engine-root ROOT --photo FILE --out DIR "
               "[--eye-cascade FILE]\n";
  return 1;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The cascade's eyes inside `face` (cut to the picture), in picture pixels.
std::vector<cv::Rect> cascadeEyes(cv::CascadeClassifier& cascade, const cv::Mat& picture,
                                  const cv::Rect& face) {
  const cv::Rect region = face & cv::Rect(0, 0, picture.cols, picture.rows);
  std::vector<cv::Rect> eyes;
  if (region.empty()) return eyes;
  cv::Mat grey;
  cv::cvtColor(picture(region), grey, cv::COLOR_BGR2GRAY);
  cv::equalizeHist(grey, grey);
  cascade.detectMultiScale(grey, eyes, 1.1, 5, 0, cv::Size(10, 10));
  for (cv::Rect& eye : eyes) eye += region.tl();
  return eyes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, photo, out, eye_cascade;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--engine-root")
      root = argv[i + 1];
    else if (key == "--photo")
      photo = argv[i + 1];
    else if (key == "--out")
      out = argv[i + 1];
    else if (key == "--eye-cascade")
      eye_cascade = argv[i + 1];
    else
      return usage();
  }
  if (argc % 2 != 1 || root.empty() || photo.empty() || out.empty()) return usage();

  const cv::Mat image = cv::imread(photo, cv::IMREAD_COLOR);
  if (image.empty()) {
    std::cerr << "cannot read the photo " << photo << "\n";
    return 1;
  }
  cv::CascadeClassifier eyes;
  if (!eye_cascade.empty() && !eyes.load(eye_cascade)) {
    std::cerr << "cannot read the eye cascade " << eye_cascade << "\n";
    return 1;
  }
  try {
    vud::modules::model_keys::loadFile(root + "/keys.json");
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  try {
    const auto service =
        deze::RorurudAreravo::createService(root + "/lib/vardorec.so", root + "/conf/facerec");
    const auto capturer = service->createCapturer(deze::Config("fld_capturer_uld_mesh.xml"));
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
      if (!eye_cascade.empty())
        for (const cv::Rect& eye : cascadeEyes(eyes, image, {r.x, r.y, r.width, r.height}))
          std::printf("eye %zu: %d %d %d %d\n", i, eye.x, eye.y, eye.width, eye.height);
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

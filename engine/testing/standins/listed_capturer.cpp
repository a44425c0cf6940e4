// A capturer on the engine's capturer base whose faces come from its
// configuration file, for the tests and benchmarks of the base.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "capturer/capturer.h"
#include "image/image_t.h"
#include "standins/standins.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::standins {

namespace {

// Values per listed face: left eye x, y, right eye x, y, then the face
// rectangle's centre x, y, width and height.
constexpr size_t kFaceValues = 8;

struct ListedFace {
  cv::Point2f left_eye, right_eye;
  cv::RotatedRect rrect;
};

std::vector<ListedFace> listedFaces(const cv::FileStorage& file) {
  std::vector<float> values;
  const cv::FileNode node = file["standin_faces"];
  if (!node.empty()) node >> values;
  if (values.size() % kFaceValues != 0)
    throw std::invalid_argument("standin_faces holds whole faces of 8 values");
  std::vector<ListedFace> faces;
  for (size_t i = 0; i < values.size(); i += kFaceValues) {
    const float* v = &values[i];
    faces.push_back({{v[0], v[1]}, {v[2], v[3]}, cv::RotatedRect({v[4], v[5]}, {v[6], v[7]}, 0)});
  }
  return faces;
}

class ListedCapturer : public Capturer {
 public:
  ListedCapturer(const kinds::ConfigArgs& args, std::shared_ptr<CallLog> log,
                 std::function<void()> hook)
      : log_(std::move(log)),
        hook_(std::move(hook)),
        faces_(listedFaces(args.file)),
        downscale_(args.config.getInt("downscale_rawsamples_to_preferred_size") != 0),
        throw_(args.config.getInt("standin_throw")),
        type_(args.config.getInt("standin_type")) {
    ++log_->created;
  }
  ~ListedCapturer() override { ++log_->destroyed; }

 private:
  void resetHistory() override {
    log_->add("resetHistory()");
    fail();
  }
  std::vector<RawSample> capture(const ImagePtr& image) override {
    const cv::Mat original = image->getOriginal();
    log_->add(callText("capture", original.cols, original.rows));
    if (hook_) hook_();
    fail();
    std::vector<RawSample> samples;
    for (const ListedFace& face : faces_) {
      bool fail_low_size = false;
      RawSample sample = Capturer::makeRawSample(
          downscale_, image, vud::fitter::constructEyesKeyPoints(face.left_eye, face.right_eye),
          face.rrect, static_cast<int>(samples.size()), RawSampleImpl::SAMPLE_TYPE_FRONTAL,
          RawSample::Angles{}, fail_low_size, 0.9f, vud::fitter::VudKeyPoints(), -1.f);
      if (!fail_low_size) samples.push_back(std::move(sample));
    }
    return samples;
  }
  RawSample manualCapture(const ImagePtr& image, const cv::Point2f& left_eye,
                          const cv::Point2f& right_eye) override {
    log_->add(callText("manualCapture", left_eye.x, left_eye.y, right_eye.x, right_eye.y));
    fail();
    return fromEyes(image, left_eye, right_eye);
  }
  RawSample manualCapture(const ImagePtr& image, const std::vector<cv::Point3f>& points) override {
    std::string text = "manualCapture";
    for (const auto& p : points) text += callText("", p.x, p.y, p.z);
    log_->add(text);
    fail();
    if (points.size() < 2) throw std::invalid_argument("two points make the eyes");
    return fromEyes(image, {points[0].x, points[0].y}, {points[1].x, points[1].y});
  }
  int getType() const override {
    log_->add("getType()");
    fail();
    return type_;
  }
  void setParameter(const std::string& name, double value) override {
    log_->add(callText("setParameter", name.c_str(), value));
    if (name == "standin_throw") {
      throw_ = static_cast<int>(value);
      return;
    }
    fail();
  }

  // What "standin_throw" asks for: 1 a check error, 2 a std exception.
  void fail() const {
    if (throw_ == 1) throw vud::utils::rassert::Error(0x5a7d0c11, "listed failure");
    if (throw_ == 2) throw std::runtime_error("listed std failure");
  }

  RawSample fromEyes(const ImagePtr& image, const cv::Point2f& left_eye,
                     const cv::Point2f& right_eye) const {
    const float distance = static_cast<float>(cv::norm(right_eye - left_eye));
    const cv::Point2f centre = (left_eye + right_eye) * 0.5f + cv::Point2f(0, distance / 2);
    bool fail_low_size = false;
    RawSample sample = Capturer::makeRawSample(
        downscale_, image, vud::fitter::constructEyesKeyPoints(left_eye, right_eye),
        cv::RotatedRect(centre, {2.5f * distance, 2.5f * distance}, 0), 0,
        RawSampleImpl::SAMPLE_TYPE_FRONTAL, RawSample::Angles{}, fail_low_size, 1.f,
        vud::fitter::VudKeyPoints(), -1.f);
    if (fail_low_size) throw std::runtime_error("face too small");
    return sample;
  }

  const std::shared_ptr<CallLog> log_;
  const std::function<void()> hook_;
  const std::vector<ListedFace> faces_;
  const bool downscale_;
  std::atomic<int> throw_;
  const int type_;
};

}  // namespace

kinds::Scoped installListedCapturer(std::shared_ptr<CallLog> log, std::function<void()> hook) {
  return Capturer::installKind("standin_listed_capturer",
                               [log, hook](const kinds::ConfigArgs& args) {
                                 return std::make_unique<ListedCapturer>(args, log, hook);
                               });
}

}  // namespace deze::facerec::standins

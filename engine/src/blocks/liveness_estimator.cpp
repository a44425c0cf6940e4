#include "blocks/liveness_estimator.h"

#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "deze/service.h"
#include "vud/data/context_utils.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::kel {

using vud::data::context::v2::Context;

const std::map<int32_t, std::string> LivenessToStr = {
    {1, "REAL"},
    {2, "FAKE"},
    {3, "NOT_COMPUTED"},
    {4, "FACE_NOT_FULLY_FRAMED"},
    {5, "MULTIPLE_FACE_FRAMED"},
    {6, "FACE_TURNED_RIGHT"},
    {7, "FACE_TURNED_LEFT"},
    {8, "FACE_TURNED_UP"},
    {9, "FACE_TURNED_DOWN"},
    {10, "BAD_IMAGE_LIGHTING"},
    {11, "BAD_IMAGE_NOISE"},
    {12, "BAD_IMAGE_BLUR"},
    {13, "BAD_IMAGE_FLARE"},
};

namespace liveness_helpers {

std::string livenessName(int32_t verdict) {
  const auto it = LivenessToStr.find(verdict);
  return it == LivenessToStr.end() ? std::string("UNKNOWN_STATE") : it->second;
}

}  // namespace liveness_helpers

class LivenessEstimator::LivenessEstimatorImpl {
 public:
  struct Result {
    std::vector<light_shared_ptr<deze::RawSample>> samples;
    deze::Liveness2DEstimator::Liveness verdict = deze::Liveness2DEstimator::Liveness{};
    float score = 0;
  };

  LivenessEstimatorImpl(const Context& config, EntryTableFiller fill) {
    if (fill == nullptr)
      throw std::invalid_argument("the liveness block has no entry-table filler");
    const std::string sdk_path = config.get("sdk_path", "..");
    const std::string conf_dir =
        config.get<std::string>("facerec_conf_dir", sdk_path + "/conf/facerec");
    const std::string capturer_name =
        config.get("capturer_config_name", "common_capturer_uld_fda.xml");
    const std::string estimator_name = config.get("config_name", "liveness_2d_estimator_v3.xml");

    auto table = light_shared_ptr<import::DllHandle>::make();
    fill(*table);
    service_ = deze::RorurudAreravo::createServiceWithTable(
        std::move(table), sdk_path + "/lib/vardorec.so", conf_dir);
    // The block reports faces on the frame itself, not on a downscaled crop.
    deze::Config capturer_config(capturer_name);
    capturer_config.overrideParameter("downscale_rawsamples_to_preferred_size", 0);
    capturer_ = service_->createCapturer(capturer_config);
    estimator_ = service_->createLiveness2DEstimator(deze::Config(estimator_name));
  }

  Result process(const deze::RawImage& image) const {
    Result result;
    result.samples = capturer_->capture(image);
    if (result.samples.size() > 1) {
      result.verdict = deze::Liveness2DEstimator::MULTIPLE_FACE_FRAMED;
      result.score = 0;
    } else if (result.samples.size() == 1) {
      std::tie(result.verdict, result.score) =
          estimator_->estimateLiveness(*withFrame(*result.samples[0], image));
    }
    return result;
  }

 private:
  // The sample again, carrying `frame` as its original image, which
  // capturers leave out, so that an estimator may look at the whole frame.
  // The record keeps the sample's coordinates on the frame.
  light_shared_ptr<deze::RawSample> withFrame(const deze::RawSample& sample,
                                              const deze::RawImage& frame) const {
    std::stringstream record;
    sample.saveWithoutImage(record);
    return service_->loadRawSampleWithoutImage(record, frame);
  }

  // Declared in this order so that the capturer goes first, then the
  // estimator.
  light_shared_ptr<deze::RorurudAreravo> service_;
  light_shared_ptr<deze::Liveness2DEstimator> estimator_;
  light_shared_ptr<deze::Capturer> capturer_;
};

LivenessEstimator::LivenessEstimator(const Context& config, EntryTableFiller fill)
    : _impl(std::make_unique<LivenessEstimatorImpl>(config, fill)) {}

LivenessEstimator::~LivenessEstimator() = default;

void LivenessEstimator::operator()(Context& data) { process(data); }

void LivenessEstimator::process(Context& data) {
  // Read without inserting: a data tree without "image" stays as it was.
  const Context* image_member = data.findMember("image");
  const cv::Mat image = vud::data::bsmToCvMat(image_member ? *image_member : Context(), true);
  // The engine reads width x height packed RGB pixels: anything else would
  // make it read past the matrix.
  RASSERT(image.type() == CV_8UC3, 0x00000000);

  const deze::RawImage raw(image.cols, image.rows, deze::IRawImage::FORMAT_RGB, image.data);
  const LivenessEstimatorImpl::Result result = _impl->process(raw);

  Context& objects = data["objects"];
  objects = Context();
  const double width = image.cols;
  const double height = image.rows;
  for (size_t i = 0; i < result.samples.size(); ++i) {
    const auto r = result.samples[i]->getRectangle();
    Context object;
    object["id"] = static_cast<int64_t>(i);
    object["class"] = std::string("face");
    Context& bbox = object["bbox"];
    bbox.push_back(r.x / width);
    bbox.push_back(r.y / height);
    bbox.push_back((r.x + r.width) / width);
    bbox.push_back((r.y + r.height) / height);
    objects.push_back(std::move(object));
  }
  if (objects.empty()) return;

  Context& liveness = objects[0]["liveness"];
  const bool real = result.verdict == deze::Liveness2DEstimator::REAL;
  liveness["value"] = std::string(real ? "real" : "fake");
  liveness["confidence"] = static_cast<double>(result.score);
  if (!real) liveness["info"] = liveness_helpers::livenessName(result.verdict);
}

}  // namespace deze::facerec::kel

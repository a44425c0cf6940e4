// A capturer whose detection is real and whose landmarks are the FDA mean
// shape placed in each face box, until the engine has its fitters. The
// detector ("standin_detector"): "uld_module" (the default), the ULD
// networks through the processing library's detector block; "engine_uld",
// "engine_blf_front" or "engine_blf_back", the engine's own ULD or BLF
// detector over the model files named by "standin_engine_uld_part_N" or
// "standin_engine_blf_model" (the BLF detector's eyes become the sample's).
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/convert_errors.h"
#include "capturer/capturer.h"
#include "cnn/adapter_onnx.h"
#include "detector/blf_detector.h"
#include "detector/uld_detector.h"
#include "image/image_t.h"
#include "sample/raw_sample.h"
#include "standins/standins.h"
#include "util/overridden_config.h"
#include "vud/data/context.h"
#include "vud/data/context_utils.h"
#include "vud/modules/detection/uld_cnn_detector_module.h"

namespace deze::facerec::standins {

namespace {

using vud::data::context::v2::Context;

// The FDA mean shape (x across, z up) of the 21 points, in shape units; the
// eye line lies at z = 44.92 and the face spans 145.78 units across.
constexpr float kMeanShape[21][2] = {
    {-52.82f, 59.f},  {-35.17f, 65.2f},  {-16.14f, 59.88f},  {16.14f, 59.88f}, {35.17f, 65.2f},
    {52.82f, 59.f},   {-49.08f, 44.74f}, {-34.12f, 44.92f},  {-19.73f, 43.7f}, {19.73f, 43.7f},
    {34.12f, 44.92f}, {49.08f, 44.74f},  {-72.89f, 4.57f},   {-17.21f, 5.94f}, {0.f, 8.87f},
    {17.21f, 5.94f},  {72.89f, 4.57f},   {-26.69f, -27.76f}, {0.f, -26.91f},   {26.69f, -27.76f},
    {0.f, -62.17f}};
// Twice 72.89, the x of points 12 and 16. Dividing a box's width by it gives the scale at which
// those two points touch the box's sides.
constexpr float kShapeWidth = 145.78f;
// The z of points 7 and 10, which therefore land exactly on the eye line when the shape is placed.
constexpr float kEyeLineZ = 44.92f;
// The eye line sits this far down the box.
constexpr float kEyeLineShare = 0.4f;

// Captures pass the first code to convertErrors; setParameter and the refused manual captures pass
// the second.
constexpr uint32_t kCaptureWrap = 0x5a7d0c01;
constexpr uint32_t kOtherWrap = 0x5a7d0c02;
// Mean-shape points that the detector's eyes replace.
constexpr int kLeftEyePoint = 7;
constexpr int kRightEyePoint = 10;

// One face as a detector gives it, in frame pixels.
struct FoundFace {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  float score = 0;
  // While this is false the eye points carry no meaning and captureImage() leaves the mean shape's
  // eyes in place.
  bool has_eyes = false;
  cv::Point2f left_eye, right_eye;
};

// The engine detector a configuration names, or null for the module.
std::unique_ptr<vud::VudFaceDetector> engineDetector(const kinds::ConfigArgs& args,
                                                     const std::string& kind) {
  // A missing choice, read as an empty text, counts as "uld_module". Null is not a failure here:
  // it tells the constructor to build the processing library's module instead.
  if (kind.empty() || kind == "uld_module") return nullptr;
  vud::cnn::LoadCNNParams params;
  const auto score = static_cast<float>(args.config.getDouble("confidence_threshold"));
  if (kind == "engine_uld") {
    const auto part = [&](int n) {
      // The directory and the configured name are joined without a separator, so one of them has
      // to bring it. part(2) reads "standin_engine_uld_part_2".
      return args.sdk_dir + args.config.getString("standin_engine_uld_part_" + std::to_string(n));
    };
    return std::make_unique<vud::UldAdapter>(
        std::make_tuple(part(1), part(2), part(3)),
        std::make_tuple(std::string("uld-part1"), std::string("uld-part2"),
                        std::string("uld-part3")),
        params, 0.5f, 0.2f, 1.0f, score, 0.3f, false);
  }
  if (kind == "engine_blf_front" || kind == "engine_blf_back")
    return std::make_unique<vud::BlfAdapter>(
        args.sdk_dir + args.config.getString("standin_engine_blf_model"),
        kind == "engine_blf_front" ? "blf-front" : "blf-back", params, 0.5f, 0.3f, score);
  // This runs inside the capturer's member initialisers, so an unknown name makes the creation
  // fail rather than fall back to the default.
  throw std::runtime_error("unknown standin_detector " + kind);
}

// Both capture() overloads turn their input into an image and pass it to captureImage(), which
// gets boxes from findFaces(), builds a sample for each and calls the client back before
// returning. After construction exactly one of engine_detector_ and detector_ is set, and
// findFaces() chooses its path by the first.
class UldCapturer : public CapturerImpl {
 public:
  UldCapturer(const kinds::ConfigArgs& args, std::shared_ptr<CallLog> log)
      : log_(std::move(log)),
        downscale_(args.config.getInt("downscale_rawsamples_to_preferred_size") != 0),
        engine_detector_(engineDetector(args, args.config.getString("standin_detector"))),
        detector_eyes_(args.config.getString("standin_detector").rfind("engine_blf", 0) == 0) {
    // With an engine detector the module's settings are never read, so its "standin_uld_part_N"
    // keys may be absent.
    if (engine_detector_) {
      countCreation(args);
      return;
    }
    Context settings;
    for (int part = 1; part <= 3; ++part) {
      const std::string key = "standin_uld_part_" + std::to_string(part);
      // Part 1 is read from "standin_uld_part_1" and stored as "model_path_part_1". As above,
      // sdk_dir is put in front without a separator.
      settings["model_path_part_" + std::to_string(part)] =
          args.sdk_dir + args.config.getString(key);
    }
    // As the engine's detector blocks do: the service's ONNX Runtime folder.
    settings["ONNXRuntime"]["library_path"] = vud::cnn::AdapterONNX::onnxDllPath();
    settings["key_len"] = std::int64_t{0};
    settings["confidence_threshold"] = args.config.getDouble("confidence_threshold");
    settings["precision_level"] = std::int64_t{args.config.getInt("precision_level")};
    detector_ = std::make_unique<vud::modules::UldCNNDetectorModule>(std::move(settings));
    // Counted last, once the detector exists. The destructor runs only for a fully constructed
    // capturer, so a creation that throws changes neither count and the two stay in step.
    countCreation(args);
  }
  ~UldCapturer() override {
    if (log_) ++log_->destroyed;
  }

  void capture(const unsigned char* data, int data_size, void* context, SamplesCallback callback,
               apiException** out_exception) override {
    convertErrors(out_exception, kCaptureWrap, [&] {
      // Decoding, detection and the client's callback all run inside convertErrors, so an error in
      // any of these steps meets the same wrapping.
      captureImage(imaget::ImageT::makeFromEncodedImage(data, data_size, true, "Capturer::capture"),
                   context, callback);
    });
  }
  void capture(const void* data, int width, int height, int format, bool with_crop, int crop_x,
               int crop_y, int crop_w, int crop_h, void* context, SamplesCallback callback,
               apiException** out_exception) override {
    convertErrors(out_exception, kCaptureWrap, [&] {
      captureImage(
          imaget::ImageT::makeFromIRawImage(data, width, height, format, with_crop, crop_x, crop_y,
                                            crop_w, crop_h, true, "Capturer::capture"),
          context, callback);
    });
  }
  RawSampleImpl* manualCapture(const void*, int, int, int, bool, int, int, int, int, float, float,
                               float, float, apiException** out_exception) override {
    return notHere(out_exception);
  }
  RawSampleImpl* manualCapture(const void*, int, int, int, bool, int, int, int, int, const float*,
                               int, apiException** out_exception) override {
    return notHere(out_exception);
  }
  RawSampleImpl* manualCapture(const unsigned char*, int, float, float, float, float,
                               apiException** out_exception) override {
    return notHere(out_exception);
  }
  RawSampleImpl* manualCapture(const unsigned char*, int, const float*, int,
                               apiException** out_exception) override {
    return notHere(out_exception);
  }
  void resetHistory(apiException** out_exception) override { *out_exception = nullptr; }
  int getType(apiException** out_exception) override {
    *out_exception = nullptr;
    return 0;
  }
  // Any value other than 0 turns downscaling on, for the captures that follow. A null name is
  // checked before the comparison and ends as "unknown parameter null".
  void setParameter(const char* name, double value, apiException** out_exception) override {
    convertErrors(out_exception, kOtherWrap, [&] {
      if (name && std::string(name) == "downscale_rawsamples_to_preferred_size")
        downscale_ = value != 0;
      else
        throw std::runtime_error(std::string("unknown parameter ") + (name ? name : "null"));
    });
  }

 private:
  void countCreation(const kinds::ConfigArgs& args) {
    // The log is optional, here and in the destructor. With one, each configuration override adds
    // its own "override(name, value)" entry after the creation is counted.
    if (!log_) return;
    ++log_->created;
    for (int i = 0; i < args.overrides_count; ++i)
      log_->add(callText("override", args.override_names[i], args.override_values[i]));
  }

  // Both detectors' results are brought to the same form, corners in pixels of the image, so
  // captureImage() need not know which one ran.
  std::vector<FoundFace> findFaces(const RawSample::ImagePtr& image) {
    std::vector<FoundFace> found;
    if (engine_detector_) {
      std::vector<vud::VudFaceDetector::VudObject> objects;
      engine_detector_->detect(image, objects);
      for (const auto& object : objects) {
        const cv::Rect& r = object.rect;
        // The far corner is origin plus size: x 10 and width 50 give x2 60. Points 0 and 1 are
        // copied for either engine detector, and detector_eyes_ decides whether they count.
        found.push_back({static_cast<float>(r.x), static_cast<float>(r.y),
                         static_cast<float>(r.x + r.width), static_cast<float>(r.y + r.height),
                         object.score, detector_eyes_, object.points[0], object.points[1]});
      }
      return found;
    }
    cv::Mat bgr = image->getBGRorGray();
    // The module is given three channels even for a grey image. The conversion changes the channel
    // count, so the local bgr gets new storage and the captured image keeps its pixels.
    if (bgr.channels() == 1) cv::cvtColor(bgr, bgr, cv::COLOR_GRAY2BGR);
    Context data;
    // One Context serves as input and output: the picture goes in under "image", and the
    // detector's call leaves its faces under "objects".
    vud::data::cvMatToBsm(data["image"], bgr, false);
    (*detector_)(data);
    const Context& faces = data.at("objects");
    for (std::size_t i = 0; i < faces.size(); ++i) {
      const Context& face = faces[static_cast<long>(i)];
      const Context& bbox = face.at("bbox");
      FoundFace f;
      // The module gives the box as fractions of the image, x values scaled by the columns and y
      // values by the rows. A first value of 0.25 in a picture 640 wide becomes 160.
      f.x1 = static_cast<float>(bbox[0].get<double>() * bgr.cols);
      f.y1 = static_cast<float>(bbox[1].get<double>() * bgr.rows);
      f.x2 = static_cast<float>(bbox[2].get<double>() * bgr.cols);
      f.y2 = static_cast<float>(bbox[3].get<double>() * bgr.rows);
      f.score = static_cast<float>(face.at("confidence").get<double>());
      found.push_back(f);
    }
    return found;
  }

  // The shared body of the four manualCapture overloads: the error is raised inside convertErrors
  // and the caller gets null instead of a sample.
  RawSampleImpl* notHere(apiException** out_exception) {
    convertErrors(out_exception, kOtherWrap,
                  [] { throw std::runtime_error("manualCapture is not in the stand-in"); });
    return nullptr;
  }

  void captureImage(const RawSample::ImagePtr& image, void* context, SamplesCallback callback) {
    std::vector<std::unique_ptr<RawSample>> samples;
    for (const FoundFace& face : findFaces(image)) {
      const float x1 = face.x1, y1 = face.y1, x2 = face.x2, y2 = face.y2;
      const float width = x2 - x1;
      const float height = y2 - y1;
      // One scale, taken from the width, serves both axes, so a tall or flat box does not distort
      // the shape. The height only moves the eye line.
      const float s = width / kShapeWidth;
      const float centre_x = (x1 + x2) / 2;
      std::vector<cv::Point2f> points;
      // Shape z points up and image y points down, hence kEyeLineZ - p[1]. A box at (100, 50),
      // 291.56 wide and 400 high, gives s = 2, centre_x = 245.78 and the eye line at 50 + 0.4 *
      // 400 = 210. Point 7 lands at (177.54, 210) and point 20, the lowest, at y = 210 + 107.09 *
      // 2 = 424.18.
      for (const auto& p : kMeanShape)
        points.emplace_back(centre_x + p[0] * s,
                            y1 + kEyeLineShare * height + (kEyeLineZ - p[1]) * s);
      // Just these two points move; the other 19 stay where the box put them, even if the detected
      // eyes are tilted or off the line.
      if (face.has_eyes) {
        points[kLeftEyePoint] = face.left_eye;
        points[kRightEyePoint] = face.right_eye;
      }
      const vud::fitter::VudKeyPoints keypoints =
          vud::fitter::constructFdaKeyPoints(points, std::vector<float>(points.size(), 1.f));
      const cv::RotatedRect rrect({centre_x, (y1 + y2) / 2}, {width, height}, 0);
      bool rejected = false;
      // The number passed is the count of samples kept so far, so a rejected face leaves no gap:
      // if the second of three is rejected, the others get 0 and 1.
      RawSample sample =
          RawSample::makeRawSample(image, keypoints, rrect, static_cast<int>(samples.size()),
                                   RawSampleImpl::SAMPLE_TYPE_FRONTAL, RawSample::Angles{},
                                   rejected, face.score, vud::fitter::VudKeyPoints(), -1.f);
      // Tested before downscaling, so a rejected sample is neither resized nor handed out.
      if (rejected) continue;
      if (downscale_) sample = sample.downscaleToPreferredSize();
      samples.push_back(std::make_unique<RawSample>(std::move(sample)));
    }
    std::vector<void*> handed;
    // The cast to RawSampleImpl* must come before the conversion to void*: the receiver can only
    // cast back to the type that was stored, and a base pointer need not equal the address of the
    // RawSample. Filling the list before any release() also means that a failed allocation here
    // still frees the samples.
    for (auto& sample : samples) handed.push_back(static_cast<RawSampleImpl*>(sample.get()));
    // The receiver owns them from here.
    for (auto& sample : samples) sample.release();
    // The callback also runs when no face was found, with a count of 0. The pointer array is local
    // and ends with this call, so a receiver must copy the pointers it keeps.
    callback(context, handed.data(), static_cast<int>(handed.size()));
  }

  std::shared_ptr<CallLog> log_;
  bool downscale_;
  std::unique_ptr<vud::VudFaceDetector> engine_detector_;
  bool detector_eyes_;  // the BLF detector's points 0 and 1
  std::unique_ptr<vud::modules::UldCNNDetectorModule> detector_;
};

}  // namespace

// The creator keeps the log alive and gives the same one to each capturer it makes; a null log
// simply turns counting off.
kinds::Scoped installUldCapturer(std::shared_ptr<CallLog> log) {
  return Capturer::installKind("standin_uld_capturer", [log](const kinds::ConfigArgs& args) {
    return std::make_unique<UldCapturer>(args, log);
  });
}

}  // namespace deze::facerec::standins

#include "vud/modules/fda_fitter_module.h"

#include <array>
#include <cmath>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/data/face_crop.h"
#include "vud/modules/base_estimation_inference.h"
#include "vud/utils/head_directions.h"
#include "vud/utils/profiler.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace fda_fitter_impl {

using FuturePtr = std::shared_ptr<std::future<Context>>;
using SharedFrame = std::shared_ptr<Context>;

constexpr int kPoints = 21;
constexpr int kTopOffset = 42;
constexpr int kFrontOffset = 45;
constexpr int kVisibilityOffset = 48;
constexpr int kFaceVisibility = 69;
constexpr int kValues = 70;
constexpr float kDegreesToRadians = 0.017453292f;
constexpr float kSeventieth = 0.014285714f;
constexpr float kByteScale = 0.003921568859368563f;

struct FaceRect {
  float cx = 0, cy = 0, w = 0, h = 0, angle = 0;  // angle in radians
};

long roundedClamp(double v, long hi) {
  const long r = std::lround(v);
  return std::max(0L, std::min(r, hi));
}

FaceRect faceRect(const Context& object, int cols, int rows) {
  FaceRect r;
  if (const Context* rrect = object.findMember("rrect"); rrect != nullptr) {
    const auto& rr = rrect->as<cv::RotatedRect>();
    r.cx = rr.center.x;
    r.cy = rr.center.y;
    r.w = rr.size.width;
    r.h = rr.size.height;
    r.angle = rr.angle * kDegreesToRadians;
  } else if (const Context* bbox = object.findMember("bbox"); bbox != nullptr) {
    const long x1 = roundedClamp(cols * bbox->at(0L).get_as<double>(), cols);
    const long y1 = roundedClamp(rows * bbox->at(1L).get_as<double>(), rows);
    const long x2 = roundedClamp(cols * bbox->at(2L).get_as<double>(), cols);
    const long y2 = roundedClamp(rows * bbox->at(3L).get_as<double>(), rows);
    r.w = static_cast<float>(x2 - x1);
    r.h = static_cast<float>(y2 - y1);
    r.cx = static_cast<float>(x1) + r.w / 2;
    r.cy = static_cast<float>(y1) + r.h / 2;
  } else {
    r.cx = static_cast<float>(cols - 1) / 2;
    r.cy = static_cast<float>(rows - 1) / 2;
    r.w = static_cast<float>(cols);
    r.h = static_cast<float>(rows);
  }
  return r;
}

// A rectangle without extent gives a crop of one frame point: nothing to fit.
bool degenerate(const Context& object, int cols, int rows) {
  try {
    const FaceRect r = faceRect(object, cols, rows);
    return !(std::max(r.w, r.h) > 0);
  } catch (...) {
    return false;  // the server's preprocessing reports it in its place
  }
}

const cv::Mat& frameOf(const Context& in) {
  return in.at("shared_data").as<SharedFrame>()->at("image").as<cv::Mat>();
}

// The item's outputs, written only when all are made.
void writeFit(Context& in, const float* v, const cv::Matx<float, 2, 3>& m, int cols, int rows,
              float cosA, float sinA, bool extra,
              const std::shared_ptr<vud::utils::Profiler>& profiler) {
  Context points({});
  points.reserve(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    const float u = v[2 * i], w = v[2 * i + 1];
    const float x = m(0, 0) * u + m(0, 1) * w + m(0, 2);
    const float y = m(1, 0) * u + m(1, 1) * w + m(1, 2);
    points.push_back(Context{{"proj", Context{static_cast<double>(x / static_cast<float>(cols)),
                                              static_cast<double>(y / static_cast<float>(rows))}}});
  }
  const float faceVisibility = 1.0f / (std::exp(-v[kFaceVisibility]) + 1.0f);

  vud::utils::HeadAngles angles;
  {
    vud::utils::IntervalMeasurer measure(profiler,
                                         "FDAFitterInference::objectFromPredict directions2angles");
    angles = vud::utils::directionsToAngles({v[kTopOffset], v[kTopOffset + 1], v[kTopOffset + 2]},
                                            {v[kFrontOffset], v[kFrontOffset + 1], v[kFrontOffset + 2]},
                                            cosA, sinA);
  }
  Context keypoints;
  if (const Context* old = in.findMember("keypoints"); old != nullptr && old->isObject()) {
    keypoints = *old;
  }
  keypoints["points"] = std::move(points);
  keypoints["fitter_type"] = std::string("fda");
  {
    vud::utils::IntervalMeasurer measure(
        profiler, "FDAFitterInference::objectFromPredict constructFdaPoints2Context");
    vud::utils::recognizer_utils::constructFdaPoints2Context(keypoints);
  }
  Context pose;
  pose["yaw"] = static_cast<double>(angles.yaw);
  pose["pitch"] = static_cast<double>(angles.pitch);
  pose["roll"] = static_cast<double>(angles.roll);

  if (!in.isObject() || !in.contains("class")) {
    in["id"] = std::int64_t{0};
    in["class"] = "face";
  }
  in["keypoints"] = std::move(keypoints);
  in["pose"] = std::move(pose);
  in["visibility_score"] = static_cast<double>(faceVisibility);
  if (extra) {
    in["top_direction_to_shape"] = cv::Point3f(angles.a[0], -angles.a[2], angles.a[1]);
    in["front_direction_to_shape"] = cv::Point3f(angles.b[0], -angles.b[2], angles.b[1]);
    Context visibilities({});
    visibilities.reserve(kPoints);
    for (int i = 0; i < kPoints; ++i) {
      visibilities.push_back(1.0f / (std::exp(v[kVisibilityOffset + i]) + 1.0f));
    }
    in["points_visibility"] = std::move(visibilities);
  }
}

}  // namespace fda_fitter_impl


template <typename T>
FDAFitterInference<T>::FDAFitterInference(const Context& config,
                                          std::shared_ptr<vud::inference::ProcessingServer> server,
                                          std::shared_ptr<vud::utils::Profiler> timing)
    : InferenceProviderModule<T>(config, std::move(server), timing,
                                 std::make_shared<MultiInputAdapter>()),
      extraOutput(config.get<bool>("extra_output", false)),
      profiler(std::move(timing)) {
  const std::vector<std::int64_t>& shape = this->server().getInputShapes().at(0);
  if (shape.size() != 4 || shape[static_cast<std::size_t>(channelsDim)] != 1 ||
      shape[static_cast<std::size_t>(sideDim)] <= 0 || shape[3] != shape[2]) {
    throw std::runtime_error(
        "the face point network must take one grey square crop, [b, 1, S, S]");
  }
}

template <typename T>
FDAFitterInference<T>::~FDAFitterInference() {
  this->waitIdle();
}

template <typename T>
void FDAFitterInference<T>::start(Context& work) {
  Context& inputs = work["input"];
  Context& all = work["__result_futures"];
  all = Context({});
  all.reserve(inputs.size());
  try {
    submitFrames(inputs, all);
  } catch (...) {
    // Faces already handed to a piped server still call back into this
    // module: they end before the failure leaves.
    for (const Context& futures : all) {
      for (const Context& future : futures) future.as<fda_fitter_impl::FuturePtr>()->wait();
    }
    throw;
  }
}

template <typename T>
void FDAFitterInference<T>::submitFrames(Context& inputs, Context& all) {
  for (long f = 0; f < static_cast<long>(inputs.size()); ++f) {
    Context& frame = inputs[f];
    auto record = std::make_shared<Context>();
    {
      vud::utils::IntervalMeasurer measure(profiler, "FDAFitterInference::start bsmToCvMat");
      cv::Mat image = vud::data::bsmToCvMat(frame.at("image"), true);
      estimation_detail::checkDepth(image);
      (*record)["image"] = std::move(image);
    }
    const cv::Mat& image = (*record)["image"].as<cv::Mat>();
    if (const Context* objects = frame.findMember("objects"); objects == nullptr || objects->empty()) {
      frame["objects"] = Context({});
      frame["objects"].push_back(Context());
    }
    Context& objects = frame["objects"];
    all.push_back(Context({}));
    Context& futures = all[-1];
    futures.reserve(objects.size());
    for (long j = 0; j < static_cast<long>(objects.size()); ++j) {
      Context& object = objects[j];
      object["shared_data"] = record;
      Context item = std::move(object);
      object.clear();
      if (fda_fitter_impl::degenerate(item, image.cols, image.rows)) {
        std::promise<Context> ready;
        ready.set_value(std::move(item));
        futures.push_back(std::make_shared<std::future<Context>>(ready.get_future()));
        continue;
      }
      futures.push_back(this->server().submitToProcess(*this, std::move(item)));
    }
  }
}

template <typename T>
void FDAFitterInference<T>::waitFinish(Context& work) {
  Context& inputs = work["input"];
  Context& all = work["__result_futures"];
  if (inputs.size() != all.size()) throw std::runtime_error("invalid futures size!");
  // Every face is awaited before the first failure leaves: no server thread
  // may still work for a call that has ended.
  std::exception_ptr failure;
  const auto fail = [&failure](std::exception_ptr e) {
    if (!failure) failure = std::move(e);
  };
  for (long f = 0; f < static_cast<long>(inputs.size()); ++f) {
    Context& objects = inputs[f]["objects"];
    Context& futures = all[f];
    const bool sameCount = objects.size() == futures.size();
    if (!sameCount) fail(std::make_exception_ptr(std::runtime_error("invalid futures size!")));
    for (long j = 0; j < static_cast<long>(futures.size()); ++j) {
      try {
        const fda_fitter_impl::FuturePtr& future = futures[j].as<fda_fitter_impl::FuturePtr>();
        if (!future) throw std::runtime_error("invalid future pointer");
        if (!future->valid()) throw std::runtime_error("invalid future");
        Context value = future->get();
        if (!sameCount) continue;
        if (value.isObject()) value.erase("shared_data");
        objects[j] = std::move(value);
      } catch (...) {
        fail(std::current_exception());
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  work.erase("__result_futures");
}

template <typename T>
void FDAFitterInference<T>::preprocessSingle(Context& in, Context& out) {
  vud::utils::IntervalMeasurer measure(profiler, "FDAFitterInference::preprocessSingle");
  const cv::Mat& image = fda_fitter_impl::frameOf(in);
  const std::vector<std::int64_t>& shape = this->server().getInputShapes().at(0);
  const int side = static_cast<int>(shape.at(static_cast<std::size_t>(sideDim)));
  const int channels = static_cast<int>(shape.at(static_cast<std::size_t>(channelsDim)));
  const fda_fitter_impl::FaceRect r = fda_fitter_impl::faceRect(in, image.cols, image.rows);
  const float k = std::max(r.w, r.h) * fda_fitter_impl::kSeventieth;
  const float c = static_cast<float>(side - 1) / 2;
  const float cosA = std::cos(r.angle), sinA = std::sin(r.angle);
  const float kc = k * cosA, ks = k * sinA;
  const cv::Matx<float, 2, 3> m(kc, -ks, r.cx - c * (kc - ks), ks, kc, r.cy - c * (ks + kc));

  cv::Mat crop;
  {
    vud::utils::IntervalMeasurer warp(profiler, "FDAFitterInference::preprocessSingle cv::warpAffine");
    cv::warpAffine(image, crop, cv::Mat(m), cv::Size(side, side),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  }
  cv::Mat blob;
  {
    vud::utils::IntervalMeasurer planes(profiler,
                                        "FDAFitterInference::preprocessSingle blobFromImage");
    if (crop.channels() == 3) cv::cvtColor(crop, crop, cv::COLOR_RGB2GRAY);
    if (crop.depth() == CV_8U) crop.convertTo(crop, CV_32F, fda_fitter_impl::kByteScale);
    const int sizes[] = {1, channels, side, side};
    blob.create(4, sizes, CV_32F);
    for (int j = 0; j < channels && j < crop.channels(); ++j) {
      cv::Mat plane(side, side, CV_32F, blob.ptr<float>(0, j));
      cv::extractChannel(crop, plane, j);
    }
  }
  out["img_blob"] = std::move(blob);
  out["dst2src"] = m;
  out["initial_rr_cos_a"] = cosA;
  out["initial_rr_sin_a"] = sinA;
}

template <typename T>
const unsigned char* FDAFitterInference<T>::getProcessedDataPtr(Context& out) {
  return out.at("img_blob").as<cv::Mat>().data;
}

template <typename T>
void FDAFitterInference<T>::postprocessSingle(std::shared_ptr<unsigned char> output, Context& in,
                                              Context& out, std::int64_t index) {
  vud::utils::IntervalMeasurer measure(profiler, "FDAFitterInference::postprocessSingle");
  const cv::Mat& image = fda_fitter_impl::frameOf(in);
  const auto& shapes = out.at("output_shapes").as<std::vector<vud::inference::Shape>>();
  const std::int64_t n = shapes.at(0).size() > 1 ? shapes.at(0)[1] : 0;
  if (n < fda_fitter_impl::kValues) {
    throw std::runtime_error("the face point network gives " + std::to_string(n) +
                             " values per face, fewer than " + std::to_string(fda_fitter_impl::kValues));
  }
  const float* values = reinterpret_cast<const float*>(output.get()) + index * n;
  fda_fitter_impl::writeFit(in, values, out.at("dst2src").get<cv::Matx<float, 2, 3>>(), image.cols, image.rows,
           out.at("initial_rr_cos_a").get<float>(), out.at("initial_rr_sin_a").get<float>(),
           extraOutput, profiler);
}

template class FDAFitterInference<FdaFitterModule>;

FdaFitterModule::FdaFitterModule(const Context& config,
                                 std::shared_ptr<vud::inference::ProcessingServer> server,
                                 std::shared_ptr<vud::utils::Profiler> timing)
    : FDAFitterInference<FdaFitterModule>(config, std::move(server), std::move(timing)) {}

FdaFitterModule::~FdaFitterModule() { waitIdle(); }

}  // namespace vud::modules

/*
 * Runs a list of capturers as if they were one. The constructor makes them from the file names in
 * the configuration, and later calls visit them in that order through their C-style entry points.
 * The capturing calls stop at the first useful answer, while resetHistory and setParameter go on
 * through the list. Each entry point reports failure through an apiException pointer, so a call
 * starts with a null one and hands it to raiseError with the wrap code of the cascade's own
 * operation.
 */
#include "capturer/cascade_capturer.h"

#include <opencv2/core.hpp>

#include "api/convert_errors.h"
#include "image/image_t.h"
#include "image/internal_image_buffer.h"
#include "util/overridden_config.h"

namespace deze::facerec {

namespace {

struct Release {
  void operator()(RawSampleImpl* sample) const { apiObject_destructor(sample); }
};
using SamplePtr = std::unique_ptr<RawSampleImpl, Release>;

// The samples a sub-capturer hands over, owned from the moment they arrive.
struct Received {
  std::vector<SamplePtr> samples;

  static void take(void* context, void* const* array, int count) {
    auto& self = *static_cast<Received*>(context);
    // Room is made up front, so emplace_back does not have to reallocate while part of the array
    // is still unowned.
    self.samples.reserve(self.samples.size() + static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
      self.samples.emplace_back(static_cast<RawSampleImpl*>(array[i]));
  }
};

// Every sub-capturer sees the cascade's own image: the raw entries get the
// handle of a buffer over it, not a copy of its pixels.
template <typename Call>
RawSample firstSample(const std::vector<std::unique_ptr<CapturerImpl>>& capturers,
                      const Capturer::ImagePtr& image, uint32_t wrap_code, Call&& call) {
  InternalImageBuffer buffer(image);
  for (const auto& capturer : capturers) {
    apiException* e = nullptr;
    // The sample gets its owner before raiseError can throw, so it is released on that path too.
    const SamplePtr sample(call(*capturer, buffer, &e));
    raiseError(e, wrap_code);
    // Both a null pointer and a sample without an image count as "nothing found" and pass the
    // question on. The returned value is made before `sample` releases its object.
    if (sample && RawSample::cast(*sample).hasImage()) return RawSample::cast(*sample);
  }
  return RawSample();
}

}  // namespace

CascadeCapturer::CascadeCapturer(const OverriddenConfig& config, const std::string& sdk_dir) {
  // The cascade's folder: the engine root without its "../../".
  const std::string folder = sdk_dir.substr(0, sdk_dir.rfind("../../"));
  const cv::FileNode names = config.getNode("cascade");
  for (const cv::FileNode& name : names) {
    // With "/x/conf/facerec/../../" as sdk_dir, `folder` is "/x/conf/facerec/", slash included, so
    // the name is simply appended. If "../../" does not occur, rfind gives npos and substr keeps
    // the whole string.
    const std::string path = folder + static_cast<std::string>(name);
    _capturers.push_back(Capturer::createCapturer(path.c_str(), 0, nullptr, nullptr));
  }
}

CascadeCapturer::~CascadeCapturer() = default;

void CascadeCapturer::resetHistory() {
  for (const auto& capturer : _capturers) {
    apiException* e = nullptr;
    capturer->resetHistory(&e);
    raiseError(e, kResetHistoryWrap);
  }
}

std::vector<RawSample> CascadeCapturer::capture(const ImagePtr& image) {
  InternalImageBuffer buffer(image);
  for (const auto& capturer : _capturers) {
    // A new receiver for each sub-capturer: the answer is one capturer's samples, never a mixture
    // of several.
    Received received;
    apiException* e = nullptr;
    capturer->capture(buffer.handle(), image->cols, image->rows, buffer.format(), false, -1, -1, -1,
                      -1, &received, &Received::take, &e);
    raiseError(e, kCaptureRawWrap);
    if (received.samples.empty()) continue;
    std::vector<RawSample> samples;
    samples.reserve(received.samples.size());
    for (const SamplePtr& sample : received.samples) samples.push_back(RawSample::cast(*sample));
    return samples;
  }
  return {};
}

RawSample CascadeCapturer::manualCapture(const ImagePtr& image, const cv::Point2f& left_eye,
                                         const cv::Point2f& right_eye) {
  return firstSample(_capturers, image, kManualRawEyesWrap,
                     [&](CapturerImpl& capturer, InternalImageBuffer& buffer, apiException** e) {
                       return capturer.manualCapture(
                           buffer.handle(), image->cols, image->rows, buffer.format(), false, -1,
                           -1, -1, -1, left_eye.x, left_eye.y, right_eye.x, right_eye.y, e);
                     });
}

RawSample CascadeCapturer::manualCapture(const ImagePtr& image,
                                         const std::vector<cv::Point3f>& points) {
  std::vector<float> triples;
  triples.reserve(points.size() * 3);
  // Points (1,2,3) and (4,5,6) become 1,2,3,4,5,6. The count passed below is the number of points,
  // 2, not of floats, 6.
  for (const cv::Point3f& p : points) triples.insert(triples.end(), {p.x, p.y, p.z});
  return firstSample(_capturers, image, kManualRawPointsWrap,
                     [&](CapturerImpl& capturer, InternalImageBuffer& buffer, apiException** e) {
                       return capturer.manualCapture(
                           buffer.handle(), image->cols, image->rows, buffer.format(), false, -1,
                           -1, -1, -1, triples.data(), static_cast<int>(points.size()), e);
                     });
}

int CascadeCapturer::getType() const {
  if (_capturers.empty()) return CAPTURER_TYPE_FRONTAL;
  apiException* e = nullptr;
  const int type = _capturers.front()->getType(&e);
  raiseError(e, kGetTypeWrap);
  return type;
}

// Nothing is undone on failure: sub-capturers ahead of the refusing one have already been given
// the value.
void CascadeCapturer::setParameter(const std::string& name, double value) {
  for (const auto& capturer : _capturers) {
    apiException* e = nullptr;
    capturer->setParameter(name.c_str(), value, &e);
    raiseError(e, kSetParameterWrap);
  }
}

}  // namespace deze::facerec

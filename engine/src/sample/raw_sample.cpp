#include "sample/raw_sample.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api/convert_errors.h"
#include "image/image_t.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

using vud::fitter::VudKeyPoints;
using vud::utils::rassert::failHint;
using vud::utils::rassert::failPlain;

namespace {

// Collects the record so that a save that fails half-way writes nothing.
class BufferOStream : public deze::stl_wraps::WrapOStream {
 public:
  void write(const char* data, size_t size) override { bytes.insert(bytes.end(), data, data + size); }
  std::vector<char> bytes;
};

// Zero-fills every read target before the caller's source fills it, so a
// source that delivers less leaves zeros, never stale memory.
class ZeroFirstIStream : public deze::stl_wraps::WrapIStream {
 public:
  explicit ZeroFirstIStream(deze::stl_wraps::WrapIStream& in) : in_(in) {}
  void read(char* data, size_t size) override {
    std::memset(data, 0, size);
    in_.read(data, size);
  }

 private:
  deze::stl_wraps::WrapIStream& in_;
};

constexpr uint32_t kNotFinite = 0x1f6b9e43;
constexpr uint32_t kBeyondPicture = 0x7c2d5a18;
constexpr uint32_t kScaleRange = 0x4a93e6b1;
constexpr uint32_t kOffsetReach = 0xd2586c0f;
constexpr uint32_t kIntRange = 0x36e1f9a4;
constexpr double kIntReach = 1073741824;  // 2^30

const char* const kLoadPrefix = "RorurudAreravo::loadRawSample: ";

// The bounds a loaded sample's values keep on its working picture; see
// RawSample::max_reach_in_diagonals.
class RecordBounds {
 public:
  RecordBounds(int cols, int rows)
      : _cols(cols),
        _rows(rows),
        _reach(RawSample::max_reach_in_diagonals *
               std::hypot(static_cast<double>(cols), static_cast<double>(rows))) {}

  static void finite(double value, const std::string& field) {
    RASSERT_HINT(std::isfinite(value), kNotFinite, kLoadPrefix + field + " is not a finite number",
                 "");
  }
  // A position along the picture's columns (or rows): within the reach of
  // the picture.
  void position(double value, bool along_cols, const std::string& field) const {
    finite(value, field);
    const double length = along_cols ? _cols : _rows;
    RASSERT_HINT(value >= -_reach && value <= length + _reach, kBeyondPicture,
                 kLoadPrefix + field + " lies beyond " + reachText() + " of the picture", "");
  }
  void extent(double value, const std::string& field) const {
    finite(value, field);
    RASSERT_HINT(value <= _reach, kBeyondPicture,
                 kLoadPrefix + field + " is larger than " + reachText() + " of the picture", "");
  }
  // Every position a sample can report on the original image, offset +
  // [-reach, length + reach] / scale, stays within max_original_position.
  void offset(int offset, double scale, bool along_cols, const std::string& field) const {
    const double length = along_cols ? _cols : _rows;
    const double farthest = std::abs(static_cast<double>(offset)) + (length + _reach) / scale;
    RASSERT_HINT(farthest <= RawSample::max_original_position, kOffsetReach,
                 kLoadPrefix + field + " puts the sample beyond 2^29 pixels of the original image",
                 "");
  }

 private:
  static std::string reachText() {
    return std::to_string(static_cast<int>(RawSample::max_reach_in_diagonals)) + " diagonals";
  }

  double _cols;
  double _rows;
  double _reach;
};

void checkPoints(const std::vector<VudKeyPoints::VudPoint>& points, const RecordBounds& bounds,
                 const char* set) {
  for (size_t i = 0; i < points.size(); ++i) {
    const std::string field = std::string(set) + " key point " + std::to_string(i);
    bounds.position(points[i].x, true, field + " x");
    bounds.position(points[i].y, false, field + " y");
    RecordBounds::finite(points[i].z, field + " z");
    RecordBounds::finite(points[i].visibility_score, field + " visibility");
  }
}

}  // namespace

namespace detail {

int checkedInt(double value, const char* what) {
  RASSERT_HINT(value >= -kIntReach && value <= kIntReach, kIntRange,
               std::string(what) + " is beyond 2^30", "");
  return static_cast<int>(value);
}

}  // namespace detail

namespace {

// The samples alive in the process, by handle address.
struct LiveSamples {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, const RawSample*> samples;
};

// Never destroyed: samples in static storage may outlive any static here.
LiveSamples& liveSamples() {
  static auto* live = new LiveSamples;
  return *live;
}

std::uintptr_t handleAddress(const RawSample* sample) {
  return reinterpret_cast<std::uintptr_t>(static_cast<const RawSampleImpl*>(sample));
}

void enlist(const RawSample* sample) {
  LiveSamples& live = liveSamples();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.samples[handleAddress(sample)] = sample;
}

}  // namespace

RawSample::RawSample() { enlist(this); }

// The members are copied by the assignment, so that a new member cannot be
// left out here.
RawSample::RawSample(const RawSample& other) : RawSampleImpl(other) {
  *this = other;
  enlist(this);
}

RawSample::~RawSample() {
  LiveSamples& live = liveSamples();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.samples.erase(handleAddress(this));
}

bool RawSample::copyLive(std::uintptr_t address, RawSample& target) {
  LiveSamples& live = liveSamples();
  std::lock_guard<std::mutex> lock(live.mutex);
  const auto found = live.samples.find(address);
  if (found == live.samples.end()) return false;
  // An assignment: the target is enlisted already, so nothing takes the
  // lock again.
  if (found->second != &target) target = *found->second;
  return true;
}

const RawSample& RawSample::cast(const RawSampleImpl& sample) {
  const auto* ptr2 = dynamic_cast<const RawSample*>(&sample);
  RASSERT_HINT(ptr2, 0x6001ae69, "wrong sample", "");
  return *ptr2;
}

cv::RotatedRect RawSample::getRRectOnOriginal() const {
  cv::RotatedRect r = _rrect;
  r.center.x = static_cast<float>(_image_offset.x + double{_rrect.center.x} / _image_scale);
  r.center.y = static_cast<float>(_image_offset.y + double{_rrect.center.y} / _image_scale);
  r.size.width = static_cast<float>(double{_rrect.size.width} / _image_scale);
  r.size.height = static_cast<float>(double{_rrect.size.height} / _image_scale);
  return r;
}

const VudKeyPoints& RawSample::getKeypoints() const {
  RASSERT_HINT(_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_LEFT_EYE) && _keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_RIGHT_EYE) && !_keypoints.empty(),  // NOLINT
               0x229242c5, "landmarks requested from raw sample without landmarks", "");
  return _keypoints;
}

VudKeyPoints RawSample::mapToOriginal(const VudKeyPoints& set) const {
  std::vector<VudKeyPoints::VudPoint> points = set.getAllPoints();
  for (auto& p : points) {
    p.x = p.x / _image_scale + _image_offset.x;
    p.y = p.y / _image_scale + _image_offset.y;
  }
  VudKeyPoints out = set;
  out.setPoints(points);
  out.assertCorrect();
  return out;
}

VudKeyPoints RawSample::getKeypointsOnOriginal() const { return mapToOriginal(getKeypoints()); }

VudKeyPoints RawSample::getIrisKeypointsOnOriginal() const {
  return mapToOriginal(_iris_keypoints);
}

RawSample::ImagePtr RawSample::getImage() const {
  RASSERT_HINT(_image, 0xf0a62746, "broken sample", "");
  return _image;
}

void RawSample::setOriginalImage(const ImagePtr& image) {
  _original_image = imaget::ImageT::clone(image);
}

std::optional<std::pair<int64_t, int64_t>> RawSample::getOriginalSize() const {
  if (_original_image)
    return std::make_pair(int64_t{_original_image->cols}, int64_t{_original_image->rows});
  return _original_size;
}

void RawSample::encodeImage(const cv::Mat& image, int format, std::vector<uint8_t>& out) {
  RASSERT_HINT(format >= 0 && format < 4, 0xe76f4117,
               "RawSample::encodeImage error: wrong save format. The following formats are "
               "currently supported: 0 - `.jpg`, 1 - `.png`, 2 - `.tif`, 3 - `.bmp`",
               "");
  if (!(!image.empty() && (image.type() == CV_8UC1 || image.type() == CV_8UC3))) {
    failHint("!image.empty() && (image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)) || "
             "image.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3)))",
             "RawSample::encodeImage error: the image must be non-empty and in CV_8UC1 or "
             "CV_8UC3 format",
             "", 0x92e5cd87);
  }
  const std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY, 100, cv::IMWRITE_PNG_COMPRESSION, 9,
                                   cv::IMWRITE_PXM_BINARY, 1};
  out.clear();
  const bool ok = cv::imencode(extensions[format], image, out, params);
  RASSERT_MSG(ok && !out.empty(), 0x85b9bf49, "encode error");
}

std::vector<char> RawSample::record(int format, bool save_without_image,
                                    double space_translation_x, double space_translation_y,
                                    double space_scale) const {
  RASSERT(_image, 0xbc453917);
  RASSERT(save_without_image || space_translation_x == 0, 0x033c491a);
  RASSERT(save_without_image || space_translation_y == 0, 0xe09b4f76);
  RASSERT(save_without_image || space_scale == 1.0, 0xb8e70100);
  RASSERT(_type == SAMPLE_TYPE_FRONTAL || _type == SAMPLE_TYPE_LEFT_PROFILE || _type == SAMPLE_TYPE_RIGHT_PROFILE,  // NOLINT
          0xc2534cba);
  if (_type == SAMPLE_TYPE_FRONTAL) {
    RASSERT_HINT(!_keypoints.empty(), 0x9f8b9fca, "RawSample::save error: no keypoints", "");
    RASSERT(_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_LEFT_EYE), 0xf335fab3);
    RASSERT(_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_RIGHT_EYE), 0x7d785718);
  } else {
    RASSERT_HINT(_keypoints.empty(), 0x0e764b69, "RawSample::save error: no keypoints", "");
  }

  const cv::Mat view = _image->getBGRorGray();
  std::vector<uint8_t> encoded;
  if (!save_without_image) encodeImage(view, format, encoded);

  cv::RotatedRect rrect = _rrect;
  VudKeyPoints main = _keypoints;
  VudKeyPoints iris = _iris_keypoints;
  cv::Point offset = _image_offset;
  double scale = _image_scale;
  if (save_without_image) {
    const cv::RotatedRect on = getRRectOnOriginal();
    rrect.center.x = static_cast<float>((on.center.x + space_translation_x) * space_scale);
    rrect.center.y = static_cast<float>((on.center.y + space_translation_y) * space_scale);
    rrect.size.width = static_cast<float>(on.size.width * space_scale);
    rrect.size.height = static_cast<float>(on.size.height * space_scale);
    const auto move = [&](VudKeyPoints set) {
      for (auto& p : set.points) {
        p.x = (p.x + space_translation_x) * space_scale;
        p.y = (p.y + space_translation_y) * space_scale;
      }
      return set;
    };
    main = move(getKeypointsOnOriginal());
    iris = move(getIrisKeypointsOnOriginal());
    offset = {0, 0};
    scale = 1.0;
  }

  BufferOStream out;
  vud::utils::binaryio::BinarySerializer bs;
  const auto u32 = [&](uint32_t v) { bs.write_uint32_t(out, v); };
  const auto i32 = [&](int32_t v) { bs.write_int32_t(out, v); };
  const auto f32 = [&](float v) { bs.write_float(out, v); };
  const auto f64 = [&](double v) { bs.write_double(out, v); };
  out.bytes.reserve(144 + encoded.size() + 32 * main.points.size() + 28 * iris.points.size());

  u32(begin_save_labels[3]);
  u32(static_cast<uint32_t>(view.type()));
  u32(static_cast<uint32_t>(encoded.size()));
  out.write(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  i32(_id);
  i32(_frame_id);
  i32(_type);
  f32(rrect.center.x);
  f32(rrect.center.y);
  f32(rrect.size.width);
  f32(rrect.size.height);
  f32(rrect.angle);
  f64(_angles.yaw);
  f64(_angles.pitch);
  f64(_angles.roll);
  i32(offset.x);
  i32(offset.y);
  f64(scale);
  u32(static_cast<uint32_t>(main.points.size()));
  for (const auto& p : main.points) {
    i32(p.feature);
    f64(p.x);
    f64(p.y);
    f64(p.z);
    f32(p.visibility_score);
  }
  i32(_keypoints.points_source);
  u32(_keypoints.with_directions ? 1 : 0);
  for (int i = 0; i < 3; ++i) f32(_keypoints.top_direction[i]);
  for (int i = 0; i < 3; ++i) f32(_keypoints.front_direction[i]);
  u32(_keypoints.with_face_visibility ? 1 : 0);
  f32(_keypoints.face_visibility_score);
  u32(_keypoints.with_points_visibility ? 1 : 0);
  i32(_iris_keypoints.points_source);
  u32(static_cast<uint32_t>(iris.points.size()));
  for (const auto& p : iris.points) {
    i32(p.feature);
    f64(p.x);
    f64(p.y);
    f64(p.z);
  }
  u32(end_save_labels[3]);
  return std::move(out.bytes);
}

void RawSample::save(deze::stl_wraps::WrapOStream& binary_stream, int format,
                     bool save_without_image, double space_translation_x,
                     double space_translation_y, double space_scale,
                     apiException** out_exception) const {
  convertErrors(out_exception, 0x2a7e52db, [&] {
    const std::vector<char> bytes =
        record(format, save_without_image, space_translation_x, space_translation_y, space_scale);
    binary_stream.write(bytes.data(), bytes.size());
  });
}

RawSample RawSample::load(deze::stl_wraps::WrapIStream& caller_stream, const ImagePtr& image_in,
                          double space_translation_x, double space_translation_y,
                          double space_scale) {
  if (!image_in) {
    RASSERT(image_in || space_translation_x == 0, 0x9344505b);
    RASSERT(image_in || space_translation_y == 0, 0x5d1742f3);
    RASSERT(image_in || space_scale == 1, 0x85602eb0);
  }
  RawSample sample;
  ZeroFirstIStream binary_stream(caller_stream);
  vud::utils::binaryio::BinarySerializer bs;
  bs.detect_host_float();
  bs.detect_host_double();
  const auto loadUInt = [&](deze::stl_wraps::WrapIStream& in) { return bs.load_uint32_t(in); };
  const auto i32 = [&] { return bs.load_int32_t(binary_stream); };
  const auto f32 = [&] { return bs.load_float(binary_stream); };
  const auto f64 = [&] { return bs.load_double(binary_stream); };
  const auto flag = [&] { return loadUInt(binary_stream) != 0; };

  const uint32_t start = loadUInt(binary_stream);
  int serialization_version = -1;
  for (int v = 0; v < 4; ++v) {
    if (begin_save_labels[v] == start) serialization_version = v;
  }
  RASSERT_MSG(serialization_version >= 0, 0xa72af9a0,
              "RorurudAreravo::loadRawSample: wrong start label");

  const int image_type = static_cast<int>(loadUInt(binary_stream));
  RASSERT(image_type == CV_8UC1 || image_type == CV_8UC3, 0x49835b14);
  const uint32_t image_size = loadUInt(binary_stream);
  if (image_size > 0) {
    RASSERT_HINT(!image_in, 0x38a1f41f,
                 "RorurudAreravo::loadRawSampleWithoutImage error: you are trying to load a sample "
                 "with saved image through loadRawSampleWithoutImage. Use "
                 "RorurudAreravo::loadRawSample for this.",
                 "");
    RASSERT(image_size <= 67108864, 0x00000000);
    std::vector<unsigned char> encoded(image_size);
    binary_stream.read(reinterpret_cast<char*>(encoded.data()), encoded.size());
    sample._image = imaget::ImageT::makeFromEncodedImage(
        encoded.data(), static_cast<int>(encoded.size()), true, "RawSample::load");
    RASSERT(sample._image->getOriginal().type() == image_type, 0x9da997a0);
  } else {
    RASSERT_MSG(image_in, 0x2d9f12a5,
                "RorurudAreravo::loadRawSample error: you are trying to load a sample without "
                "saved image. Use RorurudAreravo::loadRawSampleWithoutImage for this.");
    sample._image = imaget::ImageT::clone(image_in);
    sample._original_image = sample._image;
  }

  sample._id = i32();
  sample._frame_id = serialization_version >= 1 ? i32() : 0;
  sample._type = static_cast<SampleType>(i32());
  RASSERT(sample._type == SAMPLE_TYPE_FRONTAL || sample._type == SAMPLE_TYPE_LEFT_PROFILE || sample._type == SAMPLE_TYPE_RIGHT_PROFILE,  // NOLINT
          0xf986cee7);
  const bool frontal = sample._type == SAMPLE_TYPE_FRONTAL;

  const double cx = f32();
  const double cy = f32();
  const double w = f32();
  const double h = f32();
  const float angle = f32();
  sample._rrect = cv::RotatedRect(
      cv::Point2f(static_cast<float>((cx + space_translation_x) * space_scale),
                  static_cast<float>((cy + space_translation_y) * space_scale)),
      cv::Size2f(static_cast<float>(w * space_scale), static_cast<float>(h * space_scale)), angle);
  RASSERT(sample._rrect.size.width > 0, 0xcf9f1423);
  RASSERT(sample._rrect.size.height > 0, 0x0eed489e);
  const RecordBounds bounds(sample._image->cols, sample._image->rows);
  bounds.position(sample._rrect.center.x, true, "rectangle centre x");
  bounds.position(sample._rrect.center.y, false, "rectangle centre y");
  bounds.extent(sample._rrect.size.width, "rectangle width");
  bounds.extent(sample._rrect.size.height, "rectangle height");
  RecordBounds::finite(sample._rrect.angle, "rectangle angle");

  sample._angles.yaw = f64();
  sample._angles.pitch = f64();
  sample._angles.roll = f64();
  RecordBounds::finite(sample._angles.yaw, "yaw");
  RecordBounds::finite(sample._angles.pitch, "pitch");
  RecordBounds::finite(sample._angles.roll, "roll");
  sample._image_offset.x = i32();
  RASSERT(sample._image_offset.x == 0 || !image_in, 0xed5e45c0);
  sample._image_offset.y = i32();
  RASSERT(sample._image_offset.y == 0 || !image_in, 0xafa24d33);
  sample._image_scale = f64();
  RASSERT(sample._image_scale > 0, 0x8287a3d6);
  RASSERT(sample._image_scale == 1 || !image_in, 0xc805c834);
  RASSERT_HINT(sample._image_scale >= min_image_scale && sample._image_scale <= max_image_scale,
               kScaleRange, std::string(kLoadPrefix) + "image scale outside [1/1024, 1024]", "");
  bounds.offset(sample._image_offset.x, sample._image_scale, true, "image offset x");
  bounds.offset(sample._image_offset.y, sample._image_scale, false, "image offset y");

  const uint32_t keypoints_count = loadUInt(binary_stream);
  if (frontal) RASSERT(keypoints_count > 0, 0xffb3435f);
  RASSERT(keypoints_count < 1000, 0xb35abeab);
  std::vector<VudKeyPoints::VudPoint> points(keypoints_count);
  for (auto& p : points) {
    p.feature = i32();
    p.x = (f64() + space_translation_x) * space_scale;
    p.y = (f64() + space_translation_y) * space_scale;
    if (serialization_version >= 2) p.z = f64();
    if (serialization_version >= 1) p.visibility_score = f32();
  }
  checkPoints(points, bounds, "main");
  VudKeyPoints& kp = sample._keypoints;
  if (serialization_version >= 1) {
    kp.points_source = i32();
    kp.with_directions = flag();
    for (int i = 0; i < 3; ++i) kp.top_direction[i] = f32();
    for (int i = 0; i < 3; ++i) kp.front_direction[i] = f32();
    kp.with_face_visibility = flag();
    kp.face_visibility_score = f32();
    kp.with_points_visibility = flag();
    for (int i = 0; i < 3; ++i) {
      RecordBounds::finite(kp.top_direction[i], "top direction");
      RecordBounds::finite(kp.front_direction[i], "front direction");
    }
    RecordBounds::finite(kp.face_visibility_score, "face visibility");
  } else {
    switch (keypoints_count) {
      case 47: kp.points_source = VudKeyPoints::PS_ESR; break;
      case 31: kp.points_source = VudKeyPoints::PS_LBF29; break;
      case 70: kp.points_source = VudKeyPoints::PS_LBF68; break;
      case 101: kp.points_source = VudKeyPoints::PS_LBF68_29; break;
      case 21: kp.points_source = VudKeyPoints::PS_FDA; break;
      case 470: kp.points_source = VudKeyPoints::PS_MESH; break;
      default: kp.points_source = VudKeyPoints::PS_UNDEFINED; break;
    }
  }
  kp.setPoints(points);
  kp.assertCorrect();
  if (frontal) {
    RASSERT(!sample._keypoints.empty(), 0xe803fe58);
    RASSERT(sample._keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_LEFT_EYE), 0x10397d69);
    RASSERT(sample._keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_RIGHT_EYE), 0x24314bd0);
  } else {
    RASSERT(sample._keypoints.empty(), 0xbe7e7c28);
  }

  if (serialization_version == 3) {
    VudKeyPoints& iris = sample._iris_keypoints;
    iris.points_source = i32();
    const uint32_t iris_keypoints_count = loadUInt(binary_stream);
    RASSERT(iris_keypoints_count == 0 || iris_keypoints_count == 40, 0xbd1a4f8f);
    std::vector<VudKeyPoints::VudPoint> iris_points(iris_keypoints_count);
    for (auto& p : iris_points) {
      p.feature = i32();
      p.x = (f64() + space_translation_x) * space_scale;
      p.y = (f64() + space_translation_y) * space_scale;
      p.z = f64();
    }
    checkPoints(iris_points, bounds, "iris");
    iris.setPoints(iris_points);
    iris.assertCorrect();
  }

  RASSERT_HINT(loadUInt(binary_stream) == RawSample::end_save_labels[serialization_version],
               0x616dad03, "RorurudAreravo::loadRawSample: wrong final label", "");
  return sample;
}

int RawSample::getID(apiException** out_exception) const {
  int result = 0;
  convertErrors(out_exception, 0xa181eb11, [&] { result = _id; });
  return result;
}

int RawSample::getType(apiException** out_exception) const {
  int result = 0;
  convertErrors(out_exception, 0xd5d40bc3, [&] { result = _type; });
  return result;
}

float RawSample::getScore(apiException** out_exception) const {
  float result = 0;
  convertErrors(out_exception, 0x190f2870, [&] { result = _score; });
  return result;
}

float RawSample::getFaceVisibilityScore(apiException** /*out_exception*/) const {
  return _face_visibility_score;
}

int RawSample::getFrameID(apiException** out_exception) const {
  int result = 0;
  convertErrors(out_exception, 0xbd587d1f, [&] { result = _frame_id; });
  return result;
}

bool RawSample::hasOriginalImage(apiException** out_exception) const {
  bool result = false;
  convertErrors(out_exception, 0xf918d17a, [&] { result = static_cast<bool>(_original_image); });
  return result;
}

RawSample* loadRawSample(deze::stl_wraps::WrapIStream& binary_stream,
                         apiException** out_exception) {
  RawSample* result = nullptr;
  convertErrors(out_exception, 0xbaaeef1b,
                [&] { result = new RawSample(RawSample::load(binary_stream, nullptr, 0, 0, 1)); });
  return result;
}

RawSample* loadRawSampleWithoutImage(deze::stl_wraps::WrapIStream& binary_stream, const void* data,
                                     int image_width, int image_height, int format,
                                     bool with_crop, int offset_x, int offset_y, int data_width,
                                     int data_height, double space_translation_x,
                                     double space_translation_y, double space_scale,
                                     apiException** out_exception) {
  RawSample* result = nullptr;
  convertErrors(out_exception, 0x5c6fb21d, [&] {
    const auto image = imaget::ImageT::makeFromIRawImage(
        data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width,
        data_height, true, "RorurudAreravo::loadRawSampleWithoutImage");
    result = new RawSample(RawSample::load(binary_stream, image, space_translation_x,
                                           space_translation_y, space_scale));
  });
  return result;
}

RawSample* loadRawSampleWithoutImage(deze::stl_wraps::WrapIStream& binary_stream,
                                     const unsigned char* data, int data_size,
                                     double space_translation_x, double space_translation_y,
                                     double space_scale, apiException** out_exception) {
  RawSample* result = nullptr;
  convertErrors(out_exception, 0xfd154c6d, [&] {
    const auto image = imaget::ImageT::makeFromEncodedImage(
        data, data_size, true, "RorurudAreravo::loadRawSampleWithoutImage");
    result = new RawSample(RawSample::load(binary_stream, image, space_translation_x,
                                           space_translation_y, space_scale));
  });
  return result;
}

}  // namespace deze::facerec

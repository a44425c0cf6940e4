#include "fitters/cnn_fitter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cnn/binaryio.h"
#include "fitters/fda_params.h"
#include "fitters/mesh_params.h"
#include "image/image_t.h"
#include "vud/modules/model_keys.h"
#include "vud/utils/head_directions.h"
#include "vud/utils/rassert.h"

namespace vud::fitter {

namespace {

using Context = vud::data::context::v2::Context;
using KP = VudKeyPoints;

// The FDA network's 70 outputs: 42 point coordinates, 6 direction
// components, 21 point visibilities, the face visibility.
constexpr int kFdaInputSize = 96;
constexpr int kFdaOutputs = 70;
constexpr int kFdaDirectionsOffset = 42;
constexpr int kFdaVisibilityOffset = 48;
constexpr int kFdaFaceVisibilityOffset = 69;

// Network input from crop bytes.
constexpr float kFdaInputScale = 0.003921569f;   // 1 / 255
constexpr float kMeshInputScale = 0.007843138f;  // 2 / 255, then - 1
// The mesh network's face score is 50 × the probability.
constexpr float kMeshScoreScale = 50.0f;

// Mesh crop without eyes: a larger square, narrowed, centred higher.
constexpr float kMeshWideCrop = 1.5f;
constexpr float kMeshNarrowing = 0.85f;
constexpr float kMeshRaise = 0.9f;
// Mesh crop around a previous mesh.
constexpr float kMeshVisibilityLift = 0.4f;
constexpr float kMeshVisibilityCap = 0.9f;
constexpr float kMeshTurnedAngle = 60.0f;  // degrees
constexpr float kMeshTurnedShare = 0.6666667f;
constexpr float kMeshTurnGrowth = 0.05f;
constexpr float kMeshBoxGrowth = 1.5f;
constexpr float kMeshLipsGrowth = 0.1f;
constexpr float kMeshRowsGrowth = 1.1f;
// Mesh crop around two eyes alone.
constexpr float kMeshEyesCrop = 3.0f;

// Fit by eyes: the square's side per eye distance.
constexpr float kEyesSquare = 2.5f;

constexpr int kWarpFlags = cv::INTER_LINEAR | cv::WARP_INVERSE_MAP;

std::atomic<int64_t> loaded_count{0};

int pointsCountOf(IFitter::FITTER_ID id) {
  if (id == IFitter::FITTER_FDA) return kFdaPointsCount;
  if (id == IFitter::FITTER_MESH) return kMeshPointsCount;
  RASSERT(false, 0x35377c0e);
  return 0;
}

FitterParams buildFdaRecord() {
  FDAParams record;
  record.points_count = kFdaPointsCount;
  record.cnn_input_size = kFdaInputSize;
  record.cnn_input_channels = 1;
  record.cnn_output_channels = kFdaOutputs;
  record.additional_params["cnn_output_directions_offset"] = kFdaDirectionsOffset;
  record.additional_params["cnn_output_points_visiblity_offset"] = kFdaVisibilityOffset;
  record.additional_params["cnn_output_face_visibility_offset"] = kFdaFaceVisibilityOffset;
  record.additional_params["means_count"] = 3;
  record.fill_params();
  return record;
}

// Frozen, so that the copies handed out share its nodes.
FitterParams kept(FitterParams record) {
  record.additional_params.allowSharing();
  return record;
}

// A size check whose text names the expression as the fitter writes it.
void checkSize(uint64_t actual, int expected, const char* expression, uint32_t code) {
  if (actual != static_cast<uint64_t>(expected)) vud::utils::rassert::failPlain(expression, code);
}

cv::Point2f apply(const cv::Matx<float, 2, 3>& m, float u, float v) {
  return {m(0, 0) * u + m(0, 1) * v + m(0, 2), m(1, 0) * u + m(1, 1) * v + m(1, 2)};
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The search's angles, and its last A and B in image axes (x, -z, y).
void anglesOf(const vud::utils::HeadAngles& found, float& yaw, float& pitch, float& roll,
              cv::Point3f& top, cv::Point3f& front) {
  yaw = found.yaw;
  pitch = found.pitch;
  roll = found.roll;
  top = cv::Point3f(found.a[0], -found.a[2], found.a[1]);
  front = cv::Point3f(found.b[0], -found.b[2], found.b[1]);
}

// A pose hint's share of the crop growth around a previous mesh.
float turnShare(float radians) {
  const float degrees = radians * static_cast<float>(180.0 / CV_PI);
  return degrees >= kMeshTurnedAngle ? kMeshTurnedShare : std::abs(degrees / 90.0f);
}

std::vector<cv::Point3f> flat(const std::vector<cv::Point2f>& points) {
  std::vector<cv::Point3f> out;
  out.reserve(points.size());
  for (const cv::Point2f& p : points) out.emplace_back(p.x, p.y, 0.0f);
  return out;
}

}  // namespace

int64_t CNNFitter::loaded_networks() { return loaded_count.load(); }

// --- Shape -------------------------------------------------------------------

CNNFitter::Shape::Shape(const cv::RotatedRect& rr_, std::vector<cv::Point3f> points_,
                        const Pose& pose_, std::vector<float> points_visibility_,
                        float face_visibility_score_, const cv::Vec3f& top_direction_,
                        const cv::Vec3f& front_direction_, FITTER_ID id_)
    : rr(rr_),
      points(std::move(points_)),
      pose(pose_),
      points_visibility(std::move(points_visibility_)),
      face_visibility_score(face_visibility_score_),
      top_direction(top_direction_),
      front_direction(front_direction_),
      id(id_) {
  // The counts alone, without building the record.
  const struct { size_t points_count; } fitter_params{static_cast<size_t>(pointsCountOf(id))};
  RASSERT(points.size() == fitter_params.points_count, 0x732db8d7);
  RASSERT(points_visibility.size() == fitter_params.points_count, 0x1b789e5a);
}

CNNFitter::Shape::Shape(const cv::RotatedRect& rr_, const std::vector<cv::Point2f>& points_,
                        const Pose& pose_, std::vector<float> points_visibility_,
                        float face_visibility_score_, const cv::Vec3f& top_direction_,
                        const cv::Vec3f& front_direction_, FITTER_ID id_)
    : Shape(rr_, flat(points_), pose_, std::move(points_visibility_), face_visibility_score_,
            top_direction_, front_direction_, id_) {}

VudKeyPoints CNNFitter::Shape::getKeyPoints() const {
  VudKeyPoints kp;
  if (id == FITTER_FDA) {
    kp = constructFdaKeyPoints(getPoints(), points_visibility);
    kp.with_directions = true;
    kp.top_direction = top_direction;
    kp.front_direction = front_direction;
  } else if (id == FITTER_MESH) {
    kp = constructMeshKeyPoints(points, points_visibility);
    kp.with_directions = false;
  } else {
    RASSERT(false, 0x23d8355d);
  }
  kp.with_face_visibility = true;
  kp.face_visibility_score = face_visibility_score;
  kp.with_points_visibility = true;
  return kp;
}

std::vector<cv::Point2f> CNNFitter::Shape::getPoints() const {
  std::vector<cv::Point2f> out;
  out.reserve(points.size());
  for (const cv::Point3f& p : points) out.emplace_back(p.x, p.y);
  return out;
}

void CNNFitter::Shape::getEyes(cv::Point2f& left, cv::Point2f& right) const {
  if (id != FITTER_FDA) RASSERT(false, 0xaf0b8339);
  left = cv::Point2f(points[7].x, points[7].y);
  right = cv::Point2f(points[10].x, points[10].y);
}

// --- Loading -------------------------------------------------------------------

std::shared_ptr<vud::cnn::Module> loadKeyedFitterNetwork(int id, const std::string& path,
                                                         const vud::cnn::LoadCNNParams& params,
                                                         uint32_t open_code) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  RASSERT_FILE(file.is_open() && file.good(), open_code, path, "");
  const std::string block = "landmark_fitter[" + std::to_string(id) + "]";
  const unsigned char* key = vud::modules::model_keys::findBlock(block);
  if (key == nullptr) {
    throw vud::utils::rassert::Error(
        open_code, "Assertion 'key block' failed (no model key block '" + block +
                       "' is loaded ) Error code: " + vud::utils::rassert::codeText(open_code) +
                       ".");
  }
  vud::utils::binaryio::bifstream stream(file, vud::modules::model_keys::kBlockSize, key);
  try {
    return vud::cnn::loadCNN(stream, params);
  } catch (...) {
    vud::cnn::rethrowNamingModelFile(path);
  }
}

std::shared_ptr<vud::cnn::Module> CNNFitter::load_fitter_cnn(const FitterCnnLoadParams& params) {
  const int id = params.id;
  RASSERT(id >= 0, 0xaa017b42);
  RASSERT(id < int(FITTER_IDS_COUNT), 0xadcc96bc);
  vud::cnn::LoadCNNParams load_params;
  load_params.allow_fast_convolution = !params.load_flag;
  const std::shared_ptr<vud::cnn::Module> result =
      loadKeyedFitterNetwork(id, params.path, load_params, 0x957d9994);
  RASSERT(result->mini_hash() == fitter_id_2_cnn_minihash[id], 0x0b74444b);
  ++loaded_count;
  return result;
}

FitterParams CNNFitter::get_fitter_params(FITTER_ID id) {
  if (id == FITTER_FDA) {
    static const FitterParams record = kept(buildFdaRecord());
    return record;
  }
  if (id == FITTER_MESH) {
    static const FitterParams record = kept(MeshParams());
    return record;
  }
  RASSERT(false, 0x35377c0e);
  return {};
}

CNNFitter::CNNFitter(FITTER_ID id_, const std::string& path, bool use_mobile_gpu_, bool load_flag)
    : id(id_),
      use_mobile_gpu(use_mobile_gpu_),
      cache_user(FitterCnnLoadParams{id_, path, load_flag}),
      the_cnn(cache_user.get()),
      fitter_params(get_fitter_params(id_)) {
  checkSize(the_cnn.input_size().rows, fitter_params.cnn_input_size,
            "the_cnn.input_size().rows == fitter_params.cnn_input_size", 0x98ec165d);
  checkSize(the_cnn.input_size().cols, fitter_params.cnn_input_size,
            "the_cnn.input_size().cols == fitter_params.cnn_input_size", 0xc9ae0657);
  checkSize(the_cnn.input_size().channels, fitter_params.cnn_input_channels,
            "the_cnn.input_size().channels == fitter_params.cnn_input_channels", 0x394d7df1);
  RASSERT(the_cnn.output_size().rows == 1, 0xc3f04434);
  RASSERT(the_cnn.output_size().cols == 1, 0x9fe6446d);
  checkSize(the_cnn.output_size().channels, fitter_params.cnn_output_channels,
            "the_cnn.output_size().channels == fitter_params.cnn_output_channels", 0xc62b0b52);
}

// --- Fitting -------------------------------------------------------------------

IFitter::ShapePtr CNNFitter::fit(const ImagePtr& image, float /*scale*/,
                                 const cv::RotatedRect& rect) const {
  return fit_impl(image, rect, VudKeyPoints(), IShape::Pose());
}

IFitter::ShapePtr CNNFitter::fit(const ImagePtr& image, float /*scale*/,
                                 const cv::RotatedRect& rect, VudKeyPoints key_points) const {
  return fit_impl(image, rect, key_points, IShape::Pose());
}

IFitter::ShapePtr CNNFitter::fit(const ImagePtr& image, float scale, const cv::Point2f& left_eye,
                                 const cv::Point2f& right_eye) const {
  const cv::Point2f d = right_eye - left_eye;
  const float side = kEyesSquare * static_cast<float>(cv::norm(d));
  const cv::RotatedRect rect(
      cv::Point2f((left_eye.x + right_eye.x - d.y) / 2, (left_eye.y + right_eye.y + d.x) / 2),
      cv::Size2f(side, side), static_cast<float>(std::atan2(d.y, d.x) * 180.0 / CV_PI));
  return fit(image, scale, rect);
}

IFitter::ShapePtr CNNFitter::getMeanShape() const {
  std::vector<cv::Point2f> points;
  if (id == FITTER_FDA) {
    for (const auto& means : fitter_params.additional_params.at("mean_points").get<MeanPoints>())
      points.push_back(means.at(0));
  } else if (id == FITTER_MESH) {
    points.assign(static_cast<size_t>(fitter_params.points_count), cv::Point2f());
  } else {
    RASSERT(false, 0x94ad455c);
  }
  const float centre = static_cast<float>(fitter_params.cnn_input_size - 1) / 2;
  const cv::RotatedRect rect(cv::Point2f(centre, centre),
                             cv::Size2f(fitter_params.input_rr_size, fitter_params.input_rr_size),
                             0.0f);
  return std::make_shared<Shape>(rect, points, IShape::Pose(),
                                 std::vector<float>(points.size(), 1.0f), 1.0f, cv::Vec3f(0, -1, 0),
                                 cv::Vec3f(0, 0, -1), id);
}

CNNFitter::CropMatrix CNNFitter::cropMatrix(const cv::RotatedRect& rr, const VudKeyPoints& kp,
                                            const IShape::Pose& pose) const {
  const float input_rr_size = fitter_params.input_rr_size;
  RASSERT(input_rr_size > 0, 0xba0f6cd9);
  float s = std::max(rr.size.width, rr.size.height);
  float cx = rr.center.x;
  float cy = rr.center.y;
  const auto theta = static_cast<float>(rr.angle * CV_PI / 180.0);
  const float hc = static_cast<float>(the_cnn.input_size().cols - 1) / 2;
  float hr = static_cast<float>(the_cnn.input_size().rows - 1) / 2;
  float t = 1.0f;

  if (id == FITTER_MESH) {
    const bool eyes =
        !kp.empty() && kp.isAvailable(KP::FF_LEFT_EYE) && kp.isAvailable(KP::FF_RIGHT_EYE);
    if (!eyes) {
      s *= kMeshWideCrop;
      t = kMeshNarrowing;
      cy *= kMeshRaise;
    } else if (kp.points.size() == static_cast<size_t>(kMeshPointsCount)) {
      // Around the previous mesh, grown with the head's turn and the lips'
      // opening, weighted by how sure that mesh was.
      const float v =
          kp.with_face_visibility
              ? std::min(kp.face_visibility_score + kMeshVisibilityLift, kMeshVisibilityCap)
              : 0.0f;
      const float lips =
          static_cast<float>(cv::norm(cv::Point2d(kp.points[13]) - cv::Point2d(kp.points[14])));
      std::vector<cv::Point2f> all;
      all.reserve(kp.points.size());
      for (const auto& p : kp.points) all.push_back(p);
      const cv::Rect box = cv::boundingRect(all);
      const float k =
          (turnShare(pose.yaw) + turnShare(pose.pitch)) * kMeshTurnGrowth + kMeshBoxGrowth;
      const int w = static_cast<int>(static_cast<float>(box.width) * k);
      const int h = static_cast<int>(
          static_cast<float>(static_cast<int>(static_cast<float>(box.height) * k)) +
          kMeshLipsGrowth * lips);
      const int x =
          static_cast<int>(static_cast<float>(box.x) - static_cast<float>(w - box.width) * 0.5f);
      const int y =
          static_cast<int>(static_cast<float>(box.y) - static_cast<float>(h - box.height) * 0.5f);
      s = (1 - v) * s + v * static_cast<float>(std::max(w, h));
      cx = (1 - v) * cx + v * static_cast<float>(x + w / 2);
      cy = (1 - v) * cy + v * static_cast<float>(y + h / 2);
      t = 1.0f;
      hr *= kMeshRowsGrowth;
    } else {
      RASSERT_MSG(!kp.isAvailable(KP::FF_CHIN), 0x7a9ea39e, "Needs verification");
      const float eye_distance =
          static_cast<float>(cv::norm(kp[KP::FF_RIGHT_EYE] - kp[KP::FF_LEFT_EYE]));
      s = std::max(kMeshEyesCrop * eye_distance, kMeshWideCrop * s);
      t = kMeshNarrowing;
    }
  }

  const float q = s / input_rr_size;
  const float c = std::cos(theta);
  const float sn = std::sin(theta);
  return CropMatrix(t * q * c, -q * sn, cx - t * q * c * hc + q * sn * hr,  //
                    t * q * sn, q * c, cy - t * q * sn * hc - q * c * hr);
}

std::shared_ptr<CNNFitter::Shape> CNNFitter::fit_impl(const ImagePtr& image,
                                                      const cv::RotatedRect& rr,
                                                      const VudKeyPoints& key_points,
                                                      const IShape::Pose& pose) const {
  RASSERT(image, 0x384c47d2);
  const CropMatrix m = cropMatrix(rr, key_points, pose);
  const int input_rows = static_cast<int>(the_cnn.input_size().rows);
  const int input_cols = static_cast<int>(the_cnn.input_size().cols);
  const bool fda = id == FITTER_FDA;
  const imaget::ImageT::Ptr crop = imaget::ImageT::warpAffine(
      false, image, m, cv::Size(input_cols, input_rows), use_mobile_gpu, kWarpFlags,
      fda ? cv::BORDER_CONSTANT : cv::BORDER_REPLICATE, cv::Scalar(0));

  cv::Mat cv_input;
  if (fda) {
    cv_input = crop->getGray();
    RASSERT(cv_input.type() == CV_8UC1, 0x5fda514c);
  } else {
    const cv::Mat bgr_or_gray = crop->getBGRorGray();
    cv::cvtColor(bgr_or_gray, cv_input,
                 bgr_or_gray.channels() == 1 ? cv::COLOR_GRAY2RGB : cv::COLOR_BGR2RGB);
    RASSERT(cv_input.type() == CV_8UC3, 0x5aac97bf);
  }
  RASSERT(cv_input.isContinuous(), 0xf0f380a8);
  RASSERT(cv_input.rows == input_rows, 0xe24f4c13);
  RASSERT(cv_input.cols == input_cols, 0x8b803f40);

  vud::cnn::Data input;
  input.resize(the_cnn.input_size(), nullptr);
  const uint64_t count = the_cnn.input_size().total();
  const unsigned char* bytes = cv_input.ptr<unsigned char>();
  float* values = input.ptr();
  if (fda) {
    for (uint64_t i = 0; i < count; ++i) values[i] = bytes[i] * kFdaInputScale;
  } else {
    for (uint64_t i = 0; i < count; ++i) values[i] = bytes[i] * kMeshInputScale - 1.0f;
  }
  vud::cnn::Data output;
  the_cnn.forward(input, output, nullptr);

  const auto theta = static_cast<float>(rr.angle * CV_PI / 180.0);
  return fda ? decodeFda(rr, output, m, theta) : decodeMesh(rr, output, m);
}

std::shared_ptr<CNNFitter::Shape> CNNFitter::decodeFda(const cv::RotatedRect& rr,
                                                       const vud::cnn::Data& output,
                                                       const CropMatrix& m, float theta) const {
  RASSERT(output.size().rows == 1, 0xaaf495b3);
  RASSERT(output.size().cols == 1, 0xc9de6a63);
  checkSize(output.size().channels, fitter_params.cnn_output_channels,
            "output.size().channels == fitter_params.cnn_output_channels", 0xa6ad4786);
  const Context& params = fitter_params.additional_params;
  const int cnn_output_points_visiblity_offset =
      params.get<int>("cnn_output_points_visiblity_offset", -1);
  RASSERT(cnn_output_points_visiblity_offset > 0, 0x610b77f3);
  const int cnn_output_face_visibility_offset =
      params.at("cnn_output_face_visibility_offset").get<int>();
  RASSERT(cnn_output_face_visibility_offset > 0, 0xdc691356);
  const float* out = output.ptr();

  const auto n = static_cast<size_t>(fitter_params.points_count);
  std::vector<cv::Point2f> points(n);
  std::vector<float> visibility(n);
  cv::Point2f sum(0, 0);
  for (size_t i = 0; i < n; ++i) {
    points[i] = apply(m, out[2 * i], out[2 * i + 1]);
    visibility[i] = sigmoid(out[static_cast<size_t>(cnn_output_points_visiblity_offset) + i]);
    sum += points[i];
  }
  const float face_visibility = sigmoid(out[cnn_output_face_visibility_offset]);

  const int cnn_output_directions_offset = params.get<int>("cnn_output_directions_offset", -1);
  RASSERT(cnn_output_directions_offset > 0, 0xcf169194);
  const float* a = out + cnn_output_directions_offset;
  const float* b = a + 3;
  IShape::Pose pose;
  cv::Point3f top, front;
  anglesOf(vud::utils::searchHeadAngles({a[0], a[1], a[2]}, {b[0], b[1], b[2]}, std::cos(theta),
                                        std::sin(theta)),
           pose.yaw, pose.pitch, pose.roll, top, front);
  pose.x = sum.x / static_cast<float>(n);
  pose.y = sum.y / static_cast<float>(n);
  return std::make_shared<Shape>(rr, points, pose, std::move(visibility), face_visibility,
                                 cv::Vec3f(top), cv::Vec3f(front), FITTER_FDA);
}

std::shared_ptr<CNNFitter::Shape> CNNFitter::decodeMesh(const cv::RotatedRect& rr,
                                                        const vud::cnn::Data& output,
                                                        const CropMatrix& m) const {
  const float* out = output.ptr();
  const Context& params = fitter_params.additional_params;
  const float score = std::clamp(
      out[params.at("cnn_output_score_offset").get<int>()] / kMeshScoreScale, 0.0f, 1.0f);
  cv::Point3f right(0, 0, 0), left(0, 0, 0);
  cnnfitterutil::compute_mean_point(params.at("right_eye_indexes").as<std::vector<int>>(), out,
                                    right);
  cnnfitterutil::compute_mean_point(params.at("left_eye_indexes").as<std::vector<int>>(), out,
                                    left);

  const auto n = static_cast<size_t>(fitter_params.points_count);
  std::vector<cv::Point3f> points(n);
  for (size_t i = 0; i + 2 < n; ++i) {
    const cv::Point2f p = apply(m, out[3 * i], out[3 * i + 1]);
    points[i] = cv::Point3f(p.x, p.y, out[3 * i + 2]);
  }
  const cv::Point2f l = apply(m, left.x, left.y);
  const cv::Point2f r = apply(m, right.x, right.y);
  points[n - 2] = cv::Point3f(l.x, l.y, left.z);
  points[n - 1] = cv::Point3f(r.x, r.y, right.z);

  IShape::Pose pose;
  pose.roll = static_cast<float>(
      std::atan((static_cast<double>(r.y) - l.y) / (static_cast<double>(r.x) - l.x + 0.000001)));
  // The face plane's normal through the chin-to-forehead line and two
  // points beside it.
  cv::Point3f centre(0, 0, 0), normal;
  cnnfitterutil::compute_mean_point({0, 199}, points, centre);
  cnnfitterutil::crossProduct(points[108] - centre, points[337] - centre, normal);
  pose.yaw = -std::atan(normal.x / normal.z);
  pose.pitch = std::atan(normal.y / normal.z);
  return std::make_shared<Shape>(rr, std::move(points), pose, std::vector<float>(n, score), score,
                                 cv::Vec3f(0, 0, 0), cv::Vec3f(0, 0, 0), FITTER_MESH);
}

void CNNFitter::directions2angles(const cv::Point3f& top, const cv::Point3f& front, float& yaw,
                                  float& pitch, float& roll, cv::Point3f& top_out,
                                  cv::Point3f& front_out) {
  anglesOf(
      vud::utils::searchHeadAngles({top.x, top.y, top.z}, {front.x, front.y, front.z}, 1.0f, 0.0f),
      yaw, pitch, roll, top_out, front_out);
}

namespace cnnfitterutil {

void compute_mean_point(const std::vector<int>& indexes, const float* values, cv::Point3f& out) {
  for (const int i : indexes) {
    const float* p = values + 3 * static_cast<ptrdiff_t>(i);
    out += cv::Point3f(p[0], p[1], p[2]);
  }
  out /= static_cast<float>(indexes.size());
}

void compute_mean_point(const std::vector<int>& indexes, const std::vector<cv::Point3f>& values,
                        cv::Point3f& out) {
  for (const int i : indexes) out += values.at(static_cast<size_t>(i));
  out /= static_cast<float>(indexes.size());
}

void crossProduct(const cv::Point3f& a, const cv::Point3f& b, cv::Point3f& out) {
  out = a.cross(b);
}

}  // namespace cnnfitterutil

}  // namespace vud::fitter

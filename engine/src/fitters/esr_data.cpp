#include "fitters/esr_data.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <opencv2/core.hpp>

namespace vud::fitter::esr {

namespace random_func {

uint32_t RandomFunc::next() {
  z = 36969u * (z & 65535u) + (z >> 16);
  w = 18000u * (w & 65535u) + (w >> 16);
  jsr ^= jsr << 17;
  jsr ^= jsr >> 13;
  jsr ^= jsr << 5;
  jcong = 69069u * jcong + 1234567u;
  return (((z << 16) + w) ^ jcong) + jsr;
}

}  // namespace random_func

namespace compute_fern {

namespace {

float sample(const float* shape, const cv::Mat& image, const FPoint& feature,
             random_func::RandomFunc& random) {
  const float* p1 = shape + 3 * feature.landmark1;
  const float* p2 = shape + 3 * feature.landmark2;
  const float dx = p2[0] - p1[0];
  const float dy = p2[1] - p1[1];
  const float x = p1[0] + feature.u * dx + feature.v * dy;
  const float y = p1[1] + feature.u * dy - feature.v * dx;
  // Tested on the float so that NaN and out-of-int-range positions never
  // reach a conversion; for in-range positions this is the same as testing
  // the truncated position, including the blend for -1 < x < 0.
  if (!(x > -1 && y > -1 && x < static_cast<float>(image.cols - 1) &&
        y < static_cast<float>(image.rows - 1))) {
    return static_cast<float>(random.next() & 255u);
  }
  const int ix = static_cast<int>(x);
  const int iy = static_cast<int>(y);
  const float fx = x - static_cast<float>(ix);
  const float fy = y - static_cast<float>(iy);
  const uint8_t* row0 = image.ptr<uint8_t>(iy) + ix;
  const uint8_t* row1 = image.ptr<uint8_t>(iy + 1) + ix;
  return (1 - fy) * ((1 - fx) * row0[0] + fx * row0[1]) + fy * ((1 - fx) * row1[0] + fx * row1[1]);
}

}  // namespace

int ComputeFern(const cv::Mat& shape, const cv::Mat& image, const int* tests,
                const std::vector<FPoint>& features, int D, random_func::RandomFunc& random) {
  const float* s = shape.ptr<float>();
  int bin = 0;
  for (int l = 0; l < D; ++l) {
    const int* test = tests + 3 * l;
    const float a = sample(s, image, features[static_cast<size_t>(test[0])], random);
    const float b = sample(s, image, features[static_cast<size_t>(test[1])], random);
    if (a - b - static_cast<float>(test[2]) > 0) bin |= 1 << l;
  }
  return bin;
}

}  // namespace compute_fern

namespace {

constexpr int kDepthLimit = 31;
// The fit's crop side is this many face sizes, truncated to int. A side
// above the limit would make every fit allocate its square (and a model
// trained on such faces does not exist).
constexpr double kCropPerFace = 1.6;
constexpr double kMaxCropSide = 4096;
// What one fit may cost, counted in landmark, region, group and fern-test
// steps (see fitSteps); the committed test models take under 10^6.
constexpr double kMaxFitSteps = 1e8;

bool littleEndianHost() {
  const uint32_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

uint32_t littleEndian(const uint8_t b[4]) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A file refused by a screen or an index check; its text follows "IO
// Exception: ".
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string num(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Reads 32-bit little-endian fields, knowing how many bytes are left.
class Reader {
 public:
  Reader(std::istream& in, std::streamoff size) : _in(in), _left(static_cast<double>(size)) {}

  int32_t i32() {
    uint8_t b[4];
    bytes(b, 4);
    return static_cast<int32_t>(littleEndian(b));
  }
  float f32() {
    const int32_t bits = i32();
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
  }
  void floats(float* out, size_t count) {
    bytes(reinterpret_cast<uint8_t*>(out), static_cast<std::streamsize>(4 * count));
    if (littleEndianHost()) return;
    for (size_t i = 0; i < count; ++i) {
      uint8_t b[4];
      std::memcpy(b, &out[i], 4);
      const uint32_t bits = littleEndian(b);
      std::memcpy(&out[i], &bits, 4);
    }
  }

  // A count must not be negative, and `bytes_each` per item must fit in
  // what is left of the file, before anything is allocated for it.
  void screen(const char* name, int32_t count, double bytes_each) const {
    const std::string what = std::string(name) + " = " + std::to_string(count);
    if (count < 0) throw Refused(what + " is below 0");
    fits(what + " needs", bytes_each * count);
  }
  void fits(const std::string& what, double need) const {
    if (need > _left) {
      throw Refused(what + " " + num(need) + " bytes, past the end of the file (" + num(_left) +
                    " left)");
    }
  }

 private:
  void bytes(uint8_t* out, std::streamsize count) {
    _in.read(reinterpret_cast<char*>(out), count);
    _left -= static_cast<double>(count);
  }

  std::istream& _in;
  double _left;
};

class Writer {
 public:
  explicit Writer(std::ostream& out) : _out(out) {}
  void i32(int32_t value) {
    const auto u = static_cast<uint32_t>(value);
    const char b[4] = {char(u & 255u), char(u >> 8 & 255u), char(u >> 16 & 255u),
                       char(u >> 24 & 255u)};
    _out.write(b, 4);
  }
  void f32(float value) {
    int32_t bits;
    std::memcpy(&bits, &value, 4);
    i32(bits);
  }
  void floats(const float* values, size_t count) {
    for (size_t i = 0; i < count; ++i) f32(values[i]);
  }

 private:
  std::ostream& _out;
};

size_t binCount(int D) { return D > 0 ? size_t{1} << D : 1; }

std::string at(const std::string& name, size_t i) { return name + "[" + std::to_string(i) + "]"; }

// "label = value is not below limit_name limit", or below 0.
void checkIndex(const std::string& label, int value, const char* limit_name, int limit,
                const std::string& where = "") {
  if (value >= 0 && value < limit) return;
  const std::string text = label + " = " + std::to_string(value);
  if (value < 0) throw Refused(text + " is below 0" + where);
  throw Refused(text + " is not below " + limit_name + " " + std::to_string(limit) + where);
}

// The index invariants the fit relies on.
void checkModel(const ESRData& m) {
  if (!(std::isfinite(m.face_size) && m.face_size > 0)) {
    throw Refused("face_size = " + num(m.face_size) + " is not finite and above 0");
  }
  if (kCropPerFace * m.face_size > kMaxCropSide) {
    throw Refused("face_size = " + num(m.face_size) + " makes a crop side beyond " +
                  num(kMaxCropSide) + " pixels: " + num(kCropPerFace * m.face_size));
  }
  if (m.landmark_count > 0 && m.region_count <= 0) {
    throw Refused("region_count = " + std::to_string(m.region_count) +
                  " is not above 0 while landmark_count = " + std::to_string(m.landmark_count));
  }
  for (size_t i = 0; i < m.landmark_regions.size(); ++i) {
    checkIndex(at("landmark_regions", i), m.landmark_regions[i], "region_count", m.region_count);
  }
  for (size_t t = 0; t < m.features.size(); ++t) {
    const std::string where = " in stage " + std::to_string(t);
    const auto& features = m.features[t];
    const int P = static_cast<int>(features.size());
    for (size_t j = 0; j < features.size(); ++j) {
      checkIndex(at("features", j) + ".landmark1", features[j].landmark1, "landmark_count",
                 m.landmark_count, where);
      checkIndex(at("features", j) + ".landmark2", features[j].landmark2, "landmark_count",
                 m.landmark_count, where);
    }
    for (size_t k = 0; k < m.fern_regions[t].size(); ++k) {
      checkIndex(at("fern_regions", k), m.fern_regions[t][k], "region_count", m.region_count,
                 where);
      const auto& tests = m.fern_tests[t][k];
      for (size_t i = 0; i < tests.size(); ++i) {
        if (i % 3 == 2) continue;  // the threshold
        checkIndex(at(at("fern_tests", k), i), tests[i], "feature_count", P, where);
      }
    }
  }
  for (size_t i = 0; i < m.model_landmarks.size(); ++i) {
    checkIndex(at("model_landmarks", i), m.model_landmarks[i], "landmark_count", m.landmark_count);
  }
}

// Stages, groups and ferns exist together or not at all: a count of 0
// makes the file's size bound none of the others, and the fit would loop
// over empty groups or stages.
void checkCascadeCounts(int32_t T, int32_t G, int32_t C) {
  const std::pair<const char*, int32_t> counts[] = {
      {"stage_count", T}, {"group_count", G}, {"ferns_per_group", C}};
  if ((T == 0) == (G == 0) && (G == 0) == (C == 0)) return;
  for (const auto& [name, value] : counts) {
    if (value != 0) continue;
    std::string others;
    for (const auto& [other, other_value] : counts) {
      if (other_value == 0) continue;
      others +=
          std::string(others.empty() ? "" : " and ") + other + " = " + std::to_string(other_value);
    }
    throw Refused(std::string(name) + " = 0 while " + others + " are not");
  }
}

// The steps of one fit: per stage the visibility of every landmark and
// region and every group, and per fern its tests' two samples and the
// move of every landmark.
double fitSteps(int32_t T, int32_t G, int32_t C, int32_t D, int32_t L, int32_t R) {
  return double(T) * (double(L) + R + G + double(G) * C * (2.0 * D + 3.0 * L));
}

}  // namespace

void ESRData::Init(int T, int G, int C, int D, int L, int R) {
  stage_count = T;
  group_count = G;
  ferns_per_group = C;
  fern_depth = D;
  landmark_count = L;
  region_count = R;
  mean_shape = cv::Mat::zeros(3 * L, 1, CV_32F);
  landmark_regions.assign(static_cast<size_t>(L), 0);
  region_weights.assign(static_cast<size_t>(R), 0.0f);
  const auto ferns = static_cast<size_t>(G) * static_cast<size_t>(C);
  features.assign(static_cast<size_t>(T), {});
  fern_regions.assign(static_cast<size_t>(T), std::vector<int>(ferns, 0));
  fern_tests.assign(static_cast<size_t>(T),
                    std::vector<std::vector<int>>(ferns, std::vector<int>(3 * size_t(D), 0)));
  fern_outputs.assign(static_cast<size_t>(T), {});
  for (auto& stage : fern_outputs) {
    stage.resize(ferns);
    for (auto& fern : stage) {
      fern.resize(binCount(D));
      for (cv::Mat& output : fern) output.create(3 * L, 1, CV_32F);
    }
  }
}

int ESRData::Load(const std::string& path) {
  try {
    std::ifstream in;
    in.exceptions(std::ios::failbit | std::ios::badbit);
    in.open(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    Reader r(in, size);

    const int32_t T = r.i32();
    const int32_t G = r.i32();
    const int32_t C = r.i32();
    const int32_t D = r.i32();
    const int32_t L = r.i32();
    const int32_t R = r.i32();
    const float s = r.f32();
    // Screen the counts: what one fern, one stage and the whole model
    // occupy in the file at the least (no features, no model points).
    r.screen("fern_depth", D, 0);
    if (D >= kDepthLimit) {
      throw Refused("fern_depth = " + std::to_string(D) + " is not below " +
                    std::to_string(kDepthLimit));
    }
    r.screen("landmark_count", L, 16);
    r.screen("region_count", R, 4);
    // Without landmarks the outputs take no bytes, so the file cannot bound
    // their 2^D matrices; no feature can exist for a test then either.
    if (L == 0 && D > 0 && T > 0 && G > 0 && C > 0) {
      throw Refused("fern_depth = " + std::to_string(D) +
                    " needs features, which landmark_count = 0 does not allow");
    }
    // An empty shape has no type the fit could move.
    if (L == 0) throw Refused("landmark_count = 0 leaves nothing to fit");
    const double fern_bytes = 4 + 12.0 * D + 12.0 * L * std::ldexp(1.0, D);
    r.screen("stage_count", T, 4);
    r.screen("group_count", G, double(T) * C * fern_bytes);
    r.screen("ferns_per_group", C, double(T) * G * fern_bytes);
    checkCascadeCounts(T, G, C);
    r.fits("the header's counts need",
           16.0 * L + 4.0 * R + double(T) * (4 + double(G) * C * fern_bytes) + 8);
    if (fitSteps(T, G, C, D, L, R) > kMaxFitSteps) {
      throw Refused(
          "the counts stage_count = " + std::to_string(T) + ", group_count = " + std::to_string(G) +
          ", ferns_per_group = " + std::to_string(C) + ", fern_depth = " + std::to_string(D) +
          ", landmark_count = " + std::to_string(L) + ", region_count = " + std::to_string(R) +
          " make " + num(fitSteps(T, G, C, D, L, R)) + " steps a fit, above " + num(kMaxFitSteps));
    }
    Init(T, G, C, D, L, R);
    face_size = s;

    r.floats(mean_shape.ptr<float>(), 3 * size_t(L));
    for (int& region : landmark_regions) region = r.i32();
    for (float& weight : region_weights) weight = r.f32();
    for (int t = 0; t < T; ++t) {
      const int32_t P = r.i32();
      r.screen("feature_count", P, 16);
      features[t].resize(static_cast<size_t>(P));
      for (FPoint& f : features[t]) {
        f.landmark1 = r.i32();
        f.landmark2 = r.i32();
        f.u = r.f32();
        f.v = r.f32();
      }
      for (int& region : fern_regions[t]) region = r.i32();
      for (size_t k = 0; k < fern_tests[t].size(); ++k) {
        for (int& value : fern_tests[t][k]) value = r.i32();
        for (cv::Mat& output : fern_outputs[t][k]) r.floats(output.ptr<float>(), 3 * size_t(L));
      }
    }
    const int32_t M = r.i32();
    r.screen("model_point_count", M, 16);
    model_landmarks.resize(static_cast<size_t>(M));
    for (int& landmark : model_landmarks) landmark = r.i32();
    model_points.create(M, 4, CV_32F);
    for (int i = 0; i < M; ++i) {
      float* row = model_points.ptr<float>(i);
      r.floats(row, 3);
      row[3] = 1;
    }
    const int32_t N = r.i32();
    r.screen("extra_count", N, 4);
    extra_indices.resize(static_cast<size_t>(N));
    for (int& index : extra_indices) index = r.i32();
    in.close();
    checkModel(*this);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "IO Exception: " << e.what() << "\n";
    return 1;
  }
}

int ESRData::Save(const std::string& path) const {
  try {
    std::ofstream out;
    out.exceptions(std::ios::failbit | std::ios::badbit);
    out.open(path, std::ios::binary | std::ios::trunc);
    Writer w(out);
    for (int count :
         {stage_count, group_count, ferns_per_group, fern_depth, landmark_count, region_count}) {
      w.i32(count);
    }
    w.f32(face_size);
    w.floats(mean_shape.ptr<float>(), 3 * size_t(landmark_count));
    for (int region : landmark_regions) w.i32(region);
    w.floats(region_weights.data(), region_weights.size());
    for (size_t t = 0; t < features.size(); ++t) {
      w.i32(static_cast<int32_t>(features[t].size()));
      for (const FPoint& f : features[t]) {
        w.i32(f.landmark1);
        w.i32(f.landmark2);
        w.f32(f.u);
        w.f32(f.v);
      }
      for (int region : fern_regions[t]) w.i32(region);
      for (size_t k = 0; k < fern_tests[t].size(); ++k) {
        for (int value : fern_tests[t][k]) w.i32(value);
        for (const cv::Mat& output : fern_outputs[t][k]) {
          w.floats(output.ptr<float>(), 3 * size_t(landmark_count));
        }
      }
    }
    w.i32(static_cast<int32_t>(model_landmarks.size()));
    for (int landmark : model_landmarks) w.i32(landmark);
    for (int i = 0; i < model_points.rows; ++i) w.floats(model_points.ptr<float>(i), 3);
    w.i32(static_cast<int32_t>(extra_indices.size()));
    for (int index : extra_indices) w.i32(index);
    out.close();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "IO Exception: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace vud::fitter::esr

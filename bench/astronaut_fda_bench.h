// The astronaut's five face points as a complete FDA key-point set, and the
// FDA fitter's key block and ONNX Runtime folder set up, for the benches of
// the landmark-aligned recognition runner and of template extraction.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "astronaut_face.h"
#include "cnn/adapter_onnx.h"
#include "keypoints/vud_key_points.h"
#include "vud/modules/model_keys.h"

namespace astronaut_fda_bench {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The raw 128 bytes of `file` as the model key table's block `name`.
inline void setKeyBlock(const std::string& name, const std::string& file) {
  const std::string bytes = readFile(file);
  vud::modules::model_keys::Block key{};
  if (bytes.size() != key.size()) throw std::runtime_error("bad key file " + file);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  vud::modules::model_keys::setBlock(name, key);
}

// The fitter's key block from the engine test networks' folder; ONNX Runtime
// from the folder of its links.
inline void setUpRuntime(const std::string& engine_models, const std::string& ort_links) {
  setKeyBlock("landmark_fitter[0]", engine_models + "/fitters/landmark_fitter[0].key");
  ::setenv("VUD_ONNXRUNTIME_DIRS", ort_links.c_str(), 1);
  vud::cnn::AdapterONNX::setONNXDllPath(ort_links + "/libonnxruntime.so");
}

// The five measured points at FDA points 7, 10, 14, 17, 19 (the others on
// the nose), upright, all visible: the fitter is not needed.
inline vud::fitter::VudKeyPoints keypoints() {
  std::vector<cv::Point2f> p(21, {astronaut_face::kPoints[2][0], astronaut_face::kPoints[2][1]});
  const int places[5] = {7, 10, 14, 17, 19};
  for (int i = 0; i < 5; ++i)
    p[places[i]] = {astronaut_face::kPoints[i][0], astronaut_face::kPoints[i][1]};
  vud::fitter::VudKeyPoints kp = vud::fitter::constructFdaKeyPoints(p, std::vector<float>(21, 1.f));
  kp.with_points_visibility = kp.with_directions = true;
  kp.top_direction = {0, -1, 0};
  kp.front_direction = {0, 0, -1};
  return kp;
}

}  // namespace astronaut_fda_bench

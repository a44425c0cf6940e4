// The network parts of the recognition methods and their loaders: each
// descriptor names a part's place in the method's list of model files, the
// model hash its network must report, its model key and its GPU parameters,
// and its static load reads the file through the process-wide model cache
// (util::CNNLoader) and proves it by hash and sizes before anything uses it.
// Three kinds: the eye-aligned parts (crop_by_eyes::CnnPart, six of them in
// crop_by_eyes::TArray6), the landmark-aligned front (crop_by_fda::CnnT:
// the FDA fitter and one main network) and the last networks (NnPart, loaded
// by load_nn). Loads run on the caller's thread; the caches lock for
// themselves. A failed load leaves nothing counted in either cache.
//
// Load options, by the runtime's field names (vud::cnn::LoadCNNParams):
//   model_path_suffix   = variant_text
//   use_mfa_convolution = allow_fast_convolution
//   gpu_params_flag     = tflite_flag: a part loads with the caller's value
//                         ORed with its GPU_FLAG;
//   use_gpu             = reserved_flag: set by no configuration key; when
//                         on, a part expects the hash of its GPU variant.
// The runtime acts on neither of the last two; both take part in the cache's
// comparison. CNNLoader::get() gives the loaded network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "cnn/module.h"
#include "preprocessing/crop_by_fda.h"
#include "recognizer/eye_crop_runner.h"
#include "recognizer/fda_crop_runner.h"
#include "recognizer/method_catalogue.h"

namespace deze::facerec::util {
class CNNLoader;
}  // namespace deze::facerec::util

namespace deze::facerec::cnnrimpl {

// Model key selectors. They hold no key bytes: a keyed part reads block
// "recognizer_part[N]" of the model key table (vud::modules::model_keys)
// when it loads, and fails before its file is opened when the table lacks
// it. The cache keeps a key's address and refuses a cached path asked with
// another one (0x81c86175), so the table is loaded once at start-up and
// never reloaded while engine objects exist.
struct EmptyEncryptionKey {
  static constexpr int key_index = -1;
};
template <int N>
struct EncryptionKeyL {
  static_assert(N >= 0, "a key block index");
  static constexpr int key_index = N;
};

// GPU_FLAG is ORed into the part's copy of gpu_params_flag; gpu_hash is the
// hash expected with use_gpu on (-1, compared literally, for a part without
// a GPU variant).
template <bool GPU_FLAG_, int32_t gpu_hash_>
struct GPUParamsL {
  static constexpr bool GPU_FLAG = GPU_FLAG_;
  static constexpr int32_t gpu_hash = gpu_hash_;
};

// What the loaders share; the descriptors below only pass their constants.
namespace network_parts {

struct PartTraits {
  int part_index;
  int32_t part_hash;
  int key_index;  // -1: no key
  bool gpu_flag;
  int32_t gpu_hash;
};

struct EyePartTraits {
  PartTraits part;
  bool flip;
  int side;
  float first_eye_x, first_eye_y, second_eye_x, second_eye_y;
};

struct FdaFrontTraits {
  PartTraits main;  // part_index unused: the main network is entry 1
  int input_rows;
  int input_cols;
  vud::crop_by_fda::CropType crop_type;
  int32_t fda_mini_hash;
  bool scale_pixels;
  bool color_input;
};

crop_by_eyes::CnnRunner loadEyePart(const vud::cnn::LoadCNNParams& params,
                                    const std::vector<std::string>& parts,
                                    const EyePartTraits& traits);
crop_by_fda::CnnRunner loadFdaFront(const vud::cnn::LoadCNNParams& params,
                                    const std::vector<std::string>& parts,
                                    const FdaFrontTraits& traits);
cv::Ptr<util::CNNLoader> loadLastNetwork(const vud::cnn::LoadCNNParams& params,
                                         const std::vector<std::string>& parts,
                                         const PartTraits& traits);

// Single precision, each step rounded: (coordinate + shift - h) * (h / crop)
// + h with h = side / 2.
constexpr float eyeTarget(int coordinate, int shift, int side, int crop) {
  const float h = static_cast<float>(side / 2);
  const float k = h / static_cast<float>(crop);
  const float product = static_cast<float>(coordinate + shift - side / 2) * k;
  return product + h;
}

}  // namespace network_parts

namespace crop_by_eyes {

// One input parameter set of the catalogue (kInputSets) as a type, with the
// points of the network input where its eyes land.
template <InputSet S>
struct InputSetL {
  static constexpr const CnnInputParams& params = inputSet(S);
  static constexpr float first_eye_x =
      network_parts::eyeTarget(params.eye1_x, params.shift_x, params.side, params.crop);
  static constexpr float first_eye_y =
      network_parts::eyeTarget(params.eye1_y, params.shift_y, params.side, params.crop);
  static constexpr float second_eye_x =
      network_parts::eyeTarget(params.eye2_x, params.shift_x, params.side, params.crop);
  static constexpr float second_eye_y =
      network_parts::eyeTarget(params.eye2_y, params.shift_y, params.side, params.crop);
};
using SetA = InputSetL<InputSet::A>;
using SetB = InputSetL<InputSet::B>;
using SetC = InputSetL<InputSet::C>;
using SetD = InputSetL<InputSet::D>;
using SetE = InputSetL<InputSet::E>;
using SetF = InputSetL<InputSet::F>;

// One grey network of SIDE x SIDE input; its load gives a runner of one
// record. Every eye-aligned part carries GPUParamsL<true, -1>; its gpu_hash
// is never read.
template <int part_index_, int32_t part_hash_, typename Input, typename Key, typename GPU>
struct CnnPart {
  static constexpr int part_index = part_index_;
  static constexpr int32_t part_hash = part_hash_;

  static CnnRunner load(const vud::cnn::LoadCNNParams& params,
                        const std::vector<std::string>& parts) {
    return network_parts::loadEyePart(
        params, parts,
        {{part_index, part_hash, Key::key_index, GPU::GPU_FLAG, GPU::gpu_hash},
         Input::params.flip,
         Input::params.side,
         Input::first_eye_x,
         Input::first_eye_y,
         Input::second_eye_x,
         Input::second_eye_y});
  }
};

// Six parts loaded in order into one runner of six records; a failure
// leaves the later parts unopened and returns nothing. GPU is not read.
template <typename P0, typename P1, typename P2, typename P3, typename P4, typename P5,
          typename GPU>
struct TArray6 {
  static CnnRunner load(const vud::cnn::LoadCNNParams& params,
                        const std::vector<std::string>& parts) {
    CnnRunner result;
    result.push_back(P0::load(params, parts));
    result.push_back(P1::load(params, parts));
    result.push_back(P2::load(params, parts));
    result.push_back(P3::load(params, parts));
    result.push_back(P4::load(params, parts));
    result.push_back(P5::load(params, parts));
    return result;
  }
};

}  // namespace crop_by_eyes

namespace crop_by_fda {

// parts[0] is the FDA fitter's file, parts[1] the main network's; the list
// holds 2 to 4 entries.
template <int input_rows_, int input_cols_, vud::crop_by_fda::CropType CROP_TYPE,
          int32_t part_hash_, int32_t fda_mini_hash_, bool SCALE_PIXELS, bool COLOR_INPUT,
          typename Key, typename GPU>
struct CnnT {
  static constexpr int32_t part_hash = part_hash_;
  static constexpr int32_t fda_mini_hash = fda_mini_hash_;

  static CnnRunner load(const vud::cnn::LoadCNNParams& params,
                        const std::vector<std::string>& parts) {
    return network_parts::loadFdaFront(
        params, parts,
        {{1, part_hash, Key::key_index, GPU::GPU_FLAG, GPU::gpu_hash},
         input_rows_,
         input_cols_,
         CROP_TYPE,
         fda_mini_hash,
         SCALE_PIXELS,
         COLOR_INPUT});
  }
};

}  // namespace crop_by_fda

// A last network: reads parts[part_index] and takes the front's output.
template <int part_index_, int32_t part_hash_, typename Key, typename GPU>
struct NnPart {
  static constexpr int part_index = part_index_;
  static constexpr int32_t part_hash = part_hash_;
  using KeySelector = Key;
  using GPUParams = GPU;
};

// Never empty: loads or throws.
template <typename NnT>
cv::Ptr<util::CNNLoader> load_nn(const vud::cnn::LoadCNNParams& params,
                                 const std::vector<std::string>& parts) {
  return network_parts::loadLastNetwork(
      params, parts,
      {NnT::part_index, NnT::part_hash, NnT::KeySelector::key_index, NnT::GPUParams::GPU_FLAG,
       NnT::GPUParams::gpu_hash});
}

// No network: an empty pointer; reads neither argument.
template <>
inline cv::Ptr<util::CNNLoader> load_nn<void>(const vud::cnn::LoadCNNParams&,
                                              const std::vector<std::string>&) {
  return {};
}

}  // namespace deze::facerec::cnnrimpl

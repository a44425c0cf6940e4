#include "recognizer/network_parts.h"

#include <memory>
#include <utility>

#include "fitters/cnn_fitter.h"
#include "util/cnn_loader.h"
#include "vud/modules/model_keys.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::cnnrimpl::network_parts {

namespace {

namespace rassert = vud::utils::rassert;

constexpr const char* kWrongPartHash = "error creating Recognizer: wrong part hash";

// The options a part loads with: the caller's, with gpu_params_flag ORed
// with the part's GPU_FLAG; the caller's own stay as they are.
vud::cnn::LoadCNNParams partParams(const vud::cnn::LoadCNNParams& params, bool gpu_flag) {
  vud::cnn::LoadCNNParams copy = params;
  if (!copy.tflite_flag) copy.tflite_flag = gpu_flag;
  return copy;
}

// Looks the block up before the file is opened: a missing block is named,
// never a key byte.
cv::Ptr<util::CNNLoader> openPart(const std::string& path, const vud::cnn::LoadCNNParams& params,
                                  int key_index) {
  if (key_index < 0) return cv::makePtr<util::CNNLoader>(path, params, 0, nullptr);
  const std::string block = "recognizer_part[" + std::to_string(key_index) + "]";
  const unsigned char* key = vud::modules::model_keys::findBlock(block);
  if (key == nullptr) {
    rassert::failError("no model key block '" + block + "' is loaded for the model file " + path,
                       0xb9e99f40);
  }
  return cv::makePtr<util::CNNLoader>(path, params, vud::modules::model_keys::kBlockSize, key);
}

int32_t expectedHash(const vud::cnn::LoadCNNParams& params, const PartTraits& traits) {
  return params.reserved_flag ? traits.gpu_hash : traits.part_hash;
}

}  // namespace

crop_by_eyes::CnnRunner loadEyePart(const vud::cnn::LoadCNNParams& params,
                                    const std::vector<std::string>& parts,
                                    const EyePartTraits& traits) {
  if (!(traits.part.part_index < static_cast<int>(parts.size())))
    rassert::failPlain("part_index < (int) parts.size()", 0x80afe8db);
  crop_by_eyes::SingleCnnRunner res;
  res.input_size = traits.side;
  res.flip = traits.flip;
  res.left_eye_target = {traits.first_eye_x, traits.first_eye_y};
  res.right_eye_target = {traits.second_eye_x, traits.second_eye_y};
  res.cnn = openPart(parts[static_cast<size_t>(traits.part.part_index)],
                     partParams(params, traits.part.gpu_flag), traits.part.key_index);

  const vud::cnn::Module& network = res.cnn->get();
  if (network.mini_hash() != traits.part.part_hash) rassert::failError(kWrongPartHash, 0x44da94af);
  const vud::cnn::Size input_size = network.input_size();
  const vud::cnn::Size output_size = network.output_size();
  const uint64_t side = static_cast<uint64_t>(res.input_size);
  if (!(input_size.channels == 1)) rassert::failPlain("input_size.channels == 1", 0x7fef4d73);
  if (!(input_size.rows == side))
    rassert::failPlain("input_size.rows == res.input_size", 0xb270f211);
  if (!(input_size.cols == side))
    rassert::failPlain("input_size.cols == res.input_size", 0xe23e811d);
  if (!(output_size.rows == 1)) rassert::failPlain("output_size.rows == 1", 0x41fc4338);
  if (!(output_size.cols == 1)) rassert::failPlain("output_size.cols == 1", 0xb8b013d0);
  if (!(output_size.channels > 1)) rassert::failPlain("output_size.channels > 1", 0x45f2b59c);

  res.output_size = static_cast<int32_t>(output_size.channels);
  crop_by_eyes::CnnRunner result;
  result.cnns.push_back(std::move(res));
  return result;
}

crop_by_fda::CnnRunner loadFdaFront(const vud::cnn::LoadCNNParams& params,
                                    const std::vector<std::string>& parts,
                                    const FdaFrontTraits& traits) {
  if (!(parts.size() == 2 || parts.size() == 3 || parts.size() == 4)) {
    rassert::failPlain("parts.size() == 2 || parts.size() == 3 || parts.size() == 4", 0x93a04bb1);
  }
  crop_by_fda::CnnRunner result;
  result.divide_by_255 = traits.scale_pixels;
  result.use_color = traits.color_input;
  result.input_size = {traits.color_input ? 3u : 1u, static_cast<uint64_t>(traits.input_rows),
                       static_cast<uint64_t>(traits.input_cols)};
  result.crop_type = traits.crop_type;

  // The fitter reads its own file with its own key and options; the caller's
  // play no part.
  auto fitter = std::make_shared<const vud::fitter::CNNFitter>(vud::fitter::IFitter::FITTER_FDA,
                                                               parts[0], true, false);
  result.fda_fitter = fitter;
  if (!(fitter->network().mini_hash() == traits.fda_mini_hash)) {
    rassert::failPlain("result.fda_fitter->get_cnn_mini_hash() == fda_mini_hash", 0x1024f38f);
  }

  const vud::cnn::LoadCNNParams main_params = partParams(params, traits.main.gpu_flag);
  result.cnn = openPart(parts[1], main_params, traits.main.key_index);
  const vud::cnn::Module& network = result.cnn->get();
  if (network.mini_hash() != expectedHash(main_params, traits.main))
    rassert::failError(kWrongPartHash, 0x8b793055);
  const vud::cnn::Size input_size = network.input_size();
  if (!(input_size.channels == 1 || input_size.channels == 3)) {
    rassert::failPlain("input_size.channels == 1 || input_size.channels == 3", 0x67194869);
  }
  if (!(input_size.rows == static_cast<uint64_t>(traits.input_rows)))
    rassert::failPlain("input_size.rows == input_rows_", 0x97fb40ba);
  if (!(input_size.cols == static_cast<uint64_t>(traits.input_cols)))
    rassert::failPlain("input_size.cols == input_cols_", 0xdb33d18b);
  if (!(network.output_size().channels > 1))
    rassert::failPlain("output_size.channels > 1", 0x99cda103);
  return result;
}

cv::Ptr<util::CNNLoader> loadLastNetwork(const vud::cnn::LoadCNNParams& params,
                                         const std::vector<std::string>& parts,
                                         const PartTraits& traits) {
  if (!(traits.part_index < static_cast<int>(parts.size())))
    rassert::failPlain("NnT::part_index < (int) parts.size()", 0x84cf9cc6);
  const vud::cnn::LoadCNNParams part_params = partParams(params, traits.gpu_flag);
  cv::Ptr<util::CNNLoader> result =
      openPart(parts[static_cast<size_t>(traits.part_index)], part_params, traits.key_index);
  if (result->get().mini_hash() != expectedHash(part_params, traits))
    rassert::failError(kWrongPartHash, 0x35304b28);
  return result;
}

}  // namespace deze::facerec::cnnrimpl::network_parts

#include "cnn/adapter_onnx.h"
#include "cnn/adapter_tflite.h"
#include "cnn/convolution.h"
#include "cnn/integrity.h"
#include "cnn/layers.h"
#include "cnn/module.h"
#include "cnn/pooling.h"
#include "vud/utils/rassert.h"

namespace vud::cnn::meat_simd128 {

namespace bio = utils::binaryio;
using utils::binaryio::loadIntBin;

namespace {

constexpr int32_t kGpuNetwork = static_cast<int32_t>(0x98B51E3Bu);
constexpr uint32_t kAdapterOnnx = 0xD018D278u;
constexpr uint32_t kAdapterTflite = 0xFC362E7Fu;

template <class Layer, class... Extra>
cv::Ptr<Module> make(bifstream& stream, const LoadCNNParams& params, Extra... extra) {
  return cv::Ptr<Module>(new Layer(stream, params, extra...));
}

}  // namespace

cv::Ptr<Module> loadModule(bifstream& stream, LoadCNNParams params) {
  const auto label = static_cast<uint32_t>(bio::loadIntBin(stream));
  switch (label) {
    case 0x01AE43AEu: return make<DepthSum>(stream, params, 1);
    case 0x298355A2u: return make<DepthSum>(stream, params, 2);
    case 0x14D791F8u: return make<DepthConcat>(stream, params);
    case 0x38EAD45Au: return make<Sequential>(stream, params);
    case 0x4B26470Eu: return make<Narrow>(stream, params);
    case 0x512B4777u: return make<View>(stream, params);
    case 0x10B22B34u: return make<PReLU>(stream, params);
    case 0x186794E0u: return make<ReLU>(stream, params);
    case 0x19F0F2D9u: return make<MulConstant>(stream, params);
    case 0x25A97D5Fu: return make<SpatialBatchNormalization>(stream, params);
    case 0x2B8C6FACu: return make<Tanh>(stream, params);
    case 0x2ED5F164u: return make<Sigmoid>(stream, params);
    case 0x2FA78148u: return make<L2Normalize>(stream, params, false);
    case 0x4CABED93u: return make<L2Normalize>(stream, params, true);
    case 0x2FF08709u: return make<Copy>(stream, params);
    case 0x3C24FAE6u: return make<Linear>(stream, params, true);
    case 0x51C54823u: return make<Linear>(stream, params, false);
    case 0x44D7A77Eu: return make<SpatialConvolution>(stream, params, false);
    case 0x4FCCAEA9u: return make<SpatialConvolution>(stream, params, true);
    case 0x18D87C22u: return make<SpatialMaxPooling>(stream, params, true);
    case 0x31CB719Du: return make<SpatialMaxPooling>(stream, params, false);
    case 0x1BFB1D93u: return make<SpatialAveragePooling>(stream, params, true);
    case 0x1DEC677Fu: return make<SpatialAveragePooling>(stream, params, false);
    case kAdapterOnnx: return make<AdapterONNX>(stream, params);
    case kAdapterTflite: return make<AdapterTFLite>(stream, params);
    default: break;
  }
  if (static_cast<int32_t>(label) == kGpuNetwork) {
    utils::rassert::failHint(
        "false", "This Ruzode build does not support running the model on GPU.",
        "Disable the `with_cuda` parameter in the configuration file or use the Ruzode build with "
        "GPU support.",
        0x78121b36);
  }
  RERROR(0xd4b263ee, "wrong cnn module label");
}

cv::Ptr<Module> loadCNN(bifstream& stream, LoadCNNParams params) {
  const int start_label = loadIntBin(stream);
  // A whole network may be one embedded ONNX model, with no end label.
  if (static_cast<uint32_t>(start_label) == kAdapterOnnx) {
    return cv::Ptr<Module>(new AdapterONNX(stream, params));
  }
  RASSERT(start_label == (int32_t) labels::network_start, 0x00000000);
  RASSERT(loadIntBin(stream) == (int32_t) labels::sequential, 0x00000000);
  cv::Ptr<Module> network(new Sequential(stream, params));
  RASSERT(loadIntBin(stream) == (int32_t) labels::network_end, 0x00000000);
  return network;
}

}  // namespace vud::cnn::meat_simd128

/*
 * Packs a model path, settings and optional key into one Params value, which the cache member uses
 * both to find an entry and to load a network. The constructor checks the key arguments first,
 * then the cache compares entries with operator== and calls creator only when no matching entry
 * holds an object. Failures leave as exceptions, and those raised while opening or reading carry
 * the model path.
 */
#include "util/cnn_loader.h"

#include <exception>
#include <fstream>
#include <utility>

#include "cnn/binaryio.h"
#include "util/load_cnn_params.h"

namespace deze::facerec::util {

bool CNNLoader::Params::operator==(const Params& other) const {
  const Params& a = other;
  const Params& b = *this;
  if (b.cnn_path != a.cnn_path) return false;
  // Only equal paths get here, so the key pair alone decides. Keys are compared by address and
  // length, so the same bytes at another address are refused too.
  RASSERT(
      (b.cnn_path != a.cnn_path) || (b.key_data == a.key_data && b.key_data_len == a.key_data_len),
      0x81c86175);
  return vud::cnn::utils::mayShareNetwork(a.params, b.params);
}

std::shared_ptr<vud::cnn::Module> CNNLoader::creator(const Params& params) {
  std::ifstream file(params.cnn_path, std::ios::in | std::ios::binary);
  const std::string& path = params.cnn_path;
  RASSERT_FILE(file.is_open() && file.good(), 0xb9e99f40, path,
               "Model loading error. If you are using a CUDA/AVX2: make sure the `Accelerated "
               "Models` component was selected when installing the distribution. Alternatively, "
               "you can re-download or reinstall Ruzode.");
  std::shared_ptr<vud::cnn::Module> network;
  if (params.key_data != nullptr) {
    // Under a wrong key the reader meets deciphered garbage: its own text
    // would say nothing useful and may quote bytes derived from the key.
    try {
      vud::utils::binaryio::bifstream stream(file, params.key_data_len, params.key_data);
      network = vud::cnn::loadCNN(stream, params.params);
    } catch (const std::exception&) {
      RERROR(0x35a83347, "the model file '" + path +
                             "' does not read with the model key given for it: a wrong key or a "
                             "damaged file");
    }
  } else {
    // Without a key the reader's own error is worth keeping, so it only gains the path.
    try {
      network = vud::cnn::loadCNN(file, params.params);
    } catch (...) {
      vud::cnn::rethrowNamingModelFile(path);
    }
  }
  file.close();
  return network;
}

CNNLoader::Params CNNLoader::makeParams(std::string cnn_path, const vud::cnn::LoadCNNParams& params,
                                        uint64_t key_data_len, const unsigned char* key_data) {
  // Runs before the cache is searched, so a mismatched pair such as length 16 with a null key
  // leaves no entry.
  RASSERT((key_data_len == 0) == (key_data == NULL), 0x8a45450b);
  return Params{std::move(cnn_path), params, key_data_len, key_data};
}

CNNLoader::CNNLoader(std::string cnn_path, const vud::cnn::LoadCNNParams& params,
                     uint64_t key_data_len, const unsigned char* key_data)
    : _loader(makeParams(std::move(cnn_path), params, key_data_len, key_data)) {}

}  // namespace deze::facerec::util

// The network loader engine parts hold: a model path, load settings and an
// optional model key go in, a loaded network shared through the process-wide
// cache comes out.
//
// Model keys: the loader keeps only the key's address and length and reads
// the bytes while a load runs, so a key must stay valid and unchanged for the
// whole run, and one model file must always be given the same key object.
// Engine parts take their key blocks from processing's model-key table
// (vud::modules::model_keys::findBlock), whose block addresses stay fixed
// until the table is loaded again; the agent loads that table once at
// start-up, before any engine object exists. The engine holds no key bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cnn/module.h"
#include "util/cached_loader.h"

namespace deze::facerec::util {

class CNNLoader {
 public:
  struct Params {
    std::string cnn_path;
    vud::cnn::LoadCNNParams params;
    uint64_t key_data_len = 0;
    const unsigned char* key_data = nullptr;

    // Same path, and settings that may share one network: the same settings
    // object (same id) or either side without advanced multithreading, and
    // equal settings apart from use_legacy and the CUDA provider settings.
    // The same path with another key is refused (0x81c86175).
    bool operator==(const Params& other) const;
  };

  // Opens the model (0xb9e99f40 with the path and the system's text when it
  // cannot) and reads the network, deciphering with the key when there is one.
  // A keyed file that does not read is refused with 0x35a83347 and the path
  // alone, never the reader's text.
  static std::shared_ptr<vud::cnn::Module> creator(const Params& params);

  using Cache = vud::utils::CachedLoader<vud::cnn::Module, Params, &CNNLoader::creator>;

  // A key length of 0 goes with a null key and only with it (0x8a45450b).
  // Load failures pass through and leave no cache entry, so a retry with
  // another key loads afresh.
  CNNLoader(std::string cnn_path, const vud::cnn::LoadCNNParams& params, uint64_t key_data_len,
            const unsigned char* key_data);

  vud::cnn::Module& get() const { return _loader.get(); }

 private:
  static Params makeParams(std::string cnn_path, const vud::cnn::LoadCNNParams& params,
                           uint64_t key_data_len, const unsigned char* key_data);

  Cache _loader;
};

}  // namespace deze::facerec::util

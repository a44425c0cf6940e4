#include "recognizer/eye_crop_runner.h"

#include "util/cnn_loader.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::cnnrimpl::crop_by_eyes {

void CnnRunner::push_back(const CnnRunner& a) {
  RASSERT(a.cnns.size() > 0, 0x191e446e);
  cnns.insert(cnns.end(), a.cnns.begin(), a.cnns.end());
}

vud::cnn::Size CnnRunner::output_size() const {
  uint64_t channels = 0;
  for (const SingleCnnRunner& record : cnns) channels += static_cast<uint64_t>(record.output_size);
  return {channels, 1, 1};
}

}  // namespace deze::facerec::cnnrimpl::crop_by_eyes

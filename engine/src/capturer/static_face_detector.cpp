#include "capturer/static_face_detector.h"

#include "image/image_t.h"
#include "vud/utils/rassert.h"

namespace vud {

bool StaticFaceDetector::detect(const imaget::ImageT::Ptr& image,
                                std::vector<VudObject>& objects) {
  RASSERT(image->cols == _image_size.width, 0xf7514dfd);
  RASSERT(image->rows == _image_size.height, 0xaf6638fc);
  if (objects.empty()) {
    objects.emplace_back();
    // A new object counts as found with full confidence; a fixed face has
    // none.
    objects.front().score = 0.0f;
  }
  objects.resize(1);
  VudObject& object = objects.front();
  object.id = -1;
  object.rect = _face_rect;
  object.eyes_flag = false;
  return true;
}

void StaticFaceDetector::throw_set_param_unsupported() {
  RERROR(kSetParamUnsupported, "static capturer has no parameters to set in runtime");
}

}  // namespace vud

// The engine side of an engine-owned frame buffer: a caller writes a camera
// frame straight into the image's plane and passes the buffer's handle (the
// address of its shared-image member) with format bit 0x8000 instead of a
// pixel pointer, so the frame enters the engine without a copy.
#pragma once

#include <cstddef>
#include <string>

#include "api/api_object.h"
#include "image/image_t.h"

namespace deze::facerec {

class InternalImageBuffer : public apiObject {
 public:
  // Registers the handle; the registry refuses it again once the buffer is
  // destroyed, while holders of the image keep their share.
  explicit InternalImageBuffer(imaget::ImageT::Ptr image);
  ~InternalImageBuffer() override;
  InternalImageBuffer(const InternalImageBuffer&) = delete;
  InternalImageBuffer& operator=(const InternalImageBuffer&) = delete;

  // A zero-filled buffer made by ImageT::makeBuffer; its failures carry
  // `caller_name`.
  static InternalImageBuffer* create(int width, int height, int format,
                                     const std::string& caller_name);

  void* handle() { return &image_; }
  // The raw-image format that passes handle() as the data.
  int format() const { return image_->original_format | imaget::kEngineBufferFlag; }
  unsigned char* data() const;
  // rows x columns x channels of the stored plane.
  size_t byteSize() const;
  const imaget::ImageT::Ptr& image() const { return image_; }

 private:
  imaget::ImageT::Ptr image_;
};

}  // namespace deze::facerec

/*
 * Owns an engine-made image and keeps its handle registered for exactly as long as the object
 * lives, so that raw-image descriptions can name it.
 */
#include "image/internal_image_buffer.h"

#include <utility>

namespace deze::facerec {

namespace {

const cv::Mat& plane(const imaget::ImageT& image) {
  return (const_cast<imaget::ImageT&>(image).*imaget::ImageT::getData(image.original_format)).m;
}

}  // namespace

// The handle is the address of the member image_, so it is valid only while this object stays in
// place.
InternalImageBuffer::InternalImageBuffer(imaget::ImageT::Ptr image) : image_(std::move(image)) {
  imaget::ImageHandleRegistry::add(&image_);
}

InternalImageBuffer::~InternalImageBuffer() { imaget::ImageHandleRegistry::remove(&image_); }

// The caller owns the returned object.
InternalImageBuffer* InternalImageBuffer::create(int width, int height, int format,
                                                 const std::string& caller_name) {
  auto image = imaget::ImageT::makeBuffer(width, height, static_cast<irawimage::Format>(format),
                                          caller_name);
  return new InternalImageBuffer(std::move(image));
}

unsigned char* InternalImageBuffer::data() const { return plane(*image_).data; }

size_t InternalImageBuffer::byteSize() const {
  const cv::Mat& m = plane(*image_);
  return m.total() * m.elemSize();
}

}  // namespace deze::facerec

#include "processes/face_embeddings.h"

#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "agent_helpers.h"
#include "vud/data/zelkit_utils.h"
#include "vud/utils/base64.h"

namespace vud::data::processes {

using context::v2::Context;

namespace details {

Context makeBSM(const std::string& bytes, Encoding encoding) {
  Context m;
  m["format"] = "NDARRAY";
  size_t count = 0;
  if (encoding == BASE64) {
    m["encoding"] = "base64";
    const std::string text = utils::base64_encode(
        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false);
    m["blob"] = makeBLOB(text);
    count = text.size();
  } else {
    m["blob"] = makeBLOB(bytes);
    count = bytes.size();
  }
  m["dtype"] = "uint8";
  Context shape;
  shape.push_back(static_cast<int32_t>(count));
  m["shape"] = std::move(shape);
  return m;
}

void putFaceEmbeddings(Context& object, const deze::light_shared_ptr<deze::Template>& templ,
                       const deze::light_shared_ptr<deze::RawSample>& sample) {
  Context& embeddings = object["embeddings"];
  embeddings = Context(Context::MapContextBase());
  if (templ) {
    const std::string key = "$" + recognizerMethodNameToTemplateName(templ->getMethodName());
    std::ostringstream saved;
    templ->save(saved);
    embeddings[key] = makeBSM(saved.str(), BASE64);
  }
  if (sample) {
    std::ostringstream saved;
    sample->saveWithoutImage(saved, 0.0, 0.0, 1.0);
    embeddings["$binary_image"] = makeBSM(saved.str(), BASE64);
  }
}

}  // namespace details

cv::Mat __getFaceCropFromDezeRawSample(const deze::light_shared_ptr<deze::RawSample>& sample,
                                       deze::RawSample::FaceCutType cutType) {
  std::ostringstream stream;
  int32_t width = 0;
  int32_t height = 0;
  sample->cutFaceImage(stream, deze::RawSample::IMAGE_FORMAT_RAW, deze::IRawImage::FORMAT_BGR,
                       cutType, &width, &height);
  const std::string bytes = stream.str();
  // The matrix reads width x height pixels whatever the engine wrote.
  const uint64_t needed = width > 0 && height > 0 ? uint64_t{3} * static_cast<uint64_t>(width) *
                                                        static_cast<uint64_t>(height)
                                                  : 0;
  if (bytes.size() < needed) {
    throw std::runtime_error("face cut of " + std::to_string(width) + " x " +
                             std::to_string(height) + " BGR pixels has " +
                             std::to_string(bytes.size()) + " bytes");
  }
  const deze::RawImage image(width, height, deze::IRawImage::FORMAT_BGR, bytes.data());
  const cv::Mat view(image.height, image.width, CV_8UC3, const_cast<unsigned char*>(image.data),
                     static_cast<size_t>(3) * static_cast<size_t>(image.width));
  return view.clone();
}

}  // namespace vud::data::processes

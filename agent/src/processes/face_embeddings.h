// What face records take from the face-recognition engine: the face picture
// cut from an engine face sample, and the "embeddings" member of face
// documents (the template and the sample as the engine saves them), with
// the byte-blob document form that carries them.
//
// Every engine call goes through the client wrapper and fails with
// deze::Error; nothing here keeps state or takes a lock.
#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

#include "deze/raw_sample.h"
#include "deze/template.h"
#include "vud/data/context.h"

namespace vud::data::processes {

namespace details {

// How makeBSM stores the bytes. Any int is a value (the fixed type).
enum Encoding : int {
  RAW = 0,
  BASE64 = 1,
};

// {"format": "NDARRAY", "blob": byte blob, "dtype": "uint8", "shape": [n]}
// and, with BASE64, "encoding": "base64", the blob then holding the Base64
// text (standard alphabet, no line breaks) and n its length. Any encoding
// other than BASE64 keeps the bytes as they are. n is a 32-bit integer.
context::v2::Context makeBSM(const std::string& bytes, Encoding encoding);

// Replaces object["embeddings"] by a map of, when `templ` is not empty,
// "$" + the template name of its recognition method -> the saved template,
// and, when `sample` is not empty, "$binary_image" -> the sample saved
// without its image (no translation, scale 1); both Base64 byte blobs. An
// engine error stops there: what was written stays (nothing when the
// template fails, the template when the sample fails).
void putFaceEmbeddings(context::v2::Context& object,
                       const deze::light_shared_ptr<deze::Template>& templ,
                       const deze::light_shared_ptr<deze::RawSample>& sample);

}  // namespace details

// The engine's cut of `cutType` from `sample` as a height x width BGR
// matrix (CV_8UC3) that owns its pixels. An empty handle throws the
// wrapper's empty-handle deze::Error; an engine failure its deze::Error; a
// cut with fewer bytes than its size needs throws std::runtime_error.
cv::Mat __getFaceCropFromDezeRawSample(const deze::light_shared_ptr<deze::RawSample>& sample,
                                       deze::RawSample::FaceCutType cutType);

}  // namespace vud::data::processes

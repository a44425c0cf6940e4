// Frame data as the process handlers hand it to process records, and small
// readers of process documents, for tests of the records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vud/data/context.h"

namespace process_testing {

using vud::data::context::v2::Context;

// w x h, 3 channels, each pixel (x, y, 7) (coordinates modulo 256): a pixel
// of a crop tells where in the picture it came from.
cv::Mat positionPicture(int width, int height);

// An array of the items (a braced list of one Context would copy it).
Context arrayOf(std::vector<Context> items);

// One frame: "timestamp_millisec", "camera_frame_data" {"frame_index",
// "crop_rect" = the whole picture}, "image" (an image blob over the
// picture's pixels) and "objects".
Context processFrame(uint64_t timestamp, uint64_t frameIndex, const cv::Mat& picture,
                     Context objects);

// A camera frame task as a camera node sends it, over `picture`:
// "camera_frame_data" {"frame_index" 1, "crop_rect" (`rectSize`, the
// picture's own size when empty), "camera_data"}, "image" and "stream_uuid".
Context cameraFrame(const cv::Mat& picture, const std::string& stream = "cam1",
                    cv::Size rectSize = cv::Size());

// A presence record of region `regionId` ("name " + regionId, a triangle);
// `direction` empty makes a stay record, otherwise a crossing record.
Context presenceRecord(const std::string& uuid, uint64_t begin, uint64_t end,
                       uint64_t firstFrame, uint64_t lastFrame, bool finalised,
                       const std::string& regionId, const std::string& direction = "");

// A face's object as the face pipeline hands it to face records: "id" 3,
// "__cv_bbox" (4, 4, 8, 8), "sdk_sample" = `sample` (a sample handle leaf),
// "quality", "is_weak", "face_uuid" with "face_uuid_type", "has_attention".
Context faceObject(Context sample, float quality, bool weak, const std::string& uuid,
                   const std::string& uuidType, bool attention);

// Runs the Python program `script` with the path of a file holding `bytes`
// as its argument, under the first python3 that has the bson module (PATH,
// then Debian's); returns what it printed. Throws std::runtime_error when
// there is no such python3 or the program fails.
std::string runBsonDecoder(const std::string& script, const std::vector<unsigned char>& bytes);

// The document of `documents` whose "id" is `id`; throws std::runtime_error
// when there is none.
Context documentWithId(const Context& documents, const std::string& id);

}  // namespace process_testing

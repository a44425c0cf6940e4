/*
 * Builds the frames, records and objects that process tests feed in, and reads back the documents
 * that come out. The builders fill a Context key by key with fixed values where a test needs no
 * choice. runBsonDecoder hands bytes to a Python script through files in a temporary folder and
 * takes the script's log as its result, so that a reader independent of the C++ code does the
 * decoding.
 */
#include "process_frames.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "Camera/camera_provider.h"
#include "vud/data/blob_data.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"

namespace process_testing {

cv::Mat positionPicture(int width, int height) {
  // OpenCV puts rows first, here and in at(y, x) below. The modulo keeps coordinates within a
  // byte: the pixel at x = 300, y = 2 holds (44, 2, 7).
  cv::Mat picture(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      picture.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(x % 256), static_cast<uchar>(y % 256), 7);
    }
  }
  return picture;
}

Context cameraFrame(const cv::Mat& picture, const std::string& stream, cv::Size rectSize) {
  // Only the crop rectangle takes this size; the image keeps its own, so a test can make the two
  // differ.
  if (rectSize.empty()) rectSize = picture.size();
  ColorProvider::CameraData camera;
  camera.setImage(picture);
  camera.crop_rect = cv::Rect(cv::Point(0, 0), rectSize);
  Context frameData;
  frameData["frame_index"] = uint64_t{1};
  frameData["crop_rect"] = cv::Rect_<int>(camera.crop_rect);
  frameData["camera_data"] = camera;
  Context task;
  task["camera_frame_data"] = std::move(frameData);
  task["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(picture, true), "BGR");
  task["stream_uuid"] = stream;
  return task;
}

Context arrayOf(std::vector<Context> items) {
  Context array;
  array.reserve(items.size());
  for (Context& item : items) array.push_back(std::move(item));
  return array;
}

Context processFrame(uint64_t timestamp, uint64_t frameIndex, const cv::Mat& picture,
                     Context objects) {
  Context frame;
  frame["timestamp_millisec"] = timestamp;
  frame["camera_frame_data"]["frame_index"] = frameIndex;
  frame["camera_frame_data"]["crop_rect"] = cv::Rect_<int>(0, 0, picture.cols, picture.rows);
  frame["image"] =
      vud::data::ImageBlobData(vud::data::RawBlobData(picture, false), "BGR");
  frame["objects"] = std::move(objects);
  return frame;
}

Context presenceRecord(const std::string& uuid, uint64_t begin, uint64_t end,
                       uint64_t firstFrame, uint64_t lastFrame, bool finalised,
                       const std::string& regionId, const std::string& direction) {
  Context record;
  record["process_uuid"] = uuid;
  record["begin"] = begin;
  record["end"] = end;
  // Two appends to a new key make the array: frames 5 and 9 give [5, 9].
  record["frame_interval"].push_back(firstFrame);
  record["frame_interval"].push_back(lastFrame);
  record["finalised"] = finalised;
  // A stay record has no "direction" key at all, not an empty string.
  if (!direction.empty()) record["direction"] = direction;
  record["object"]["id"] = regionId;
  record["object"]["name"] = "name " + regionId;
  record["object"]["polygon"] =
      std::vector<cv::Point_<float>>{{0.1f, 0.1f}, {0.9f, 0.1f}, {0.5f, 0.9f}};
  return record;
}

Context faceObject(Context sample, float quality, bool weak, const std::string& uuid,
                   const std::string& uuidType, bool attention) {
  Context o;
  o["id"] = int64_t{3};
  o["__cv_bbox"] = cv::Rect_<int>(4, 4, 8, 8);
  o["sdk_sample"] = std::move(sample);
  o["quality"] = quality;
  o["is_weak"] = weak;
  o["face_uuid"] = uuid;
  o["face_uuid_type"] = uuidType;
  o["has_attention"] = attention;
  return o;
}

std::string runBsonDecoder(const std::string& script, const std::vector<unsigned char>& bytes) {
  vud::testing::TempDir dir;
  // Both streams are temporaries, closed at the end of their statements, so the files are complete
  // before Python opens them.
  std::ofstream(dir.file("decode.py"), std::ios::binary) << script;
  std::ofstream(dir.file("data"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  std::string python;
  for (const std::string candidate : {"python3", "/usr/bin/python3"}) {
    try {
      // Importing the module is the test: a python3 without it exits with a non-zero status and
      // the next candidate gets its turn. One that cannot be started throws, which the catch below
      // treats the same way.
      if (vud::testing::runProgram({candidate, "-c", "import bson"}, dir.file("probe.log")) == 0) {
        python = candidate;
        break;
      }
    } catch (const std::runtime_error&) {
      // not installed
    }
  }
  if (python.empty()) throw std::runtime_error("no python3 with the bson module (python3-bson)");
  // The log is returned as the script's output, so warnings are turned off to keep them from
  // mixing with it.
  const int status = vud::testing::runProgram(
      {python, "-W", "ignore", dir.file("decode.py"), dir.file("data")}, dir.file("decode.log"));
  // Read before the status is checked, so the exception can show what a failed script printed.
  std::ifstream in(dir.file("decode.log"));
  std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (status != 0) throw std::runtime_error("decoder failed: " + printed);
  return printed;
}

Context documentWithId(const Context& documents, const std::string& id) {
  // When several documents share the id, the first one is returned.
  for (const Context& document : documents) {
    if (document.at("id").get<std::string>() == id) return document;
  }
  throw std::runtime_error("no document with id " + id);
}

}  // namespace process_testing

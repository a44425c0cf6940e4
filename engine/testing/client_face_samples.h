// Engine face samples made from a chosen picture and handed out as the
// client wrapper's handles over the engine linked into the test, for the
// agent's tests of the nodes that read samples: the picture (in any of the
// engine's pixel formats) is the sample's working and original image, and
// the rectangle, angles and scores are the test's.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/core.hpp>

#include "astronaut_fda.h"
#include "deze/dll_handle.h"
#include "deze/raw_image.h"
#include "deze/raw_sample.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"

namespace engine_testing {

struct ClientSampleRecipe {
  // The pixels: one 8-bit plane for grey and the two YUV formats (height
  // and a half rows), three channels for RGB and BGR; at least 512 x 512
  // pixels, where the astronaut's key points lie.
  cv::Mat pixels;
  deze::IRawImage::Format format = deze::IRawImage::FORMAT_BGR;
  bool with_original = true;
  // What getRectangle answers (pixels of the picture).
  cv::Rect rect{100, 80, 120, 140};
  float yaw = 0, pitch = 0, roll = 0;
  float score = 0.9f;
  float visibility = 0.75f;
};

// The entry table of the engine linked into this program.
inline deze::light_shared_ptr<deze::import::DllHandle> linkedEngineTable() {
  static const deze::light_shared_ptr<deze::import::DllHandle> table = [] {
    auto t = deze::light_shared_ptr<deze::import::DllHandle>::make();
    deze::import::fillEntryTable(*t);
    return t;
  }();
  return table;
}

// The picture's size in pixels for the recipe's format.
inline cv::Size pictureSize(const ClientSampleRecipe& recipe) {
  const bool yuv = recipe.format == deze::IRawImage::FORMAT_YUV_NV21 ||
                   recipe.format == deze::IRawImage::FORMAT_YUV_NV12;
  return {recipe.pixels.cols, yuv ? recipe.pixels.rows * 2 / 3 : recipe.pixels.rows};
}

inline deze::light_shared_ptr<deze::RawSample> clientSample(const ClientSampleRecipe& recipe) {
  using deze::facerec::RawSample;
  using deze::facerec::RawSampleTestAccess;
  const cv::Size size = pictureSize(recipe);
  const imaget::ImageT::Ptr image = imaget::ImageT::makeFromIRawImage_no_crop(
      recipe.pixels.data, size.width, size.height, recipe.format, true, "clientSample");
  bool rejected = true;
  const cv::RotatedRect anywhere({256, 256}, {100, 100}, 0);
  auto* sample = new RawSample(RawSample::makeRawSample(
      image, astronautFda(), anywhere, 1, deze::facerec::RawSampleImpl::SAMPLE_TYPE_FRONTAL,
      {recipe.yaw, recipe.pitch, recipe.roll}, rejected, recipe.score, vud::fitter::VudKeyPoints(),
      recipe.visibility));
  EXPECT_FALSE(rejected);
  if (recipe.with_original) sample->setOriginalImage(image);
  // Corner coordinates: the rectangle's last column is x + width - 1.
  const cv::Rect& r = recipe.rect;
  RawSampleTestAccess::rrect(*sample) =
      cv::RotatedRect({static_cast<float>(r.x) + static_cast<float>(r.width - 1) / 2,
                       static_cast<float>(r.y) + static_cast<float>(r.height - 1) / 2},
                      {static_cast<float>(r.width - 1), static_cast<float>(r.height - 1)}, 0);
  return deze::light_shared_ptr<deze::RawSample>::make(
      linkedEngineTable(), static_cast<deze::facerec::RawSampleImpl*>(sample));
}

}  // namespace engine_testing

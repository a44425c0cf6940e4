/*
 * Finds faces and eyes with OpenCV's cascades on an equalized grey copy of the picture, and
 * compares a detector's box with such a result. The cascade is loaded anew on each call.
 */
#include "vud/testing/face_reference.h"

#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "vud/testing/test_models.h"

namespace vud::testing {

std::vector<cv::Rect> cascadeFaces(const cv::Mat& picture) {
  cv::CascadeClassifier cascade(testEnvironment("VUD_TEST_FACE_CASCADE"));
  EXPECT_FALSE(cascade.empty()) << "the frontal-face cascade did not load";
  cv::Mat grey;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  cv::equalizeHist(grey, grey);
  std::vector<cv::Rect> faces;
  // EXPECT_FALSE records a failure but does not return, so an empty cascade has to be skipped
  // here.
  if (!cascade.empty()) cascade.detectMultiScale(grey, faces, 1.1, 5, 0, cv::Size(30, 30));
  return faces;
}

bool sameFace(const vud::data::context::v2::Context& bbox, const cv::Mat& picture,
              const cv::Rect& reference) {
  // Scales fractions to pixels: 0.25 in a picture 640 wide gives x = 160.
  const cv::Point2d tl(bbox[0].get<double>() * picture.cols, bbox[1].get<double>() * picture.rows);
  const cv::Point2d br(bbox[2].get<double>() * picture.cols, bbox[3].get<double>() * picture.rows);
  const cv::Rect2d found(tl, br);
  const cv::Rect2d ref(reference);
  const cv::Point2d foundCentre = (found.tl() + found.br()) * 0.5;
  const cv::Point2d refCentre = (ref.tl() + ref.br()) * 0.5;
  return found.contains(refCentre) && ref.contains(foundCentre);
}

std::vector<cv::Rect> cascadeEyes(const cv::Mat& picture, const cv::Rect& region) {
  std::string path = testEnvironment("VUD_TEST_FACE_CASCADE");
  // Keeps the directory with its slash: "/d/face.xml" gives "/d/haarcascade_eye.xml".
  path = path.substr(0, path.find_last_of('/') + 1) + "haarcascade_eye.xml";
  cv::CascadeClassifier cascade(path);
  EXPECT_FALSE(cascade.empty()) << "the eye cascade did not load";
  cv::Mat grey;
  cv::cvtColor(picture(region), grey, cv::COLOR_BGR2GRAY);
  cv::equalizeHist(grey, grey);
  std::vector<cv::Rect> eyes;
  if (!cascade.empty()) cascade.detectMultiScale(grey, eyes, 1.1, 5, 0, cv::Size(10, 10));
  // Detection ran on the cut-out; with the region at (100, 50), an eye at (12, 20) moves to (112,
  // 70).
  for (cv::Rect& eye : eyes) eye += region.tl();
  return eyes;
}

}  // namespace vud::testing

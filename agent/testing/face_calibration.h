// The recognition calibration's pictures and templates: the high-resolution
// faces of the face-models folder (VUD_FACE_MODELS: astronaut.png,
// grace_hopper.jpg, face_swapped.jpg), each with nine variants, and the lfw
// faces, upscaled; templates made through the engine's client wrapper, their
// distances and the ROC rows measured from them.
//
// A small-sample calibration of this project's pictures, not a population
// estimate. Used from one thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "deze/capturer.h"
#include "deze/recognizer.h"

namespace face_calibration {

// Loads the model key table of a laid-out workspace (`confDir` + "keys.json")
// joined with the test engine root's own table (VUD_ENGINE_TEST_ROOT:
// its detectors' blocks), which the capturer's detector needs; the joined
// table is written back to the workspace's file first.
void loadKeys(const std::string& confDir);

// Picture variants: rotated about the centre (edges replicated), scaled
// (area for shrinking, cubic for enlarging), and with each channel level
// v of 0..255 made 255 · (v / 255)^g.
cv::Mat rotated(const cv::Mat& picture, double degrees);
cv::Mat scaled(const cv::Mat& picture, double factor);
cv::Mat gamma(const cv::Mat& picture, double g);

struct Picture {
  std::string name;
  int person;  // pictures of one person share it
  cv::Mat bgr;
};

// Each high-resolution photo, then its variants: scaled 0.7 and 1.3,
// rotated by +8 and -8 degrees, gamma 0.7 and 1.4, mirrored, JPEG of
// quality 40, blurred with sigma 1. Persons 0, 1, 2.
std::vector<Picture> highResolutionFaces(const std::string& folder);

// The 100 lfw faces (25 x 25 grey), upscaled eightfold into colour pictures;
// one person each, from 100 on.
std::vector<Picture> lfwFaces(const std::string& folder);

struct Made {
  std::vector<std::string> names;
  std::vector<int> persons;
  std::vector<deze::light_shared_ptr<deze::Template>> templates;
  std::size_t missed = 0;  // pictures the capturer found no face in
};

// The template of the largest face of each picture; pictures without a face
// are counted in `missed`.
Made makeTemplates(const deze::Capturer& capturer, const deze::Recognizer& recognizer,
                   const std::vector<Picture>& pictures);

struct Distances {
  std::vector<double> same;       // pairs of one person
  std::vector<double> different;  // pairs of two persons
};

// Every pair of templates once.
Distances distances(const deze::Recognizer& recognizer, const Made& made);

// The "roc" rows: `points` evenly spaced distances from 0 to a round
// distance above the largest measured one; at each, the share of
// different-person pairs within it (FAR), the share of same-person pairs
// within it (TAR) and a score column of 0 (the method's fit_score makes the
// score from the FAR). One row per line, four numbers each.
std::string rocRows(const Distances& d, int points = 64);

// The share of the four-bit codes at the clipping ends (-7, 7) in the saved
// templates, of the large and of the small feature.
struct Clipping {
  double large = 0;
  double small = 0;
};
Clipping clippedShare(const Made& made);

}  // namespace face_calibration

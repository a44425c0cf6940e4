// The parameter block of the LBF models (the LBF landmark fitter and the
// random-forest face detector): training settings, the forest shape, the
// landmark count and the mean shape, with the values derived from the
// landmark count. Both models read it from their model stream before their
// forests and write it back when they save; the text files serve loading
// from a folder.
//
// Binary block (little-endian): start label 0xF7878B0C; ten entries, each a
// label string (read and discarded) and its value, in the order
// augnumber_shift, augnumber_rotate, augnumber_scale, flipflag, num_points,
// max_raio_radius (a count, then the floats), max_numtrees, max_depth,
// max_numthreshs, max_numstage; the mean shape (a count, then x, y float
// pairs); end label 0xF7878B0D.
//
// A plain record owned by value; failed checks throw
// vud::utils::rassert::Error with code 0 unless said otherwise, and leave
// the fields read so far with their new values.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "fitters/lbf_utils.h"

namespace vud::lbftypes {

constexpr int params_start_label = static_cast<int>(0xF7878B0Cu);
constexpr int params_end_label = static_cast<int>(0xF7878B0Du);

struct Params {
  int augnumber_shift = 0;
  int augnumber_rotate = 0;
  int augnumber_scale = 0;
  int flipflag = 0;
  // Derived: the product of the three augmentation counts plus one each.
  int augnumber = 0;
  // Derived from num_points: each model point's index in the 68-point
  // layout, and the eye ranges in the model's numbering.
  std::vector<int> facial_points_indexes;
  lbfutils::Range left_eye_range{};
  lbfutils::Range right_eye_range{};
  int eye_point_step = 0;
  // Text file only.
  std::vector<int> max_numfeats;
  float bagging_overlap = 0;
  // One radius per stage.
  std::vector<float> max_raio_radius;
  int max_numtrees = 0;
  int max_depth = 0;
  int max_numthreshs = 0;
  int max_numstage = 0;
  // 19, 29, 37, 48, 51 or 68.
  int num_points = 0;
  // In the unit box when read from a stream or a file.
  std::vector<cv::Point2f> meanshape;
  // What save writes.
  std::vector<cv::Point2f> saved_meanshape;

  // The whole block at the stream's position; leaves the stream after the
  // end label. A count of radii or points that is negative or larger than
  // the stream still holds is refused before anything is allocated; a block
  // cut short fails in the field reader.
  void load(std::ifstream& in);
  // The ten entries, then the derived values. An augmentation count below
  // 0 or above 1000 is refused, naming its field.
  void init(std::ifstream& in);
  // The mean shape, scaled into the unit box; saved_meanshape a copy. A
  // shape that lbfutils::checkStoredShape refuses is refused, named
  // "meanshape".
  void loadMeanshape(std::ifstream& in);
  void save(std::ofstream& out) const;
  // Takes the points as they are; saved_meanshape is left unchanged.
  void loadMeanshape(const std::vector<cv::Point2f>& shape);

  // From a folder: dir + "/params_" + name + ".txt", then the mean shape
  // file by num_points ("/initial_shape_48_(id_157).dat" for 48 or 37,
  // "/initial_shape_19.txt" for 19, "/initial_shape_68.txt" otherwise). A
  // file that cannot be opened fails with code 0xf48969e0.
  void load(const std::string& dir, const std::string& name);
  // The text parameter file: "key value" words; "max_numfeats" and
  // "max_raio_radius" take the numbers of the rest of their line. Reading
  // stops without an error at a value that is not a number; the derived
  // values are computed in any case, with the stream form's refusals.
  void init(const std::string& path);
  // x y pairs (x y and a dropped third number for 48 or 37 points) until a
  // number cannot be read, scaled into the unit box.
  void loadMeanshape(const std::string& path);

  // The settings to std::clog, one "name = value" line each (a training
  // aid).
  void print() const;
};

}  // namespace vud::lbftypes

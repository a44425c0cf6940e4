/*
 * Moves the model parameters between a Params record and its two sources, a binary stream and a
 * folder of text files. Two tables that pair a label with a member pointer fix the entry order, so
 * the binary reader, the binary writer and the text parser walk the same rows. Both init forms end
 * in deriveFromCounts, and both file-reading forms of the mean shape end in takeUnitBoxMeanshape,
 * so derived values do not depend on the source. The folder form has to read the parameters before
 * the shape, because num_points picks the shape file and its column count.
 */
#include "fitters/lbf_params.h"

#include <iostream>
#include <sstream>

#include "cnn/binaryio.h"
#include "vud/utils/rassert.h"

namespace vud::lbftypes {

namespace {

using vud::utils::binaryio::loadFloats;
using vud::utils::binaryio::loadIntBin;
using vud::utils::binaryio::loadStringBin;
using vud::utils::binaryio::saveFloats;
using vud::utils::binaryio::saveIntBin;
using vud::utils::binaryio::saveStringBin;

constexpr uint32_t kParamsFileCode = 0xf48969e0;

// Bytes per stored radius and per stored mean-shape point.
constexpr int kRadiusBytes = 4;
constexpr int kPointBytes = 8;

// The integer entries of the block, around the radii.
struct IntEntry {
  const char* label;
  int Params::*field;
};
// The row order is the byte order of the block, and deriveFromCounts takes the first three rows as
// its counts, so moving a row changes both.
const IntEntry kEntriesBeforeRadii[] = {{"augnumber_shift", &Params::augnumber_shift},
                                        {"augnumber_rotate", &Params::augnumber_rotate},
                                        {"augnumber_scale", &Params::augnumber_scale},
                                        {"flipflag", &Params::flipflag},
                                        {"num_points", &Params::num_points}};
const IntEntry kEntriesAfterRadii[] = {{"max_numtrees", &Params::max_numtrees},
                                       {"max_depth", &Params::max_depth},
                                       {"max_numthreshs", &Params::max_numthreshs},
                                       {"max_numstage", &Params::max_numstage}};

// Training settings, kept with the model; their product (each plus one)
// must stay an int.
constexpr int kMaxAugmentations = 1000;

// Called last by both init forms. The range check has to come before the product: at the limit it
// is 1001 × 1001 × 1001 = 1003003001, which still fits an int.
void deriveFromCounts(Params& p) {
  // The three augmentation counts lead the block.
  for (size_t i = 0; i < 3; ++i) {
    const IntEntry& entry = kEntriesBeforeRadii[i];
    const int count = p.*entry.field;
    if (count < 0 || count > kMaxAugmentations) {
      vud::utils::rassert::failMessage(std::string(entry.label) + " = " + std::to_string(count) +
                                           " is not in 0 to " + std::to_string(kMaxAugmentations),
                                       0x00000000);
    }
  }
  // Counts of 1, 2 and 0 give 2 × 3 × 1 = 6; the plus one keeps a count of 0 from wiping out the
  // product.
  p.augnumber = (p.augnumber_shift + 1) * (p.augnumber_rotate + 1) * (p.augnumber_scale + 1);
  p.facial_points_indexes = lbfutils::getFacialPointsIndexes(p.num_points, p.left_eye_range,
                                                             p.right_eye_range, p.eye_point_step);
}

// An empty list is refused inside resetshape_to_unitbox, before either field changes.
void takeUnitBoxMeanshape(Params& p, const std::vector<cv::Point2f>& points) {
  p.meanshape = lbfutils::resetshape_to_unitbox(points);
  p.saved_meanshape = p.meanshape;
}

// The rest of the current line's numbers, up to the first word that is not
// one.
template <typename T>
std::vector<T> lineValues(std::ifstream& in) {
  std::string line;
  // Takes the line end as well, so the caller's next word comes from the following line even when
  // the parsing below stops early.
  std::getline(in, line);
  std::istringstream words(line);
  std::vector<T> values;
  T value;
  while (words >> value) values.push_back(value);
  return values;
}

// Reads into a temporary, so that a word that is not a number leaves the
// field as it was.
template <typename T>
bool readValue(std::ifstream& in, T& field) {
  T value;
  // A failed number extraction can write 0 to its target, which would overwrite the field if it
  // were read directly.
  if (!(in >> value)) return false;
  field = value;
  return true;
}

template <typename T>
void printList(const char* name, const std::vector<T>& values) {
  std::clog << name;
  for (const T& v : values) std::clog << v << ' ';
  std::clog << '\n';
}

}  // namespace

void Params::load(std::ifstream& in) {
  const int start_label = loadIntBin(in);
  RASSERT(start_label == params_start_label, 0x00000000);
  init(in);
  loadMeanshape(in);
  // A mismatch here shows that the entries and lengths before it did not line up with the bytes,
  // even if each read succeeded.
  const int end_label = loadIntBin(in);
  RASSERT(end_label == params_end_label, 0x00000000);
}

void Params::init(std::ifstream& in) {
  RASSERT(in.is_open() && in.good(), 0x00000000);
  // Labels are taken by position, whatever their text.
  for (const IntEntry& entry : kEntriesBeforeRadii) {
    loadStringBin(in);
    this->*entry.field = loadIntBin(in);
  }
  loadStringBin(in);
  const int n = loadIntBin(in);
  // Has to run before the resize, where a negative n cast to size_t would ask for an enormous
  // list. Six radii need 24 bytes left in the stream.
  lbfutils::checkStreamCount(in, n, kRadiusBytes);
  max_raio_radius.resize(static_cast<size_t>(n));
  loadFloats(max_raio_radius.data(), n, in);
  for (const IntEntry& entry : kEntriesAfterRadii) {
    loadStringBin(in);
    this->*entry.field = loadIntBin(in);
  }
  deriveFromCounts(*this);
}

void Params::loadMeanshape(std::ifstream& in) {
  RASSERT(in.is_open() && in.good(), 0x00000000);
  const int m = loadIntBin(in);
  lbfutils::checkStreamCount(in, m, kPointBytes);
  std::vector<cv::Point2f> points(static_cast<size_t>(m));
  // cv::Point2f is two packed floats, x first.
  static_assert(sizeof(cv::Point2f) == 2 * sizeof(float));
  loadFloats(reinterpret_cast<float*>(points.data()), 2 * m, in);
  // Checked before the scaling, which divides by the width and height and would turn a flat shape
  // into NaN or infinity.
  lbfutils::checkStoredShape(points, "meanshape");
  takeUnitBoxMeanshape(*this, points);
}

// Writes in the order that load reads. max_numfeats and bagging_overlap are not written, so a
// record loaded from the block keeps whatever it held for them.
void Params::save(std::ofstream& out) const {
  RASSERT(out.is_open() && out.good(), 0x00000000);
  saveIntBin(params_start_label, out);
  for (const IntEntry& entry : kEntriesBeforeRadii) {
    saveStringBin(entry.label, out);
    saveIntBin(this->*entry.field, out);
  }
  saveStringBin("max_raio_radius", out);
  // The count is taken from the list itself, so the two cannot disagree; max_numstage is not
  // consulted.
  saveIntBin(static_cast<int>(max_raio_radius.size()), out);
  saveFloats(max_raio_radius.data(), static_cast<int>(max_raio_radius.size()), out);
  for (const IntEntry& entry : kEntriesAfterRadii) {
    saveStringBin(entry.label, out);
    saveIntBin(this->*entry.field, out);
  }
  saveIntBin(static_cast<int>(saved_meanshape.size()), out);
  saveFloats(reinterpret_cast<const float*>(saved_meanshape.data()),
             2 * static_cast<int>(saved_meanshape.size()), out);
  saveIntBin(params_end_label, out);
}

void Params::loadMeanshape(const std::vector<cv::Point2f>& shape) { meanshape = shape; }

void Params::load(const std::string& dir, const std::string& name) {
  init(dir + "/params_" + name + ".txt");
  // Counts of 29 and 51 keep this default, as 68 does.
  const char* file = "/initial_shape_68.txt";
  if (num_points == 48 || num_points == 37) {
    file = "/initial_shape_48_(id_157).dat";
  } else if (num_points == 19) {
    file = "/initial_shape_19.txt";
  }
  loadMeanshape(dir + file);
}

void Params::init(const std::string& path) {
  std::ifstream in(path);
  RASSERT_FILE(in.is_open() && in.good(), kParamsFileCode, path, "");
  std::string word;
  bool reading = true;
  while (reading && in >> word) {
    if (word == "max_numfeats") {
      max_numfeats = lineValues<int>(in);
    } else if (word == "max_raio_radius") {
      max_raio_radius = lineValues<float>(in);
    } else if (word == "bagging_overlap") {
      reading = readValue(in, bagging_overlap);
    } else {
      // The labels differ from each other, so at most one row matches a word and at most one value
      // is read for it.
      const auto take = [&](const IntEntry& entry) {
        if (word == entry.label) reading = readValue(in, this->*entry.field);
      };
      for (const IntEntry& entry : kEntriesBeforeRadii) take(entry);
      for (const IntEntry& entry : kEntriesAfterRadii) take(entry);
    }
  }
  // Runs after an early stop too. If the file names no num_points, the count already in the record
  // is used, and a count of 0 has no eye table and throws.
  deriveFromCounts(*this);
}

void Params::loadMeanshape(const std::string& path) {
  std::ifstream in(path);
  RASSERT_FILE(in.is_open() && in.good(), kParamsFileCode, path, "");
  // These files hold three numbers per point. Left in place, the third would be read as the next x
  // and shift all later points.
  const bool with_third = num_points == 48 || num_points == 37;
  std::vector<cv::Point2f> points;
  float x = 0;
  float y = 0;
  float dropped = 0;
  while (in >> x >> y) {
    points.emplace_back(x, y);
    // The point is already in the list, so one whose third number is missing is kept and ends the
    // reading.
    if (with_third && !(in >> dropped)) break;
  }
  takeUnitBoxMeanshape(*this, points);
}

void Params::print() const {
  std::clog << "augnumber_shift = " << augnumber_shift << '\n'
            << "augnumber_rotate = " << augnumber_rotate << '\n'
            << "augnumber_scale = " << augnumber_scale << '\n'
            << "flipflag = " << flipflag << '\n'
            << "num_points = " << num_points << '\n';
  printList("max_numfeats = ", max_numfeats);
  std::clog << "bagging_overlap = " << bagging_overlap << '\n';
  printList("max_raio_radius = ", max_raio_radius);
  std::clog << "max_numtrees = " << max_numtrees << '\n'
            << "max_depth = " << max_depth << '\n'
            << "max_numthreshs = " << max_numthreshs << '\n'
            << "max_numstage = " << max_numstage << '\n';
}

}  // namespace vud::lbftypes

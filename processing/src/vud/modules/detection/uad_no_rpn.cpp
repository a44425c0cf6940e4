/*
 * Turns a feature grid into labelled boxes by comparing each grid position with a set of prompt
 * vectors. The constructor reads the prompt matrix and a list of row labels from binary files,
 * checks the labels against the class list and groups the row numbers by label. Each call scales
 * the feature vectors to unit length, finds the best prompt row per position and then, label by
 * label, cleans a mask, joins nearby regions and stores their extents in "objects" as fractions of
 * the grid. Calls on one object share member matrices as work space, so they must not overlap.
 */
#include "vud/modules/detection/uad_no_rpn.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace vud::modules {

using vud::data::context::v2::Context;

namespace uad_files {

// The file's bytes after checking that it opens; sizes are read from the
// buffer, so nothing is read past the file's end.
std::vector<char> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Error opening file: " + path);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Error reading file: " + path);
  return bytes;
}

// Reads four bytes in the machine's own byte order. Copying them avoids a misaligned read; the
// caller must have checked that offset + 4 bytes exist.
std::int32_t int32At(const std::vector<char>& bytes, std::size_t offset) {
  std::int32_t value = 0;
  std::copy_n(bytes.data() + offset, sizeof value, reinterpret_cast<char*>(&value));
  return value;
}

void checkLength(const std::string& what, const std::string& path, std::size_t actual,
                 std::uint64_t expected) {
  if (actual != expected) {
    throw std::runtime_error(what + " " + path + " holds " + std::to_string(actual) +
                             " bytes, its header gives " + std::to_string(expected));
  }
}

cv::Mat readPrompts(const std::string& path) {
  const std::vector<char> bytes = readWhole(path);
  // Below 8 bytes the lengths cannot be equal, so this call throws, and the two header reads that
  // follow stay inside the buffer.
  if (bytes.size() < 8) checkLength("prompt file", path, bytes.size(), 8);
  const std::int32_t p = int32At(bytes, 0);
  const std::int32_t d = int32At(bytes, 4);
  if (p <= 0 || d <= 0) {
    throw std::runtime_error("prompt file " + path + ": sizes " + std::to_string(p) + " x " +
                             std::to_string(d) + " are not positive");
  }
  // Multiplied in 64 bits: both sizes are below 2^31, so even 8 + 4 * values cannot wrap round and
  // match a short file by accident. A 2 x 3 matrix needs 8 + 24 = 32 bytes.
  const std::uint64_t values = static_cast<std::uint64_t>(p) * static_cast<std::uint64_t>(d);
  checkLength("prompt file", path, bytes.size(), 8 + 4 * values);
  cv::Mat m(p, d, CV_32F);
  std::copy_n(bytes.data() + 8, 4 * values, reinterpret_cast<char*>(m.data));
  return m;
}

std::vector<int> readLabels(const std::string& path) {
  const std::vector<char> bytes = readWhole(path);
  if (bytes.size() < 4) checkLength("label file", path, bytes.size(), 4);
  const std::int32_t n = int32At(bytes, 0);
  if (n <= 0) {
    throw std::runtime_error("label file " + path + ": count " + std::to_string(n) +
                             " is not positive");
  }
  checkLength("label file", path, bytes.size(), 4 + 4 * static_cast<std::uint64_t>(n));
  std::vector<int> labels(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    labels[i] = int32At(bytes, 4 + 4 * i);
    // A label later serves as an index into the class list, and the class check casts it to an
    // unsigned type, so negative values have to stop here.
    if (labels[i] < 0) {
      throw std::runtime_error("label file " + path + ": label " + std::to_string(labels[i]) +
                               " of row " + std::to_string(i) + " is negative");
    }
  }
  return labels;
}

// Every label but the background must name one of the provided classes:
// the class is looked up only when a region of that label is found, deep
// in a run.
void checkLabelsAgainstClasses(const std::vector<int>& labels, const Context& classes,
                               const std::string& path) {
  const bool array = classes.isArray();
  const std::size_t count = array ? classes.size() : 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Label 0 passes even without a class list. With three classes, labels 1 and 2 pass and 3 is
    // refused; a list that is not an array counts as 0 and refuses every label but 0.
    if (labels[i] == 0 || static_cast<std::size_t>(labels[i]) < count) continue;
    throw std::runtime_error(
        "label file " + path + ": label " + std::to_string(labels[i]) + " of row " +
        std::to_string(i) + " has no class in \"provided_classes\" (" +
        (array ? "it holds " + std::to_string(count) + " classes" : "it is not an array") + ")");
  }
}

}  // namespace uad_files

namespace {

// A numeric setting read in double precision and checked before it is
// narrowed: a conversion of a value out of the target's range is undefined.
double numericSetting(const Context& config, const char* key, double fallback, double lowest,
                      double highest) {
  if (!config.contains(key)) return fallback;
  const double value = config.at(key).get_as<double>();
  // The finiteness test is needed besides the bounds: NaN compares false with both of them and
  // would slip through.
  if (!std::isfinite(value) || value < lowest || value > highest) {
    std::ostringstream text;
    // Ten digits let the limits of int print in full, as 2147483647 and not 2.14748e+09.
    text.precision(10);
    text << "\"" << key << "\" must be a finite number from " << lowest << " to " << highest
         << ", got " << value;
    throw std::runtime_error(text.str());
  }
  return value;
}

}  // namespace

UadNoRpn::UadNoRpn(const Context& config)
    : similarityThreshold(static_cast<float>(
          numericSetting(config, "similarity_threshold", 0.6, -std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::max()))),
      // Its integer part is used: within the range of int.
      minArea(numericSetting(config, "filter_min_area", 20.0,
                             static_cast<double>(std::numeric_limits<int>::min()),
                             static_cast<double>(std::numeric_limits<int>::max()))) {
  const std::string promptPath = config.at("prompts").get<std::string>();
  const std::string labelPath = config.at("labels").get<std::string>();
  providedClasses = config.at("provided_classes");
  prompts = uad_files::readPrompts(promptPath);
  labels = uad_files::readLabels(labelPath);
  uad_files::checkLabelsAgainstClasses(labels, providedClasses, labelPath);
  // Row numbers are appended in ascending order, which the binary search in operator() relies on.
  // Labels {0, 1, 1, 2} give 1 -> {1, 2} and 2 -> {3}.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    labelPrompts[labels[i]].push_back(static_cast<int>(i));
  }
}

UadNoRpn::~UadNoRpn() = default;

// Expects "feature_map" as D x H x W floats, D being the length of a prompt row, and replaces
// "objects" in the same Context.
void UadNoRpn::operator()(Context& data) {
  const cv::Mat& features = data["feature_map"].as<cv::Mat>();
  if (features.dims != 3 || features.type() != CV_32F) {
    throw std::runtime_error("\"feature_map\" must be a three-dimensional float matrix");
  }
  const int d = features.size[0];
  const int h = features.size[1];
  const int w = features.size[2];
  if (d != prompts.cols) {
    throw std::runtime_error("\"feature_map\" holds " + std::to_string(d) +
                             " values per position, the prompts " + std::to_string(prompts.cols));
  }
  const int cells = h * w;

  // Unit feature vector per grid position (columns of a D x cells matrix).
  // Into a buffer kept between calls: a fresh one per call costs more in
  // page faults than the copy itself.
  cv::Mat& fn = normalised;
  (features.isContinuous() ? features : features.clone()).reshape(1, d).copyTo(fn);
  // Row by row, so the matrix is read in memory order; each column's sum
  // still runs over k in ascending order.
  std::vector<float> norms(static_cast<std::size_t>(cells), 0.f);
  for (int k = 0; k < d; ++k) {
    const float* row = fn.ptr<float>(k);
    for (int p = 0; p < cells; ++p) norms[p] += row[p] * row[p];
  }
  for (float& n : norms) {
    n = std::sqrt(n);
    // An all-zero feature vector is divided by 1 and stays zero, so its similarities are 0 and not
    // NaN.
    if (n == 0.f) n = 1.f;
  }
  for (int k = 0; k < d; ++k) {
    float* row = fn.ptr<float>(k);
    for (int p = 0; p < cells; ++p) row[p] /= norms[p];
  }
  // P x D times D x cells gives one row per prompt and one column per position. The prompts are
  // used as read, so the values are cosines only if the file's rows have unit length.
  cv::gemm(prompts, fn, 1.0, cv::noArray(), 0.0, similarity);

  cv::Mat bestValue(h, w, CV_32F, cv::Scalar(std::numeric_limits<float>::lowest()));
  cv::Mat bestIndex(h, w, CV_32S, cv::Scalar(0));
  auto* value = bestValue.ptr<float>();
  auto* index = bestIndex.ptr<int>();
  for (int r = 0; r < similarity.rows; ++r) {
    const auto* row = similarity.ptr<float>(r);
    for (int p = 0; p < cells; ++p) {
      // The strict comparison lets the lowest row number win a tie, and a NaN never replaces a
      // value.
      if (row[p] > value[p]) {
        value[p] = row[p];
        index[p] = r;
      }
    }
  }
  for (int p = 0; p < cells; ++p) {
    // A position must exceed the threshold; equality is not enough. The others fall to prompt row
    // 0, so they count as background only if that row has label 0.
    if (!(value[p] > similarityThreshold)) index[p] = 0;
  }

  // The fraction is dropped, so 20.9 acts as 20, and a region of exactly 20 cells stays.
  const int area = static_cast<int>(minArea);
  const cv::Mat closing = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
  // The map is ordered by label, which makes the objects come out in ascending label order.
  std::map<int, std::vector<cv::Rect>> boxes;
  for (const auto& [label, rows] : labelPrompts) {
    if (label == 0) continue;
    cv::Mat mask = cv::Mat::zeros(h, w, CV_8U);
    for (int p = 0; p < cells; ++p) {
      // The flat index p works because a newly allocated matrix has no gaps between its rows.
      if (std::binary_search(rows.begin(), rows.end(), index[p])) mask.data[p] = 255;
    }

    cv::Mat components, stats, centroids;
    cv::connectedComponentsWithStats(mask, components, stats, centroids, 8, CV_32S);
    cv::Mat kept = mask.clone();
    for (int y = 0; y < h; ++y) {
      const int* row = components.ptr<int>(y);
      unsigned char* out = kept.ptr<unsigned char>(y);
      for (int x = 0; x < w; ++x) {
        // Small regions go before the closing step, so specks cannot first grow together into
        // something large enough to keep. Component 0 is the background and has no area to test.
        if (row[x] != 0 && stats.at<int>(row[x], cv::CC_STAT_AREA) < area) out[x] = 0;
      }
    }
    cv::morphologyEx(kept, mask, cv::MORPH_CLOSE, closing);

    // Counted afresh because closing can join regions. The count includes background component 0,
    // so real regions run from 1 to regions - 1; the minimum area is not applied again.
    const int regions = cv::connectedComponentsWithStats(mask, components, stats, centroids, 8, CV_32S);
    // Positions of region b take the label of the last (highest) region a
    // before it whose centre lies closer than 10 cells; merging reads the
    // labels from before any merge, so it is not transitive.
    std::vector<int> relabel(static_cast<std::size_t>(std::max(regions, 1)));
    for (int k = 0; k < regions; ++k) relabel[k] = k;
    // With centres at x = 0, 8 and 16 on one row, region 2 maps to 1 and region 3 to 2. Region 3's
    // cells then go to extent 2 and region 2's to extent 1, which leaves two boxes. A distance of
    // exactly 10 does not merge.
    for (int a = 1; a + 1 < regions; ++a) {
      for (int b = a + 1; b < regions; ++b) {
        const float dx = static_cast<float>(centroids.at<double>(a, 0)) -
                         static_cast<float>(centroids.at<double>(b, 0));
        const float dy = static_cast<float>(centroids.at<double>(a, 1)) -
                         static_cast<float>(centroids.at<double>(b, 1));
        if (static_cast<double>(dx) * dx + static_cast<double>(dy) * dy < 100.0) relabel[b] = a;
      }
    }
    // The width and height fields hold the right and bottom cell here, not sizes. The start values
    // lose against the first cell that arrives.
    std::vector<cv::Rect> extents(relabel.size(), cv::Rect(w, h, -1, -1));  // x1, y1, x2, y2
    for (int y = 0; y < h; ++y) {
      const int* row = components.ptr<int>(y);
      for (int x = 0; x < w; ++x) {
        if (row[x] == 0) continue;
        cv::Rect& e = extents[relabel[row[x]]];
        e.x = std::min(e.x, x);
        e.y = std::min(e.y, y);
        e.width = std::max(e.width, x);
        e.height = std::max(e.height, y);
      }
    }
    std::vector<cv::Rect>& list = boxes[label];
    for (int k = 1; k < regions; ++k) {
      const cv::Rect& e = extents[k];
      // A width still at -1 means that no cell was assigned to this entry, as after a merge. The
      // corners are inclusive, hence the + 1: columns 3 to 5 give width 3, and on a grid 8 wide
      // the edges 0.375 and 0.75.
      if (e.width >= 0) list.emplace_back(e.x, e.y, e.width - e.x + 1, e.height - e.y + 1);
    }
  }

  const float inverseW = 1.f / static_cast<float>(w);
  const float inverseH = 1.f / static_cast<float>(h);
  const auto edge = [](float v) { return static_cast<double>(std::clamp(v, 0.f, 1.f)); };
  Context objects;
  long id = 0;
  for (const auto& [label, list] : boxes) {
    for (const cv::Rect& r : list) {
      Context object;
      object["id"] = id++;
      // The constructor has checked that each label other than 0 has a class, so this index is
      // within the list.
      object["class"] = static_cast<const Context&>(providedClasses)[static_cast<long>(label)];
      // Both values are constants; the similarity that produced the region is not passed on.
      object["confidence"] = 0.9;
      object["score"] = 0.9;
      object["bbox"] = Context{edge(static_cast<float>(r.x) * inverseW),
                               edge(static_cast<float>(r.y) * inverseH),
                               edge(static_cast<float>(r.x + r.width) * inverseW),
                               edge(static_cast<float>(r.y + r.height) * inverseH)};
      objects.push_back(std::move(object));
    }
  }
  // Assigned even when nothing was found, so objects from an earlier call do not remain.
  data["objects"] = std::move(objects);
}

}  // namespace vud::modules

/*
 * Labels pixels by nine independent minimum cuts, one per label, each on a grid graph built anew
 * from the image, the cue map and the optional probability. Cues and probabilities become terminal
 * capacities, colour similarity becomes the capacity between neighbours, and pixels left on the
 * sink side receive the label. The cuts run in ascending order and write straight into the result,
 * so a pixel claimed by cuts 1 and 3 ends as 3.
 */
#include "quality/graph_cut.h"

#include <cmath>

#include <opencv2/core.hpp>

#include "quality/grid_maxflow.h"
#include "vud/utils/rassert.h"

namespace vud::graphcut {

namespace {

constexpr int kLabels = 9;
// A finite pull, as strong as one full-weight edge, so a seed can still be outvoted by its
// neighbours.
constexpr int32_t kSeedCap = 1024;
constexpr float kWeightNumerator = 1024;

// Left, right, up, down.
constexpr int kOffsets[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};

}  // namespace

int weight(const cv::Vec<unsigned char, 3>& difference) {
  float sum = 0;
  for (int c = 0; c < 3; ++c) sum += static_cast<float>(difference[c] * difference[c]);
  // The 1 avoids a division by zero; from a squared sum of 1024 on, the quotient is below 1 and
  // truncates to 0, which closes the edge.
  sum += 1;
  return static_cast<int>(kWeightNumerator / sum);
}

int weight(int c) {
  const double quotient = -(static_cast<double>(c) * c) / 10;
  return static_cast<int>(1024 * std::exp(static_cast<float>(quotient)) + 1);
}

void GridSegmentator::process(const cv::Mat& image, const cv::Mat& cuemap, cv::Mat& resmap,
                              const cv::Mat& fprob) {
  RASSERT(image.type() == CV_8UC3, 0x13de711a);
  RASSERT(cuemap.type() == CV_8UC1, 0x13de711b);
  RASSERT(resmap.type() == CV_8UC1, 0x13de711c);
  if (!fprob.empty()) RASSERT(fprob.type() == CV_8UC1, 0x13de711d);
  // Every map is read or written at every pixel of the image.
  RASSERT(cuemap.rows >= image.rows && cuemap.cols >= image.cols, 0x13de711e);
  RASSERT(resmap.rows >= image.rows && resmap.cols >= image.cols, 0x13de711f);
  if (!fprob.empty()) RASSERT(fprob.rows >= image.rows && fprob.cols >= image.cols, 0x13de7120);

  const int w = image.cols;
  const int h = image.rows;
  for (int label = 0; label < kLabels; ++label) {
    GridGraph_2D_4C graph(w, h);
    for (int y = 0; y < h; ++y) {
      const cv::Vec3b* pixels = image.ptr<cv::Vec3b>(y);
      const unsigned char* cues = cuemap.ptr<unsigned char>(y);
      for (int x = 0; x < w; ++x) {
        const int node = graph.node_id(x, y);
        const int cue = cues[x];
        if (cue == label + 1) {
          graph.set_terminal_cap(node, 0, kSeedCap);
        } else if (cue != 0) {
          graph.set_terminal_cap(node, kSeedCap, 0);
        } else if (label == 1 && !fprob.empty()) {
          // Reached by unseeded pixels only, so a cue overrides the probability, whose largest
          // pull, 255, is about a quarter of a seed's.
          graph.set_terminal_cap(node, 0, fprob.at<unsigned char>(y, x));
        }
        for (const auto& offset : kOffsets) {
          const int nx = x + offset[0];
          const int ny = y + offset[1];
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          // Saturating: towards a pixel brighter in every channel the edge
          // keeps the full weight.
          const cv::Vec3b difference = pixels[x] - image.at<cv::Vec3b>(ny, nx);
          graph.set_neighbor_cap(node, offset[0], offset[1], weight(difference));
        }
      }
    }
    graph.compute_maxflow();
    for (int y = 0; y < h; ++y) {
      unsigned char* labels = resmap.ptr<unsigned char>(y);
      for (int x = 0; x < w; ++x) {
        // Pixels that ended in neither tree report 0 too, so they keep what an earlier cut or the
        // caller stored.
        if (graph.get_segment(graph.node_id(x, y)) == 1)
          labels[x] = static_cast<unsigned char>(label);
      }
    }
  }
}

}  // namespace vud::graphcut

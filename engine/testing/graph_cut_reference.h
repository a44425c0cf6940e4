// The segmentation's reference: the same nine graphs cut by the Boost Graph
// Library's boykov_kolmogorov_max_flow, each pixel labelled by the last cut
// in which it still reaches the sink in the residual graph. For the tests'
// oracle and the benchmark's baseline; never in the product.
#pragma once

#include <cstdint>
#include <queue>
#include <vector>

// Optimised, g++ reports the optional inside an edge iterator of Boost's
// max-flow set-up as maybe uninitialised; the iterator is assigned (tie)
// before it is compared or advanced.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/boykov_kolmogorov_max_flow.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_fda.h"

namespace engine_testing {

// The astronaut's 205 x 205 face crop seeded as the background-uniformity
// attribute seeds it: face seeds (cue 2) along lines through consecutive
// key points, background seeds (cue 1) along the border.
struct SeededCrop {
  cv::Mat image;
  cv::Mat cues;
};

inline SeededCrop seededAstronautCrop(const cv::Mat& picture) {
  const cv::Rect window(122, 16, 205, 205);
  SeededCrop crop{picture(window).clone(), cv::Mat::zeros(window.size(), CV_8UC1)};
  const std::vector<cv::Point2d> points = astronautFda().getAllCvPoints();
  for (size_t i = 1; i < points.size(); ++i) {
    cv::line(crop.cues, cv::Point(points[i - 1]) - window.tl(), cv::Point(points[i]) - window.tl(),
             cv::Scalar(2), 3);
  }
  cv::rectangle(crop.cues, cv::Rect(cv::Point(), window.size()), cv::Scalar(1), 2);
  return crop;
}

class GraphCutReference {
 public:
  // resmap is written as the product's process writes it.
  static void process(const cv::Mat& image, const cv::Mat& cuemap, cv::Mat& resmap,
                      const cv::Mat& fprob) {
    for (int label = 0; label < 9; ++label) cut(image, cuemap, resmap, fprob, label);
  }

 private:
  using Traits = boost::adjacency_list_traits<boost::vecS, boost::vecS, boost::directedS>;
  using Edge = Traits::edge_descriptor;
  using Graph = boost::adjacency_list<
      boost::vecS, boost::vecS, boost::directedS,
      boost::property<
          boost::vertex_index_t, long,
          boost::property<boost::vertex_color_t, boost::default_color_type,
                          boost::property<boost::vertex_distance_t, long,
                                          boost::property<boost::vertex_predecessor_t, Edge>>>>,
      boost::property<boost::edge_capacity_t, int64_t,
                      boost::property<boost::edge_residual_capacity_t, int64_t,
                                      boost::property<boost::edge_reverse_t, Edge>>>>;

  static void addPair(Graph& g, long u, long v, int64_t forward, int64_t backward) {
    const Edge e = boost::add_edge(u, v, g).first;
    const Edge r = boost::add_edge(v, u, g).first;
    boost::put(boost::edge_capacity, g, e, forward);
    boost::put(boost::edge_capacity, g, r, backward);
    boost::put(boost::edge_reverse, g, e, r);
    boost::put(boost::edge_reverse, g, r, e);
  }

  // 1024 / (|d|² + 1), each channel of d = a − b saturated at 0.
  static int64_t capacity(const cv::Vec3b& a, const cv::Vec3b& b) {
    int64_t sum = 1;
    for (int c = 0; c < 3; ++c) {
      const int64_t d = a[c] > b[c] ? a[c] - b[c] : 0;
      sum += d * d;
    }
    return 1024 / sum;
  }

  static void cut(const cv::Mat& image, const cv::Mat& cuemap, cv::Mat& resmap,
                  const cv::Mat& fprob, int label) {
    const int w = image.cols;
    const int h = image.rows;
    const long source = static_cast<long>(w) * h;
    const long sink = source + 1;
    Graph g(sink + 1);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const long p = static_cast<long>(y) * w + x;
        const int cue = cuemap.at<unsigned char>(y, x);
        if (cue == label + 1) {
          addPair(g, p, sink, 1024, 0);
        } else if (cue != 0) {
          addPair(g, source, p, 1024, 0);
        } else if (label == 1 && !fprob.empty()) {
          addPair(g, p, sink, fprob.at<unsigned char>(y, x), 0);
        }
        const cv::Vec3b a = image.at<cv::Vec3b>(y, x);
        if (x + 1 < w) {
          const cv::Vec3b b = image.at<cv::Vec3b>(y, x + 1);
          addPair(g, p, p + 1, capacity(a, b), capacity(b, a));
        }
        if (y + 1 < h) {
          const cv::Vec3b b = image.at<cv::Vec3b>(y + 1, x);
          addPair(g, p, p + w, capacity(a, b), capacity(b, a));
        }
      }
    }
    boost::boykov_kolmogorov_max_flow(g, source, sink);

    // Who still reaches the sink: backwards from it over residual edges.
    const auto residual = boost::get(boost::edge_residual_capacity, g);
    const auto reverse = boost::get(boost::edge_reverse, g);
    std::vector<char> reaches(sink + 1, 0);
    std::queue<long> open;
    reaches[sink] = 1;
    open.push(sink);
    while (!open.empty()) {
      const long v = open.front();
      open.pop();
      for (const Edge& e : boost::make_iterator_range(boost::out_edges(v, g))) {
        const long u = static_cast<long>(boost::target(e, g));
        if (!reaches[u] && residual[reverse[e]] > 0) {
          reaches[u] = 1;
          open.push(u);
        }
      }
    }
    for (long p = 0; p < source; ++p) {
      if (reaches[p])
        resmap.at<unsigned char>(static_cast<int>(p / w), static_cast<int>(p % w)) =
            static_cast<unsigned char>(label);
    }
  }
};

}  // namespace engine_testing

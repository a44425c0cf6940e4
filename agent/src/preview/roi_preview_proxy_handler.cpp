/*
 * Parses the regions on a settings fetch and turns each tracking task of the configured stream
 * into a function that draws them on a preview image later. The fetch stores one RegionsData
 * record under the stream's id in the node's state; onTracks looks it up there and binds it with
 * the task's objects into the drawing function. When that function runs, it refreshes the pixel
 * points, finds the occupied regions, draws them one by one and blends the fills in last. Drawings
 * share the record, so pixel points and centres computed by one serve the next.
 */
#include "preview/roi_preview_proxy_handler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/log/trivial.hpp>
#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include "preview/preview_proxy.h"
#include "queue/queue_base_types.h"

namespace roi_preview_proxy {

using vud::data::context::v2::Context;
using Helper = GenericHandlerConstructor::AccessHelper;

constexpr std::int64_t kUntracked = std::numeric_limits<std::int64_t>::max();
// Channels are in OpenCV's order of blue, green, red.
const cv::Scalar kArrowColor(0, 0, 255, 0);
const cv::Scalar kLabelColor(255, 255, 255, 0);
constexpr int kLabelHeight = 20;
// Fills go onto a copy blended in at this weight: translucent regions.
constexpr double kFillWeight = 0.25;
// Arrow head: half its length and half its width, in pixels.
constexpr int kHeadHalfLength = 10;
constexpr int kHeadHalfWidth = 6;
// An arrow shorter than its head cannot be read: a line across its own
// direction, whose outline never reaches ahead of its centre, would get
// none at all.
constexpr float kMinArrowLength = 2.0f * kHeadHalfLength + 10.0f;

// The ids of the regions the tracked objects stand in.
std::unordered_set<std::string> presentRegions(const Context& objects) {
  std::unordered_set<std::string> present;
  for (const Context& object : objects) {
    const Context* id = object.findMember("id");
    if (id == nullptr) continue;
    std::int64_t track = 0;
    try {
      track = id->get_as<std::int64_t>();
    } catch (const std::exception&) {
      continue;
    }
    const Context* presence = object.findMember("presence");
    if (track == kUntracked || presence == nullptr || presence->isScalar()) continue;
    for (const Context& entry : *presence) {
      const Context* region = entry.findMember("object");
      const Context* regionId = region != nullptr ? region->findMember("id") : nullptr;
      if (regionId == nullptr) continue;
      try {
        // get_as converts instead of demanding a string, so an id that is the bool true names the
        // region "true".
        present.insert(regionId->get_as<std::string>());
      } catch (const std::exception&) {
        // Not text: it names no region.
      }
    }
  }
  return present;
}

struct Colors {
  cv::Scalar fill;
  cv::Scalar outline;
};

// One rule behind the table of fill and outline colours: undirected
// regions are grey and white, directed ones reddish; present ones turn cyan
// or orange.
Colors colorsOf(bool directed, bool present) {
  // Scales blue and green while red stays full. An undirected region stays grey at 1.0; a directed
  // absent one gets the fill (96, 96, 128).
  const double f = !directed ? 1.0 : (present ? 0.25 : 0.75);
  Colors c{cv::Scalar(128 * f, 128 * f, 128, 0), cv::Scalar(255 * f, 255 * f, 255, 0)};
  if (present) {
    // 256 is saturated to 255 when written to an 8-bit image.
    c.fill = cv::Scalar(256 * f, 256 * f, 256, 0);
    // Clearing red (2) leaves cyan, (256, 256, 0); clearing blue (0) leaves orange, (0, 64, 256).
    const int cleared = directed ? 0 : 2;
    c.fill[cleared] = 0;
    c.outline[cleared] = 0;
  }
  return c;
}

void drawArrow(cv::Mat& image, const RegionData& region, cv::Point centre) {
  // The direction is a fraction of the image like the points, so each axis is scaled by its own
  // size: (1, 0) on 640 x 480 becomes (640, 0).
  const auto dxp = static_cast<int>(static_cast<float>(image.cols) * region.direction.x);
  const auto dyp = static_cast<int>(static_cast<float>(image.rows) * region.direction.y);
  // How far the outline reaches ahead of the centre along the direction.
  std::int64_t m = 0;
  for (const cv::Point& p : region.pixelPoints) {
    // The dot product grows with the distance along the direction. Starting from 0 ignores points
    // behind the centre, and 64 bits hold the product of two ints.
    m = std::max(m, std::int64_t{p.x - centre.x} * dxp + std::int64_t{p.y - centre.y} * dyp);
  }
  int ax = 0;
  int ay = 0;
  if (dxp != 0 || dyp != 0) {
    const float norm2 = static_cast<float>(std::int64_t{dxp} * dxp + std::int64_t{dyp} * dyp);
    // Turns the dot product into a multiple of (dxp, dyp). With the centre at x 320, an edge at
    // 480 and direction (640, 0), m is 160 * 640 and t is 0.25, so the arrow is 160 pixels long.
    float t = static_cast<float>(m) / norm2;
    // t * t * norm2 is the squared arrow length. An arrow under 30 pixels is stretched to 30: with
    // (640, 0), t becomes 30 / 640.
    if (t * t * norm2 < kMinArrowLength * kMinArrowLength) t = kMinArrowLength / std::sqrt(norm2);
    ax = static_cast<int>(std::nearbyint(static_cast<float>(dxp) * t));
    ay = static_cast<int>(std::nearbyint(static_cast<float>(dyp) * t));
  }
  const cv::Point tip(centre.x + ax, centre.y + ay);
  const auto len =
      static_cast<int>(std::sqrt(static_cast<double>(ax) * ax + static_cast<double>(ay) * ay));
  int a = 0, b = 0, c = 0, d = 0;
  // A directed region without a direction has length 0: the check avoids dividing by it, and line
  // and head shrink to a point at the centre.
  if (len != 0) {
    // (a, b) runs along the arrow and (c, d) across it. Multiplying before the integer division
    // matters, since ax / len alone would mostly be cut to 0.
    a = kHeadHalfLength * ax / len;
    b = kHeadHalfLength * ay / len;
    c = kHeadHalfWidth * ay / len;
    d = -kHeadHalfWidth * ax / len;
  }
  cv::line(image, centre, tip, kArrowColor, 1, cv::LINE_AA, 0);
  // The head is centred on the tip and so reaches 10 pixels past it: a tip at (480, 240) pointing
  // right gives (470, 246), (490, 240), (470, 234).
  const cv::Point head[] = {cv::Point(tip.x - a - c, tip.y - b - d),
                            cv::Point(tip.x + a, tip.y + b),
                            cv::Point(tip.x - a + c, tip.y - b + d)};
  const cv::Point* contours[] = {head};
  const int counts[] = {3};
  cv::fillPoly(image, contours, counts, 1, kArrowColor, cv::LINE_AA, 0, cv::Point());
}

// The name centred on the region's centre, its bottom on the centre: with
// the stream's font, else Hershey text of the same height.
void drawLabel(cv::Mat& image, const PreviewFont& font, const std::string& name, cv::Point centre) {
  int baseline = 0;
  if (font) {
    const cv::Size size = font->getTextSize(name, kLabelHeight, 1, &baseline);
    // The point passed here is the top of the text, hence the subtracted height; the Hershey
    // branch passes centre.y itself.
    font->putText(image, name, cv::Point(centre.x - size.width / 2, centre.y - size.height),
                  kLabelHeight, kLabelColor, 1, cv::LINE_AA, false);
    return;
  }
  // Hershey text is sized by a scale, so the scale for the wanted pixel height comes first and the
  // width for centring is measured with it.
  const double scale = cv::getFontScaleFromHeight(cv::FONT_HERSHEY_SIMPLEX, kLabelHeight, 1);
  const cv::Size size = cv::getTextSize(name, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
  preview_drawing::drawPreviewText(image, font, name,
                                   cv::Point(centre.x - size.width / 2, centre.y), kLabelHeight,
                                   kLabelColor, 1);
}

void drawRegion(cv::Mat& image, cv::Mat& fills, const PreviewFont& font, RegionData& region,
                bool present) {
  const Colors colors = colorsOf(region.directed, present);
  const std::vector<cv::Point> points = region.pixelPoints;
  // Must stay ahead of the drawing calls: back() and front() need at least one point.
  if (points.empty()) return;
  const cv::Point* contours[] = {points.data()};
  const int counts[] = {static_cast<int>(points.size())};
  cv::fillPoly(fills, contours, counts, 1, colors.fill, cv::LINE_AA, 0, cv::Point());
  for (std::size_t i = 1; i < points.size(); ++i)
    cv::line(image, points[i - 1], points[i], colors.outline, 1, cv::LINE_AA, 0);
  // Closes the polygon, as the loop draws only the edges between neighbours. A single point gets a
  // line of no length.
  cv::line(image, points.back(), points.front(), colors.outline, 1, cv::LINE_AA, 0);
  const cv::Point_<float> c = region.centreOrCompute();
  const cv::Point centre(static_cast<int>(static_cast<float>(image.cols) * c.x),
                         static_cast<int>(static_cast<float>(image.rows) * c.y));
  // The arrow goes first so that the name lies on top of it.
  if (region.directed) drawArrow(image, region, centre);
  drawLabel(image, font, region.name, centre);
}

void draw(cv::Mat& image, const PreviewFont& font, const Context& objects, RegionsData& regions) {
  // Has to come before drawRegion, which reads the pixel points.
  regions.refreshPixelPoints(image.cols, image.rows);
  const std::unordered_set<std::string> present = presentRegions(objects);
  cv::Mat fills;
  // Copied before anything is drawn: where no region is filled, both images agree and the blend
  // leaves the pixel as it was.
  image.copyTo(fills);
  for (auto& entry : regions.regions) {
    try {
      drawRegion(image, fills, font, entry.second, present.count(entry.first) != 0);
    } catch (const std::exception&) {
      // A name the font cannot draw: the other regions are still drawn.
    }
  }
  // Blending once after the loop keeps overlapping fills from adding up. It also softens the
  // lines: an outline's red of 255 over a fill of 128 ends near 0.25 * 128 + 0.75 * 255 = 223.
  cv::addWeighted(fills, kFillWeight, image, 1.0 - kFillWeight, 0.0, image);
}

void fetchSettings(const Context& slice, Helper& helper) {
  Context& state = helper.getNodeContext();
  // The regions of the previous fetch go first, whatever follows.
  state["stream_regions"] = Context();
  const Context& regions = slice.at("regions");
  std::string drawn = "no regions";
  if (regions.isArray()) {
    const Context& stream = slice.at("stream_uuid");
    if (!stream.empty()) {
      const std::string uuid = stream.as<std::string>();
      // Parsed completely before it is stored, so a malformed region throws while "stream_regions"
      // is still empty.
      auto record = std::make_shared<RegionsData>(regions);
      // Counted before the record is moved into the state below.
      drawn = std::to_string(record->regions.size()) + " regions on stream '" + uuid + "'";
      state["stream_regions"][uuid] = std::move(record);
    }
  }
  // Comes last so that a fetch that threw above leaves the id of the last good one.
  preview_proxy::keepProxyId(slice, state);
  helper.log(drawn, boost::log::trivial::info);
}

void onTracks(Queue::Task& task, Helper& helper) {
  const std::string uuid = task.at("stream_uuid").as<std::string>();
  const Context* streams = helper.getNodeContext().findMember("stream_regions");
  const Context* regions = streams != nullptr ? streams->findMember(uuid) : nullptr;
  // Ends here for a task of another stream, and for one that arrives before a fetch has stored
  // regions.
  if (regions == nullptr) return;
  const Context* found = task.findMember("objects");
  // A task without "objects" still gets its drawing, with no region present.
  Context objects = found != nullptr ? *found : Context({});
  // The function holds its own shared_ptr, so a waiting drawing keeps its record alive when a
  // later fetch replaces the one in the state.
  preview_proxy::sendDrawing(
      task, makeRegionsDrawing(std::move(objects), regions->as<std::shared_ptr<RegionsData>>()),
      helper);
}

}  // namespace roi_preview_proxy

PreviewDrawingFunction makeRegionsDrawing(vud::data::context::v2::Context objects,
                                          std::shared_ptr<RegionsData> regions) {
  return [objects = std::move(objects), regions = std::move(regions)](cv::Mat& image,
                                                                      const PreviewFont& font) {
    if (!regions) return;
    try {
      roi_preview_proxy::draw(image, font, objects, *regions);
    } catch (const std::exception&) {
      // An image OpenCV cannot blend: the preview goes out undrawn.
    }
  };
}

GenericHandlerConstructor getROIPreviewProxyHandlerConstructor() {
  namespace d = roi_preview_proxy;
  namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
  GenericHandlerConstructor node("ROIPreviewProxy");
  // The fetch handler fills the state that onTracks reads; the two meet only through the node's
  // state tree.
  node.addSettingsFetchHandler([](const d::Context& settings, std::shared_ptr<Queue>&,
                                  d::Helper& helper,
                                  GenericHandlerConstructor::ProcessingBlockConstructor&) {
        d::fetchSettings(settings, helper);
      })
      .addInputHandler("tracks_in", content::FRAME | content::TRACKING, d::onTracks,
                       GenericHandlerConstructor::TaskFilter{})
      .setWaitingBound("tracks_in", preview_proxy::kWaitingTracks);
  return node;
}

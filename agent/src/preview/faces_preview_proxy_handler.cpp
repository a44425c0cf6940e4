#include "preview/faces_preview_proxy_handler.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

#include "crop_helpers.h"
#include "preview/drawing_function.h"
#include "preview/faces_preview_drawing.h"
#include "preview/faces_preview_record.h"
#include "preview/preview_proxy.h"
#include "queue/queue_base_types.h"

namespace faces_preview_node {

using Context = vud::data::context::v2::Context;
using AccessHelper = GenericHandlerConstructor::AccessHelper;
namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;

// The node's failure report, kept in its state tree and shared by its
// drawing functions.
constexpr const char* kReportKey = "__faces_preview_report";

void fetchSettings(const Context& settings, std::shared_ptr<Queue>& queue, AccessHelper& helper) {
  const std::string id = settings.at("id").get<std::string>();
  Context& state = helper.getNodeContext();
  state["id"] = id;
  state["quietness"] = settings.get_as<int32_t>("quietness", 0);
  state["quality_threshold"] = settings.get_as<float>("quality_threshold", 0.0f);
  // The drawing functions outlive the node: they log through the queue,
  // while it is there.
  std::weak_ptr<Queue> weakQueue = queue;
  state[kReportKey] = std::make_shared<faces_preview::FailureReport>([weakQueue,
                                                                      id](const std::string& text) {
    if (std::shared_ptr<Queue> locked = weakQueue.lock()) {
      locked->log("FacesPreviewProxy '" + id + "': " + text + " (reported at most once a minute)",
                  boost::log::trivial::error);
    }
  });
}

// Positions into the records, in drawing order: descending database id (a
// face that matched nobody, -1, last), equal ids in task order.
std::vector<std::size_t> drawingOrder(const std::vector<FaceData>& faces) {
  std::vector<std::size_t> order(faces.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return static_cast<int64_t>(faces[a].databaseId) > static_cast<int64_t>(faces[b].databaseId);
  });
  return order;
}

void onTracks(Queue::Task& task, AccessHelper& helper) {
  std::vector<FaceData> faces = FacesData(task).inTaskOrder();
  std::vector<std::size_t> order = drawingOrder(faces);

  Context& state = helper.getNodeContext();
  const auto quietness = state.get_as<int32_t>("quietness", 0);
  const auto threshold = state.get_as<float>("quality_threshold", 0.0f);
  std::shared_ptr<faces_preview::FailureReport> report;
  if (const Context* kept = state.findMember(kReportKey)) {
    report = kept->get<std::shared_ptr<faces_preview::FailureReport>>();
  }

  const CroppNormalizer normalizer = preview_proxy::cropNormalizerOf(task);
  preview_proxy::sendDrawing(
      task,
      PreviewDrawingFunction([faces = std::move(faces), order = std::move(order), quietness,
                              threshold, normalizer, report](cv::Mat& image, PreviewFont font) {
        for (std::size_t i : order) {
          faces_preview::drawFace(image, font, faces[i], normalizer, quietness, threshold,
                                  report.get());
        }
      }),
      helper);
}

}  // namespace faces_preview_node

GenericHandlerConstructor getFacesPreviewProxyHandlerConstructor() {
  using namespace faces_preview_node;
  GenericHandlerConstructor node("FacesPreviewProxy");
  node.addSettingsFetchHandler([](const Context& settings, std::shared_ptr<Queue>& queue,
                                  AccessHelper& helper,
                                  GenericHandlerConstructor::ProcessingBlockConstructor&) {
        fetchSettings(settings, queue, helper);
      })
      .addInputHandler(
          "tracks_in",
          content::FRAME | content::TRACKING | content::SAMP_TRACKING | content::FACE_ATTENTION,
          onTracks, {})
      .setWaitingBound("tracks_in", preview_proxy::kWaitingTracks);
  return node;
}

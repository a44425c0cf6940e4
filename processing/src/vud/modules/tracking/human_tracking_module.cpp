/*
 * Adds the people-specific input before the tracker runs and reads its pairs afterwards. Both
 * steps work on "objects@input", the entry shared with the tracker: preProcess writes approximate
 * head boxes, embeddings and the "use_reid" flag there, and postProcess turns the "matched_hb"
 * found there into "head_to_body".
 */
#include "vud/modules/tracking/human_tracking_module.h"

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/recognition/body_reidentification_module.h"
#include "vud/modules/tracking/human_tracking.h"

namespace vud::modules {

using vud::data::context::v2::Context;

HumanTrackingModule::HumanTrackingModule(const Context& settings)
    : ObjectTrackingModule(settings),
      use_reid(settings.isObject() && settings.get<bool>("use_reid", false)) {
  if (use_reid) {
    // Indexing a copy leaves the caller's settings as they are, even when "reid_settings" is
    // absent.
    Context copy = settings;
    reid_module = std::make_shared<BodyReidentificationModule>(copy["reid_settings"]);
  }
}

HumanTrackingModule::~HumanTrackingModule() = default;

void HumanTrackingModule::preProcess(Context& data) {
  const Context* heads = data.findMember("heads");
  // Without this check, indexing would create an empty "approximate_heads".
  if (heads != nullptr && heads->size() > 0) {
    Context& approximate = data["objects@input"]["approximate_heads"];
    for (std::size_t i = 0; i < heads->size(); ++i) {
      const Context& head = (*heads)[static_cast<long>(i)];
      // The tracker needs an "id"; pairs name the head by its position.
      approximate.push_back(Context{{"bbox", human_tracking::approximateHead(head.at("bbox"))},
                                    {"score", 0.7},
                                    {"class", std::int64_t{0}},
                                    {"id", static_cast<std::int64_t>(i)}});
    }
  }
  if (use_reid) {
    // With "use_reid" on, the image is read even for a frame without bodies, so it must be there.
    const Context& image = data.at("image");
    const cv::Mat picture = vud::data::bsmToCvMat(image, true);
    const auto width = static_cast<int>(image.at("shape")[1].get<std::int64_t>());
    // "shape" lists the height first, then the width.
    const auto height = static_cast<int>(image.at("shape")[0].get<std::int64_t>());
    const Context* found = data.findMember("objects");
    if (found != nullptr && found->size() > 0) {
      Context& bodies = data["objects@input"]["objects"];
      const std::vector<bool> wanted = human_tracking::embeddingWanted(bodies, width, height);
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (!wanted[i]) continue;
        Context& body = bodies[static_cast<long>(i)];
        const cv::Rect rect = human_tracking::crop(
            human_tracking::pixelBox(body.at("bbox"), width, height), picture.cols, picture.rows);
        // Nothing of the body inside the picture: no embedding.
        if (rect.empty()) continue;
        Context request;
        vud::data::cvMatToBsm(request["image"], picture(rect), false);
        (*reid_module)(request);
        const Context& values = request.at("output_data").at("template");
        std::vector<float> embedding;
        embedding.reserve(values.size());
        for (std::size_t k = 0; k < values.size(); ++k) {
          // The tracker accepts embeddings only as floats, so the doubles are narrowed here.
          embedding.push_back(static_cast<float>(values[static_cast<long>(k)].get<double>()));
        }
        body["embeding"] = std::move(embedding);
      }
    }
  }
  // Written for every frame, also when false.
  data["objects@input"]["use_reid"] = use_reid;
}

void HumanTrackingModule::postProcess(Context& data) {
  const auto& pairs = data.at("objects@input").at("matched_hb").as<std::vector<std::vector<int>>>();
  for (const auto& pair : pairs) {
    // The first number is the head's position in "heads", given as "id" in preProcess.
    // "head_to_body" appears only once there is a pair.
    data["head_to_body"].push_back(Context{{"index_head", static_cast<std::int64_t>(pair.at(0))},
                                           {"track_id", static_cast<std::int64_t>(pair.at(1))}});
  }
}

}  // namespace vud::modules

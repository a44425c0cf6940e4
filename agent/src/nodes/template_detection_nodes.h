// The two node kinds of template-based detection, run one after the other:
//
//   "VitModule"  runs a vision-transformer on each frame and adds its
//                feature grid as "feature_map" (a 3-D float cv::Mat);
//                "image" goes on as an array blob with its own copy of the
//                pixels. Link "uadVit_inout" (FRAME in, FRAME | FEATURES out).
//   "UadNoRpn"   compares "feature_map" with the prompt embeddings of a
//                template set on disk and writes what it finds as "objects".
//                Link "uadNoRpnDetection_inout" (FRAME | FEATURES in,
//                FRAME | DETECTION | FEATURES out); frames without a
//                "feature_map" pass as they are.
//
//   {"internal_name": "VitModule", "modelzoo_path": "/models/",
//    "model_name": "uad/vit.accmodel"}
//   {"internal_name": "UadNoRpn", "uad_templates_path": "/data/templates",
//    "templates_name": "shelves", "similarity_threshold": 0.6,
//    "filter_min_area": 20.0}
//
// A template set is the folder "uad_templates_path" + "/" + "templates_name"
// holding a JSON description (the first ".json" file of the listing) with
// "prompts" and "labels", the names of the two files in that folder, and
// "classes_names". Settings can come through the local HTTP API, so the
// node opens nothing outside that folder: "templates_name" is one folder
// name, the two file names are plain names, and every file, links resolved,
// must lie inside the folder. A set that is incomplete or refused is
// reported (an ERROR line and an error task) and the node keeps the block it
// had.
//
// Both kinds run on the accelerator, keep the newest waiting frame of each
// stream, and let frames pass while they have no block. Every functor runs
// on its node's worker thread.
#pragma once

#include <string>

#include "pipeline/generic_handler_constructor.h"
#include "vud/data/context.h"

GenericHandlerConstructor getUadVitNodeConstructor();
GenericHandlerConstructor getUadNoRpnDetectionNodeConstructor();

namespace template_detection {

using Context = vud::data::context::v2::Context;

// The feature extractor's configuration for the node's settings; throws the
// required-key error without "model_name".
Context vitConfiguration(const Context& settings);

// Where a template set led: the detector's configuration, or a report.
struct TemplateSet {
  bool found = false;
  Context configuration;  // when found
  std::string report;     // otherwise
};

// Finds and checks the template set the settings name. Throws what the JSON
// reader throws for a description that is not JSON, and the settings' type
// errors.
TemplateSet findTemplateSet(const Context& settings);

}  // namespace template_detection

// The node kinds of the agent and the order they are registered in.
#include <string>

#include "configuration_path.h"
#include "database/database_sync_handler.h"
#include "delivery/mqtt_projection.h"
#include "delivery/raw_detection_projection.h"
#include "delivery/server_data_projection_handler.h"
#include "face/attentions_handler.h"
#include "face/coalesce_face_recognition_attributes.h"
#include "face/face_tracking_handler.h"
#include "face/face_recognition_attribute_splitter.h"
#include "face/videoworker_samplify_handler.h"
#include "handlers/human_process_handler.h"
#include "handlers/objects_process_handler.h"
#include "nodes/camera_handler.h"
#include "nodes/class_detector_nodes.h"
#include "nodes/detection_nodes.h"
#include "nodes/event_nodes.h"
#include "nodes/har_nodes.h"
#include "nodes/keypoint_nodes.h"
#include "nodes/region_presence_node.h"
#include "nodes/template_detection_nodes.h"
#include "delivery/webhook_projection.h"
#include "face/face_recognizer_array.h"
#include "face/generic_matcher_handler.h"
#include "face/videoworker_callbacks_handler.h"
#include "pipeline/module_registry.h"
#include "pipeline/preset_activation_handler.h"
#include "preview/action_preview_proxy_handler.h"
#include "preview/bbox_preview_proxy_handler.h"
#include "preview/dump_frames_handler.h"
#include "preview/faces_preview_proxy_handler.h"
#include "preview/roi_preview_proxy_handler.h"
#include "preview/skeletons_preview_proxy_handler.h"
#include "preview/trace_handler.h"
#include "shell/QLantrix.h"

void QLantrix::registerDynamicModules(std::shared_ptr<ConfigurationPath>& paths) {
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  const std::string& modulesSettings = paths->modulesSettingsDir;

  // The kinds in their fixed order; each kind takes its row when it is built.
  // Every kind reads its defaults from the modules-settings folder.
  //  1 CameraHandler                       hand-written
  registry.registerClassicModule<CameraHandler>(modulesSettings);
  //  2 RawDetectionDataProjectionHandler   hand-written
  registry.registerClassicModule<RawDetectionDataProjectionHandler>(modulesSettings);
  //  3 HumanProcessHandler                 hand-written
  registry.registerClassicModule<HumanProcessHandler>(modulesSettings);
  //  4 WebhookDataProjectionHandler        hand-written
  registry.registerClassicModule<WebhookDataProjectionHandler>(modulesSettings);
  //  5 MqttDataProjectionHandler           hand-written
  registry.registerClassicModule<MqttDataProjectionHandler>(modulesSettings);
  //  6 ServerDataProjectionHandler         hand-written
  registry.registerClassicModule<ServerDataProjectionHandler>(modulesSettings);
  //  7 VideoworkerCallbacksHandler         hand-written
  registry.registerClassicModule<VideoworkerCallbacksHandler>(modulesSettings);
  //  8 FaceTrackingHandler                 hand-written
  registry.registerClassicModule<FaceTrackingHandler>(modulesSettings);
  //  9 ObjectsProcessHandler               hand-written
  registry.registerClassicModule<ObjectsProcessHandler>(modulesSettings);
  // 10 DatabaseSyncHandler                 hand-written
  registry.registerClassicModule<DatabaseSyncHandler>(modulesSettings);
  // 11 PresetActivationHandler             hand-written
  registry.registerClassicModule<PresetActivationHandler>(modulesSettings);
  // 12 TraceHandler                        hand-written
  registry.registerClassicModule<TraceHandler>(modulesSettings);
  // 13 ByteTrackerProcessingBlock          generic  getByteTrackerHandlerNodeConstructor
  registry.registerModule(getByteTrackerHandlerNodeConstructor(), modulesSettings);
  // 14 YoloV5BodyDetectionProcessingBlock  generic  getYoloV5BodyDetectorNodeConstructor
  registry.registerModule(getYoloV5BodyDetectorNodeConstructor(), modulesSettings);
  // 15 UniversalRoiHandler                 generic  getUniversalRoiHandlerNodeConstructor
  registry.registerModule(getUniversalRoiHandlerNodeConstructor(), modulesSettings);
  // 16 HpeResnetV1DModule                  generic  getTopDownHpeConstructor
  registry.registerModule(getTopDownHpeConstructor(), modulesSettings);
  // 17 HarContainerProcessingBlock         generic  getHarContainerConstructor
  registry.registerModule(getHarContainerConstructor(), modulesSettings);
  // 18 HarPoseC3DModule                    generic  getHarPoseConstructor
  registry.registerModule(getHarPoseConstructor(), modulesSettings);
  // 19 HarHllProcessingBlock               generic  getHarHllConstructor
  registry.registerModule(getHarHllConstructor(), modulesSettings);
  // 20 SkeletonJointsTracker               generic  getSkeletonJointsTrackerConstructor
  registry.registerModule(getSkeletonJointsTrackerConstructor(), modulesSettings);
  // 21 BboxPreviewProxy                    generic  getBboxPreviewProxyHandlerConstructor
  registry.registerModule(getBboxPreviewProxyHandlerConstructor(), modulesSettings);
  // 22 ActionPreviewProxy                  generic  getActionPreviewProxyHandlerConstructor
  registry.registerModule(getActionPreviewProxyHandlerConstructor(), modulesSettings);
  // 23 ROIPreviewProxy                     generic  getROIPreviewProxyHandlerConstructor
  registry.registerModule(getROIPreviewProxyHandlerConstructor(), modulesSettings);
  // 24 SkeletonsPreviewProxy               generic  getSkeletonsPreviewProxyHandlerConstructor
  registry.registerModule(getSkeletonsPreviewProxyHandlerConstructor(), modulesSettings);
  // 25 FacesPreviewProxy                   generic  getFacesPreviewProxyHandlerConstructor
  registry.registerModule(getFacesPreviewProxyHandlerConstructor(), modulesSettings);
  // 26 RarizidEveProcessingBlock           generic  getRarizidEveNodeConstructor
  registry.registerModule(getRarizidEveNodeConstructor(), modulesSettings);
  // 27 VideoworkerSamplify                 generic  getVideoworkerSamplifyHandlerConstructor
  registry.registerModule(getVideoworkerSamplifyHandlerConstructor(), modulesSettings);
  // 28 FaceRecognitionAttrSplitter         generic  getFaceRecognitionAttributeSplitterConstructor
  registry.registerModule(getFaceRecognitionAttributeSplitterConstructor(), modulesSettings);
  // 29 CoalesceFaceRecAttributes           generic  getCoalesceFaceRecognitionAttributesConstructor
  registry.registerModule(getCoalesceFaceRecognitionAttributesConstructor(), modulesSettings);
  // 30 AttentionsHandler                   generic  getAttentionsHandlerConstructor
  registry.registerModule(getAttentionsHandlerConstructor(), modulesSettings);
  // 31 ObjectDetectionModule               generic  getObjectDetectionHandlerNodeConstructor
  registry.registerModule(getObjectDetectionHandlerNodeConstructor(), modulesSettings);
  // 32 AggregationProcess                  generic  getAggregationProcessHandlerConstructor
  registry.registerModule(getAggregationProcessHandlerConstructor(), modulesSettings);
  // 33 FrameCropper                        generic  getFrameCropperConstructor
  registry.registerModule(getFrameCropperConstructor(), modulesSettings);
  // 34 VitModule                           generic  getUadVitNodeConstructor
  registry.registerModule(getUadVitNodeConstructor(), modulesSettings);
  // 35 UadNoRpn                            generic  getUadNoRpnDetectionNodeConstructor
  registry.registerModule(getUadNoRpnDetectionNodeConstructor(), modulesSettings);
  // 36 RuzodeRecognitionProcessingBlock    array    getFaceRecognizersArray
  registry.registerModuleAsArray(getFaceRecognizersArray(), modulesSettings);
  // 37 RuzodeMatchingProcessingBlock       array    getMatcherHandler
  registry.registerModuleAsArray(getMatcherHandler(), modulesSettings);
  // 38 EventsFilter                        generic  getEventsFilterNodeConstructor
  registry.registerModule(getEventsFilterNodeConstructor(), modulesSettings);
  // 39 ProcessesFilter                     generic  getProcessesFilterNodeConstructor
  registry.registerModule(getProcessesFilterNodeConstructor(), modulesSettings);
  //    DumpFramesHandler                   hand-written (no row: nothing else creates it)
  registry.registerClassicModule<DumpFramesHandler>(modulesSettings);
}

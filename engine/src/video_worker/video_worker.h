// The multi-stream video worker as the engine's C interface sees it: an
// abstract engine object fed frames per stream that reports tracks and
// matches through the caller functions it was made with, made by its static
// factory front. Templates and result records cross its operations as opaque
// pointers. A worker belongs to its caller, who destroys it through
// apiObject_destructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/api_object.h"
#include "util/kinds.h"

namespace deze::stl_wraps {
class WrapOStream;
}

namespace deze::facerec {

class VideoWorker : public apiObject {
 public:
  // (error stream, this_vw, event record, then per callback list: count,
  // functions, user data). Tracking, template created and tracking lost pass
  // the plain and U lists, match found the plain, Ext and U lists, person
  // outdated the U list.
  using TrackingCallback = void (*)(void* err_stream, void* this_vw, const void* data, int count,
                                    void* const* functions, void* const* users, int u_count,
                                    void* const* u_functions, void* const* u_users);
  using TemplateCreatedCallback = TrackingCallback;
  using TrackingLostCallback = TrackingCallback;
  using MatchFoundCallback = void (*)(void* err_stream, void* this_vw, const void* data, int count,
                                      void* const* functions, void* const* users, int ext_count,
                                      void* const* ext_functions, void* const* ext_users,
                                      int u_count, void* const* u_functions, void* const* u_users);
  using StiPersonOutdatedCallback = void (*)(void* err_stream, void* this_vw, const void* data,
                                             int u_count, void* const* u_functions,
                                             void* const* u_users);

  // Everything the factory takes besides the worker's own file, passed on
  // unchanged.
  struct Params {
    TrackingCallback tracking_callback = nullptr;
    TemplateCreatedCallback template_created_callback = nullptr;
    MatchFoundCallback match_found_callback = nullptr;
    TrackingLostCallback tracking_lost_callback = nullptr;
    StiPersonOutdatedCallback sti_person_outdated_callback = nullptr;
    const char* recognizer_ini_file = nullptr;
    int recognizer_overrides_count = 0;
    const char* const* recognizer_override_names = nullptr;
    const double* recognizer_override_values = nullptr;
    int streams_count = 0;
    int processing_threads_count = 0;
    int matching_threads_count = 0;
    bool short_time_identification_enabled = false;
    float short_time_identification_distance_threshold = 0;
    float short_time_identification_outdate_time_seconds = 0;
    int age_gender_threads_count = 0;
    int emotions_threads_count = 0;
  };
  using Maker =
      std::function<std::unique_ptr<VideoWorker>(const kinds::ConfigArgs&, const Params&)>;

  // By "video_worker_impl_name" ("vardo_video_worker"); both files must
  // have the same engine root.
  static std::unique_ptr<VideoWorker> createVideoWorker(const char* video_worker_ini_file,
                                                        int overrides_count,
                                                        const char* const* override_names,
                                                        const double* override_values,
                                                        const Params& params);
  static kinds::Scoped installKind(const std::string& name, Maker maker);

  virtual void setThisVW(void* this_vw, apiException** out_exception) = 0;
  virtual void getMethodName(deze::stl_wraps::WrapOStream& binary_stream,
                             apiException** out_exception) = 0;
  virtual int getStreamsCount(apiException** out_exception) = 0;
  virtual int getTrackingConveyorSize(int stream_id, apiException** out_exception) = 0;
  // The new frame's identifier.
  virtual int addVideoFrame(const void* data, int width, int height, int format, bool with_crop,
                            int crop_x, int crop_y, int crop_w, int crop_h, int stream_id,
                            uint64_t timestamp, apiException** out_exception) = 0;
  virtual void addDepthFrame(int depth_rows, int depth_cols, float offset_x, float offset_y,
                             float scale_x, float scale_y, float horizontal_fov, float vertical_fov,
                             float depth_unit_in_mm, const uint16_t* depth_data,
                             int depth_row_stride_in_bytes, int stream_id, uint64_t timestamp,
                             apiException** out_exception) = 0;
  virtual void addIRFrame(int ir_rows, int ir_cols, float value1, float value2, float value3,
                          float value4, float value5, float value6, const uint16_t* ir_data,
                          int ir_row_stride_in_bytes, int stream_id, uint64_t timestamp,
                          apiException** out_exception) = 0;
  virtual void resetTrackerOnStream(int stream_id, apiException** out_exception) = 0;
  virtual int resetStream(int stream_id, apiException** out_exception) = 0;
  // Reports the oldest failure of the worker's threads, if any.
  virtual void checkExceptions(apiException** out_exception) = 0;

  // Each add returns the callback's identifier.
  virtual int addTrackingCallback(void* callback, void* user_data,
                                  apiException** out_exception) = 0;
  virtual int addTrackingCallbackU(void* callback, void* user_data,
                                   apiException** out_exception) = 0;
  virtual void removeTrackingCallback(int callback_id, apiException** out_exception) = 0;
  virtual int addTemplateCreatedCallback(void* callback, void* user_data,
                                         apiException** out_exception) = 0;
  virtual int addTemplateCreatedCallbackU(void* callback, void* user_data,
                                          apiException** out_exception) = 0;
  virtual void removeTemplateCreatedCallback(int callback_id, apiException** out_exception) = 0;
  virtual int addMatchFoundCallback(void* callback, void* user_data,
                                    apiException** out_exception) = 0;
  virtual int addMatchFoundCallbackU(void* callback, void* user_data,
                                     apiException** out_exception) = 0;
  virtual int addMatchFoundCallbackExt(void* callback, void* user_data,
                                       apiException** out_exception) = 0;
  virtual void removeMatchFoundCallback(int callback_id, apiException** out_exception) = 0;
  virtual int addTrackingLostCallback(void* callback, void* user_data,
                                      apiException** out_exception) = 0;
  virtual int addTrackingLostCallbackU(void* callback, void* user_data,
                                       apiException** out_exception) = 0;
  virtual void removeTrackingLostCallback(int callback_id, apiException** out_exception) = 0;
  virtual int addStiPersonOutdatedCallback(void* callback, void* user_data,
                                           apiException** out_exception) = 0;
  virtual void removeStiPersonOutdatedCallback(int callback_id, apiException** out_exception) = 0;

  virtual void toggleSomething(int stream_id, int mode, apiException** out_exception) = 0;
  virtual void setDatabase(int acceleration, int elements_count, const uint64_t* element_ids,
                           const uint64_t* person_ids, const void* const* templates,
                           const float* distance_thresholds, apiException** out_exception) = 0;
  virtual void setParameter(const char* name, double value, apiException** out_exception) = 0;
  // A new record of the stream's results.
  virtual void* poolTrackResults(int stream_id, apiException** out_exception) = 0;
};

}  // namespace deze::facerec

// The record of one tracked face of a person, under the person's record,
// with its spans of one emotion and of attention.
//
// Per tracking frame the face takes age, gender, quality, box and
// identifier from its object o = d["objects"][index]:
//   "age_gender"      optional {"age_years": number, "gender": string}
//   "sdk_sample"      deze::light_shared_ptr<deze::RawSample> (may be empty)
//   "quality"         number; "is_weak" bool
//   "__cv_bbox"       cv::Rect_<int>, pixels of the frame
//   "face_uuid"       string; "face_uuid_type" string ("match", "local", ...)
//                     read when the identifier differs from the face's
//   "id"              signed 64-bit track id
//   "ongoing_emotion" optional {"emotion": string}
//   "has_attention"   bool
//   "presence"        optional presence records (region_processes.h)
// The best picture is cut from the best sample by the engine (cut type of
// the settings); a weak sample only fills an empty picture. Identifiers
// rank "match" over "local" over anything else; a face keeps the first
// identifier of the highest rank it was given.
//
// The handler holds the locks (the face's and the person's) around every
// call; the face takes none itself.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "deze/raw_sample.h"
#include "deze/template.h"
#include "processes/crop_base.h"
#include "processes/human_process.h"
#include "processes/process_base.h"
#include "processes/region_processes.h"
#include "vud/utils/spoilable_future.h"

namespace vud::data::processes {

class EmotionProcess;
class AttentionProcess;

// Type "track", class "face"; the object identifier starts as a new UUID.
class FaceProcess : public ProcessBase,
                    public ChildProcessBase,
                    public NumericalBase,
                    public CropBase,
                    public SubprocessPresenceBase,
                    public ObjectBase,
                    public LastSampleBase {
 public:
  FaceProcess(std::weak_ptr<unsigned int> counter, unsigned long timestamp);

  std::string typeProvider() const override;
  // One tracking frame of the face (see the file comment). Throws the
  // Context errors of a missing or mistyped key and the face crop's errors;
  // what was written before stays.
  void update(const context::v2::Context& frame, const DataAdapter& adapter) override;
  // Ends the face at the frame's time stamp, and its emotion, attention,
  // region and crossing sub-records. A time stamp before the face began
  // keeps the end time and forgets age and gender.
  bool tryFinalize(const context::v2::Context& frame) override;
  // The face's document ("embeddings" when the settings send templates,
  // "age" when known, "gender" when known, "quality" once a picture came),
  // then the documents of its emotion, attention, region and crossing
  // records.
  context::v2::Context contextualize() override;

  // A template was made: ctx["object"] holds "quality" (number), "template"
  // and "sdk_sample" (handles); ctx["camera_frame_data"] is required. The
  // best template and picture follow the quality, then faceUuidUpdate.
  virtual void faceTemplateUpdate(const context::v2::Context& ctx);
  // The face was matched: takes the frame index of ctx["camera_frame_data"]
  // (required), then faceUuidUpdate.
  virtual void faceMatchUpdate(const context::v2::Context& ctx);
  // Applies the identifier rule to ctx["face_uuid"] and "face_uuid_type",
  // then hands ctx to the person's update (its match result). A parent that
  // is gone or is no person gets nothing.
  virtual void faceUuidUpdate(const context::v2::Context& ctx);

  // Age unknown (-1), gender unknown (empty).
  void invalidateFaceMetaInformation();

  std::list<std::shared_ptr<EmotionProcess>> emotions;
  std::list<std::shared_ptr<AttentionProcess>> attentions;
  float bestTemplateQuality = -1e9f;
  deze::light_shared_ptr<deze::Template> bestTemplate;
  // The engine sample behind `crop`.
  deze::light_shared_ptr<deze::RawSample> bestSample;
  float age = -1.0f;
  std::string gender;

 private:
  // Takes `uuid` when its type ranks above the identifier's.
  void takeIdentifier(const std::string& uuid, const context::v2::Context& typeHolder);
  deze::RawSample::FaceCutType cutType() const;
};

// One span of one emotion of a face. Type "emotion"; document "emotion".
class EmotionProcess : public ProcessBase, public ChildProcessBase {
 public:
  // Takes the face's counter; begin and end at `timestamp`.
  EmotionProcess(const std::shared_ptr<FaceProcess>& face, unsigned long timestamp);

  std::string typeProvider() const override;
  // With the face's frame data and adapter: the span ends when the face
  // has no "ongoing_emotion" (end time kept) or another known emotion (end
  // time of this frame); "unknown" neither ends nor names a span.
  void update(const context::v2::Context& frame, const DataAdapter& adapter) override;
  context::v2::Context contextualize() override;

  std::string emotion;
};

// One span of attention of a face. Type "attention".
class AttentionProcess : public ProcessBase, public ChildProcessBase {
 public:
  // Takes the face's counter; begin and end at `timestamp`.
  AttentionProcess(const std::shared_ptr<FaceProcess>& face, unsigned long timestamp);

  std::string typeProvider() const override;
  // With the face's frame data and adapter: ends the span when the face's
  // "has_attention" is false; the end time follows the frame.
  void update(const context::v2::Context& frame, const DataAdapter& adapter) override;
};

// How a party that waits for the record of a tracked face object gets it:
// the promise travels inside the object as "this_face_process_promise", and
// the human process handler sets the face record at every update of the
// object and once more at its loss.
using FaceProcessPromise =
    spoilable_future::promise<std::shared_ptr<FaceProcess>, true, false, true>;

}  // namespace vud::data::processes

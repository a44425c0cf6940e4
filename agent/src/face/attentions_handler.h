// The node kind "AttentionsHandler": decides for every tracked face whether
// the person looks at the camera, smooths that decision on the tasks'
// "timestamp_millisec" clock, and, when the face is lost, lists the spans in
// which it did not.
//
// Links (both input-and-output, no filter, task tracing on):
//   "tracking_inout"  TRACKING|FRAME|SAMP_TRACKING -> ...|FACE_ATTENTION
//       every face of "objects" gets "has_attention" (bool)
//   "lost_inout"      LOST|FRAME|SAMP_LOST -> ...|FACE_ATTENTION
//       the face objects[0] gets "has_attention" and "attention_processes":
//       [{"begin": ms, "end": ms}, ...], the spans without attention, the
//       last one from the last change to the loss
//
// Settings (angles in the unit of the records' "angles"):
//   {"yaw_attention_threshold": 22, "pitch_attention_threshold": 22}
// A face is attentive when |yaw| and |pitch| are both strictly below their
// thresholds. Every settings fetch forgets all faces.
//
// Observations older than a face's newest change point (tasks out of order)
// still step the face's smoother but leave its timeline alone, so the
// timeline's states keep alternating; a loss is never dated before the
// newest change point.
//
// All functors run on the node's worker thread; the state needs no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

#include "pipeline/generic_handler_constructor.h"
#include "vud/utils/floating_state.h"

namespace face_attention {

// Change points of a face's smoothed attention: from each time on (ms), the
// state had that value.
using Timeline = std::map<uint64_t, bool>;

struct FaceAttention {
  // Made with the face's first tracking observation.
  std::unique_ptr<vud::FloatingState<bool>> smoother;
  Timeline timeline;
};

// All faces one node follows, by the records' "id".
struct SingleStreamAttentionData {
  std::unordered_map<int64_t, FaceAttention> faces;
};

}  // namespace face_attention

// Records one observation of the smoothed state `state` at `time` (ms): a
// change point when the state differs from the newest one. An observation
// earlier than the newest change point, or at its time, changes nothing.
void addFaceAttention(face_attention::Timeline& timeline, bool state, uint64_t time);

GenericHandlerConstructor getAttentionsHandlerConstructor();

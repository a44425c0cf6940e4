#include "video_worker/tracker_packs.h"

#include "fdatracker/fda_tracker_with_state.h"
#include "fitters/fitter.h"
#include "vardotracker/face_tracker_separate_landmarks.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

TrackerPack::~TrackerPack() = default;

std::shared_ptr<TrackerPackVardotracker> TrackerPackVardotracker::cast(
    const std::shared_ptr<TrackerPack>& tracking_pack) {
  RASSERT(tracking_pack, 0xd2b19d54);
  RASSERT(tracking_pack->type_uuid == TYPE_UUID, 0xb33041c5);
  return std::static_pointer_cast<TrackerPackVardotracker>(tracking_pack);
}

std::shared_ptr<TrackerPackFDATracker> TrackerPackFDATracker::cast(
    const std::shared_ptr<TrackerPack>& tracking_pack) {
  RASSERT(tracking_pack, 0x871bc3a0);
  RASSERT(tracking_pack->type_uuid == TYPE_UUID, 0x03865930);
  return std::static_pointer_cast<TrackerPackFDATracker>(tracking_pack);
}

}  // namespace deze::facerec::vardovideoworker

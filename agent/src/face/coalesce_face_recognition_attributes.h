// The node kind "CoalesceFaceRecAttributes": hands the templates and match
// results computed beside the face track stream back to it without ever
// waiting, and lets a track's lost notice pass only after the track's last
// result.
//
// The splitter plants promise slots ({"future", "promise"}) in chosen
// objects of the track content and lists their paths under
// "face_template_paths" and "face_match_result_paths". This node strips the
// slots from every content it sees, keeps each future with a copy of its
// frame and object (a sample), and at every task sends what has arrived:
//
//   "tracks_inout"     in-out  the track content, slots emptied, lists gone
//   "lost_in"          input   lost notices; held until the track has no
//                              pending result, then sent on "delayed_lost"
//   "template_out"     output  {"templates": [sample...], "stream_uuid"}
//   "match_result_out" output  {"matches": [sample...], "stream_uuid"}
//
// A sample is the frame's top-level members but "objects", plus "object":
// the object with its result at "template" or "match_result". Per task,
// what leaves is: templates, matches, released losses (ascending id), then
// the track content itself.
//
// Settings: {"enable_templates_generation": true, "stream_uuid": "...",
// "max_lost_delay_ms": 5000}. Disabled, tracks pass unchanged and losses at
// once. A lost notice held longer than "max_lost_delay_ms" of task time
// (the tasks' "timestamp_millisec") goes with the next task and its track's
// pending results are given up, so a stalled recogniser never keeps a
// person open. Without tasks (a camera gone dark) the node still looks every
// 200 ms for held notices whose results have come, and sends them. A
// settings change first sends the ready results and every held notice, then
// starts afresh.
//
// Everything runs on the node's worker thread; the futures' states are the
// only data shared with the recogniser and matcher threads (polled, never
// waited for).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "face/concurrent_attribute_split_helpers.h"
#include "pipeline/generic_handler_constructor.h"
#include "queue/queue.h"
#include "vud/data/context.h"
#include "vud/data/context_path.h"

namespace cash {

// One kind of promised result of a track stream, kept per track until it
// arrives. Used with Id = long; one thread.
template <typename Id>
class CoalescePromisedTrackData {
 public:
  using Context = vud::data::context::v2::Context;
  using CheckFunction = std::function<bool(const Context&)>;

  struct SingleSampleData {
    // Shares the slot's state; invalid when the slot had none.
    ContextFuture future;
    // The frame's members but "objects", and "object".
    Context sample;
  };
  struct TrackData {
    std::list<SingleSampleData> samples;
    // The newest object's "is_about_to_end".
    bool aboutToEnd = false;
  };

  CoalescePromisedTrackData(UnwrapSettings settings, vud::data::ContextPath resultPath);

  // Registers every slot listed under the settings' key as a sample of its
  // object's track and strips the list and the slots (members stay, empty)
  // from `content`. A result set before it arrives here is dropped: the
  // sample waits for a new one. Nothing happens without the key. Throws the
  // tree's type and key errors for a malformed list, slot or object.
  void updateTracksData(Context& content, const CheckFunction& check);
  // Each object of content["objects"] (added empty when missing) updates
  // its track's aboutToEnd.
  void setCurrentTracksState(Context& content, const CheckFunction& check);
  // The samples whose result arrived, result in place, as an array (track
  // by track, each in registration order); an empty Context when none.
  // Spoiled samples go without output. Track entries stay.
  Context checkFutures();
  // Drops the samples still waiting for `id`; how many there were.
  std::size_t dropSamples(Id id);

  // The object's "is_about_to_end" (a bool member it must have).
  static bool __videoworkerSamplifyTrackedCheckFunctor(const Context& object);

  std::unordered_map<Id, TrackData> tracks;

 private:
  UnwrapSettings settings;
  vud::data::ContextPath resultPath;
};

extern template class CoalescePromisedTrackData<long>;

}  // namespace cash

// The coalescing state of one node: replaced at every settings fetch.
struct CoalesceFaceRecData {
  using Context = vud::data::context::v2::Context;
  using SendFunction = std::function<void(Queue::Task&&)>;
  using Log = std::function<void(const std::string&)>;

  static constexpr uint64_t kDefaultMaxLostDelayMs = 5000;

  CoalesceFaceRecData(std::string streamUuid, const cash::UnwrapSettings& templateSettings,
                      const cash::UnwrapSettings& matchSettings,
                      uint64_t maxLostDelayMs = kDefaultMaxLostDelayMs);

  // At most one templates task, then one matches task.
  void pushUpdates(const SendFunction& sendTemplates, const SendFunction& sendMatches);
  // The held notices whose tracks wait for nothing, ascending id.
  void sendDelayedLost(const SendFunction& sendLost);
  // Holds a lost notice (replacing one held for the same id); `time` is its
  // task time, when it has one.
  void holdLost(long id, Context&& content, const uint64_t* time);
  // Gives up the pending results of every notice held longer than
  // maxLostDelayMs before `now`, so that sendDelayedLost releases it.
  void expireLost(uint64_t now, const Log& log);
  // Every held notice, ascending id, whatever its track still waits for.
  void releaseAllLost(const SendFunction& sendLost);

  std::string streamUuid;
  std::unordered_map<long, Context> lostTracks;
  cash::CoalescePromisedTrackData<long> templates;
  cash::CoalescePromisedTrackData<long> matches;
  uint64_t maxLostDelayMs;
  // Task time of each held notice that had one.
  std::map<long, uint64_t> lostSince;
};

GenericHandlerConstructor getCoalesceFaceRecognitionAttributesConstructor();

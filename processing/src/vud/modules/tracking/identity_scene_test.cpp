// A generated scene with known identities, run through the object tracking
// block with the settings of the ByteTrack node: identity switches are
// counted against the ground truth.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vud/modules/tracking/object_tracking_module.h"

namespace identity_scene_test {

using vud::data::context::v2::Context;
using vud::modules::ObjectTrackingModule;

constexpr int kFrames = 160;
constexpr double kWidth = 0.08;
constexpr double kHeight = 0.16;

// One object of the scene: a box of kWidth x kHeight moving at constant
// velocity, detected in frames first to last except those hidden, scored
// 0.5 in its low-score frames and 0.95 otherwise.
struct Path {
  char name;
  int first;
  int last;
  double x0;  // top-left at frame `first`
  double y0;
  double vx;  // per frame
  double vy;
  int hiddenFrom = 0;
  int hiddenTo = -1;
  int lowFrom = 0;
  int lowTo = -1;
};

// Lanes (top edges): 0.02 head-on pair, 0.22 low-score stretch, 0.45 the
// east-bound crosser, 0.66 the occluded object, 0.83 leaving and entering;
// below them (the tracker knows no picture edge) 1.05 and 1.30, objects
// hidden while they meet another.
const std::vector<Path>& scenePaths() {
  static const std::vector<Path> paths = {
      // Head-on in one lane at equal speeds: the boxes coincide at frame 81.
      {'a', 1, kFrames, 0.05, 0.02, 0.005, 0},
      {'b', 1, kFrames, 0.85, 0.02, -0.005, 0},
      // Crossing at an angle: d passes c at frame 61, 0.03 lower, and e
      // around frame 75; both end in frame 120 in mid-picture.
      {'c', 1, 120, 0.05, 0.45, 0.006, 0},
      {'d', 1, 120, 0.71, 0.18, -0.005, 0.005},
      // Undetected for 10 frames.
      {'e', 1, kFrames, 0.05, 0.66, 0.004, 0, 40, 49},
      // Scored 0.5 for 20 frames.
      {'f', 1, kFrames, 0.90, 0.22, -0.003, 0, 0, -1, 60, 79},
      // g leaves at the right edge after frame 35; h enters there at frame
      // 56, heading the other way.
      {'g', 1, 35, 0.70, 0.83, 0.006, 0},
      {'h', 56, kFrames, 0.90, 0.83, -0.006, 0},
      // Head-on in one lane, 0.01 apart, the boxes nearly coincide at frame
      // 81, and z is undetected for frames 78-83: its lost track passes y.
      {'y', 1, kFrames, 0.05, 1.05, 0.005, 0},
      {'z', 1, kFrames, 0.85, 1.06, -0.005, 0, 78, 83},
      // The same with the visible object the younger track: u enters at 41.
      {'u', 41, kFrames, 0.25, 1.30, 0.005, 0},
      {'w', 1, kFrames, 0.85, 1.31, -0.005, 0, 78, 83},
  };
  return paths;
}

// The objects of the scene as it was first recorded.
bool landed(const Path& p) { return p.name >= 'a' && p.name <= 'h'; }

struct Seen {
  char object;
  double x;
  double y;
  double score;
};

// The detections of a frame, in an order that changes from frame to frame
// (their "id" is their position, as a detector gives it).
std::vector<Seen> detections(int frame, bool landedOnly) {
  std::vector<Seen> out;
  for (const Path& p : scenePaths()) {
    if (landedOnly && !landed(p)) continue;
    if (frame < p.first || frame > p.last) continue;
    if (frame >= p.hiddenFrom && frame <= p.hiddenTo) continue;
    const int k = frame - p.first;
    const bool low = frame >= p.lowFrom && frame <= p.lowTo;
    out.push_back({p.name, p.x0 + p.vx * k, p.y0 + p.vy * k, low ? 0.5 : 0.95});
  }
  std::rotate(out.begin(), out.begin() + (frame * 3) % static_cast<int>(out.size()), out.end());
  return out;
}

double iou(const Seen& a, const Seen& b) {
  const double iw = std::min(a.x, b.x) + kWidth - std::max(a.x, b.x);
  const double ih = std::min(a.y, b.y) + kHeight - std::max(a.y, b.y);
  if (iw <= 0 || ih <= 0) return 0;
  return iw * ih / (2 * kWidth * kHeight - iw * ih);
}

struct Track {
  long id;
  char object;  // named by its "real_id"; '?' when it names no detection
  std::vector<double> bbox;
};

struct Frame {
  std::vector<Seen> detections;
  std::vector<Track> tracks;
  std::vector<std::pair<long, long>> lost;  // (track_id, frame_id)
};

Context nodeSettings(bool useKalman) {
  return Context{{"high_thresh", 0.9},         {"track_thresh", 0.9},
                 {"low_thresh", 0.1},          {"match_thresh", 0.87},
                 {"low_match_thresh", 0.6},    {"use_kalman", useKalman},
                 {"max_time_lostconfig", 30L}, {"max_low_score_matches", 50L}};
}

std::vector<Frame> runScene(bool useKalman, bool landedOnly = false) {
  ObjectTrackingModule block(nodeSettings(useKalman));
  std::vector<Frame> frames;
  for (int frame = 1; frame <= kFrames; ++frame) {
    Frame f;
    f.detections = detections(frame, landedOnly);
    Context data{{"frame_index", static_cast<long>(frame)}};
    data["objects"].reserve(0);
    for (std::size_t k = 0; k < f.detections.size(); ++k) {
      const Seen& d = f.detections[k];
      data["objects"].push_back(Context{{"id", static_cast<long>(k)},
                                        {"class", "object"},
                                        {"score", d.score},
                                        {"bbox", Context{d.x, d.y, d.x + kWidth, d.y + kHeight}}});
    }
    block(data);
    for (const Context& t : data.at("output_tracks")) {
      Track track{t.at("track_id").get<long>(), '?', {}};
      const long realId = t.at("real_id").get<long>();
      if (realId >= 0 && realId < static_cast<long>(f.detections.size())) {
        track.object = f.detections[static_cast<std::size_t>(realId)].object;
      }
      for (const Context& v : t.at("bbox")) track.bbox.push_back(v.get<double>());
      f.tracks.push_back(std::move(track));
    }
    for (const Context& t : data.at("lost_tracks")) {
      f.lost.emplace_back(t.at("track_id").get<long>(), t.at("frame_id").get<long>());
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

struct Identities {
  int switches = 0;   // an object's track changed
  int shared = 0;     // a track named more than one object over the run
  int missed = 0;     // a detected object that no track named
  int phantom = 0;    // a track that named no detection
  std::string story;  // what went wrong, for the failure message
};

// An object's observation is ambiguous while another object's box lies on
// top of its own: which track it had there says nothing.
Identities countIdentities(const std::vector<Frame>& frames) {
  Identities out;
  std::ostringstream story;
  std::map<char, long> trackOf;
  std::map<long, std::set<char>> objectsOf;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const int frame = static_cast<int>(i) + 1;
    for (const Track& t : f.tracks) {
      if (t.object == '?') {
        ++out.phantom;
        story << "frame " << frame << ": track " << t.id << " names no detection\n";
      }
    }
    for (const Seen& d : f.detections) {
      bool ambiguous = false;
      for (const Seen& other : f.detections) {
        ambiguous = ambiguous || (other.object != d.object && iou(d, other) > 0.9);
      }
      const auto track = std::find_if(f.tracks.begin(), f.tracks.end(),
                                      [&](const Track& t) { return t.object == d.object; });
      if (track == f.tracks.end()) {
        ++out.missed;
        story << "frame " << frame << ": " << d.object << " has no track\n";
        continue;
      }
      if (ambiguous) continue;
      objectsOf[track->id].insert(d.object);
      const auto [known, first] = trackOf.emplace(d.object, track->id);
      if (!first && known->second != track->id) {
        ++out.switches;
        story << "frame " << frame << ": " << d.object << " moved from track " << known->second
              << " to " << track->id << "\n";
        known->second = track->id;
      }
    }
  }
  for (const auto& [id, objects] : objectsOf) {
    if (objects.size() < 2) continue;
    ++out.shared;
    story << "track " << id << " named " << std::string(objects.begin(), objects.end()) << "\n";
  }
  out.story = story.str();
  return out;
}

TEST(IdentityScene, PredictedBoxesKeepEveryIdentity) {
  const std::vector<Frame> frames = runScene(true);
  const Identities ids = countIdentities(frames);
  EXPECT_EQ(ids.switches, 0) << ids.story;
  EXPECT_EQ(ids.shared, 0) << ids.story;
  EXPECT_EQ(ids.missed, 0) << ids.story;
  EXPECT_EQ(ids.phantom, 0) << ids.story;
  // The reported boxes are the corrected ones: on the object.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    for (const Track& t : frames[i].tracks) {
      const auto d = std::find_if(frames[i].detections.begin(), frames[i].detections.end(),
                                  [&](const Seen& s) { return s.object == t.object; });
      ASSERT_NE(d, frames[i].detections.end());
      const double expected[4] = {d->x, d->y, kWidth, kHeight};
      for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(t.bbox[static_cast<std::size_t>(k)], expected[k], 0.004)
            << "frame " << i + 1 << ", object " << t.object << ", value " << k;
      }
    }
  }
}

// The run as text, one line per stretch of frames that look alike:
// "first-last: tokens", a token "<n><object>" per output track in the
// block's order (n counted from the run's first track identifier) and
// "x<n>@<frame_id>" per track removed.
std::string record(const std::vector<Frame>& frames) {
  long first = 0;
  for (const Frame& f : frames) {
    if (!f.tracks.empty()) {
      first = f.tracks.front().id;
      break;
    }
  }
  std::vector<std::string> lines;
  for (const Frame& f : frames) {
    std::ostringstream line;
    for (const Track& t : f.tracks) line << " " << t.id - first << t.object;
    for (const auto& [id, frame] : f.lost) line << " x" << id - first << "@" << frame;
    lines.push_back(line.str());
  }
  std::ostringstream out;
  for (std::size_t i = 0; i < lines.size();) {
    std::size_t j = i;
    while (j + 1 < lines.size() && lines[j + 1] == lines[i]) ++j;
    out << i + 1 << "-" << j + 1 << ":" << lines[i] << "\n";
    i = j + 1;
  }
  return out.str();
}

// The landed scene's run without the Kalman filter, recorded from the tracker as
// it was before its association read predicted boxes: without the filter
// nothing may change.
const char* const kRecordedWithoutKalman = R"(1-35: 0d 1e 2f 3g 4a 5b 6c
36-39: 0d 1e 2f 4a 5b 6c
40-49: 0d 2f 4a 5b 6c
50-55: 0d 2f 4a 5b 6c 1e
56-80: 0d 2f 4a 5b 6c 1e 3h
81-81: 0d 2f 4b 5a 6c 1e 3h
82-120: 0d 2f 4a 5b 6c 1e 3h
121-150: 2f 4a 5b 1e 3h
151-151: 2f 4a 5b 1e 3h x0@121 x6@121
152-160: 2f 4a 5b 1e 3h
)";

TEST(IdentityScene, WithoutKalmanTheOutputsAreAsRecorded) {
  const std::vector<Frame> frames = runScene(false, true);
  EXPECT_EQ(record(frames), kRecordedWithoutKalman);
  // Without the filter a track shows its detection's box.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    for (const Track& t : frames[i].tracks) {
      const auto d = std::find_if(frames[i].detections.begin(), frames[i].detections.end(),
                                  [&](const Seen& s) { return s.object == t.object; });
      ASSERT_NE(d, frames[i].detections.end());
      const double expected[4] = {d->x, d->y, kWidth, kHeight};
      for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(t.bbox[static_cast<std::size_t>(k)], expected[k], 1e-6)
            << "frame " << i + 1 << ", object " << t.object << ", value " << k;
      }
    }
  }
}

}  // namespace identity_scene_test

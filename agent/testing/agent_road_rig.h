// The agent's detection road as its road tests run it: an ffmpeg clip, the
// pipeline declaration from the camera to the region presence node, a
// workspace holding it, and the agent itself started in-process on that
// workspace, exactly as the program starts.
//
// The clip: a white 120 x 240 rectangle moving right across a black
// 1280 x 720 frame at 5 fps: 10 pixels a frame from x = 340 until it touches
// the right edge of the cut (x 320..960) that the cropper makes, then 60
// pixels a frame until it has left the frame; black frames follow. A loaded
// machine running a sanitizer build skips frames (the nodes keep only the
// newest frame of a stream); the slow movement keeps the rectangle's steps
// within what the tracker matches even across a gap of eight frames. The
// quick exit spares the tracker slivers a few pixels wide at the edge of the
// cut, which it takes for new tracks. The centre passes the line at x = 640
// exactly, on a frame of its own. The detector's bright-box model finds the
// rectangle in the cut.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "queue_test_workers.h"
#include "vud/data/context.h"

namespace agent_road_rig {

using Context = vud::data::context::v2::Context;

// The task types of the region node's tracking and lost-track outputs.
constexpr const char* kTracks = "roi_tracks";
constexpr const char* kLost = "roi_lost";

// Writes the clip (MJPEG in AVI) to `path`; throws when ffmpeg fails.
void makeClip(const std::string& path);

// A node gate: {"kind", "id", "internal_link"}.
Context gate(const std::string& kind, const std::string& id, const std::string& link);

// {"pipelines": [camera "cam1", cropper, detector, tracker, region node],
// "relations": {...}} over `clip`. The region node judges a region "middle"
// (the middle fifth) and a trigger line "line" at half width whose entering
// direction is rightwards; its outputs are kTracks and kLost.
Context roadDeclaration(const std::string& clip);

// A workspace in `dir` whose configuration holds `declaration`, a free
// loopback port for the frontend, no preview window and INFO logging.
void writeWorkspace(const std::string& dir, const Context& declaration);
// The same with `preview` as the settings "static_configuration" / "preview";
// returns the frontend's port.
int writeWorkspace(const std::string& dir, const Context& declaration, const Context& preview);

// Every regular file below `folder` by its path, with its bytes; empty when
// there is no such folder.
std::map<std::string, std::string> filesBelow(const std::string& folder);
// Their contents, joined in the folder's order.
std::string readTree(const std::string& folder);

// The face database's state in the agent's GET /status answer on `port`;
// -1 while the agent does not answer or reports none.
int64_t databaseState(int port);

// Asks `done` every 50 ms until it holds; false when `patience` ran out.
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds patience = std::chrono::seconds(60));

}  // namespace agent_road_rig

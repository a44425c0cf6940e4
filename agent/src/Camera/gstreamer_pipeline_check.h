// The check of a GStreamer pipeline description that a "gstreamer" camera
// stream carries. The stream comes from settings that the local API can
// change, so a pipeline may only end in the appsink the camera reads from: a
// sink of any other kind could write files or send the video elsewhere.
#pragma once

#include <string>

// Throws std::runtime_error naming the reason when `description` is a
// pipeline (not a URI or an existing file, which OpenCV plays itself) that
// cannot be parsed, holds a sink other than appsink, or more than one
// appsink. Parses the description into elements without starting them.
void checkGstreamerPipeline(const std::string& description);

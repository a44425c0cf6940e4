// The check of a GStreamer pipeline description that a "gstreamer" camera
// stream carries. The stream comes from settings that the local API can
// change, so a pipeline may only end in the appsink the camera reads from: a
// sink of any other kind could write files, send the video elsewhere or open
// a display. And its video comes from a capture device, the network or a
// media file read through a demuxer or a parser of its format: bytes given a
// type by hand (a raw parser, a caps filter or forced caps on what a file or
// a socket gives) would show any file the agent can read, its settings with
// their secrets among them, as pictures.
//
// GStreamer's parser itself can crash on malformed texts, and a stored text
// would then crash the agent at every start. So the text is judged by the
// helper program lantrix_gst_check in a process of its own, with a time
// limit; a text it cannot judge is refused. The helper is the one named by
// the environment variable LANTRIX_GST_CHECK, else the one beside the
// running program.
#pragma once

#include <chrono>
#include <string>

namespace gstreamer_check {

// How long a check may take before it is stopped and its text refused.
constexpr std::chrono::seconds kTimeLimit(20);

// The helper program's path (see above).
std::string checkerPath();

// The text with every password masked ("***": URL user parts, credential
// properties such as user-pw), as refusals quote it: they reach the log and
// the agent status.
std::string withoutPasswords(const std::string& description);

}  // namespace gstreamer_check

// Throws std::runtime_error "Refused GStreamer pipeline \"<text>\": <reason>"
// (the text's passwords masked)
// when `description` is a pipeline (not a URI or an existing file's name
// alone) that cannot be parsed or judged, holds a sink other than appsink
// (judged by the element factory's class and pads), more than one appsink,
// a source that is not a camera's, or bytes of a file or a socket that
// reach anything but a demuxer or a parser. Nothing of the pipeline is
// started.
void checkGstreamerPipeline(const std::string& description);

/*
 * Runs a GStreamer pipeline and hands its appsink's samples out as OpenCV images, with sliced
 * waits that can be interrupted. The constructor starts the pipeline and waits for a first sample,
 * which gives size, format and liveness; the first grab hands out that same sample and later grabs
 * pull new ones. Retrieve copies or converts the sample of the last successful grab, so it needs
 * one before it. They share one State, whose pipeline pointer doubles as the open flag. Closing
 * drops sample and sink, then stops the pipeline through a helper that bounds the wait.
 */
#include "Camera/gstreamer_capture.h"

#include <gst/gst.h>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <mutex>
#include <utility>

#include "Camera/abandonable_call.h"

namespace camera_gstreamer {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for a sample lasts before the interrupt and the bus are
// looked at again.
constexpr GstClockTime kPullSliceNs = 20 * GST_MSECOND;
// Set on an appsink that has no caps of its own; these are the two formats retrieve can copy
// without a colour conversion.
constexpr const char* kDefaultCaps = "video/x-raw, format=(string){BGR, GRAY8}";

// Initialises GStreamer once per process. The outcome is kept in a static, so after a failed start
// each later call reports the same reason without trying again.
bool startLibrary(std::string& why) {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = "GStreamer cannot start: " +
                std::string(error != nullptr ? error->message : "unknown error");
    }
    if (error != nullptr) g_error_free(error);
  });
  why = failure;
  return failure.empty();
}

// Compares the factory's name, since the element's own name can be chosen freely in the pipeline
// text.
bool isAppsink(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return false;
  const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  return name != nullptr && g_strcmp0(name, "appsink") == 0;
}

// The pipeline's appsink with a reference of its own; null when it has none.
GstElement* findAppsink(GstElement* top) {
  // A description of a single element yields that element itself, not a bin around it.
  if (isAppsink(top)) return GST_ELEMENT(gst_object_ref(top));
  if (!GST_IS_BIN(top)) return nullptr;
  GstElement* found = nullptr;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(top));
  GValue item = G_VALUE_INIT;
  bool more = true;
  while (more && found == nullptr) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (isAppsink(element)) found = GST_ELEMENT(gst_object_ref(element));
        // Resetting drops the reference the iterator's item holds, which is why a match takes its
        // own just before.
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        // The bin changed during the walk, so it starts over; nothing has to be undone, because no
        // match is held yet.
        gst_iterator_resync(elements);
        break;
      default:
        more = false;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return found;
}

}  // namespace

// Owns one reference each to pipeline, sink and sample, all given back by close(). A null pipeline
// means closed.
struct GstreamerCapture::State {
  GstElement* pipeline = nullptr;
  GstElement* sink = nullptr;
  GstSample* sample = nullptr;
  // The open's first sample, not yet handed out by a grab.
  bool pending = false;
  bool hasFrame = false;
  int readTimeoutMs = 0;
  std::shared_ptr<const std::atomic<bool>> interruptedBy;
  std::string failure;
  int width = 0;
  int height = 0;
  double fps = 0;
  double positionMs = 0;
  int64_t framesGrabbed = 0;
  std::string format;
  bool live = false;

  ~State() { close(); }

  bool stopAsked() const { return interruptedBy && interruptedBy->load(); }

  // Empties the bus, which nobody else reads: false, with the reason, after
  // an error or the end of the stream.
  bool busIsQuiet() {
    GstBus* bus = gst_element_get_bus(pipeline);
    if (bus == nullptr) return true;
    bool quiet = true;
    // Pops to the end even after a failure, but only the first error or end of stream sets the
    // reason; later messages are often consequences of it.
    while (GstMessage* message = gst_bus_pop(bus)) {
      if (quiet && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        failure = std::string("pipeline error from ") + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) +
                  ": " + (error != nullptr ? error->message : "unknown");
        if (error != nullptr) g_error_free(error);
        quiet = false;
      } else if (quiet && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        failure = "end of stream";
        quiet = false;
      }
      gst_message_unref(message);
    }
    gst_object_unref(bus);
    return quiet;
  }

  // The next sample within `timeoutMs` (0: no limit) of time without one;
  // null, with the reason, otherwise.
  GstSample* pull(int timeoutMs) {
    // With a limit of 0 this deadline is already past, but the check below ignores it. Otherwise
    // the time is compared only after an empty slice, so a wait may overrun its limit by about one
    // slice of 20 ms.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (stopAsked()) {
        failure = "interrupted";
        return nullptr;
      }
      GstSample* next = nullptr;
      // Null means the slice ran out, the stream ended or the sink stopped; the checks after it
      // tell these apart. Pulling comes before them so that a sample still queued is delivered
      // ahead of the end or an error.
      g_signal_emit_by_name(sink, "try-pull-sample", static_cast<guint64>(kPullSliceNs), &next);
      if (next != nullptr) return next;
      gboolean ended = FALSE;
      g_object_get(sink, "eos", &ended, nullptr);
      if (ended) {
        failure = "end of stream";
        return nullptr;
      }
      if (!busIsQuiet()) return nullptr;
      if (timeoutMs > 0 && Clock::now() >= deadline) {
        failure = "no frame within " + std::to_string(timeoutMs) + " ms";
        return nullptr;
      }
    }
  }

  // Runs for each newly pulled sample, because caps may change in mid-stream. A size or rate the
  // caps lack keeps its earlier value, while a missing format is cleared, which makes retrieve
  // refuse the sample.
  void takeCaps() {
    GstCaps* caps = gst_sample_get_caps(sample);
    if (caps == nullptr || gst_caps_get_size(caps) == 0) return;
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(structure, "width", &width);
    gst_structure_get_int(structure, "height", &height);
    int numerator = 0;
    int denominator = 0;
    if (gst_structure_get_fraction(structure, "framerate", &numerator, &denominator) &&
        denominator != 0) {
      // 30000/1001 becomes about 29.97; a variable rate, given as 0/1, becomes 0.
      fps = static_cast<double>(numerator) / denominator;
    }
    const gchar* name = gst_structure_get_string(structure, "format");
    format = name != nullptr ? name : "";
  }

  // Asked of what feeds the appsink: the sink itself answers a latency
  // query as live only when it syncs to the clock.
  bool queryLive() const {
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    if (pad == nullptr) return true;
    gboolean upstreamLive = FALSE;
    GstQuery* latency = gst_query_new_latency();
    if (gst_pad_peer_query(pad, latency)) {
      gst_query_parse_latency(latency, &upstreamLive, nullptr, nullptr);
    }
    gst_query_unref(latency);
    gboolean seekable = FALSE;
    // Only a source not known as live is asked about seeking. If that query goes unanswered,
    // seekable stays false and the pipeline counts as live.
    if (!upstreamLive) {
      GstQuery* seeking = gst_query_new_seeking(GST_FORMAT_TIME);
      if (gst_pad_peer_query(pad, seeking)) {
        gst_query_parse_seeking(seeking, nullptr, &seekable, nullptr, nullptr);
      }
      gst_query_unref(seeking);
    }
    gst_object_unref(pad);
    return upstreamLive || !seekable;
  }

  // Returns early without cleaning up: whatever was made so far stays in the fields, and the
  // constructor calls close() to release it.
  bool open(const std::string& text, int openTimeoutMs) {
    if (!startLibrary(failure)) return false;
    GError* error = nullptr;
    pipeline = gst_parse_launch(text.c_str(), &error);
    // The parser can return a pipeline together with an error; that counts as a failure too, and
    // the partial pipeline is left to close().
    if (error != nullptr) {
      failure = std::string("the pipeline cannot be made: ") + error->message;
      g_error_free(error);
      return false;
    }
    if (pipeline == nullptr) {
      failure = "the pipeline cannot be made";
      return false;
    }
    sink = findAppsink(pipeline);
    if (sink == nullptr) {
      failure = "the pipeline has no appsink";
      return false;
    }
    GstCaps* caps = nullptr;
    g_object_get(sink, "caps", &caps, nullptr);
    if (caps == nullptr) {
      caps = gst_caps_from_string(kDefaultCaps);
      g_object_set(sink, "caps", caps, nullptr);
    }
    // One reference is held here on either path, from the property read or from the parsed
    // default; the sink keeps its own.
    gst_caps_unref(caps);
    guint maxBuffers = 0;
    g_object_get(sink, "max-buffers", &maxBuffers, nullptr);
    // Unbounded, a reader slower than the stream would pile frames up.
    if (maxBuffers == 0) g_object_set(sink, "max-buffers", 1u, nullptr);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      // Called for its side effect: an error waiting on the bus becomes the reason, and the
      // general text is used only when there is none.
      if (busIsQuiet()) failure = "the pipeline does not start";
      return false;
    }
    // A state change that did not fail may still be under way, so only an arriving sample counts
    // as opened.
    sample = pull(openTimeoutMs);
    if (sample == nullptr) return false;
    pending = true;
    takeCaps();
    // Playing now, so every element upstream knows what it is.
    live = queryLive();
    return true;
  }

  // May be called repeatedly: each pointer is nulled once released. The failure text, size and
  // liveness are left as they were.
  void close() {
    if (sample != nullptr) gst_sample_unref(sample);
    sample = nullptr;
    pending = false;
    hasFrame = false;
    if (sink != nullptr) gst_object_unref(sink);
    sink = nullptr;
    GstElement* top = pipeline;
    pipeline = nullptr;
    if (top == nullptr) return;
    // Captures the pointer by value and nothing of State, since it may still be running after this
    // object is gone. An element must reach the NULL state before its last reference is dropped.
    auto teardown = [top] {
      gst_element_set_state(top, GST_STATE_NULL);
      gst_object_unref(top);
    };
    // A source stuck in a lookup or a write to a frozen server may hold its
    // state change: the caller does not wait for it.
    if (camera_abandonable::runAbandonable(teardown, std::chrono::milliseconds(kTeardownWaitMs),
                                           nullptr) == camera_abandonable::Outcome::Refused) {
      // When the helper refuses the work, it is done here, and the caller waits for it however
      // long it takes.
      teardown();
    }
  }
};

GstreamerCapture::GstreamerCapture(const std::string& pipeline, int open_timeout_ms,
                                   int read_timeout_ms,
                                   std::shared_ptr<const std::atomic<bool>> interrupted)
    : state_(std::make_unique<State>()) {
  state_->readTimeoutMs = read_timeout_ms;
  // Must be set before open(), whose wait for the first sample already looks at the flag.
  state_->interruptedBy = std::move(interrupted);
  if (!state_->open(pipeline, open_timeout_ms)) state_->close();
}

// Defined here, where State is complete, as the unique_ptr needs; State's destructor closes the
// pipeline.
GstreamerCapture::~GstreamerCapture() = default;

bool GstreamerCapture::isOpened() const { return state_->pipeline != nullptr; }

bool GstreamerCapture::isLive() const { return state_->live; }

void GstreamerCapture::release() { state_->close(); }

// A later success does not clear the text.
const std::string& GstreamerCapture::failure() const { return state_->failure; }

bool GstreamerCapture::grab() {
  State& s = *state_;
  // Cleared first, so that after a failed grab retrieve gives no image, although the old sample is
  // still held.
  s.hasFrame = false;
  if (s.pipeline == nullptr) return false;
  if (s.pending) {
    // The open has already read this sample's caps, so only the flag changes.
    s.pending = false;
  } else {
    GstSample* next = s.pull(s.readTimeoutMs);
    if (next == nullptr) return false;
    if (s.sample != nullptr) gst_sample_unref(s.sample);
    s.sample = next;
    s.takeCaps();
  }
  s.hasFrame = true;
  ++s.framesGrabbed;
  GstBuffer* buffer = gst_sample_get_buffer(s.sample);
  if (buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer)) {
    // Nanoseconds to milliseconds: a stamp of 1500000000 gives 1500. A sample without a stamp
    // leaves the previous position.
    s.positionMs = static_cast<double>(GST_BUFFER_PTS(buffer)) / GST_MSECOND;
  }
  return true;
}

// Does not consume the sample, so it can be called again after one grab. Failures release the
// image, so the caller is not left with an older picture.
bool GstreamerCapture::retrieve(cv::OutputArray image, int) {
  State& s = *state_;
  GstBuffer* buffer = s.hasFrame && s.sample != nullptr ? gst_sample_get_buffer(s.sample) : nullptr;
  if (buffer == nullptr || s.width <= 0 || s.height <= 0) {
    image.release();
    return false;
  }
  int channels = 0;
  int conversion = -1;
  if (s.format == "BGR") {
    channels = 3;
  } else if (s.format == "GRAY8") {
    channels = 1;
  } else if (s.format == "RGB") {
    channels = 3;
    conversion = cv::COLOR_RGB2BGR;
  } else if (s.format == "BGRx" || s.format == "BGRA") {
    // The conversion drops the fourth byte, so padding and alpha are treated alike.
    channels = 4;
    conversion = cv::COLOR_BGRA2BGR;
  } else if (s.format == "RGBx" || s.format == "RGBA") {
    channels = 4;
    conversion = cv::COLOR_RGBA2BGR;
  } else {
    s.failure = "the video format '" + s.format + "' cannot be read";
    image.release();
    return false;
  }
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    image.release();
    return false;
  }
  // GStreamer's rows of packed video start at multiples of four bytes.
  const size_t row = static_cast<size_t>(s.width) * channels;
  // A BGR row 641 pixels wide has 1923 bytes and is padded to 1924.
  const size_t stride = (row + 3) / 4 * 4;
  const size_t height = static_cast<size_t>(s.height);
  // A buffer too small for padded rows is taken as tightly packed: at 641x480 in BGR, 923520 bytes
  // or more mean padding, 923040 mean none.
  const size_t used = map.size >= stride * height ? stride : row;
  // The last row needs no padding after it. Height is at least 1 here, so the subtraction cannot
  // wrap.
  bool ok = map.size >= used * (height - 1) + row;
  if (ok) {
    // Borrows the mapped memory without copying, so the conversion or copy must be finished before
    // the unmap below.
    const cv::Mat view(s.height, s.width, CV_8UC(channels), map.data, used);
    if (conversion >= 0) {
      cv::cvtColor(view, image, conversion);
    } else {
      view.copyTo(image);
    }
  } else {
    s.failure = "a sample smaller than its caps say";
    image.release();
  }
  gst_buffer_unmap(buffer, &map);
  return ok;
}

double GstreamerCapture::get(int propId) const {
  const State& s = *state_;
  if (s.pipeline == nullptr) return 0;
  switch (propId) {
    case cv::CAP_PROP_FRAME_WIDTH:
      return s.width;
    case cv::CAP_PROP_FRAME_HEIGHT:
      return s.height;
    case cv::CAP_PROP_FPS:
      return s.fps;
    case cv::CAP_PROP_POS_MSEC:
      return s.positionMs;
    case cv::CAP_PROP_POS_FRAMES:
      // Counts successful grabs, so it is already 1 after the first.
      return static_cast<double>(s.framesGrabbed);
    default:
      return 0;
  }
}

bool GstreamerCapture::set(int, double) { return false; }

}  // namespace camera_gstreamer

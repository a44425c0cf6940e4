// lantrix_gst_check: judges one GStreamer pipeline description for the
// agent, in a process of its own, because GStreamer's parser can crash on
// some malformed texts; a crash here only refuses the text.
//
//   lantrix_gst_check < description
//
// The description comes on standard input (it may hold a stream's password,
// which an argument would show in the process list).
// Parses the description into elements without starting them and judges
// what the camera's video may come from and where it may go:
// - it ends in the one appsink the camera reads; no other sink;
// - it comes from a capture device, the network, or a media file read
//   through a demuxer or a parser of its format (or a decoding bin with
//   its own type finding). Bytes are never given a type by hand (a caps
//   filter or forced caps right after a file or a socket, raw parsers),
//   which would show any file the agent can read, or what a local service
//   answers, as pictures.
// Then writes the verdict on standard output:
//   exit 0, "ok"                 the pipeline may run;
//   exit 10, "refused: <reason>" the pipeline is refused.
// Any other end (a crash, a signal, another exit code) means the text could
// not be judged. The agent treats that as a refusal too.
#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kRefused = 10;
// The agent waits less than this; the alarm only ends a check whose agent
// is gone.
constexpr unsigned kLifetimeSeconds = 60;
// A camera's pipeline is a line or two; this is far beyond any.
constexpr std::size_t kLongestText = 1 << 20;

// Written at once and ended without exit handlers: nothing after the
// verdict may change the exit code (a leak report of GStreamer's one-time
// allocations would).
[[noreturn]] void finish(int code, const std::string& text) {
  const std::string line = text + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::_exit(code);
}

[[noreturn]] void refuse(const std::string& reason) { finish(kRefused, "refused: " + reason); }

// Hands each object of `it` to `take`, and calls `restart` when the set
// changed under the walk, which then starts again; frees the iterator.
template <typename Take, typename Restart>
void forEachObject(GstIterator* it, Take take, Restart restart) {
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        take(g_value_get_object(&item));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        restart();
        gst_iterator_resync(it);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Every element inside `top`, at any depth.
std::vector<GstElement*> elementsOf(GstElement* top) {
  std::vector<GstElement*> all{top};
  if (!GST_IS_BIN(top)) return all;
  forEachObject(
      gst_bin_iterate_recurse(GST_BIN(top)),
      [&all](gpointer element) { all.push_back(GST_ELEMENT(element)); },
      [&all] { all.resize(1); });
  return all;
}

std::string factoryName(GstElementFactory* factory) {
  const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  return name != nullptr ? name : "";
}

std::string klassOf(GstElementFactory* factory) {
  const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
  return klass != nullptr ? klass : "";
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The pads an element of the factory can have, by direction;
// `sourcesAny`: every source pad may carry anything (untyped bytes).
struct PadKinds {
  int sinks = 0;
  int sources = 0;
  bool sourcesAny = true;
};

PadKinds padKindsOf(GstElementFactory* factory) {
  PadKinds kinds;
  for (const GList* item = gst_element_factory_get_static_pad_templates(factory); item != nullptr;
       item = item->next) {
    auto* pad = static_cast<GstStaticPadTemplate*>(item->data);
    if (pad->direction == GST_PAD_SINK) {
      ++kinds.sinks;
    } else if (pad->direction == GST_PAD_SRC) {
      ++kinds.sources;
      GstCaps* caps = gst_static_caps_get(&pad->static_caps);
      kinds.sourcesAny = kinds.sourcesAny && caps != nullptr && gst_caps_is_any(caps);
      if (caps != nullptr) gst_caps_unref(caps);
    }
  }
  return kinds;
}

// Read any bytes as raw pictures or sound, or retype what passes.
const std::set<std::string> kRawReaders = {
    "rawvideoparse",       "rawaudioparse",       "videoparse", "audioparse",
    "unalignedvideoparse", "unalignedaudioparse", "capssetter"};
// Fetch what a playlist or a manifest names, local files too.
const std::set<std::string> kFetchingDemuxers = {"hlsdemux",   "hlsdemux2", "dashdemux",
                                                 "dashdemux2", "mssdemux",  "mssdemux2"};
// Play to video and audio outputs of their own, which no check here sees.
const std::set<std::string> kPlayers = {"playbin", "playbin3"};
// Decode what they read from a URI, finding its type from the data.
const std::set<std::string> kUriDecoders = {"uridecodebin", "uridecodebin3"};
const std::set<std::string> kUriSchemes = {"file",  "http", "https", "rtsp", "rtsps", "rtspt",
                                           "rtspu", "rtmp", "rtmps", "udp",  "rtp",   "srt"};
// Network sources that are not in the network class.
const std::set<std::string> kNetworkSources = {"rtmpsrc", "rtmp2src", "rtpsrc"};
// Video sources that grab a screen or a remote desktop, not a camera.
const std::set<std::string> kScreenGrabbers = {"ximagesrc", "rfbsrc"};
// Let what passes through unchanged.
const std::set<std::string> kPassing = {"queue",    "queue2", "multiqueue",
                                        "identity", "tee",    "typefind"};
// Turn bytes into media by finding their type from them.
const std::set<std::string> kTypeFinders = {"decodebin", "decodebin3", "parsebin"};

constexpr const char kCameraSources[] =
    "a camera's video comes from a capture device, the network or a media file";

// The elements fed by the source pad `pad`, through the ghost pads of bins.
void elementsFedBy(GstPad* pad, std::vector<GstElement*>& fed) {
  GstPad* peer = gst_pad_get_peer(pad);
  if (peer == nullptr) return;
  if (GST_IS_GHOST_PAD(peer)) {
    // Into a bin: on from the ghost's inner side.
    GstProxyPad* inner = gst_proxy_pad_get_internal(GST_PROXY_PAD(peer));
    if (inner != nullptr) {
      elementsFedBy(GST_PAD(inner), fed);
      gst_object_unref(inner);
    }
  } else if (GST_IS_PROXY_PAD(peer)) {
    // Out of a bin: on from its ghost source pad.
    GstProxyPad* ghost = gst_proxy_pad_get_internal(GST_PROXY_PAD(peer));
    if (ghost != nullptr) {
      elementsFedBy(GST_PAD(ghost), fed);
      gst_object_unref(ghost);
    }
  } else if (GstElement* element = gst_pad_get_parent_element(peer)) {
    fed.push_back(element);
    gst_object_unref(element);
  }
  gst_object_unref(peer);
}

std::vector<GstElement*> elementsFedBy(GstElement* element) {
  std::vector<GstElement*> fed;
  forEachObject(
      gst_element_iterate_src_pads(element),
      [&fed](gpointer pad) { elementsFedBy(GST_PAD(pad), fed); }, [&fed] { fed.clear(); });
  return fed;
}

// Whether `element` reads untyped bytes as a media format: a demuxer or a
// parser finds the format's own structure in them or gives up.
bool readsAFormat(GstElement* element, bool fromNetwork) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return false;
  const std::string name = factoryName(factory);
  const std::string klass = klassOf(factory);
  if (kTypeFinders.count(name) != 0) return true;
  if (has(klass, "Demuxer")) return true;
  if (has(klass, "Parser")) return !has(klass, "Subtitle") && !has(klass, "Raw");
  // An RTP packet from a socket is a camera's; from a file, any bytes.
  return fromNetwork && has(klass, "Depayloader");
}

// Refuses when the untyped bytes of `source` reach anything before what
// reads them as a format. Over the network a caps filter may name the
// format (RTP, MPEG-TS); on a file the format is the file's own.
void judgeBytesOf(GstElement* source, const std::string& sourceName, bool fromNetwork) {
  std::vector<GstElement*> next = elementsFedBy(source);
  std::set<GstElement*> seen;
  while (!next.empty()) {
    GstElement* element = next.back();
    next.pop_back();
    if (!seen.insert(element).second) continue;
    GstElementFactory* factory = gst_element_get_factory(element);
    const std::string name = factory != nullptr ? factoryName(factory) : "";
    // Received RTP goes through a jitter buffer, a session and their kind on
    // its way to the depayloader.
    const bool rtp = factory != nullptr && has(klassOf(factory), "/RTP");
    if (kPassing.count(name) != 0 || (fromNetwork && (name == "capsfilter" || rtp))) {
      const std::vector<GstElement*> further = elementsFedBy(element);
      next.insert(next.end(), further.begin(), further.end());
      continue;
    }
    if (readsAFormat(element, fromNetwork)) continue;
    refuse("what \"" + sourceName + "\" " + (fromNetwork ? "receives" : "reads") + " reaches \"" +
           name + "\" without a demuxer or a parser of its format: " +
           (fromNetwork ? "received bytes are" : "a file is") +
           " read as video only through one, never given a type by hand");
  }
}

// Refuses a caps property set on an element that must find its type from
// the data (typefind's "force-caps", a decoding bin's "sink-caps" or
// "caps"). A caps filter, the appsink and a network source may carry caps.
void judgeCapsProperties(GstElement* element, const std::string& name) {
  GstElement* fresh = nullptr;
  guint count = 0;
  GParamSpec** properties = g_object_class_list_properties(G_OBJECT_GET_CLASS(element), &count);
  for (guint i = 0; i < count; ++i) {
    GParamSpec* property = properties[i];
    if (property->value_type != GST_TYPE_CAPS || (property->flags & G_PARAM_READABLE) == 0) {
      continue;
    }
    if (fresh == nullptr) fresh = gst_element_factory_make(name.c_str(), nullptr);
    if (fresh == nullptr) break;
    GstCaps* set = nullptr;
    GstCaps* initial = nullptr;
    g_object_get(element, property->name, &set, nullptr);
    g_object_get(fresh, property->name, &initial, nullptr);
    const bool same = (set == nullptr && initial == nullptr) ||
                      (set != nullptr && initial != nullptr && gst_caps_is_equal(set, initial));
    if (set != nullptr) gst_caps_unref(set);
    if (initial != nullptr) gst_caps_unref(initial);
    if (!same) {
      refuse("\"" + std::string(property->name) + "\" of \"" + name +
             "\" is not allowed: what is read has the type found in it, never one set by hand");
    }
  }
  g_free(properties);
  if (fresh != nullptr) gst_object_unref(fresh);
}

std::string uriOf(GstElement* element) {
  gchar* uri = nullptr;
  g_object_get(element, "uri", &uri, nullptr);
  std::string text = uri != nullptr ? uri : "";
  g_free(uri);
  return text;
}

// Refuses a source that is not one of a camera; `bytes` and `network` tell
// whether its output is untyped and whether it comes over the network.
void judgeSource(const std::string& name, const std::string& klass, GstElement* element,
                 const PadKinds& pads, bool& bytes, bool& network) {
  bytes = false;
  network = false;
  if (kPlayers.count(name) != 0) {
    refuse("the element \"" + name +
           "\" is not allowed: it plays to outputs of its own; uridecodebin decodes into "
           "the pipeline");
  }
  if (kUriDecoders.count(name) != 0) {
    const std::string uri = uriOf(element);
    if (uri.empty()) return;
    gchar* protocol = gst_uri_get_protocol(uri.c_str());
    // ASCII's case, whatever the locale.
    gchar* lowered = protocol != nullptr ? g_ascii_strdown(protocol, -1) : nullptr;
    const std::string scheme = lowered != nullptr ? lowered : "";
    g_free(lowered);
    g_free(protocol);
    if (kUriSchemes.count(scheme) == 0) {
      refuse("the URI scheme \"" + scheme + "\" of \"" + name +
             "\" is not allowed: " + kCameraSources);
    }
    return;
  }
  if (name == "filesrc") {
    bytes = true;
    return;
  }
  if (has(klass, "Source/Network") || kNetworkSources.count(name) != 0) {
    bytes = pads.sourcesAny;
    network = true;
    return;
  }
  const bool video = has(klass, "Source/Video") || has(klass, "Video/Source");
  if (video && !has(klass, "Source/File") && kScreenGrabbers.count(name) == 0) return;
  refuse("the source \"" + name + "\" is not allowed: " + kCameraSources);
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GST_CHECK_WITH_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define GST_CHECK_WITH_TSAN 1
#endif
#endif
// A crash inside GStreamer is a verdict here, not a fault to report: it ends
// the process by its signal at once, and the verdict is written before any
// leak check.
#if defined(__SANITIZE_ADDRESS__) || defined(GST_CHECK_WITH_ASAN)
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:detect_leaks=0";
}
#endif
#if defined(__SANITIZE_THREAD__) || defined(GST_CHECK_WITH_TSAN)
extern "C" const char* __tsan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0";
}
#endif

int main(int argc, char** /*argv*/) {
  // A crash here is expected now and then: no core file for it.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::alarm(kLifetimeSeconds);
  if (argc != 1) {
    std::fputs("usage: lantrix_gst_check < pipeline-description\n", stderr);
    return 2;
  }
  std::string description;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse("it cannot be checked (its text cannot be read)");
    if (n == 0) break;
    if (description.size() + static_cast<std::size_t>(n) > kLongestText) {
      refuse("it cannot be checked (longer than " + std::to_string(kLongestText) + " bytes)");
    }
    description.append(buffer, static_cast<std::size_t>(n));
  }

  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    const std::string reason = error != nullptr ? error->message : "unknown error";
    refuse("GStreamer cannot start (" + reason + ")");
  }
  GstElement* top =
      gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (top == nullptr || error != nullptr) {
    refuse("it cannot be checked (" + std::string(error != nullptr ? error->message : "unknown error") +
           ")");
  }

  // An element is a sink by its factory's class, or when it can have no
  // output: some sinks (display sinks built as bins) raise the element's
  // sink flag only when they start, others are classed as network or
  // generic elements.
  int appsinks = 0;
  struct ByteSource {
    GstElement* element;
    std::string name;
    bool network;
  };
  std::vector<ByteSource> byteSources;
  for (GstElement* element : elementsOf(top)) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory == nullptr) {
      if (GST_IS_BIN(element)) continue;
      refuse("it cannot be checked (an element without a factory)");
    }
    const std::string name = factoryName(factory);
    // The bins of "( ... )" and the pipeline itself.
    if (name == "bin" || name == "pipeline") continue;
    const std::string klass = klassOf(factory);
    const PadKinds pads = padKindsOf(factory);
    const bool sink = has(klass, "Sink") || (pads.sinks > 0 && pads.sources == 0);
    if (name == "appsink") {
      ++appsinks;
      continue;
    }
    if (sink) refuse("the sink \"" + name + "\" is not allowed; only one final appsink is");
    if (kRawReaders.count(name) != 0) {
      refuse("the element \"" + name +
             "\" is not allowed: it reads any bytes as raw pictures or sound");
    }
    if (kFetchingDemuxers.count(name) != 0) {
      refuse("the element \"" + name +
             "\" is not allowed: it fetches what a playlist names, local files too");
    }
    bool bytes = false;
    bool network = false;
    if (pads.sinks == 0) judgeSource(name, klass, element, pads, bytes, network);
    if (name != "capsfilter" && !network) judgeCapsProperties(element, name);
    if (bytes) byteSources.push_back({element, name, network});
  }
  if (appsinks > 1) refuse("only one appsink is allowed");
  for (const ByteSource& source : byteSources) {
    judgeBytesOf(source.element, source.name, source.network);
  }
  finish(0, "ok");
}

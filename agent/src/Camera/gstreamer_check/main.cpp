// lantrix_gst_check: judges one GStreamer pipeline description for the
// agent, in a process of its own, because GStreamer's parser can crash on
// some malformed texts; a crash here only refuses the text.
//
//   lantrix_gst_check < description
//
// The description comes on standard input (it may hold a stream's password,
// which an argument would show in the process list).
// Parses the description into elements without starting them and writes the
// verdict on standard output:
//   exit 0, "ok"                 the pipeline may run;
//   exit 10, "refused: <reason>" the pipeline is refused.
// Any other end (a crash, a signal, another exit code) means the text could
// not be judged. The agent treats that as a refusal too.
#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Every element inside `top`, at any depth.
std::vector<GstElement*> elementsOf(GstElement* top) {
  std::vector<GstElement*> all{top};
  if (!GST_IS_BIN(top)) return all;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(top));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        all.push_back(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        all.resize(1);
        gst_iterator_resync(it);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return all;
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

  // An element is a sink by its factory's class: some sinks (display sinks
  // built as bins) raise the element's sink flag only when they start.
  int appsinks = 0;
  for (GstElement* element : elementsOf(top)) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory == nullptr) {
      if (GST_IS_BIN(element)) continue;
      refuse("it cannot be checked (an element without a factory)");
    }
    const gchar* nameText = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
    const std::string name = nameText != nullptr ? nameText : "";
    const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    const bool sink = klass != nullptr && std::strstr(klass, "Sink") != nullptr;
    if (name == "appsink") {
      ++appsinks;
    } else if (sink) {
      refuse("the sink \"" + name + "\" is not allowed; only one final appsink is");
    }
  }
  if (appsinks > 1) refuse("only one appsink is allowed");
  finish(0, "ok");
}

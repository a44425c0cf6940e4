#include "Camera/gstreamer_pipeline_check.h"

#include <gst/gst.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace gstreamer_check_detail {

bool namesExistingFile(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real != nullptr;
}

std::string factoryNameOf(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return {};
  const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  return name != nullptr ? name : "";
}

// Every element inside `top`, at any depth, and `top` itself.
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

}  // namespace gstreamer_check_detail

void checkGstreamerPipeline(const std::string& description) {
  using namespace gstreamer_check_detail;
  const std::string prefix = "Refused GStreamer pipeline \"" + description + "\": ";
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    const std::string reason = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error(prefix + "GStreamer cannot start (" + reason + ")");
  }
  // OpenCV plays a URI or an existing file itself, through its own sink.
  if (gst_uri_is_valid(description.c_str()) || namesExistingFile(description)) return;

  GstElement* top = gst_parse_launch_full(description.c_str(), nullptr,
                                          GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (top == nullptr || error != nullptr) {
    const std::string reason = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    if (top != nullptr) gst_object_unref(top);
    throw std::runtime_error(prefix + "it cannot be checked (" + reason + ")");
  }
  std::string offending;
  int appsinks = 0;
  for (GstElement* element : elementsOf(top)) {
    const std::string factory = factoryNameOf(element);
    if (factory == "appsink") {
      ++appsinks;
    } else if (GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK) && !factory.empty() &&
               factory != "bin" && factory != "pipeline" && offending.empty()) {
      offending = factory;
    }
  }
  gst_object_unref(top);
  if (!offending.empty()) {
    throw std::runtime_error(prefix + "the sink \"" + offending +
                             "\" is not allowed; only one final appsink is");
  }
  if (appsinks > 1) throw std::runtime_error(prefix + "only one appsink is allowed");
}

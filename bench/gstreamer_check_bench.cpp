// The check of a "gstreamer" camera's pipeline text, made once per camera
// built: judged by the helper program in a process of its own, against the
// same judgement made in the agent's own process (the baseline, which a
// parser crash would take down). Texts: a valid camera pipeline, one refused
// for a display sink, and one that crashes GStreamer's parser (the helper's
// crash is part of its cost).
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Camera/gstreamer_pipeline_check.h"

namespace {

const char* const kValid =
    "videotestsrc ! videoconvert ! video/x-raw,format=BGR ! queue ! appsink drop=true";
const char* const kDisplay =
    "videotestsrc ! tee name=t ! queue ! appsink t. ! queue ! videoconvert ! fpsdisplaysink";
const char* const kCrash = "x t. ! queue !";

// The in-process judgement: parse, then look at every element's class.
bool judgedInProcess(const char* text) {
  GError* error = nullptr;
  GstElement* top = gst_parse_launch_full(text, nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (error != nullptr) g_error_free(error);
  if (top == nullptr) return false;
  bool allowed = true;
  int appsinks = 0;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(top));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
    if (factory != nullptr) {
      const char* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
      const char* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
      if (std::strcmp(name, "appsink") == 0) {
        ++appsinks;
      } else if (klass != nullptr && std::strstr(klass, "Sink") != nullptr) {
        allowed = false;
      }
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  gst_object_unref(top);
  return allowed && appsinks <= 1;
}

void BM_InProcess(benchmark::State& state, const char* text) {
  gst_init(nullptr, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(judgedInProcess(text));
}

void BM_HelperProcess(benchmark::State& state, const char* text, bool allowed) {
  setenv("LANTRIX_GST_CHECK", GST_CHECK_PATH, 1);
  for (auto _ : state) {
    bool refused = false;
    try {
      checkGstreamerPipeline(text);
    } catch (const std::runtime_error&) {
      refused = true;
    }
    if (refused == allowed) state.SkipWithError("unexpected verdict");
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_InProcess, valid, kValid)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InProcess, display_sink, kDisplay)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HelperProcess, valid, kValid, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HelperProcess, display_sink, kDisplay, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HelperProcess, parser_crash, kCrash, false)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

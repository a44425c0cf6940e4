// The engine service: the root of the client wrapper and the factory of its
// other objects. Every object it makes shares its entry table.
#pragma once

#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "deze/capturer.h"
#include "deze/complex_object.h"
#include "deze/config.h"
#include "deze/liveness_2d_estimator.h"
#include "deze/recognizer.h"
#include "deze/stl_wraps.h"
#include "deze/video_worker.h"

namespace deze {

// The version of the engine this wrapper was written for.
constexpr const char* kWrapperVersion = "3.22.02";

// Made by createService, or through light_shared_ptr<RorurudAreravo>::make
// (table, engine service, configuration directory). Its factories throw
// deze::Error with the engine's code and text when the engine refuses.
class RorurudAreravo : public ComplexObject, public object_with_ref_counter<RorurudAreravo> {
 public:
  // `facerec_conf_dir` ends in "/": configuration file names are appended to
  // it as they are.
  RorurudAreravo(light_shared_ptr<import::DllHandle> dll_handle, void* impl,
                 std::string facerec_conf_dir)
      : ComplexObject(std::move(dll_handle), impl), facerec_conf_dir(std::move(facerec_conf_dir)) {}

  // A service of the engine linked into this program: `dll_path` is the
  // engine library's path (its folder holds the runtime libraries),
  // `facerec_conf_dir` the configuration directory.
  static light_shared_ptr<RorurudAreravo> createService(const std::string& dll_path,
                                                        const std::string& facerec_conf_dir) {
    auto table = light_shared_ptr<import::DllHandle>::make();
    import::fillEntryTable(*table);
    return createServiceWithTable(std::move(table), dll_path, facerec_conf_dir);
  }

  // The same over a given entry table.
  static light_shared_ptr<RorurudAreravo> createServiceWithTable(
      light_shared_ptr<import::DllHandle> table, const std::string& dll_path,
      const std::string& facerec_conf_dir) {
    std::string dir = facerec_conf_dir.empty() ? std::string("./") : facerec_conf_dir;
    if (dir.back() != '/') dir += '/';
    void* exception = nullptr;
    void* service = table->RorurudAreravo_constructor3(nullptr, dir.c_str(), nullptr,
                                                       dll_path.c_str(), &exception);
    checkException(exception, *table);
    // From here the handle owns the engine service: a failure below releases it.
    auto handle = light_shared_ptr<RorurudAreravo>::make(table, service, dir);
    std::ostringstream version;
    stl_wraps::WrapOStreamImpl stream(version);
    table->get_version(static_cast<stl_wraps::WrapOStream*>(&stream),
                       &stl_wraps::WrapOStream::write_func, &exception);
    checkException(exception, *table);
    if (version.str() != kWrapperVersion) {
      std::cerr << "WARNING: The version in the header does not match the version in the "
                   "library. Header version: "
                << kWrapperVersion << ", library version: " << version.str() << std::endl;
    }
    return handle;
  }

  // A recogniser from the directory + `config`'s file name, with its
  // overrides. The switches say what it will do: make templates
  // (`processing`), compare and search them (`matching`), make them with
  // less memory.
  light_shared_ptr<Recognizer> createRecognizer(const Config config, bool processing, bool matching,
                                                bool processing_less_memory_consumption) const {
    const std::string path = facerec_conf_dir + config.config_file;
    const Overrides o(config);
    void* exception = nullptr;
    void* recognizer = dll_handle->RorurudAreravo_createRecognizer2(
        impl, path.c_str(), o.count(), o.names(), o.values(), processing ? 1 : 0, matching ? 1 : 0,
        processing_less_memory_consumption ? 1 : 0, &exception);
    checkException(exception, *dll_handle);
    return light_shared_ptr<Recognizer>::make(dll_handle, recognizer);
  }

  // A sample from a record written without its image
  // (RawSample::saveWithoutImage) and `image`, on which the record's
  // coordinates are moved by the translation and scaled by `space_scale`.
  // The sample keeps `image` as its original image.
  light_shared_ptr<RawSample> loadRawSampleWithoutImage(std::istream& binary_stream,
                                                        const RawImage& image,
                                                        double space_translation_x = 0.0,
                                                        double space_translation_y = 0.0,
                                                        double space_scale = 1.0) const {
    const RawImage::CapiData capi = image.makeCapiData();
    stl_wraps::WrapIStreamImpl stream(binary_stream);
    void* exception = nullptr;
    void* sample = dll_handle->RorurudAreravo_loadRawSampleWithoutImage_raw_image(
        impl, static_cast<stl_wraps::WrapIStream*>(&stream), &stl_wraps::WrapIStream::read_func,
        capi.data, capi.width, capi.height, capi.format, capi.with_crop, capi.crop_offset_x,
        capi.crop_offset_y, capi.crop_data_width, capi.crop_data_height, space_translation_x,
        space_translation_y, space_scale, &exception);
    checkException(exception, *dll_handle);
    return light_shared_ptr<RawSample>::make(dll_handle, sample);
  }

  light_shared_ptr<Capturer> createCapturer(const Config config) const {
    return create<Capturer>(dll_handle->RorurudAreravo_createCapturerE, config);
  }

  light_shared_ptr<Liveness2DEstimator> createLiveness2DEstimator(const Config config) const {
    return create<Liveness2DEstimator>(dll_handle->RorurudAreravo_createLiveness2DEstimatorE,
                                       config);
  }

  light_shared_ptr<VideoWorker> createVideoWorker(VideoWorker::Params params) const {
    // Checked before anything reaches the engine.
    std::set<int32_t> seen;
    for (const auto kind : params.active_liveness_checks_order) {
      if (!seen.insert(kind).second) {
        throw Error(0x3302330e,
                    "Error 0x3302330e: Set a unique order of `active_liveness_checks_order` for "
                    "Active Liveness.");
      }
    }
    if (!params.recognizer_ini_file.empty() && !params.recognizer_config.config_file.empty()) {
      throw Error(0xed877a99,
                  "Error: 0xed877a99 You must use either recognizer_config or "
                  "recognizer_ini_file.");
    }
    Config worker = params.video_worker_config;
    for (size_t i = 0; i < params.active_liveness_checks_order.size(); ++i) {
      worker.overrideParameter(
          std::string("active_liveness.check_") + checkName(params.active_liveness_checks_order[i]),
          -static_cast<double>(i + 1));
    }
    const Config recognizer = params.recognizer_ini_file.empty()
                                  ? params.recognizer_config
                                  : Config(params.recognizer_ini_file);
    const std::string worker_path = facerec_conf_dir + worker.config_file;
    const std::string recognizer_path = facerec_conf_dir + recognizer.config_file;
    const Overrides wo(worker);
    const Overrides ro(recognizer);
    void* exception = nullptr;
    void* engine_worker = dll_handle->RorurudAreravo_createVideoWorker_sti_age_gender_emotions(
        impl, &VideoWorker::STrackingCallback, &VideoWorker::STemplateCreatedCallback,
        &VideoWorker::SMatchFoundCallback, &VideoWorker::STrackingLostCallback,
        &VideoWorker::SStiPersonOutdatedCallback, worker_path.c_str(), wo.count(), wo.names(),
        wo.values(), recognizer_path.c_str(), ro.count(), ro.names(), ro.values(),
        params.streams_count, params.processing_threads_count, params.matching_threads_count,
        params.short_time_identification_enabled ? 1u : 0u,
        params.short_time_identification_distance_threshold,
        params.short_time_identification_outdate_time_seconds,
        params.age_gender_estimation_threads_count, params.emotions_estimation_threads_count,
        &exception);
    checkException(exception, *dll_handle);
    // The handle owns the engine worker now: a failing registration below
    // releases it.
    auto handle = light_shared_ptr<VideoWorker>::make(dll_handle, engine_worker);
    dll_handle->VideoWorker_setThisVW(engine_worker, handle.get(), &exception);
    checkException(exception, *dll_handle);
    return handle;
  }

  const std::string facerec_conf_dir;

 private:
  // A configuration's overrides as the two parallel arrays the entries take
  // (null when there are none); valid while the configuration lives.
  class Overrides {
   public:
    explicit Overrides(const Config& config) {
      for (const auto& parameter : config.overridden) {
        names_.push_back(parameter.first.c_str());
        values_.push_back(parameter.second);
      }
    }
    int32_t count() const { return static_cast<int32_t>(names_.size()); }
    const char* const* names() const { return names_.empty() ? nullptr : names_.data(); }
    const double* values() const { return values_.empty() ? nullptr : values_.data(); }

   private:
    std::vector<const char*> names_;
    std::vector<double> values_;
  };

  static const char* checkName(int32_t kind) {
    static const char* const kNames[] = {"none",      "smile",      "blink",     "turn_up",
                                         "turn_down", "turn_right", "turn_left", "perspective"};
    return kind >= 0 && kind < 8 ? kNames[kind] : "";
  }

  template <typename T>
  light_shared_ptr<T> create(void* (*entry)(void*, const char*, int, const char* const*,
                                            const double*, void**),
                             const Config& config) const {
    const std::string path = facerec_conf_dir + config.config_file;
    const Overrides o(config);
    void* exception = nullptr;
    void* object = entry(impl, path.c_str(), o.count(), o.names(), o.values(), &exception);
    checkException(exception, *dll_handle);
    return light_shared_ptr<T>::make(dll_handle, object);
  }
};

}  // namespace deze

// The video worker's settings pass under test: makers that log every call
// with its arguments (and fail when told), configuration files written from
// the test engine root's two working ones with a table of key changes, and
// a captured std::clog. Included as "vardo_settings_harness.h".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "video_worker/vardo_settings.h"

namespace deze::facerec::vw_testing {

using vardovideoworker::DetectorShare;
using vardovideoworker::OverridePairs;

// Makers that log each call as text, e.g.
//   recognizer("<ini>", [a=1], processing=1, matching=0, third=1, less_memory=0)
//   depthLivenessEstimator("<path>", [max_median_mm=300])
// Paths are logged with the engine root cut to "<sdk>/".
class RecordingMakers : public vardovideoworker::VardoMakers {
 public:
  static constexpr uint32_t kFailureCode = 0x7e57fa11;

  explicit RecordingMakers(std::string sdk_path = "");

  std::vector<std::string> log;
  // The first call whose text starts with this throws rassert::Error
  // kFailureCode "recorded failure" (after it is logged).
  std::string fail_on;
  // The method names of the recognisers in the order they are made; past
  // the list's end "Method_9.1000".
  std::vector<std::string> method_names;
  // Whether the detector share holds a detector.
  bool detector_loaded = true;
  // Called with the configuration every FDA tracker is made from.
  std::function<void(const OverriddenConfig&)> on_fda_config;

  std::shared_ptr<AgeGenderEstimator> ageGenderEstimator(const std::string& path) override;
  std::shared_ptr<EmotionsEstimator> emotionsEstimator(const std::string& path) override;
  std::shared_ptr<Recognizer> recognizer(const std::string& ini_file,
                                         const OverridePairs& overrides,
                                         const Recognizer::Flags& flags) override;
  std::shared_ptr<Liveness2DEstimatorImpl> liveness2DEstimator(
      const std::string& path, const OverridePairs& overrides) override;
  std::shared_ptr<DepthLivenessEstimatorImpl> depthLivenessEstimator(
      const std::string& path, const OverridePairs& overrides) override;
  std::shared_ptr<IRLivenessEstimatorImpl> irLivenessEstimator(
      const std::string& path, const OverridePairs& overrides) override;
  std::shared_ptr<vud::FaceQualityModel> faceQualityModel(std::ifstream& file) override;
  std::shared_ptr<vud::fdatracker::FDATrackerWithState> fdaTracker(
      const OverriddenConfig& config, const std::string& sdk_path,
      bool allow_singleface_rerun) override;
  std::shared_ptr<vud::fitter::IFitter> cnnFitter(int fitter_id, const std::string& path,
                                                  bool use_mobile_gpu, bool load_flag) override;
  std::shared_ptr<vud::fitter::IFitter> esrFitter(const std::string& path) override;
  std::shared_ptr<vud::fitter::IFitter> lbfFitter(const std::string& path) override;
  DetectorShare lbfDetector(const std::string& path) override;
  vud::data::context::v2::Context activeLivenessConfig(const std::string& path,
                                                       const OverridePairs& overrides) override;

  // The log's texts up to their "(".
  std::vector<std::string> operations() const;

 private:
  void note(std::string call);
  std::string path(const std::string& full) const;

  std::string sdk_path_;
  size_t recognizers_made_ = 0;
};

// "[a=1, b=2.5]" of the pairs, "[]" for none with null lists.
std::string pairsText(const OverridePairs& pairs);

// One change of a configuration file: the key's new value, or its removal.
struct KeyChange {
  std::string key;
  std::optional<std::string> value;
};

// The members (the XML elements inside opencv_storage) of the test engine
// root's configuration file `base` (from the source tree) with the changes
// applied: a changed key keeps its place, a new one goes last.
std::string workerConfigMembers(const std::string& base,
                                const std::vector<KeyChange>& changes = {});

// Creation parameters for the settings pass: one stream, one processing
// thread, everything else off; callbacks are not read.
VideoWorker::Params creationParams(const char* recognizer_ini_file = "recognizer.xml");

// An environment variable set (or removed, for nullopt) for the object's
// life, then put back.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// The text of a file of the engine's test data folder (engine/testing/data).
std::string testDataText(const std::string& name);

// std::clog redirected for the object's life into a buffer that keeps each
// write apart; safe from any thread.
class CapturedClog {
 public:
  CapturedClog();
  ~CapturedClog();
  CapturedClog(const CapturedClog&) = delete;
  CapturedClog& operator=(const CapturedClog&) = delete;

  // Each stretch of characters the stream handed over at once, in order.
  std::vector<std::string> writes() const;
  // Everything written.
  std::string text() const;
  int flushes() const;

 private:
  class Buffer : public std::streambuf {
   public:
    std::vector<std::string> writes;
    int flushes = 0;
    mutable std::mutex mutex;

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;
    int sync() override;
  };
  Buffer buffer_;
  std::streambuf* saved_;
};

}  // namespace deze::facerec::vw_testing

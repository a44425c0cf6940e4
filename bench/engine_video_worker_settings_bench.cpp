// The video worker's settings pass over the full "facetracker" configuration
// with recording makers, against reading the same 70 keys straight from the
// OpenCV file storage (baseline); and a debug block with the log off (one
// test) and on, against writing the same text with one std::ostringstream
// (baseline). Blocks go to a stream that drops them.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <sstream>
#include <streambuf>
#include <string>

#include <opencv2/core/persistence.hpp>

#include "vardo_settings_harness.h"
#include "video_worker/debug_log.h"
#include "video_worker/vardo_settings.h"

namespace {

using deze::facerec::OverriddenConfig;
using deze::facerec::vardovideoworker::DebugBlock;
using deze::facerec::vardovideoworker::DebugLog;
using deze::facerec::vardovideoworker::get_time_log_string;
using deze::facerec::vardovideoworker::readVardoSettings;
using deze::facerec::vw_testing::creationParams;
using deze::facerec::vw_testing::RecordingMakers;
using deze::facerec::vw_testing::workerConfigMembers;

// The keys the pass reads, as numbers or texts.
constexpr const char* kNumbers[] = {
    "recognizer_processing_less_memory_consumption", "need_stable_results",
    "report_all_search_results", "consecutive_match_count_for_match_found_callback",
    "downscale_rawsamples_to_preferred_size", "recognition_yaw_min_threshold",
    "recognition_yaw_max_threshold", "recognition_pitch_min_threshold",
    "recognition_pitch_max_threshold", "min_template_generation_face_size",
    "min_tracking_face_size", "max_tracking_face_size",
    "consequent_detector_rejection_count_remove_limit", "max_detector_confirm_wait_time",
    "tracking_offline_work_i_e_dont_use_time", "max_frame_delay_store",
    "good_light_dark_threshold", "good_light_range_threshold", "good_blur_threshold",
    "single_match_mode", "not_found_match_found_callback", "delayed_samples_in_tracking_callback",
    "weak_tracks_in_tracking_callback", "store_original_frame_in_raw_sample", "use_legacy_sti",
    "search_k", "matching_queue_size_limit", "processing_queue_size_limit",
    "squeeze_match_found_callback_groups", "debug_log_enabled", "enable_liveness_2d",
    "fitter_use_mobile_gpu", "min_neighbors", "min_size", "max_size", "min_detection_period",
    "max_processed_width", "max_processed_height", "max_occlusion_time_wait",
    "max_occlusion_count_wait", "max_detection_period", "move_detection_threshold",
    "lbf_threshold", "scale_factor", "lbf_original_size", "depth_data_flag",
    "timestamp_distance_threshold_in_microsecs", "max_frames_number_to_synch_depth",
    "ir_data_flag", "max_frames_number_to_synch_ir", "enable_active_liveness", "base_angle",
    "max_frames_queue_size", "fda_max_bad_count_wait", "fda_max_weak_count_wait",
    "fda_good_threshold", "fda_continue_tracking_threshold"};
constexpr const char* kTexts[] = {
    "liveness_2d_config", "face_quality_model", "tracker_type", "esr_file", "fda_file",
    "lbf_fitter_file", "mesh_file", "lbf_detector_file", "depth_liveness_config",
    "ir_liveness_config", "active_liveness_estimator_config", "age_gender_estimator_config",
    "emotions_estimator_config"};
static_assert(sizeof kNumbers / sizeof kNumbers[0] + sizeof kTexts / sizeof kTexts[0] == 70);

// A scratch engine root with the full "facetracker" configuration and a
// quality model file, which the recording makers do not read.
class BenchRoot {
 public:
  BenchRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vardo-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
    root_ = pattern;
    std::filesystem::create_directories(root_ / "conf" / "facerec");
    std::filesystem::create_directories(root_ / "share" / "quality");
    std::ofstream(root_ / "share" / "quality" / "face_quality.bin") << "unread";
    std::ofstream(config()) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                            << workerConfigMembers("video_worker_facetracker.xml")
                            << "</opencv_storage>\n";
  }
  ~BenchRoot() { std::filesystem::remove_all(root_); }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;

  std::string sdk() const { return root_.string() + "/"; }
  std::string config() const { return (root_ / "conf" / "facerec" / "vw.xml").string(); }

 private:
  std::filesystem::path root_;
};

void BM_SettingsPass(benchmark::State& state) {
  const BenchRoot root;
  const cv::FileStorage file(root.config(), cv::FileStorage::READ);
  const OverriddenConfig opened(file, 0, nullptr, nullptr);
  const auto params = creationParams();
  const std::string sdk = root.sdk();
  size_t made = 0;
  for (auto _ : state) {
    // The worker's own copy, as the constructor takes it.
    OverriddenConfig config = opened;
    RecordingMakers makers;
    const auto settings = readVardoSettings(config, params, sdk, makers);
    made += makers.log.size();
    benchmark::DoNotOptimize(settings.get());
  }
  if (made != 6 * static_cast<size_t>(state.iterations()))
    state.SkipWithError("the pass made other objects");
}
BENCHMARK(BM_SettingsPass);

void BM_FileStorageReads(benchmark::State& state) {
  const BenchRoot root;
  cv::FileStorage file(root.config(), cv::FileStorage::READ);
  double sum = 0;
  size_t characters = 0;
  for (auto _ : state) {
    for (const char* key : kNumbers) sum += static_cast<double>(file[key]);
    for (const char* key : kTexts) characters += static_cast<std::string>(file[key]).size();
  }
  benchmark::DoNotOptimize(sum);
  if (characters == 0) state.SkipWithError("no texts read");
}
BENCHMARK(BM_FileStorageReads);

// Drops everything, as a quiet log stream would.
class NullBuffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// std::clog into a NullBuffer for the object's life.
class QuietClog {
 public:
  QuietClog() : saved_(std::clog.rdbuf(&buffer_)) {}
  ~QuietClog() { std::clog.rdbuf(saved_); }

 private:
  NullBuffer buffer_;
  std::streambuf* saved_;
};

constexpr const char kOpening[] = "\n VideoWorker::addVideoFrame --[[\n  - - - time: ";

// The lines of a frame's block: a few numbers and a label each.
void fill(DebugBlock& block, int frame) {
  block.line("    ", "stream_id", 24, 2)
      .line("    ", "timestamp_microsec", 24, 1700000000000000ull + frame)
      .line("    ", "frame_id", 24, frame)
      .line("    ", "frames_queue.size()", 24, 3)
      .line("    ", "need_stable_results", 24, false);
}

void BM_DebugBlock(benchmark::State& state) {
  const QuietClog quiet;
  const DebugLog log(state.range(0) != 0);
  int frame = 0;
  for (auto _ : state) {
    log.write(kOpening, [&](DebugBlock& block) { fill(block, frame); });
    ++frame;
  }
  benchmark::DoNotOptimize(frame);
}
BENCHMARK(BM_DebugBlock)->ArgName("on")->Arg(0)->Arg(1);

void BM_OneStringStream(benchmark::State& state) {
  const QuietClog quiet;
  int frame = 0;
  for (auto _ : state) {
    std::ostringstream text;
    text << kOpening << get_time_log_string() << "\n    stream_id                : " << 2
         << "\n    timestamp_microsec       : " << 1700000000000000ull + frame
         << "\n    frame_id                 : " << frame
         << "\n    frames_queue.size()      : " << 3 << "\n    need_stable_results      : "
         << false << "\n]]\n";
    std::clog << text.str() << std::flush;
    ++frame;
  }
  benchmark::DoNotOptimize(frame);
}
BENCHMARK(BM_OneStringStream);

}  // namespace

BENCHMARK_MAIN();

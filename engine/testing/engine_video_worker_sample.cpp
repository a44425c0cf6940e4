// Feeds a clip to the engine's video worker through the client wrapper and
// the engine linked into this program, and prints every callback as one
// JSON line:
//
//   engine_video_worker_sample --engine-root R --config FILE --recognizer FILE --clip C
//       [--streams N] [--database PHOTO:PERSON_ID ...] [--reset-after N]
//       [--threads P,M,AG,EM]
//
// FILE names are files of the root's conf/facerec. C is anything OpenCV
// decodes (a video file, or a numbered picture series such as
// "frame_%03d.png"); every frame goes to every stream, each stream's next
// one as soon as fewer than four of its frames wait for their tracking
// callback, and none is dropped (need_stable_results on). The database holds the faces the engine's capturer finds in each
// photograph, under the given person id; short-time identification is on
// with the database's distance threshold. With --reset-after N every odd
// stream is reset once, after its N-th frame; its "reset" line names the
// first frame id and the first track id that may follow it. P, M, AG and EM
// are the processing, matching, age-gender and emotions thread counts
// (default 1,1,1,1).
//
// Lines: "tracking", "lost", "match", "template", "sti_outdated" (one per
// callback), "database", "reset", "error" (one per failure the worker's
// threads report, collected with checkExceptions) and a last "summary".
// Exit codes: 0 the worker was created, fed and torn down cleanly; 1 bad
// arguments or an unreadable clip or photograph; 2 an engine error.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "deze/service.h"
#include "deze/video_worker.h"
#include "vud/modules/model_keys.h"
#include "wrapper_worker_road.h"

namespace {

// Frames of one stream that may wait for their tracking callback at once:
// enough for the conveyor's stages and the callback on its way.
constexpr int64_t kUnfinished = 4;
// The conveyor's later stages keep a stream's newest frames until more come.
constexpr int64_t kHeld = 2;

struct Options {
  std::string root, config, recognizer, clip;
  int streams = 1;
  std::vector<std::pair<std::string, uint64_t>> database;
  int reset_after = 0;
  int threads[4] = {1, 1, 1, 1};
};

int usage() {
  std::cerr << "usage: engine_video_worker_sample --engine-root R --config FILE --recognizer FILE "
               "--clip C [--streams N] [--database PHOTO:PERSON_ID ...] [--reset-after N] "
               "[--threads P,M,AG,EM]\n";
  return 1;
}

bool toInt(const std::string& text, long long low, long long& value) {
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && value >= low && value <= INT32_MAX;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    const auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    long long n = 0;
    if (key == "--engine-root") {
      if (!value(o.root)) return false;
    } else if (key == "--config") {
      if (!value(o.config)) return false;
    } else if (key == "--recognizer") {
      if (!value(o.recognizer)) return false;
    } else if (key == "--clip") {
      if (!value(o.clip)) return false;
    } else if (key == "--streams") {
      if (!value(text) || !toInt(text, 1, n)) return false;
      o.streams = static_cast<int>(n);
    } else if (key == "--reset-after") {
      if (!value(text) || !toInt(text, 1, n)) return false;
      o.reset_after = static_cast<int>(n);
    } else if (key == "--threads") {
      if (!value(text)) return false;
      std::istringstream in(text);
      for (int k = 0; k < 4; ++k) {
        std::string part;
        if (!std::getline(in, part, ',') || !toInt(part, 0, n)) return false;
        o.threads[k] = static_cast<int>(n);
      }
      if (in.peek() != EOF) return false;
    } else if (key == "--database") {
      // Every following argument up to the next option is one entry.
      for (; i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0; ++i) {
        const std::string entry = argv[i + 1];
        const size_t colon = entry.rfind(':');
        if (colon == std::string::npos || colon == 0 || !toInt(entry.substr(colon + 1), 0, n))
          return false;
        o.database.emplace_back(entry.substr(0, colon), static_cast<uint64_t>(n));
      }
    } else {
      return false;
    }
  }
  return !o.root.empty() && !o.config.empty() && !o.recognizer.empty() && !o.clip.empty();
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One line at a time, whichever thread writes it; counts per kind.
struct Printer {
  std::mutex mutex;
  std::condition_variable tracked;
  std::atomic<int64_t> tracking{0}, lost{0}, matches{0}, templates{0}, outdated{0}, errors{0};
  std::vector<int64_t> per_stream;

  void line(const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
};

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

void onTracking(const deze::VideoWorker::TrackingCallbackData& d, void* user) {
  auto& printer = *static_cast<Printer*>(user);
  std::ostringstream out;
  out << "{\"kind\":\"tracking\",\"stream\":" << d.stream_id << ",\"frame\":" << d.frame_id
      << ",\"faces\":[";
  for (size_t i = 0; i < d.samples.size(); ++i) {
    const auto r = d.samples[i]->getRectangle();
    out << (i ? "," : "") << "{\"track\":" << d.samples_track_id[i] << ",\"rect\":[" << r.x << ","
        << r.y << "," << r.width << "," << r.height << "],\"weak\":"
        << (d.samples_weak[i] ? "true" : "false")
        << ",\"quality\":" << number(d.samples_quality[i])
        << ",\"light_and_blur\":" << d.samples_good_light_and_blur[i]
        << ",\"angles\":" << d.samples_good_angles[i]
        << ",\"face_size\":" << d.samples_good_face_size[i]
        << ",\"detector\":" << d.samples_detector_confirmed[i]
        << ",\"depth\":" << d.samples_depth_liveness_confirmed[i]
        << ",\"ir\":" << d.samples_ir_liveness_confirmed[i] << ",\"age_gender\":";
    if (d.samples_track_age_gender_set[i]) {
      const auto& ag = d.samples_track_age_gender[i];
      out << "{\"age\":" << ag.age << ",\"gender\":" << ag.gender
          << ",\"years\":" << number(ag.age_years) << "}";
    } else {
      out << "null";
    }
    out << ",\"emotions\":";
    if (d.samples_track_emotions_set[i]) {
      out << "[";
      const auto& emotions = d.samples_track_emotions[i];
      for (size_t k = 0; k < emotions.size(); ++k)
        out << (k ? "," : "") << "[" << emotions[k].emotion << ","
            << number(emotions[k].confidence) << "]";
      out << "]";
    } else {
      out << "null";
    }
    const auto& al = d.samples_active_liveness_status[i];
    out << ",\"active_liveness\":[" << al.verdict << "," << al.check_type << ","
        << number(al.progress_level) << "]}";
  }
  out << "]}";
  ++printer.tracking;
  printer.line(out.str());
  {
    const std::lock_guard<std::mutex> lock(printer.mutex);
    ++printer.per_stream.at(static_cast<size_t>(d.stream_id));
  }
  printer.tracked.notify_all();
}

void onLost(const deze::VideoWorker::TrackingLostCallbackData& d, void* user) {
  auto& printer = *static_cast<Printer*>(user);
  std::ostringstream out;
  out << "{\"kind\":\"lost\",\"stream\":" << d.stream_id << ",\"track\":" << d.track_id
      << ",\"first_frame\":" << d.first_frame_id << ",\"last_frame\":" << d.last_frame_id
      << ",\"best_quality\":" << number(d.best_quality)
      << ",\"best_quality_frame\":" << d.best_quality_frame_id
      << ",\"best_quality_sample\":" << (d.best_quality_sample ? "true" : "false")
      << ",\"best_quality_template\":" << (d.best_quality_template ? "true" : "false")
      << ",\"sti_person_id_set\":" << (d.sti_person_id_set ? "true" : "false")
      << ",\"sti_person_id\":" << d.sti_person_id << "}";
  ++printer.lost;
  printer.line(out.str());
}

void onMatch(const deze::VideoWorker::MatchFoundCallbackData& d, void* user) {
  auto& printer = *static_cast<Printer*>(user);
  std::ostringstream out;
  out << "{\"kind\":\"match\",\"stream\":" << d.stream_id << ",\"frame\":" << d.frame_id
      << ",\"track\":" << (d.sample ? d.sample->getID() : -1)
      << ",\"quality\":" << number(d.quality) << ",\"results\":[";
  for (size_t i = 0; i < d.search_results.size(); ++i) {
    const auto& r = d.search_results[i];
    out << (i ? "," : "") << "{\"person\":" << r.person_id << ",\"element\":" << r.element_id
        << ",\"distance\":" << number(r.match_result.distance)
        << ",\"far\":" << number(r.match_result.fa_r)
        << ",\"frr\":" << number(r.match_result.fr_r)
        << ",\"score\":" << number(r.match_result.score) << "}";
  }
  out << "]}";
  ++printer.matches;
  printer.line(out.str());
}

void onTemplate(const deze::VideoWorker::TemplateCreatedCallbackData& d, void* user) {
  auto& printer = *static_cast<Printer*>(user);
  std::ostringstream out;
  out << "{\"kind\":\"template\",\"stream\":" << d.stream_id << ",\"frame\":" << d.frame_id
      << ",\"track\":" << (d.sample ? d.sample->getID() : -1)
      << ",\"quality\":" << number(d.quality) << "}";
  ++printer.templates;
  printer.line(out.str());
}

void onOutdated(const deze::VideoWorker::StiPersonOutdatedCallbackData& d, void* user) {
  auto& printer = *static_cast<Printer*>(user);
  ++printer.outdated;
  printer.line("{\"kind\":\"sti_outdated\",\"stream\":" + std::to_string(d.stream_id) +
               ",\"sti_person_id\":" + std::to_string(d.sti_person_id) + "}");
}

void printError(Printer& printer, const deze::Error& e) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08" PRIx64, static_cast<uint64_t>(e.code));
  ++printer.errors;
  printer.line(std::string("{\"kind\":\"error\",\"code\":\"") + code +
               "\",\"message\":" + quoted(e.what()) + "}");
}

// Every failure queued by the worker's threads, oldest first.
void drainErrors(const deze::VideoWorker& vw, Printer& printer) {
  for (;;) {
    try {
      vw.checkExceptions();
      return;
    } catch (const deze::Error& e) {
      printError(printer, e);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return usage();

  cv::VideoCapture clip(o.clip);
  if (!clip.isOpened()) {
    std::cerr << "cannot read the clip " << o.clip << "\n";
    return 1;
  }
  double fps = clip.get(cv::CAP_PROP_FPS);
  if (!(fps > 0 && fps < 1000)) fps = 25;
  std::vector<std::pair<cv::Mat, uint64_t>> photos;
  for (const auto& [path, person] : o.database) {
    cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
    if (photo.empty()) {
      std::cerr << "cannot read the photo " << path << "\n";
      return 1;
    }
    photos.emplace_back(std::move(photo), person);
  }

  Printer printer;
  int64_t frames = 0;
  try {
    vud::modules::model_keys::loadFile(o.root + "/keys.json");
    const auto service =
        deze::RorurudAreravo::createService(o.root + "/lib/vardorec.so", o.root + "/conf/facerec");
    const auto recognizer = service->createRecognizer(deze::Config(o.recognizer), true, true, false);
    const float threshold = wrapper_road::matchThreshold(*recognizer);
    std::vector<deze::VideoWorker::DatabaseElement> database;
    for (size_t p = 0; p < photos.size(); ++p) {
      const auto faces = wrapper_road::capturedFaces(*service, *recognizer, photos[p].first,
                                                     photos[p].second, threshold, database.size());
      database.insert(database.end(), faces.begin(), faces.end());
      printer.line("{\"kind\":\"database\",\"photo\":" + quoted(o.database[p].first) +
                   ",\"person\":" + std::to_string(photos[p].second) +
                   ",\"faces\":" + std::to_string(faces.size()) + "}");
    }

    deze::VideoWorker::Params params;
    params.video_worker_config = deze::Config(o.config);
    params.video_worker_config.overrideParameter("need_stable_results", 1);
    params.recognizer_ini_file = o.recognizer;
    params.streams_count = o.streams;
    params.processing_threads_count = o.threads[0];
    params.matching_threads_count = o.threads[1];
    params.age_gender_estimation_threads_count = o.threads[2];
    params.emotions_estimation_threads_count = o.threads[3];
    params.short_time_identification_enabled = true;
    params.short_time_identification_distance_threshold = threshold;
    params.short_time_identification_outdate_time_seconds = 5;
    {
      const auto vw = service->createVideoWorker(params);
      vw->addTrackingCallbackU(&onTracking, &printer);
      vw->addTrackingLostCallbackU(&onLost, &printer);
      vw->addMatchFoundCallbackU(&onMatch, &printer);
      vw->addTemplateCreatedCallbackU(&onTemplate, &printer);
      vw->addStiPersonOutdatedCallbackU(&onOutdated, &printer);
      if (!database.empty()) vw->setDatabase(database);

      printer.per_stream.assign(static_cast<size_t>(o.streams), 0);
      cv::Mat frame;
      for (; clip.read(frame); ++frames) {
        const uint64_t timestamp = static_cast<uint64_t>(static_cast<double>(frames) * 1e6 / fps);
        const deze::RawImage image = wrapper_road::rawImage(frame);
        for (int s = 0; s < o.streams; ++s) {
          {
            std::unique_lock<std::mutex> lock(printer.mutex);
            printer.tracked.wait(lock, [&] {
              return frames - printer.per_stream[static_cast<size_t>(s)] < kUnfinished;
            });
          }
          const int32_t frame_id = vw->addVideoFrame(image, s, timestamp);
          if (s % 2 == 1 && frames + 1 == o.reset_after) {
            const int32_t track_threshold = vw->resetStream(s);
            {
              // The frames the reset dropped will have no callback.
              const std::lock_guard<std::mutex> lock(printer.mutex);
              printer.per_stream[static_cast<size_t>(s)] = frames + 1;
            }
            printer.line("{\"kind\":\"reset\",\"stream\":" + std::to_string(s) +
                         ",\"frame_threshold\":" + std::to_string(frame_id + 1) +
                         ",\"track_threshold\":" + std::to_string(track_threshold) + "}");
          }
        }
        drainErrors(*vw, printer);
      }
      // Every frame's tracking callback, then a little time for the other
      // results, before the worker goes.
      {
        std::unique_lock<std::mutex> lock(printer.mutex);
        printer.tracked.wait_for(lock, std::chrono::minutes(5), [&] {
          for (const int64_t n : printer.per_stream)
            if (n < frames - kHeld) return false;
          return true;
        });
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      drainErrors(*vw, printer);
    }
  } catch (const deze::Error& e) {
    printError(printer, e);
    std::cerr << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  printer.line("{\"kind\":\"summary\",\"frames\":" + std::to_string(frames) +
               ",\"streams\":" + std::to_string(o.streams) +
               ",\"tracking\":" + std::to_string(printer.tracking) +
               ",\"lost\":" + std::to_string(printer.lost) +
               ",\"matches\":" + std::to_string(printer.matches) +
               ",\"templates\":" + std::to_string(printer.templates) +
               ",\"sti_outdated\":" + std::to_string(printer.outdated) +
               ",\"errors\":" + std::to_string(printer.errors) + "}");
  return 0;
}

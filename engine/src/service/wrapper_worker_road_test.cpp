// The engine's video worker through the client wrapper, as its user meets
// it: the service over the test engine root, the real face clip, a database
// of the astronaut's face from the engine's capturer, and every callback
// kind read from the wrapper's records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "deze/service.h"
#include "deze/stl_wraps.h"
#include "deze/struct_storage.h"
#include "deze/video_worker.h"
#include "engine_root_test.h"
#include "vud/modules/model_keys.h"
#include "wrapper_worker_road.h"

namespace deze::facerec::wrapper_worker_road_test {
namespace {

using VW = deze::VideoWorker;

constexpr int kFps = 25;
// The face leaves the picture from 5.0 s to 6.0 s; the road ends a second
// after it came back.
constexpr int kAwayFirst = 5 * kFps;
constexpr int kClipFrames = 7 * kFps;
constexpr uint64_t kPerson = 42;

std::string clipPath() { return std::string(VUD_VIDEO_WORKER_CLIPS) + "/face_walk_480p.mp4"; }

// What the user callbacks saw, per stream.
struct Seen {
  struct Face {
    int32_t track = 0;
    bool age_gender = false;
    bool emotions = false;
    int verdicts[4] = {};
  };
  struct Frame {
    int64_t frame = 0;
    std::vector<Face> faces;
  };

  std::mutex mutex;
  std::condition_variable arrived;
  std::map<int64_t, std::vector<Frame>> tracking;
  std::map<int64_t, std::vector<VW::TrackingLostCallbackData>> lost;
  std::map<int64_t, std::vector<uint64_t>> matched;

  template <typename Change>
  void add(Change&& change) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    arrived.notify_all();
  }
  bool waitForFrames(int64_t stream, size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    const bool all = arrived.wait_for(lock, std::chrono::minutes(10),
                                      [&] { return tracking[stream].size() >= count; });
    EXPECT_TRUE(all) << tracking[stream].size() << " of " << count << " frames";
    return all;
  }
};

void onTracking(const VW::TrackingCallbackData& d, void* user) {
  Seen::Frame frame{d.frame_id, {}};
  for (size_t i = 0; i < d.samples.size(); ++i)
    frame.faces.push_back({d.samples_track_id[i],
                           d.samples_track_age_gender_set[i],
                           d.samples_track_emotions_set[i],
                           {d.samples_good_light_and_blur[i], d.samples_good_angles[i],
                            d.samples_good_face_size[i], d.samples_detector_confirmed[i]}});
  auto& seen = *static_cast<Seen*>(user);
  seen.add([&] { seen.tracking[d.stream_id].push_back(std::move(frame)); });
}

void onLost(const VW::TrackingLostCallbackData& d, void* user) {
  auto& seen = *static_cast<Seen*>(user);
  seen.add([&] { seen.lost[d.stream_id].push_back(d); });
}

void onMatch(const VW::MatchFoundCallbackData& d, void* user) {
  auto& seen = *static_cast<Seen*>(user);
  seen.add([&] {
    for (const auto& r : d.search_results) seen.matched[d.stream_id].push_back(r.person_id);
  });
}

class WrapperWorkerRoad : public engine_testing::EngineRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    vud::modules::model_keys::loadFile(root_ + "/keys.json");
    service_ =
        deze::RorurudAreravo::createService(root_ + "/lib/vardorec.so", root_ + "/conf/facerec");
    recognizer_ = service_->createRecognizer(deze::Config(kRecognizer), true, true, false);
    threshold_ = wrapper_road::matchThreshold(*recognizer_);
    const cv::Mat astronaut = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
    database_ =
        wrapper_road::capturedFaces(*service_, *recognizer_, astronaut, kPerson, threshold_);
    ASSERT_EQ(database_.size(), 1u);
  }
  void TearDown() override {
    vud::modules::model_keys::clear();
    EngineRootTest::TearDown();
  }

  VW::Params params(int streams) const {
    VW::Params p;
    p.video_worker_config = deze::Config("video_worker_fdatracker.xml");
    // Every frame is tracked: none is dropped when the worker falls behind.
    p.video_worker_config.overrideParameter("need_stable_results", 1);
    p.recognizer_ini_file = kRecognizer;
    p.streams_count = streams;
    p.processing_threads_count = 1;
    p.matching_threads_count = 1;
    p.age_gender_estimation_threads_count = 1;
    p.emotions_estimation_threads_count = 1;
    p.short_time_identification_enabled = true;
    p.short_time_identification_distance_threshold = threshold_;
    p.short_time_identification_outdate_time_seconds = 30;
    return p;
  }

  static constexpr const char* kRecognizer = "recognizer_method6v5.xml";
  light_shared_ptr<deze::RorurudAreravo> service_;
  light_shared_ptr<deze::Recognizer> recognizer_;
  float threshold_ = 0;
  std::vector<VW::DatabaseElement> database_;
};

TEST_F(WrapperWorkerRoad, TwoStreamsOfTheFaceClipAreTrackedEstimatedAndMatched) {
  // Stream 1 starts 3 s into the clip.
  constexpr int kLate = 3 * kFps;
  Seen seen;
  std::vector<int32_t> fed[2];
  {
    const auto vw = service_->createVideoWorker(params(2));
    vw->addTrackingCallbackU(&onTracking, &seen);
    vw->addTrackingLostCallbackU(&onLost, &seen);
    vw->addMatchFoundCallbackU(&onMatch, &seen);
    vw->setDatabase(database_);

    cv::VideoCapture clip(clipPath());
    std::vector<cv::Mat> late;
    cv::Mat frame;
    for (int k = 0; k < kClipFrames && clip.read(frame); ++k) {
      const uint64_t time = static_cast<uint64_t>(k) * 1000000 / kFps;
      fed[0].push_back(vw->addVideoFrame(wrapper_road::rawImage(frame), 0, time));
      if (k >= kLate) fed[1].push_back(vw->addVideoFrame(wrapper_road::rawImage(frame), 1, time));
    }
    ASSERT_EQ(fed[0].size(), static_cast<size_t>(kClipFrames));
    // The conveyor's later stages keep a stream's two newest frames until
    // more come.
    for (int s = 0; s < 2; ++s) {
      fed[s].resize(fed[s].size() - 2);
      ASSERT_TRUE(seen.waitForFrames(s, fed[s].size())) << s;
    }
    EXPECT_NO_THROW(vw->checkExceptions());
  }

  const std::lock_guard<std::mutex> lock(seen.mutex);
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const std::vector<Seen::Frame>& frames = seen.tracking[s];
    // One record per frame, in the order the frames were fed.
    ASSERT_GE(frames.size(), fed[s].size());
    for (size_t i = 0; i < fed[s].size(); ++i) ASSERT_EQ(frames[i].frame, fed[s][i]);

    // The first appearance is one track, from its first frame to the face
    // leaving, beside which the tracker may open a short-lived one on a few
    // frames; once a track's attributes are set they stay set.
    const int first_away = kAwayFirst - (s == 1 ? kLate : 0);
    std::map<int32_t, int> first_tracks;
    std::map<int32_t, bool> age_gender, emotions;
    int with_face = 0;
    for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
      for (const Seen::Face& face : frames[i].faces) {
        if (i < first_away) ++first_tracks[face.track];
        EXPECT_FALSE(age_gender[face.track] && !face.age_gender) << "frame " << i;
        EXPECT_FALSE(emotions[face.track] && !face.emotions) << "frame " << i;
        age_gender[face.track] = age_gender[face.track] || face.age_gender;
        emotions[face.track] = emotions[face.track] || face.emotions;
        for (const int verdict : face.verdicts) EXPECT_TRUE(verdict >= 0 && verdict <= 2);
        // A face in view, at a good size and angle.
        if (i < first_away) {
          EXPECT_EQ(face.verdicts[2], 0) << "frame " << i;
        }
      }
      if (i < first_away && !frames[i].faces.empty()) ++with_face;
    }
    EXPECT_GT(with_face, first_away * 8 / 10);
    ASSERT_FALSE(first_tracks.empty());
    const int32_t main_track =
        std::max_element(first_tracks.begin(), first_tracks.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    EXPECT_GT(first_tracks[main_track], first_away * 8 / 10);
    for (const auto& [track, count] : first_tracks) {
      if (track != main_track) {
        EXPECT_LE(count, 5) << "track " << track;
      }
    }
    EXPECT_TRUE(age_gender[main_track]);
    EXPECT_TRUE(emotions[main_track]);

    // The astronaut is recognised, and the first track's end is reported
    // with its short-time identification.
    EXPECT_NE(std::find(seen.matched[s].begin(), seen.matched[s].end(), kPerson),
              seen.matched[s].end());
    const auto main_lost = std::find_if(
        seen.lost[s].begin(), seen.lost[s].end(),
        [&](const VW::TrackingLostCallbackData& lost) { return lost.track_id == main_track; });
    ASSERT_NE(main_lost, seen.lost[s].end());
    const VW::TrackingLostCallbackData& first_lost = *main_lost;
    EXPECT_EQ(first_lost.stream_id, s);
    EXPECT_LE(first_lost.first_frame_id, first_lost.best_quality_frame_id);
    EXPECT_LE(first_lost.best_quality_frame_id, first_lost.last_frame_id);
    EXPECT_TRUE(first_lost.best_quality_sample);
    EXPECT_TRUE(first_lost.sti_person_id_set);
  }
}

// ---- the worker's threads under a user's concurrent calls

using Counter = std::atomic<int64_t>;

template <typename Data>
void count(const Data&, void* counter) {
  ++*static_cast<Counter*>(counter);
}

// Polls through the entry table and hands each polled record to the
// wrapper's own static callbacks, which take the polled samples and
// templates over and release them. The poll record is refilled by the next
// poll, so pollers take turns.
int64_t pollOnce(const VW& vw, std::mutex& turn) {
  Counter polled{0};
  const std::lock_guard<std::mutex> lock(turn);
  void* exception = nullptr;
  const void* record = vw.dll_handle->VideoWorker_poolTrackResults(vw.impl, 0, &exception);
  deze::checkException(exception, *vw.dll_handle);
  const deze::StructStorage slots(*vw.dll_handle, record);
  std::ostringstream errors;
  deze::stl_wraps::WrapOStreamImpl err(errors);
  void* this_vw = const_cast<VW*>(&vw);
  void* user = &polled;
  const auto each = [&](int slot, auto entry, auto function) {
    const void* polled_record = slots.get_pointer(slot);
    if (polled_record == nullptr) return;
    void* f = reinterpret_cast<void*>(function);
    entry(polled_record, f);
  };
  each(
      42,
      [&](const void* r, void* f) {
        VW::STrackingCallback(&err, this_vw, r, 0, nullptr, nullptr, 1, &f, &user);
      },
      &count<VW::TrackingCallbackData>);
  each(
      43,
      [&](const void* r, void* f) {
        VW::STemplateCreatedCallback(&err, this_vw, r, 0, nullptr, nullptr, 1, &f, &user);
      },
      &count<VW::TemplateCreatedCallbackData>);
  each(
      44,
      [&](const void* r, void* f) {
        VW::SMatchFoundCallback(&err, this_vw, r, 0, nullptr, nullptr, 0, nullptr, nullptr, 1, &f,
                                &user);
      },
      &count<VW::MatchFoundCallbackData>);
  each(
      45,
      [&](const void* r, void* f) {
        VW::STrackingLostCallback(&err, this_vw, r, 0, nullptr, nullptr, 1, &f, &user);
      },
      &count<VW::TrackingLostCallbackData>);
  each(
      46,
      [&](const void* r, void* f) {
        VW::SStiPersonOutdatedCallback(&err, this_vw, r, 1, &f, &user);
      },
      &count<VW::StiPersonOutdatedCallbackData>);
  EXPECT_EQ(errors.str(), "");
  return polled;
}

// A subscription of one kind that the churn adds and removes again.
struct Churned {
  Counter calls{0};
  int64_t at_removal = 0;
};

int32_t subscribe(const VW& vw, int kind, Counter& counter) {
  switch (kind) {
    case 0:
      return vw.addTrackingCallbackU(&count<VW::TrackingCallbackData>, &counter);
    case 1:
      return vw.addTrackingLostCallbackU(&count<VW::TrackingLostCallbackData>, &counter);
    case 2:
      return vw.addMatchFoundCallbackU(&count<VW::MatchFoundCallbackData>, &counter);
    case 3:
      return vw.addTemplateCreatedCallbackU(&count<VW::TemplateCreatedCallbackData>, &counter);
    default:
      return vw.addStiPersonOutdatedCallbackU(&count<VW::StiPersonOutdatedCallbackData>, &counter);
  }
}

void unsubscribe(const VW& vw, int kind, int32_t id) {
  switch (kind) {
    case 0:
      return vw.removeTrackingCallback(id);
    case 1:
      return vw.removeTrackingLostCallback(id);
    case 2:
      return vw.removeMatchFoundCallback(id);
    case 3:
      return vw.removeTemplateCreatedCallback(id);
    default:
      return vw.removeStiPersonOutdatedCallback(id);
  }
}

double runSeconds() {
  const char* text = std::getenv("WRAPPER_WORKER_SECONDS");
  const double seconds = text ? std::atof(text) : 0;
  return seconds > 0 ? seconds : 3;
}

// Eight streams of the face clip while other threads reset streams and
// trackers, toggle the estimators and template making, replace the
// database, add and remove subscribers and poll. Afterwards no removed
// subscriber, and once the worker is gone no subscriber at all, is called
// again.
class WrapperWorkerThreads : public WrapperWorkerRoad {};

TEST_F(WrapperWorkerThreads, TakeResetsTogglesDatabasesChurnAndPolling) {
  constexpr int kStreams = 8;
  std::vector<cv::Mat> frames;
  {
    cv::VideoCapture clip(clipPath());
    cv::Mat frame;
    while (static_cast<int>(frames.size()) < 2 * kFps && clip.read(frame)) frames.push_back(frame);
  }
  ASSERT_EQ(frames.size(), static_cast<size_t>(2 * kFps));

  Counter kept[5] = {};
  std::deque<Churned> churned;
  Counter polled{0};
  std::vector<std::string> errors;
  int64_t before_destruction[5] = {};
  {
    const auto vw = service_->createVideoWorker(params(kStreams));
    for (int kind = 0; kind < 5; ++kind) subscribe(*vw, kind, kept[kind]);
    vw->setDatabase(database_);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto every = [&](int pause_ms, std::function<void(std::mt19937&)> step) {
      threads.emplace_back([&stop, pause_ms, step = std::move(step), seed = threads.size()] {
        std::mt19937 random(static_cast<unsigned>(seed));
        while (!stop) {
          step(random);
          std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
      });
    };
    uint64_t round = 0;
    every(40, [&](std::mt19937&) {
      const deze::RawImage image = wrapper_road::rawImage(frames[round % frames.size()]);
      for (int s = 0; s < kStreams; ++s) vw->addVideoFrame(image, s, round * 1000000 / kFps);
      ++round;
    });
    every(150, [&](std::mt19937& random) {
      const int s = static_cast<int>(random() % kStreams);
      if (random() % 2)
        vw->resetStream(s);
      else
        vw->resetTrackerOnStream(s);
    });
    every(30, [&](std::mt19937& random) {
      vw->toggleSomething(static_cast<int>(random() % kStreams),
                          1 + static_cast<int>(random() % 6));
    });
    every(200, [&](std::mt19937& random) {
      vw->setDatabase(random() % 3 ? database_ : std::vector<VW::DatabaseElement>{});
    });
    std::mutex churn_mutex;
    every(10, [&](std::mt19937& random) {
      const int kind = static_cast<int>(random() % 5);
      Churned* c = nullptr;
      {
        const std::lock_guard<std::mutex> lock(churn_mutex);
        c = &churned.emplace_back();
      }
      const int32_t id = subscribe(*vw, kind, c->calls);
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
      unsubscribe(*vw, kind, id);
      c->at_removal = c->calls;
    });
    std::mutex poll_turn;
    for (int k = 0; k < 4; ++k)
      every(5, [&](std::mt19937&) { polled += pollOnce(*vw, poll_turn); });

    // The run is timed from the first finished frame: the networks'
    // first passes can take long.
    for (int waited = 0; kept[0] == 0 && waited < 1200; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(runSeconds()));
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (;;) {
        try {
          vw->checkExceptions();
          break;
        } catch (const deze::Error& e) {
          errors.push_back(e.what());
        }
      }
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    for (int kind = 0; kind < 5; ++kind) before_destruction[kind] = kept[kind];
  }
  const int64_t after_destruction[5] = {kept[0], kept[1], kept[2], kept[3], kept[4]};
  std::this_thread::sleep_for(std::chrono::seconds(1));

  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_GT(before_destruction[0], 0);
  EXPECT_GT(polled, 0);
  for (int kind = 0; kind < 5; ++kind) EXPECT_EQ(kept[kind], after_destruction[kind]) << kind;
  for (const Churned& c : churned) EXPECT_EQ(c.calls, c.at_removal);
}

}  // namespace
}  // namespace deze::facerec::wrapper_worker_road_test

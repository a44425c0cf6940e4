/*
 * Drives the capturer through its public interfaces over short synthetic clips and checks how many
 * samples a frame gives, where they lie and which ids they carry. The fixture writes the
 * configuration file, creates the capturer from it and feeds it frames in order; since the tracker
 * remembers earlier frames, each test makes its own capturers. Results are compared with a
 * reference: a cascade detector, the known path of the blob, a tracker run on its own, or a second
 * capturer.
 */
#include "capturer/fda_tracker_capturer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api/api_object.h"
#include "api/convert_errors.h"
#include "capturer_c_caller.h"
#include "capturer_samples.h"
#include "deze/dll_handle.h"
#include "deze/service.h"
#include "fda_capturer_test_files.h"
#include "fdatracker/fda_tracker_with_state.h"
#include "sample/raw_sample.h"
#include "vud/testing/face_reference.h"
#include "vud/testing/test_models.h"

namespace deze::facerec::fda_tracker_capturer_test {

using engine_testing::Frame;
using engine_testing::kFdaMembers;
using engine_testing::kMeshMembers;
using engine_testing::Overrides;
using vud::fitter::VudKeyPoints;

// One fixed rectangle around `box` of a 640 × 480 frame, offered on every
// frame (the followed face wins over the new one it duplicates).
std::string fixedRectangle(const cv::Rect& box) {
  // The corners are integer points, so the halved sum is rounded to a whole pixel before it
  // becomes a Point2f. The configuration wants fractions of the frame: a box 90 wide at x 100 has
  // its centre at 145, written as 145 / 640, about 0.2266, and its size as 90 / 640, about 0.1406.
  // The size is taken from the width alone.
  const cv::Point2f c = (box.tl() + box.br()) * 0.5;
  return "<fake_detections_cnt>1</fake_detections_cnt><fake_detections_period>1"
         "</fake_detections_period><fake_rect_center_x0>" +
         std::to_string(c.x / 640) + "</fake_rect_center_x0><fake_rect_center_y0>" +
         std::to_string(c.y / 480) + "</fake_rect_center_y0><fake_rect_size0>" +
         std::to_string(box.width / 640.0) + "</fake_rect_size0>\n";
}

// The generated FDA network on the blob walk, from a fixed rectangle on
// frame 0's blob. Phase 1 is off: the corners it follows vanish when the
// picture dims.
std::string blobMembers() {
  // The box reaches 45 pixels to each side, so its corners add up to twice the centre and
  // fixedRectangle gets back exactly this point.
  const cv::Point c = engine_testing::blobCentre(0);
  return kFdaMembers + "<fda_disable_tracking_phase1>1</fda_disable_tracking_phase1>" +
         fixedRectangle(cv::Rect(c.x - 45, c.y - 45, 90, 90));
}

class FdaCapturer : public engine_testing::FdaConfigTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base's SetUp only returns from that function. Without this wrapper
    // the set-up would carry on with a fixture that is not ready.
    ASSERT_NO_FATAL_FAILURE(FdaConfigTest::SetUp());
    astronaut_ = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(astronaut_.empty());
  }

  std::string file(const std::string& members) const {
    // The file gets the same base name each time, and the client wrapper's test relies on it when
    // it opens capturer.xml.
    return scratch_.write(
        "capturer", "<capturer_impl_name>fda_tracker_capturer</capturer_impl_name>" + members);
  }
  std::unique_ptr<CapturerImpl> make(const std::string& members, const Overrides& overrides = {}) {
    std::vector<const char*> names;
    std::vector<double> values;
    // Bound by reference, so the c_str() pointers point into the caller's overrides, which outlive
    // the call below. A copy of each pair would leave them dangling after its turn of the loop.
    for (const auto& [name, value] : overrides) {
      names.push_back(name.c_str());
      values.push_back(value);
    }
    return Capturer::createCapturer(file(members).c_str(), static_cast<int>(names.size()),
                                    names.data(), values.data());
  }

  static Frame capture(CapturerImpl& capturer, const cv::Mat& frame) {
    return engine_testing::captureRaw(capturer, frame);
  }
  static std::vector<Frame> run(CapturerImpl& capturer, const std::vector<cv::Mat>& clip) {
    std::vector<Frame> frames;
    for (const cv::Mat& frame : clip) frames.push_back(capture(capturer, frame));
    return frames;
  }
  // The sample ids of each frame.
  static std::vector<std::vector<int>> ids(const std::vector<Frame>& frames) {
    std::vector<std::vector<int>> out;
    for (const Frame& f : frames) {
      // A frame without samples still gets its empty list, so that the index of a list stays the
      // index of its frame.
      out.emplace_back();
      for (size_t i = 0; i < f.size(); ++i) out.back().push_back(f[i].getID());
    }
    return out;
  }
  // The first frame with a sample; from there every frame has exactly one,
  // all with one id, which is returned (-1 when there is no sample).
  static int oneFollowedFace(const std::vector<Frame>& frames, size_t& first) {
    // The number of frames stands for "not found yet", and the loop condition stops at the first
    // hit because of it.
    first = frames.size();
    for (size_t t = 0; t < frames.size() && first == frames.size(); ++t)
      if (frames[t].size() > 0) first = t;
    if (first == frames.size()) return -1;
    const int id = frames[first][0].getID();
    for (size_t t = first; t < frames.size(); ++t) {
      SCOPED_TRACE(t);
      // Not fatal, since gtest's ASSERT macros return without a value and do not compile in a
      // function that returns an int. Hence the size test before the sample is indexed.
      EXPECT_EQ(frames[t].size(), 1u);
      if (frames[t].size() == 1) {
        EXPECT_EQ(frames[t][0].getID(), id);
      }
    }
    return id;
  }
  cv::Rect firstFace(const std::vector<cv::Mat>& clip) const {
    const std::vector<cv::Rect> faces = vud::testing::cascadeFaces(clip[0]);
    // Also not fatal, for the same reason; an empty rectangle is returned when the cascade finds
    // nothing.
    EXPECT_EQ(faces.size(), 1u);
    return faces.empty() ? cv::Rect() : faces[0];
  }

  cv::Mat astronaut_;
};

// The mesh's two eye centres of a sample, left first.
std::pair<cv::Point2f, cv::Point2f> meshEyes(const RawSample& sample) {
  const VudKeyPoints& kp = sample.getKeypoints();
  const auto at = [&](int feature) {
    // The points are not ordered by feature: feature2index translates the feature's number into
    // the position of its point.
    const auto& p = kp.points[kp.feature2index[feature]];
    return cv::Point2f(p.x, p.y);
  };
  return {at(VudKeyPoints::FF_LEFT_EYE), at(VudKeyPoints::FF_RIGHT_EYE)};
}

TEST_F(FdaCapturer, MeshFollowsTheWalkingAstronautWithOneId) {
  if (!haveMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
  const auto clip = engine_testing::astronautWalk(astronaut_);
  const cv::Rect face = firstFace(clip);
  const auto capturer = make(kMeshMembers + fixedRectangle(face));
  apiException* e = nullptr;
  EXPECT_EQ(capturer->getType(&e), 0);
  const auto frames = run(*capturer, clip);
  size_t first = 0;
  // oneFollowedFace returns -1 for a clip without samples, so this guards the index first, which
  // would otherwise be past the end.
  ASSERT_GE(oneFollowedFace(frames, first), 0);
  EXPECT_LE(first, 1u);

  int inside = 0;
  for (size_t t = first; t < frames.size(); ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(frames[t].size(), 1u);
    const auto eyes = meshEyes(frames[t][0]);
    if (t > first) {
      const auto before = meshEyes(frames[t - 1][0]);
      // The walk moves the face 2 pixels to the right per frame. Eyes that stay put, or jump by
      // more than 3, fall outside the tolerance of 1.
      EXPECT_NEAR(eyes.first.x - before.first.x, 2, 1);
      EXPECT_NEAR(eyes.second.x - before.second.x, 2, 1);
    }
    // The eye cascade, searching frame 0's face box moved with the face,
    // finds both eyes on most frames; where it does, the mesh's eyes lie in
    // its boxes.
    const cv::Rect moved = face + cv::Point(2 * static_cast<int>(t), 0);
    std::vector<cv::Rect> found = vud::testing::cascadeEyes(clip[t], moved);
    // A frame where the cascade does not find exactly two eyes says nothing about the mesh and is
    // passed over.
    if (found.size() != 2) continue;
    // The cascade returns its boxes in no promised order, while meshEyes gives the eye at the
    // image's left first.
    if (found[0].x > found[1].x) std::swap(found[0], found[1]);
    ++inside;
    EXPECT_TRUE(found[0].contains(eyes.first)) << eyes.first;
    EXPECT_TRUE(found[1].contains(eyes.second)) << eyes.second;
  }
  // Keeps the test from passing with nothing compared: of 10 frames with a face, at least 5 must
  // have been checked against the cascade.
  EXPECT_GE(inside, static_cast<int>(frames.size() - first) / 2);
}

TEST_F(FdaCapturer, UldFindsTheAstronautThenKeepsOneId) {
  if (!haveMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
  const auto clip = engine_testing::astronautWalk(astronaut_);
  // Every frame waits for the detection the frame before started.
  const auto capturer = make(kMeshMembers + engine_testing::uldMembers() +
                             "<max_detection_period>1</max_detection_period>");
  // No rectangle is configured here, so the first sample has to come from the detector; the clip
  // is the one the fixed rectangle test uses.
  const auto frames = run(*capturer, clip);
  size_t first = 0;
  ASSERT_GE(oneFollowedFace(frames, first), 0);
  EXPECT_LE(first, 2u) << "found within the detection period";
}

TEST_F(FdaCapturer, DimmedFramesGiveNoSampleAndTheIdStays) {
  const auto clip = engine_testing::blobWalk();
  const auto capturer = make(blobMembers());
  const auto frames = run(*capturer, clip);
  ASSERT_EQ(frames[0].size(), 1u);
  const int id = frames[0][0].getID();
  for (size_t t = 0; t < frames.size(); ++t) {
    SCOPED_TRACE(t);
    // Both ends belong to the dimmed stretch. The face gives no samples there, yet the tracker
    // must not forget it: the first bright frame after it has to bring back the id of frame 0.
    const bool dimmed = t >= engine_testing::kBlobFirstDim && t <= engine_testing::kBlobLastDim;
    ASSERT_EQ(frames[t].size(), dimmed ? 0u : 1u);
    if (!dimmed) {
      EXPECT_EQ(frames[t][0].getID(), id);
      // The blob's true centre is known for each frame, so this also catches a track that keeps
      // its id while it stays behind.
      EXPECT_NEAR(frames[t][0].getRRect().center.x, engine_testing::blobCentre(int(t)).x, 10);
    }
  }
}

TEST_F(FdaCapturer, IrisScoresAndDownscaling) {
  if (!haveMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
  // Written before any capturer is made, because the members below refer to it by path.
  scratch_.write("iris", "<iris_file>share/fitters/iris.model</iris_file>");
  const auto clip = engine_testing::astronautWalk(astronaut_, 3);
  const std::string members = kMeshMembers + fixedRectangle(firstFace(clip)) +
                              "<iris_config_filepath>conf/facerec/iris.xml</iris_config_filepath>";
  struct Case {
    Overrides overrides;
    size_t iris_points;
    bool downscaled;
    const char* why;
  };
  // Both rows name the iris configuration, so the first shows that the path alone does not switch
  // the stage on: it takes iris_enabled.
  const Case cases[] = {
      {{}, 0, false, "no iris, not downscaled"},
      {{{"iris_enabled", 1}, {"downscale_rawsamples_to_preferred_size", 1}},
       40,
       true,
       "iris sets, downscaled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto capturer = make(members, c.overrides);
    // The capturer's tracker, configured alike and run alone.
    const engine_testing::OpenedConfig config(file(members), c.overrides);
    // A second tracker with the same settings sees the same frames in step with the capturer, and
    // its states serve as the expected values. It has to be given each frame once, or the two
    // would drift apart.
    const auto tracker = configureFDATrackerWithState(*config, scratch_.sdkDir(), true);
    for (size_t t = 0; t < clip.size(); ++t) {
      SCOPED_TRACE(t);
      const Frame frame = capture(*capturer, clip[t]);
      auto states = tracker->process(imaget::ImageT::makeFromMat(clip[t], false, true));
      const int32_t frame_id = tracker->getNextFrameId() - 1;
      // The filter that capture() applies, written out again: good faces of the current frame,
      // which is one before the next id. Replayed states of earlier frames go too.
      states.erase(std::remove_if(states.begin(), states.end(),
                                  [&](const auto& s) { return !s.good || s.frame_id != frame_id; }),
                   states.end());
      // Equal sizes also mean that no face of this clip was dropped as too small, so the samples
      // and the states can be compared by index.
      ASSERT_EQ(frame.size(), states.size());
      for (size_t i = 0; i < frame.size(); ++i) {
        const RawSampleImpl& sample = static_cast<const RawSampleImpl&>(frame[i]);
        EXPECT_EQ(frame[i].getIrisKeypoints().points.size(), c.iris_points);
        EXPECT_EQ(frame[i].getID(), states[i].id);
        apiException* e = nullptr;
        // The capturer passes a constant 1 as the score; the quality the tracker measured travels
        // in the visibility score below.
        EXPECT_EQ(sample.getScore(&e), 1.0f);
        EXPECT_EQ(sample.getFaceVisibilityScore(&e), states[i].shape->face_visibility_score);
        // A downscaled sample keeps the crop around the face, not the frame.
        EXPECT_EQ(frame[i].getImage()->cols != clip[t].cols, c.downscaled);
        // One check serves both calls above, since either would have set e on failure.
        EXPECT_EQ(e, nullptr);
      }
    }
  }
}

TEST_F(FdaCapturer, ResetStartsNewTracks) {
  const auto clip = engine_testing::blobWalk(12);
  const auto capturer = make(blobMembers());
  // Starts below any valid id, so the check after the loop also proves that there was a track to
  // forget.
  int highest = -1;
  for (int t = 0; t < 4; ++t) {
    const Frame frame = capture(*capturer, clip[t]);
    for (size_t i = 0; i < frame.size(); ++i) highest = std::max(highest, frame[i].getID());
  }
  ASSERT_GE(highest, 0);
  apiException* e = nullptr;
  capturer->resetHistory(&e);
  ASSERT_EQ(e, nullptr);
  // Back at the fixed rectangle's place.
  const Frame after = capture(*capturer, clip[0]);
  ASSERT_EQ(after.size(), 1u);
  // Ids go on counting through a reset and do not start again from the beginning. A caller that
  // keeps ids from before the reset cannot then mistake the new face for an old one.
  EXPECT_GT(after[0].getID(), highest);
}

// Exposes the capture of an image handle, which no entry point can give a
// null one.
class OpenCapturer : public FDATrackerCapturer {
 public:
  using FDATrackerCapturer::FDATrackerCapturer;
  std::vector<RawSample> captureImage(const ImagePtr& image) { return capture(image); }
};

TEST_F(FdaCapturer, RefusalsLeaveTheTrackerAlone) {
  const auto clip = engine_testing::blobWalk(6);
  const std::string members = blobMembers();
  // Two capturers with equal settings see the same frames, and one of them also gets three refused
  // calls before each frame. If a refusal changed the tracker, their samples would part.
  const auto plain = make(members);
  const auto refused = make(members);
  // Two points with three coordinates each, which is why the call below passes 2 and not 6.
  const float points[] = {100, 100, 0, 140, 100, 0};
  const std::string manual = "Capturer::manualCapture not supported for this capturer";
  for (size_t t = 0; t < clip.size(); ++t) {
    SCOPED_TRACE(t);
    const cv::Mat& image = clip[t];
    apiException* e = nullptr;
    EXPECT_EQ(refused->manualCapture(image.data, 640, 480, 2, false, -1, -1, -1, -1, 100, 100, 140,
                                     100, &e),
              nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 0x4452754eu);
    // The text has two layers: the error as the capturer throws it, then the wrap code added by
    // the entry point it came through. The capturer's part is the same for both manual captures;
    // the code tells them apart.
    EXPECT_EQ(e->message, "Error '" + manual +
                              "', error code: 0x4452754e. wrap code: 0xe918c280. sdk version: "
                              "3.22.2.");
    // The caller owns the error object. It is freed and the pointer cleared before the next call;
    // a pointer left over would satisfy the next check even if that call had not failed.
    apiObject_destructor(e);
    e = nullptr;
    EXPECT_EQ(refused->manualCapture(image.data, 640, 480, 2, false, -1, -1, -1, -1, points, 2, &e),
              nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 0x9b38597fu);
    apiObject_destructor(e);
    e = nullptr;
    refused->setParameter("min_size", 10, &e);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 0xaf80fa53u);
    EXPECT_EQ(e->message,
              "Error 'runtime parameters changing is not supported for tracker', error code: "
              "0xaf80fa53. wrap code: 0xd09a428d. sdk version: 3.22.2.");
    apiObject_destructor(e);

    const Frame expected = capture(*plain, image);
    const Frame got = capture(*refused, image);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].getID(), expected[i].getID());
      EXPECT_EQ(got[i].getRRect().center, expected[i].getRRect().center);
    }
  }

  const engine_testing::OpenedConfig config(file(members));
  OpenCapturer open(*config, scratch_.sdkDir());
  apiException* e = nullptr;
  // Calls the capturer directly, with convertErrors doing what an entry point does: the exception
  // becomes an error object with the wrap code given here. capture() passes the null on to the
  // tracker without a test of its own.
  convertErrors(&e, Capturer::kCaptureRawWrap, [&] { open.captureImage(nullptr); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xa8dad041u);
  EXPECT_EQ(e->message,
            "Assertion 'frame_image' failed, error code: 0xa8dad041. wrap code: 0x0079b9e5. sdk "
            "version: 3.22.2.");
  apiObject_destructor(e);
}

// Resets from another thread while frames are captured: each reset waits for
// the frame under way, never frees the states it walks.
TEST_F(FdaCapturer, ResetsBesideACaptureLoop) {
  if (!haveMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
  const auto clip = engine_testing::astronautWalk(astronaut_, 8);
  const auto capturer = make(kMeshMembers + fixedRectangle(firstFace(clip)));
  constexpr int kResets = 200;
  std::mutex mutex;
  std::condition_variable changed;
  // This counter and resets_done belong to the mutex. The two atomics below do not: the capturing
  // thread writes them outside it.
  int captured = 0;
  bool resets_done = false;
  std::atomic<int> bad_ids{0};
  std::atomic<int> samples{0};

  std::thread capturing([&] {
    for (size_t t = 0;; ++t) {
      // Captured without holding the test's mutex, so a reset can really fall into a running
      // capture. With the mutex held, the two would take turns and the capturer's own lock would
      // go untested.
      const Frame frame = capture(*capturer, clip[t % clip.size()]);
      for (size_t i = 0; i < frame.size(); ++i) {
        ++samples;
        if (frame[i].getID() < 0) ++bad_ids;
      }
      std::lock_guard<std::mutex> lock(mutex);
      ++captured;
      changed.notify_all();
      // Looked at after the capture is counted, so the thread leaves at the end of a frame and has
      // handled at least one.
      if (resets_done) return;
    }
  });
  for (int r = 0; r < kResets; ++r) {
    {
      // Each reset after one more capture has started and ended, so that
      // resets and captures interleave.
      std::unique_lock<std::mutex> lock(mutex);
      // Resets come in pairs: r = 0 and 1 wait for one finished capture, 2 and 3 for two, and the
      // last, 199, for a hundred. The second of a pair does not wait for a new capture, so it may
      // arrive while one is under way.
      changed.wait(lock, [&] { return captured > r / 2; });
    }
    apiException* e = nullptr;
    capturer->resetHistory(&e);
    // Not fatal on purpose: an early return would destroy a thread that has not been joined, which
    // ends the program.
    EXPECT_EQ(e, nullptr);
    if (e) apiObject_destructor(e);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    resets_done = true;
  }
  // Comes before the counters are read, and before the locals that the thread refers to go out of
  // scope.
  capturing.join();
  EXPECT_EQ(bad_ids.load(), 0);
  // Without a single sample, the check for bad ids above would prove nothing.
  EXPECT_GT(samples.load(), 0);
}

TEST_F(FdaCapturer, CInterfaceAndClientWrapperGiveTheSameSamples) {
  const auto clip = engine_testing::blobWalk(24);
  const std::string members = blobMembers();
  // The capturer is a temporary that lasts for this whole expression, and the ids it gives are the
  // reference for the other two interfaces.
  const auto expected = ids(run(*make(members), clip));

  // The C caller over the filled entry table.
  auto table = light_shared_ptr<deze::import::DllHandle>::make();
  deze::import::fillEntryTable(*table);
  void* e = nullptr;
  void* service = table->RorurudAreravo_constructor2(
      (vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT") + "/conf/facerec").c_str(), "",
      nullptr, &e);
  ASSERT_EQ(e, nullptr);
  void* capturer = table->RorurudAreravo_createCapturerE(service, file(members).c_str(), 0, nullptr,
                                                         nullptr, &e);
  ASSERT_EQ(e, nullptr);
  std::vector<unsigned char> pixels;
  // The C caller takes the clip as one block without gaps, 640 × 480 × 3 = 921600 bytes for each
  // frame. Copying from datastart to dataend relies on the frames being continuous; a view into a
  // larger picture would bring in the bytes between its rows.
  for (const cv::Mat& frame : clip) pixels.insert(pixels.end(), frame.datastart, frame.dataend);
  const CCallerCapturerEntries entries = engine_testing::cCallerEntries(*table);
  std::vector<void*> received;
  const CCallerSamples samples = engine_testing::cCallerSamples(received);
  std::vector<int> counts(clip.size());
  // Room for four ids per frame, 96 for the 24 frames, though the blob gives one at most. The size
  // is passed along as the limit.
  std::vector<int> c_ids(clip.size() * 4);
  uint32_t code = 0;
  ASSERT_EQ(cCallerCaptureFrames(&entries, capturer, pixels.data(), 640, 480,
                                 static_cast<int>(clip.size()), &samples, counts.data(),
                                 c_ids.data(), static_cast<int>(c_ids.size()), &code),
            0)
      << std::hex << code;
  // The capturer goes before the service that created it.
  table->apiObject_destructor(capturer);
  table->apiObject_destructor(service);
  // The ids lie one after another with no gaps for empty frames, so one index runs through the
  // whole clip while counts tells how many belong to each frame.
  size_t next = 0;
  for (size_t t = 0; t < clip.size(); ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(counts[t], static_cast<int>(expected[t].size()));
    for (int id : expected[t]) EXPECT_EQ(c_ids[next++], id);
  }

  // The client wrapper.
  const auto client = deze::RorurudAreravo::createService(
      vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT") + "/lib/vardorec.so",
      scratch_.sdkDir() + "conf/facerec");
  // The wrapper finds the file by name in the configuration folder given above, so it reads what
  // file(members) wrote for the C caller.
  const auto wrapped = client->createCapturer(deze::Config("capturer.xml"));
  for (size_t t = 0; t < clip.size(); ++t) {
    SCOPED_TRACE(t);
    const auto got =
        wrapped->capture(deze::RawImage(640, 480, deze::IRawImage::FORMAT_BGR, clip[t].data));
    ASSERT_EQ(got.size(), expected[t].size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]->getID(), expected[t][i]);
  }
}

}  // namespace deze::facerec::fda_tracker_capturer_test

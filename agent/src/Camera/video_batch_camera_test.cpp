/*
 * Tests the batch camera on short clips generated once for the suite, with a fake clock that makes
 * pauses measurable. The helpers write a stream document, build the camera node and read until the
 * first empty frame. The expected totals follow one pattern: a first file gives its 25 frames,
 * while a file reached through a pause gives 24, because its first frame is used up by the
 * read-ahead.
 */
#include "Camera/video_batch_camera.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera_test_media.h"
#include "vud/data/context.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"

namespace video_batch_camera_test {

using camera_testing::ClipKind;
using camera_testing::FakeCameraClock;
using Data = ColorProvider::CameraData;
using vud::data::context::v2::Context;

constexpr int64_t kStartA = 1600000000000;  // milliseconds
constexpr int64_t kStartB = 1700000000000;

class VideoBatchCameraTest : public ::testing::Test {
 protected:
  // The clips are shared by the tests, which only read them; the documents are written into the
  // same folder.
  static void SetUpTestSuite() {
    media = new vud::testing::TempDir();
    // One second at 25 fps each; MJPEG so that every frame keeps its position.
    camera_testing::makeClip(media->file("a.avi"), ClipKind::MjpegAvi, 160, 120, 25, 25);
    camera_testing::makeClip(media->file("b.avi"), ClipKind::MjpegAvi, 160, 120, 25, 25);
    camera_testing::makeClip(media->file("c.mp4"), ClipKind::H264Mp4, 160, 120, 25, 25);
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }

  // A document of `files` (each a JSON object text) and the camera node.
  static Context node(const std::vector<std::string>& files) {
    std::string text = "{\"files\": [";
    for (size_t i = 0; i < files.size(); ++i) text += (i ? ", " : "") + files[i];
    text += "]}";
    // Each call overwrites the same document. That works because the camera reads it in its
    // constructor and does not need it afterwards.
    const std::string path = media->file("batch.json");
    std::ofstream(path) << text;
    Context settings;
    settings["stream"] = path;
    settings["id"] = std::string("batch-1");
    return settings;
  }
  static std::string entry(const std::string& file, int64_t interleave, int64_t start = -1) {
    std::string text = "{\"source\": \"" + media->file(file) + "\", \"interleave_timespan\": " +
                       std::to_string(interleave);
    // A negative start leaves the member out, so the file keeps its own time stamps.
    if (start >= 0) text += ", \"start_timestamp\": " + std::to_string(start);
    return text + "}";
  }

  // Reads until the first empty frame (included); at most `limit` frames.
  static std::vector<Data> readAll(VideoBatchCamera& camera, int limit = 200) {
    std::vector<Data> frames;
    // The limit ends the loop if a batch never reaches its empty frame; the longest run expected
    // from this helper is 55 frames.
    while (static_cast<int>(frames.size()) < limit) {
      frames.push_back(camera.get());
      if (frames.back().image.frame.empty()) break;
    }
    return frames;
  }

  static vud::testing::TempDir* media;
};

vud::testing::TempDir* VideoBatchCameraTest::media = nullptr;

TEST_F(VideoBatchCameraTest, DocumentChecks) {
  // The constructor opens no video, so this failure comes from the number of entries alone.
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { VideoBatchCamera(node({entry("a.avi", 0)}), nullptr); },
      "Video batch camera needs at least 2 streams!!!");
  Context missing;
  // A document that cannot be read gives an empty context, which fails with another exception type
  // than a document that has members but no "files".
  missing["stream"] = media->file("none.json");
  vud::testing::expectThrowText<std::runtime_error>([&] { VideoBatchCamera(missing, nullptr); },
                                                    "Context has no item files");
  const std::string other = media->file("other.json");
  std::ofstream(other) << "{\"streams\": []}";
  Context noFiles;
  noFiles["stream"] = other;
  vud::testing::expectThrowText<std::out_of_range>([&] { VideoBatchCamera(noFiles, nullptr); },
                                                   "map::at: no member \"files\"");
}

TEST_F(VideoBatchCameraTest, PausePlan) {
  struct Case {
    float fps;
    uint64_t length;
    int64_t period;
    uint64_t frames;
    const char* why;
  };
  // In the first case 1000 / 33.333332 lies just above 30, so rounding up gives 31 frames, while
  // the period is cut to 33333 us.
  const Case kCases[] = {
      {30, 1000, 33333, 31, "the period of 33.333332 ms rounds the count up"},
      {25, 1000, 40000, 25, "whole periods"},
      {25, 0, 40000, 0, "no pause"},
      {0, 1000, 66666, 16, "a file without rate is paced at 15 fps (66.666664 ms)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto plan = VideoBatchCamera::pausePlan(c.fps, c.length);
    EXPECT_EQ(plan.period_us, c.period);
    EXPECT_EQ(plan.frames, c.frames);
  }
}

TEST_F(VideoBatchCameraTest, PlaysFilesWithPausesAndContinuousIndexes) {
  // The pause of 1000 ms after a.avi is 25 periods of 40 ms. The 0 after b.avi means that the
  // first read past its end is already the empty one.
  VideoBatchCamera camera(node({entry("a.avi", 1000, kStartA), entry("b.avi", 0, kStartB)}),
                          nullptr);
  EXPECT_EQ(camera.id, "batch-1");
  EXPECT_EQ(camera.title, "batch-1") << "the id stands in for an empty title";
  EXPECT_EQ(camera.stream, "");
  FakeCameraClock fake;
  camera.setClock(fake.clock());

  // Not opened: the first read opens the first file.
  std::vector<Data> frames;
  std::vector<int64_t> times;  // the fake clock after each read
  std::vector<int> statuses;
  for (int i = 0; i < 200; ++i) {
    frames.push_back(camera.get());
    times.push_back(fake.now());
    statuses.push_back(camera.getStatus().first);
    if (frames.back().image.frame.empty()) break;
  }
  // 25 frames of a, 25 pause frames, 24 of b (its first frame was read ahead
  // during the pause), then the end.
  ASSERT_EQ(frames.size(), 25u + 25u + 24u + 1u);
  // The last element is the empty end frame, which has no running index and is checked separately
  // below.
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].frame_index, static_cast<int64_t>(i)) << "indexes run on";
    EXPECT_EQ(frames[i].image.time_us, frames[i].timestamp_us);
    EXPECT_EQ(statuses[i], CAMERA_OK);
  }
  EXPECT_EQ(frames[0].timestamp_us, kStartA * 1000);
  EXPECT_EQ(frames[24].timestamp_us, kStartA * 1000 + 24 * 40000);
  for (size_t i = 25; i < 50; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].timestamp_us, frames[i - 1].timestamp_us + 40000);
    // Equal data pointers show that a pause frame shares the image of frame 24 and does not copy
    // it.
    EXPECT_EQ(frames[i].image.frame.data, frames[24].image.frame.data)
        << "a pause frame shows the ended file's last image";
    EXPECT_EQ(times[i] - times[i - 1], 40000) << "pause frames are paced";
  }
  // Frame 50 is the first one delivered from b.avi, so its stamp becomes the zero point and maps
  // to the start time, although it is the second frame in the file.
  EXPECT_EQ(frames[50].timestamp_us, kStartB * 1000) << "b starts at its own start time";
  EXPECT_EQ(frames[50].position_us, 40000) << "b's second frame";
  // Frame 73 is the last of b.avi, 23 periods after frame 50.
  EXPECT_EQ(frames[73].timestamp_us, kStartB * 1000 + 23 * 40000);
  EXPECT_EQ(frames.back().frame_index, -1);
  EXPECT_EQ(frames.back().timestamp_us, -1);
  // At the end the status follows the file camera again, unlike in the pause, where it is held at
  // CAMERA_OK.
  EXPECT_EQ(statuses.back(), CAMERA_EMPTY_FRAME);
  EXPECT_TRUE(camera.isOpened()) << "a started batch stays open";
  EXPECT_TRUE(camera.get().image.frame.empty()) << "empty frames after the last file";
  EXPECT_FALSE(camera.getPreviewImage(0, 0).empty()) << "the last frame is kept";
}

TEST_F(VideoBatchCameraTest, PauseLengths) {
  struct Case {
    int64_t afterA;
    int64_t afterB;
    size_t pausesAfterA;
    size_t pausesAfterB;
    const char* why;
  };
  // A length of 0 still gives one frame between files, because the pause frame is made before the
  // count is checked. 200 ms is 5 periods of 40 ms, and the fifth step after the last file returns
  // the empty frame.
  const Case kCases[] = {
      {0, 0, 1, 0, "no pause length: one pause frame between files, none after the last"},
      {0, 200, 1, 4, "after the last file N - 1 pause frames"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    VideoBatchCamera camera(node({entry("a.avi", c.afterA, kStartA), entry("b.avi", c.afterB, kStartB)}),
                            nullptr);
    FakeCameraClock fake;
    camera.setClock(fake.clock());
    // Opening first must give the same frames as letting the first read open the file: the read
    // finds the camera open and does not start again.
    camera.open();
    EXPECT_EQ(camera.getStatus().first, CAMERA_OK);
    const std::vector<Data> frames = readAll(camera);
    ASSERT_EQ(frames.size(), 25 + c.pausesAfterA + 24 + c.pausesAfterB + 1);
    for (size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].frame_index, static_cast<int64_t>(i));
    // The index of b.avi's first delivered frame: 25 + 1 = 26 in both cases.
    EXPECT_EQ(frames[25 + c.pausesAfterA].timestamp_us, kStartB * 1000);
  }
}

TEST_F(VideoBatchCameraTest, NextFileWithoutFramesIsPlayedAsEmpty) {
  // b is missing: a's pause (2 frames), b's pause (3 frames at a's rate),
  // then c.
  VideoBatchCamera camera(node({entry("a.avi", 80, kStartA), entry("missing.avi", 120, kStartB),
                                entry("b.avi", 0, kStartB)}),
                          nullptr);
  FakeCameraClock fake;
  camera.setClock(fake.clock());
  const std::vector<Data> frames = readAll(camera);
  // 80 ms and 120 ms at 40 ms a frame are 2 and 3 pause frames. The missing file has no rate of
  // its own, so its pause takes over the 25 fps of a.avi.
  ASSERT_EQ(frames.size(), 25u + 2u + 3u + 24u + 1u);
  for (size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].frame_index, static_cast<int64_t>(i));
  // The missing file's start time is not used: its pause frames go on counting from a.avi's times,
  // up to frame 29.
  EXPECT_EQ(frames[29].timestamp_us, kStartA * 1000 + 29 * 40000);
  EXPECT_EQ(frames[30].timestamp_us, kStartB * 1000);
}

TEST_F(VideoBatchCameraTest, FileWithoutStartTimeKeepsItsOwnStamps) {
  VideoBatchCamera camera(node({entry("c.mp4", 0), entry("b.avi", 0, kStartB)}), nullptr);
  FakeCameraClock fake;
  camera.setClock(fake.clock());
  const Data first = camera.get();
  // Without a start time the stamp is the fake clock's wall time at the read.
  EXPECT_EQ(first.timestamp_us, FakeCameraClock::kSystemBase + fake.now());
  EXPECT_EQ(first.frame_index, 0);
  const std::vector<Data> rest = readAll(camera);
  ASSERT_GE(rest.size(), 2u);
  EXPECT_TRUE(rest.back().image.frame.empty());
}

TEST_F(VideoBatchCameraTest, TimesNeverRunBackAcrossFilesWhenTheWallClockIsSetBack) {
  // The second file's camera reads its first frame after the step.
  VideoBatchCamera camera(node({entry("c.mp4", 80), entry("b.avi", 0)}), nullptr);
  FakeCameraClock fake;
  camera.setClock(fake.clock());
  std::vector<Data> frames;
  for (int i = 0; i < 5; ++i) frames.push_back(camera.get());
  // Sets the wall clock back by one hour, in microseconds, while c.mp4 is still playing.
  fake.stepWall(-int64_t{3600} * 1000000);
  for (const Data& frame : readAll(camera)) frames.push_back(frame);
  frames.pop_back();  // the empty end
  ASSERT_EQ(frames.size(), 25u + 2u + 24u);
  for (size_t i = 1; i < frames.size(); ++i) {
    // Equal neighbouring stamps are allowed; only a step backwards fails.
    EXPECT_GE(frames[i].timestamp_us, frames[i - 1].timestamp_us) << "frame " << i;
  }
}

TEST_F(VideoBatchCameraTest, FirstFileWithoutFramesFails) {
  // Construction succeeds with a missing source, since files are opened at the first read, and
  // that read must name the file that gave nothing.
  VideoBatchCamera camera(node({entry("missing.avi", 0), entry("b.avi", 0)}), nullptr);
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { camera.get(); }, "Previous stream '" + media->file("missing.avi") + "' had 0 frames");
}

}  // namespace video_batch_camera_test

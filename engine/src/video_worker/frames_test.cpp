/*
 * Exercises the frame intake, the pairing and the thinning with small hand-made frames, then reads
 * the block's queues directly. Most tests build a ConveyorRig with chosen settings, feed it
 * through its intake and compare ids, timestamps, tags or the thrown error. Pairing is driven by
 * step tables that give the whole queue after each step. Thinning is tested on fixed queues and,
 * with random ones, against a simple rescanning version. One test takes its settings from a
 * configuration file instead of the rig.
 */
#include "video_worker/frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capturer_config_files.h"
#include "conveyor_rig.h"
#include "image/image_t.h"
#include "vardo_settings_harness.h"
#include "video_worker/debug_log.h"
#include "video_worker/video_worker.h"

namespace deze::facerec::vardovideoworker::frames_test {
namespace {

using vw_testing::ConveyorRig;
using vw_testing::rigSettings;
using vw_testing::testImage;
namespace ra = vud::utils::rassert;

// The code and text of what `call` throws; code 0 when it throws nothing.
ra::Error thrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const ra::Error& e) {
    // Returned by value, so the error can be examined after the handler has ended.
    return e;
  }
  // Code 0 makes a call that throws nothing fail the comparison with an expected code, instead of
  // passing unnoticed.
  return ra::Error(0, "");
}

std::string withMessage(const std::string& expression, const std::string& message,
                        const std::string& code, const std::string& hint = "") {
  // The space after the message is there even with an empty hint, so a check without one reads
  // "(message )". The expected texts depend on that space.
  return "Assertion '" + expression + "' failed (" + message + " " + hint +
         "), error code: " + code + ".";
}
// The form for checks that carry no message: there are no brackets after "failed".
std::string plain(const std::string& expression, const std::string& code) {
  return "Assertion '" + expression + "' failed, error code: " + code + ".";
}

// Changes only the two flags, so limits and threshold stay as rigSettings gives them unless a test
// sets them itself.
TrackingSettings withData(bool depth, bool ir) {
  TrackingSettings settings = rigSettings();
  settings.depth_data_flag = depth;
  settings.ir_data_flag = ir;
  return settings;
}

// A depth map of one pixel row whose values are all `tag`, or an IR frame
// whose bytes are all `tag`.
struct SubFrames {
  // Eight values, 16 bytes: exactly a 2 x 4 depth map. As an IR frame the same buffer holds 8 luma
  // bytes and still covers the 4 chroma bytes of an NV21 picture of that size.
  std::vector<uint16_t> pixels = std::vector<uint16_t>(8);

  // The returned record points into pixels. It is valid only while this object lives, and the next
  // depth() or ir() call overwrites its values.
  DepthMapRaw depth(uint16_t tag) {
    std::fill(pixels.begin(), pixels.end(), tag);
    DepthMapRaw raw;
    raw.depth_map_rows = 2;
    raw.depth_map_cols = 4;
    raw.depth_unit_in_millimeters = 1;
    raw.depth_data = pixels.data();
    // 4 columns of 2 bytes: the smallest stride the intake accepts for this width.
    raw.depth_data_stride_in_bytes = 8;
    return raw;
  }
  IRFrameRaw ir(uint8_t tag) {
    // Filled byte by byte, because the IR frame is read as 8-bit luma although the buffer is typed
    // as 16-bit values.
    std::memset(pixels.data(), tag, pixels.size() * sizeof(uint16_t));
    IRFrameRaw raw;
    raw.ir_frame_rows = 2;
    raw.ir_frame_cols = 4;
    raw.ir_frame_data = pixels.data();
    // The intake measures the IR stride in 16-bit values, so 4 columns need 8 here too.
    raw.ir_data_stride_in_bytes = 8;
    return raw;
  }
};

// The frames queue of stream 0, as "timestamp" or "timestamp+tag" when a
// depth map or IR frame rides with it.
std::vector<std::string> queued(ConveyorRig& rig) {
  std::vector<std::string> out;
  for (const Frame& frame : rig.block.frames_queue[0]) {
    std::string text = std::to_string(frame.timestamp_microsec);
    // One pixel is enough to tell which partner was attached, since SubFrames fills the whole
    // buffer with the tag.
    if (frame.hasDepth()) text += "+" + std::to_string(frame.depth_frame.depth.at<uint16_t>(0, 0));
    if (frame.hasIR()) text += "+" + std::to_string(frame.ir_frame.ir_image.at<uint8_t>(0, 0));
    out.push_back(text);
  }
  return out;
}

TEST(VardoFrames, ColourFramesWithoutDepthOrIRAreQueuedAtOnce) {
  // A clock that never moves still gives strictly increasing ticks.
  ConveyorRig rig(2, 3, rigSettings(), false, [] { return int64_t(5); });
  // Ids count separately for each stream: the third call goes to stream 1 and starts again at 0.
  EXPECT_EQ(rig.feed(0), 0);
  EXPECT_EQ(rig.feed(0), 1);
  EXPECT_EQ(rig.feed(1), 0);
  // A refused frame takes no id.
  EXPECT_EQ(thrownBy([&] { rig.intake.addVideoFrame(testImage(false), 0, kNoTimestamp); }).code,
            0x88664a34u);
  // Id 2 follows directly on 1: the grey image was refused before an id was taken.
  EXPECT_EQ(rig.feed(0, 777), 2);

  const std::deque<Frame>& queue = rig.block.frames_queue[0];
  ASSERT_EQ(queue.size(), 3u);
  // The clock stays at 5, so each later tick is the last one plus one.
  EXPECT_EQ(queue[0].frame_tick, 5);
  EXPECT_EQ(queue[1].frame_tick, 6);
  EXPECT_EQ(queue[2].frame_tick, 7);
  // Frames fed without a timestamp carry their tick instead; the last one keeps the 777 it was
  // given.
  EXPECT_EQ(queue[0].timestamp_microsec, 5u);
  EXPECT_EQ(queue[1].timestamp_microsec, 6u);
  EXPECT_EQ(queue[2].timestamp_microsec, 777u);
  EXPECT_EQ(rig.block.frames_queue[1].size(), 1u);

  SubFrames sub;
  // With both flags off the flag check is the first to fail, for depth and for IR alike.
  EXPECT_EQ(thrownBy([&] { rig.intake.addDepthFrame(sub.depth(1), 0, 10); }).code, 0x0551bd08u);
  EXPECT_EQ(thrownBy([&] { rig.intake.addIRFrame(sub.ir(1), 0, 10); }).code, 0x733738d0u);
}

// Each row sets up a rig, makes one bad call and compares the full error text and the sizes of
// stream 0's three queues before and after.
TEST(VardoFrames, EveryRefusalHasItsTextAndLeavesTheQueuesAlone) {
  const std::string stream = "stream_id >= 0 && stream_id < _streams_count";
  const std::string hint =
      "Make sure that you are passing valid timestamps to the `addVideoFrame` method.";
  struct Row {
    const char* what;
    bool depth;
    bool ir;
    // Gets the rig's intake and a SubFrames whose buffer outlives the call, so a row can spoil one
    // field of an otherwise valid frame.
    std::function<void(FrameIntake&, SubFrames&)> call;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"video, stream -1", false, false,
       [](FrameIntake& in, SubFrames&) { in.addVideoFrame(testImage(), -1, 0); },
       withMessage(stream, "VideoWorker::addVideoFrame got wrong stream_id", "0xf909fefb")},
      {"video, stream 2", false, false,
       [](FrameIntake& in, SubFrames&) { in.addVideoFrame(testImage(), 2, 0); },
       withMessage(stream, "VideoWorker::addVideoFrame got wrong stream_id", "0xf909fefb")},
      {"video, no image", false, false,
       [](FrameIntake& in, SubFrames&) { in.addVideoFrame(nullptr, 0, 0); },
       withMessage("image", "VideoWorker::addVideoFrame error: image not passed", "0x7ac3f700")},
      {"video, grey", false, false,
       [](FrameIntake& in, SubFrames&) { in.addVideoFrame(testImage(false), 0, 0); },
       withMessage("image->colored", "VideoWorker::addVideoFrame error: image must be color",
                   "0x88664a34")},
      {"video, depth without timestamp", true, false,
       [](FrameIntake& in, SubFrames&) { in.addVideoFrame(testImage(), 0, kNoTimestamp); },
       withMessage("!_tracking_block.depth_data_flag || timestamp_microsec != uint64_t(-1)",
                   "Valid video frame timestamp is required for Depth Liveness estimation.",
                   "0x752187cb", hint)},
      {"video, IR without timestamp", false, true,
       [](FrameIntake& in, SubFrames&) { in.addVideoFrame(testImage(), 0, kNoTimestamp); },
       withMessage("!_tracking_block.ir_data_flag || timestamp_microsec != uint64_t(-1)",
                   "Valid video frame timestamp is required for IR Liveness estimation.",
                   "0x23d47b00", hint)},
      {"depth, off", false, true,
       [](FrameIntake& in, SubFrames& s) { in.addDepthFrame(s.depth(1), 0, 50); },
       withMessage("_tracking_block.depth_data_flag",
                   "VideoWorker::addDepthFrame: non-zero 'depth_data_flag' parameter is required",
                   "0x0551bd08")},
      {"depth, stream", true, false,
       [](FrameIntake& in, SubFrames& s) { in.addDepthFrame(s.depth(1), 2, 50); },
       withMessage(stream, "VideoWorker::addDepthFrame got wrong stream_id", "0x3423ad34")},
      {"depth, no rows", true, false,
       [](FrameIntake& in, SubFrames& s) {
         DepthMapRaw raw = s.depth(1);
         raw.depth_map_rows = 0;
         in.addDepthFrame(raw, 0, 50);
       },
       withMessage("depth_map.depth_map_rows > 0 && depth_map.depth_map_cols > 0",
                   "Empty depth map passed", "0x14ae86fd")},
      {"depth, unit NaN", true, false,
       [](FrameIntake& in, SubFrames& s) {
         DepthMapRaw raw = s.depth(1);
         // NaN > 0 is false, so the check refuses it; a test for <= 0 would have let it through.
         raw.depth_unit_in_millimeters = std::nanf("");
         in.addDepthFrame(raw, 0, 50);
       },
       plain("depth_map.depth_unit_in_millimeters > 0", "0x14ae86fd")},
      {"depth, no data", true, false,
       [](FrameIntake& in, SubFrames& s) {
         DepthMapRaw raw = s.depth(1);
         raw.depth_data = nullptr;
         in.addDepthFrame(raw, 0, 50);
       },
       plain("depth_map.depth_data", "0xd68552c9")},
      {"depth, odd stride", true, false,
       [](FrameIntake& in, SubFrames& s) {
         DepthMapRaw raw = s.depth(1);
         // 9 bytes cover the 8 of a row but are not a whole number of values, so only the second
         // half of the condition fails.
         raw.depth_data_stride_in_bytes = 9;
         in.addDepthFrame(raw, 0, 50);
       },
       plain("(depth_map.depth_data_stride_in_bytes >= depth_map.depth_map_cols * (int) "
             "sizeof(uint16_t)) && (depth_map.depth_data_stride_in_bytes % sizeof(uint16_t) == 0)",
             "0xaa5898c0")},
      {"depth, short stride", true, false,
       [](FrameIntake& in, SubFrames& s) {
         DepthMapRaw raw = s.depth(1);
         // 6 bytes are a whole number of values but less than the 8 of a row, so only the first
         // half fails.
         raw.depth_data_stride_in_bytes = 6;
         in.addDepthFrame(raw, 0, 50);
       },
       plain("(depth_map.depth_data_stride_in_bytes >= depth_map.depth_map_cols * (int) "
             "sizeof(uint16_t)) && (depth_map.depth_data_stride_in_bytes % sizeof(uint16_t) == 0)",
             "0xaa5898c0")},
      {"depth, no timestamp", true, false,
       [](FrameIntake& in, SubFrames& s) { in.addDepthFrame(s.depth(1), 0, kNoTimestamp); },
       plain("timestamp_microsec != uint64_t(-1)", "0x84532045")},
      {"IR, off", true, false, [](FrameIntake& in, SubFrames& s) { in.addIRFrame(s.ir(1), 0, 50); },
       withMessage("_tracking_block.ir_data_flag",
                   "VideoWorker::addIRFrame: non-zero 'ir_data_flag' parameter is required",
                   "0x733738d0")},
      {"IR, stream", false, true,
       [](FrameIntake& in, SubFrames& s) { in.addIRFrame(s.ir(1), -1, 50); },
       withMessage(stream, "VideoWorker::addIRFrame got wrong stream_id", "0xdc6d5e8c")},
      {"IR, no cols", false, true,
       [](FrameIntake& in, SubFrames& s) {
         IRFrameRaw raw = s.ir(1);
         raw.ir_frame_cols = 0;
         in.addIRFrame(raw, 0, 50);
       },
       withMessage("ir_frame.ir_frame_rows > 0 && ir_frame.ir_frame_cols > 0",
                   "Empty IR frame passed", "0xd31ed1b6")},
      {"IR, no data", false, true,
       [](FrameIntake& in, SubFrames& s) {
         IRFrameRaw raw = s.ir(1);
         raw.ir_frame_data = nullptr;
         in.addIRFrame(raw, 0, 50);
       },
       plain("ir_frame.ir_frame_data", "0xc43c68ea")},
      {"IR, stride", false, true,
       [](FrameIntake& in, SubFrames& s) {
         IRFrameRaw raw = s.ir(1);
         // 7 fails both halves: it is below 8 and it is odd.
         raw.ir_data_stride_in_bytes = 7;
         in.addIRFrame(raw, 0, 50);
       },
       plain("(ir_frame.ir_data_stride_in_bytes >= ir_frame.ir_frame_cols * (int) "
             "sizeof(uint16_t)) && (ir_frame.ir_data_stride_in_bytes % sizeof(uint16_t) == 0)",
             "0x65075263")},
      {"IR, no timestamp", false, true,
       [](FrameIntake& in, SubFrames& s) { in.addIRFrame(s.ir(1), 0, kNoTimestamp); },
       plain("timestamp_microsec != uint64_t(-1)", "0x71dd5094")},
      {"frame, no part", true, false, [](FrameIntake& in, SubFrames&) { in.addFrame(Frame(), 0); },
       plain("((frame.depth_frame.empty() || !frame.image) && (!frame.depth_frame.empty() || "
             "frame.image)) || ((frame.ir_frame.empty() || !frame.image) && "
             "(!frame.ir_frame.empty() || frame.image))",
             "0xd45bcb9e")},
      {"frame, every part", true, false,
       [](FrameIntake& in, SubFrames&) {
         // Image, depth and IR together leave neither pair with exactly one part present. addFrame
         // is called directly, since the add methods build no such frame.
         Frame frame;
         frame.image = testImage();
         frame.depth_frame.depth = cv::Mat(2, 2, CV_16UC1, cv::Scalar(1));
         frame.ir_frame.ir_image = cv::Mat(2, 2, CV_8UC1, cv::Scalar(1));
         in.addFrame(frame, 0);
       },
       plain("((frame.depth_frame.empty() || !frame.image) && (!frame.depth_frame.empty() || "
             "frame.image)) || ((frame.ir_frame.empty() || !frame.image) && "
             "(!frame.ir_frame.empty() || frame.image))",
             "0xd45bcb9e")},
      {"colour out of order", true, false,
       [](FrameIntake& in, SubFrames&) { in.addVideoFrame(testImage(), 0, 100); },
       plain("images.empty() || frame.timestamp_microsec > images.back().timestamp_microsec",
             "0xe13d6fa8")},
      {"depth out of order", true, false,
       [](FrameIntake& in, SubFrames& s) { in.addDepthFrame(s.depth(1), 0, 99); },
       plain("subs.empty() || frame.timestamp_microsec > subs.back().timestamp_microsec",
             "0xbc449f09")},
      {"IR out of order", false, true,
       [](FrameIntake& in, SubFrames& s) { in.addIRFrame(s.ir(1), 0, 100); },
       plain("subs.empty() || frame.timestamp_microsec > subs.back().timestamp_microsec",
             "0xbc449f09")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ConveyorRig rig(2, 3, withData(row.depth, row.ir));
    SubFrames sub;
    // One colour frame and one depth or IR frame already wait.
    rig.feed(0, 100);
    // With one frame on each side getNearestFrame gives -1 both ways, so both go on waiting at
    // 100. The order rows rely on this: a second 100 is refused as equal and 99 as earlier.
    if (row.depth) rig.intake.addDepthFrame(sub.depth(2), 0, 100);
    if (row.ir) rig.intake.addIRFrame(sub.ir(2), 0, 100);
    // Sizes are taken after the set-up, so only the bad call can change them. With both flags off
    // the colour frame is already in frames_queue.
    const size_t queue = rig.block.frames_queue[0].size();
    const size_t images = rig.block.synch_images[0].size();
    const size_t subs = rig.block.synch_subs[0].size();

    const ra::Error error = thrownBy([&] { row.call(rig.intake, sub); });
    EXPECT_EQ(error.message, row.text);
    // Each text ends in a ten-character code and a full stop, such as "0xf909fefb.", so the code
    // starts 11 characters from the end. This ties the number in the error to the number in its
    // message.
    EXPECT_EQ(ra::codeText(error.code), row.text.substr(row.text.size() - 11, 10));
    EXPECT_EQ(rig.block.frames_queue[0].size(), queue);
    EXPECT_EQ(rig.block.synch_images[0].size(), images);
    EXPECT_EQ(rig.block.synch_subs[0].size(), subs);
  }
}

TEST(VardoFrames, IntakeWritesItsDebugBlocks) {
  ConveyorRig rig(1, 3, withData(true, false));
  // The intake keeps a reference to the log, so assigning to the rig's member after construction
  // is enough to switch the output on.
  rig.debug_log = DebugLog(true);
  vw_testing::CapturedClog clog;
  SubFrames sub;
  rig.feed(0, 40);
  rig.intake.addDepthFrame(sub.depth(1), 0, 50);
  const std::vector<std::string> writes = clog.writes();
  // One write for each accepted frame: a block reaches the stream in one piece.
  ASSERT_EQ(writes.size(), 2u);
  // The time sits between the opening and the first line.
  auto withoutTime = [](const std::string& block) {
    // "time: " is 6 characters long. The text from there to the next line break changes from run
    // to run and is cut out.
    const size_t time = block.find("time: ") + 6;
    return block.substr(0, time) + block.substr(block.find('\n', time));
  };
  // The names are padded to one width, so the colons line up. The depth block below has no
  // frame_id line, as only colour frames are given an id.
  EXPECT_EQ(withoutTime(writes[0]),
            "\n VideoWorker::addVideoFrame --[[\n  - - - time: \n stream_id           : 0"
            "\n timestamp_microsec  : 40\n frame_id            : 0\n]]\n");
  EXPECT_EQ(withoutTime(writes[1]),
            "\n VideoWorker::addDepthFrame --[[\n  - - - time: \n stream_id           : 0"
            "\n timestamp_microsec  : 50\n]]\n");

  // A missing timestamp prints as the unsigned all-ones value.
  ConveyorRig plain_rig(1, 3);
  plain_rig.debug_log = DebugLog(true);
  plain_rig.feed(0);
  // This is 2^64 - 1, the argument as passed. The block does not show the tick that the queued
  // frame carries in its place.
  EXPECT_NE(clog.text().find("timestamp_microsec  : 18446744073709551615"), std::string::npos);
}

// The caller's buffer is cleared after each call, so values that survive in the waiting frame must
// come from a copy.
TEST(VardoFrames, DepthAndIRPixelsAreCopiedOnIntake) {
  ConveyorRig depth_rig(1, 3, withData(true, false));
  // Rows of 3 values with a stride of 5: the copy leaves the padding out.
  std::vector<uint16_t> buffer = {1, 2, 3, 90, 91, 4, 5, 6, 92, 93};
  DepthMapRaw raw;
  raw.depth_map_rows = 2;
  raw.depth_map_cols = 3;
  raw.depth_data = buffer.data();
  // 5 values of 2 bytes. The second row therefore starts at the 4, and 90, 91, 92 and 93 are
  // padding.
  raw.depth_data_stride_in_bytes = 10;
  raw.depth_map_2_image_offset_x = 1;
  raw.depth_map_2_image_offset_y = 2;
  raw.depth_map_2_image_scale_x = 3;
  raw.depth_map_2_image_scale_y = 4;
  raw.horizontal_fov = 5;
  raw.vertical_fov = 6;
  raw.depth_unit_in_millimeters = 7;
  depth_rig.intake.addDepthFrame(raw, 0, 10);
  std::fill(buffer.begin(), buffer.end(), 0);
  // No colour frame has arrived, so the depth map is still waiting and can be examined in
  // synch_subs.
  ASSERT_EQ(depth_rig.block.synch_subs[0].size(), 1u);
  const DepthFrame& depth = depth_rig.block.synch_subs[0][0].depth_frame;
  EXPECT_TRUE(depth.depth.isContinuous());
  EXPECT_EQ(depth.depth.type(), CV_16UC1);
  EXPECT_EQ(std::vector<uint16_t>(depth.depth.begin<uint16_t>(), depth.depth.end<uint16_t>()),
            (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
  // The seven fields hold seven different values, so two fields swapped while copying would show
  // up.
  EXPECT_EQ(std::vector<float>({depth.depth_map_2_image_offset_x, depth.depth_map_2_image_offset_y,
                                depth.depth_map_2_image_scale_x, depth.depth_map_2_image_scale_y,
                                depth.horizontal_fov, depth.vertical_fov,
                                depth.depth_unit_in_millimeters}),
            (std::vector<float>{1, 2, 3, 4, 5, 6, 7}));

  ConveyorRig ir_rig(1, 3, withData(false, true));
  // 2 x 4 bytes of luma, then what the stride covers beyond them.
  std::vector<uint16_t> ir_buffer(12);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(ir_buffer.data());
  // Different bytes from 1 to 24 show which part of the buffer was read.
  for (int i = 0; i < 24; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  IRFrameRaw ir;
  ir.ir_frame_rows = 2;
  ir.ir_frame_cols = 4;
  ir.ir_frame_data = ir_buffer.data();
  // 12 bytes for each of 2 rows account for the 24 bytes of the buffer.
  ir.ir_data_stride_in_bytes = 12;
  ir.ir_frame_2_image_offset_x = 1;
  ir.ir_vertical_fov = 6;
  ir_rig.intake.addIRFrame(ir, 0, 10);
  std::fill(ir_buffer.begin(), ir_buffer.end(), 0);
  const IRFrame& frame = ir_rig.block.synch_subs[0][0].ir_frame;
  EXPECT_EQ(frame.ir_image.type(), CV_8UC1);
  EXPECT_EQ(std::vector<uint8_t>(frame.ir_image.begin<uint8_t>(), frame.ir_image.end<uint8_t>()),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(frame.ir_frame_2_image_offset_x, 1);
  EXPECT_EQ(frame.ir_vertical_fov, 6);

  // Odd sizes are the image factory's to refuse, in the operation's name.
  ir.ir_frame_rows = 3;
  // The size passes the intake's own checks, which ask only for values above zero, and the stride
  // still fits. The error comes from makeFromIRawImage_no_crop.
  const ra::Error odd = thrownBy([&] { ir_rig.intake.addIRFrame(ir, 0, 20); });
  EXPECT_EQ(odd.code, 0xb9b5feb2u);
  // The name is the last argument the intake passes to the factory.
  EXPECT_NE(odd.message.find("VardoVideoWorker::addIRFrame"), std::string::npos);
}

// Pairing steps: 'c' a colour frame, 's' a depth or IR frame tagged with
// its timestamp in milliseconds; after each step the frames queue holds
// `queued`.
struct PairStep {
  // Any letter other than 'c' is fed as a depth or IR frame; runPairing's flag decides which.
  char kind;
  uint64_t timestamp;
  // The whole queue so far, not only what this step added: nothing is taken out during a run.
  std::vector<std::string> queued;
};

void runPairing(bool ir, int limit, int64_t threshold, const std::vector<PairStep>& steps) {
  // Exactly one of the two flags is set, so a run deals with one kind of partner.
  TrackingSettings settings = withData(!ir, ir);
  // Both limits are set, though the intake reads only the one that belongs to the active flag.
  settings.max_frames_number_to_synch_depth = limit;
  settings.max_frames_number_to_synch_ir = limit;
  settings.timestamp_distance_threshold_in_microsecs = threshold;
  ConveyorRig rig(1, 3, settings);
  SubFrames sub;
  for (const PairStep& step : steps) {
    SCOPED_TRACE(std::string(1, step.kind) + std::to_string(step.timestamp));
    // The tag is the timestamp divided by 1000, so a partner at 40000 shows up as "+40". For IR it
    // must fit in a byte, which keeps timestamps below 256000.
    if (step.kind == 'c')
      rig.feed(0, step.timestamp);
    else if (ir)
      rig.intake.addIRFrame(sub.ir(static_cast<uint8_t>(step.timestamp / 1000)), 0, step.timestamp);
    else
      rig.intake.addDepthFrame(sub.depth(static_cast<uint16_t>(step.timestamp / 1000)), 0,
                               step.timestamp);
    EXPECT_EQ(queued(rig), step.queued);
  }
}

// In the threshold case, a partner at 20000 stands between colour frames at 0 and 40001. The last
// one is 40001 because at 40000 the distances would be equal and 0 would not count as nearest. The
// distance of 20000 is not below the threshold, so 0 goes out bare. Later 40001 and 60000 are
// 19999 apart and do pair.
TEST(VardoFrames, DepthAndIRFramesPairWithTheNearestColourFrame) {
  using Q = std::vector<std::string>;
  // The same tables serve both kinds, as the pairing differs only in which part of the frame is
  // attached.
  for (bool ir : {false, true}) {
    SCOPED_TRACE(ir ? "IR" : "depth");
    // A colour frame waits until its nearest partner is known.
    runPairing(ir, 5, 20000,
               {{'c', 0, {}},
                {'c', 33333, {}},
                {'s', 40000, {}},
                {'c', 66666, Q{"0", "33333+40"}}});
    // Equal timestamps pair at distance 0; threshold 0 attaches nothing.
    runPairing(ir, 5, 20000, {{'c', 0, {}}, {'s', 0, {}}, {'c', 33333, Q{"0+0"}}});
    // The distance 0 is not below a threshold of 0, so the colour frame goes out alone and its
    // partner is discarded.
    runPairing(ir, 5, 0, {{'c', 0, {}}, {'s', 0, {}}, {'c', 33333, Q{"0"}}});
    // Exactly at the threshold: not attached, and the partner is used up.
    runPairing(ir, 5, 20000,
               {{'c', 0, {}},
                {'s', 20000, {}},
                {'c', 40001, Q{"0"}},
                {'s', 60000, Q{"0"}},
                {'c', 90000, Q{"0", "40001+60"}}});
    // The synch limit releases the oldest colour frame unpaired and drops
    // the oldest waiting partner.
    runPairing(ir, 2, 20000,
               {{'c', 0, {}}, {'c', 1000, {}}, {'c', 2000, Q{"0"}}, {'c', 3000, Q{"0", "1000"}}});
    // With a limit of 0 nothing waits: each colour frame is queued by its own call, and the
    // partner at 10000 is gone before the frame at 20000 arrives.
    runPairing(ir, 0, 20000,
               {{'c', 0, Q{"0"}}, {'s', 10000, Q{"0"}}, {'c', 20000, Q{"0", "20000"}}});
  }
}

TEST(VardoFrames, NearestFrameIndex) {
  // Only the timestamps are filled in, since getNearestFrame reads nothing else.
  auto frames = [](std::vector<uint64_t> timestamps) {
    std::deque<Frame> out;
    for (uint64_t t : timestamps) {
      out.emplace_back();
      out.back().timestamp_microsec = t;
    }
    return out;
  };
  struct Row {
    std::vector<uint64_t> timestamps;
    uint64_t t;
    int nearest;
  };
  // The row with 0, 10, 20 and t 5 shows the rule for ties: 5 < 5 fails at index 0, then 5 < 15
  // holds at index 1, so the later frame is chosen. Without the third frame the same tie gives -1.
  const std::vector<Row> rows = {
      {{}, 5, -1},          {{5}, 5, -1},          {{0, 10}, 0, 0},     {{0, 10}, 100, -1},
      {{0, 10, 20}, 9, 1},  {{0, 10}, 5, -1},      {{0, 10, 20}, 5, 1}, {{100, 200}, 0, 0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(getNearestFrame(row.t, frames(row.timestamps)), row.nearest)
        << "t " << row.t << " over " << row.timestamps.size() << " frames";
}

TEST(VardoFrames, ThinningKeepsFramesSpreadInTime) {
  // (timestamp, with depth); ticks increase with the index.
  auto queue = [](std::vector<std::pair<uint64_t, bool>> frames) {
    std::deque<Frame> out;
    int64_t tick = 1;
    for (const auto& [t, depth] : frames) {
      out.emplace_back();
      out.back().timestamp_microsec = t;
      out.back().frame_tick = tick++;
      // A map of one pixel is enough, because hasDepth() asks only whether the matrix is empty.
      if (depth) out.back().depth_frame.depth = cv::Mat(1, 1, CV_16UC1, cv::Scalar(1));
    }
    return out;
  };
  auto timestamps = [](const std::deque<Frame>& frames) {
    std::vector<uint64_t> out;
    for (const Frame& frame : frames) out.push_back(frame.timestamp_microsec);
    return out;
  };
  using T = std::vector<uint64_t>;
  // Limits 1 and 2 both leave 40000 alone; from 3 on, the oldest frame is kept as well.
  const std::vector<std::pair<uint64_t, bool>> plain5 = {
      {0, false}, {10000, false}, {20000, false}, {21000, false}, {40000, false}};
  struct Row {
    const char* what;
    std::vector<std::pair<uint64_t, bool>> frames;
    int max;
    bool stable;
    T left;
  };
  // In the row where only 20000 has depth, the plain inner frames 10000 and 21000 both have a gap
  // of 20000, so the earlier goes first and 21000 follows. If depth made no difference, 20000
  // would go first with its gap of 11000.
  const std::vector<Row> rows = {
      {"limit 1", plain5, 1, false, T{40000}},
      {"limit 2", plain5, 2, false, T{40000}},
      {"limit 3", plain5, 3, false, T{0, 21000, 40000}},
      {"inner frames all with depth",
       {{0, false}, {10000, true}, {20000, true}, {21000, true}, {40000, false}},
       3,
       false,
       T{0, 21000, 40000}},
      {"a frame with depth outlives plain ones",
       {{0, false}, {10000, false}, {20000, true}, {21000, false}, {40000, false}},
       3,
       false,
       T{0, 20000, 40000}},
      {"stable results", plain5, 1, true, T{0, 10000, 20000, 21000, 40000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::deque<Frame> frames = queue(row.frames);
    skipFrames(frames, row.max, row.stable);
    EXPECT_EQ(timestamps(frames), row.left);
  }

  // Within the limit the ticks are not examined; beyond it they must rise.
  std::deque<Frame> still = queue({{0, false}, {1, false}, {2, false}});
  // Equal ticks break the strict order on purpose.
  for (Frame& frame : still) frame.frame_tick = 9;
  // Three frames against a limit of 3: the function returns before it looks at the ticks.
  skipFrames(still, 3, false);
  EXPECT_EQ(still.size(), 3u);
  // The fourth frame takes the queue over the limit, so the same equal ticks are now refused.
  still.push_back(still.back());
  still.back().timestamp_microsec = 3;
  EXPECT_EQ(thrownBy([&] { skipFrames(still, 3, false); }).message,
            plain("frames_deque[i].frame_tick < frames_deque[i+1].frame_tick", "0x70984ad7"));
}

// Intake on the settings of a configuration file, as the worker will run it.
TEST(VardoFrames, IntakeFollowsTheSettingsPass) {
  engine_testing::ScratchEngineRoot root;
  const std::string sdk = root.sdkDir();
  // Depth data is switched on and the synch limit is 0, two values whose effect on the intake can
  // be seen below.
  engine_testing::OpenedConfig opened(root.write(
      "video_worker", vw_testing::workerConfigMembers(
                          "video_worker_fdatracker.xml",
                          {{"depth_data_flag", "1"}, {"max_frames_number_to_synch_depth", "0"}})));
  OverriddenConfig config(*opened);
  vw_testing::RecordingMakers makers(sdk);
  const std::unique_ptr<VardoSettings> settings =
      readVardoSettings(config, vw_testing::creationParams(), sdk, makers);
  TrackingBlock block(settings->worker.streams_count, false, 0.f, 0.f);
  // The intake reads flags and limits from the block at each call, so the settings must be in the
  // block before the first frame.
  block.takeIntakeSettings(settings->tracking);
  StreamGates gates(settings->worker.streams_count);
  // block, gates and settings are declared before the intake and so are destroyed after it, as its
  // references require. No clock is passed, so the default one runs.
  FrameIntake intake(block, gates, settings->worker.streams_count, settings->debug_log);

  // The refusal shows that depth_data_flag travelled from the file to the block: with the flag
  // off, a missing timestamp is accepted.
  EXPECT_EQ(thrownBy([&] { intake.addVideoFrame(testImage(), 0, kNoTimestamp); }).code,
            0x752187cbu);
  // The id is 0, as the call refused just before took none.
  EXPECT_EQ(intake.addVideoFrame(testImage(), 0, 10), 0);
  SubFrames sub;
  intake.addDepthFrame(sub.depth(1), 0, 10);
  // With no frames to wait for a partner, the colour frame goes on alone and
  // the depth map is dropped.
  ASSERT_EQ(block.frames_queue[0].size(), 1u);
  EXPECT_FALSE(block.frames_queue[0][0].hasDepth());
  EXPECT_TRUE(block.synch_subs[0].empty());
}

// Thinning done the plain way: every removal rescans the inner frames.
void thinByRescanning(std::deque<Frame>& frames, size_t max) {
  // Once raised, the flag stays up, as in skipFrames: by then no plain inner frame is left.
  bool with_data = false;
  while (frames.size() > max) {
    // 0 stands for "none found". It cannot be mistaken for a choice, because the search starts at
    // index 1.
    size_t best = 0;
    uint64_t best_gap = 0;
    for (size_t i = 1; i + 1 < frames.size(); ++i) {
      if (!with_data && (frames[i].hasDepth() || frames[i].hasIR())) continue;
      const uint64_t a = frames[i - 1].timestamp_microsec;
      const uint64_t b = frames[i + 1].timestamp_microsec;
      const uint64_t gap = a > b ? a - b : b - a;
      // The strict < keeps the first of several equal gaps, matching the heap's order by gap and
      // then index.
      if (best == 0 || gap < best_gap) {
        best = i;
        best_gap = gap;
      }
    }
    // The caller's limit is at least 3, so an inner frame exists whenever this loop runs, and the
    // next pass finds one with data.
    if (best == 0) {
      with_data = true;
      continue;
    }
    frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(best));
  }
}

TEST(VardoFrames, ThinningMatchesRescanningOnRandomQueues) {
  // The fixed seed repeats the same queues in every run. The raw generator values are used with %,
  // so no library-specific distribution comes into play.
  std::mt19937 random(155);
  for (int round = 0; round < 500; ++round) {
    // From 3 to 62 frames, so some queues are already within the limit and must come back
    // unchanged.
    std::deque<Frame> frames(3 + random() % 60);
    uint64_t t = 0;
    int64_t tick = 0;
    for (Frame& frame : frames) {
      // Few distinct steps, so that equal gaps are common.
      t += 1 + random() % 4 * 1000;
      // The step is 1, 1001, 2001 or 3001, so timestamps rise strictly and no two frames of a
      // queue share one.
      frame.timestamp_microsec = t;
      frame.frame_tick = ++tick;
      // About a third of the frames get depth and a seventh IR, drawn separately, so some carry
      // both. This leaves enough plain and data frames to reach both stages of the thinning.
      if (random() % 3 == 0) frame.depth_frame.depth = cv::Mat(1, 1, CV_16UC1, cv::Scalar(1));
      if (random() % 7 == 0) frame.ir_frame.ir_image = cv::Mat(1, 1, CV_8UC1, cv::Scalar(1));
    }
    // From 3 to 14: a limit of 2 or less leaves only the newest frame and does not use the heap.
    const int max = 3 + static_cast<int>(random() % 12);
    // Copied before skipFrames runs, as both versions change their deque in place.
    std::deque<Frame> expected = frames;
    if (expected.size() > static_cast<size_t>(max)) thinByRescanning(expected, size_t(max));
    skipFrames(frames, max, false);
    // ASSERT ends the test here, before the loop below could index past the shorter deque.
    ASSERT_EQ(frames.size(), expected.size());
    // Timestamps are unique within a queue, so equal timestamps mean that the same frames
    // survived.
    for (size_t i = 0; i < frames.size(); ++i)
      ASSERT_EQ(frames[i].timestamp_microsec, expected[i].timestamp_microsec)
          << "round " << round << " index " << i;
  }
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker::frames_test

// Active-liveness runs over scripted frames (active_liveness_frames.h);
// "happy" is the number the script puts in the frame. Blinks go through the
// eye-openness estimator's geometric model on the eyelid points.
#include "liveness/active_liveness.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "api/api_object.h"
#include "active_liveness_frames.h"
#include "engine_root_test.h"
#include "estimators/face_attributes_estimator.h"
#include "keypoints/vud_key_points.h"
#include "sample/raw_sample.h"
#include "vud/testing/test_models.h"

namespace deze::facerec {

// The friend named in the estimator's header, and the tests' way to its private members.
// HeadAngles is private as well, so flipped() holds it by auto and hands the numbers out as
// RawSample::Angles.
struct ActiveLivenessTestAccess {
  static int checkCount(const ActiveLivenessEstimator& e) { return e._check_count; }
  static RawSample::Angles flipped(const ActiveLivenessEstimator& e, const RawSample& sample) {
    const auto a = e.apply_base_angle_flip(sample);
    return {a.yaw, a.pitch, a.roll};
  }
};

namespace {

using vud::data::context::v2::Context;
using vud::fitter::VudKeyPoints;
using Result = ActiveLivenessEstimator::ActiveLivenessResult;
using Check = LivenessChecks;
using Failure = std::pair<uint32_t, std::string>;
using Overrides = std::vector<std::pair<std::string, double>>;

constexpr auto ALL_PASSED = ActiveLivenessEstimator::ALL_PASSED;
constexpr auto STEP_PASSED = ActiveLivenessEstimator::STEP_PASSED;
constexpr auto RUN_FAILED = ActiveLivenessEstimator::RUN_FAILED;
constexpr auto AWAIT_FRONTAL = ActiveLivenessEstimator::AWAIT_FRONTAL;
constexpr auto STEP_RUNNING = ActiveLivenessEstimator::STEP_RUNNING;

using engine_testing::Head;
constexpr float kOpen = engine_testing::kEyelidsOpen;
constexpr float kHalfOpen = engine_testing::kEyelidsHalfOpen;
constexpr float kClosed = engine_testing::kEyelidsClosed;

Failure failureOf(const std::function<void()>& action) { return vud::testing::rassertOf(action); }

// The code and text of the engine error object `action` throws.
Failure apiFailureOf(const std::function<void()>& action) {
  // Other exception types pass through and fail the test by themselves. Code 0 with its text
  // stands for a normal return, so a missing error shows up as an unequal pair.
  try {
    action();
  } catch (const apiException& e) {
    return {e.code, e.message};
  }
  return {0, "nothing thrown"};
}

// The astronaut's points with the ear points (12 and 16) `ears` apart.
VudKeyPoints earsApart(float ears) {
  // Moves just the x of the two points, evenly about 224: 84 gives 182 and 266. Points 3 and 20
  // stay put, so the perspective ratio changes through the ears alone.
  std::vector<cv::Point2f> points = engine_testing::astronautFdaPoints();
  points[12].x = 224 - ears / 2;
  points[16].x = 224 + ears / 2;
  return vud::fitter::constructFdaKeyPoints(points, {});
}

// With the default ID, successive frames belong to one sample and continue its run; a test passes
// another ID to make the estimator see a change. The default iris argument holds no eyelid points,
// so blink tests use blinkFrame.
RawSample sample(const Head& head, int id = 1,
                 const VudKeyPoints& points = engine_testing::astronautFda(),
                 const VudKeyPoints& iris = VudKeyPoints()) {
  return engine_testing::scriptedSample(head, id, points, iris);
}

RawSample blinkFrame(float height) {
  return sample({}, 1, engine_testing::astronautFda(), engine_testing::scriptedEyelids(height));
}

// Without a happy value the key is left out, not set to 0. A smile step that reads it then throws,
// which lets a script show on which frames the key is not needed.
Context frameOf(const RawSample& s, std::optional<float> happy = std::nullopt) {
  Context data;
  data["raw_sample"] = s;
  if (happy) data["happy"] = *happy;
  return data;
}

// Builds a new Context for the frame, so a result can come from this call alone and not from an
// earlier frame. What carries over between calls lives in the estimator.
Result run(ActiveLivenessEstimator& estimator, const RawSample& s,
           std::optional<float> happy = std::nullopt) {
  Context data = frameOf(s, happy);
  estimator(data);
  return data.at("active_liveness_result").get<Result>();
}

// One scripted frame and what it must report.
struct Step {
  RawSample sample;
  // Empty leaves the "happy" key out of the frame.
  std::optional<float> happy;
  int status;
  Check check;
  float progress;
  const char* why;
};

// The steps build on one another, since the estimator keeps its state between them. After a wrong
// frame the loop goes on, so one early mistake can show up as several failures; the first traced
// frame is the one to look at.
void expectRun(ActiveLivenessEstimator& estimator, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(::testing::Message() << "frame " << i + 1 << ": " << s.why);
    const Result r = run(estimator, s.sample, s.happy);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(static_cast<int>(r.check), static_cast<int>(s.check));
    // The tolerance leaves room for rounded expectations, such as 0.49 in the perspective run.
    EXPECT_NEAR(r.progress, s.progress, 0.01);
  }
}

class ActiveLiveness : public engine_testing::EngineRootTest {
 protected:
  std::string file(const std::string& name) const { return root_ + "/conf/facerec/" + name; }

  // Builds settings the way the worker does: the configuration file with overrides first, then the
  // two keys configure_config does not write. Overrides go in before its checks run, so a refused
  // value throws from here.
  Context settings(const Overrides& overrides,
                   const std::string& name = "active_liveness.xml") const {
    std::vector<const char*> keys;
    std::vector<double> values;
    // Bound by reference on purpose: the c_str() pointers lead into the strings of `overrides`,
    // which outlive the call, while those of a copied pair would dangle.
    for (const auto& [key, value] : overrides) {
      keys.push_back(key.c_str());
      values.push_back(value);
    }
    Context s = ActiveLivenessEstimator::configure_config(
        file(name), static_cast<int>(keys.size()), keys.empty() ? nullptr : keys.data(),
        values.empty() ? nullptr : values.data());
    s["sdk_path"] = root_;
    s["base_angle"] = 0;
    return s;
  }
};

// Follows negative values from the configuration into liveness_order and on into the estimator's
// sequence, length and set of enabled checks.
TEST_F(ActiveLiveness, NegativeCheckValuesFixTheOrder) {
  struct Case {
    Overrides overrides;
    std::vector<int> order;
    const char* why;
  };
  // In the third case both checks claim place 1. check_blink is read first and writes 2, then
  // check_smile overwrites it with 1, leaving one step. In the first, blink is still on in the
  // file, but a fixed order leaves out checks without a place.
  const Case cases[] = {
      {{{"check_turn_left", -1}, {"check_smile", -2}, {"check_count", 5}},
       {6, 1},
       "-1 first, -2 second; check_count does not count"},
      {{{"check_turn_left", -1}, {"check_smile", -3}}, {6, 0, 1}, "an unclaimed place stays NONE"},
      {{{"check_blink", -1}, {"check_smile", -1}}, {1}, "the later key in byte order wins"},
      {{{"check_perspective", -2}, {"check_turn_up", -1}, {"check_blink", 0}},
       {3, 7},
       "a check switched off is not drawn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Context s = settings(c.overrides);
    EXPECT_TRUE(s.at("custom_order").get<bool>());
    EXPECT_EQ(s.at("liveness_order").get<std::vector<int>>(), c.order);
    ActiveLivenessEstimator estimator(s);
    const std::vector<Check> sequence = estimator.get_checks();
    ASSERT_EQ(sequence.size(), c.order.size());
    for (size_t i = 0; i < sequence.size(); ++i)
      EXPECT_EQ(static_cast<int>(sequence[i]), c.order[i]);
    EXPECT_EQ(ActiveLivenessTestAccess::checkCount(estimator), static_cast<int>(c.order.size()));
    // The estimator enables what stands in the order and nothing else. For {6, 0, 1} that includes
    // 0, so NONE is expected to be enabled there. The loop covers the enum's values from 0 to 7.
    const std::set<int> in_order(c.order.begin(), c.order.end());
    for (int check = 0; check <= 7; ++check) {
      EXPECT_EQ(estimator.is_check_enabled(static_cast<Check>(check)), in_order.count(check) == 1)
          << check;
    }
  }

  // Positive values only: checks drawn, no order.
  const Context drawn = settings({});
  // The key is absent, not false, when no value is negative.
  EXPECT_EQ(drawn.count("custom_order"), 0u);
  EXPECT_TRUE(drawn.at("check_smile").get<bool>());
  EXPECT_FALSE(drawn.at("check_turn_up").get<bool>());
}

TEST_F(ActiveLiveness, OrderPlacesBeyondSixtyFourAreRefused) {
  const std::string refused =
      "Assertion 'position <= 64' failed (error creating ActiveLivenessEstimator: order position "
      "beyond 64 ), error code: 0x5d1e6a32.";
  // -65 is the first place beyond the limit. INT_MIN has no positive counterpart in 32 bits, so it
  // passes the bound correctly just because the negation is done in 64. -1e12 does not fit an int
  // at all and has to end in the same refusal.
  const double values[] = {-65, -2000000000, static_cast<double>(INT_MIN), -1e12};
  for (const double value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(failureOf([&] { settings({{"check_blink", value}}); }),
              Failure(0x5d1e6a32, refused));
  }
  // The last place accepted: the vector grows to 64 entries, and blink, number 2, sits at index
  // 63.
  const Context last = settings({{"check_blink", -64}});
  const std::vector<int> order = last.at("liveness_order").get<std::vector<int>>();
  ASSERT_EQ(order.size(), 64u);
  EXPECT_EQ(order[63], 2);
}

// Pins the code and the full text of each refusal by configure_config. The texts quote the
// asserted expressions, so rewording one of those in the code changes what is expected here.
TEST_F(ActiveLiveness, ConfigurationErrors) {
  const std::string missing = file("no_such_active_liveness.xml");
  struct Case {
    std::string path;
    Overrides overrides;
    Failure failure;
  };
  // The last case has a fixed order, which does not use check_count, and a count of 0 is refused
  // all the same. In the case before it max_frames_wait must be valid in the file, as it is tested
  // earlier than the eye configuration.
  const Case cases[] = {
      {"",
       {},
       {0xfef281a5,
        "Assertion 'ini_file.size()' failed (error creating ActiveLivenessEstimator: got NULL "
        "instead of file path ), error code: 0xfef281a5."}},
      {missing,
       {},
       {0xe6f18572, "Assertion 'file_storage.isOpened()' failed (error creating "
                    "ActiveLivenessEstimator: ini file '" +
                        missing +
                        "' not opened. System error description: No such file or directory ), "
                        "error code: 0xe6f18572."}},
      {file("active_liveness.xml"),
       {{"max_frames_wait", 0}},
       {0x2fb5c6cf,
        "Assertion 'config.getInt(\"max_frames_wait\") > 0' failed ( ), error code: 0x2fb5c6cf."}},
      {file("active_liveness_no_eyes.xml"),
       {},
       {0xf78fc041,
        "Assertion 'config.getString(\"eyes_openness_estimator_config\").size() > 0' failed ( ), "
        "error code: 0xf78fc041."}},
      {file("active_liveness.xml"),
       {{"check_turn_left", -1}, {"check_count", 0}},
       {0x57b8fdc9,
        "Assertion 'context.at(\"liveness_check_count\").get<int>() > 0' failed ( ), error code: "
        "0x57b8fdc9."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.second);
    std::vector<const char*> keys;
    std::vector<double> values;
    for (const auto& [key, value] : c.overrides) {
      keys.push_back(key.c_str());
      values.push_back(value);
    }
    // Calls configure_config directly, since settings() would put the engine root in front of the
    // empty path and of the full path to the missing file.
    EXPECT_EQ(failureOf([&] {
                ActiveLivenessEstimator::configure_config(
                    c.path, static_cast<int>(keys.size()), keys.empty() ? nullptr : keys.data(),
                    values.empty() ? nullptr : values.data());
              }),
              c.failure);
  }
}

// Settings that configure_config lets through, or that were altered afterwards, and that the
// constructor has to refuse itself.
TEST_F(ActiveLiveness, SettingsErrors) {
  Context no_order = settings({});
  no_order["custom_order"] = true;
  // Both checks the file switches on are switched off. configure_config accepts that; the
  // constructor finds nothing to draw from.
  Context no_checks = settings({{"check_smile", 0}, {"check_blink", 0}});
  Context no_eyes = settings({});
  // Fails while the members are being initialised, before the body looks at the checks.
  no_eyes.erase("eyes_openness_estimator_config");
  struct Case {
    const Context* settings;
    Failure failure;
  };
  const Case cases[] = {
      {&no_order, {0x87d5441c, "Assertion failed (), error code: 0x87d5441c."}},
      {&no_checks,
       {0x7529350f,
        "Assertion '!checks_for_using.empty()' failed (No active liveness checks selected (select "
        "them in xml config) ), error code: 0x7529350f."}},
      {&no_eyes, {0x864da4cf, "Assertion failed, error code: 0x864da4cf."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.second);
    EXPECT_EQ(failureOf([&] { ActiveLivenessEstimator estimator(*c.settings); }), c.failure);
  }

  // A Context that is a number and not a map. The first count() the constructor reaches is the one
  // in create_eyes_estimator, and its message is the one expected.
  const Context scalar = 5;
  try {
    ActiveLivenessEstimator estimator(scalar);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "count() is not applicable for the called Context");
  }
}

// The same block built alone gives the reference, so the test holds the estimator to passing code
// and text on unchanged. The path is put together as create_eyes_estimator does it: engine root,
// slash, configured path.
TEST_F(ActiveLiveness, TheEyeEstimatorsConstructionErrorComesAsItsOwn) {
  Context s = settings({});
  s["eyes_openness_estimator_config"] = "conf/facerec/no_such_eyes.xml";
  Context eye_settings;
  eye_settings["config"] = root_ + "/conf/facerec/no_such_eyes.xml";
  const FaceAttributesEstimatorBlock alone(eye_settings);
  // Fatal, because the next lines read through the pointer.
  ASSERT_NE(alone.exception(), nullptr);
  EXPECT_EQ(alone.exception()->code, 0x0ac1ae8bu);
  EXPECT_EQ(apiFailureOf([&] { ActiveLivenessEstimator estimator(s); }),
            Failure(alone.exception()->code, alone.exception()->message));
}

// Covers the ways get_checks() fills a run: one check repeated, more places than checks, and as
// many places as checks.
TEST_F(ActiveLiveness, DrawnSequences) {
  const Overrides only_blink = {{"check_smile", 0}, {"check_blink", 1}, {"check_count", 3}};
  ActiveLivenessEstimator blinks(settings(only_blink));
  ActiveLivenessEstimator three(settings({{"check_count", 3}}));
  ActiveLivenessEstimator two(settings({{"check_count", 2}}));
  const std::vector<Check> blink3 = {Check::BLINK, Check::BLINK, Check::BLINK};
  std::set<std::vector<Check>> pairs;
  // The draws are random, so rules are tested on 200 of them. Were each order of the pair equally
  // likely and the draws independent, seeing just one of the two would have a chance of 2 in
  // 2^200.
  for (int draw = 0; draw < 200; ++draw) {
    SCOPED_TRACE(draw);
    ASSERT_EQ(blinks.get_checks(), blink3);

    const std::vector<Check> alternating = three.get_checks();
    ASSERT_EQ(alternating.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(alternating[i] == Check::SMILE || alternating[i] == Check::BLINK);
      if (i > 0) {
        // Two checks in three places leave blink, smile, blink or smile, blink, smile.
        ASSERT_NE(alternating[i], alternating[i - 1]);
      }
    }

    const std::vector<Check> pair = two.get_checks();
    ASSERT_EQ(pair.size(), 2u);
    ASSERT_NE(pair[0], pair[1]);
    pairs.insert(pair);
  }
  // Guards against a draw that keeps to the order of the table: both smile first and blink first
  // must turn up.
  EXPECT_EQ(pairs.size(), 2u) << "both orders occur";
}

// A whole run in two steps. With a target of 40 degrees a yaw of 10 reports 10 / 40 = 0.25. At 30
// degrees the smile has to wait, and that frame carries no happy value, so waiting must not read
// it. The smile is judged from its lowest value: 0.95 - 0.02 = 0.93, above the threshold of 0.9. A
// new sample ID afterwards changes nothing.
TEST_F(ActiveLiveness, TurnLeftThenSmile) {
  ActiveLivenessEstimator estimator(
      settings({{"check_turn_left", -1}, {"check_smile", -2}, {"check_blink", 0}}));
  expectRun(estimator,
            {
                {sample({0}), {}, STEP_RUNNING, Check::TURN_LEFT, 0, "armed"},
                {sample({10}), {}, STEP_RUNNING, Check::TURN_LEFT, 0.25f, "a quarter"},
                {sample({20}), {}, STEP_RUNNING, Check::TURN_LEFT, 0.5f, "half"},
                {sample({30}), {}, STEP_RUNNING, Check::TURN_LEFT, 0.75f, "three quarters"},
                {sample({40}), {}, STEP_PASSED, Check::TURN_LEFT, 1, "the turn passes"},
                {sample({30}), {}, AWAIT_FRONTAL, Check::SMILE, 0, "the smile waits"},
                {sample({2, -3, 5}), 0.05f, STEP_RUNNING, Check::SMILE, 0, "frontal: armed"},
                {sample({0}), 0.02f, STEP_RUNNING, Check::SMILE, 0, "a new lowest"},
                {sample({0}), 0.95f, ALL_PASSED, Check::SMILE, 1, "the smile passes"},
                {sample({0}), {}, ALL_PASSED, Check::NONE, 1, "and the run stays passed"},
                {sample({40}, 2), {}, ALL_PASSED, Check::NONE, 1, "whoever comes"},
            });
}

TEST_F(ActiveLiveness, BlinksThroughTheEyeEstimator) {
  // A limit of 8 leaves room for the six frames of the passing run and lets the failing ones below
  // end on their eighth frame.
  const Overrides only_blink = {{"check_blink", -1}, {"check_smile", 0}, {"max_frames_wait", 8}};
  ActiveLivenessEstimator twice(settings(only_blink));
  // A blink counts when the eyes close after opening: the fifth frame of
  // open, closed, open, closed, open has one blink and the eyes raised
  // again; the sixth closes them for the second.
  expectRun(twice, {
                       {blinkFrame(kOpen), {}, STEP_RUNNING, Check::BLINK, 0, "open"},
                       {blinkFrame(kClosed), {}, STEP_RUNNING, Check::BLINK, 0, "closed"},
                       {blinkFrame(kOpen), {}, STEP_RUNNING, Check::BLINK, 0, "open: raised"},
                       {blinkFrame(kClosed), {}, STEP_RUNNING, Check::BLINK, 0.5f, "one blink"},
                       {blinkFrame(kOpen), {}, STEP_RUNNING, Check::BLINK, 0.5f, "raised"},
                       {blinkFrame(kClosed), {}, ALL_PASSED, Check::BLINK, 1, "two blinks"},
                   });

  ActiveLivenessEstimator half(settings(only_blink));
  std::vector<Step> drowsy;
  // Seven frames run and the eighth times out. That last frame has closed eyes, but the time-out
  // is decided before the eyes are looked at.
  for (int i = 0; i < 7; ++i) {
    drowsy.push_back({blinkFrame(i % 2 == 0 ? kOpen : kHalfOpen), {}, STEP_RUNNING, Check::BLINK,
                      0, "never closed below the threshold"});
  }
  drowsy.push_back({blinkFrame(kClosed), {}, RUN_FAILED, Check::NONE, 0, "time out"});
  expectRun(half, drowsy);

  // Only exactly 0 is replaced: -1 blinks are never reached.
  Overrides minus_one = only_blink;
  // The open and closed frames are those that passed the default of two blinks by the sixth frame;
  // here the run is still going on the seventh.
  minus_one.emplace_back("blinks_number", -1);
  ActiveLivenessEstimator never(settings(minus_one));
  std::vector<Step> blinking;
  for (int i = 0; i < 7; ++i) {
    blinking.push_back({blinkFrame(i % 2 == 0 ? kOpen : kClosed), {}, STEP_RUNNING, Check::BLINK,
                        0, "blinking for nothing"});
  }
  blinking.push_back({blinkFrame(kOpen), {}, RUN_FAILED, Check::NONE, 0, "time out"});
  expectRun(never, blinking);
}

// The failing frame names the turn, the later ones NONE. Neither a correct turn nor a new sample
// ID revives the run, because operator() arms nothing once _failed is set.
TEST_F(ActiveLiveness, AFailedRunStaysFailed) {
  ActiveLivenessEstimator estimator(
      settings({{"check_turn_left", -1}, {"check_smile", -2}, {"check_blink", 0}}));
  expectRun(estimator,
            {
                {sample({0}), {}, STEP_RUNNING, Check::TURN_LEFT, 0, "armed"},
                {sample({-45, 15}), {}, RUN_FAILED, Check::TURN_LEFT, 0, "the wrong way"},
                {sample({0}), {}, RUN_FAILED, Check::NONE, 0, "failed"},
                {sample({40}), {}, RUN_FAILED, Check::NONE, 0, "a turn no longer helps"},
                {sample({0}, 7), {}, RUN_FAILED, Check::NONE, 0, "nor another sample"},
                {sample({40}, 7), {}, RUN_FAILED, Check::NONE, 0, "nor its turn"},
            });
}

// Contrast with a failed challenge: a time-out is undone by another sample ID.
TEST_F(ActiveLiveness, ATimeOutLastsUntilAnotherSampleRearmsTheStep) {
  ActiveLivenessEstimator estimator(settings({{"check_turn_left", -1},
                                              {"check_smile", 0},
                                              {"check_blink", 0},
                                              {"face_align_angle", 10},
                                              {"max_frames_wait", 5}}));
  std::vector<Step> steps;
  // Waiting counts towards the limit: frames 1 to 4 report AWAIT_FRONTAL, and the fifth brings the
  // counter to 5 and times out. Turning frontal with the same ID does not help, as the counter
  // stays past the limit. ID 2 resets it and arms the turn from 0 degrees.
  for (int i = 0; i < 4; ++i)
    steps.push_back({sample({30}), {}, AWAIT_FRONTAL, Check::TURN_LEFT, 0, "turned away"});
  steps.push_back({sample({30}), {}, RUN_FAILED, Check::NONE, 0, "the fifth frame times out"});
  steps.push_back({sample({0}), {}, RUN_FAILED, Check::NONE, 0, "the same sample: still"});
  steps.push_back({sample({0}, 2), {}, STEP_RUNNING, Check::TURN_LEFT, 0, "another: re-armed"});
  steps.push_back({sample({20}, 2), {}, STEP_RUNNING, Check::TURN_LEFT, 0.5f, "half"});
  steps.push_back({sample({40}, 2), {}, ALL_PASSED, Check::TURN_LEFT, 1, "passed"});
  expectRun(estimator, steps);
}

// The order is turn left, nothing, smile, so the run stops at its second step and the smile is not
// reached.
TEST_F(ActiveLiveness, AnEmptyPlaceRunsUntilTheTimeOut) {
  ActiveLivenessEstimator estimator(settings({{"check_turn_left", -1},
                                              {"check_smile", -3},
                                              {"check_blink", 0},
                                              {"max_frames_wait", 5}}));
  std::vector<Step> steps = {
      {sample({0}), {}, STEP_RUNNING, Check::TURN_LEFT, 0, "armed"},
      {sample({40}), {}, STEP_PASSED, Check::TURN_LEFT, 1, "passed"},
  };
  // The first of these frames ends the wait for a frontal face and sets the counter to 0. The next
  // four count 1 to 4, which makes five running frames, and the one after them brings it to 5.
  for (int i = 0; i < 5; ++i)
    steps.push_back({sample({0}), 0.5f, STEP_RUNNING, Check::NONE, 0, "nothing to do"});
  steps.push_back({sample({0}), 0.99f, RUN_FAILED, Check::NONE, 0, "time out"});
  expectRun(estimator, steps);
}

// The same turn to the left, seen plain and mirrored: a flip negates the yaw, so -40 becomes 40
// and passes while 40 becomes -40 and does not. The value 2 shows that the setting has to be
// exactly 1.
TEST_F(ActiveLiveness, HorizontalFlip) {
  struct Case {
    double flip;
    double yaw;
    bool passes;
    const char* why;
  };
  const Case cases[] = {
      {0, 40, true, "no flip"},
      {2, 40, true, "2 is no flip"},
      {2, -40, false, "2 is no flip: the other way"},
      {1, -40, true, "1 flips"},
      {1, 40, false, "1 flips: the other way"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ActiveLivenessEstimator estimator(settings({{"check_turn_left", -1},
                                                {"check_smile", 0},
                                                {"check_blink", 0},
                                                {"apply_horizontal_flip", c.flip}}));
    // Arms the turn from a frontal pose; the frame after it is the one judged.
    run(estimator, sample({0}));
    EXPECT_EQ(run(estimator, sample({c.yaw})).status == ALL_PASSED, c.passes);
  }
}

// Checks the corrected angles directly, with the flip switched on so that yaw and roll are seen to
// change independently.
TEST_F(ActiveLiveness, BaseAngleTurnsTheRoll) {
  struct Case {
    int base_angle;
    double roll;
    double turned;
  };
  // For base angle 1, a roll of 90 becomes 0 and wraps to 180, and -90 becomes -180 and wraps to
  // 0. For base angle 3, 180 wraps to 0. The base angles 0 and 7 have no case of their own and
  // keep the roll.
  const Case cases[] = {
      {3, 10, -170}, {3, -10, 170}, {3, 180, 0},  {1, 0, 90},  {1, 90, 180},
      {1, -90, 0},   {2, 0, -90},   {2, 90, 0},   {0, 33, 33}, {7, -33, -33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.base_angle << " " << c.roll);
    Context s = settings({{"apply_horizontal_flip", 1}});
    s["base_angle"] = c.base_angle;
    const ActiveLivenessEstimator estimator(s);
    const RawSample::Angles a =
        ActiveLivenessTestAccess::flipped(estimator, sample({12, -7, c.roll}));
    EXPECT_DOUBLE_EQ(a.roll, c.turned);
    EXPECT_DOUBLE_EQ(a.yaw, -12);
    EXPECT_DOUBLE_EQ(a.pitch, -7);
  }
  // A camera upside down: a roll of 180 is a frontal face.
  Context upside_down = settings({{"check_turn_left", -1}, {"check_smile", 0}, {"check_blink", 0}});
  upside_down["base_angle"] = 3;
  ActiveLivenessEstimator estimator(upside_down);
  // The same estimator sees both frames: a roll of 0 turns into 180, far beyond the frontal limit,
  // and then 180 turns into 0 and the step starts.
  EXPECT_EQ(run(estimator, sample({0, 0, 0})).status, AWAIT_FRONTAL);
  EXPECT_EQ(run(estimator, sample({0, 0, 180})).status, STEP_RUNNING);
}

TEST_F(ActiveLiveness, Perspective) {
  const Overrides only_perspective = {
      {"check_perspective", -1}, {"check_smile", 0}, {"check_blink", 0}};
  std::vector<cv::Point2f> chin_on_brow = engine_testing::astronautFdaPoints();
  // Puts the first pair of points in one place, so their distance is 0 and the ratio is infinite.
  // Fed to the checker, it would become the lowest value from which later ones are judged.
  chin_on_brow[20] = chin_on_brow[3];
  // Ears 84 pixels apart over a brow-to-chin distance of about 81.4.
  ActiveLivenessEstimator estimator(settings(only_perspective));
  // With the first distance at 81.4 the values are about -0.032, 0.017 and 0.140. The second rises
  // by 0.049, or 0.49 of the threshold of 0.1; the third rises by 0.172 and passes.
  expectRun(estimator,
            {
                {sample({}, 1, vud::fitter::constructFdaKeyPoints(chin_on_brow, {})),
                 {},
                 STEP_RUNNING,
                 Check::PERSPECTIVE,
                 0,
                 "no distance to divide by: nothing fed"},
                {sample({}, 1, earsApart(84)), {}, STEP_RUNNING, Check::PERSPECTIVE, 0, "first"},
                {sample({}, 1, earsApart(80)), {}, STEP_RUNNING, Check::PERSPECTIVE, 0.49f,
                 "the ears approach"},
                {sample({}, 1, earsApart(70)), {}, ALL_PASSED, Check::PERSPECTIVE, 1, "enough"},
            });

  VudKeyPoints twenty = engine_testing::astronautFda();
  std::vector<VudKeyPoints::VudPoint> points = twenty.getAllPoints();
  // Leaves 20 points, one short: the check reads index 20.
  points.pop_back();
  twenty.setPoints(points);
  ActiveLivenessEstimator short_of_points(settings(only_perspective));
  Context data = frameOf(sample({}, 1, twenty));
  EXPECT_EQ(failureOf([&] { short_of_points(data); }),
            Failure(0x5d1e6a31,
                    "Assertion 'points.size() >= 21' failed (ActiveLivenessEstimator: the "
                    "perspective check needs 21 key points ), error code: 0x5d1e6a31."));
  // The exception leaves before the result is written, so the caller finds no key, not a stale or
  // default one.
  EXPECT_EQ(data.count("active_liveness_result"), 0u);
}

// The counterpart for errors that arise on a frame: the eye configuration loads, and the failure
// appears when the block has to work.
TEST_F(ActiveLiveness, TheEyeEstimatorsFrameErrorComesAsItsOwn) {
  Context s = settings({{"check_blink", -1}, {"check_smile", 0}});
  s["eyes_openness_estimator_config"] = "conf/facerec/eyes_openness_no_fitter.xml";
  ActiveLivenessEstimator estimator(s);
  // Without eyelid points the model must fit them, and its fitter's file
  // is missing.
  const RawSample no_eyelids = sample({});
  Context eye_settings;
  eye_settings["config"] = root_ + "/conf/facerec/eyes_openness_no_fitter.xml";
  FaceAttributesEstimatorBlock alone(eye_settings);
  // Makes sure the configuration itself is accepted; otherwise the constructor above would have
  // thrown and this would test the wrong moment.
  ASSERT_EQ(alone.exception(), nullptr);
  Context reference = frameOf(no_eyelids);
  // Run on a Context of its own, so that nothing the block writes here reaches the estimator's
  // frame.
  alone(reference);
  ASSERT_NE(alone.exception(), nullptr);

  Context data = frameOf(no_eyelids);
  EXPECT_EQ(apiFailureOf([&] { estimator(data); }),
            Failure(alone.exception()->code, alone.exception()->message));
  EXPECT_EQ(data.count("active_liveness_result"), 0u);
}

TEST_F(ActiveLiveness, MissingFrameKeysFailWithTheContextsErrors) {
  // One estimator serves all the cases. A missing sample throws before any state is touched, so
  // the next frame is still the first of the run and gets as far as reading the smile.
  ActiveLivenessEstimator smile(settings({{"check_smile", -1}, {"check_blink", 0}}));
  struct Case {
    Context data;
    const char* what;
  };
  // Has a happy value, so that the sample is the one key missing.
  Context no_sample;
  no_sample["happy"] = 0.5f;
  const Case cases[] = {
      {no_sample, "map::at: no member \"raw_sample\""},
      {frameOf(sample({})), "map::at: no member \"happy\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Context data = c.data;
    try {
      smile(data);
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
    EXPECT_EQ(data.count("active_liveness_result"), 0u);
  }
  Context wrong_type;
  wrong_type["raw_sample"] = 5;
  try {
    smile(wrong_type);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    // Compares just the start of the text: rfind with position 0 can match at the beginning alone.
    EXPECT_EQ(std::string(e.what()).rfind("Context type mismatch: ", 0), 0u) << e.what();
  }
}

// Needs no engine files, hence a plain TEST. The leaves hold equal fields and are unequal all the
// same, even for a copied Context, so results have to be compared field by field after
// get<Result>().
TEST(ActiveLivenessResult, LeavesNeverCompareEqualAndCopyTheirFields) {
  Context a;
  a["active_liveness_result"] = Result{ActiveLivenessEstimator::STEP_PASSED, Check::BLINK, 0.5f};
  Context b;
  b["active_liveness_result"] = Result{ActiveLivenessEstimator::STEP_PASSED, Check::BLINK, 0.5f};
  EXPECT_NE(a.at("active_liveness_result"), b.at("active_liveness_result"));
  const Context copy = a;
  EXPECT_NE(copy.at("active_liveness_result"), a.at("active_liveness_result"));
  const Result r = copy.at("active_liveness_result").get<Result>();
  EXPECT_EQ(r.status, ActiveLivenessEstimator::STEP_PASSED);
  EXPECT_EQ(r.check, Check::BLINK);
  EXPECT_EQ(r.progress, 0.5f);
}

}  // namespace
}  // namespace deze::facerec

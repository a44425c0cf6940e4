#include "vud/modules/tracking/strack.h"

#include <gtest/gtest.h>

#include "vud/testing/expect_throw.h"

namespace strack_test {

using vud::data::context::v2::Context;
using vud::modules::contextToSTrack;
using vud::modules::STrack;
using vud::modules::byte_kalman::KalmanFilter;

void expectBox(const std::vector<float>& actual, std::vector<float> expected, float tol = 1e-3F) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tol) << i;
}

TEST(STrack, BoxConversions) {
  expectBox(STrack::tlwh_to_xyah({100, 200, 50, 100}), {125, 250, 0.5F, 100});
  std::vector<float> corners{100, 200, 150, 300};
  expectBox(STrack::tlbr_to_tlwh(corners), {100, 200, 50, 100});
  expectBox(corners, {100, 200, 50, 100});  // converted in place too

  STrack t({1, 2, 3, 4}, 0.9F, 0, true);
  t.state = vud::modules::Tracked;
  t.mean = cv::Mat(1, 8, CV_32F, cv::Scalar(0));
  t.mean.at<float>(0, 0) = 125;
  t.mean.at<float>(0, 1) = 250;
  t.mean.at<float>(0, 2) = 0.5F;
  t.mean.at<float>(0, 3) = 100;
  t.static_tlwh();
  t.static_tlbr();
  expectBox(t.tlwh, {100, 200, 50, 100});
  expectBox(t.tlbr, {100, 200, 150, 300});
}

TEST(STrack, ReadFromADetection) {
  const Context d{{"bbox", Context{0.1, 0.2, 0.3, 0.6}}, {"score", 0.9}, {"id", 3L}};
  const STrack t = contextToSTrack(d, true);
  EXPECT_EQ(t.state, vud::modules::New);
  expectBox(t.tlbr, {1000, 2000, 3000, 6000});
  expectBox(t.tlwh, {1000, 2000, 2000, 4000});
  EXPECT_FLOAT_EQ(t.score, 0.9F);
  EXPECT_EQ(t.real_id, 3);
  EXPECT_EQ(t.track_id, 0);
  EXPECT_TRUE(t.mean.empty());

  Context integerScore = d;
  integerScore["score"] = 1;
  EXPECT_FLOAT_EQ(contextToSTrack(integerScore, true).score, 1.0F);

  struct Case {
    const char* key;
    Context value;
    std::string error;
  };
  const Case cases[] = {
      {"id", Context(3), "Context type mismatch: l was requested"},
      {"score", Context("high"), "(retype_as): Bad conversion error!"},
      {"bbox", Context{0.1, 0.2, 0.3, 1}, "Context type mismatch: d was requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Context bad = d;
    bad[c.key] = c.value;
    vud::testing::expectThrowText<std::runtime_error>([&] { contextToSTrack(bad, true); },
                                                      c.error);
  }
}

TEST(STrack, WithoutKalmanTheBoxIsTheLatestDetection) {
  KalmanFilter kf;
  STrack t({100, 100, 50, 100}, 0.9F, 1, false);
  t.activate(kf, 5);
  const STrack d({130, 90, 52, 104}, 0.8F, 7, false);
  t.update(d, 6, false);
  expectBox(t.tlwh, {130, 90, 52, 104}, 0);
  EXPECT_TRUE(t.mean.empty());
  EXPECT_EQ(t.real_id, 7);
  EXPECT_FLOAT_EQ(t.score, 0.8F);
}

TEST(STrack, LifecycleFields) {
  KalmanFilter kf;
  STrack t({100, 100, 50, 100}, 0.9F, 1, true);
  const int before = STrack::next_id();
  t.activate(kf, 3);
  EXPECT_EQ(t.track_id, before + 1);
  EXPECT_EQ(t.state, vud::modules::Tracked);
  EXPECT_EQ(t.start_frame, 3);
  EXPECT_EQ(t.frame_id, 3);
  EXPECT_EQ(t.matched_id, 1);

  // A low-score run, then a plain update ends it.
  const STrack d({102, 101, 50, 100}, 0.3F, 9, true);
  for (int frame : {7, 8, 9}) t.update(d, frame, true);
  EXPECT_EQ(t.first_low_score_frame, 7);
  EXPECT_EQ(t.last_low_score_frame, 9);
  EXPECT_EQ(t.update_count, 3);
  EXPECT_EQ(t.matched_id, 9);
  t.update(d, 10, false);
  EXPECT_EQ(t.first_low_score_frame, -1);
  EXPECT_EQ(t.last_low_score_frame, -1);

  // re_activate copies score and real_id and keeps the identifier.
  t.mark_lost();
  const STrack again({104, 102, 50, 100}, 0.7F, 11, true);
  t.re_activate(again, 12, false);
  EXPECT_EQ(t.track_id, before + 1);
  EXPECT_EQ(t.real_id, 11);
  EXPECT_EQ(t.matched_id, 11);
  EXPECT_FLOAT_EQ(t.score, 0.7F);
  EXPECT_EQ(t.update_count, 0);
  EXPECT_EQ(t.state, vud::modules::Tracked);

  // activate_after_re_id restarts the motion at the box, keeps score and
  // real_id, and confirms only above the trusted count, once.
  t.embeddings.assign(5, std::vector<float>{1, 0});
  t.activate_after_re_id(kf, 13, {300, 300, 60, 120}, 5);
  EXPECT_EQ(t.confirmed_track_id, 0);
  expectBox(t.tlwh, {300, 300, 60, 120});
  EXPECT_EQ(t.real_id, 11);
  EXPECT_FLOAT_EQ(t.score, 0.7F);
  EXPECT_FLOAT_EQ(t.mean.at<float>(0, 4), 0);
  t.embeddings.emplace_back(std::vector<float>{1, 0});
  t.activate_after_re_id(kf, 14, {300, 300, 60, 120}, 5);
  const int confirmed = t.confirmed_track_id;
  EXPECT_GT(confirmed, 0);
  t.embeddings.emplace_back(std::vector<float>{1, 0});
  t.activate_after_re_id(kf, 15, {300, 300, 60, 120}, 5);
  EXPECT_EQ(t.confirmed_track_id, confirmed);
  EXPECT_EQ(t.end_frame(), 15);
}

TEST(STrack, MultiPredictMovesTheBoxesAndStopsTheHeightOfLostTracksOnly) {
  KalmanFilter kf;
  STrack tracked({100, 100, 50, 100}, 0.9F, 1, true);
  STrack lost({500, 100, 50, 100}, 0.9F, 2, true);
  tracked.activate(kf, 1);
  lost.activate(kf, 1);
  lost.mark_lost();
  for (STrack* t : {&tracked, &lost}) t->mean.at<float>(0, 7) = 4;
  tracked.mean.at<float>(0, 4) = 10;
  lost.mean.at<float>(0, 4) = -20;
  const STrack copy = tracked;  // shares the state's buffers
  STrack::multi_predict({&tracked, &lost}, kf);
  EXPECT_FLOAT_EQ(tracked.mean.at<float>(0, 3), 104);
  EXPECT_FLOAT_EQ(copy.mean.at<float>(0, 3), 104);
  EXPECT_FLOAT_EQ(lost.mean.at<float>(0, 3), 100);
  EXPECT_FLOAT_EQ(lost.mean.at<float>(0, 7), 0);
  // The boxes are the predicted ones: centre (135, 150), 0.5 x 104 for the
  // tracked record, centre (505, 150), 50 x 100 for the lost one.
  expectBox(tracked.tlwh, {109, 98, 52, 104});
  expectBox(tracked.tlbr, {109, 98, 161, 202});
  expectBox(lost.tlwh, {480, 100, 50, 100});
  expectBox(lost.tlbr, {480, 100, 530, 200});
  expectBox(copy.tlwh, {100, 100, 50, 100});  // a copy's own boxes stay
}

}  // namespace strack_test

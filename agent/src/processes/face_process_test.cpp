// The face record: its picture, identifier, emotion and attention spans,
// finalisation, template and match updates and its document, with engine
// samples and templates from a table of the test's own functions.
#include "processes/face_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "process_frames.h"

namespace face_process_test {

using deze::light_shared_ptr;
using deze::RawSample;
using deze::Template;
using deze_testing::Destructions;
using deze_testing::FakeSample;
using deze_testing::FakeTemplate;
using process_testing::arrayOf;
using process_testing::Context;
using process_testing::faceObject;
using process_testing::positionPicture;
using process_testing::processFrame;
using vud::data::processes::DataAdapter;
using vud::data::processes::FaceProcess;
using vud::data::processes::HumanProcess;
using vud::data::processes::Settings;

constexpr uint64_t kT0 = 1700000000000ULL;

struct Face {
  Destructions destructions;
  light_shared_ptr<deze::import::DllHandle> table = deze_testing::fakeEngineTable();
  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<HumanProcess> human = std::make_shared<HumanProcess>(counter, kT0, "s", "n");
  std::shared_ptr<FaceProcess> face = std::make_shared<FaceProcess>(counter, kT0);
  cv::Mat picture = positionPicture(64, 48);

  Face() {
    face->parent = human;
    face->contextualizeSettings = settings;
    human->faces.push_back(face);
  }

  // A sample whose cut is `width` pixels wide (which tells the pictures
  // apart).
  light_shared_ptr<RawSample> sample(int width, FakeSample** fake = nullptr) {
    auto* s = new FakeSample(&destructions);
    s->width = width;
    if (fake != nullptr) *fake = s;
    return light_shared_ptr<RawSample>::make(table, s);
  }
  light_shared_ptr<Template> templ(FakeTemplate** fake = nullptr) {
    auto* t = new FakeTemplate(&destructions);
    if (fake != nullptr) *fake = t;
    return light_shared_ptr<Template>::make(table, t);
  }

  // Frame i (index i, time kT0 + 40 i) with the face's object.
  void update(int i, Context object) {
    face->update(processFrame(kT0 + 40 * static_cast<uint64_t>(i), static_cast<uint64_t>(i),
                              picture, arrayOf({std::move(object)})),
                 DataAdapter());
  }
  Context object(const light_shared_ptr<RawSample>& s, float quality, bool weak = false) {
    return faceObject(s, quality, weak, face->id, "", false);
  }
  Context document() { return face->contextualize()[0]; }
};

TEST(FaceProcessTest, PictureFollowsQualityAndWeakSamplesOnlyFillIt) {
  Face f;
  const auto first = f.sample(4);
  f.update(1, f.object(first, 0.3f));
  EXPECT_EQ(f.face->crop.cols, 4);
  EXPECT_EQ(f.face->bestSample, first);
  EXPECT_EQ(f.document().at("object").at("quality").get<float>(), 0.3f);

  f.update(2, f.object(f.sample(5), 0.9f, true));
  EXPECT_EQ(f.face->crop.cols, 4) << "a weak sample does not replace a picture";
  EXPECT_EQ(f.face->bestQuality, 0.3f);

  const auto better = f.sample(6);
  f.update(3, f.object(better, 0.5f));
  EXPECT_EQ(f.face->crop.cols, 6);
  EXPECT_EQ(f.face->bestSample, better);
  f.update(4, f.object(f.sample(7), 0.4f));
  EXPECT_EQ(f.face->crop.cols, 6) << "a lower quality keeps the picture";

  // An empty sample handle fails only when it would become the picture.
  f.update(5, f.object({}, 0.1f));
  EXPECT_THROW(f.update(6, f.object({}, 0.8f)), deze::Error);
  EXPECT_EQ(f.face->bestSample, better);

  Face weakFirst;
  weakFirst.update(1, weakFirst.object(weakFirst.sample(4), 0.2f, true));
  EXPECT_EQ(weakFirst.face->crop.cols, 4) << "a weak sample fills an empty picture";
  EXPECT_EQ(weakFirst.face->crop.rows, 3);
}

TEST(FaceProcessTest, CutTypeComesFromTheSettings) {
  Face f;
  FakeSample* fake = nullptr;
  f.update(1, f.object(f.sample(4, &fake), 0.5f));
  EXPECT_EQ(fake->cutType, RawSample::FACE_CUT_FULL_FRONTAL);
  f.settings->face_cut_type = RawSample::FACE_CUT_TOKEN_FRONTAL;
  f.update(2, f.object(f.sample(4, &fake), 0.6f));
  EXPECT_EQ(fake->cutType, RawSample::FACE_CUT_TOKEN_FRONTAL);
}

TEST(FaceProcessTest, IdentifierRanksMatchOverLocalOverOthers) {
  struct Step {
    const char* uuid;
    const char* type;
  };
  struct Case {
    std::vector<Step> steps;
    const char* id;  // empty: the initial random identifier
    int priority;
    const char* why;
  };
  const Case kCases[] = {
      {{{"m1", "match"}, {"l1", "local"}}, "m1", 2, "local after match"},
      {{{"l1", "local"}, {"m1", "match"}}, "m1", 2, "match after local"},
      {{{"l1", "local"}, {"l2", "local"}}, "l1", 1, "the first local stays"},
      {{{"m1", "match"}, {"m2", "match"}}, "m1", 2, "the first match stays"},
      {{{"o1", "tracker"}}, "", 0, "another type never replaces"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Face f;
    const std::string initial = f.face->id;
    const auto sample = f.sample(4);
    int i = 0;
    for (const Step& step : c.steps) {
      f.update(++i, faceObject(sample, 0.5f, false, step.uuid, step.type, false));
    }
    EXPECT_EQ(f.face->id, *c.id ? std::string(c.id) : initial);
    EXPECT_EQ(f.face->idPriority, c.priority);
  }
}

TEST(FaceProcessTest, EmotionSpansCarryOneEmotionEach) {
  Face f;
  const auto sample = f.sample(4);
  const char* kEmotions[] = {"happy", "unknown", "happy", "sad"};
  for (int i = 1; i <= 4; ++i) {
    Context o = f.object(sample, 0.5f);
    o["ongoing_emotion"]["emotion"] = kEmotions[i - 1];
    f.update(i, o);
  }
  ASSERT_EQ(f.face->emotions.size(), 2u);
  const auto happy = f.face->emotions.front();
  const auto sad = f.face->emotions.back();
  EXPECT_EQ(happy->emotion, "happy");
  EXPECT_TRUE(happy->finalized);
  EXPECT_EQ(happy->timeEnd.access(), kT0 + 160) << "ends at the fourth frame";
  EXPECT_EQ(happy->frameBegin, 1u);
  EXPECT_EQ(happy->frameEnd, 4u);
  EXPECT_EQ(sad->emotion, "sad");
  EXPECT_FALSE(sad->finalized);
  EXPECT_EQ(sad->timeBegin.access(), kT0 + 160) << "opened in that same frame";

  f.update(5, f.object(sample, 0.5f));
  EXPECT_TRUE(sad->finalized) << "no ongoing emotion ends the span";
  EXPECT_EQ(sad->timeEnd.access(), kT0 + 160) << "and keeps its end";
  EXPECT_EQ(f.face->emotions.size(), 2u);

  const Context documents = f.face->contextualize();
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_EQ(documents[1].at("type").get<std::string>(), "emotion");
  EXPECT_EQ(documents[1].at("emotion").get<std::string>(), "happy");
  EXPECT_EQ(documents[1].at("parent").get<std::string>(), f.face->process_uuid);
}

TEST(FaceProcessTest, AttentionSpanOpensWithoutItsFirstFrame) {
  Face f;
  const auto sample = f.sample(4);
  const bool kAttention[] = {true, true, false, true};
  for (int i = 1; i <= 4; ++i) {
    f.update(i, faceObject(sample, 0.5f, false, f.face->id, "", kAttention[i - 1]));
  }
  ASSERT_EQ(f.face->attentions.size(), 2u);
  const auto span = f.face->attentions.front();
  EXPECT_EQ(span->timeBegin.access(), kT0 + 40);
  EXPECT_EQ(span->frameBegin, 2u) << "opened in frame 1, updated from frame 2";
  EXPECT_TRUE(span->finalized);
  EXPECT_EQ(span->timeEnd.access(), kT0 + 120);
  EXPECT_FALSE(f.face->attentions.back()->finalized);
  const Context documents = f.face->contextualize();
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_EQ(documents[1].at("type").get<std::string>(), "attention");
  EXPECT_EQ(documents[1].findMember("emotion"), nullptr);
}

TEST(FaceProcessTest, FinalisingEndsTheSpansAndALossBeforeTheBeginForgetsAgeAndGender) {
  Face f;
  Context o = f.object(f.sample(4), 0.5f);
  o["age_gender"]["age_years"] = 31.0f;
  o["age_gender"]["gender"] = "female";
  o["ongoing_emotion"]["emotion"] = "happy";
  o["has_attention"] = true;
  f.update(1, o);

  Context early;
  early["timestamp_millisec"] = kT0 - 10;
  f.face->tryFinalize(early);
  EXPECT_TRUE(f.face->finalized);
  EXPECT_EQ(f.face->timeEnd.access(), kT0 + 40) << "the end time stays";
  const Context object = f.document().at("object");
  EXPECT_EQ(object.findMember("age"), nullptr);
  EXPECT_EQ(object.findMember("gender"), nullptr);
  EXPECT_TRUE(f.face->emotions.front()->finalized);
  EXPECT_TRUE(f.face->attentions.front()->finalized);
  EXPECT_FALSE(f.human->tryFinalize(Context())) << "the person ends with its only face";

  Face later;
  later.update(1, later.object(later.sample(4), 0.5f));
  later.face->tryFinalize(processFrame(kT0 + 400, 9, later.picture, Context({})));
  EXPECT_EQ(later.face->timeEnd.access(), kT0 + 400);
  EXPECT_EQ(later.face->frameEnd, 9u);
}

TEST(FaceProcessTest, DocumentCarriesEmbeddingsAgeGenderAndQuality) {
  Face f;
  Context o = f.object(f.sample(4), 0.5f);
  o["age_gender"]["age_years"] = 0.0f;
  o["age_gender"]["gender"] = "male";
  f.update(1, o);
  Context object = f.document().at("object");
  EXPECT_EQ(object.at("age").get<float>(), 0.0f) << "age 0 is written";
  EXPECT_EQ(object.at("gender").get<std::string>(), "male");
  EXPECT_EQ(object.at("class").get<std::string>(), "face");
  ASSERT_NE(object.findMember("embeddings"), nullptr);
  EXPECT_EQ(object.at("embeddings").size(), 1u) << "a sample, no template yet";

  f.settings->send_templates = false;
  EXPECT_EQ(f.document().at("object").findMember("embeddings"), nullptr);

  Face fresh;
  fresh.face->contextualizeSettings.reset();
  object = fresh.document().at("object");
  EXPECT_EQ(object.findMember("embeddings"), nullptr) << "no settings: no templates sent";
  EXPECT_EQ(object.findMember("age"), nullptr);
  EXPECT_EQ(object.findMember("quality"), nullptr) << "no picture yet";
}

// A template context for the face: its "object" with quality, template and
// sample, a frame index, and the identifier with a match result.
Context templateContext(float quality, const light_shared_ptr<Template>& templ,
                        const light_shared_ptr<RawSample>& sample, uint64_t frame) {
  Context ctx;
  ctx["camera_frame_data"]["frame_index"] = frame;
  ctx["object"]["quality"] = quality;
  ctx["object"]["template"] = templ;
  ctx["object"]["sdk_sample"] = sample;
  ctx["face_uuid"] = "person-7";
  ctx["face_uuid_type"] = "match";
  Context candidate;
  candidate["person_meta_data"]["name"] = "Bo";
  candidate["distance"] = 0.1;
  candidate["fa_r"] = 0.0;
  candidate["fr_r"] = 0.0;
  candidate["score"] = 0.9;
  ctx["object"]["match_result"]["candidates"].push_back(std::move(candidate));
  return ctx;
}

TEST(FaceProcessTest, TemplatesAndMatchesReachTheFaceAndThePerson) {
  Face f;
  f.update(1, f.object(f.sample(4), 0.3f));
  const auto bestTemplate = f.templ();
  const auto templateSample = f.sample(8);
  f.face->faceTemplateUpdate(templateContext(0.7f, bestTemplate, templateSample, 3));
  EXPECT_EQ(f.face->bestTemplate, bestTemplate);
  EXPECT_EQ(f.face->bestTemplateQuality, 0.7f);
  EXPECT_EQ(f.face->bestSample, templateSample) << "a better template sample takes the picture";
  EXPECT_EQ(f.face->crop.cols, 8);
  EXPECT_EQ(f.face->frameEnd, 3u);
  EXPECT_EQ(f.face->id, "person-7");
  EXPECT_EQ(f.human->matchData.at("name").get<std::string>(), "Bo") << "the person took the match";
  const Context object = f.document().at("object");
  EXPECT_EQ(object.at("embeddings").size(), 2u);
  EXPECT_NE(object.at("embeddings").findMember("$template9v300mask"), nullptr);

  f.face->faceTemplateUpdate(templateContext(0.6f, f.templ(), f.sample(9), 4));
  EXPECT_EQ(f.face->bestTemplate, bestTemplate) << "a weaker template is not kept";
  EXPECT_EQ(f.face->crop.cols, 8);

  FakeSample* failing = nullptr;
  const auto broken = f.sample(10, &failing);
  failing->cutFailure = {0x77, "cut failed"};
  EXPECT_THROW(f.face->faceTemplateUpdate(templateContext(0.9f, f.templ(), broken, 5)),
               deze::Error);
  EXPECT_EQ(f.face->bestSample, templateSample) << "a failed cut keeps sample and picture";
  EXPECT_EQ(f.face->bestTemplateQuality, 0.9f);

  Context missingFrame = templateContext(0.95f, bestTemplate, templateSample, 6);
  missingFrame.erase("camera_frame_data");
  EXPECT_THROW(f.face->faceMatchUpdate(missingFrame), std::out_of_range);

  Context match;
  match["camera_frame_data"]["frame_index"] = uint64_t{12};
  match["face_uuid"] = "person-8";
  match["face_uuid_type"] = "match";
  match["object"]["class"] = "face";
  f.face->faceMatchUpdate(match);
  EXPECT_EQ(f.face->frameEnd, 12u);
  EXPECT_EQ(f.face->id, "person-7") << "the first match stays";
}

TEST(FaceProcessTest, UuidUpdateWithoutAPersonAppliesTheIdentifierOnly) {
  Face f;
  Context ctx;
  ctx["face_uuid"] = "local-1";
  ctx["face_uuid_type"] = "local";
  auto orphan = std::make_shared<FaceProcess>(f.counter, kT0);
  orphan->faceUuidUpdate(ctx);
  EXPECT_EQ(orphan->id, "local-1") << "no parent";
  auto underFace = std::make_shared<FaceProcess>(f.counter, kT0);
  underFace->parent = f.face;
  underFace->faceUuidUpdate(ctx);
  EXPECT_EQ(underFace->id, "local-1") << "a parent that is no person";
  EXPECT_EQ(f.face->idPriority, 0);
}

}  // namespace face_process_test

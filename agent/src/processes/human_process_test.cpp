// The person record: finalisation after its latest face and body, the
// identity taken from the best face match, intervals that follow the
// sub-records, and the order of the person's documents.
#include "processes/human_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "process_frames.h"
#include "processes/face_process.h"

namespace human_process_test {

using process_testing::Context;
using vud::data::processes::BodyProcess;
using vud::data::processes::DataAdapter;
using vud::data::processes::EmotionProcess;
using vud::data::processes::FaceProcess;
using vud::data::processes::HumanProcess;

constexpr uint64_t kT0 = 1700000000000ULL;

// A person with its sub-records linked by hand, as a handler would do it: the parent pointer goes
// up and the list entry goes down. Both are needed, because the document's "parent" comes from the
// first and finalisation, intervals and document order come from the second.
struct Person {
  // The records keep only a weak pointer to this, so the fixture has to own it for them to stay
  // valid.
  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::shared_ptr<HumanProcess> human =
      std::make_shared<HumanProcess>(counter, kT0, "stream-1", "Entrance");

  std::shared_ptr<FaceProcess> addFace() {
    auto face = std::make_shared<FaceProcess>(counter, kT0);
    face->parent = human;
    human->faces.push_back(face);
    return face;
  }
  std::shared_ptr<BodyProcess> addBody() {
    auto body = std::make_shared<BodyProcess>(counter, kT0);
    body->parent = human;
    human->bodies.push_back(body);
    return body;
  }
};

TEST(HumanProcessTest, FinalisedOnlyWhenTheLatestFaceAndBodyAre) {
  struct Case {
    std::vector<bool> faces;  // finalised flags, oldest first
    std::vector<bool> bodies;
    bool finalised;
    const char* why;
  };
  // Each row builds its lists in order, so the last flag belongs to the record that back()
  // returns. In {false, true} the running first face is passed over and the person still ends.
  const Case kCases[] = {
      {{false}, {}, false, "one running face, no body"},
      {{true}, {}, true, "one face, finalised with it"},
      {{true, false}, {}, false, "a finalised first face and a running second"},
      {{false, true}, {}, true, "only the latest face counts"},
      {{true}, {false}, false, "the body still runs"},
      {{}, {}, true, "nothing to wait for"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Person p;
    // The flag is set directly, which keeps the face's own finalising rules out of this test.
    for (bool ended : c.faces) p.addFace()->finalized = ended;
    for (bool ended : c.bodies) p.addBody()->finalized = ended;
    EXPECT_EQ(p.human->tryFinalize(Context()), !c.finalised) << "answers whether still active";
    EXPECT_EQ(p.human->finalized, c.finalised);
  }
}

// A match context whose first candidate has the groups `groups`.
Context matchContext(Context groups, double distance) {
  Context candidate;
  candidate["person_meta_data"]["name"] = "Ann";
  // Tests for no value at all, not for size 0: a default Context leaves the key out, while an
  // empty list would be written.
  if (!groups.getHolder().isEmpty()) candidate["person_meta_data"]["profile_groups"] = groups;
  candidate["distance"] = distance;
  candidate["fa_r"] = 0.001;
  candidate["fr_r"] = 0.02;
  candidate["score"] = 0.97;
  Context ctx;
  ctx["object"]["match_result"]["candidates"].push_back(std::move(candidate));
  return ctx;
}

TEST(HumanProcessTest, MatchDataTakesTheFirstCandidateWithGroupMaps) {
  Person p;
  p.human->update(matchContext(Context{"a", "b"}, 0.25), DataAdapter());
  // Read through the document and not from matchData, so the renaming to "profileGroups" is
  // covered too.
  const Context match = p.human->contextualize()[0].at("object").at("match_data");
  EXPECT_EQ(match.at("name").get<std::string>(), "Ann");
  EXPECT_EQ(match.findMember("profile_groups"), nullptr);
  ASSERT_EQ(match.at("profileGroups").size(), 2u);
  EXPECT_EQ(match.at("profileGroups")[0].at("id").get<std::string>(), "a");
  EXPECT_EQ(match.at("profileGroups")[1].at("id").get<std::string>(), "b");
  // The map made for a group holds "id" and nothing else.
  EXPECT_EQ(match.at("profileGroups")[1].size(), 1u);
  EXPECT_EQ(match.at("distance").get<double>(), 0.25);
  EXPECT_EQ(match.at("fa_r").get<double>(), 0.001);
  EXPECT_EQ(match.at("fr_r").get<double>(), 0.02);
  EXPECT_EQ(match.at("score").get<double>(), 0.97);
  // A copy to compare with after the updates below, which either return early or throw.
  const Context kept = p.human->matchData;

  // None of these replaces the match.
  Context noCandidates;
  noCandidates["object"]["match_result"]["candidates"] = Context({});
  p.human->update(noCandidates, DataAdapter());
  Context noResult;
  // "object" must be present here: without it the update would throw instead of returning early
  // for lack of a "match_result".
  noResult["object"]["class"] = "face";
  p.human->update(noResult, DataAdapter());
  // The first group "a" converts and the second, a number, throws, so the failure comes halfway
  // through building the new list. The kept match shows that the list was built apart.
  EXPECT_THROW(p.human->update(matchContext(Context{"a", 5L}, 0.5), DataAdapter()),
               std::runtime_error)
      << "a group that is not a text";
  Context noScore = matchContext(Context{"c"}, 0.5);
  // "score" is the last key the update copies, so the new metadata is complete but for this one
  // value when the read throws.
  noScore["object"]["match_result"]["candidates"][0].erase("score");
  EXPECT_THROW(p.human->update(noScore, DataAdapter()), std::out_of_range);
  EXPECT_EQ(p.human->matchData, kept);

  // A candidate without groups gets an empty list; an empty map is no match
  // context.
  p.human->update(matchContext(Context(), 0.5), DataAdapter());
  // The replaced match had two groups, so size 0 also shows that nothing of the earlier match is
  // merged into the new one.
  EXPECT_EQ(p.human->matchData.at("profile_groups").size(), 0u);
  // An empty map counts as a value, so update takes the matching path and the read of "object"
  // throws. Only a Context without any value selects the interval path.
  EXPECT_THROW(p.human->update(Context(Context::MapContextBase()), DataAdapter()),
               std::out_of_range);
}

TEST(HumanProcessTest, EmptyUpdateFollowsTheLatestFaceAndBody) {
  Person p;
  auto body = p.addBody();
  auto face = p.addFace();
  // The body ends later than the face in both time and frame, so a result that simply took over
  // the last part visited, the face, would fail.
  body->timeEnd.access() = kT0 + 400;
  body->updateFrameIndexes(9);
  face->timeEnd.access() = kT0 + 200;
  face->updateFrameIndexes(4);
  p.human->update(Context(), DataAdapter());
  EXPECT_EQ(p.human->timeEnd.access(), kT0 + 400) << "the later end of both";
  // The person had no frames before. The body's end frame 9 sets both ends, then the face's end
  // frame 4 lowers the beginning.
  EXPECT_EQ(p.human->frameBegin, 4u);
  EXPECT_EQ(p.human->frameEnd, 9u);
  EXPECT_EQ(p.human->matchData, Context()) << "no match taken";

  // An older face record does not count, and the end never moves back.
  p.addFace()->timeEnd.access() = kT0 + 100;
  // Both latest records now end before the person's kT0 + 400, at +100 and +300, so neither
  // comparison moves the end.
  body->timeEnd.access() = kT0 + 300;
  p.human->update(Context(), DataAdapter());
  EXPECT_EQ(p.human->timeEnd.access(), kT0 + 400);
}

TEST(HumanProcessTest, DocumentsListThePersonThenFacesThenBodies) {
  Person p;
  auto first = p.addFace();
  auto second = p.addFace();
  auto body = p.addBody();
  // The emotion hangs below the first face, which makes the tree three levels deep and lets the
  // test tell depth-first order from level order.
  auto emotion = std::make_shared<EmotionProcess>(first, kT0);
  first->emotions.push_back(emotion);
  const Context documents = p.human->contextualize();
  std::vector<std::string> ids;
  for (const Context& d : documents) ids.push_back(d.at("id").get<std::string>());
  // The first face's emotion comes before the second face: each face contributes its whole subtree
  // before the next one starts.
  EXPECT_EQ(ids, (std::vector<std::string>{p.human->process_uuid, first->process_uuid,
                                           emotion->process_uuid, second->process_uuid,
                                           body->process_uuid}));
  const Context& person = documents[0];
  EXPECT_EQ(person.at("type").get<std::string>(), "track");
  EXPECT_EQ(person.at("source").get<std::string>(), "stream-1");
  EXPECT_EQ(person.at("object").at("class").get<std::string>(), "human");
  EXPECT_EQ(person.at("object").at("id").get<std::string>(), p.human->id);
  // No match was given, so the key is absent and not present with an empty map.
  EXPECT_EQ(person.at("object").findMember("match_data"), nullptr);
  EXPECT_EQ(documents[1].at("parent").get<std::string>(), p.human->process_uuid);
}

}  // namespace human_process_test

// A person's record tree documented end to end, as delivery sends it:
// through the JSON writer, and through the BSON writer read back by an
// independent decoder (Python's bson module).
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "process_frames.h"
#include "processes/face_process.h"
#include "processes/human_process.h"
#include "vud/data/bson_serializer.h"
#include "vud/data/json_serializer.h"
#include "vud/utils/base64.h"

namespace person_documents_test {

using deze::light_shared_ptr;
using deze_testing::Destructions;
using deze_testing::FakeSample;
using deze_testing::FakeTemplate;
using process_testing::arrayOf;
using process_testing::Context;
using process_testing::faceObject;
using process_testing::positionPicture;
using process_testing::processFrame;
using vud::data::JSONSerializer;
using vud::data::context::v2::BSONSerializer;
using vud::data::processes::BodyProcess;
using vud::data::processes::DataAdapter;
using vud::data::processes::FaceProcess;
using vud::data::processes::HumanProcess;
using vud::data::processes::Settings;

constexpr uint64_t kT0 = 1700000000000ULL;

// Per document: type, id, parent, the object, and whether it has a picture;
// blobs as their text.
constexpr const char* kDecoder = R"PY(
import json, sys
import bson

def plain(v):
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, bytes):
        return v.decode("latin-1")
    return v

data = open(sys.argv[1], "rb").read()
out = []
for d in bson.decode(data[1:])["documents"]:
    out.append({"type": d["type"], "id": d["id"], "parent": d.get("parent"),
                "object": plain(d.get("object")), "emotion": d.get("emotion"),
                "best_shot": "$best_shot" in d or "best_shot" in d})
print(json.dumps(out))
)PY";

// One complete person tree, filled through the same update calls that handlers use, so that both
// writers are tested on equal content. The constructor's order matters: records are linked before
// the updates, and the person follows its parts last.
struct PersonTree {
  // Declared first and so destroyed last: the fake engine objects are given its address, and the
  // records that hold them are released before it.
  Destructions destructions;
  light_shared_ptr<deze::import::DllHandle> table = deze_testing::fakeEngineTable();
  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<HumanProcess> human =
      std::make_shared<HumanProcess>(counter, kT0, "stream-1", "Entrance");
  std::shared_ptr<FaceProcess> face = std::make_shared<FaceProcess>(counter, kT0);
  std::shared_ptr<BodyProcess> body = std::make_shared<BodyProcess>(counter, kT0);
  cv::Mat picture = positionPicture(64, 48);

  // A face with a picture, a template, age, gender, one emotion span and one
  // attention span, matched to a person of groups "a" and "b"; a body with
  // a picture.
  PersonTree() {
    // Lets the body's tracker number reach its document; without this switch or the verbose one
    // "numerical_id" is left out.
    settings->numeric_ids_allowed_in_processes = true;
    // A record documents itself with its own settings pointer, so the shared object is assigned to
    // all three. A change made later through `settings`, such as the anonymous mode, then applies
    // to each of them.
    human->contextualizeSettings = settings;
    face->contextualizeSettings = settings;
    body->contextualizeSettings = settings;
    face->parent = human;
    body->parent = human;
    human->faces.push_back(face);
    human->bodies.push_back(body);

    auto* fakeSample = new FakeSample(&destructions);
    fakeSample->width = 6;
    fakeSample->height = 5;
    const auto sample = light_shared_ptr<deze::RawSample>::make(table, fakeSample);
    // Two frames, at kT0 + 40 and kT0 + 80 with indexes 1 and 2, so the spans for emotion and
    // attention cover more than one update.
    for (int i = 1; i <= 2; ++i) {
      Context o = faceObject(sample, 0.5f, false, face->id, "", true);
      o["age_gender"]["age_years"] = 27.0f;
      o["age_gender"]["gender"] = "female";
      o["ongoing_emotion"]["emotion"] = "happy";
      face->update(processFrame(kT0 + 40 * i, i, picture, arrayOf({o})), DataAdapter());
    }

    Context ctx;
    ctx["camera_frame_data"]["frame_index"] = uint64_t{2};
    // Below the 0.5 of the frame updates. The face's document is expected to keep 0.5, so this
    // lower value must not replace it.
    ctx["object"]["quality"] = 0.4f;
    ctx["object"]["template"] =
        light_shared_ptr<deze::Template>::make(table, new FakeTemplate(&destructions));
    ctx["object"]["sdk_sample"] = sample;
    // Expected as the face's "object" identifier in the document, in place of the UUID it started
    // with.
    ctx["face_uuid"] = "person-7";
    ctx["face_uuid_type"] = "match";
    Context candidate;
    candidate["person_meta_data"]["name"] = "Ann";
    candidate["person_meta_data"]["profile_groups"] = Context{"a", "b"};
    candidate["distance"] = 0.25;
    candidate["fa_r"] = 0.001;
    candidate["fr_r"] = 0.02;
    candidate["score"] = 0.97;
    // The match is given to the face only. That the person's document is expected to carry it
    // shows that faceTemplateUpdate passes it on to the parent, which must therefore be linked
    // already.
    ctx["object"]["match_result"]["candidates"].push_back(std::move(candidate));
    face->faceTemplateUpdate(ctx);

    Context b;
    b["confidence"] = 0.8;
    b["id"] = 11L;
    b["__cv_bbox"] = cv::Rect(8, 8, 6, 4);
    // Cloned, so the body's crop has pixels of its own and is not a view into the shared picture.
    b["__cropped_area"] = picture(cv::Rect(8, 8, 6, 4)).clone();
    body->update(processFrame(kT0 + 80, 2, picture, arrayOf({b})), DataAdapter());
    // The value without content takes no match: it only pulls the person's end time and frames
    // forward, which is why it follows the face and body updates.
    human->update(Context(), DataAdapter());
  }

  Context root() {
    Context r;
    r["documents"] = human->contextualize();
    return r;
  }
};

std::string base64(const std::string& bytes) {
  return vud::utils::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size(), false);
}

// What both forms must show of the tree.
void expectPersonTree(const nlohmann::json& documents, const PersonTree& tree, bool blobs) {
  // Callers check the body's document themselves and remove it first, which leaves the person, the
  // face and the face's two spans.
  ASSERT_EQ(documents.size(), 4u) << documents.dump();
  const std::vector<std::string> types = {"track", "track", "emotion", "attention"};
  for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(documents[i]["type"], types[i]);

  const auto& person = documents[0];
  EXPECT_EQ(person["id"], tree.human->process_uuid);
  EXPECT_EQ(person["object"]["class"], "human");
  const auto& match = person["object"]["match_data"];
  EXPECT_EQ(match["name"], "Ann");
  // Compared as a whole list, so an additional group, another order or a further key within a
  // group fails.
  EXPECT_EQ(match["profileGroups"], nlohmann::json::parse(R"([{"id": "a"}, {"id": "b"}])"));
  EXPECT_FALSE(match.contains("profile_groups"));
  EXPECT_EQ(match["score"], 0.97);

  const auto& face = documents[1];
  EXPECT_EQ(face["id"], tree.face->process_uuid);
  EXPECT_EQ(face["parent"], tree.human->process_uuid);
  const auto& object = face["object"];
  EXPECT_EQ(object["class"], "face");
  EXPECT_EQ(object["id"], "person-7");
  EXPECT_EQ(object["age"], 27.0);
  EXPECT_EQ(object["gender"], "female");
  // 0.5 and the age 27 are exact in binary, so the float to double conversion leaves them equal; a
  // value such as 0.4f would not compare equal to 0.4.
  EXPECT_EQ(object["quality"], 0.5);
  const auto& embeddings = object["embeddings"];
  ASSERT_EQ(embeddings.size(), 2u) << embeddings.dump();
  const std::pair<const char*, std::string> kBlobs[] = {
      {"$template9v300mask", base64("template bytes")}, {"$binary_image", base64("sample bytes")}};
  for (const auto& [key, text] : kBlobs) {
    SCOPED_TRACE(key);
    const auto& blob = embeddings[key];
    EXPECT_EQ(blob["format"], "NDARRAY");
    EXPECT_EQ(blob["encoding"], "base64");
    EXPECT_EQ(blob["dtype"], "uint8");
    // The shape counts characters of the encoded text and not the raw bytes: the 12 bytes of
    // "sample bytes" become 16 characters.
    EXPECT_EQ(blob["shape"], nlohmann::json::array({text.size()})) << "the Base64 text length";
    // The text itself is compared for the BSON form only; the JSON test passes false and checks
    // just the description around it.
    if (blobs) {
      EXPECT_EQ(blob["blob"], text);
    }
  }
  EXPECT_EQ(documents[2]["emotion"], "happy");
  EXPECT_EQ(documents[2]["parent"], tree.face->process_uuid);
  EXPECT_EQ(documents[3]["parent"], tree.face->process_uuid);
}

TEST(PersonDocumentsTest, JsonWriterGivesThePersonTree) {
  PersonTree tree;
  nlohmann::json documents =
      nlohmann::json::parse(JSONSerializer::serialize(tree.root()))["documents"];
  ASSERT_EQ(documents.size(), 5u);
  EXPECT_EQ(documents[4]["id"], tree.body->process_uuid) << "the body comes last";
  EXPECT_EQ(documents[4]["numerical_id"], 11);
  // Removed after its own checks, because expectPersonTree wants exactly four documents.
  documents.erase(4);
  expectPersonTree(documents, tree, false);
}

TEST(PersonDocumentsTest, BsonWriterOutputReadsBackInPython) {
  // Both passes expect the same tree: anonymous mode takes the pictures out but leaves the
  // identity, the match and the embeddings in place.
  for (const bool anonymous : {false, true}) {
    SCOPED_TRACE(anonymous ? "anonymous" : "with pictures");
    PersonTree tree;
    // Set after the tree is built, which is early enough because the switch is read when root()
    // makes the documents.
    tree.settings->anonymous_mode = anonymous;
    // Written without compression, since the decoder skips one leading byte and hands the rest to
    // the bson module as it stands.
    const std::vector<unsigned char> bytes =
        BSONSerializer::serialize(tree.root(), "IMAGE", ".png", "__force_no_compression", "", 100);
    nlohmann::json documents =
        nlohmann::json::parse(process_testing::runBsonDecoder(kDecoder, bytes));
    ASSERT_EQ(documents.size(), 5u);
    EXPECT_EQ(documents[4]["id"], tree.body->process_uuid);
    EXPECT_EQ(documents[1]["best_shot"], !anonymous) << "the face's picture";
    EXPECT_EQ(documents[4]["best_shot"], !anonymous) << "the body's picture";
    // The person's record has no crop part, so it has no picture in either mode.
    EXPECT_EQ(documents[0]["best_shot"], false);
    documents.erase(4);
    expectPersonTree(documents, tree, true);
  }
}

}  // namespace person_documents_test

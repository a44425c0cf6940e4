// Event records and their documents: the members of each kind, the moves
// out of the handlers' data, the action crop, the original-frame switch, and
// the documents through the BSON writer read back by Python's bson module.
#include "processes/events.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "process_frames.h"
#include "vud/data/blob_data.h"
#include "vud/data/bson_serializer.h"

namespace events_test {

using process_testing::arrayOf;
using process_testing::positionPicture;
using vud::data::ImageBlobData;
using vud::data::RawBlobData;
using vud::data::context::v2::BSONSerializer;
using vud::data::events::__getOriginalImage;
using vud::data::events::BaseEvent;
using vud::data::events::Context;
using vud::data::events::ExplicitProcessLink;
using vud::data::events::FaceHideControlEvent;
using vud::data::events::HAREvent;
using vud::data::events::IdentificationEvent;
using vud::data::events::LineCrossingEvent;
using vud::data::events::NonIdentificationEvent;
using vud::data::events::ParentsBase;
using vud::data::events::RoiCrossingEvent;
using Settings = vud::data::events::details::UniversalContextualizeSettings;

constexpr uint64_t kT = 1700000000123ULL;

std::set<std::string> keysOf(const Context& d) {
  std::set<std::string> keys;
  for (auto it = d.kvcbegin(); it != d.kvcend(); ++it) keys.insert(it->first);
  return keys;
}

Context imageBlob(const cv::Mat& m) {
  Context blob;
  blob = ImageBlobData(RawBlobData(m, true), "BGR");
  return blob;
}

// A map of one member (a braced single pair would read as an array).
Context one(const std::string& key, Context value) {
  Context m;
  m[key] = std::move(value);
  return m;
}

Context box4(double a, double b, double c, double d) { return Context{a, b, c, d}; }

Context crossingData() {
  Context data;
  data["direction"] = "in";
  data["polygon"] = std::vector<cv::Point_<float>>{{0.5f, 0.25f}, {1.0f, 0.0f}};
  data["uuid"] = "region-1";
  data["name"] = "Door";
  data["object"]["class"] = "car";
  data["object"]["id"] = "car-1";
  return data;
}

// One of each kind, built as the process handlers build them.
struct AllKinds {
  cv::Mat crop = positionPicture(8, 6);
  cv::Mat frame = positionPicture(100, 80);
  Context match;
  Context hide;
  Context harFrame;
  Context harRecord;
  std::vector<std::shared_ptr<BaseEvent>> events;

  AllKinds() {
    match["db_other_match_results"] = arrayOf({one("profile_id", "p-1")});
    hide["status"] = "hidden_or_low_quality";
    harFrame["image"] = imageBlob(frame);
    const Context box = box4(0.1, 0.1, 0.5, 0.5);
    events.push_back(std::make_shared<IdentificationEvent>(match, crop, frame, box, kT, "stream-1",
                                                           "human-1", "face-1", "obj-1", ""));
    events.push_back(std::make_shared<NonIdentificationEvent>(
        crop, frame, box, kT, "stream-1", "human-1", "face-1", "obj-1", "", Context()));
    events.push_back(std::make_shared<FaceHideControlEvent>(
        hide, crop, frame, box, kT, "stream-1", "human-1", "body-1", "human", "region-1", "Door"));
    events.push_back(std::make_shared<HAREvent>(harFrame, harRecord, box, kT, "fall", "stream-1",
                                                "human-1", "body-1", "body", "body-obj"));
    events.push_back(std::make_shared<LineCrossingEvent>(
        crossingData(), crop, frame, box, box4(0.1, 0.1, 0.4, 0.4), kT, "stream-1",
        std::vector<ExplicitProcessLink>{{"obj-proc", "car"}}, "region-1", "Door"));
    events.push_back(std::make_shared<RoiCrossingEvent>(
        crossingData(), crop, frame, box, box4(0.1, 0.1, 0.4, 0.4), kT, "stream-1",
        std::vector<ExplicitProcessLink>{{"obj-proc", "car"}}, "region-1", "Door"));
  }
};

TEST(EventsTest, EachKindHasExactlyItsMembers) {
  AllKinds all;
  const std::set<std::string> common = {"id",    "type",       "date",  "parents", "trigger_source",
                                        "image", "image_bbox", "source"};
  struct Expect {
    const char* type;
    bool object;
    const char* own;
  };
  const Expect kExpected[] = {
      {"identification", true, "identification_data"},
      {"non_identification", true, "non_identification_data"},
      {"face_hide_control", false, "face_hide_control_data"},
      {"har", true, "har_data"},
      {"crossing", false, "crossing_data"},
      {"roi", false, "roi_data"},
  };
  for (size_t i = 0; i < all.events.size(); ++i) {
    SCOPED_TRACE(kExpected[i].type);
    auto lock = all.events[i]->getLocker();
    const Context d = all.events[i]->contextualize();
    std::set<std::string> expected = common;
    if (kExpected[i].object) expected.insert("object");
    expected.insert(kExpected[i].own);
    EXPECT_EQ(keysOf(d), expected) << "no original_image without settings, no objectBbox";
    EXPECT_EQ(d.at("type").get<std::string>(), kExpected[i].type);
    EXPECT_EQ(d.at("source").get<std::string>(), "stream-1");
    EXPECT_EQ(d.at("date").get<std::string>(), "2023-11-14T22:13:20.123000+00:00");
  }
  const Context parents = all.events[0]->contextualize().at("parents");
  EXPECT_EQ(parents, arrayOf({Context{{"id", "human-1"}, {"type", "human"}},
                              Context{{"id", "face-1"}, {"type", "face"}}}));
  EXPECT_EQ(all.events[2]->contextualize().at("parents")[1],
            (Context{{"id", "body-1"}, {"type", "body"}}));
  EXPECT_EQ(all.events[4]->contextualize().at("parents"),
            arrayOf({Context{{"id", "obj-proc"}, {"type", "car"}}}));
  EXPECT_EQ(all.events[4]->contextualize().at("trigger_source"),
            (Context{{"id", "region-1"}, {"name", "Door"}}));
}

TEST(EventsTest, FreshIdsSameDateAndStableDocuments) {
  AllKinds a;
  AllKinds b;
  for (size_t i = 0; i < a.events.size(); ++i) {
    const Context first = a.events[i]->contextualize();
    EXPECT_NE(first.at("id"), b.events[i]->contextualize().at("id"));
    EXPECT_EQ(first.at("date"), b.events[i]->contextualize().at("date"));
    EXPECT_EQ(first.at("date"), a.events[i]->contextualize().at("date"));
  }
}

TEST(EventsTest, OriginalImageFollowsTheSwitch) {
  AllKinds all;
  auto settings = std::make_shared<Settings>();
  for (auto& event : all.events) event->contextualizeSettings = settings;
  for (auto& event : all.events) {
    const Context d = event->contextualize();
    ASSERT_TRUE(d.contains("original_image")) << event->type;
    const uchar* pixels =
        event->type == "har" ? __getOriginalImage(all.harFrame).data : all.frame.data;
    EXPECT_EQ(d.at("original_image").as<cv::Mat>().data, pixels) << "shares the pixels";
  }
  settings->enable_original_frame = false;
  for (auto& event : all.events) EXPECT_FALSE(event->contextualize().contains("original_image"));
  settings->enable_original_frame = true;
  for (auto& event : all.events) EXPECT_TRUE(event->contextualize().contains("original_image"));
}

TEST(EventsTest, OwnMembersTakenFromTheHandlersData) {
  AllKinds all;
  // Identification: the candidates moved out, the key left empty.
  EXPECT_EQ(all.events[0]->contextualize().at("identification_data"),
            arrayOf({one("profile_id", "p-1")}));
  ASSERT_TRUE(all.match.contains("db_other_match_results"));
  EXPECT_TRUE(all.match.at("db_other_match_results").empty());
  Context noResults;
  IdentificationEvent bare(noResults, all.crop, all.frame, Context(), kT, "s", "h", "f", "o", "");
  const Context bareDoc = bare.contextualize();
  EXPECT_TRUE(bareDoc.at("identification_data").isArray());
  EXPECT_EQ(bareDoc.at("identification_data").size(), 0u);
  EXPECT_EQ(bareDoc.at("trigger_source"), (Context{{"id", ""}, {"name", ""}}));

  const Context non = all.events[1]->contextualize();
  EXPECT_EQ(non.at("non_identification_data").at("object"), non.at("object"));
  EXPECT_EQ(non.at("object"), (Context{{"class", "human"}, {"id", "obj-1"}}));

  // Face hide control: only the keys present, moved out.
  EXPECT_EQ(all.events[2]->contextualize().at("face_hide_control_data"),
            one("status", "hidden_or_low_quality"));
  EXPECT_TRUE(all.hide.at("status").empty());
  Context nothing;
  FaceHideControlEvent none(nothing, all.crop, all.frame, Context(), kT, "s", "h", "b", "human",
                            "r", "n");
  EXPECT_FALSE(none.contextualize().contains("face_hide_control_data"));

  // Action: the object and the action name; an empty name leaves "action" out.
  const Context har = all.events[3]->contextualize();
  EXPECT_EQ(har.at("har_data"), (Context{{"object", Context{{"class", "body"}, {"id", "body-obj"}}},
                                         {"action", "fall"}}));
  EXPECT_EQ(har.at("trigger_source"), (Context{{"id", ""}, {"name", ""}}));
  HAREvent unnamed(all.harFrame, all.harRecord, box4(0, 0, 1, 1), kT, "", "s", "h", "b", "body",
                   "x");
  EXPECT_EQ(keysOf(unnamed.contextualize().at("har_data")), std::set<std::string>{"object"});
}

TEST(EventsTest, CrossingDataCases) {
  struct Case {
    const char* why;
    Context data;
    Context expected;  // empty: no member in the document
  };
  Context onlyDirection = one("direction", "in");
  Context emptyPolygon;
  emptyPolygon["polygon"] = std::vector<cv::Point_<float>>{};
  Context withEmptyPolygon;
  withEmptyPolygon["polygon"];
  Context full;
  full["direction"] = "in";
  full["polygon"] = arrayOf({Context{{"x", 0.5}, {"y", 0.25}}, Context{{"x", 1.0}, {"y", 0.0}}});
  full["uuid"] = "region-1";
  full["name"] = "Door";
  full["object"] = Context{{"class", "car"}, {"id", "car-1"}};
  const Case kCases[] = {
      {"only a direction", onlyDirection, onlyDirection},
      {"all members, polygon as points", crossingData(), full},
      {"nothing", Context(), Context()},
  };
  const cv::Mat m = positionPicture(4, 4);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    LineCrossingEvent line(Context(c.data), m, m, Context(), box4(0, 0, 1, 1), kT, "s", {}, "r",
                           "n");
    RoiCrossingEvent roi(Context(c.data), m, m, Context(), box4(0, 0, 1, 1), kT, "s", {}, "r", "n");
    const Context ld = line.contextualize();
    const Context rd = roi.contextualize();
    EXPECT_EQ(ld.contains("crossing_data"), !c.expected.empty());
    EXPECT_EQ(rd.contains("roi_data"), !c.expected.empty());
    if (!c.expected.empty()) {
      EXPECT_EQ(ld.at("crossing_data"), c.expected);
      EXPECT_EQ(rd.at("roi_data"), c.expected);
    }
    EXPECT_FALSE(ld.contains("object"));
    EXPECT_TRUE(ld.at("parents").empty()) << "ParentsBase from an empty vector";
    EXPECT_FALSE(ld.at("parents").isArray());
  }
  // An empty polygon vector: "polygon" present with the empty value.
  LineCrossingEvent line(std::move(emptyPolygon), m, m, Context(), box4(0, 0, 1, 1), kT, "s", {},
                         "r", "n");
  ASSERT_TRUE(line.crossingData.contains("polygon"));
  EXPECT_EQ(line.crossingData.at("polygon"), Context());
  EXPECT_THROW(
      LineCrossingEvent(one("polygon", 3), m, m, Context(), Context(), kT, "s", {}, "r", "n"),
      std::runtime_error);
}

TEST(EventsTest, ActionCropCases) {
  const cv::Mat frame = positionPicture(100, 80);
  const cv::Mat full = positionPicture(200, 160);
  struct Case {
    const char* why;
    Context box;
    bool fullFrame;
    cv::Rect expected;  // in the picture the crop comes from
  };
  const Case kCases[] = {
      {"corners in either order", box4(0.75, 0.5, 0.25, 0.25), false, {25, 20, 50, 20}},
      {"from full_frame_image when present", box4(0.75, 0.5, 0.25, 0.25), true, {50, 40, 100, 40}},
      {"clipped to the frame", box4(0.5, 0.5, 1.5, 1.25), false, {50, 40, 50, 40}},
      {"clipped at the negative side", box4(-0.5, -0.5, 0.25, 0.25), false, {0, 0, 25, 20}},
      {"wholly outside", box4(1.5, 1.5, 2.0, 2.0), false, {0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Context frameData;
    frameData["image"] = imageBlob(frame);
    if (c.fullFrame) frameData["full_frame_image"] = imageBlob(full);
    Context record;
    HAREvent event(frameData, record, c.box, kT, "fall", "s", "h", "b", "body", "x");
    const cv::Mat& source = c.fullFrame ? full : frame;
    ASSERT_EQ(event.image.cols, c.expected.width);
    ASSERT_EQ(event.image.rows, c.expected.height);
    if (!c.expected.empty()) {
      EXPECT_EQ(cv::norm(event.image, source(c.expected), cv::NORM_INF), 0.0);
      const cv::Mat blobPixels = __getOriginalImage(frameData);
      EXPECT_NE(event.image.data, blobPixels.data) << "a copy of its own";
    }
    EXPECT_EQ(event.originalImage.cols, source.cols);
    EXPECT_EQ(event.imageBbox, c.box);
  }
  Context frameData;
  frameData["image"] = imageBlob(frame);
  Context record;
  EXPECT_THROW(HAREvent(frameData, record, Context{0, 0, 1, 1}, kT, "a", "s", "h", "b", "c", "x"),
               std::runtime_error)
      << "box items must be doubles";
}

// Per document: its keys, and for each matrix member its form.
constexpr const char* kDecoder = R"PY(
import json, sys
import bson

data = open(sys.argv[1], "rb").read()
out = []
for d in bson.decode(data[1:])["documents"]:
    images = {}
    for k, v in d.items():
        if k.startswith("$"):
            images[k] = sorted(v.keys()) if isinstance(v, dict) else type(v).__name__
    out.append({"type": d["type"], "keys": sorted(d.keys()), "images": images,
                "date": d["date"], "parents": d["parents"]})
print(json.dumps(out))
)PY";

TEST(EventsTest, DocumentsThroughTheBsonWriter) {
  AllKinds all;
  auto settings = std::make_shared<Settings>();
  Context root;
  for (auto& event : all.events) {
    event->contextualizeSettings = settings;
    root["documents"].push_back(event->contextualize());
  }
  const std::vector<unsigned char> bytes =
      BSONSerializer::serialize(root, "IMAGE", ".png", "__force_no_compression", "", 100);
  const nlohmann::json documents =
      nlohmann::json::parse(process_testing::runBsonDecoder(kDecoder, bytes));
  ASSERT_EQ(documents.size(), 6u);
  for (const auto& d : documents) {
    SCOPED_TRACE(d.dump());
    EXPECT_EQ(d["date"], "2023-11-14T22:13:20.123000+00:00");
    EXPECT_EQ(d["images"].size(), 2u) << "image and original_image written as images";
    for (const auto& image : d["images"]) EXPECT_TRUE(image.is_array());
  }
  EXPECT_EQ(documents[0]["parents"][0]["type"], "human");
}

}  // namespace events_test

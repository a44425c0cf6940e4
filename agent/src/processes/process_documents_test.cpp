// Process documents as delivery and the trace writer take them: through the
// JSON writer, and through the BSON writer read back by an independent
// decoder (Python's bson module); and records documented on one thread while
// another updates them, both under the record's lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process_frames.h"
#include "processes/activity_processes.h"
#include "processes/tracked_processes.h"
#include "vud/data/bson_serializer.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"

namespace process_documents_test {

using process_testing::arrayOf;
using process_testing::Context;
using process_testing::positionPicture;
using process_testing::presenceRecord;
using process_testing::processFrame;
using vud::data::JSONSerializer;
using vud::data::context::v2::BSONSerializer;
using vud::data::processes::__ActionRecognitionProcess;
using vud::data::processes::BodyProcess;
using vud::data::processes::DataAdapter;
using vud::data::processes::ExternalProcess;
using vud::data::processes::JointProcess;
using vud::data::processes::ObjectProcess;
using vud::data::processes::Settings;
using vud::testing::runProgram;
using vud::testing::TempDir;

constexpr uint64_t kT0 = 1700000000000ULL;

// For every document: its id, "time_interval", "frame_interval", "bbox",
// whether every bbox number is finite, and the "$best_shot" matrix document
// with its blob in hex.
constexpr const char* kDecoder = R"PY(
import binascii, json, math, sys
import bson

data = open(sys.argv[1], "rb").read()
out = []
for d in bson.decode(data[1:])["documents"]:
    shot = d.get("$best_shot")
    if shot is not None:
        shot = {"format": shot["format"], "blob": binascii.hexlify(shot["blob"]).decode()}
    box = d.get("bbox")
    out.append({"id": d["id"], "time_interval": d["time_interval"],
                "frame_interval": d.get("frame_interval"), "bbox": box,
                "finite": box is None or all(isinstance(v, float) and math.isfinite(v) for v in box),
                "best_shot": shot})
print(json.dumps(out))
)PY";

struct Tree {
  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<BodyProcess> body = std::make_shared<BodyProcess>(counter, kT0);
  std::shared_ptr<JointProcess> joint = std::make_shared<JointProcess>(counter, kT0, "skeleton17");
  std::shared_ptr<ObjectProcess> object =
      std::make_shared<ObjectProcess>(counter, kT0, "stream-1", "Gate", "car");
  std::shared_ptr<ExternalProcess> external =
      std::make_shared<ExternalProcess>(counter, "ext-1", "stream-1");
  cv::Mat picture = positionPicture(64, 48);
  cv::Mat bodyArea = positionPicture(64, 48)(cv::Rect(8, 8, 6, 4)).clone();

  // A body with a picture, a stay, a crossing, an action and a skeleton; an
  // object whose latest frame came with a crop rectangle without area.
  Tree() {
    settings->anonymous_mode = false;
    settings->extra_verbose_processes_output = true;
    body->contextualizeSettings = settings;
    joint->contextualizeSettings = settings;
    object->contextualizeSettings = settings;
    joint->parent = body;
    body->joints["skeleton17"] = joint;
    body->actions["a"] = std::make_shared<__ActionRecognitionProcess>(body, "act-1", "wave", kT0);
    Context record;
    record["time_interval"] = Context{kT0, kT0 + 40};
    record["frame_time_interval"] = Context{uint64_t{1}, uint64_t{2}};
    record["finalized"] = false;
    body->actions["a"]->update(record, DataAdapter());

    Context o;
    o["confidence"] = 0.7;
    o["id"] = 5L;
    o["__cv_bbox"] = cv::Rect(8, 8, 6, 4);
    o["__cropped_area"] = bodyArea;
    o["bbox"] = Context{0.25, 0.25, 0.5, 0.5};
    o["_parent_bbox"] = Context{0.0, 0.0, 1.0, 1.0};
    o["presence"] = arrayOf({presenceRecord("stay-1", kT0, kT0 + 40, 1, 2, false, "r1"),
                             presenceRecord("cross-1", kT0, kT0 + 40, 1, 2, true, "t1", "in")});
    const Context frame = processFrame(kT0 + 40, 2, picture, arrayOf({o}));
    body->update(frame, DataAdapter());
    joint->update(frame, DataAdapter());
    object->update(frame, DataAdapter());
    Context noArea = processFrame(kT0 + 80, 3, picture, arrayOf({o}));
    noArea["camera_frame_data"]["crop_rect"] = cv::Rect(0, 0, 0, 0);
    object->update(noArea, DataAdapter());
  }

  Context documents() {
    Context all = body->contextualize();
    for (const Context& d : object->contextualize()) all.push_back(d);
    for (const Context& d : external->contextualize()) all.push_back(d);
    return all;
  }
};

std::vector<unsigned char> unhex(const std::string& text) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string iso(uint64_t ms) {
  vud::utils::timestamp::TimestampISOContainer t(ms);
  return t.toISO();
}

TEST(ProcessDocumentsTest, JsonWriterGivesTextsNumbersAndFiniteBoxes) {
  Tree tree;
  const nlohmann::json documents = nlohmann::json::parse(JSONSerializer::serialize(tree.documents()));
  ASSERT_EQ(documents.size(), 11u)
      << "body, stay, crossing, action, skeleton with its stay and crossing, object with its "
         "stay and crossing, external";
  const nlohmann::json& body = documents[0];
  EXPECT_EQ(body["time_interval"], nlohmann::json::array({iso(kT0), iso(kT0 + 40)}));
  EXPECT_EQ(body["frame_interval"], nlohmann::json::array({2, 2}));
  EXPECT_TRUE(body["frame_interval"][0].is_number_unsigned());
  EXPECT_FALSE(body.contains("best_shot")) << "the JSON form leaves pictures out";
  EXPECT_EQ(body["object"]["class"], "body");
  int boxes = 0;
  for (const auto& d : documents) {
    if (!d.contains("bbox")) continue;
    ++boxes;
    ASSERT_EQ(d["bbox"].size(), 4u) << d.dump();
    for (const auto& v : d["bbox"]) EXPECT_TRUE(v.is_number_float()) << d.dump();
  }
  EXPECT_EQ(boxes, 3) << "body, skeleton and object";
  EXPECT_FALSE(documents[7].contains("source_name")) << "not verbose";
  EXPECT_EQ(documents[7]["source"], "stream-1");
  EXPECT_EQ(documents[10]["object"]["source"], "stream-1");
}

// The first python3 in PATH with the bson module, else Debian's own.
std::string pythonWithBson(const TempDir& dir) {
  for (const std::string& candidate : {std::string("python3"), std::string("/usr/bin/python3")}) {
    try {
      if (runProgram({candidate, "-c", "import bson"}, dir.file("probe.log")) == 0) return candidate;
    } catch (const std::runtime_error&) {
      // not installed
    }
  }
  return {};
}

void writeFile(const std::string& path, const void* bytes, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes, size), static_cast<ssize_t>(size));
  ::close(fd);
}

TEST(ProcessDocumentsTest, BsonWriterOutputReadsBackInPython) {
  Tree tree;
  Context root;
  root["documents"] = tree.documents();
  const std::vector<unsigned char> bytes =
      BSONSerializer::serialize(root, "IMAGE", ".png", "__force_no_compression", "", 100);

  TempDir dir;
  const std::string python = pythonWithBson(dir);
  ASSERT_FALSE(python.empty()) << "no python3 with the bson module (python3-bson)";
  writeFile(dir.file("decode.py"), kDecoder, std::char_traits<char>::length(kDecoder));
  writeFile(dir.file("documents"), bytes.data(), bytes.size());
  const int status =
      runProgram({python, "-W", "ignore", dir.file("decode.py"), dir.file("documents")},
                 dir.file("decode.log"));
  std::ifstream in(dir.file("decode.log"));
  const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(status, 0) << printed;
  const nlohmann::json documents = nlohmann::json::parse(printed);
  ASSERT_EQ(documents.size(), 11u);

  for (const auto& d : documents) {
    SCOPED_TRACE(d["id"].get<std::string>());
    EXPECT_TRUE(d["finite"].get<bool>()) << d["bbox"].dump();
    ASSERT_EQ(d["time_interval"].size(), 2u);
    EXPECT_TRUE(d["time_interval"][0].is_string());
  }
  const auto& body = documents[0];
  EXPECT_EQ(body["time_interval"], nlohmann::json::array({iso(kT0), iso(kT0 + 40)}));
  EXPECT_EQ(body["frame_interval"], nlohmann::json::array({2, 2}));
  ASSERT_TRUE(body["best_shot"].is_object());
  EXPECT_EQ(body["best_shot"]["format"], "IMAGE");
  const cv::Mat shot = cv::imdecode(unhex(body["best_shot"]["blob"]), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(shot.size(), tree.bodyArea.size());
  EXPECT_EQ(cv::norm(shot, tree.bodyArea, cv::NORM_INF), 0.0) << "the picture is the crop";
  const auto& object = documents[7];
  EXPECT_EQ(object["id"], tree.object->process_uuid);
  const std::vector<double> kept = {8.0 / 64, 8.0 / 48, 14.0 / 64, 12.0 / 48};
  ASSERT_EQ(object["bbox"].size(), 4u) << "the box of the frame that could be normalised";
  for (size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(object["bbox"][i].get<double>(), kept[i]);
}

// Delivery documents records while their handler updates them; both hold
// the record's lock, and settings change without it.
TEST(ProcessDocumentsTest, DocumentingWhileUpdatingUnderTheLock) {
  constexpr int kFrames = 200;
  auto counter = std::make_shared<unsigned int>(0);
  auto settings = std::make_shared<Settings>();
  auto body = std::make_shared<BodyProcess>(counter, kT0);
  body->contextualizeSettings = settings;
  const cv::Mat picture = positionPicture(32, 24);
  // The pictures outlive both threads: OpenCV counts references outside
  // ThreadSanitizer's sight, so a picture freed by the thread that dropped
  // it last would read as a race with the other thread's last use.
  std::vector<cv::Mat> areas;
  for (int i = 0; i < kFrames; ++i) areas.emplace_back(4, 4, CV_8UC3, cv::Scalar(i % 256, 0, 0));

  std::thread handler([&] {
    for (int i = 0; i < kFrames; ++i) {
      Context o;
      o["confidence"] = 0.001 * i;
      o["id"] = 5L;
      o["__cv_bbox"] = cv::Rect(i % 16, 2, 8, 8);
      o["__cropped_area"] = areas[static_cast<size_t>(i)];
      o["presence"].push_back(presenceRecord("stay-" + std::to_string(i / 50), kT0, kT0 + i, i, i,
                                             i % 50 == 49, "r1"));
      const Context frame = processFrame(kT0 + i, static_cast<uint64_t>(i), picture, arrayOf({o}));
      settings->anonymous_mode = i % 2 == 0;
      settings->verbose_frame = i % 3 == 0;
      const auto lock = body->getLocker();
      body->update(frame, DataAdapter());
      if (i % 40 == 39) {
        body->actions[std::to_string(i)] =
            std::make_shared<__ActionRecognitionProcess>(body, "act-" + std::to_string(i), "wave",
                                                         kT0 + i);
      }
    }
    const auto lock = body->getLocker();
    body->tryFinalize(Context());
  });

  size_t documented = 0;
  bool finished = false;
  while (!finished) {
    Context documents;
    {
      const auto lock = body->getLocker();
      finished = body->finalized;
      documents = body->contextualize();
    }
    documented += documents.size();
    Context root;
    root["documents"] = std::move(documents);
    // Raw arrays: the pictures' pixels are read while the handler goes on
    // (the image encoder would add nothing of the records).
    JSONSerializer::serialize(root);
    BSONSerializer::serialize(root, "NDARRAY", ".png", "", "", 100);
  }
  handler.join();
  EXPECT_TRUE(finished);
  EXPECT_GT(documented, 0u);
  EXPECT_EQ(body->contextualize().size(), 1u + 4u + 5u) << "body, 4 stays, 5 actions";
}

}  // namespace process_documents_test

// lantrix_enrol on workspaces laid out with the test engine root and the real
// face networks, the enrolled persons loaded by the store and by the lantrix
// program, and the face clip the face road's camera plays.
#include <gtest/gtest.h>

#include <boost/interprocess/sync/file_lock.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "agent_road_rig.h"
#include "configuration_path.h"
#include "database/database_fabrica.h"
#include "database/database_vud.h"
#include "deze/service.h"
#include "face_engine_workspace.h"
#include "face_road_rig.h"
#include "lantrix_program.h"
#include "vud/data/json_serializer.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/child_process.h"
#include "vud/testing/loopback.h"
#include "vud/testing/oversized_pictures.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"
#include "vud/utils/base64.h"

namespace enrol_faces_test {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;
using TemplateHandle = deze::light_shared_ptr<deze::Template>;

constexpr const char* kCapturerFile = "common_capturer_uld_mesh.xml";
constexpr const char* kRecognizerFile = "method9v300_recognizer.xml";
constexpr int kStillFrames = 20;
// The face matcher's default operating point.
constexpr double kMatcherFar = 0.01;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class EnrolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faces = vud::testing::testEnvironment("VUD_FACE_MODELS");
    const std::string root = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT");
    if (!fs::exists(root + "/share/facerec/METHOD9v300/part1.enc") ||
        !fs::exists(faces + "/face_swapped.jpg")) {
      GTEST_SKIP() << "no real face network: run scripts/setup.sh";
    }
    confDir = face_engine_workspace::layOut(workspace.path());
  }
  void TearDown() override { vud::modules::model_keys::clear(); }

  // The engine of the workspace in this process, as the tool makes it.
  void openEngine() {
    const std::string root = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT");
    vud::modules::model_keys::loadFile(confDir + "keys.json");
    service = deze::RorurudAreravo::createService(root + "/lib/rozurezrec.so", confDir);
    recognizer = service->createRecognizer(deze::Config(kRecognizerFile), true, true, false);
  }
  // The faces of a still picture shown as a clip to a fresh tracker, which
  // reports a face once it has followed it for a few frames.
  std::vector<deze::light_shared_ptr<deze::RawSample>> stillFaces(const cv::Mat& picture) {
    capturer = service->createCapturer(deze::Config(kCapturerFile));
    const deze::RawImage image(picture.cols, picture.rows, deze::IRawImage::FORMAT_BGR,
                               picture.data);
    for (int frame = 0; frame < kStillFrames; ++frame) {
      auto samples = capturer->capture(image);
      if (!samples.empty()) return samples;
    }
    return {};
  }
  TemplateHandle templateOf(const cv::Mat& picture) {
    const auto samples = stillFaces(picture);
    if (samples.size() != 1) throw std::runtime_error("not one face");
    return recognizer->processing(*samples[0]);
  }
  TemplateHandle parsed(const std::string& base64) const {
    std::istringstream bytes(vud::utils::base64_decode_strict(base64.data(), base64.size()));
    return recognizer->loadTemplate(bytes);
  }
  double distance(const TemplateHandle& a, const TemplateHandle& b) const {
    return recognizer->verifyMatch(*a, *b).distance;
  }
  std::string photo(const char* name) const { return faces + "/" + name; }

  // Runs the tool with `args`; its two outputs apart.
  Outcome enrol(const std::vector<std::string>& args) const {
    const std::string out = scratch.file("out" + std::to_string(++runs));
    const std::string err = out + ".err";
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$ERR\"",
                                     vud::testing::testEnvironment("LANTRIX_ENROL")};
    argv.insert(argv.end(), args.begin(), args.end());
    ::setenv("ERR", err.c_str(), 1);
    Outcome outcome;
    outcome.code = vud::testing::runProgram(argv, out);
    outcome.out = readAll(out);
    outcome.err = readAll(err);
    return outcome;
  }

  vud::testing::TempDir workspace;
  vud::testing::TempDir scratch;
  mutable int runs = 0;
  std::string faces;
  std::string confDir;
  deze::light_shared_ptr<deze::RorurudAreravo> service;
  deze::light_shared_ptr<deze::Capturer> capturer;
  deze::light_shared_ptr<deze::Recognizer> recognizer;
};

TEST_F(EnrolTest, TheCommittedCapturerFileBuildsTheTrackerCapturerThatFindsOneFace) {
  openEngine();
  const cv::Mat astronaut = cv::imread(photo("astronaut.png"), cv::IMREAD_COLOR);
  const auto samples = stillFaces(astronaut);
  ASSERT_EQ(samples.size(), 1u);
  // Her head is in the upper middle of the photograph.
  const auto box = samples[0]->getRectangle();
  EXPECT_GT(box.x, 120);
  EXPECT_LT(box.x + box.width, 330);
  EXPECT_LT(box.y + box.height, 230);
}

TEST_F(EnrolTest, ACropsTemplateMatchesThePhotoAndNotAnotherPerson) {
  openEngine();
  const Outcome crop = enrol({"--workspace", workspace.path(), "--template", photo("astronaut.png"),
                              "--scale", "0.8", "--rotate", "6", "--gamma", "1.3"});
  ASSERT_EQ(crop.code, 0) << crop.err;
  ASSERT_EQ(crop.out.back(), '\n');
  const TemplateHandle printed = parsed(crop.out.substr(0, crop.out.size() - 1));
  const double threshold = recognizer->getROCCurvePointByFAR(kMatcherFar).distance;
  const double same =
      distance(printed, templateOf(cv::imread(photo("astronaut.png"), cv::IMREAD_COLOR)));
  const double other =
      distance(printed, templateOf(cv::imread(photo("grace_hopper.jpg"), cv::IMREAD_COLOR)));
  std::cout << "crop to her photograph " << same << ", to Grace Hopper's " << other
            << ", threshold " << threshold << "\n";
  EXPECT_LT(same, threshold);
  EXPECT_GT(other, threshold);
}

// The agent's start-up load over what the tool wrote, with the settings of
// the workspace's synchronisation node.
Context loadedDatabase(const std::string& workspace,
                       std::shared_ptr<DatabaseVUD::ServiceContainer> service,
                       std::shared_ptr<DatabaseVUD>* store) {
  auto paths = std::make_shared<ConfigurationPath>(workspace);
  paths->setDatabasePaths("VUD");
  const Context settings = vud::data::JSONSerializer::deserialize(R"({
      "host": "", "token": "", "sync_database_timeout": 60, "try_sync_database_timeout": 30,
      "VUD_dictionary": {"template_lite": "face"},
      "VUD_method_version": {"last_template_version": "template9v300"}})");
  auto factory = std::make_shared<DatabaseFabrica>(paths, settings, nullptr);
  factory->makeDatabase(settings, std::move(service));
  *store = factory->getDatabase();
  (*store)->setDatabase((*store)->getDatabaseDirectory());
  const auto database = (*store)->getDatabaseVector();
  std::lock_guard<std::mutex> lock(*accessDatabaseMutex(*database));
  return Context(*database);
}

TEST_F(EnrolTest, EnrolledPersonsLoadWithTheirNamesAndProfilesAndAreNotEnrolledTwice) {
  // An agent's workspace whose synchronisation node (no platform) names the
  // method and the template files' names over the kind's defaults.
  const fs::path ws = workspace.path();
  const int port = vud::testing::freeLoopbackPort();
  const auto write = [&](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  write(ws / "modules_settings" / "DatabaseSyncHandler.json",
        R"({"VUD_dictionary": {"template_lite": "template"},
            "VUD_method_version": {"last_template_version": "template9v300mask"}})");
  for (const char* folder : {"config", "config.default"}) {
    write(ws / folder / "static_configuration.json", R"({"frontend": {"http_server_port": )" +
                                                         std::to_string(port) +
                                                         R"(}, "preview": {"draw_flag": "no"}})");
    write(ws / folder / "run_params.json", R"({"run_params": "VUD"})");
    write(ws / folder / "log_params.json", R"({"sev_level": "TRACE", "auto_flush": "yes"})");
    write(ws / folder / "zazad_system.json",
          R"({"pipelines": [{"internal_name": "DatabaseSyncHandler", "id": "db", "host": "",
              "sync_database_timeout": 60, "try_sync_database_timeout": 60,
              "VUD_dictionary": {"template_lite": "face"},
              "VUD_method_version": {"last_template_version": "template9v300"}}],
              "relations": {}})");
  }
  const auto enrolling = [&](const std::string& line) {
    std::vector<std::string> args = {"--workspace", workspace.path(), "--enrol"};
    std::istringstream words(line);
    for (std::string word; words >> word;) args.push_back(word);
    return args;
  };
  const auto astronaut =
      enrolling("--person-id 1 --profile p-astronaut --scale 0.8 --rotate 6 --gamma 1.3");
  auto args = astronaut;
  args.insert(args.end(), {"--name", "Eileen Collins", photo("astronaut.png")});
  const Outcome first = enrol(args);
  ASSERT_EQ(first.code, 0) << first.err;
  args = enrolling("--person-id 2 --profile p-hopper --mirror --scale 0.85");
  args.insert(args.end(), {"--name", "Grace Hopper", photo("grace_hopper.jpg")});
  const Outcome second = enrol(args);
  ASSERT_EQ(second.code, 0) << second.err;

  openEngine();
  auto container = std::make_shared<DatabaseVUD::ServiceContainer>();
  container->store(service);
  std::shared_ptr<DatabaseVUD> store;
  const Context loaded = loadedDatabase(workspace.path(), container, &store);
  std::map<std::string, std::string> names;
  for (const Context& entry : loaded.at("data")) {
    if (entry.empty()) continue;
    names[entry.at("person_matched_data").at("profile_uuid").get<std::string>()] =
        entry.at("person_meta_data").at("name").get<std::string>();
  }
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"p-astronaut", "Eileen Collins"},
                                                       {"p-hopper", "Grace Hopper"}}));
  const auto& raw = loaded.at("raw").as<DatabaseVUD::TemplateList>();
  ASSERT_EQ(raw.size(), 2u);
  // Each stored template is her own photograph's, below the matcher's
  // threshold, and the stranger is neither of them.
  const double threshold = recognizer->getROCCurvePointByFAR(kMatcherFar).distance;
  const TemplateHandle stranger =
      templateOf(cv::imread(photo("face_swapped.jpg"), cv::IMREAD_COLOR));
  for (const auto& [profile, picture, person] : {std::tuple("p-astronaut", "astronaut.png", "1"),
                                                 std::tuple("p-hopper", "grace_hopper.jpg", "2")}) {
    const uint64_t id = store->getMatchedResult(profile, 0).personId;
    EXPECT_EQ(store->getPersonUuid(id), person);
    const TemplateHandle own = templateOf(cv::imread(photo(picture), cv::IMREAD_COLOR));
    EXPECT_LT(distance(raw.at(id), own), threshold) << profile;
    EXPECT_GT(distance(raw.at(id), stranger), threshold) << profile;
  }

  // A person id or a profile already there is refused, and nothing changes.
  const std::string map = readAll(workspace.path() + "/database/VUD/.mapping_table");
  args = astronaut;
  args.insert(args.end(), {"--name", "Someone", photo("astronaut.png")});
  Outcome again = enrol(args);
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("the profile p-astronaut is already"), std::string::npos) << again.err;
  args = enrolling("--person-id 1 --profile p-new");
  args.insert(args.end(), {"--name", "Someone", photo("astronaut.png")});
  again = enrol(args);
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("the person id 1 is already"), std::string::npos) << again.err;
  EXPECT_EQ(readAll(workspace.path() + "/database/VUD/.mapping_table"), map);

  // The agent loads both at its start.
  store.reset();
  agent::testing::LantrixProcess agent(scratch.path(), ws);
  ASSERT_TRUE(agent_road_rig::eventually([&] {
    return agent_road_rig::databaseState(port) == DatabaseVUD::kStatusPersons;
  })) << agent.output();
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  EXPECT_NE(agent_road_rig::readTree((ws / "log").string()).find("database read size: 2"),
            std::string::npos);
}

TEST_F(EnrolTest, RefusalsSayWhyAndExitNonZero) {
  vud::testing::TempDir bare;
  const std::string grey = scratch.file("grey.png");
  cv::imwrite(grey, cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)));
  const std::string notPicture = scratch.file("notes.png");
  std::ofstream(notPicture) << "not a picture";
  // Pictures whose headers promise gigabytes are refused before decoding.
  auto written = [&](const char* name, const std::vector<unsigned char>& bytes) {
    const std::string path = scratch.file(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  const std::string bombJpeg = written("bomb.jpg", vud::testing::oversizedJpeg());
  const std::string bombPng = written("bomb.png", vud::testing::oversizedPng());
  const std::string cutJpeg = written("cut.jpg", vud::testing::cutJpeg());
  // And those whose decoding would take far longer or far more than their
  // sides promise.
  const std::string manyScans = written("scans.jpg", vud::testing::manyScansJpeg(64, 48, 300));
  const std::string tileBomb =
      written("tile.tif", vud::testing::tiledTiff(16, 16, 16384, 16384, false));
  const std::string tooLarge = " pixels, above the bound of 67108864 pixels";
  const std::string ws = workspace.path();
  const std::string astronaut = photo("astronaut.png");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--workspace", ws, "--template", grey}, 1, "no face found in the photo"},
      {{"--workspace", ws, "--template", notPicture}, 1, "cannot read the photo"},
      {{"--workspace", ws, "--template", bombJpeg},
       1,
       "cannot read the photo " + bombJpeg + ": the header gives a JPEG picture of 32768 x 32768" +
           tooLarge},
      {{"--workspace", ws, "--template", bombPng},
       1,
       "cannot read the photo " + bombPng + ": the header gives a PNG picture of 32768 x 32768" +
           tooLarge},
      {{"--workspace", ws, "--template", cutJpeg},
       1,
       "cannot read the photo " + cutJpeg +
           ": the data of the JPEG picture of 64 x 48 pixels ends before its end-of-image marker"},
      {{"--workspace", ws, "--template", manyScans},
       1,
       "cannot read the photo " + manyScans +
           ": the JPEG picture of 64 x 48 pixels has 300 scans, more than the 100 any encoder "
           "writes"},
      {{"--workspace", ws, "--template", tileBomb},
       1,
       "cannot read the photo " + tileBomb +
           ": the TIFF picture of 16 x 16 pixels has tiles of 16384 x 16384 pixels, above both "
           "the picture and 1048576 pixels"},
      {{"--workspace", ws, "--template", scratch.file("absent.jpg")}, 1, "no such file"},
      {{"--workspace", bare.path(), "--template", astronaut}, 1, "has no engine files"},
      {{"--workspace", scratch.file("nowhere"), "--template", astronaut}, 1, "no workspace folder"},
      {{"--workspace", ws, "--template", astronaut, "--scale", "0"}, 2, "--scale takes a number"},
      {{"--workspace", ws, "--template", astronaut, "--rotate", "6deg"}, 2, "--rotate takes"},
      {{"--workspace", ws, "--template", astronaut, "--gamma", "nan"}, 2, "--gamma takes"},
      {{"--workspace", ws, "--template", astronaut, "--frames", "3"}, 2, "unknown option"},
      {{"--workspace", ws, "--enrol", "--person-id", "x1", "--profile", "p", "--name", "N",
        astronaut},
       2,
       "--person-id takes a decimal number"},
      {{"--workspace", ws, "--enrol", "--person-id", "1", "--profile", "p q", "--name", "N",
        astronaut},
       2,
       "--profile takes"},
      {{"--workspace", ws, "--enrol", "--person-id", "1", "--profile", "p", "--name", "",
        astronaut},
       2,
       "--name takes"},
      {{"--workspace", ws, "--enrol", "--template", astronaut}, 2, "either --template"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = enrol(c.args);
    EXPECT_EQ(outcome.code, c.code) << c.args.back() << ": " << outcome.err;
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    EXPECT_TRUE(outcome.out.empty()) << outcome.out;
  }
  EXPECT_FALSE(fs::exists(bare.path() + "/database"));

  // The agent holds the workspace's lock while it runs.
  const std::string lockFile = ws + "/.D0UZ.mutex";
  std::ofstream(lockFile).close();
  boost::interprocess::file_lock agent(lockFile.c_str());
  ASSERT_TRUE(agent.try_lock());
  const Outcome busy = enrol({"--workspace", ws, "--enrol", "--person-id", "1", "--profile", "p",
                              "--name", "N", astronaut});
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.err.find("an agent is running"), std::string::npos) << busy.err;
  EXPECT_FALSE(fs::exists(ws + "/database/VUD/.mapping_table"));
}

// Every regular file below `folder` with its bytes; none without the folder.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), folder).string()] = readAll(entry.path());
  }
  return files;
}

// The tool's least face box side, in pixels.
constexpr int kLeastFace = 48;

// Photos composed of the clip's photographs: the tool refuses, with nothing
// written, like-sized faces and a face under its least size; it enrols a
// face clearly the largest and one just above that size, and the agent
// identifies both on the face clip (one run).
TEST_F(EnrolTest, AmbiguousOrTooSmallFacesAreRefusedAndTheOthersIdentifiedByTheAgent) {
  openEngine();
  const cv::Mat astronaut = cv::imread(photo("astronaut.png"), cv::IMREAD_COLOR);
  const cv::Mat hopper = cv::imread(photo("grace_hopper.jpg"), cv::IMREAD_COLOR);
  // The photograph shrunk until its face box is `side` pixels wide.
  const auto faceOf = [&](const cv::Mat& picture, double side) {
    const auto samples = stillFaces(picture);
    if (samples.size() != 1) throw std::runtime_error("not one face");
    const double scale = side / samples[0]->getRectangle().width;
    cv::Mat shrunk;
    cv::resize(picture, shrunk, cv::Size(), scale, scale, cv::INTER_AREA);
    return shrunk;
  };
  const auto sideBySide = [](const cv::Mat& left, const cv::Mat& right) {
    cv::Mat both(std::max(left.rows, right.rows), left.cols + right.cols, CV_8UC3,
                 cv::Scalar(128, 128, 128));
    left.copyTo(both(cv::Rect(0, 0, left.cols, left.rows)));
    right.copyTo(both(cv::Rect(left.cols, 0, right.cols, right.rows)));
    return both;
  };
  const auto saved = [&](const char* name, const cv::Mat& picture) {
    const std::string path = scratch.file(name);
    cv::imwrite(path, picture);
    return path;
  };

  vud::testing::TempDir road;
  const std::string ws = road.path() + "/ws";
  const std::string clip = road.file("faces.mp4");
  face_road_rig::makeClip(clip);
  face_road_rig::Options options;
  options.clips = {clip};
  options.platformDelivery = options.webhookDelivery = options.mqttDelivery = false;
  face_road_rig::writeWorkspace(ws, options);

  // The astronaut's face box is 111 pixels wide in her photograph.
  const std::string pair = saved("pair.png", sideBySide(astronaut, faceOf(hopper, 120)));
  const std::string small = saved("small.png", faceOf(hopper, kLeastFace * 0.85));
  struct Case {
    const char* why;
    std::string photo;
    const char* profile;  // and the name's person
    const char* name;
    std::string says;  // of a refusal; empty for an enrolment
  };
  const std::vector<Case> cases = {
      {"whose face the name is the tool cannot tell", pair, "p-pair", "Eileen Collins",
       "found 2 faces in the photo " + pair + ", 2 of them of like size"},
      {"too small to be identified", small, "p-small", "Grace Hopper",
       "pixels; a recognisable template takes at least 48 x 48"},
      {"the astronaut beside Grace Hopper at half her width",
       saved("clear.png", sideBySide(astronaut, faceOf(hopper, 60))), "p-astronaut",
       "Eileen Collins", ""},
      {"just above the least size", saved("least.png", faceOf(hopper, kLeastFace * 1.15)),
       "p-hopper", "Grace Hopper", ""},
  };
  int person = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto before = filesBelow(ws + "/database");
    const Outcome outcome =
        enrol({"--workspace", ws, "--enrol", "--person-id", std::to_string(++person), "--profile",
               c.profile, "--name", c.name, c.photo});
    if (c.says.empty()) {
      EXPECT_EQ(outcome.code, 0) << outcome.err;
      EXPECT_NE(outcome.err.find(std::string("enrolled ") + c.name), std::string::npos)
          << outcome.err;
    } else {
      EXPECT_EQ(outcome.code, 1) << outcome.err;
      EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
      EXPECT_TRUE(filesBelow(ws + "/database") == before) << "the database changed";
    }
  }

  // Each enrolled person identified as themselves, and nobody else named.
  agent::testing::LantrixProcess agent(road.path(), ws);
  const auto named = [&] {
    static const std::regex kIdentified(R"(identified as '([^']*)' \(([^)]*)\))");
    std::set<std::string> found;
    const std::string log = agent_road_rig::readTree(ws + "/log");
    for (std::sregex_iterator it(log.begin(), log.end(), kIdentified), end; it != end; ++it) {
      found.insert((*it)[1].str() + " (" + (*it)[2].str() + ")");
    }
    return found;
  };
  const std::set<std::string> both = {"Eileen Collins (p-astronaut)", "Grace Hopper (p-hopper)"};
  EXPECT_TRUE(agent_road_rig::eventually(
      [&] { return named() == both || !agent.running(); },
      std::chrono::seconds(2 * face_road_rig::kClipSeconds) + agent::testing::kProgramPatience));
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  EXPECT_EQ(named(), both) << agent_road_rig::readTree(ws + "/log");
}

// The road's worker makes templates only of faces within its angle limits.
// Over the clip, every capture inside them is near its person's enrolment.
// On some frames the finest detector level (the frame doubled) also boxes
// one eye of Grace Hopper; the mesh fit on such a box is turned by 25-30
// degrees and its template is far from hers. On frame 81 that box outscores
// her whole face, so it is the only capture: the limits must leave it out.
// The worker's larger min_size keeps that level off; this capturer, the
// enrolment's, still runs it, so the limits are the second guard shown.
TEST_F(EnrolTest, TheWorkersAngleLimitsKeepOnlyCapturesNearTheirPersonsEnrolment) {
  openEngine();
  const cv::FileStorage worker(confDir + "video_worker_fdatracker_uld_mesh.xml",
                               cv::FileStorage::READ);
  ASSERT_TRUE(worker.isOpened());
  const auto within = [&](float angle, const std::string& which) {
    return angle >= static_cast<double>(worker["recognition_" + which + "_min_threshold"]) &&
           angle <= static_cast<double>(worker["recognition_" + which + "_max_threshold"]);
  };
  const std::string clip = scratch.file("faces.mp4");
  face_road_rig::makeClip(clip);
  cv::VideoCapture video(clip);
  std::vector<cv::Mat> frames;
  for (cv::Mat frame; video.read(frame);) frames.push_back(frame.clone());
  ASSERT_EQ(frames.size(), static_cast<size_t>(face_road_rig::kClipFrames));

  const double threshold = recognizer->getROCCurvePointByFAR(kMatcherFar).distance;
  constexpr int kMisaligned = 81;
  bool misalignedSeen = false;
  for (const auto& [who, segment] :
       {std::pair(face_road_rig::kEnrolledAstronaut, face_road_rig::kAstronaut),
        std::pair(face_road_rig::kEnrolledHopper, face_road_rig::kHopper)}) {
    std::istringstream record(face_road_rig::enrolmentTemplate(workspace.path(), who));
    const TemplateHandle enrolled = recognizer->loadTemplate(record);
    int judged = 0;
    // Every sixth frame from the fourth, frame 81 among them: 7 of each
    // segment.
    for (int f = static_cast<int>(segment.begin) * face_road_rig::kClipFps + 3;
         f < static_cast<int>(segment.end) * face_road_rig::kClipFps; f += 6) {
      for (const auto& sample : stillFaces(frames[f])) {
        const auto angles = sample->getAngles();
        const bool inside = within(angles.yaw, "yaw") && within(angles.pitch, "pitch");
        const double d = distance(enrolled, recognizer->processing(*sample));
        SCOPED_TRACE(std::string(who.profile) + " frame " + std::to_string(f) + ": yaw " +
                     std::to_string(angles.yaw) + ", pitch " + std::to_string(angles.pitch) +
                     ", distance " + std::to_string(d));
        if (f == kMisaligned) {
          misalignedSeen = true;
          EXPECT_FALSE(inside);
          EXPECT_GT(d, threshold);
        } else if (inside) {
          ++judged;
          EXPECT_LT(d, threshold);
        }
      }
    }
    EXPECT_GE(judged, 6) << who.profile;
  }
  EXPECT_TRUE(misalignedSeen);
}

// Whether the frame is the clip's plain mid-grey.
bool grey(const cv::Mat& frame) {
  cv::Scalar mean;
  cv::Scalar deviation;
  cv::meanStdDev(frame, mean, deviation);
  for (int c = 0; c < 3; ++c) {
    if (std::abs(mean[c] - 128) > 4 || deviation[c] > 3) return false;
  }
  return true;
}

// The clip at `path`, made at `fps`: its frame count and size, and frames
// that show what the segment times and head boxes say.
void expectThreeHeadsBetweenGreyGaps(const std::string& path, int fps) {
  cv::VideoCapture clip(path);
  ASSERT_TRUE(clip.isOpened());
  std::vector<cv::Mat> frames;
  for (cv::Mat frame; clip.read(frame);) frames.push_back(frame.clone());
  ASSERT_EQ(frames.size(), static_cast<size_t>(face_road_rig::kClipSeconds * fps));
  EXPECT_EQ(frames[0].cols, face_road_rig::kClipWidth);
  EXPECT_EQ(frames[0].rows, face_road_rig::kClipHeight);
  const auto at = [&](double seconds) {
    return frames.at(static_cast<size_t>(std::lround(seconds * fps)));
  };
  for (const auto& gap : {face_road_rig::kGreyAfterAstronaut, face_road_rig::kGreyAfterHopper,
                          face_road_rig::kGreyAfterStranger}) {
    EXPECT_TRUE(grey(at(gap.begin + 0.5))) << gap.begin;
    EXPECT_FALSE(face_road_rig::headBox(gap.begin + 0.5));
  }
  for (const auto& person :
       {face_road_rig::kAstronaut, face_road_rig::kHopper, face_road_rig::kStranger}) {
    const double t = person.begin + 2;
    const auto box = face_road_rig::headBox(t);
    ASSERT_TRUE(box) << t;
    const cv::Mat frame = at(t);
    // The picture fills its box; the frame round it is grey.
    EXPECT_FALSE(
        grey(frame(cv::Rect(box->x + 10, box->y + 10, box->width - 20, box->height - 20))));
    EXPECT_TRUE(grey(frame(cv::Rect(0, 0, frame.cols, box->y - 2))));
    EXPECT_TRUE(grey(frame(cv::Rect(0, 0, box->x - 2, frame.rows))));
    EXPECT_TRUE(grey(frame(
        cv::Rect(box->x + box->width + 2, 0, frame.cols - box->x - box->width - 2, frame.rows))));
  }
}

// The clip at its default rate and at the bench's 25 fps: the same 18 s.
TEST(FaceClip, EighteenSecondsOfThreeHeadsBetweenGreyGaps) {
  for (const int fps : {face_road_rig::kClipFps, 25}) {
    SCOPED_TRACE(fps);
    vud::testing::TempDir dir;
    const std::string path = dir.file("faces.mp4");
    face_road_rig::makeClip(path, 0, fps);
    expectThreeHeadsBetweenGreyGaps(path, fps);
  }
}

TEST(FaceClip, TheScriptRefusesARateOutOfRange) {
  vud::testing::TempDir dir;
  const char* source = std::getenv("VUD_SOURCE_DIR");
  const std::string script =
      std::string(source != nullptr ? source : ".") + "/scripts/make_face_clip.sh";
  for (const char* fps : {"0", "121", "2.5", "ten", ""}) {
    EXPECT_EQ(vud::testing::runProgram({"/bin/bash", script, "--fps", fps, dir.file("x.mp4")}), 2)
        << fps;
  }
  EXPECT_FALSE(fs::exists(dir.file("x.mp4")));
}

// The workspace's recogniser file rewritten in OpenCV's YAML form (its list
// in flow style), under the same name, makes the template of its XML form.
TEST_F(EnrolTest, TheRecognizerFileInYamlMakesTheTemplateOfItsXmlForm) {
  openEngine();
  const std::vector<std::string> args = {"--workspace", workspace.path(), "--template",
                                         photo("astronaut.png")};
  const Outcome from_xml = enrol(args);
  ASSERT_EQ(from_xml.code, 0) << from_xml.err;

  const std::string file = confDir + kRecognizerFile;
  std::string yaml;
  {
    const cv::FileStorage xml(file, cv::FileStorage::READ);
    ASSERT_TRUE(xml.isOpened());
    cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    for (const cv::FileNode& entry : xml.root()) {
      if (entry.isSeq()) {
        out.startWriteStruct(entry.name(), cv::FileNode::SEQ | cv::FileNode::FLOW);
        for (const cv::FileNode& value : entry) out.write("", static_cast<double>(value));
        out.endWriteStruct();
      } else if (entry.isInt()) {
        out.write(entry.name(), static_cast<int>(entry));
      } else {
        out.write(entry.name(), entry.string());
      }
    }
    yaml = out.releaseAndGetString();
  }
  ASSERT_EQ(yaml.rfind("%YAML:1.0\n", 0), 0u) << yaml;
  fs::remove(file);
  std::ofstream(file) << yaml;
  const Outcome from_yaml = enrol(args);
  ASSERT_EQ(from_yaml.code, 0) << from_yaml.err;

  // Parsed by the recogniser of the XML form: the same method.
  const TemplateHandle a = parsed(from_xml.out.substr(0, from_xml.out.size() - 1));
  const TemplateHandle b = parsed(from_yaml.out.substr(0, from_yaml.out.size() - 1));
  const double threshold = recognizer->getROCCurvePointByFAR(kMatcherFar).distance;
  std::cout << "templates of the two forms " << distance(a, b) << " apart, threshold " << threshold
            << (from_xml.out == from_yaml.out ? ", the same bytes" : "") << "\n";
  EXPECT_LT(distance(a, b), threshold / 20);
}

}  // namespace enrol_faces_test

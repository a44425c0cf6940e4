// lantrix_enrol: face templates and local enrolment from photographs, with
// the engine of a workspace laid out for the agent.
//
//   lantrix_enrol --workspace W --template PHOTO [image options]
//     prints the Base64 template record of the photo's face (what a
//     platform's ADD event carries as "binaryData");
//   lantrix_enrol --workspace W --enrol --person-id N --profile P --name NAME
//                 PHOTO [image options]
//     adds that person to the workspace's face database through the
//     database's own ADD path, identifier map included, so that the agent
//     loads the person at its next start.
//
// Image options, applied in this order: --mirror (left to right),
// --scale S (0.1 to 4), --rotate DEG (counter-clockwise, -180 to 180, the
// picture grown so that nothing is cut), --gamma G (0.1 to 10; above 1
// darkens).
//
// Faces are found by the workspace's conf/facerec/common_capturer_uld_mesh.xml
// (the video worker's tracker, detector and landmarks, so templates made here
// and on a camera are aligned alike); templates are made by the recogniser of
// the method the workspace's database synchronisation node names
// (template9v300 when none does).
//
// The photo's face is its only one, or its largest when every other face
// has less than half its area; a face box under 48 pixels a side is
// refused: its template is too far from the person's on a camera.
//
// Exit codes: 0 done, 1 failed (no face, like-sized faces, a face too small,
// unreadable photo, no engine files, a person already enrolled, the agent
// running on the workspace), 2 usage.
#include <boost/interprocess/sync/file_lock.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "agent_helpers.h"
#include "configuration_path.h"
#include "database/database_fabrica.h"
#include "database/database_vud.h"
#include "database/uuid_mapper.h"
#include "deze/service.h"
#include "logger.h"
#include "vud/data/json_serializer.h"
#include "vud/data/zelkit_utils.h"
#include "vud/modules/model_keys.h"
#include "vud/utils/base64.h"
#include "vud/utils/picture_header.h"

namespace {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;

constexpr const char* kCapturerFile = "common_capturer_uld_mesh.xml";
constexpr const char* kSyncKind = "DatabaseSyncHandler";
constexpr int kStillFrames = 20;
constexpr int kSettleFrames = 3;
// A second face with at least this share of the largest face's area makes
// the photo ambiguous.
constexpr double kLikeSizedArea = 0.5;
// The least side, in pixels of the photo as prepared, of a face box whose
// template is still identified (measured on the engine's networks).
constexpr int kLeastFace = 48;

// The database settings of a workspace whose synchronisation node says
// nothing more: no platform, templates of the method the agent ships.
constexpr const char* kSyncDefaults = R"({
  "host": "", "token": "", "ca_file": "", "disable_ssl_verification": false,
  "use_system_proxy": "yes", "proxy": "", "no_proxy_for_server": "yes",
  "sync_database_timeout": 60, "try_sync_database_timeout": 30,
  "desired_score": 0, "desired_far": 0, "desired_frr": 0, "anonymous_mode": true,
  "VUD_dictionary": {"template_lite": "template"},
  "VUD_method_version": {"last_template_version": "template9v300"}})";

constexpr const char* kUsage =
    "usage: lantrix_enrol --workspace W --template PHOTO [image options]\n"
    "       lantrix_enrol --workspace W --enrol --person-id N --profile P --name NAME PHOTO\n"
    "                     [image options]\n"
    "image options: --mirror --scale S --rotate DEG --gamma G\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string workspace;
  std::string photo;
  bool enrol = false;
  std::string personId;
  std::string profile;
  std::string name;
  double scale = 1;
  double rotate = 0;
  double gamma = 1;
  bool mirror = false;
};

double number(const std::string& option, const std::string& text, double low, double high) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < low ||
      value > high) {
    std::ostringstream message;
    message << option << " takes a number from " << low << " to " << high << ", not \"" << text
            << "\"";
    throw UsageError(message.str());
  }
  return value;
}

bool hasControlCharacter(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

Options parse(int argc, char** argv) {
  Options o;
  std::string templatePhoto;
  bool templateMode = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      const auto equals = arg.find('=');
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
        arg.resize(equals);
        inlineValue = true;
      }
    }
    const auto takeValue = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    const auto noValue = [&] {
      if (inlineValue) throw UsageError(arg + " takes no value");
    };
    if (arg == "--workspace") {
      o.workspace = takeValue();
    } else if (arg == "--template") {
      templateMode = true;
      templatePhoto = takeValue();
    } else if (arg == "--enrol") {
      noValue();
      o.enrol = true;
    } else if (arg == "--person-id") {
      o.personId = takeValue();
    } else if (arg == "--profile") {
      o.profile = takeValue();
    } else if (arg == "--name") {
      o.name = takeValue();
    } else if (arg == "--scale") {
      o.scale = number(arg, takeValue(), 0.1, 4);
    } else if (arg == "--rotate") {
      o.rotate = number(arg, takeValue(), -180, 180);
    } else if (arg == "--gamma") {
      o.gamma = number(arg, takeValue(), 0.1, 10);
    } else if (arg == "--mirror") {
      noValue();
      o.mirror = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
      throw UsageError("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (o.workspace.empty()) throw UsageError("--workspace is required");
  if (templateMode == o.enrol) throw UsageError("give either --template PHOTO or --enrol");
  if (templateMode) {
    if (!positional.empty()) throw UsageError("unexpected argument " + positional.front());
    if (!o.personId.empty() || !o.profile.empty() || !o.name.empty()) {
      throw UsageError("--person-id, --profile and --name belong to --enrol");
    }
    o.photo = templatePhoto;
    if (o.photo.empty()) throw UsageError("--template needs a photo");
    return o;
  }
  if (positional.size() != 1) throw UsageError("--enrol takes exactly one photo");
  o.photo = positional.front();
  // The platform's person ids are decimal numbers.
  if (o.personId.empty() || o.personId.size() > 18 ||
      o.personId.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError("--person-id takes a decimal number, not \"" + o.personId + "\"");
  }
  if (!vud_db_utils::UuidMapper::isFitText(o.profile) ||
      o.profile == vud_db_utils::UuidMapper::kFreeSlot) {
    throw UsageError("--profile takes 1 to 128 bytes without white space or control characters");
  }
  if (o.name.empty() || hasControlCharacter(o.name)) {
    throw UsageError("--name takes a non-empty text without control characters");
  }
  return o;
}

Context readJsonFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return vud::data::JSONSerializer::deserialize(text.str());
  } catch (const std::exception& e) {
    throw std::runtime_error(path.string() + " is no valid JSON: " + e.what());
  }
}

// The settings the agent's synchronisation node would run with on this
// workspace: its entry of the pipeline over the kind's defaults document
// over ours.
Context syncSettings(const fs::path& workspace) {
  Context settings = vud::data::JSONSerializer::deserialize(kSyncDefaults);
  const fs::path defaults = workspace / "modules_settings" / (std::string(kSyncKind) + ".json");
  if (fs::exists(defaults)) {
    settings = vud::data::mergeSettingsContext(readJsonFile(defaults), settings);
  }
  const fs::path declaration = workspace / "config" / "zazad_system.json";
  if (!fs::exists(declaration)) return settings;
  const Context pipeline = readJsonFile(declaration);
  const Context* nodes = pipeline.isObject() ? pipeline.findMember("pipelines") : nullptr;
  if (nodes == nullptr || !nodes->isArray()) return settings;
  for (const Context& node : *nodes) {
    if (!node.isObject()) continue;
    const Context* kind = node.findMember("internal_name");
    if (kind != nullptr && kind->is<std::string>() && kind->get<std::string>() == kSyncKind) {
      return vud::data::mergeSettingsContext(node, settings);
    }
  }
  return settings;
}

std::string recognizerFile(const Context& settings) {
  const Context* version = settings.findMember("VUD_method_version");
  const Context* name = version != nullptr && version->isObject()
                            ? version->findMember("last_template_version")
                            : nullptr;
  if (name == nullptr || !name->is<std::string>()) {
    throw std::runtime_error("the database settings name no template version");
  }
  const std::string file = templateNameToMethodRecognizerFilename(name->get<std::string>());
  // Joined to the configuration folder: a name must stay inside it.
  if (file.find('/') != std::string::npos || file.rfind('.', 0) == 0) {
    throw std::runtime_error("unfit recogniser file name \"" + file + "\"");
  }
  return file;
}

cv::Mat readPhoto(const std::string& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    throw std::runtime_error("cannot read the photo " + path + ": no such file");
  }
  // The header is judged before anything is decoded: a decoder allocates
  // what the header states and passes over the picture once per scan, and a
  // few hundred bytes can state gigabytes or hundreds of passes.
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read the photo " + path);
  const vud::utils::PictureVerdict verdict =
      vud::utils::judgePicture(vud::utils::readPictureHeader(bytes.data(), bytes.size()));
  if (!verdict.reason.empty()) {
    throw std::runtime_error("cannot read the photo " + path + ": " + verdict.reason);
  }
  cv::Mat photo;
  if (verdict.refusal == vud::utils::PictureRefusal::kNone) {
    photo = cv::imdecode(bytes, cv::IMREAD_COLOR);
  }
  if (photo.empty()) {
    throw std::runtime_error("cannot read the photo " + path + ": not a picture OpenCV decodes");
  }
  return photo;
}

cv::Mat prepared(cv::Mat picture, const Options& o) {
  if (o.mirror) cv::flip(picture, picture, 1);
  if (o.scale != 1) {
    cv::resize(picture, picture, cv::Size(), o.scale, o.scale,
               o.scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  }
  if (o.rotate != 0) {
    const cv::Point2f centre(picture.cols / 2.0f, picture.rows / 2.0f);
    cv::Mat turn = cv::getRotationMatrix2D(centre, o.rotate, 1.0);
    const cv::Rect2f bounds =
        cv::RotatedRect(centre, cv::Size2f(picture.size()), static_cast<float>(o.rotate))
            .boundingRect2f();
    turn.at<double>(0, 2) += bounds.width / 2.0 - centre.x;
    turn.at<double>(1, 2) += bounds.height / 2.0 - centre.y;
    cv::warpAffine(picture, picture, turn, cv::Size(cvRound(bounds.width), cvRound(bounds.height)),
                   cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  }
  if (o.gamma != 1) {
    cv::Mat table(1, 256, CV_8U);
    for (int i = 0; i < 256; ++i) {
      table.at<unsigned char>(i) =
          cv::saturate_cast<unsigned char>(255.0 * std::pow(i / 255.0, o.gamma));
    }
    cv::LUT(picture, table, picture);
  }
  return picture;
}

// The engine of the workspace: its service, capturer and recogniser.
class Engine {
 public:
  Engine(const fs::path& workspace, const std::string& program, const std::string& recognizerName) {
    const fs::path conf = workspace / "conf" / "facerec";
    for (const fs::path& needed :
         {conf / kCapturerFile, conf / recognizerName, workspace / "share"}) {
      std::error_code error;
      if (!fs::exists(needed, error)) {
        throw std::runtime_error("the workspace " + workspace.string() + " has no engine files: " +
                                 needed.string() + " is missing (lay the engine files out first)");
      }
    }
    // As the agent's recognition-service node does, before the service.
    if (fs::exists(conf / "keys.json")) vud::modules::model_keys::loadFile(conf / "keys.json");
    // The engine loads its runtime from the library path's folder, lib/
    // beside the program, as the agent's does.
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) self = fs::absolute(program);
    const std::string library = (self.parent_path() / "lib" / "rozurezrec.so").string();
    service = deze::RorurudAreravo::createService(library, conf.string() + "/");
    capturer = service->createCapturer(deze::Config(kCapturerFile));
    recognizer = service->createRecognizer(deze::Config(recognizerName), true, false, false);
  }

  // The saved template of the picture's one face, or of its largest when
  // every other face is clearly smaller.
  std::string templateOf(const cv::Mat& picture, const std::string& photo) const {
    // The tracker reports a face once it has followed it for a few frames:
    // the photo is shown to it as a short still clip, a few frames past the
    // first report so that a face reported a frame later is counted too.
    const deze::RawImage image(picture.cols, picture.rows, deze::IRawImage::FORMAT_BGR,
                               picture.data);
    std::vector<deze::light_shared_ptr<deze::RawSample>> samples;
    for (int frame = 0, settling = kSettleFrames; frame < kStillFrames && settling > 0; ++frame) {
      auto found = capturer->capture(image);
      if (found.size() > samples.size()) samples = std::move(found);
      if (!samples.empty()) --settling;
    }
    if (samples.empty()) throw std::runtime_error("no face found in the photo " + photo);
    const auto areaOf = [](const deze::RawSample& sample) {
      const auto box = sample.getRectangle();
      return static_cast<double>(box.width) * box.height;
    };
    std::sort(samples.begin(), samples.end(),
              [&](const auto& a, const auto& b) { return areaOf(*a) > areaOf(*b); });
    // Smaller faces give templates too far from the same person's on a
    // camera to be identified. Judged before the rivals: the detector's
    // false finds in a shrunk photo are this small too, and a largest face
    // this small is refused whatever they are.
    const auto box = samples[0]->getRectangle();
    if (std::min(box.width, box.height) < kLeastFace) {
      std::ostringstream message;
      message << "the face in the photo " << photo << " is " << box.width << " x " << box.height
              << " pixels; a recognisable template takes at least " << kLeastFace << " x "
              << kLeastFace << ": use a larger photo (or --scale)";
      throw std::runtime_error(message.str());
    }
    // Which of like-sized faces is the person's, the tool cannot tell.
    size_t alike = 1;
    while (alike < samples.size() &&
           areaOf(*samples[alike]) >= kLikeSizedArea * areaOf(*samples[0])) {
      ++alike;
    }
    if (alike > 1) {
      std::ostringstream message;
      message << "found " << samples.size() << " faces in the photo " << photo << ", " << alike
              << " of them of like size (at least half the largest's area): crop the photo to "
                 "the person's face";
      throw std::runtime_error(message.str());
    }
    std::ostringstream bytes;
    recognizer->processing(*samples[0])->save(bytes);
    return bytes.str();
  }

  deze::light_shared_ptr<deze::RorurudAreravo> service;

 private:
  deze::light_shared_ptr<deze::Capturer> capturer;
  deze::light_shared_ptr<deze::Recognizer> recognizer;
};

std::string base64(const std::string& bytes) {
  return vud::utils::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size(), false);
}

// The workspace's face database kind, as the agent reads it.
std::string databaseKind(const ConfigurationPath& paths) {
  if (!fs::exists(paths.runParamsFile)) return "VUD";
  const Context runParams = readJsonFile(paths.runParamsFile);
  return runParams.isObject() ? std::string(runParams.get_as("run_params", "VUD"))
                              : std::string("VUD");
}

void enrol(const Options& o, Engine& engine, const std::string& templateBytes,
           const Context& settings) {
  auto paths = std::make_shared<ConfigurationPath>(o.workspace);
  paths->setDatabasePaths(databaseKind(*paths));
  if (paths->databaseKind != "VUD") {
    throw std::runtime_error("the workspace's face database is of the kind \"" +
                             paths->databaseKind + "\"; only \"VUD\" can be enrolled into");
  }
  auto logger = std::make_shared<Logger>(paths->logParamsFile, paths->logDir);
  auto service = std::make_shared<DatabaseVUD::ServiceContainer>();
  service->store(engine.service);
  DatabaseFabrica factory(paths, settings, logger);
  factory.makeDatabase(settings, service);
  const std::shared_ptr<DatabaseVUD> store = factory.getDatabase();
  const std::shared_ptr<vud_db_utils::UuidMapper> map = factory.getUuidMapper();

  uint64_t held = 0;
  vud_db_utils::UuidMapper::ProfileData record;
  if (map->findRecord(o.profile, &held, &record)) {
    throw std::runtime_error("the profile " + o.profile + " is already in the face database");
  }
  for (uint64_t id = 0; id < map->length(); ++id) {
    if (map->getUuid(id) == vud_db_utils::UuidMapper::kFreeSlot) continue;
    std::string person;
    try {
      person = store->getPersonUuid(id);
    } catch (const std::exception&) {
      continue;
    }
    if (person == o.personId) {
      throw std::runtime_error("the person id " + o.personId +
                               " is already in the face database (profile " + map->getUuid(id) +
                               ")");
    }
  }

  const nlohmann::json event = {{"type", "ADD"},
                                {"profileId", o.profile},
                                {"personId", o.personId},
                                {"profileGroups", nlohmann::json::array()},
                                {"template",
                                 {{"id", "enrolled-" + o.personId},
                                  {"type", "face"},
                                  {"binaryData", base64(templateBytes)}}}};
  Context add = vud::data::JSONSerializer::deserialize(event.dump());
  Context meta;
  meta["name"] = o.name;
  if (!store->addPerson(o.profile, add, meta)) {
    throw std::runtime_error(std::string("the face database did not take the person (") +
                             (store->lastEventFailure() == DatabaseVUD::EventFailure::local
                                  ? "a write failed"
                                  : "the event was refused") +
                             "): see the log in " + paths->logDir);
  }
  // As a synchronisation run ends: the map lists the person, or nothing of
  // the person stays.
  if (!map->saveMapping()) {
    const std::string folder = store->getDatabasePersonPath(map->getId(o.profile));
    store->dropPerson(o.profile);
    // No saved map ever named the person: the folder goes at once.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    throw std::runtime_error("the identifier map could not be written to " + map->tablePath());
  }
  std::cerr << "enrolled " << o.name << " as person " << o.personId << ", profile " << o.profile
            << ", database id " << map->getId(o.profile) << "\n";
}

int run(int argc, char** argv) {
  Options o;
  try {
    o = parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "lantrix_enrol: " << e.what() << "\n" << kUsage;
    return 2;
  }
  try {
    const fs::path workspace(o.workspace);
    if (!fs::is_directory(workspace)) {
      throw std::runtime_error("no workspace folder " + o.workspace);
    }
    // One writer of the database at a time: the agent holds this lock while
    // it runs.
    std::unique_ptr<boost::interprocess::file_lock> lock;
    if (o.enrol) {
      const fs::path lockPath = workspace / ".D0UZ.mutex";
      if (!fs::exists(lockPath)) std::ofstream(lockPath).close();
      lock = std::make_unique<boost::interprocess::file_lock>(lockPath.c_str());
      if (!lock->try_lock()) {
        throw std::runtime_error("an agent is running on the workspace " + o.workspace +
                                 ": stop it before enrolling");
      }
    }
    const cv::Mat picture = prepared(readPhoto(o.photo), o);
    const Context settings = syncSettings(workspace);
    Engine engine(workspace, argv[0], recognizerFile(settings));
    const std::string bytes = engine.templateOf(picture, o.photo);
    if (!o.enrol) {
      std::cout << base64(bytes) << std::endl;
      return 0;
    }
    enrol(o, engine, bytes, settings);
    return 0;
  } catch (const deze::Error& e) {
    std::cerr << "lantrix_enrol: the engine failed: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "lantrix_enrol: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }

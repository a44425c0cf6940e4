/*
 * Sets up two nodes that work in sequence: one runs a VitModule over the frame's image to produce
 * features, the other runs a UadNoRpn block on a "feature_map" against a set of templates on disk.
 * Each node's settings handler derives a configuration and builds its processing block from it,
 * and its task handler does nothing while there is no block. For the second node the configuration
 * comes from findTemplateSet, which checks the folder, its description and the files this names,
 * and gives back either a configuration or a report of the first thing refused.
 */
#include "nodes/template_detection_nodes.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/log/trivial.hpp>
#include <opencv2/core/mat.hpp>

#include "queue/internal_task_package_handler.h"
#include "vud/data/blob_data.h"
#include "vud/data/context_utils.h"
#include "vud/data/json_serializer.h"
#include "vud/modules/detection/uad_no_rpn.h"
#include "vud/modules/detection/vit_module.h"

namespace template_detection {

namespace fs = std::filesystem;
namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
using Helper = GenericHandlerConstructor::AccessHelper;
using BlockFactory = GenericHandlerConstructor::ProcessingBlockConstructor;

// ---------------------------------------------------------------------------
// Feature-map node

Context vitConfiguration(const Context& settings) {
  const std::string zoo = settings.get_as("modelzoo_path", "");
  const std::string name = settings.at("model_name").get_as<std::string>();
  const bool useCuda = settings.get_as<bool>("use_cuda", false);
  const bool useLegacy = settings.get_as<bool>("use_legacy", false);

  Context config;
  // The two are joined as they are: "model_name" may carry its own slash.
  config["model_path"] = zoo + name;
  // The integer type is spelled out because a Context value keeps the type it was stored with, and
  // reading it as another type can fail.
  config["model_version"] = int64_t{1};
  config["use_cuda"] = useCuda;
  config["use_legacy"] = useLegacy;
  // The node runs on the accelerator whatever the settings ask for.
  config["backend"] = std::string("Sophgo");
  config["key_len"] = int64_t{0};
  config["use_tensorrt"] = settings.get_as<bool>("use_tensorrt", false);
  return config;
}

namespace {

void extractFeatures(Queue::Task& task, Helper& helper) {
  std::shared_ptr<vud::modules::ProcessingBlock>& block = helper.getProcessingBlock();
  // Without a block the task keeps its original image and goes on without features.
  if (!block) return;
  const cv::Mat pixels = task.at("image").as<vud::data::ImageBlobData>();
  // Built apart and then moved in: the header reads the blob it replaces.
  Context copied;
  vud::data::cvMatToBsm(copied, pixels, true);
  task["image"] = std::move(copied);
  // Set before the block runs, as the block receives its input and options through the task
  // itself.
  task["convert_color"] = true;
  (*block)(task);
}

// ---------------------------------------------------------------------------
// Template detection node

// One component naming something inside a folder, never the folder itself,
// its parent or a path of its own.
bool plainName(const std::string& name) {
  // "set1" and "a..b" pass; "a/b" and ".." do not. The NUL check matters because a std::string can
  // hold text after a NUL that the file system would never see, so the name checked and the name
  // opened would differ.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Uses the error_code overload, so a missing or unreadable path is simply not a directory and
// nothing is thrown.
bool isDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::status(path, error));
}

// status() follows links, so a link to a regular file counts as one. Where it leads is a separate
// question, answered by resolvesInside().
bool isRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::status(path, error));
}

// Whether `file`, links resolved, lies below the resolved `folder`.
bool resolvesInside(const fs::path& folder, const fs::path& file) {
  std::error_code error;
  // canonical() resolves every link and needs the path to exist, so a path that cannot be resolved
  // counts as outside.
  const fs::path base = fs::canonical(folder, error);
  if (error) return false;
  const fs::path target = fs::canonical(file, error);
  if (error) return false;
  auto t = target.begin();
  // Compared component by component, not as text: "/t/set10/x" begins with the characters of
  // "/t/set1" but is not inside it.
  for (auto b = base.begin(); b != base.end(); ++b, ++t) {
    if (t == target.end() || *t != *b) return false;
  }
  // Something must remain after the folder's own components, so the folder does not count as lying
  // inside itself.
  return t != target.end();
}

// Fills in the report only; `found` becomes true nowhere but at the end of findTemplateSet.
TemplateSet refusal(std::string text) {
  TemplateSet set;
  set.report = std::move(text);
  return set;
}

std::string leadsOut(const std::string& what, const std::string& path, const std::string& dir) {
  return "refused " + what + " \"" + path + "\": it leads out of the template set directory \"" +
         dir + "\"";
}

// Opened in binary mode so the JSON parser gets the bytes unchanged. A file that cannot be opened
// is thrown as an exception, not returned as a refusal.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the template set description " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The checks run from the outside in, and each step relies on the one before: folder name,
// description file, then the files the description names. With "uad_templates_path" of "/t" and
// "templates_name" of "cats" everything must resolve below "/t/cats".
TemplateSet findTemplateSet(const Context& settings) {
  const std::string root = settings.get_as("uad_templates_path", "");
  const std::string name = settings.get_as("templates_name", "");
  const std::string dir = root + "/" + name;
  const auto threshold = settings.get_as<float>("similarity_threshold", 0.6F);
  const double minArea = settings.get_as<double>("filter_min_area", 20.0);

  // --- The set's folder: one name inside a configured folder.
  if (root.empty()) {
    return refusal("refused template set directory \"" + dir +
                   "\": \"uad_templates_path\" is empty");
  }
  if (!plainName(name)) {
    return refusal("refused template set directory \"" + dir +
                   "\": \"templates_name\" must name one folder (not empty, no \"/\", not "
                   "\".\" or \"..\")");
  }

  // --- The description: the first regular ".json" file of the listing.
  fs::path description;
  if (isDirectory(dir)) {
    std::error_code error;
    // The order of a directory listing is unspecified, so the choice is certain only when the
    // folder holds a single ".json" file. An error while listing ends the loop, and a missing
    // folder skips it; with nothing picked, both end in the "file not found" report below.
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
      const fs::path& entry = it->path();
      if (entry.extension() == ".json" && isRegularFile(entry)) {
        description = entry;
        break;
      }
    }
  }
  if (description.empty()) return refusal("file not found: " + dir + "/*.json");
  const std::string descriptionPath = dir + "/" + description.filename().string();
  // The entry may itself be a link, so being listed in the folder does not prove that its content
  // lies there.
  if (!resolvesInside(dir, descriptionPath))
    return refusal(leadsOut("description file", descriptionPath, dir));

  const Context text = vud::data::JSONSerializer::deserialize(readText(descriptionPath));
  const std::string prompts = text.get_as("prompts", "");
  const std::string labels = text.get_as("labels", "");
  // A description that is not an object has no members to look up; it then ends up with an empty
  // "provided_classes".
  const Context* classes = text.isObject() ? text.findMember("classes_names") : nullptr;

  // --- The two files it names, plain names inside the folder.
  Context config;
  const std::pair<const char*, const std::string*> files[] = {{"prompts", &prompts},
                                                              {"labels", &labels}};
  for (const auto& [key, value] : files) {
    const std::string path = dir + "/" + *value;
    // An empty value skips this refusal on purpose of the message: its path is "/t/cats/", a
    // folder, so the next check reports it as a file not found.
    if (!value->empty() && !plainName(*value)) {
      return refusal("refused \"" + std::string(key) + "\" file \"" + path + "\" of " +
                     descriptionPath + ": not a plain file name");
    }
    if (!isRegularFile(path)) return refusal("file not found: " + path);
    if (!resolvesInside(dir, path)) return refusal(leadsOut(std::string(key) + " file", path, dir));
    // The file that was checked, not whatever the name may lead to later.
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    // Resolving again can fail even after the checks above, for instance when the file is removed
    // in between.
    if (error) return refusal("file not found: " + path);
    config[key] = resolved.string();
  }
  config["provided_classes"] = classes != nullptr ? *classes : Context();
  config["similarity_threshold"] = threshold;
  config["filter_min_area"] = minArea;

  TemplateSet set;
  set.found = true;
  set.configuration = std::move(config);
  return set;
}

namespace {

Queue::Task errorTask(const std::string& text) {
  Queue::Task error;
  error.type = QueueBaseTypes::SystemTypes::ERROR_EVENT;
  error["error"]["msg"] = text;
  return error;
}

void templateSettings(const Context& settings, std::shared_ptr<Queue>& /*queue*/, Helper& helper,
                      BlockFactory& makeBlock) {
  TemplateSet set = findTemplateSet(settings);
  // A refused set is both logged and sent as an error task, and this fetch builds no block.
  if (!set.found) {
    helper.log(set.report, boost::log::trivial::error);
    helper.resendTask(errorTask(set.report));
    return;
  }
  makeBlock(set.configuration);
}

void detectTemplates(Queue::Task& task, Helper& helper) {
  std::shared_ptr<vud::modules::ProcessingBlock>& block = helper.getProcessingBlock();
  if (!block || task.empty()) return;
  // A task without a feature map is left as it is, since the block has nothing to match the
  // templates against.
  if (task.contains("feature_map")) (*block)(task);
}

}  // namespace

}  // namespace template_detection

GenericHandlerConstructor getUadVitNodeConstructor() {
  namespace t = template_detection;
  GenericHandlerConstructor node = GenericHandlerConstructor::make<vud::modules::VitModule>(
      "", QueueBaseTypes::ContentType(), QueueBaseTypes::ContentType(), true);
  // The block is built from the derived configuration, not from the raw settings, so the fixed
  // entries such as the backend always apply.
  node.addSettingsFetchHandler([](const t::Context& settings, std::shared_ptr<Queue>&,
                                  GenericHandlerConstructor::AccessHelper&,
                                  GenericHandlerConstructor::ProcessingBlockConstructor& makeBlock) {
        makeBlock(t::vitConfiguration(settings));
      })
      .addInputOutputHandler("uadVit_inout", t::content::FRAME,
                             t::content::FRAME | t::content::FEATURES, t::extractFeatures, {}, true)
      .addTaskPackageHandler("uadVit_inout", TaskUpdater_ITPH::makeDistinctStreamUpdater());
  return node;
}

// Its link takes FEATURES as input, which the feature-map node adds to its output, so this node
// belongs after that one. The link name is given twice, for the task handler and for the package
// handler, and the two must stay the same.
GenericHandlerConstructor getUadNoRpnDetectionNodeConstructor() {
  namespace t = template_detection;
  GenericHandlerConstructor node = GenericHandlerConstructor::make<vud::modules::UadNoRpn>(
      "", QueueBaseTypes::ContentType(), QueueBaseTypes::ContentType(), true);
  node.addSettingsFetchHandler(t::templateSettings)
      .addInputOutputHandler("uadNoRpnDetection_inout", t::content::FRAME | t::content::FEATURES,
                             (t::content::FRAME | t::content::DETECTION) | t::content::FEATURES,
                             t::detectTemplates, {}, true)
      .addTaskPackageHandler("uadNoRpnDetection_inout",
                             TaskUpdater_ITPH::makeDistinctStreamUpdater());
  return node;
}

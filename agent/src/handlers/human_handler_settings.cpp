#include "handlers/human_handler_settings.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace process_handlers {

using Context = vud::data::context::v2::Context;

namespace {

// Runs `read`, turning its failure into one that names the key.
template <typename Read>
auto readKey(const std::string& key, Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception& e) {
    throw std::runtime_error("unreadable setting '" + key + "': " + e.what());
  }
}

std::optional<bool> flag(const Context& settings, const std::string& key, const std::string& path) {
  const Context* value = settings.findMember(key);
  if (value == nullptr) return std::nullopt;
  return readKey(path, [&] { return value->get_as<bool>(); });
}

std::set<std::string> textList(const Context& parent, const std::string& key,
                               const std::string& path) {
  return readKey(path, [&] {
    const Context& list = parent.at(key);
    if (!list.empty() && !list.isArray()) throw std::runtime_error("not a list");
    std::set<std::string> texts;
    for (const Context& item : list) texts.insert(item.as<std::string>());
    return texts;
  });
}

HideControlSettings readHideControl(const Context& faceEvents) {
  const std::string base = "face_events/face_hide_control";
  const Context& control =
      readKey(base, [&]() -> const Context& { return faceEvents.at("face_hide_control"); });
  HideControlSettings read;
  const bool enable =
      readKey(base + "/enable", [&] { return control.get_as<bool>("enable", false); });
  read.profileGroups = textList(control, "target_profile_groups", base + "/target_profile_groups");
  read.regionIds = textList(control, "target_region_ids", base + "/target_region_ids");
  const bool forceNoGroupCheck = readKey(base + "/force_no_profile_group_check", [&] {
    return control.at("force_no_profile_group_check").as<bool>();
  });
  read.enabled =
      enable && !read.regionIds.empty() && (forceNoGroupCheck || !read.profileGroups.empty());
  read.checkGroups = !forceNoGroupCheck;
  return read;
}

}  // namespace

HumanHandlerSettings readHumanHandlerSettings(const Context& settings) {
  HumanHandlerSettings read;
  if (const Context* stream = settings.findMember("stream_uuid")) {
    read.streamUuid = readKey("stream_uuid", [&] { return stream->get<std::string>(); });
  }
  read.sendTemplates = flag(settings, "send_templates", "send_templates");
  read.anonymousMode = flag(settings, "anonymous_mode", "anonymous_mode");
  read.extraVerbose =
      flag(settings, "extra_verbose_processes_output", "extra_verbose_processes_output");
  read.numericIds =
      flag(settings, "numeric_ids_allowed_in_processes", "numeric_ids_allowed_in_processes");

  if (const Context* faceEvents = settings.findMember("face_events")) {
    read.hideControl = readHideControl(*faceEvents);
  }

  if (const Context* events = settings.findMember("events")) {
    read.originalFrame = flag(*events, "enable_original_frame", "events/enable_original_frame");
    const Context& roiCrossing =
        readKey("events/region_events/roi_crossing",
                [&]() -> const Context& { return events->at("region_events").at("roi_crossing"); });
    if (const Context* timeout = roiCrossing.findMember("confident_in_timeout")) {
      read.roiConfidentInTimeout = readKey("events/region_events/roi_crossing/confident_in_timeout",
                                           [&] { return timeout->get_as<uint64_t>(); });
    }
    if (const Context* actions = events->findMember("har_events")) {
      // An empty object simply lists no action.
      if (!actions->empty()) {
        readKey("events/har_events", [&] {
          if (!actions->isObject()) throw std::runtime_error("not an object");
          return 0;
        });
        for (const auto& [action, entry] : actions->items()) {
          read.harConfidentTimeouts[action] = readKey(
              "events/har_events/" + action + "/confident_timeout",
              [&, &entry = entry] { return entry.get_as<uint64_t>("confident_timeout", 0); });
        }
      }
    }
  }
  return read;
}

}  // namespace process_handlers

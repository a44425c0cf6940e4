// The settings document of a human process handler node, read whole before
// any of it is applied.
//
//   {"stream_uuid": "cam1", "send_templates": true, "anonymous_mode": true,
//    "extra_verbose_processes_output": false,
//    "numeric_ids_allowed_in_processes": false,
//    "face_events": {"face_hide_control": {"enable": false,
//        "target_profile_groups": [], "target_region_ids": [],
//        "force_no_profile_group_check": false}},
//    "events": {"enable_original_frame": true,
//        "region_events": {"roi_crossing": {"confident_in_timeout": 1000}},
//        "har_events": {"wave": {"confident_timeout": 1500}}}}
//
// Every key is optional; an absent one keeps the handler's current value.
// Under a present "face_events", "face_hide_control" and its three lists and
// "force_no_profile_group_check" are required; under a present "events",
// "region_events"/"roi_crossing" is. Numbers are converted where a number
// or a flag is asked for, except "force_no_profile_group_check", which must
// be a boolean, and the list elements, which must be strings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "vud/data/context.h"

namespace process_handlers {

struct HideControlSettings {
  // "enable", off when no region is listed, and off when the groups are
  // checked but none is listed.
  bool enabled = false;
  // Not "force_no_profile_group_check".
  bool checkGroups = false;
  std::set<std::string> profileGroups;
  std::set<std::string> regionIds;
};

struct HumanHandlerSettings {
  std::optional<std::string> streamUuid;
  std::optional<bool> sendTemplates;
  std::optional<bool> anonymousMode;
  std::optional<bool> extraVerbose;
  std::optional<bool> numericIds;
  std::optional<HideControlSettings> hideControl;
  std::optional<bool> originalFrame;
  std::optional<uint64_t> roiConfidentInTimeout;
  // Action name -> "confident_timeout" (0 when absent); merged into the
  // handler's table, whose other entries stay.
  std::map<std::string, uint64_t> harConfidentTimeouts;
};

// Reads the node's merged settings. Throws std::runtime_error naming the
// key ("unreadable setting 'events/region_events': ...") for a required key
// that is missing or a value of the wrong type; nothing is read partially.
HumanHandlerSettings readHumanHandlerSettings(const vud::data::context::v2::Context& settings);

}  // namespace process_handlers

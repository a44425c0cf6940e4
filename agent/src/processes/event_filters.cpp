/*
 * Decides for each event whether it passes, with six filters that each keep their settings and
 * memory in an Impl of their own. setup copies what a filter needs out of the settings, so it
 * comes before checkEvent; without it the field defaults apply. The enable, direction and size
 * filters compare an event with those values and remember nothing, while the action and region
 * filters remember times through the shared passCooldown. The same-person filter remembers ended
 * processes handed in by addHumanProcess and matches their ids against an event's object. Asking a
 * remembering filter can change its later answers.
 */
#include "processes/event_filters.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

using vud::data::context::v2::Context;
using vud::data::events::BaseEvent;
using vud::data::events::HAREvent;
using vud::data::events::LineCrossingEvent;
using vud::data::events::RoiCrossingEvent;
using vud::data::processes::HumanProcess;

namespace event_filters_detail {

// A cooldown check that cannot wrap: an event older than the stored time is
// judged by how far it lies before it, and the stored time never moves back.
bool passCooldown(std::map<std::string, uint64_t>& lastTimes, const std::string& key, uint64_t time,
                  uint64_t cooldown) {
  // Looks up without creating: a stored 0 made by operator[] would count as an event at time 0 and
  // refuse a first event at 500 under a cooldown of 1000.
  const auto found = lastTimes.find(key);
  if (found == lastTimes.end()) {
    lastTimes.emplace(key, time);
    return true;
  }
  uint64_t& last = found->second;
  // The times are unsigned, so the smaller is taken from the larger. With 5000 stored, an event at
  // 4500 is 500 away and a cooldown of 1000 refuses it; a plain 4500 - 5000 would wrap to a huge
  // number and pass.
  const uint64_t distance = time >= last ? time - last : last - time;
  // Refused events move the stored time too, so a steady stream stays refused until a full
  // cooldown goes by without one. With a cooldown of 1000, events at 0, 500, 900 and 1500 give one
  // pass, since 1500 is only 600 after 900.
  if (time > last) last = time;
  // Inclusive: events exactly one cooldown apart both pass, and a cooldown of 0 refuses nothing.
  return distance >= cooldown;
}

uint64_t eventTime(BaseEvent& event) { return event.date.access(); }

}  // namespace event_filters_detail

// ---------------------------------------------------------------- enable

class EnableFilter::Impl {
 public:
  void setup(const Context& settings) {
    // Only the action set starts afresh. The flags keep their value when their member is missing,
    // so a second setup is laid over the first.
    enabledActions.clear();
    const Context& face = settings.at("face_events");
    readEnable(face, "identification", identificationEnabled);
    readEnable(face, "non_identification", nonIdentificationEnabled);
    readEnable(face, "face_hide_control", faceHideControlEnabled);
    const Context& region = settings.at("region_events");
    readEnable(region, "roi_crossing", roiCrossingEnabled);
    readEnable(region, "line_crossing", lineCrossingEnabled);
    // Actions are off until switched on, unlike the other kinds: without "har_events", or without
    // an enable of true, an action stays out of the set and its events are refused.
    if (const Context* har = settings.findMember("har_events")) {
      for (auto it = har->kvcbegin(); it != har->kvcend(); ++it)
        if (it->second.get<bool>("enable", false)) enabledActions.insert(it->first);
    }
  }

  bool checkEvent(BaseEvent& event) const {
    // An action in the set goes on to the comparisons, matches none of them because HAREvent
    // carries the type "har", and passes at the final return.
    if (const auto* har = dynamic_cast<const HAREvent*>(&event))
      if (enabledActions.count(har->action) == 0) return false;
    // These names must equal the strings the event constructors hand to BaseEvent. A type not
    // listed passes, so renaming one on one side only would leave its switch without effect.
    const std::string& type = event.type;
    if (type == "identification") return identificationEnabled;
    if (type == "non_identification") return nonIdentificationEnabled;
    if (type == "face_hide_control") return faceHideControlEnabled;
    if (type == "roi") return roiCrossingEnabled;
    if (type == "crossing") return lineCrossingEnabled;
    return true;
  }

  std::set<std::string> enabledActions;
  bool identificationEnabled = true;
  bool nonIdentificationEnabled = true;
  bool roiCrossingEnabled = true;
  bool lineCrossingEnabled = true;
  bool faceHideControlEnabled = true;

 private:
  // The current flag is also the default, so a missing group or a missing "enable" leaves it
  // alone: a fresh filter given an empty "identification" group stays on for that kind.
  static void readEnable(const Context& group, const char* key, bool& flag) {
    if (const Context* member = group.findMember(key)) flag = member->get<bool>("enable", flag);
  }
};

// Copying a filter copies only this pointer, so both copies use the same settings and, in the
// filters that remember events, the same memory.
EnableFilter::EnableFilter() : impl(std::make_shared<Impl>()) {}

bool EnableFilter::checkEvent(std::shared_ptr<BaseEvent>& event) {
  return !event || impl->checkEvent(*event);
}

void EnableFilter::setup(const Context& settings) { impl->setup(settings); }

// ---------------------------------------------------------------- actions

class HARFilter::Impl {
 public:
  std::map<std::string, uint64_t> lastTimes;
  std::map<std::string, uint64_t> cooldowns;
};

HARFilter::HARFilter() : impl(std::make_shared<Impl>()) {}

bool HARFilter::checkEvent(std::shared_ptr<BaseEvent>& event) {
  // Casting an empty pointer gives null, so an empty event passes here without a check of its own.
  auto* har = dynamic_cast<HAREvent*>(event.get());
  if (har == nullptr) return true;
  // An action without a configured cooldown gets an entry of 0 from operator[] and passes, though
  // its time is still recorded.
  return event_filters_detail::passCooldown(impl->lastTimes, har->action,
                                            event_filters_detail::eventTime(*har),
                                            impl->cooldowns[har->action]);
}

void HARFilter::setup(const Context& settings) {
  const Context& har = settings.at("har_events");
  for (auto it = har.kvcbegin(); it != har.kvcend(); ++it)
    impl->cooldowns[it->first] = it->second.get_as<uint64_t>("cooldown", 0);
}

// ---------------------------------------------------------------- direction

class RoiDirectionFilter::Impl {
 public:
  struct DirectionConfig {
    bool enableIn = true;
    bool enableOut = true;
  };

  // Refuses only a known direction that is switched off; a crossing with no direction or with
  // another word in it passes.
  static bool checkEvent(const Context& data, const DirectionConfig& config) {
    const Context* direction = data.findMember("direction");
    if (direction == nullptr) return true;
    const std::string& text = direction->as<std::string>();
    if (text == "in") return config.enableIn;
    if (text == "out") return config.enableOut;
    return true;
  }

  static void read(const Context& region, const char* key, DirectionConfig& config) {
    const Context* group = region.findMember(key);
    // A missing group leaves both switches as they were. A group that is present rewrites both, so
    // a key it omits goes back to true.
    if (group == nullptr) return;
    config.enableIn = group->get<bool>("enable_in", true);
    config.enableOut = group->get<bool>("enable_out", true);
  }

  DirectionConfig roi;
  DirectionConfig line;
};

RoiDirectionFilter::RoiDirectionFilter() : impl(std::make_shared<Impl>()) {}

bool RoiDirectionFilter::checkEvent(std::shared_ptr<BaseEvent>& event) {
  if (const auto* roi = dynamic_cast<const RoiCrossingEvent*>(event.get()))
    return Impl::checkEvent(roi->roiData, impl->roi);
  if (const auto* line = dynamic_cast<const LineCrossingEvent*>(event.get()))
    return Impl::checkEvent(line->crossingData, impl->line);
  return true;
}

void RoiDirectionFilter::setup(const Context& settings) {
  const Context* region = settings.findMember("region_events");
  if (region == nullptr) return;
  Impl::read(*region, "roi_crossing", impl->roi);
  Impl::read(*region, "line_crossing", impl->line);
}

// ---------------------------------------------------------------- size

class RoiSizeFilter::Impl {
 public:
  // The defaults accept 0 to 1, so a width of 1.01 is refused even when nothing is configured.
  struct SizeRange {
    double minWidth = 0.0;
    double maxWidth = 1.0;
    double minHeight = 0.0;
    double maxHeight = 1.0;
  };

  static void setup(const Context& region, const char* key, SizeRange& range) {
    const Context* group = region.findMember(key);
    if (group == nullptr) return;
    range.minWidth = group->get_as<double>("min_relative_object_width", 0.0);
    range.maxWidth = group->get_as<double>("max_relative_object_width", 1.0);
    range.minHeight = group->get_as<double>("min_relative_object_height", 0.0);
    range.maxHeight = group->get_as<double>("max_relative_object_height", 1.0);
  }

  // Elements 2 and 3 are read as width and height, not as a second corner as in the box HAREvent
  // crops by. With limits of 0.25 to 0.5, an object of 0.5 by 0.5 passes and one of 0.3 by 0.2
  // fails on its height.
  static bool check(const Context& objectBbox, const SizeRange& range) {
    const double w = objectBbox[2].as<double>();
    const double h = objectBbox[3].as<double>();
    if (w > range.maxWidth || w < range.minWidth || h > range.maxHeight) return false;
    return h >= range.minHeight;
  }

  SizeRange roi;
  SizeRange line;
};

RoiSizeFilter::RoiSizeFilter() : impl(std::make_shared<Impl>()) {}

bool RoiSizeFilter::checkEvent(std::shared_ptr<BaseEvent>& event) {
  if (const auto* roi = dynamic_cast<const RoiCrossingEvent*>(event.get()))
    return Impl::check(roi->objectBbox, impl->roi);
  if (const auto* line = dynamic_cast<const LineCrossingEvent*>(event.get()))
    return Impl::check(line->objectBbox, impl->line);
  return true;
}

void RoiSizeFilter::setup(const Context& settings) {
  const Context* region = settings.findMember("region_events");
  if (region == nullptr) return;
  Impl::setup(*region, "roi_crossing", impl->roi);
  Impl::setup(*region, "line_crossing", impl->line);
}

// ---------------------------------------------------------------- region

class RegionFilter::Impl {
 public:
  bool checkEvents(BaseEvent& event) {
    // Each crossing kind has its own table, so a roi crossing and a line crossing at a region of
    // the same name do not hold each other back.
    std::map<std::string, uint64_t>* table = nullptr;
    const char* kind = nullptr;
    if (dynamic_cast<RoiCrossingEvent*>(&event) != nullptr) {
      table = &lastRoiTimes;
      kind = "roi_crossing";
    } else if (dynamic_cast<LineCrossingEvent*>(&event) != nullptr) {
      table = &lastLineTimes;
      kind = "line_crossing";
    } else {
      return true;
    }
    // A cast from one base of the event to another. Both crossing classes have TriggerSourceBase,
    // so it succeeds here; for a kind without it the reference form would throw std::bad_cast.
    const auto& trigger = dynamic_cast<vud::data::events::TriggerSourceBase&>(event);
    const std::string name = trigger.triggerSource.at("name").get_as<std::string>();
    return event_filters_detail::passCooldown(*table, name, event_filters_detail::eventTime(event),
                                              cooldowns[kind]);
  }

  void setup(const Context& settings) {
    const Context* region = settings.findMember("region_events");
    if (region == nullptr) return;
    for (auto it = region->kvcbegin(); it != region->kvcend(); ++it)
      cooldowns[it->first] = it->second.get_as<uint64_t>("cooldown", 0);
  }

  std::map<std::string, uint64_t> cooldowns;
  std::map<std::string, uint64_t> lastRoiTimes;
  std::map<std::string, uint64_t> lastLineTimes;
};

RegionFilter::RegionFilter() : impl(std::make_shared<Impl>()) {}

bool RegionFilter::checkEvent(std::shared_ptr<BaseEvent>& event) {
  return !event || impl->checkEvents(*event);
}

void RegionFilter::setup(const Context& settings) { impl->setup(settings); }

// ---------------------------------------------------------------- same person

class IdentificationFilter::Impl {
 public:
  void setup(const Context& settings) {
    const Context& face = settings.at("face_events");
    // Either group may be missing: the node puts this filter into its chain
    // when one of them exists.
    const Context* identification = face.findMember("identification");
    const Context* nonIdentification = face.findMember("non_identification");
    // The interval comes from the "identification" group alone. With only "non_identification"
    // present it is 0, and then add keeps nobody and each event passes.
    cooldown = identification == nullptr
                   ? 0
                   : identification->get_as<int>("same_human_identification_cooldown_interval", 0);
    // Either group can turn the filter on. A missing "enable" counts as off here, while
    // EnableFilter leaves such a kind on.
    enabled = identification != nullptr && identification->get<bool>("enable", false);
    if (!enabled)
      enabled = nonIdentification != nullptr && nonIdentification->get<bool>("enable", false);
  }

  void add(std::shared_ptr<HumanProcess> human) {
    if (!human || !human->finalized || cooldown == 0 || !enabled) return;
    const auto newest = static_cast<int64_t>(human->timeEnd.access());
    for (auto it = lostHumans.begin(); it != lostHumans.end();) {
      auto lock = (*it)->getLocker();
      // Adding prunes as well, so old entries go even when no event about an object arrives. With
      // a cooldown of 10000 a person stays until a newly added one ended more than 50000 later.
      if (newest - static_cast<int64_t>((*it)->timeEnd.access()) > 5 * cooldown) {
        // Erasing may drop the last reference and destroy the process together with its mutex, so
        // the lock has to be released first.
        lock.unlock();
        it = lostHumans.erase(it);
      } else {
        ++it;
      }
    }
    // The set orders by pointer: the same process added twice is kept once, and the entries follow
    // no order in time, so pruning cannot stop at the first recent one.
    lostHumans.insert(std::move(human));
  }

  bool checkIdentificationEvent(BaseEvent& event) {
    const auto* object = dynamic_cast<const vud::data::events::ObjectBase*>(&event);
    if (object == nullptr || cooldown == 0) return true;
    const auto time = static_cast<int64_t>(event_filters_detail::eventTime(event));
    const std::string* objectId = nullptr;
    for (auto it = lostHumans.begin(); it != lostHumans.end();) {
      auto lock = (*it)->getLocker();
      // Signed times matter for an event older than the person's end: 49000 against 50000 gives
      // -1000, which keeps the person instead of wrapping. At 61000 the gap of 11000 exceeds a
      // cooldown of 10000 and the person is forgotten for later calls too.
      if (time - static_cast<int64_t>((*it)->timeEnd.access()) > cooldown) {
        lock.unlock();
        it = lostHumans.erase(it);
        continue;
      }
      // Read once, and only when a kept person is close enough to matter.
      if (objectId == nullptr) objectId = &object->object.at("id").as<std::string>();
      // A match ends the walk and leaves the person in the set, so further events about them are
      // refused as well; entries behind it wait for a later call to be pruned.
      if (*objectId == (*it)->id) return false;
      ++it;
    }
    return true;
  }

  std::set<std::shared_ptr<HumanProcess>> lostHumans;
  int64_t cooldown = 0;
  bool enabled = false;
};

IdentificationFilter::IdentificationFilter() : impl(std::make_shared<Impl>()) {}

bool IdentificationFilter::checkEvent(std::shared_ptr<BaseEvent>& event) {
  return !event || impl->checkIdentificationEvent(*event);
}

void IdentificationFilter::setup(const Context& settings) { impl->setup(settings); }

void IdentificationFilter::addHumanProcess(std::shared_ptr<HumanProcess>&& human) {
  // add takes its parameter by value, so this move empties the caller's pointer even when add
  // keeps nothing.
  impl->add(std::move(human));
}

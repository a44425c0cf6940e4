/*
 * Keeps a map of open processes keyed by person id and class, and turns each window's scores into
 * records. The constructor fills a gap and a threshold per class; put then reads both for each
 * score. A passing score opens, extends or restarts the map's entry, and a closing sweep finalizes
 * entries that the window did not reach in time. Windows are expected in time order, because only
 * the start of the current window decides whether a process has ended.
 */
#include "vud/modules/action/process_merger.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "vud/data/json_serializer.h"
#include "vud/utils/uuid.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

std::uint64_t gapOf(const Context& value, const std::string& action) {
  // Builds the exception without throwing it, so both the floating-point and the integer branch
  // can throw the same message.
  const auto refuse = [&action](double gap) {
    return std::invalid_argument("ProcessMerger: \"max_merge_time_gap\" of " + action +
                                 " must be finite, from 0 and below 2^64, not " +
                                 std::to_string(gap));
  };
  if (value.is<double>() || value.is<float>()) {
    const double gap = value.get_as<double>();
    // The upper bound is 2^64 itself, which a double holds exactly; casting that value or a larger
    // one to uint64 would be undefined. A gap of 1500.9 passes and becomes 1500.
    if (!std::isfinite(gap) || gap < 0 || gap >= 18446744073709551616.0) throw refuse(gap);
    return static_cast<std::uint64_t>(gap);
  }
  const auto gap = value.retype_as<std::uint64_t>();
  // The sign is tested on the value read as a double, since an unsigned result can no longer show
  // it.
  if (value.get_as<double>() < 0) throw refuse(value.get_as<double>());
  return gap;
}

// end + gap >= start, without the wrap of end + gap beyond 2^64.
bool withinGap(std::uint64_t end, std::uint64_t gap, std::uint64_t start) {
  // The subtraction runs only when start is greater than end, so it cannot wrap. With end 1000 and
  // gap 500, a start of 1500 is within the gap and 1501 is not.
  return end >= start || start - end <= gap;
}

}  // namespace

ProcessMerger::ProcessMerger(const Context& settings) {
  for (auto it = settings.kvcbegin(); it != settings.kvcend(); ++it) {
    const Context& entry = it->second;
    gaps_[it->first] = gapOf(entry.at("max_merge_time_gap"), it->first);
    const double threshold = entry.at("treshold").get<double>();
    if (!std::isfinite(threshold)) {
      throw std::invalid_argument("ProcessMerger: \"treshold\" of " + it->first +
                                  " must be finite");
    }
    thresholds_[it->first] = threshold;
  }
}

// Each passing score yields a non-final record carrying this window's own intervals, not the span
// so far; the full span appears only in the finalized record. A score below the threshold does not
// close a process at once: the process stays open until a window starts beyond its gap.
Context ProcessMerger::put(const Context& window) {
  const auto t0 = window.at("timestamps")[0L].get<std::uint64_t>();
  const auto t1 = window.at("timestamps")[1L].get<std::uint64_t>();
  const auto r0 = window.at("real_timestamps")[0L].get<std::uint64_t>();
  const auto r1 = window.at("real_timestamps")[1L].get<std::uint64_t>();
  const auto f0 = window.at("frame_indexes")[0L].get<std::uint64_t>();
  const auto f1 = window.at("frame_indexes")[1L].get<std::uint64_t>();
  Context result;

  // The order inside times is start, end, real start, real end, and frames holds first and last;
  // callers must keep it, as the values are picked by position. The "processes" key comes into
  // being with the first record, so a window without records returns an empty result.
  const auto emit = [&result](const std::string& pid, const Context& bbox, const std::string& action,
                              const std::vector<std::uint64_t>& times,
                              const std::vector<std::uint64_t>& frames, bool finalized,
                              const std::string& id) {
    Context record;
    record["id"] = id;
    record["type"] = std::string("action");
    record["action"] = action;
    record["object"]["id"] = pid;
    record["object"]["bbox"] = bbox;
    record["time_interval"] = Context{Context(times[0]), Context(times[1])};
    record["real_time_interval"] = Context{Context(times[2]), Context(times[3])};
    record["frame_time_interval"] = Context{Context(frames[0]), Context(frames[1])};
    record["finalized"] = finalized;
    result["processes"].push_back(std::move(record));
  };

  for (const Context& person : window.at("persons")) {
    const std::string pid = person.at("id").get<std::string>();
    const Context bbox = person.at("bbox");
    const Context& scores = person.at("action_scores");
    for (auto it = scores.kvcbegin(); it != scores.kvcend(); ++it) {
      const std::string& action = it->first;
      const double score = it->second.get<double>();
      // A score equal to the threshold passes. For a class without settings the lookup inserts 0,
      // and the same happens for its gap.
      if (thresholds_[action] > score) continue;
      const auto key = std::make_pair(pid, action);
      auto found = open_.find(key);
      if (found == open_.end()) {
        const std::string id = vud::utils::generateUUID();
        emit(pid, bbox, action, {t0, t1, r0, r1}, {f0, f1}, false, id);
        open_[key] = ProcessInfo{t0, t1, id, r0, r1, f0, f1, bbox};
        continue;
      }
      ProcessInfo& info = found->second;
      const std::uint64_t gap = gaps_[action];
      if (withinGap(info.end, gap, t0)) {
        // Only the end values move. The start, the id and the stored bbox remain those of the
        // window that opened the process.
        info.end = t1;
        info.real_end = r1;
        info.last_frame = f1;
        emit(pid, bbox, action, {t0, t1, r0, r1}, {f0, f1}, false, info.id);
        continue;
      }
      // The gap has been exceeded, so the old process is closed under its old id before a new one
      // starts under a fresh id. One score therefore gives two records here.
      emit(pid, bbox, action, {info.start, info.end, info.real_start, info.real_end},
           {info.first_frame, info.last_frame}, true, info.id);
      const std::string id = vud::utils::generateUUID();
      emit(pid, bbox, action, {t0, t1, r0, r1}, {f0, f1}, false, id);
      // Writing through the reference replaces the map entry in place, so the sweep below sees the
      // new end and not the one just finalized.
      info = ProcessInfo{t0, t1, id, r0, r1, f0, f1, bbox};
    }
  }

  // Covers persons who are absent from this window or scored too low, whose entries still hold an
  // older end.
  for (auto it = open_.begin(); it != open_.end();) {
    const ProcessInfo& info = it->second;
    const std::uint64_t gap = gaps_[it->first.second];
    if (!withinGap(info.end, gap, t0)) {
      emit(it->first.first, info.bbox, it->first.second,
           {info.start, info.end, info.real_start, info.real_end},
           {info.first_frame, info.last_frame}, true, info.id);
      // The record is emitted before the erase because info refers into the entry; erase returns
      // the next valid iterator.
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  return result;
}

}  // namespace vud::modules

namespace vud::har {

vud::data::context::v2::Context getContextFromJson(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return vud::data::JSONSerializer::deserialize(text);
}

}  // namespace vud::har

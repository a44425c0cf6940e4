/*
 * Keeps a person's record in step with its face and body records and turns the whole tree into one
 * flat list of documents. An update either pulls times forward from the latest sub-records or
 * replaces the stored match, and contextualize later reads what both left in the members.
 * Finalising pulls the times forward once more before it looks at the sub-records, so their last
 * end times reach the person's own document.
 */
#include "processes/human_process.h"

#include <utility>

#include "processes/face_process.h"

namespace vud::data::processes {

using context::v2::Context;

HumanProcess::HumanProcess(const std::shared_ptr<unsigned int>& counter, unsigned long timestamp,
                           std::string source, std::string sourceName)
    : ProcessBase(counter, timestamp),
      ProcessSourceBase(std::move(source), std::move(sourceName)),
      ObjectBase("human", "") {}

std::string HumanProcess::typeProvider() const { return "track"; }

void HumanProcess::update(const Context& frame, const DataAdapter& /*adapter*/) {
  if (frame.getHolder().isEmpty()) {
    __updateInternalIntervals();
  } else {
    __updateMatching(frame);
  }
}

void HumanProcess::__updateMatching(const Context& ctx) {
  const Context& object = ctx.at("object");
  const Context* result = object.findMember("match_result");
  if (result == nullptr) return;
  const Context* candidates = result->findMember("candidates");
  if (candidates == nullptr || candidates->empty()) return;
  const Context& candidate = *candidates->begin();

  // Built apart, so that a failure leaves the earlier match.
  Context meta = candidate.at("person_meta_data");
  // An empty list, so a candidate without groups still gets the key, with size 0.
  Context groups = Context({});
  if (const Context* names = meta.findMember("profile_groups")) {
    for (const Context& name : *names) {
      Context group;
      group["id"] = name.get<std::string>();
      groups.push_back(std::move(group));
    }
  }
  meta["profile_groups"] = std::move(groups);
  // A missing key throws here, before matchData is assigned below.
  for (const char* key : {"distance", "fa_r", "fr_r", "score"}) meta[key] = candidate.at(key);
  matchData = std::move(meta);
}

// The later end time and the wider frame interval of `process` and `part`.
static void humanFollow(ProcessBase& process, ProcessBase& part) {
  if (process.timeEnd.access() < part.timeEnd.access()) {
    process.timeEnd.access() = part.timeEnd.access();
  }
  // Only the part's end frame is passed. A body ending at frame 9 and a face ending at 4 give the
  // person the interval 4 to 9.
  process.updateFrameIndexes(part.frameEnd);
}

void HumanProcess::__updateInternalIntervals() {
  if (!bodies.empty() && bodies.back()) humanFollow(*this, *bodies.back());
  if (!faces.empty() && faces.back()) humanFollow(*this, *faces.back());
}

bool HumanProcess::tryFinalize(const Context& /*frame*/) {
  __updateInternalIntervals();
  const bool facesEnded = faces.empty() || !faces.back() || faces.back()->finalized;
  const bool bodiesEnded = bodies.empty() || !bodies.back() || bodies.back()->finalized;
  // Worked out anew on each call: a running face appended after the person ended makes it active
  // again.
  finalized = facesEnded && bodiesEnded;
  return !finalized;
}

Context HumanProcess::contextualize() {
  Context documents = ProcessBase::contextualize();
  if (!matchData.empty()) {
    // Works on a copy, since the renaming below would otherwise strip the groups from matchData
    // and change the next call's document.
    Context match = matchData;
    Context groups = std::move(match["profile_groups"]);
    match.erase("profile_groups");
    match["profileGroups"] = std::move(groups);
    // Index 0 is the person's own document, which the base puts first; sub-records are appended
    // only afterwards.
    documents[0]["object"]["match_data"] = std::move(match);
  }
  for (const auto& face : faces) {
    if (face) appendDocuments(documents, face->contextualize());
  }
  for (const auto& body : bodies) {
    if (body) appendDocuments(documents, body->contextualize());
  }
  return documents;
}

}  // namespace vud::data::processes

// "RuzodeMatchingProcessingBlock": the array node that tells whose face a
// template shows.
//
// Requests come from the recogniser array on "face_matching_request" and
// list their match-result slots under "face_match_result_paths"; the node's
// block searches each object's "template" in an index over the person
// database and the slots are fulfilled with the objects
// (cash::unwrapPromisesAndProcess). There is no output link. Without a
// block (templates generation off) requests are dropped and their slots
// spoil.
//
// The database is the synchronisation node's shared tree: fetched on
// "get_database" at every settings fetch (at most kDatabaseWait; without an
// answer the block starts empty) and pushed on "share_database" after every
// change. Each update rebuilds the index from scratch.
//
// Settings that come once the agent's stop has begun (Queue::stopHasBegun,
// also when it begins while they are applied) leave the node without block:
// the stop lets the recognition service go and drops the database request.
//
// Settings (the node keeps its array size):
//
//   {"enable_templates_generation": true, "processing_scale_factor": 1.0,
//    "search_k": 1, "desired_score": 0, "desired_far": 0.01, "desired_frr": 0,
//    "recognizer_override_parameters": {},
//    "VUD_method_version": {"last_template_version": "template9v300"}}
//
// The operating point: "desired_score" when above 0, else "desired_far"
// when above 0, else "desired_frr"; its distance is the threshold below
// which a candidate counts as found.
//
// Everything runs on the node's worker thread; the database tree is read
// under its own "mutex", which its writers hold too.
#pragma once

#include <boost/log/trivial.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "deze/recognizer.h"
#include "pipeline/generic_handlers_array_constructor.h"
#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

// One matching-only engine recogniser, its operating point and the index
// over the database's usable templates with the person entry of each.
class RuzodeMatchingProcessingBlock : public vud::modules::ProcessingBlock {
 public:
  using Context = vud::data::context::v2::Context;
  using TemplateHandle = deze::light_shared_ptr<deze::Template>;
  using IndexHandle = deze::light_shared_ptr<deze::TemplatesIndex>;

  // `blockSettings`: "facerec_service" (the service container; a dropped or
  // missing one leaves the block without recogniser), "VUD_method_version"
  // / "last_template_version", "recognizer_override_parameters",
  // "processing_scale_factor", "ref_count", "search_k", "desired_score",
  // "desired_far" and "desired_frr".
  explicit RuzodeMatchingProcessingBlock(const Context& blockSettings);

  // Writes "match_result" ("template", "candidates", "considered_found")
  // into every object of `data`'s "objects". Throws on an object without a
  // template leaf, an empty template (when there is an index) and a hit
  // beyond the entries ("Too large database index: " + id); objects before
  // it keep their results.
  void operator()(Context& data) override;
  Context getBlockInfo() override;

  bool hasRecognizer() const { return static_cast<bool>(recognizer); }
  const deze::light_shared_ptr<deze::Recognizer>& getRecognizer() const { return recognizer; }
  std::uint64_t getSearchThreads() const { return searchThreads; }
  std::int64_t getSearchK() const { return searchK; }
  float getDistanceThreshold() const { return distanceThreshold; }
  const std::string& getTemplateVersion() const { return templateVersion; }
  bool hasIndex() const { return static_cast<bool>(index); }
  const Context& getDatabaseEntries() const { return databaseEntries; }
  // Entry j belongs to the index's template j: both change together.
  void replaceDatabase(Context entries, IndexHandle newIndex);

 private:
  // Kept, though the search asks for the nearest template only.
  std::int64_t searchK = 1;
  std::uint64_t searchThreads = 0;
  float distanceThreshold = 0;
  deze::light_shared_ptr<deze::Recognizer> recognizer;
  IndexHandle index;
  std::string templateVersion;
  std::string type = "matcher";
  std::string modification = "ruzode_unspecified";
  std::string id;
  std::int32_t version = 0;
  Context databaseEntries;
  Context settings;
};

namespace generic_matcher {

using Context = vud::data::context::v2::Context;
using LogFunction = std::function<void(std::string, boost::log::trivial::severity_level)>;

// How long a settings fetch waits for the database.
constexpr std::chrono::seconds kDatabaseWait{60};
// Tests shorten the wait; the product keeps kDatabaseWait.
void setDatabaseWait(std::chrono::milliseconds wait);

// The number of engine search threads: ceil(scale × refCount), or
// ceil(scale) when refCount is 0; negative gives 0.
std::uint64_t searchThreadCount(float scale, std::uint64_t refCount);

// Applies `database` to `block` (a RuzodeMatchingProcessingBlock, else
// std::runtime_error "unknown ProcessingBlock in use!") and returns the
// number of indexed templates. An empty tree changes nothing; a
// deactivated one or one of another "template_version" leaves the block
// without index and entries (a WARNING each). An absent or empty version
// states none and is not compared. The new entries and index are
// built aside: a failure (type errors of the tree, createIndex's) leaves
// the block as it was.
std::uint64_t updateDatabase(vud::modules::ProcessingBlock* block, Context& database,
                             const LogFunction& log);

// The mutex of the tree's "mutex" member (a shared pointer to a mutex, else
// the tree's type error), or one process-wide mutex for trees without.
std::mutex* accessDatabaseMutex(Context& database);

// {"data": [], "raw": <no templates>, "template_version": ""}.
Context createEmptyDatabase();

}  // namespace generic_matcher

GenericHandlersArrayConstructor getMatcherHandler();

#include "face/generic_matcher_handler.h"

#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "database/ruzode_service_request.h"
#include "face/concurrent_attribute_split_helpers.h"
#include "face/face_recognizer_array.h"
#include "queue/queue_base_types.h"
#include "vud/data/context_path.h"
#include "vud/utils/uuid.h"

// Named, not anonymous: the area is built as one unit with its neighbours.
namespace matcher_node {

using Context = vud::data::context::v2::Context;
using severity = boost::log::trivial::severity_level;
using TemplateList = std::vector<RuzodeMatchingProcessingBlock::TemplateHandle>;

constexpr const char kRequestLink[] = "face_matching_request";
constexpr const char kShareLink[] = "share_database";
constexpr const char kFetchLink[] = "get_database";
constexpr const char kNoRecognizer[] =
    "matcher has no recogniser: the recognition service is closed";
constexpr const char kStopped[] = "no matcher: the agent's stop began while its settings came";

std::atomic<std::int64_t> databaseWaitMs{
    std::chrono::duration_cast<std::chrono::milliseconds>(generic_matcher::kDatabaseWait).count()};

Context memberOrEmpty(const Context& settings, const char* key) {
  const Context* member = settings.findMember(key);
  return member != nullptr ? Context(*member) : Context();
}

}  // namespace matcher_node

RuzodeMatchingProcessingBlock::RuzodeMatchingProcessingBlock(const Context& blockSettings)
    : id(vud::utils::generateUUID()), settings(blockSettings) {
  const deze::Config recognizerFile = face_recognizer_array::recognizerConfig(blockSettings);
  templateVersion =
      blockSettings.at("VUD_method_version").at("last_template_version").get_as<std::string>();
  searchThreads = generic_matcher::searchThreadCount(
      blockSettings.get_as<float>("processing_scale_factor", 1.0f),
      blockSettings.get_as<std::uint64_t>("ref_count", 0));
  searchK = blockSettings.get_as<std::int64_t>("search_k", 1);
  const auto score = static_cast<float>(blockSettings.at("desired_score").get_as<double>());
  const auto far = static_cast<float>(blockSettings.at("desired_far").get_as<double>());
  const auto frr = static_cast<float>(blockSettings.at("desired_frr").get_as<double>());

  const auto container =
      blockSettings.get("facerec_service", std::shared_ptr<ruzode_service::Container>());
  if (!container) return;
  // One user of the shared service at a time, from the wait until the
  // operating point is known.
  container->access([&](const ruzode_service::Handle& service) {
    recognizer = service->createRecognizer(recognizerFile, false, true, false);
    deze::Recognizer::MatchResult point;
    if (score > 0) {
      point = recognizer->getROCCurvePointByScoreThreshold(score);
    } else if (far > 0) {
      point = recognizer->getROCCurvePointByFAR(far);
    } else {
      point = recognizer->getROCCurvePointByFRR(frr);
    }
    distanceThreshold = static_cast<float>(point.distance);
  });
}

void RuzodeMatchingProcessingBlock::operator()(Context& data) {
  Context& objects = data["objects"];
  for (Context& object : objects) {
    const TemplateHandle query = object["template"].get<TemplateHandle>();
    std::vector<deze::Recognizer::SearchResult> found;
    if (index) {
      // Dereferenced first: an empty template fails as the wrapper's
      // operator* does.
      (void)*query;
      found = recognizer->search(deze::Recognizer::SEARCH_ACCELERATION_1, {query}, *index, 1);
    }
    Context& result = object["match_result"];
    Context& candidates = result["candidates"];
    result["template"] = query;
    bool anyFound = false;
    for (const deze::Recognizer::SearchResult& hit : found) {
      if (hit.i < 0 || static_cast<std::uint64_t>(hit.i) >= databaseEntries.size()) {
        throw std::runtime_error("Too large database index: " + std::to_string(hit.i));
      }
      Context candidate = databaseEntries.at(static_cast<long>(hit.i));
      const bool isFound = hit.match_result.distance < static_cast<double>(distanceThreshold);
      candidate["distance"] = hit.match_result.distance;
      candidate["score"] = hit.match_result.score;
      candidate["fa_r"] = hit.match_result.fa_r;
      candidate["fr_r"] = hit.match_result.fr_r;
      candidate["considered_found"] = isFound;
      candidates.push_back(std::move(candidate));
      anyFound = anyFound || isFound;
    }
    result["considered_found"] = anyFound;
  }
}

Context RuzodeMatchingProcessingBlock::getBlockInfo() {
  Context info;
  info["modification"] = modification;
  info["id"] = id;
  info["type"] = type;
  info["version"] = version;
  info["config"] = settings;
  return info;
}

void RuzodeMatchingProcessingBlock::replaceDatabase(Context entries, IndexHandle newIndex) {
  databaseEntries = std::move(entries);
  index = std::move(newIndex);
}

namespace generic_matcher {

using matcher_node::severity;
using matcher_node::TemplateList;

void setDatabaseWait(std::chrono::milliseconds wait) {
  matcher_node::databaseWaitMs.store(wait.count());
}

std::uint64_t searchThreadCount(float scale, std::uint64_t refCount) {
  const float x = refCount != 0 ? scale * static_cast<float>(refCount) : scale;
  const float up = std::ceil(x);
  return up > 0 ? static_cast<std::uint64_t>(up) : 0;
}

std::mutex* accessDatabaseMutex(Context& database) {
  static std::mutex randomMutex;
  Context* member = database.findMember("mutex");
  if (member == nullptr) return &randomMutex;
  return member->as<std::shared_ptr<std::mutex>>().get();
}

Context createEmptyDatabase() {
  Context database;
  database["data"] = Context({});
  database["raw"] = TemplateList{};
  database["template_version"] = std::string();
  return database;
}

std::uint64_t updateDatabase(vud::modules::ProcessingBlock* block, Context& database,
                             const LogFunction& log) {
  auto* matcher = dynamic_cast<RuzodeMatchingProcessingBlock*>(block);
  if (matcher == nullptr) throw std::runtime_error("unknown ProcessingBlock in use!");
  if (database.empty()) return 0;

  std::string message;
  Context entries;
  RuzodeMatchingProcessingBlock::IndexHandle index;
  std::uint64_t count = 0;
  {
    std::lock_guard<std::mutex> lock(*accessDatabaseMutex(database));
    bool rejected = false;
    if (const Context* deactivated = database.findMember("is_deactivated")) {
      if (deactivated->get<bool>()) {
        message = "Database rejected due to deactivation";
        rejected = true;
      }
    }
    // An empty version states none, as an absent one: the empty database of
    // a node without an answer has no templates of any version.
    const Context* versionMember = database.findMember("template_version");
    const std::string version = versionMember != nullptr ? versionMember->get<std::string>()
                                                         : std::string();
    if (!version.empty() && version != matcher->getTemplateVersion()) {
      message = "Database rejected due to different template version. (" + version + " vs " +
                matcher->getTemplateVersion() + ")";
      rejected = true;
    }
    const TemplateList& raw = database.at("raw").as<TemplateList>();
    const Context& data = database["data"];
    entries.reserve(data.empty() ? 0 : data.size());
    TemplateList indexed;
    indexed.reserve(raw.size());
    for (std::size_t i = 0; !rejected && i < raw.size(); ++i) {
      const Context& entry = data.at(static_cast<long>(i));
      if (entry.empty() || !raw[i]) continue;
      entries.push_back(entry);
      indexed.push_back(raw[i]);
    }
    if (!indexed.empty() && !matcher->hasRecognizer()) {
      // Nothing can be searched: no entries either, so that nothing stale
      // is named.
      message = matcher_node::kNoRecognizer;
      entries = Context({});
    } else if (!indexed.empty()) {
      index = matcher->getRecognizer()->createIndex(
          indexed, static_cast<std::int32_t>(matcher->getSearchThreads()), 0);
      count = indexed.size();
    }
  }
  matcher->replaceDatabase(std::move(entries), std::move(index));
  if (!message.empty()) log(message, severity::warning);
  return count;
}

}  // namespace generic_matcher

namespace matcher_node {

using AccessHelper = GenericHandlerConstructor::AccessHelper;
using DatabasePointer = std::shared_ptr<Context>;
using DatabasePromise = std::promise<DatabasePointer>;

void logCount(AccessHelper& helper, std::uint64_t count) {
  helper.log("Update recieved: " + std::to_string(count) + " templates total.", severity::debug);
}

// The synchronisation node's database, or an empty pointer when it has
// none or does not answer in time.
DatabasePointer fetchDatabase(std::shared_ptr<Queue>& queue, AccessHelper& helper) {
  const std::int64_t waitMs = databaseWaitMs.load();
  try {
    return helper.makePseudoSynchronousTask<DatabasePointer>(
        kFetchLink, queue,
        [](std::string type) {
          return [type](Queue::Task& task) {
            task.type = type;
            auto promise = std::make_shared<DatabasePromise>();
            task["database_promise"] = promise;
            return promise;
          };
        },
        static_cast<std::uint32_t>(waitMs), true, kFetchLink);
  } catch (const Queue::RequestTimeout&) {
    helper.log("no database answer within " + std::to_string(waitMs / 1000) + " s",
               severity::warning);
    return nullptr;
  } catch (const std::future_error&) {
    // The request was dropped unanswered (a stop while starting, or a
    // receiver that refused it): the database comes on "share_database".
    helper.log("the database request was dropped unanswered", severity::debug);
    return nullptr;
  }
}

// The stop lets the recognition service go and drops the database request:
// settings that meet it make no matcher and warn of nothing.
bool stopMet(const std::shared_ptr<Queue>& queue, AccessHelper& helper) {
  if (!queue->stopHasBegun()) return false;
  helper.getProcessingBlock().reset();
  helper.log(kStopped, severity::debug);
  return true;
}

void onSettings(const Context& settings, std::shared_ptr<Queue>& queue, AccessHelper& helper,
                GenericHandlerConstructor::ProcessingBlockConstructor& makeBlock) {
  const bool enable = settings.get_as<bool>("enable_templates_generation", true);
  helper.getNodeContext()["enable"] = enable;
  if (stopMet(queue, helper)) return;
  const std::shared_ptr<ruzode_service::Container> service = ruzode_service::request(queue);

  Context blockSettings;
  blockSettings["facerec_service"] = service;
  blockSettings["recognizer_override_parameters"] =
      memberOrEmpty(settings, "recognizer_override_parameters");
  blockSettings["VUD_method_version"] = memberOrEmpty(settings, "VUD_method_version");
  blockSettings["processing_scale_factor"] =
      settings.get_as<float>("processing_scale_factor", 1.0f);
  blockSettings["ref_count"] = settings.get_as<std::uint64_t>("ref_count", 0);
  blockSettings["search_k"] = settings.get_as<std::int64_t>("search_k", 1);
  for (const char* key : {"desired_score", "desired_frr", "desired_far"})
    blockSettings[key] = static_cast<float>(settings.at(key).get_as<double>());

  if (!enable) {
    helper.getProcessingBlock().reset();
    return;
  }
  makeBlock(blockSettings);
  const std::shared_ptr<vud::modules::ProcessingBlock> block = helper.getProcessingBlock();
  if (!block) return;
  const auto* matcher = dynamic_cast<const RuzodeMatchingProcessingBlock*>(block.get());
  if (matcher != nullptr && !matcher->hasRecognizer()) {
    if (stopMet(queue, helper)) return;
    helper.log(kNoRecognizer, severity::warning);
  }

  const DatabasePointer database = fetchDatabase(queue, helper);
  if (!database && stopMet(queue, helper)) return;
  bool hasRaw = false;
  if (database) {
    std::lock_guard<std::mutex> lock(*generic_matcher::accessDatabaseMutex(*database));
    hasRaw = database->findMember("raw") != nullptr;
  }
  Context empty;
  if (!hasRaw) empty = generic_matcher::createEmptyDatabase();
  logCount(helper,
           generic_matcher::updateDatabase(block.get(), hasRaw ? *database : empty, helper.log));
}

void onShare(Queue::Task& task, AccessHelper& helper) {
  const DatabasePointer database = task.at("database").get<DatabasePointer>();
  const std::shared_ptr<vud::modules::ProcessingBlock> block = helper.getProcessingBlock();
  if (!block) return;
  Context empty;
  if (!database) empty = generic_matcher::createEmptyDatabase();
  logCount(helper,
           generic_matcher::updateDatabase(block.get(), database ? *database : empty, helper.log));
}

void onRequest(Queue::Task& request, AccessHelper& helper, const cash::UnwrapSettings& unwrap) {
  const std::shared_ptr<vud::modules::ProcessingBlock> block = helper.getProcessingBlock();
  if (!block) return;
  cash::unwrapPromisesAndProcess(request, block.get(), unwrap);
}

}  // namespace matcher_node

GenericHandlersArrayConstructor getMatcherHandler() {
  using matcher_node::AccessHelper;
  namespace types = QueueBaseTypes::PredefinedBaseTaskContentTypes;
  GenericHandlerConstructor description =
      GenericHandlerConstructor::make<RuzodeMatchingProcessingBlock>("", {}, {}, true);
  const cash::UnwrapSettings unwrap{
      "face_match_result_paths",
      vud::data::ContextPath() / vud::data::ContextPath::__PreviousTag()};
  description.addSettingsFetchHandler(matcher_node::onSettings)
      .addInputHandler(matcher_node::kRequestLink, types::FACE_TRACKING_WITH_TEMPLATES,
                       [unwrap](Queue::Task& request, AccessHelper& helper) {
                         matcher_node::onRequest(request, helper, unwrap);
                       },
                       {})
      .addInputHandler(matcher_node::kShareLink, types::DATABASE, matcher_node::onShare, {})
      .addPseudoSyncOutput(matcher_node::kFetchLink, QueueBaseTypes::ContentType());
  return GenericHandlersArrayConstructor(std::move(description));
}

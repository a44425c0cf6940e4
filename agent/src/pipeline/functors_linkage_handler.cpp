#include "pipeline/functors_linkage_handler.h"

#include <set>
#include <utility>

using Context = vud::data::context::v2::Context;
namespace logging = boost::log::trivial;

std::string describeGate(const std::string& link, const std::string& id,
                         const std::string& kind) {
  return "internal link '" + link + "' - ID: '" + id + "' of kind '" + kind + "'";
}

FunctorsLinkageHandler::FunctorsLinkageHandler(LogFunction logFunction)
    : logFunction(std::move(logFunction)) {}

FunctorsLinkageHandler::~FunctorsLinkageHandler() = default;

void FunctorsLinkageHandler::addInternallyLinkedInputFunctor(
    std::string link, InputFunctor functor, QueueBaseTypes::ContentType contentType) {
  inputFunctors.emplace(std::move(link), InputData{std::move(functor), std::move(contentType)});
}

void FunctorsLinkageHandler::addDiffHandler(DiffHandler handler) {
  diffHandler = std::move(handler);
}

bool FunctorsLinkageHandler::callDiffHandler(const Context& settings) {
  return diffHandler ? diffHandler(settings) : false;
}

std::vector<std::string> FunctorsLinkageHandler::updateLinks(const Context& settings,
                                                             const Context& relations,
                                                             bool& changed) {
  std::map<std::string, std::string> oldInputs = std::move(typeToLink);
  std::map<std::string, OutputData> oldOutputs = std::move(outputLinks);
  typeToLink.clear();
  outputLinks.clear();
  std::vector<std::string> feedingTypes;
  std::set<std::string> newKeys;

  const Context* gates = settings.findMember("gates");
  if (gates == nullptr) {
    changed = false;
    return feedingTypes;
  }
  for (const Context& gate : *gates) {
    const std::string kind = gate.at("kind").get_as<std::string>();
    const std::string id = gate.at("id").get_as<std::string>();
    const std::string link = gate.at("internal_link").get_as<std::string>();
    if (kind == "in") {
      if (inputFunctors.find(link) == inputFunctors.end()) {
        logFunction("Unknown internal link: " + describeGate(link, id, kind), logging::error);
        continue;
      }
      const Context* sources = relations.findMember(id);
      if (sources == nullptr) {
        logFunction(describeGate(link, id, kind) + " is not linked", logging::debug);
        continue;
      }
      for (const Context& source : *sources) {
        std::string type = source.get_as<std::string>();
        // A type fed to two gates is bound once: its second listing is no
        // new binding.
        const bool boundInThisRebuild = typeToLink.count(type) != 0;
        typeToLink[type] = link;
        if (oldInputs.erase(type) == 0 && !boundInThisRebuild) newKeys.insert(type);
        feedingTypes.push_back(std::move(type));
      }
    } else if (kind == "out") {
      const bool boundInThisRebuild = outputLinks.count(link) != 0;
      outputLinks[link].gateTaskType = id;
      if (oldOutputs.erase(link) == 0 && !boundInThisRebuild) newKeys.insert(link);
    } else {
      logFunction("Unknown kind of link: " + describeGate(link, id, kind), logging::error);
    }
  }
  changed = !oldInputs.empty() || !oldOutputs.empty() || !newKeys.empty();
  return feedingTypes;
}

std::function<const std::string&(const std::string&)>
FunctorsLinkageHandler::getTaskTypeToLinkConverter() const {
  // Shared, so that references handed out stay valid in every copy of the
  // converter.
  auto bindings = std::make_shared<const std::map<std::string, std::string>>(typeToLink);
  return [bindings](const std::string& type) -> const std::string& {
    static const std::string unbound;
    auto found = bindings->find(type);
    return found == bindings->end() ? unbound : found->second;
  };
}

bool FunctorsLinkageHandler::tryCallLinkedFunctorByDynamicTask(Queue::Task& task,
                                                               std::shared_ptr<Queue>& queue) {
  auto bound = typeToLink.find(task.type);
  if (bound == typeToLink.end()) return false;
  auto input = inputFunctors.find(bound->second);
  if (input == inputFunctors.end()) {
    logFunction("internal link was not found for task of type '" + task.type + "'",
                logging::warning);
    return false;
  }
  input->second.inputFunctor(task, queue);
  return true;
}

bool FunctorsLinkageHandler::addressTaskAsFromOutputLink(
    const std::string& link, Queue::Task& task, const QueueBaseTypes::ContentType& contentType) {
  auto bound = outputLinks.find(link);
  if (bound == outputLinks.end()) {
    logFunction("Failed to link function of link name '" + link + "'", logging::warning);
    return false;
  }
  task.type = bound->second.gateTaskType;
  if (!contentType.empty()) task.contentType.apply(contentType);
  return true;
}

void FunctorsLinkageHandler::sendTaskAsFromOutputLink(const std::string& link,
                                                      Queue::Task&& task,
                                                      std::shared_ptr<Queue>& queue,
                                                      QueueBaseTypes::ContentType contentType) {
  if (!addressTaskAsFromOutputLink(link, task, contentType)) return;
  queue->addTask(std::move(task), Queue::DispatchModes::SYNCHRONOUS);
}

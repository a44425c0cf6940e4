#include "face/local_matcher.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "deze/service.h"
#include "vud/utils/uuid.h"

namespace {

// The wrapper's own refusals: 0xef621abe without recogniser, 0xb3fe4d07 for
// an empty template.
const deze::Recognizer& usableRecognizer(const deze::light_shared_ptr<deze::Recognizer>& recognizer,
                                         const LocalMatcher::TemplatePtr& t) {
  const deze::Recognizer& made = *recognizer.operator->();
  (void)*t;
  return made;
}

}  // namespace

LocalMatcher::LocalMatcher(const deze::Config& config,
                           const std::shared_ptr<ruzode_service::Container>& service,
                           std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {
  service->access([&](const ruzode_service::Handle& engine) {
    recognizer = engine->createRecognizer(config, false, true, false);
  });
}

std::string LocalMatcher::searchUUID(const TemplatePtr& t) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!index) return std::string();
  const int64_t i = findTemplate(t);
  return i == kNotFound ? std::string() : uuids.at(static_cast<std::size_t>(i));
}

std::string LocalMatcher::searchAndUpdate(const TemplatePtr& t, const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex);
  if (index) {
    const int64_t i = findTemplate(t);
    if (i != kNotFound) return uuids.at(static_cast<std::size_t>(i));
  }
  return store(t, uuid);
}

bool LocalMatcher::updateUUID(const TemplatePtr& t, const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex);
  if (uuid.empty() || !index) return false;
  const int64_t i = findTemplate(t);
  if (i == kNotFound) return false;
  uuids.at(static_cast<std::size_t>(i)) = uuid;
  return true;
}

std::size_t LocalMatcher::size() const {
  std::lock_guard<std::mutex> lock(mutex);
  return uuids.size();
}

bool LocalMatcher::aligned() const {
  std::lock_guard<std::mutex> lock(mutex);
  return uuids.size() == templates.size() &&
         (templates.empty() || index->size() == static_cast<int64_t>(templates.size()));
}

int64_t LocalMatcher::findTemplate(const TemplatePtr& t) const {
  const deze::Recognizer& matcher = usableRecognizer(recognizer, t);
  const std::vector<deze::Recognizer::SearchResult> found =
      matcher.search(deze::Recognizer::SEARCH_ACCELERATION_1, {t}, *index, kSearchDepth);
  if (found.empty()) return kNotFound;
  // Only the nearest decides; a score that is not a number matches nothing.
  const double score = found.front().match_result.score;
  if (!(score >= static_cast<double>(reidScore.load()))) return kNotFound;
  return found.front().i;
}

std::string LocalMatcher::store(const TemplatePtr& t, const std::string& uuid) {
  const deze::Recognizer& matcher = usableRecognizer(recognizer, t);
  // The new lists and their index replace the old ones together, so a
  // failed rebuild or an eviction never leaves them out of step.
  std::vector<std::string> newUuids;
  std::vector<TemplatePtr> newTemplates;
  const std::size_t kept = std::min(templates.size(), capacity_ - 1);
  const std::size_t first = templates.size() - kept;
  newUuids.reserve(kept + 1);
  newTemplates.reserve(kept + 1);
  newUuids.assign(uuids.begin() + static_cast<std::ptrdiff_t>(first), uuids.end());
  newTemplates.assign(templates.begin() + static_cast<std::ptrdiff_t>(first), templates.end());
  newUuids.push_back(uuid.empty() ? vud::utils::generateUUID() : uuid);
  newTemplates.push_back(t);
  deze::light_shared_ptr<deze::TemplatesIndex> rebuilt = matcher.createIndex(newTemplates, 1, 0);
  uuids = std::move(newUuids);
  templates = std::move(newTemplates);
  index = std::move(rebuilt);
  return uuids.back();
}

// LocalMatcher: local identities for faces the person database does not
// know. A small in-memory gallery of face templates, each stored under a
// UUID, with an engine search index over them: a template whose nearest
// stored template scores at least the threshold (0.876) gets that one's UUID
// back, any other may be stored under a new one.
//
// Made by the video-worker set-up, one per set-up, from the recognizer
// configuration of the current method; shared through std::shared_ptr with
// the tasks of that set-up and used by the face tracking handler. The
// gallery holds at most `capacity` entries: storing one more lets the oldest
// go first. Its content is never saved.
//
// Thread-safe: one mutex serialises the lookups, so the engine recogniser and
// index are used by one thread at a time.
//
//   LocalMatcher matcher(deze::Config("method9v300_recognizer.xml"), service, 1000);
//   const std::string uuid = matcher.searchAndUpdate(made, "");  // new or known
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/ruzode_service_request.h"
#include "deze/config.h"
#include "deze/recognizer.h"
#include "deze/template.h"

class LocalMatcher {
 public:
  using TemplatePtr = deze::light_shared_ptr<deze::Template>;

  static constexpr std::size_t kDefaultCapacity = 1000;
  static constexpr float kDefaultReidScore = 0.876f;
  // How many nearest templates a lookup asks for; only the first decides.
  static constexpr int64_t kSearchDepth = 5;

  // Makes a matching-only recogniser from `config` through the service,
  // under the container's lock (waiting for the service like any access).
  // A dropped container leaves the matcher without recogniser: it finds
  // nothing and stores nothing. Throws deze::Error when the engine refuses
  // the configuration; `service` must not be null.
  LocalMatcher(const deze::Config& config,
               const std::shared_ptr<ruzode_service::Container>& service,
               std::size_t capacity = kDefaultCapacity);

  // The UUID of the stored template `t` matches, or "".
  std::string searchUUID(const TemplatePtr& t);
  // The UUID of the stored template `t` matches (`uuid` is ignored then);
  // otherwise stores `t` under `uuid` (a new UUID when empty) and returns
  // that. An empty `t`, or a matcher without recogniser, is refused with
  // deze::Error before anything is stored; a failed index rebuild stores
  // nothing either.
  std::string searchAndUpdate(const TemplatePtr& t, const std::string& uuid);
  // Renames the stored template `t` matches; false when `uuid` is empty or
  // nothing matches.
  bool updateUUID(const TemplatePtr& t, const std::string& uuid);
  // Any thread, at any time.
  void setReidScoreValue(float value) { reidScore.store(value); }

  // The stored entries.
  std::size_t size() const;
  // True when every stored template has its UUID.
  bool aligned() const;
  std::size_t capacity() const { return capacity_; }

 private:
  static constexpr int64_t kNotFound = -1;

  // The index position `t` matches, or kNotFound. Mutex held, index made.
  int64_t findTemplate(const TemplatePtr& t) const;
  // Stores `t` and returns its UUID. Mutex held.
  std::string store(const TemplatePtr& t, const std::string& uuid);

  mutable std::mutex mutex;
  deze::light_shared_ptr<deze::Recognizer> recognizer;
  std::vector<std::string> uuids;
  std::vector<TemplatePtr> templates;
  // Over `templates` in their order; empty until the first store.
  deze::light_shared_ptr<deze::TemplatesIndex> index;
  std::atomic<float> reidScore{kDefaultReidScore};
  std::size_t capacity_;
};

// Test kinds behind the engine's factory fronts. A test installs a maker
// under a name for the life of the returned guard; the front dispatches a
// configuration's implementation name to it before the kinds built into the
// engine. Product code never installs one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vud/utils/rassert.h"

namespace cv {
class FileStorage;
}

namespace deze::facerec {

class OverriddenConfig;

namespace kinds {

// Removes its maker when destroyed. Move-only.
class Scoped {
 public:
  Scoped() = default;
  explicit Scoped(std::function<void()> release) : release_(std::move(release)) {}
  Scoped(Scoped&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  Scoped& operator=(Scoped&& other) noexcept {
    if (this != &other) {
      reset();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  ~Scoped() { reset(); }

  void reset() {
    if (!release_) return;
    std::function<void()> release = std::move(release_);
    release_ = nullptr;
    release();
  }

 private:
  std::function<void()> release_;
};

// What a maker gets of the caller's configuration file. Valid during the
// maker's call only.
struct ConfigArgs {
  const std::string& path;
  const cv::FileStorage& file;
  // The engine root of `path` (getSdkDir).
  const std::string& sdk_dir;
  const OverriddenConfig& config;
  // The caller's overridden values as given, in order.
  int overrides_count;
  const char* const* override_names;
  const double* override_values;
};

// The name under which a front without implementation names keeps its one
// kind.
inline constexpr const char kNameless[] = "default";

// The makers of one front, keyed by implementation name; `listed` are the
// names of the engine's own kinds, which a test cannot take, and `built`
// the makers of those among them that this build has (a nameless front
// lists nothing and builds its one kind under kNameless). Safe from any
// thread.
template <typename Maker>
class Registry {
 public:
  explicit Registry(std::vector<std::string> listed, std::map<std::string, Maker> built = {})
      : listed_(std::move(listed)) {
    for (auto& [name, maker] : built) {
      if (!isListed(name) && name != kNameless)
        throw std::logic_error("built kind '" + name + "' is not listed");
      built_.emplace(name, std::make_shared<const Maker>(std::move(maker)));
    }
  }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Throws std::invalid_argument for an empty maker, a listed name or a name
  // already installed.
  Scoped install(const std::string& name, Maker maker) {
    if (!maker) throw std::invalid_argument("test kind '" + name + "' has no maker");
    if (isListed(name)) throw std::invalid_argument("kind name '" + name + "' is the engine's");
    std::lock_guard<std::mutex> lock(mutex_);
    if (!makers_.emplace(name, std::make_shared<const Maker>(std::move(maker))).second)
      throw std::invalid_argument("kind name '" + name + "' is already installed");
    return Scoped([this, name] {
      std::lock_guard<std::mutex> lock(mutex_);
      makers_.erase(name);
    });
  }

  // The installed maker, or null.
  std::shared_ptr<const Maker> find(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = makers_.find(name);
    return it == makers_.end() ? nullptr : it->second;
  }

  bool isListed(const std::string& name) const {
    for (const auto& listed : listed_)
      if (listed == name) return true;
    return false;
  }

  // The test kind of `name`; else the built kind; else std::runtime_error
  // "<class_name> implementation '<name>' is not in this build" for a listed
  // name (or for any name when `nameless`); else the check error
  // `wrong_code` with `wrong_text`. A listed name is never installed, so the
  // first two meet only under a nameless front's one name, where a test's
  // kind stands in for the engine's while its guard lives.
  std::shared_ptr<const Maker> dispatch(const std::string& name, const char* class_name,
                                        uint32_t wrong_code, const char* wrong_text,
                                        bool nameless = false) const {
    if (auto maker = find(name)) return maker;
    if (const auto it = built_.find(name); it != built_.end()) return it->second;
    if (nameless || isListed(name))
      throw std::runtime_error(std::string(class_name) + " implementation '" + name +
                               "' is not in this build");
    RASSERT_MSG(false, wrong_code, wrong_text);
    return nullptr;
  }

 private:
  const std::vector<std::string> listed_;
  std::map<std::string, std::shared_ptr<const Maker>> built_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Maker>> makers_;
};

// As Registry::dispatch, but a name that is neither the engine's nor a test
// kind's is a plain error ("Error '<wrong_text>', error code: ..."), not a
// failed check.
template <typename Maker>
std::shared_ptr<const Maker> dispatchNamed(const Registry<Maker>& kinds, const std::string& name,
                                           const char* class_name, uint32_t wrong_code,
                                           const char* wrong_text) {
  if (!kinds.isListed(name) && !kinds.find(name)) RERROR(wrong_code, wrong_text);
  return kinds.dispatch(name, class_name, wrong_code, wrong_text);
}

// A maker's object; a maker that made none is a failure of its own.
template <typename T>
std::unique_ptr<T> checked(std::unique_ptr<T> object, const char* class_name) {
  if (!object) throw std::runtime_error(std::string(class_name) + " test kind made no object");
  return object;
}

}  // namespace kinds
}  // namespace deze::facerec

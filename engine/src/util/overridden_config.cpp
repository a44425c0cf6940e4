#include "util/overridden_config.h"

#include <cmath>
#include <limits>

#include <opencv2/core/persistence.hpp>

#include "vud/utils/rassert.h"

namespace deze::facerec {

OverriddenConfig::OverriddenConfig(const cv::FileStorage& file, int count, const char* const* names,
                                   const double* values)
    : _file(&file) {
  // A pair the caller meant is refused, never skipped. The texts name the
  // arguments as callers know them.
  using vud::utils::rassert::failPlain;
  if (count < 0) failPlain("overridden_count >= 0", 0x83bb2e68);
  if (!names && count != 0) failPlain("overridden_keys || overridden_count == 0", 0x0ab6f60e);
  if (!values && count != 0) failPlain("overridden_values || overridden_count == 0", 0xae3dfb2f);
  _overrides.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (!names[i]) failPlain("overridden_keys[i]", 0xa0514d3c);
    _overrides.emplace_back(names[i], values[i]);
  }
}

void OverriddenConfig::OverridenData::add(std::string name, double value) {
  names.push_back(std::move(name));
  values.push_back(value);
  point();
}

void OverriddenConfig::OverridenData::point() {
  // Pushing a name may move the others' buffers (short strings live inside).
  pointers.clear();
  for (const auto& name : names) pointers.push_back(name.c_str());
}

int OverriddenConfig::findOverride(const std::string& key) const {
  for (int i = static_cast<int>(_overrides.size()) - 1; i >= 0; --i)
    if (_overrides[static_cast<size_t>(i)].first == key) return i;
  return -1;
}

double OverriddenConfig::getDouble(const std::string& key) const {
  const int at = findOverride(key);
  if (at >= 0) return _overrides[static_cast<size_t>(at)].second;
  const cv::FileNode node = (*_file)[key];
  if (!node.isReal() && !node.isInt()) return 0;
  return static_cast<double>(node);
}

int OverriddenConfig::getInt(const std::string& key) const {
  return truncatedInt(getDouble(key));
}

int OverriddenConfig::truncatedInt(double read) {
  const double value = std::trunc(read);
  // Outside the int range the conversion would be undefined.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  if (value <= static_cast<double>(std::numeric_limits<int>::min()))
    return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

std::string OverriddenConfig::getString(const std::string& key) const {
  const cv::FileNode node = (*_file)[key];
  return node.isString() ? node.string() : std::string();
}

bool OverriddenConfig::isEmpty(const std::string& key) const {
  return findOverride(key) < 0 && (*_file)[key].empty();
}

cv::FileNode OverriddenConfig::getNode(const std::string& key) const { return (*_file)[key]; }

void OverriddenConfig::overrideParameter(const std::string& name, double value) {
  _overrides.emplace_back(name, value);
}

OverriddenConfig::OverridenData OverriddenConfig::getOverridenDataByPrefix(
    const std::string& prefix) const {
  OverridenData data;
  for (const auto& [name, value] : _overrides) {
    if (name.compare(0, prefix.size(), prefix) == 0 && name.size() >= prefix.size())
      data.add(name.substr(prefix.size()), value);
  }
  return data;
}

}  // namespace deze::facerec

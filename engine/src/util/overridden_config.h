// The reading layer over an engine configuration file through which callers
// override single numbers of it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cv {
class FileStorage;
class FileNode;
}  // namespace cv

namespace deze::facerec {

class OverriddenConfig {
 public:
  // The pairs of one name prefix with the prefix removed. It owns its keys,
  // so they stay valid whatever later happens to the configuration; pointers
  // holds them in the form the C-style factories take.
  class OverridenData {
   public:
    OverridenData() = default;
    OverridenData(const OverridenData& other) : names(other.names), values(other.values) {
      point();
    }
    OverridenData& operator=(const OverridenData& other) {
      names = other.names;
      values = other.values;
      point();
      return *this;
    }
    OverridenData(OverridenData&&) = default;
    OverridenData& operator=(OverridenData&&) = default;

    void add(std::string name, double value);
    int count() const { return static_cast<int>(names.size()); }
    // Null when empty, as the factories expect.
    const char* const* keys() const { return pointers.empty() ? nullptr : pointers.data(); }
    const double* valueData() const { return values.empty() ? nullptr : values.data(); }

    std::vector<std::string> names;
    std::vector<double> values;
    std::vector<const char*> pointers;

   private:
    void point();
  };

  // The storage must outlive this object and its copies; the pairs are copied.
  // A count of 0 with null arrays overrides nothing; a name given twice takes
  // its later value. Throws rassert::Error for a negative count, null arrays
  // with a count, and a null name.
  OverriddenConfig(const cv::FileStorage& file, int count, const char* const* names,
                   const double* values);

  // The last overridden value of the key, else the file's value as a real,
  // else 0.
  double getDouble(const std::string& key) const;
  // getDouble truncated toward zero (clamped to the int range).
  int getInt(const std::string& key) const;
  // A value truncated toward zero as getInt does: held in the int range,
  // not a number gives 0.
  static int truncatedInt(double value);
  // The file's text under the key (empty when absent or not a text);
  // overridden values are not consulted.
  std::string getString(const std::string& key) const;
  // The file's top-level node of the key (empty when absent).
  cv::FileNode getNode(const std::string& key) const;
  // False when the key is overridden, else whether the file lacks it.
  bool isEmpty(const std::string& key) const;

  // Wins over every earlier value of the name and over the file.
  void overrideParameter(const std::string& name, double value);

  // The pairs whose name begins with prefix, in order, with it removed.
  OverridenData getOverridenDataByPrefix(const std::string& prefix) const;

 private:
  // Index of the last overridden pair named key, or -1.
  int findOverride(const std::string& key) const;

  const cv::FileStorage* _file;
  std::vector<std::pair<std::string, double>> _overrides;
};

}  // namespace deze::facerec

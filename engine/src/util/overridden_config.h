// The reading layer over an engine configuration file through which callers
// override single numbers of it.
#pragma once

#include <string>

namespace cv {
class FileStorage;
}

namespace deze::facerec {

class OverriddenConfig {
 public:
  // The storage and the arrays must outlive this object. A count of 0 with
  // null arrays overrides nothing; a name given twice takes its later value.
  // Throws rassert::Error for a negative count, null arrays with a count,
  // and a null name.
  OverriddenConfig(const cv::FileStorage& file, int count, const char* const* names,
                   const double* values);

  // The last overridden value of the key, else the file's value as a real,
  // else 0.
  double getDouble(const std::string& key) const;
  // getDouble truncated toward zero (clamped to the int range).
  int getInt(const std::string& key) const;
  // The file's text under the key (empty when absent or not a text);
  // overridden values are not consulted.
  std::string getString(const std::string& key) const;
  // False when the key is overridden, else whether the file lacks it.
  bool isEmpty(const std::string& key) const;

 private:
  // Index of the last overridden pair named key, or -1.
  int findOverride(const std::string& key) const;

  const cv::FileStorage& _file;
  int _count;
  const char* const* _names;
  const double* _values;
};

}  // namespace deze::facerec

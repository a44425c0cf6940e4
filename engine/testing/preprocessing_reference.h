// Runs preprocessing_reference.py (numpy, under /usr/bin/python3) on a list
// of requests and returns its answer lines split into words.
#pragma once

#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace engine_testing {

using ReferenceLine = std::vector<std::string>;

// `request_file` receives the requests; the answers come back in order.
// Empty when the script could not run.
inline std::vector<ReferenceLine> runPreprocessingReference(
    const std::vector<std::string>& requests, const std::string& request_file) {
  {
    std::ofstream out(request_file);
    for (const auto& r : requests) out << r << '\n';
  }
  const std::string command = std::string("/usr/bin/python3 '") + VUD_PREPROCESSING_REFERENCE +
                              "' < '" + request_file + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  char buffer[65536];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  if (pclose(pipe) != 0) return {};
  std::vector<ReferenceLine> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    ReferenceLine words_of_line;
    for (std::string w; words >> w;) words_of_line.push_back(w);
    lines.push_back(std::move(words_of_line));
  }
  return lines;
}

}  // namespace engine_testing

// A sample's byte record read back by the tests' independent Python decoder.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

namespace deze::facerec {

inline nlohmann::json decodeSampleRecord(const std::string& bytes) {
  char name[] = "/tmp/sample_record_XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  close(fd);
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // decoder opens it.
  std::ofstream(name, std::ios::binary) << bytes;
  const std::string command = std::string("/usr/bin/python3 ") + VUD_SAMPLE_DECODER + " " + name;
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  pclose(pipe);
  std::remove(name);
  // Throws on text that is not JSON, empty output included; the temporary file is already removed
  // by then.
  return nlohmann::json::parse(text);
}

}  // namespace deze::facerec

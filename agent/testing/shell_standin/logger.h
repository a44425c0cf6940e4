// Temporary stand-in for the program log while the real one is being
// written; removed once it is merged. Records go to Boost.Log's core, where
// tests may attach a capturing sink; no files are written.
#pragma once

#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>

#include <string>

class Logger {
 public:
  Logger(const std::string& logParamsFile, const std::string& logDirectory);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(const std::string& message, const boost::log::trivial::severity_level& severity);

 private:
  boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level> source;
};

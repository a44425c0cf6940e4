// Logger: the program log, one per process.
//
// Created by start-up once the workspace layout is known and shared through
// std::shared_ptr with every handler, node and service; log() is called from
// any thread. Records go to size-rotated files "logfile_N.log" in the log
// directory; rotated files are kept in its sub-directory "rotated", trimmed to
// a total size. At an orderly end the newest file is moved back so that the
// next start appends to it.
#pragma once

#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>

#include <memory>
#include <string>

class Logger {
 public:
  // Reads the log parameters document ("rotation_size", "max_files_count",
  // "sev_level", "auto_flush"); a missing or empty one gives the defaults.
  // Throws std::runtime_error for invalid JSON or an unknown "sev_level", and
  // boost::filesystem::filesystem_error when the directories cannot be made.
  Logger(const std::string& logParamsFile, const std::string& logDirectory);
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // `settings` points to a vud::data::context::v2::Context holding the log
  // parameters, or is null. Called by the constructor; a later call replaces
  // the log file sink of the earlier one, and makes the directories again
  // when they were deleted.
  void updateSettings(const std::string& logParamsFile, const std::string& logDirectory,
                      const void* settings);

  // Never throws for file-system trouble: a failing log file is reported once
  // on standard error and its records are lost; it is tried again once a
  // second, when its folder is a writable one with room, so the log resumes
  // soon after its disk does, in the next file (its loss is then logged).
  void log(const std::string& message, const boost::log::trivial::severity_level& severity);

 private:
  struct FileSink;
  struct Health;

  void closeLog();

  boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level> source;
  // Only this log's own sink: the process may hold others (a second log, a
  // test's capture), which are not this log's to remove.
  std::unique_ptr<FileSink> fileSink;
  // Shared with the sink's failure handler.
  std::shared_ptr<Health> health;
  std::string logDirectory;
  std::string rotatedDirectory;
  std::string fileNamePrefix = "logfile_";
};

#include "logger.h"

#include "qjson_functions.h"
#include "settings_text.h"
#include "vud/data/context.h"
#include "vud/data/json_serializer.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/make_shared.hpp>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace logger_settings {

struct LogParams {
  bool empty = true;
  int32_t rotationSize = 524288;
  int32_t maxFilesCount = 5;
  std::string sevLevel = "TRACE";
  std::string autoFlush = "yes";
};

using Context = vud::data::context::v2::Context;

LogParams readLogParams(const void* settings) {
  const Context tree = settings ? *static_cast<const Context*>(settings) : Context();
  LogParams params;
  params.empty = tree.empty();
  params.rotationSize = tree.get_as<int32_t>("rotation_size", params.rotationSize);
  params.maxFilesCount = tree.get_as<int32_t>("max_files_count", params.maxFilesCount);
  params.sevLevel = tree.get_as<std::string>("sev_level", params.sevLevel);
  params.autoFlush = tree.get_as<std::string>("auto_flush", params.autoFlush);
  return params;
}

boost::log::trivial::severity_level severityByName(const std::string& name) {
  static const std::pair<const char*, boost::log::trivial::severity_level> kLevels[] = {
      {"TRACE", boost::log::trivial::trace}, {"DEBUG", boost::log::trivial::debug},
      {"INFO", boost::log::trivial::info},   {"WARNING", boost::log::trivial::warning},
      {"ERROR", boost::log::trivial::error}, {"FATAL", boost::log::trivial::fatal},
  };
  for (const auto& level : kLevels)
    if (name == level.first) return level.second;
  throw std::runtime_error("Unknown severity level");
}

// The number after the prefix of a log file's stem ("logfile_7" gives 7);
// 0 when no number follows, -1 when the prefix is missing.
long long logFileNumber(const std::string& stem, const std::string& prefix) {
  const auto at = stem.find(prefix);
  if (at == std::string::npos) return -1;
  std::istringstream digits(stem.substr(at + prefix.size()));
  long long number = 0;
  if (!(digits >> number)) number = 0;
  return number;
}

}  // namespace logger_settings

struct Logger::Health {
  // Between two tries of a failing log file.
  static constexpr std::chrono::milliseconds kRetryPace{1000};

  std::atomic<bool> failing{false};
  std::atomic<bool> reported{false};
  std::atomic<int64_t> retryAt{0};  // steady clock, nanoseconds
  std::atomic<uint64_t> lost{0};
  std::mutex mutex;
  std::string folder;  // the log directory, under `mutex`

  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // The failed record is lost too.
  void failed() {
    ++lost;
    retryAt = now() + std::chrono::nanoseconds(kRetryPace).count();
    failing = true;
  }

  // True for the one caller whose record is the next try: the pace is over
  // and the folder is a writable folder with room. The try clears `failing`;
  // the sink's handler sets it again when the try fails.
  bool mayRetry() {
    int64_t due = retryAt.load();
    const int64_t at = now();
    if (at < due) return false;
    if (!retryAt.compare_exchange_strong(due, at + std::chrono::nanoseconds(kRetryPace).count())) {
      return false;
    }
    std::string where;
    {
      std::lock_guard<std::mutex> guard(mutex);
      where = folder;
    }
    struct stat status {};
    struct statvfs room {};
    if (::stat(where.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        ::access(where.c_str(), W_OK | X_OK) != 0 || ::statvfs(where.c_str(), &room) != 0 ||
        (room.f_flag & ST_RDONLY) != 0 ||
        (::geteuid() == 0 ? room.f_bfree : room.f_bavail) == 0) {
      return false;
    }
    failing = false;
    return true;
  }
};

struct Logger::FileSink {
  using Backend = boost::log::sinks::text_file_backend;
  boost::shared_ptr<boost::log::sinks::synchronous_sink<Backend>> sink;

  // Takes the sink out of the core and ends its part in the log directory
  // here, on this thread: a record being pushed on another thread may hold
  // the sink a while longer, and its last release would rotate the file and
  // release the file collector of the directory only then, behind the back
  // of whoever already deleted or reuses that directory.
  void finish() {
    boost::log::core::get()->remove_sink(sink);
    auto backend = sink->locked_backend();
    try {
      if (!backend->get_current_file_name().empty()) backend->rotate_file();
    } catch (const std::exception& e) {
      std::cerr << "**Logger** cannot move the log file to the rotated files: " << e.what()
                << std::endl;
    }
    backend->set_file_collector(boost::shared_ptr<boost::log::sinks::file::collector>());
  }
};

Logger::Logger(const std::string& logParamsFile, const std::string& logDirectory)
    : health(std::make_shared<Health>()) {
  const std::string text = QJsonFunctions::getFileContents(logParamsFile);
  logger_settings::Context settings;
  if (!text.empty()) {
    settings = settings_text::parseSettingsText(text, "Settings document '" + logParamsFile + "'");
  }
  updateSettings(logParamsFile, logDirectory, &settings);
}

void Logger::updateSettings(const std::string&, const std::string& directory,
                            const void* settings) {
  const std::string rotated = directory + "/rotated";

  const logger_settings::LogParams params = logger_settings::readLogParams(settings);
  if (params.empty) {
    std::cout << "**Logger** cannot get the json: log_params. Use only:\n "
              << "auto_flush=yes \n"
              << "sev_level=TRACE \n"
              << "max_files_count=5"
              << "\n"
              << "rotation_size=524288" << std::endl;
  }
  // In 64 bits: large settings must not wrap into a tiny or negative limit.
  const int64_t sizeLimit =
      static_cast<int64_t>(params.maxFilesCount) * static_cast<int64_t>(params.rotationSize);
  const bool autoFlush = params.autoFlush == "yes";
  const boost::log::trivial::severity_level level =
      logger_settings::severityByName(params.sevLevel);

  namespace keywords = boost::log::keywords;
  namespace sinks = boost::log::sinks;
  namespace expr = boost::log::expressions;
  using Backend = sinks::text_file_backend;
  auto backend = boost::make_shared<Backend>(
      keywords::file_name = directory + "/" + fileNamePrefix + "%N.log",
      keywords::open_mode = std::ios_base::out | std::ios_base::app,
      keywords::rotation_size = static_cast<uintmax_t>(params.rotationSize),
      keywords::auto_flush = autoFlush);
  auto sink = boost::make_shared<sinks::synchronous_sink<Backend>>(backend);

  sink->set_formatter(
      expr::format("%1% [%2%]: %3%") %
      expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%Y-%b-%d %H:%M:%S.%f") %
      expr::attr<boost::log::trivial::severity_level>("Severity") % expr::smessage);
  sink->set_filter(expr::attr<boost::log::trivial::severity_level>("Severity") >= level);

  // A log file that cannot be written must not take its callers down (they
  // log from destructors and error paths); say so once and go on.
  {
    std::lock_guard<std::mutex> guard(health->mutex);
    health->folder = directory;
  }
  health->failing = false;
  sink->set_exception_handler([health = health] {
    std::string what = "unknown error";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    health->failed();
    if (!health->reported.exchange(true))
      std::cerr << "**Logger** cannot write the log file, records are lost: " << what << std::endl;
  });

  // The folder first: collectors of one process are shared by folder, found
  // by comparing the folders on disk, which fails when both the new folder
  // and the folder of a running collector (this log's own or another's,
  // deleted under it) are missing.
  const boost::filesystem::path rotatedFolder = boost::filesystem::absolute(rotated);
  boost::filesystem::create_directories(rotatedFolder);
  backend->set_file_collector(sinks::file::make_collector(
      keywords::target = rotatedFolder, keywords::max_size = static_cast<uintmax_t>(sizeLimit),
      keywords::min_free_space = 0));
  backend->scan_for_files();

  auto replaced = std::move(fileSink);
  fileSink = std::make_unique<FileSink>();
  fileSink->sink = sink;
  logDirectory = directory;
  rotatedDirectory = rotated;
  boost::log::core::get()->add_sink(sink);
  if (replaced) replaced->finish();
  source.add_attribute("TimeStamp", boost::log::attributes::local_clock());
}

void Logger::log(const std::string& message, const boost::log::trivial::severity_level& severity) {
  boost::log::record record = source.open_record(boost::log::keywords::severity = severity);
  if (!record) return;
  // While the log cannot be written every record would open a new file:
  // one try a pace, and only when the folder looks able to take it.
  const bool retrying = health->failing.load();
  if (retrying && !health->mayRetry()) {
    ++health->lost;
    return;
  }
  boost::log::record_ostream stream(record);
  stream << message;
  stream.flush();
  source.push_record(std::move(record));
  if (!retrying || health->failing.load()) return;
  const uint64_t lost = health->lost.exchange(0);
  health->reported = false;
  std::cerr << "**Logger** the log file is written again; " << lost << " records were lost"
            << std::endl;
  if (lost > 0) {
    log("*Logger* " + std::to_string(lost) +
            " records were lost while the log file could not be written",
        boost::log::trivial::warning);
  }
}

Logger::~Logger() {
  try {
    closeLog();
  } catch (...) {
    // Nothing may leave a destructor; the log is what would report it.
  }
}

void Logger::closeLog() {
  log("~Logger", boost::log::trivial::trace);
  // Moves the active file into the rotated directory.
  if (fileSink) fileSink->finish();

  // Hand the newest file back so that the next start appends to it.
  boost::system::error_code error;
  long long newest = -1;
  for (boost::filesystem::directory_iterator it(rotatedDirectory, error), end; !error && it != end;
       it.increment(error)) {
    const long long number =
        logger_settings::logFileNumber(it->path().stem().string(), fileNamePrefix);
    if (number > newest) newest = number;
  }
  if (newest < 0) return;
  const std::string name = fileNamePrefix + std::to_string(newest) + ".log";
  const boost::filesystem::path from = boost::filesystem::path(rotatedDirectory) / name;
  const boost::filesystem::path to = boost::filesystem::path(logDirectory) / name;
  if (boost::filesystem::exists(from, error) && !boost::filesystem::exists(to, error))
    boost::filesystem::rename(from, to, error);
}

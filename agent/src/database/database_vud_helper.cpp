#include "database/database_vud_helper.h"

#include "database/atomic_file.h"
#include "filesystem_utils.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "configuration_path.h"
#include "logger.h"
#include "qjson_functions.h"
#include "secret_masking.h"
#include "vud/data/json_serializer.h"

namespace {

using Context = vud::data::context::v2::Context;
namespace severity = boost::log::trivial;

const char* const kStateFileName = "database_state";

[[noreturn]] void refuse(const std::string& key, const std::string& what) {
  throw std::runtime_error("*DatabaseVUDHelperImpl* setting \"" + key + "\" " + what);
}

// A text setting: absent gives the default, any other type is refused.
std::string textSetting(const Context& settings, const std::string& key,
                        const std::string& fallback) {
  const Context* value = settings.findMember(key);
  if (value == nullptr) return fallback;
  if (!value->is<std::string>()) refuse(key, "must be a text");
  return value->get<std::string>();
}

// Seconds of "timeout"; -1 when absent.
int64_t timeoutSetting(const Context& settings) {
  const Context* value = settings.findMember("timeout");
  if (value == nullptr) return -1;
  const char* const range = "must be a number of seconds from 0 to 2147483";
  if (value->is<std::string>() || value->is<bool>() || !value->isScalar()) refuse("timeout", range);
  if (value->is<double>() || value->is<float>()) {
    const double seconds = value->get_as<double>();
    if (!std::isfinite(seconds) || seconds < 0 ||
        seconds >= static_cast<double>(DatabaseVUDHelperImpl::kMaxTimeoutSeconds + 1))
      refuse("timeout", range);
    return static_cast<int64_t>(seconds);
  }
  int64_t seconds = 0;
  try {
    seconds = value->get_as<int64_t>();
  } catch (const std::exception&) {
    refuse("timeout", range);
  }
  if (seconds < 0 || seconds > DatabaseVUDHelperImpl::kMaxTimeoutSeconds) refuse("timeout", range);
  return seconds;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The password of "scheme://user:password@host", empty when there is none.
std::string proxyPassword(const std::string& proxy) {
  const size_t scheme = proxy.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = proxy.rfind('@');
  if (at == std::string::npos || at < start) return "";
  const size_t colon = proxy.find(':', start);
  if (colon == std::string::npos || colon > at) return "";
  return proxy.substr(colon + 1, at - colon - 1);
}

}  // namespace

DatabaseVUDHelperImpl::DatabaseVUDHelperImpl(const Context& settings,
                                             std::shared_ptr<Logger> logger_,
                                             std::shared_ptr<ConfigurationPath> paths_)
    : logger(std::move(logger_)), paths(std::move(paths_)) {
  // Everything is read before anything is used, so a bad value builds nothing.
  const Context& methodVersion = settings.at("VUD_method_version");
  const std::string version =
      methodVersion.isObject() ? textSetting(methodVersion, "last_template_version", "") : "";
  const std::string tokenSetting = textSetting(settings, "token", "");
  const std::string host = textSetting(settings, "host", "");
  const std::string useSystemProxy = textSetting(settings, "use_system_proxy", "yes");
  std::string explicitProxy;
  if (useSystemProxy != "yes") {
    if (settings.findMember("proxy") == nullptr)
      refuse("proxy", "is required when \"use_system_proxy\" is not \"yes\"");
    explicitProxy = textSetting(settings, "proxy", "");
  }
  const bool noProxy = textSetting(settings, "no_proxy_for_server", "yes") == "yes";
  const int64_t timeout = timeoutSetting(settings);
  bool skipVerification = false;
  if (const Context* disable = settings.findMember("disable_ssl_verification")) {
    if (!disable->is<bool>()) refuse("disable_ssl_verification", "must be true or false");
    skipVerification = disable->get<bool>();
  }
  std::string caFile = textSetting(settings, "ca_file", "");
  if (!caFile.empty() && std::filesystem::path(caFile).is_relative() && paths)
    caFile = (std::filesystem::path(paths->configDir) / caFile).string();

  templateVersion = version;
  {
    std::lock_guard<std::mutex> lock(tokenMutex);
    token = tokenSetting;
  }
  url = host + "/agent/sync";
  proxy = explicitProxy;

  if (!request.init()) {
    if (logger) logger->log("*DatabaseVUDHelperImpl* Couldn't init libcurl!", severity::error);
  }
  request.setStopFlag(&stopRequested);
  request.setAnswerLimit(vud::utils::AnswerLimit::refuseAbove(kMaxAnswerBytes));
  request.setConnectTimeout(kConnectSeconds);
  request.setNoProgressLimit(kNoProgressSeconds);
  if (useSystemProxy != "yes") request.setProxy(proxy);
  noProxyForServer = noProxy;
  if (timeout >= 0) request.setTimeout(static_cast<int32_t>(timeout));

  if (paths) {
    approvedState =
        QJsonFunctions::getFileContents(getPathToDatabaseStateFile(paths->databaseDir));
  }
  pendingState = approvedState;
  savedState = approvedState;

  // The platform's address may carry a user part.
  const std::string shownHost = secret_masking::maskPasswords(host);
  if (skipVerification) {
    request.disableSslVerify();
    log("TLS verification of the platform " + shownHost +
            " is off (\"disable_ssl_verification\" is true)",
        severity::warning);
  } else {
    request.setHttpsPeerVerificationCertificate(caFile);
  }
  if (host.rfind("http://", 0) == 0) {
    log("the platform " + shownHost + " is reached over plain http: the token travels unencrypted",
        severity::warning);
  }
  log("platform " + secret_masking::maskPasswords(url) + ", proxy " +
          (useSystemProxy == "yes" ? std::string("of the system")
                                   : "\"" + secret_masking::maskProxyPassword(proxy) + "\"") +
          (noProxy ? ", not for the platform" : "") +
          (timeout >= 0 ? ", time-out " + std::to_string(timeout) + " s" : ""),
      severity::debug);
}

std::string DatabaseVUDHelperImpl::getPathToDatabaseStateFile(const std::string& directory) {
  return (std::filesystem::path(directory) / kStateFileName).lexically_normal().string();
}

std::string DatabaseVUDHelperImpl::stateBody(const std::string& state) {
  if (state.empty()) return "{ \"state\": null }";
  // A JSON string: quotes, backslashes and control characters escaped; a
  // plain state gives the same bytes as writing it between quotes.
  return "{ \"state\": " + nlohmann::json(state).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace) +
         " }";
}

std::string DatabaseVUDHelperImpl::currentToken() {
  std::lock_guard<std::mutex> lock(tokenMutex);
  return token;
}

std::string DatabaseVUDHelperImpl::scrub(std::string text) {
  text = secret_masking::maskPasswords(text);
  const std::string mask = secret_masking::kMaskedSecret;
  replaceAll(text, currentToken(), mask);
  replaceAll(text, proxyPassword(proxy), mask);
  return text;
}

DatabaseVUDHelperImpl::Context DatabaseVUDHelperImpl::scrub(const Context& tree) {
  const std::string secret = currentToken();
  if (secret.empty()) return tree;
  std::string text = vud::data::JSONSerializer::serialize(tree);
  // The token as it stands inside a JSON string.
  std::string escaped = nlohmann::json(secret).dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace);
  escaped = escaped.substr(1, escaped.size() - 2);
  if (text.find(escaped) == std::string::npos) return tree;
  replaceAll(text, escaped, secret_masking::kMaskedSecret);
  return vud::data::JSONSerializer::deserialize(text);
}

void DatabaseVUDHelperImpl::log(const std::string& message, severity::severity_level level) {
  if (logger) logger->log("*DatabaseVUDHelperImpl* " + scrub(message), level);
}

DatabaseVUDHelperImpl::Context DatabaseVUDHelperImpl::requestFromServer(const std::string& body) {
  http::request::CurlRequest::CurlHeader headers;
  headers.append("Accept: application/json");
  headers.append("Content-Type: application/json; charset=utf-8");
  headers.append("Token: " + currentToken());
  headers.append("lang: en_US");
  request.setUrl(url);
  if (noProxyForServer) {
    request.setNoProxyForURL();
  } else {
    // No explicit proxy: libcurl takes the environment's proxy variables.
    // An empty proxy text would switch those off as well.
    if (!proxy.empty()) request.setProxy(proxy);
  }
  const int32_t code = request.post(url, body, headers);
  // Parsed where it lies: a reply may be tens of MiB, and its memory goes
  // back to the system with it.
  const vud::utils::AnswerBody response = request.takeResponse();
  if (code == 0 && request.getResponseCode() == 200) {
    try {
      return vud::data::JSONSerializer::deserialize(response.view());
    } catch (const std::runtime_error& e) {
      // The parser quotes the body, which may echo the token; what it
      // quotes (the last thing read) may be as long as the reply.
      throw std::runtime_error(
          vud::utils::answerExcerpt(scrub(std::string(e.what())), kShownAnswerBytes));
    }
  }
  Context detail;
  detail["description"] = scrub(request.describeResult(code));
  detail["http_status"] = static_cast<int64_t>(request.getResponseCode());
  // Masked before it is cut, so that no part of the token is left: the
  // token's length past the cut finds one that runs across it.
  const size_t looked = kShownAnswerBytes + currentToken().size();
  detail["response"] =
      vud::utils::answerExcerpt(scrub(std::string(response.view().substr(0, looked))),
                                kShownAnswerBytes, response.size() > looked);
  Context reply;
  reply["detail"] = std::move(detail);
  return reply;
}

DatabaseVUDHelperImpl::Context DatabaseVUDHelperImpl::getDiffFromServer() {
  // The state of an answer that was not acknowledged goes with it: a later
  // answer without a state of its own must not acknowledge it.
  pendingState = approvedState;
  const std::string body = stateBody(approvedState);
  if (currentToken().empty()) {
    log("::getDiffFromServer no token to make request with", severity::info);
    Context reply;
    reply["error"] = std::string("No token");
    return reply;
  }
  Context reply = requestFromServer(body);
  if (reply.isObject() && reply.contains("state")) {
    const std::string state = reply["state"].get_as<std::string>();
    if (!state.empty()) pendingState = state;
    return reply;
  }
  log("::getDiffFromServer - no state given from server", severity::trace);
  if (reply.isObject() && reply.contains("detail")) {
    Context detail = scrub(static_cast<const Context&>(reply)["detail"]);
    log("::getDiffFromServer server error " + vud::data::JSONSerializer::serialize(detail),
        severity::error);
    Context error;
    error["error"] = std::move(detail);
    return error;
  }
  return reply;
}

void DatabaseVUDHelperImpl::approveLastDiffState() {
  approvedState = pendingState;
  log("approveLastDiffState: " + approvedState, severity::trace);
}

bool DatabaseVUDHelperImpl::dumpState() {
  if (!paths) return false;
  const std::filesystem::path directory(paths->databaseDir);
  const std::string target = getPathToDatabaseStateFile(paths->databaseDir);
  try {
    utils::filesystem::requireLockedWorkspace(target);
  } catch (const std::exception& e) {
    log(std::string("dumpState: ") + e.what(), severity::warning);
    return false;
  }
  std::filesystem::create_directories(directory);

  // A crash mid-write must leave the old file whole: write aside, then rename.
  std::string error;
  if (!vud_db_utils::writeFileAtomically(target, approvedState, &error)) {
    log("dumpState: " + error, severity::warning);
    return false;
  }
  savedState = approvedState;
  return true;
}

void DatabaseVUDHelperImpl::takeBackUnsavedState() {
  approvedState = savedState;
  pendingState = savedState;
}

void DatabaseVUDHelperImpl::forgetState() {
  approvedState.clear();
  pendingState.clear();
}

bool DatabaseVUDHelperImpl::dropState() {
  approvedState.clear();
  return dumpState();
}

void DatabaseVUDHelperImpl::setToken(const std::string& newToken) {
  std::lock_guard<std::mutex> lock(tokenMutex);
  token = newToken;
}

void DatabaseVUDHelperImpl::setTemplateVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(templateVersionMutex);
  templateVersion = version;
}

std::string DatabaseVUDHelperImpl::getTemplateVersion() {
  std::lock_guard<std::mutex> lock(templateVersionMutex);
  return templateVersion;
}

DatabaseVUDHelper::DatabaseVUDHelper(const Context& settings, std::shared_ptr<Logger> logger,
                                     std::shared_ptr<ConfigurationPath> paths)
    : impl(std::make_shared<DatabaseVUDHelperImpl>(settings, std::move(logger),
                                                   std::move(paths))) {}

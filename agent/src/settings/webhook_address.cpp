#include "settings/webhook_address.h"

#include <exception>

#include "secret_masking.h"
#include "vud/utils/web_address.h"

namespace webhook_address {

using Context = vud::data::context::v2::Context;

namespace {

std::string readText(const Context& object, const std::string& key, const std::string& fallback) {
  const Context* value = object.findMember(key);
  if (value == nullptr) return fallback;
  if (value->is<bool>()) return value->get<bool>() ? "true" : "false";
  return value->get<std::string>();
}

}  // namespace

std::string addressOf(const Context& subscriber) {
  if (subscriber.findMember("url") != nullptr) return readText(subscriber, "url", "");
  const bool secure = subscriber.get<bool>("is_secure", false);
  const std::string port = readText(subscriber, "port", "80");
  const std::string host = readText(subscriber, "host", "");
  const std::string path = readText(subscriber, "path", "/");
  if (host.empty()) return std::string();
  return vud::utils::httpUrl(secure, host, !port.empty() ? port : (secure ? "443" : "80"), path);
}

std::string problemOf(const Context& subscriber) {
  if (!subscriber.isObject()) return std::string();
  std::string address;
  try {
    address = addressOf(subscriber);
  } catch (const std::exception&) {
    return std::string();
  }
  if (address.empty()) return std::string();
  const std::string problem = vud::utils::urlProblem(address);
  if (problem.empty()) return std::string();
  const char* form = subscriber.findMember("url") != nullptr ? "its url" : "its address";
  std::string text = std::string(form) + " \"" + secret_masking::maskPasswords(address) +
                     "\" is not a URL a post can go to: " + problem;
  if (address.find(' ') != std::string::npos) text += " (a space is written %20)";
  return text;
}

}  // namespace webhook_address

// A webhook subscriber on 127.0.0.1: every post to its paths is kept and
// answered 200.
//
//   HookReceiver hook({"/events", "/processes"});
//   settings["webhook_tracking_subscribers"] = {{{"url", hook.url("/events")}, ...}};
//   hook.waitFor([](const auto& posts) { return !posts.empty(); }, patience);
//
// Served on the server's threads; read from any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vud/testing/http_test_server.h"

class HookReceiver {
 public:
  using Check = std::function<bool(const std::vector<vud::testing::HttpRequest>&)>;

  explicit HookReceiver(const std::vector<std::string>& paths = {"/hook"});

  std::string url(const std::string& path = "/hook") const { return server_.url(path); }
  // Every post so far, in arrival order.
  std::vector<vud::testing::HttpRequest> posts() const;
  // The posts to `path`.
  std::vector<vud::testing::HttpRequest> posts(const std::string& path) const;
  // Waits until `done` holds for posts(); false when `patience` ran out.
  bool waitFor(const Check& done, std::chrono::milliseconds patience);

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<vud::testing::HttpRequest> posts_;
  vud::testing::HttpTestServer server_;
};

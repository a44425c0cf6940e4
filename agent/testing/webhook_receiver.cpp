#include "webhook_receiver.h"

using vud::testing::HttpReply;
using vud::testing::HttpRequest;

HookReceiver::HookReceiver(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    server_.handle(path, [this](const HttpRequest& request) {
      std::lock_guard<std::mutex> lock(mutex_);
      posts_.push_back(request);
      posted_.notify_all();
      return HttpReply::text(200, "ok");
    });
  }
}

std::vector<HttpRequest> HookReceiver::posts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return posts_;
}

std::vector<HttpRequest> HookReceiver::posts(const std::string& path) const {
  std::vector<HttpRequest> found;
  for (HttpRequest& post : posts())
    if (post.path() == path) found.push_back(std::move(post));
  return found;
}

bool HookReceiver::waitFor(const Check& done, std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  return posted_.wait_for(lock, patience, [&] { return done(posts_); });
}

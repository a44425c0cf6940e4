// The preview exchange between the preview handler and the main loop: the
// last drawn preview of each stream and the two switches of the local
// window. The preview handler names it PreviewHandler::PreviewData.
//
// Start-up creates it empty and shares it (std::shared_ptr) with the preview
// handler, whose drawing threads write it, and the main loop, which shows
// it. Every field but the mutex is read and written under the mutex.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <opencv2/core/mat.hpp>

struct PreviewData {
  std::mutex mutex;
  // Stream UUID (the window's name) to its newest preview, in key order.
  std::map<std::string, cv::Mat> images;
  // The preview setting "draw_flag" is "opencv": show local windows.
  bool localWindow = false;
  // The preview setting "fullscreen" is "yes".
  bool fullscreen = false;
};

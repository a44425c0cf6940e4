// Template extraction, one body for every recognition method: the sample's
// crop through the method's runner, its output through the last networks
// side by side (or taken as the feature when there is none), the sizes
// checked, and the features written into a new slot of the method's
// template storage.
//
// Threads: one extraction per method object at a time (the recogniser's
// busy flag); the float pool takes no lock.
#pragma once

#include <memory>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "cnn/data.h"
#include "cnn/module.h"
#include "sample/raw_sample.h"
#include "util/cnn_loader.h"

namespace deze::facerec::cnnrimpl {

// The size checks of the large and the small feature blob, in the order
// rows, cols, channels. Throw rassert::Error.
void checkLargeFeature(const vud::cnn::Size& size, uint64_t feature_size);
void checkSmallFeature(const vud::cnn::Size& size, uint64_t small_feature_size);

// A new template of `sample`, owned by the caller. Every blob is drawn from
// `floats` and back in it as a free buffer when this returns or throws.
// Throws rassert::Error of the sample, the runner, the networks, the checks
// and the template; nothing is made then.
template <typename Template, typename Runner>
Template* extractTemplate(const RawSample& sample, const Runner& runner,
                          const cv::Ptr<util::CNNLoader>& last_nn,
                          const cv::Ptr<util::CNNLoader>& last_nn_small,
                          typename Template::Allocator& templates,
                          vud::cnn::FloatsAllocator& floats) {
  const std::shared_ptr<imaget::ImageT> image = sample.getImage();
  const vud::fitter::VudKeyPoints& keypoints = sample.getKeypoints();
  vud::cnn::Data runner_output;
  runner.run(image, keypoints, runner_output, &floats);

  vud::cnn::Data output;
  if (last_nn) {
    last_nn->get().forward(runner_output, output, &floats);
  } else {
    output.swap(runner_output);
  }
  checkLargeFeature(output.size(), Template::FEATURE_SIZE);

  // Both last networks read the runner's output.
  vud::cnn::Data small_output;
  if (last_nn_small) {
    last_nn_small->get().forward(runner_output, small_output, &floats);
    checkSmallFeature(small_output.size(), Template::SMALL_FEATURE_SIZE);
  }
  return new Template(templates, output.ptr(), last_nn_small ? small_output.ptr() : nullptr);
}

}  // namespace deze::facerec::cnnrimpl

// The FLD capturer's option loaders for the network face detectors ("rfd",
// "refa", "uld", "blf"), which the FDA tracker's configuration shares. Each
// loader checks the detector's settings of a capturer configuration and
// returns them as an options tree, and overwrites the network load settings
// it is given with those of the same configuration (or, for an automatic
// BLF configuration, of the file it chooses).
//
// Tree values are written with enough digits that floats and doubles read
// back bit-exact with get<float> and get<double>. The loaders keep no state
// and may run on any thread.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "cnn/module.h"

namespace deze::facerec {

class OverriddenConfig;

class FLDCapturer {
 public:
  using ptree = boost::property_tree::ptree;

  // "min_size", "max_size", "score_threshold" (floats). The size checks run
  // only when both sizes are given as text; the score must be at least 0.
  static ptree loadSSDOptions(const OverriddenConfig& config, vud::cnn::LoadCNNParams& params);
  // Adds "filepath" ("rfd_detector_file", unchecked and not joined).
  static ptree loadRFDOptions(const OverriddenConfig& config, vud::cnn::LoadCNNParams& params);
  // Adds "coarse_score_threshold", "filepath", "key_id", "nms_iou_threshold"
  // (floats and text) and "memory_limit" (double).
  static ptree loadREFAOptions(const OverriddenConfig& config, vud::cnn::LoadCNNParams& params);
  // Adds the three part paths joined to sdk_dir, their key names, three
  // thresholds and "use_old_type_nms".
  static ptree loadULDOptions(const OverriddenConfig& config, std::string sdk_dir,
                              vud::cnn::LoadCNNParams& params);
  // With "blf_auto" set, every setting (the load settings too) comes from
  // the front or back configuration file chosen by the smallest face against
  // half the width, with the caller's overridden values still winning.
  static ptree loadBLFOptions(const OverriddenConfig& config, std::string sdk_dir,
                              vud::cnn::LoadCNNParams& params);
};

}  // namespace deze::facerec

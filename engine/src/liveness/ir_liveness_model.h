// The infrared liveness network and the key lookup of the liveness models'
// files. The network takes the IR face aligned to 112 x 112 by its FDA
// landmarks and histogram-equalised, its grey values (0 to 255) in all
// three channels; its first output is a fake score.
//
// The model keeps the crops of the last load and reuses one buffer pool
// without a lock: one load and run at a time per model.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "cnn/binaryio.h"
#include "cnn/data.h"
#include "cnn/module.h"
#include "keypoints/vud_key_points.h"

namespace vud {

// A liveness model file opened for reading under the key block of its key
// name (IRLivenessModel::getEncriptionKey); read plain when the key table
// lacks the block.
class KeyedModelFile {
 public:
  // Throws the key lookup's error, and `open_code` with the system's text
  // for a file that cannot be read.
  KeyedModelFile(const std::string& path, const std::string& key_name, uint32_t open_code);
  ~KeyedModelFile();

  utils::binaryio::bifstream& stream() { return *_reader; }

 private:
  std::ifstream _file;
  std::unique_ptr<utils::binaryio::bifstream> _reader;
};

class IRLivenessModel {
 public:
  static constexpr int input_size = 112;

  // `name` chooses the key block only. Throws the key lookup's and the
  // file's errors, the runtime's container errors, and 0x2b0c6e52 for a
  // network whose input is not 3 x 112 x 112.
  IRLivenessModel(const std::string& model_path, const std::string& name,
                  const cnn::LoadCNNParams& params, float class_threshold);
  ~IRLivenessModel();

  // Aligns both faces by their FDA landmarks and prepares the network
  // input of `ir` (CV_8UC1, else 0x054b4cff before anything changes).
  void load(cv::Mat ir, fitter::VudKeyPoints ir_keypoints, cv::Mat rgb,
            fitter::VudKeyPoints rgb_keypoints);
  // REAL or FAKE of the last load's input; 0x94e2f540 before any load.
  int32_t run_estimate() const;
  // FAKE when fake_score is above the class threshold or not a number.
  int32_t model_predict(const cnn::Module& cnn, const cv::Mat& img) const;
  // The network's first output on `img`, a continuous 112 x 112 CV_32FC3
  // image.
  float fake_score(const cnn::Module& cnn, const cv::Mat& img) const;

  // Resets length and key, then sets them to the table's 128-byte block of
  // the name ("ir_liveness_model" or "liveness_2d_v2"); both stay unset
  // when the table lacks the block, so the file is read plain. Any other
  // name fails with 0x6cd229d5. The address stays valid until the table is
  // loaded again.
  static void getEncriptionKey(const std::string& name, unsigned long& length,
                               const unsigned char*& key);

  const cnn::Module& network() const { return *cnn; }
  // The last load's crops (8-bit) and network input.
  const cv::Mat& irCrop() const { return ir_crop; }
  const cv::Mat& rgbCrop() const { return rgb_crop; }
  const cv::Mat& irInput() const { return ir_input; }

 private:
  std::shared_ptr<cnn::Module> cnn;
  mutable cnn::FloatsAllocator allocator;
  float class_threshold = 0;
  cv::Mat ir_crop;
  cv::Mat rgb_crop;
  cv::Mat ir_input;
};

}  // namespace vud

// The layers of the runtime that need no spatial kernel: element-wise and
// normalisation layers (all in place), the container and reshaping layers,
// and the fully connected layer. Each is built by the loader from its record.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cnn/module.h"

namespace vud::cnn::meat_simd128 {

using ::vud::utils::binaryio::bifstream;

class ReLU : public Module {
 public:
  ReLU(bifstream& stream, LoadCNNParams params);

 protected:
  void inplace_forward_impl(Data& input_output) const override;
};

class Sigmoid : public Module {
 public:
  Sigmoid(bifstream& stream, LoadCNNParams params);

 protected:
  void inplace_forward_impl(Data& input_output) const override;
};

// Saturates to ±1 where the exponentials leave single precision.
class Tanh : public Module {
 public:
  Tanh(bifstream& stream, LoadCNNParams params);

 protected:
  void inplace_forward_impl(Data& input_output) const override;
};

class Copy : public Module {
 public:
  Copy(bifstream& stream, LoadCNNParams params);

 protected:
  void inplace_forward_impl(Data& input_output) const override;
};

class MulConstant : public Module {
 public:
  MulConstant(bifstream& stream, LoadCNNParams params);

 protected:
  void inplace_forward_impl(Data& input_output) const override;

 private:
  float _constant = 0;
};

// One slope per channel; the channel count must be a multiple of 4 to run.
class PReLU : public Module {
 public:
  PReLU(bifstream& stream, LoadCNNParams params);

 protected:
  void inplace_forward_impl(Data& input_output) const override;

 private:
  uint64_t _channels = 0;
  Data _weights;
};

// Scale and shift per channel, already folded from the trained statistics.
class SpatialBatchNormalization : public Module {
 public:
  SpatialBatchNormalization(bifstream& stream, LoadCNNParams params);

 protected:
  void inplace_forward_impl(Data& input_output) const override;

 private:
  uint64_t _channels = 0;
  Data _weights;
  Data _bias;
};

// Scales each group of _n channels to unit length; zero and NaN groups stay.
class L2Normalize : public Module {
 public:
  L2Normalize(bifstream& stream, LoadCNNParams params, bool n_stored);

 protected:
  void inplace_forward_impl(Data& input_output) const override;

 private:
  uint64_t _n = 0;
};

class Sequential : public Module {
 public:
  Sequential(bifstream& stream, LoadCNNParams params);
  const std::vector<cv::Ptr<Module>>& modules() const { return _modules; }

 protected:
  void forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const override;
  void resize_input_impl(const Size& new_input_size, std::vector<std::vector<int>>& output_shapes,
                         FloatsAllocator* allocator) override;

 private:
  std::vector<cv::Ptr<Module>> _modules;
};

class DepthConcat : public Module {
 public:
  DepthConcat(bifstream& stream, LoadCNNParams params);
  const std::vector<cv::Ptr<Module>>& modules() const { return _modules; }

 protected:
  void forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const override;

 private:
  std::vector<cv::Ptr<Module>> _modules;
  bool _fast_concat = false;
};

class DepthSum : public Module {
 public:
  DepthSum(bifstream& stream, LoadCNNParams params, int version);

 protected:
  void forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const override;

 private:
  int32_t _k = 0;
  int32_t _sum_l = 0;
  int32_t _copy_l = 0;
};

class Narrow : public Module {
 public:
  Narrow(bifstream& stream, LoadCNNParams params);

 protected:
  void forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const override;

 private:
  int64_t _offset = 0;
  int64_t _length = 0;
};

class View : public Module {
 public:
  View(bifstream& stream, LoadCNNParams params);

 protected:
  void forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const override;
};

// y = W x + b on a 1 × 1 map; grouped, the same W and b for each slice of
// _input_n channels.
class Linear : public Module {
 public:
  Linear(bifstream& stream, LoadCNNParams params, bool grouped);

 protected:
  void forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const override;

 private:
  bool _input_n_aligned = false;
  uint64_t _input_n = 0;
  uint64_t _output_n = 0;
  Data _weights;
  std::vector<float> _bias;
};

}  // namespace vud::cnn::meat_simd128

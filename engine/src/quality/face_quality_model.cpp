/*
 * Stores, trains and evaluates a set of normal distributions, one for each scored part of a
 * descriptor row. load, assign and train fill the preprocessor, the stride and the distributions,
 * and these belong together: distribution i is paired with part i × stride in training and in
 * scoring. Scoring an image runs it through the preprocessor, cuts the scored parts out of the
 * descriptor and adds up getLogProb over them. save writes the same sequence of fields that load
 * reads, so a change to one needs the matching change in the other.
 */
#include "quality/face_quality_model.h"

#include <cstdint>

#include <opencv2/core.hpp>

#include "cnn/binaryio.h"
#include "image/image_t.h"
#include "vud/utils/rassert.h"

namespace vud {

namespace {

namespace bio = vud::utils::binaryio;

constexpr uint32_t kStartLabel = 0x14E2E7DD;
constexpr uint32_t kEndLabel = 0xD4C14B24;
// The earlier layout had no stride.
constexpr uint32_t kEarlierStartLabel = 0x8E6AD96A;

// Parts scored for `parts` parts: every k-th, none for a stride below 1.
size_t scoredParts(size_t parts, int sparse_k) {
  // The sign is tested before the cast, because a negative stride would turn into a huge unsigned
  // number and zero would divide by zero. The division drops a remainder: 50 parts at stride 3
  // give 16, the last of them part 45.
  return sparse_k > 0 ? parts / static_cast<size_t>(sparse_k) : 0;
}

}  // namespace

void FaceQualityModel::load(std::ifstream& file) {
  RASSERT(file.is_open() && file.good(), 0x00000000);
  const uint32_t start_label = static_cast<uint32_t>(bio::loadIntBin(file));
  RASSERT(start_label == 0x8e6ad96a || start_label == 0x14e2e7dd, 0x00000000);
  const bool earlier = start_label == kEarlierStartLabel;
  // Stride 1 pairs distribution i with part i. A stored stride is taken as it is; one below 1 is
  // refused later, when a descriptor is scored.
  _sparse_k = earlier ? 1 : bio::loadIntBin(file);

  // A new object is made instead of loading into the old one, which may still be shared with
  // whoever passed it to assign.
  preprocessor = std::make_shared<preprocessors::PreprocessorLBPH>(true, true);
  preprocessor->load(file);

  // The count is checked against what the file can still hold before
  // anything is allocated for it; the smallest distribution is two empty
  // matrix records of 8 bytes.
  const int count = bio::loadIntBin(file);
  // The remaining bytes include the end label, so this is an upper bound and not an exact fit:
  // with 52 bytes left, a count of up to 3 passes.
  const int64_t remaining = bio::bifstream(file).remaining();
  RASSERT(count >= 0 && count <= remaining / 16, 0x00000000);
  _distributions.assign(static_cast<size_t>(count), NormalDistribution());
  for (size_t i = 0; i < _distributions.size(); ++i) {
    bio::loadImageBin(_distributions[i]._mean, file);
    bio::loadImageBin(_distributions[i]._inv_cov, file);
    // Scoring reads 32-bit floats; a 64-bit matrix would be misread.
    RASSERT(
        _distributions[i]._mean.type() == CV_32FC1 && _distributions[i]._inv_cov.type() == CV_32FC1,
        0x00000000);
  }

  // Each layout closes with its own label, so a file that starts as one layout and ends as the
  // other is refused.
  if (earlier) {
    RASSERT(vud::utils::binaryio::loadIntBin(file) == 0x25c82f78, 0x00000000);
  } else if (static_cast<uint32_t>(bio::loadIntBin(file)) != kEndLabel) {
    // The label is above the int range: the check is spelt out.
    vud::utils::rassert::failPlain("vud::utils::binaryio::loadIntBin(file) == 0xd4c14b24",
                                   0x00000000);
  }
}

// Mirrors load's order of reading. A model that came from an earlier file is written with its
// stride of 1 spelt out.
void FaceQualityModel::save(std::ofstream& file) const {
  RASSERT(!empty(), 0x00000000);
  RASSERT(file.is_open() && file.good(), 0x00000000);
  bio::saveIntBin(static_cast<int>(kStartLabel), file);
  bio::saveIntBin(_sparse_k, file);
  preprocessor->save(file);
  bio::saveIntBin(static_cast<int>(_distributions.size()), file);
  for (const auto& d : _distributions) {
    bio::saveImageBin(d._mean, file);
    bio::saveImageBin(d._inv_cov, file);
  }
  bio::saveIntBin(static_cast<int>(kEndLabel), file);
}

float FaceQualityModel::get_quality(std::shared_ptr<imaget::ImageT> image,
                                    vud::fitter::VudKeyPoints keypoints) const {
  // Checked here as well as in the other overload, since an empty model may have no preprocessor
  // to call.
  RASSERT(!empty(), 0x00000000);
  std::vector<preprocessors::PreprocessorLBPH::DescriptorPart> descs;
  cv::Mat descriptor = preprocessor->preprocess(std::move(image), keypoints, &descs);
  return get_quality(std::move(descriptor), descs);
}

float FaceQualityModel::get_quality(
    cv::Mat descriptor,
    const std::vector<preprocessors::PreprocessorLBPH::DescriptorPart>& descs) const {
  RASSERT(!empty(), 0x00000000);
  // A stride below 1 scores nothing, so it never matches a model's count.
  if (scoredParts(descs.size(), _sparse_k) != _distributions.size()) {
    vud::utils::rassert::failPlain("descs.size() / _sparse_k == _distributions.size()", 0x00000000);
  }
  float sum = 0.f;
  cv::Mat slice;
  for (size_t i = 0; i < _distributions.size(); ++i) {
    // A view into the descriptor's columns, without a copy. With stride 3, distribution 2 gets the
    // rectangle of part 6.
    const cv::Mat part = descriptor(descs[i * static_cast<size_t>(_sparse_k)].rect);
    if (part.type() == CV_32FC1) {
      slice = part;
    } else {
      // The buffer is reused while the parts keep their size. All parts have the descriptor's
      // type, so one call takes the same branch throughout and this write cannot land in a slice
      // that views the caller's descriptor.
      part.convertTo(slice, CV_32F);
    }
    sum += getLogProb(_distributions[i], slice);
  }
  return sum;
}

// Returns −dᵀ·C·d for d = data − mean, going over half of the symmetric matrix. For d = (1, −1.5)
// and lower entries 2, 0.5, 3 the first row gives −2, the second takes off −1.5 + 6.75, and the
// result is −7.25.
float FaceQualityModel::getLogProb(const NormalDistribution& distribution, cv::Mat data) {
  // Named as the members, for the checks' texts.
  const cv::Mat& _mean = distribution._mean;
  const cv::Mat& _inv_cov = distribution._inv_cov;
  const int n = _mean.cols;
  RASSERT(data.rows == 1 && data.cols == n, 0x00000000);
  RASSERT(_mean.rows == 1 && _mean.cols == n, 0x00000000);
  RASSERT(_inv_cov.rows == n && _inv_cov.cols == n, 0x00000000);
  // The Mat header came by value and the differing type forces a new buffer, so the caller's
  // values stay unchanged.
  if (data.type() != CV_32FC1) data.convertTo(data, CV_32F);
  // A distribution of no columns adds nothing, and the code below reads element 0.
  if (n == 0) return 0.f;

  // Scratch space per thread: scoring on several threads shares no buffer, and repeated calls keep
  // the capacity already allocated.
  thread_local std::vector<float> d;
  d.resize(static_cast<size_t>(n));
  const float* x = data.ptr<float>(0);
  const float* mu = _mean.ptr<float>(0);
  for (int i = 0; i < n; ++i) d[static_cast<size_t>(i)] = x[i] - mu[i];

  // Row by row over the lower triangle: the off-diagonal terms of a row,
  // then its diagonal term.
  float result = -(d[0] * d[0] * _inv_cov.at<float>(0, 0));
  for (int i = 1; i < n; ++i) {
    const float* c = _inv_cov.ptr<float>(i);
    const float di = d[static_cast<size_t>(i)];
    float row = 0.f;
    // The factor 2 stands for the mirrored entry above the diagonal, which is not read.
    for (int j = 0; j < i; ++j) row += 2.f * di * d[static_cast<size_t>(j)] * c[j];
    row += di * di * c[i];
    result -= row;
  }
  return result;
}

// The rows must hold 32-bit floats, since they are read through float pointers; train checks this
// before it calls.
FaceQualityModel::NormalDistribution FaceQualityModel::computeND(const std::vector<cv::Mat>& data) {
  RASSERT(data.size() > 2, 0x00000000);
  const int n = data[0].cols;
  RASSERT(n > 1, 0x00000000);
  for (size_t i = 0; i < data.size(); ++i) {
    RASSERT(data[i].rows == 1 && data[i].cols == n, 0x00000000);
  }

  NormalDistribution nd;
  nd._mean = cv::Mat::zeros(1, n, CV_32FC1);
  for (const auto& row : data) nd._mean += row;
  nd._mean /= static_cast<float>(data.size());

  cv::Mat s = cv::Mat::zeros(n, n, CV_32FC1);
  const float* mu = nd._mean.ptr<float>(0);
  std::vector<float> d(static_cast<size_t>(n));
  for (const auto& row : data) {
    const float* x = row.ptr<float>(0);
    for (int i = 0; i < n; ++i) d[static_cast<size_t>(i)] = x[i] - mu[i];
    for (int i = 0; i < n; ++i) {
      float* si = s.ptr<float>(i);
      // Products are symmetric in i and j, so half of them are summed and the other half is filled
      // in by completeSymm.
      for (int j = 0; j <= i; ++j) {
        si[j] += d[static_cast<size_t>(i)] * d[static_cast<size_t>(j)];
      }
    }
  }
  // Divided by the row length, not the row count: the stored models were
  // made so and their scores are compared with each other.
  s *= 1.0 / n;
  // True copies the lower triangle to the upper one. It has to happen before the inversion, which
  // reads the whole matrix.
  cv::completeSymm(s, true);
  cv::invert(s, nd._inv_cov, cv::DECOMP_LU);
  RASSERT(nd._inv_cov.rows == n, 0x00000000);
  RASSERT(nd._inv_cov.cols == n, 0x00000000);
  return nd;
}

void FaceQualityModel::scaleScores(float factor) {
  RASSERT(!empty(), 0x00000000);
  RASSERT(factor > 0.f, 0x00000000);
  // The score is linear in the inverse covariance, so a factor of 100 turns −8 into −800. Zero
  // would make all scores equal and a negative factor would reverse their order.
  for (NormalDistribution& d : _distributions) d._inv_cov *= static_cast<double>(factor);
}

// All checks come before the first member is changed, so a refused call leaves the model as it
// was.
void FaceQualityModel::assign(std::shared_ptr<preprocessors::PreprocessorLBPH> preprocessor_,
                              std::vector<NormalDistribution> distributions, int sparse_k) {
  RASSERT(preprocessor_, 0x00000000);
  RASSERT(!distributions.empty(), 0x00000000);
  RASSERT(sparse_k > 0, 0x00000000);
  for (const NormalDistribution& d : distributions) {
    const int n = d._mean.cols;
    RASSERT(d._mean.type() == CV_32FC1 && d._mean.rows == 1, 0x00000000);
    RASSERT(d._inv_cov.type() == CV_32FC1 && d._inv_cov.rows == n && d._inv_cov.cols == n,
            0x00000000);
  }
  preprocessor = std::move(preprocessor_);
  _distributions = std::move(distributions);
  _sparse_k = sparse_k;
}

void FaceQualityModel::train(float start_scale, float scale_factor, int scales_count, int cell_size,
                             int grid_begin, int grid_end, const std::vector<cv::Mat>& images,
                             const std::vector<vud::fitter::VudKeyPoints>& keypoints,
                             int sparse_k) {
  RASSERT(images.size() > 2, 0x00000000);
  RASSERT(keypoints.size() == images.size(), 0x00000000);
  RASSERT(sparse_k > 0, 0x00000000);
  _sparse_k = sparse_k;
  preprocessor = std::make_shared<preprocessors::PreprocessorLBPH>(
      true, true, start_scale, scale_factor, scales_count, cell_size, grid_begin, grid_end);

  std::vector<std::vector<cv::Mat>> data;  // per part, one row per image
  int desc_size = 0;
  std::vector<preprocessors::PreprocessorLBPH::DescriptorPart> descs;
  for (size_t k = 0; k < images.size(); ++k) {
    const cv::Mat desc = preprocessor->preprocess(
        imaget::ImageT::makeFromMat(images[k], false, true), keypoints[k], &descs);
    RASSERT(!desc.empty() && desc.type() == CV_32FC1, 0x00000000);
    // The first image sets the number of parts and their width. Later images must agree, because
    // data[i] gathers the same part from each of them.
    if (k == 0) {
      data.resize(descs.size());
      if (!descs.empty()) desc_size = descs[0].rect.width;
    }
    RASSERT(descs.size() == data.size(), 0x00000000);
    for (size_t i = 0; i < descs.size(); ++i) {
      // Cloned so that the row owns its few values; a view would keep the image's whole descriptor
      // in memory.
      const cv::Mat m = desc(descs[i].rect).clone();
      RASSERT(m.rows == 1 && m.cols == desc_size, 0x00000000);
      data[i].push_back(m);
    }
  }

  // The same rounding down as in scoredParts, so the trained count matches at scoring. A stride
  // larger than the number of parts gives no distributions, and empty() stays true.
  _distributions.assign(data.size() / static_cast<size_t>(sparse_k), NormalDistribution());
  for (size_t i = 0; i < _distributions.size(); ++i) {
    _distributions[i] = computeND(data[i * static_cast<size_t>(sparse_k)]);
  }
}

}  // namespace vud

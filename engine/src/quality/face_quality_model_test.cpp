/*
 * Tests the quality model in three ways: with small model files written field by field, with
 * direct calls to the two formulas, and with generated models scoring photographs. The written
 * files let a test choose stride, means and covariances so that the score can be worked out by
 * hand, or spoil one field and see what load refuses. Refusals are compared by their full
 * assertion text, so rewording a checked expression in the model, or renaming a variable in it,
 * fails tests here. The generated-model tests find their data through environment variables and
 * compare scores with each other or with a fixed bar.
 */
#include "quality/face_quality_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_fda.h"
#include "engine_test_files.h"
#include "image/image_t.h"
#include "quality_faces.h"
#include "quality_test_data.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace face_quality_model_test {

using engine_testing::Bytes;
using engine_testing::ByteWriter;
using vud::FaceQualityModel;
using Part = vud::preprocessors::PreprocessorLBPH::DescriptorPart;
namespace qd = engine_testing::quality_data;
namespace qf = engine_testing::quality_faces;

// The text a failed check throws: the checked expression as it is written in the source, then the
// code, which is zero throughout the model.
std::string assertion(const std::string& expression) {
  return "Assertion '" + expression + "' failed, error code: 0x00000000.";
}

// An action that throws nothing comes back with the text \"nothing thrown\", so the caller's
// comparison with an assertion fails instead of passing unnoticed.
std::string failureOf(const std::function<void()>& action) {
  const auto [code, text] = vud::testing::rassertOf(action);
  EXPECT_EQ(code, 0u) << text;
  return text;
}

// Written out again because the model keeps its labels in an unnamed namespace. A label changed
// there makes the files built here fail to load.
constexpr uint32_t kStart = 0x14E2E7DD, kEnd = 0xD4C14B24;
constexpr uint32_t kLegacyStart = 0x8E6AD96A, kLegacyEnd = 0x25C82F78;

// One distribution of a hand-made file: the mean's n values and the n × n
// inverse covariance row by row.
struct Stored {
  std::vector<float> mean;
  std::vector<float> inv_cov;
};

// A record is three 4-byte fields and then the values, so a 1 × 2 mean takes 12 + 8 = 20 bytes and
// its 2 × 2 matrix 12 + 16 = 28.
ByteWriter& matrix(ByteWriter& w, int rows, int cols, const std::vector<float>& values) {
  w.i32(rows).i32(cols).i32(5);  // rows, cols, CV_32F
  return w.f32s(values);
}

// The current preprocessor block: label, uniform, float, first scale, step,
// scales, cell, grid begin, grid end, label.
ByteWriter& currentBlock(ByteWriter& w) {
  return w.u32(0x16ED03E8)
      .i32(1)
      .i32(1)
      .f32(1.f)
      .f32(0.8f)
      .i32(5)
      .i32(10)
      .i32(-2)
      .i32(2)
      .u32(0x0E5D4C85);
}

ByteWriter& distributions(ByteWriter& w, const std::vector<Stored>& ds) {
  w.i32(static_cast<int32_t>(ds.size()));
  for (const Stored& d : ds) {
    // The size comes from the mean alone; inv_cov must hold n · n values or the record's header
    // will not match its data.
    const int n = static_cast<int>(d.mean.size());
    matrix(w, 1, n, d.mean);
    matrix(w, n, n, d.inv_cov);
  }
  return w;
}

// A current file: label, stride, block, count, distributions, label.
Bytes currentFile(int stride, const std::vector<Stored>& ds, uint32_t end = kEnd) {
  ByteWriter w;
  w.u32(kStart).i32(stride);
  currentBlock(w);
  distributions(w, ds);
  // The end label is a parameter so that a test can close an otherwise good file with the wrong
  // one.
  return w.u32(end).bytes;
}

// Identity-covariance distributions of two bins with means (i, −i).
std::vector<Stored> twoBinDistributions(int count) {
  // With the identity, a slice (x, y) scores −((x − i)² + (y + i)²) against distribution i; zeros
  // score −8 against distribution 2.
  std::vector<Stored> ds;
  for (int i = 0; i < count; ++i) {
    ds.push_back({{static_cast<float>(i), static_cast<float>(-i)}, {1, 0, 0, 1}});
  }
  return ds;
}

struct Descriptor {
  cv::Mat row;
  std::vector<Part> parts;
};

// `count` parts of `bins` columns each, all `value`.
Descriptor descriptorOf(int count, int bins, float value) {
  // The row keeps one column when count is 0, so a descriptor without parts still has a matrix to
  // pass.
  Descriptor d{cv::Mat(1, std::max(count * bins, 1), CV_32FC1, cv::Scalar(value)),
               std::vector<Part>(static_cast<size_t>(count))};
  // Parts lie side by side: with two bins, part 2 covers columns 4 and 5.
  for (int i = 0; i < count; ++i) d.parts[static_cast<size_t>(i)].rect = {i * bins, 0, bins, 1};
  return d;
}

class HandMadeModelTest : public engine_testing::TempDirTest {
 protected:
  FaceQualityModel loaded(const Bytes& bytes) {
    FaceQualityModel model;
    // load takes a file stream, so the bytes go through a real file, opened in binary mode to keep
    // them unaltered.
    std::ifstream file(writeFile("model.bin", bytes), std::ios::binary);
    model.load(file);
    return model;
  }
  std::string loadFailure(const Bytes& bytes) {
    return failureOf([&] { loaded(bytes); });
  }
};

TEST_F(HandMadeModelTest, ScoresMinusTheQuadraticFormOfTheScoredParts) {
  // Stride 2: parts 0 and 2 are scored, against the means (1, 2) and (3, 4).
  const FaceQualityModel model =
      loaded(currentFile(2, {{{1, 2}, {1, 0, 0, 1}}, {{3, 4}, {2, 0, 0, 1}}}));
  // The 99s stay in parts 1 and 3, which stride 2 skips. If either were scored, the result would
  // be far from 0.
  Descriptor d = descriptorOf(4, 2, 99.f);
  const std::vector<float> at_means = {1, 2, 99, 99, 3, 4, 99, 99};
  for (int i = 0; i < 8; ++i) d.row.at<float>(0, i) = at_means[static_cast<size_t>(i)];
  EXPECT_EQ(model.get_quality(d.row, d.parts), 0.f) << "every scored slice at its mean";

  d.row.at<float>(0, 4) = 5;  // (2, 0) from the mean under C00 = 2
  // The third part gives −(2 · 2 · 2) = −8, and the first is still at its mean and adds 0.
  EXPECT_FLOAT_EQ(model.get_quality(d.row, d.parts), -8.f);

  // 8-bit descriptors are scored as their values.
  cv::Mat counts;
  // All values are whole and below 256, so the conversion loses nothing and the same score is due
  // by way of the converting branch.
  d.row.convertTo(counts, CV_8U);
  EXPECT_FLOAT_EQ(model.get_quality(counts, d.parts), -8.f);
}

TEST_F(HandMadeModelTest, ScaledScoresKeepTheirOrderAndSaveScaled) {
  FaceQualityModel model = loaded(currentFile(2, {{{1, 2}, {1, 0, 0, 1}}, {{3, 4}, {2, 0, 0, 1}}}));
  Descriptor d = descriptorOf(4, 2, 99.f);
  // Part 2 is (5, 4) against the mean (3, 4), which scores −8 before scaling.
  const std::vector<float> row = {1, 2, 99, 99, 5, 4, 99, 99};
  for (int i = 0; i < 8; ++i) d.row.at<float>(0, i) = row[static_cast<size_t>(i)];
  model.scaleScores(100.f);
  EXPECT_FLOAT_EQ(model.get_quality(d.row, d.parts), -800.f);
  // The refused factors must also leave the matrices alone: the file saved below still has to
  // score −800.
  EXPECT_EQ(failureOf([&] { model.scaleScores(0.f); }), assertion("factor > 0.f"));
  EXPECT_EQ(failureOf([&] { model.scaleScores(-1.f); }), assertion("factor > 0.f"));
  EXPECT_EQ(failureOf([&] { FaceQualityModel().scaleScores(2.f); }), assertion("!empty()"));

  // The file holds the scale: a reload scores alike.
  const std::string file = path("scaled.bin");
  {
    // The inner scope closes the stream, so that buffered bytes are in the file before it is read
    // back.
    std::ofstream out(file, std::ios::binary);
    model.save(out);
  }
  FaceQualityModel reloaded;
  std::ifstream in(file, std::ios::binary);
  reloaded.load(in);
  EXPECT_FLOAT_EQ(reloaded.get_quality(d.row, d.parts), -800.f);
}

TEST(FaceQualityModelMath, LogProbReadsOnlyTheLowerTriangle) {
  FaceQualityModel::NormalDistribution nd;
  nd._mean = (cv::Mat_<float>(1, 3) << 1, 2, 3);
  // The upper triangle holds values that must not be read.
  nd._inv_cov = (cv::Mat_<float>(3, 3) << 2, 100, -7,  //
                 0.5f, 3, 9,                           //
                 -0.25f, 0.4f, 1.5f);
  const cv::Mat x = (cv::Mat_<float>(1, 3) << 2, 0.5f, 4.5f);
  // The symmetric matrix that the lower triangle stands for, with 0.5, −0.25 and 0.4 mirrored
  // upwards.
  const double lower[3][3] = {{2, 0.5, -0.25}, {0.5, 3, 0.4}, {-0.25, 0.4, 1.5}};
  // x minus the mean. The full form is 2 + 6.75 + 3.375 on the diagonal and −1.5 − 0.75 − 1.8 off
  // it, 8.075 in all.
  const double d[3] = {1, -1.5, 1.5};
  double form = 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) form += d[i] * d[j] * lower[i][j];
  }
  EXPECT_NEAR(FaceQualityModel::getLogProb(nd, x), -form, 1e-5);

  // The matrix has no set values, which does not matter: its shape is refused before an element is
  // read.
  EXPECT_EQ(failureOf([&] { FaceQualityModel::getLogProb(nd, cv::Mat_<float>(1, 2)); }),
            assertion("data.rows == 1 && data.cols == n"));
  nd._inv_cov = cv::Mat_<float>(3, 2);
  EXPECT_EQ(failureOf([&] { FaceQualityModel::getLogProb(nd, x); }),
            assertion("_inv_cov.rows == n && _inv_cov.cols == n"));
}

TEST(FaceQualityModelMath, ComputeNDScalesByTheRowLengthAndInverts) {
  // Rows (0, 0), (2, 0), (1, 3): mean (1, 1); the scatter is
  // [[2, 0], [0, 6]] / 2 = [[1, 0], [0, 3]].
  const FaceQualityModel::NormalDistribution nd =
      FaceQualityModel::computeND({(cv::Mat_<float>(1, 2) << 0, 0), (cv::Mat_<float>(1, 2) << 2, 0),
                                   (cv::Mat_<float>(1, 2) << 1, 3)});
  EXPECT_FLOAT_EQ(nd._mean.at<float>(0, 0), 1.f);
  EXPECT_FLOAT_EQ(nd._mean.at<float>(0, 1), 1.f);
  ASSERT_EQ(nd._inv_cov.type(), CV_32FC1);
  EXPECT_FLOAT_EQ(nd._inv_cov.at<float>(0, 0), 1.f);
  // The scatter along the second column is (1 + 1 + 4) / 2 = 3. Dividing by the three rows would
  // give 2, and so 1/2 here.
  EXPECT_FLOAT_EQ(nd._inv_cov.at<float>(1, 1), 1.f / 3);
  EXPECT_FLOAT_EQ(nd._inv_cov.at<float>(0, 1), 0.f);

  const cv::Mat row = (cv::Mat_<float>(1, 2) << 1, 2);
  EXPECT_EQ(failureOf([&] {
              FaceQualityModel::computeND({row, row});
            }),
            assertion("data.size() > 2"));
  // Three rows get past the check on the row count, so the row length is what fails.
  const cv::Mat one = (cv::Mat_<float>(1, 1) << 1);
  EXPECT_EQ(failureOf([&] { FaceQualityModel::computeND({one, one, one}); }), assertion("n > 1"));
  // The odd row comes last, so the check has to go through all rows and not just the first two.
  EXPECT_EQ(failureOf([&] {
              FaceQualityModel::computeND({row, row, one});
            }),
            assertion("data[i].rows == 1 && data[i].cols == n"));

  FaceQualityModel model;
  // A plain picture will do, because both refusals come before any image is preprocessed.
  const cv::Mat picture(64, 64, CV_8UC3, cv::Scalar::all(80));
  EXPECT_EQ(failureOf([&] {
              model.train(1, 0.8f, 5, 10, -2, 2, {picture, picture},
                          {engine_testing::astronautFda(), engine_testing::astronautFda()}, 1);
            }),
            assertion("images.size() > 2"));
  // Three pictures satisfy the first check, which leaves the single set of key points as the
  // reason for the refusal.
  EXPECT_EQ(failureOf([&] {
              model.train(1, 0.8f, 5, 10, -2, 2, {picture, picture, picture},
                          {engine_testing::astronautFda()}, 1);
            }),
            assertion("keypoints.size() == images.size()"));
}

TEST_F(HandMadeModelTest, StrideDecidesWhichPartCountsFit) {
  // The count is divided by the stride and rounded down: 48, 49 and 50 parts give 16 at stride 3,
  // while 47 give 15.
  const FaceQualityModel model = loaded(currentFile(3, twoBinDistributions(16)));
  struct Case {
    int parts;
    bool fits;
    const char* why;
  };
  const Case kCases[] = {
      {48, true, "16 × 3 parts"},
      {49, true, "one part past the last scored one"},
      {50, true, "two parts past it"},
      {47, false, "the 16th scored part is missing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const Descriptor d = descriptorOf(c.parts, 2, 0.f);
    // Calls rassertOf directly, since here some cases are expected to throw nothing.
    EXPECT_EQ(
        vud::testing::rassertOf([&] { model.get_quality(d.row, d.parts); }).second,
        c.fits ? "nothing thrown" : assertion("descs.size() / _sparse_k == _distributions.size()"));
  }
  // Parts 0, 3, … 45 are scored: part i × 3 at the mean (i, −i) of
  // distribution i scores 0, whatever the parts between hold.
  Descriptor d = descriptorOf(48, 2, 50.f);
  // Distribution i reads part 3i, and at two bins a part that begins at column 6i.
  for (int i = 0; i < 16; ++i) {
    d.row.at<float>(0, 6 * i) = static_cast<float>(i);
    d.row.at<float>(0, 6 * i + 1) = static_cast<float>(-i);
  }
  EXPECT_EQ(model.get_quality(d.row, d.parts), 0.f);

  // The file loads in spite of its stride of 0. Scoring then counts no parts, whatever the
  // descriptor holds, and 0 never equals 16.
  const FaceQualityModel no_stride = loaded(currentFile(0, twoBinDistributions(16)));
  for (const int count : {0, 16, 48}) {
    SCOPED_TRACE(count);
    const Descriptor some = descriptorOf(count, 2, 0.f);
    EXPECT_EQ(failureOf([&] { no_stride.get_quality(some.row, some.parts); }),
              assertion("descs.size() / _sparse_k == _distributions.size()"));
  }
}

TEST_F(HandMadeModelTest, EmptyModelsRefuseScoringAndSaving) {
  const FaceQualityModel fresh;
  // This model has a preprocessor but no distributions, the fresh one has neither; empty() must
  // cover both.
  const FaceQualityModel no_distributions = loaded(currentFile(1, {}));
  for (const FaceQualityModel* model : {&fresh, &no_distributions}) {
    EXPECT_TRUE(model->empty());
    const Descriptor d = descriptorOf(4, 2, 0.f);
    EXPECT_EQ(failureOf([&] { model->get_quality(d.row, d.parts); }), assertion("!empty()"));
    const cv::Mat picture(64, 64, CV_8UC3, cv::Scalar::all(80));
    // The overload that takes an image has to refuse before it uses the preprocessor, which the
    // fresh model lacks.
    EXPECT_EQ(failureOf([&] {
                model->get_quality(imaget::ImageT::makeFromMat(picture, false, true),
                                   engine_testing::astronautFda());
              }),
              assertion("!empty()"));
    // The stream is open, so the refusal can be put down to the model and not to the file.
    std::ofstream out(path("saved.bin"), std::ios::binary);
    EXPECT_EQ(failureOf([&] { model->save(out); }), assertion("!empty()"));
  }
}

TEST_F(HandMadeModelTest, LoadRefusesBadFiles) {
  const std::vector<Stored> two = twoBinDistributions(2);
  ByteWriter legacy_block;
  // The earlier block holds two values between its labels, where the current one holds eight.
  legacy_block.u32(0xE8A98B87).i32(1).i32(1).u32(0x3FF09607);

  // Built by hand where a good file cannot be cut or patched into it.
  ByteWriter legacy_wrong_end;
  // No stride follows the earlier start label. Everything up to the end label is in order, so load
  // gets as far as the last check.
  legacy_wrong_end.u32(kLegacyStart).raw(legacy_block.bytes);
  distributions(legacy_wrong_end, two).u32(kEnd);
  ByteWriter wrong_block;
  // Nothing needs to follow, because the preprocessor refuses its block at the first field.
  wrong_block.u32(kStart).i32(1).u32(0x12345678);
  ByteWriter doubles;
  doubles.u32(kStart).i32(1);
  // The type is checked once both matrices of a distribution are read, so a well-formed 2 × 2
  // float matrix has to follow the mean.
  currentBlock(doubles).i32(1).i32(1).i32(2).i32(6);  // a 1 × 2 mean of CV_64F
  for (double v : {0.0, 1.0}) {
    // Each double is written as two 32-bit words, the low one first, to match the little-endian
    // order of the other fields.
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    doubles.u32(static_cast<uint32_t>(bits)).u32(static_cast<uint32_t>(bits >> 32));
  }
  matrix(doubles, 2, 2, {1, 0, 0, 1}).u32(kEnd);
  // One distribution is written whatever the stated count, so the count is the one thing that can
  // be wrong. After it come 20 + 28 + 4 = 52 bytes, enough for a count of up to 3.
  const auto withCount = [&](int32_t count) {
    ByteWriter w;
    w.u32(kStart).i32(1);
    currentBlock(w).i32(count);
    matrix(w, 1, 2, {0, 0});
    matrix(w, 2, 2, {1, 0, 0, 1});
    return w.u32(kEnd).bytes;
  };
  const Bytes good = currentFile(1, two);
  const auto cut = [](const Bytes& bytes, size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
  };
  // Start label, stride, ten 4-byte fields of the preprocessor block, count: 52 bytes. A cut 16
  // bytes further on still passes the count check for one distribution (16 / 16 = 1), and ends
  // after the mean's 12-byte header and the first of its two floats.
  const size_t count_end = 4 + 4 + 40 + 4;
  Bytes wrong_start = good;
  // 0x12345678 with its lowest byte first, as the file stores it.
  wrong_start[0] = 0x78, wrong_start[1] = 0x56, wrong_start[2] = 0x34, wrong_start[3] = 0x12;

  struct Case {
    Bytes bytes;
    std::string text;
    const char* why;
  };
  const Case kCases[] = {
      {wrong_start, assertion("start_label == 0x8e6ad96a || start_label == 0x14e2e7dd"),
       "start label 0x12345678"},
      {currentFile(1, two, kLegacyEnd),
       assertion("vud::utils::binaryio::loadIntBin(file) == 0xd4c14b24"),
       "current file with the earlier end label"},
      {legacy_wrong_end.bytes, assertion("vud::utils::binaryio::loadIntBin(file) == 0x25c82f78"),
       "earlier file with the current end label"},
      {wrong_block.bytes, assertion("start_label == 0x16ed03e8"),
       "preprocessor block label 0x12345678"},
      {cut(good, count_end), assertion("count >= 0 && count <= remaining / 16"),
       "cut after the count"},
      {cut(withCount(1), count_end + 16), assertion("needed <= stream.remaining()"),
       "cut inside the first mean"},
      {doubles.bytes,
       assertion("_distributions[i]._mean.type() == CV_32FC1 && "
                 "_distributions[i]._inv_cov.type() == CV_32FC1"),
       "a mean of 64-bit floats"},
      {withCount(-1), assertion("count >= 0 && count <= remaining / 16"), "count -1"},
      {withCount(1000000000), assertion("count >= 0 && count <= remaining / 16"),
       "count 10^9, before allocating for it"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(loadFailure(c.bytes), c.text);
  }
  // The same builders without a fault must load, which shows that the refusals above come from the
  // changed fields.
  EXPECT_NO_THROW(loaded(good));
  EXPECT_NO_THROW(loaded(withCount(1)));
}

// The video worker's generated model, loaded once, and the astronaut with
// the face mesh fitter's points, in the layout it was trained in.
class GeneratedModelTest : public engine_testing::TempDirTest {
 protected:
  static std::string file(const std::string& name) {
    return vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT") + "/" + name;
  }
  static FaceQualityModel loadedFile(const std::string& path) {
    FaceQualityModel m;
    std::ifstream in(path, std::ios::binary);
    m.load(in);
    return m;
  }
  static const FaceQualityModel& model() {
    // A function-local static is initialised once even when threads race for it, and the tests of
    // this class share the result.
    static const FaceQualityModel loaded = loadedFile(file(qd::kModel));
    return loaded;
  }
  static vud::fitter::VudKeyPoints astronautMesh() {
    return qf::meshOf(qf::facePhotos()[0].points);
  }
  static cv::Mat picture(const char* name) {
    return cv::imread(vud::testing::uldModelPath(name), cv::IMREAD_COLOR);
  }
  static std::shared_ptr<imaget::ImageT> image(const cv::Mat& m) {
    // The clone keeps the image's pixels apart from the caller's matrix, whether or not
    // makeFromMat copies them.
    return imaget::ImageT::makeFromMat(m.clone(), false, true);
  }

  // The astronaut, its four spoilt copies, and the cat with the same points.
  struct Face {
    const char* name;
    cv::Mat picture;
  };
  // The order matters to the test below: it takes index 0 as the unspoilt face, index 1 as the
  // blurred copy and the last entry as the cat.
  static std::vector<Face> faces() {
    const cv::Mat astronaut = picture("astronaut.png");
    cv::Mat blurred, noised, occluded = astronaut.clone(), darkened;
    cv::GaussianBlur(astronaut, blurred, {0, 0}, 3);
    cv::Mat noise(astronaut.size(), CV_32FC3);
    // The fixed seed gives the same noise on each run.
    cv::RNG(7).fill(noise, cv::RNG::NORMAL, 0, 25);
    // The noise has negative values, so it is added in floats; the way back to 8 bits clips the
    // sum to 0..255.
    astronaut.convertTo(noised, CV_32FC3);
    noised += noise;
    noised.convertTo(noised, CV_8UC3);
    cv::rectangle(occluded, cv::Rect(185, 92, 80, 20), cv::Scalar::all(128), cv::FILLED);
    // The type −1 keeps 8 bits per channel, so the halved values are rounded.
    astronaut.convertTo(darkened, -1, 0.5);
    return {{"astronaut", astronaut},
            {"blurred", blurred},
            {"noised", noised},
            {"eyes covered", occluded},
            {"darkened by half", darkened},
            {"cat", picture("chelsea.png")}};
  }
};

// The model scores how sharp the texture at the points is, whatever it
// shows: every spoilt copy scores below the unspoilt face but the one
// darkened by half, whose texture the light leaves as it was.
TEST_F(GeneratedModelTest, TheUnspoiltFaceScoresBest) {
  const std::vector<Face> all = faces();
  std::vector<float> scores;
  for (const Face& f : all) {
    scores.push_back(model().get_quality(image(f.picture), astronautMesh()));
    SCOPED_TRACE(f.name);
    EXPECT_LE(scores.back(), 0.f);
  }
  for (size_t i = 1; i < scores.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    if (std::string(all[i].name) == "darkened by half") {
      // The tolerance is 2% of the unspoilt score: a score of −500 would allow 10 either way.
      EXPECT_NEAR(scores[i], scores[0], 0.02 * std::fabs(scores[0])) << "scores alike";
    } else {
      EXPECT_GT(scores[0], scores[i]);
    }
  }
  // The cat's fur under her points is sharp texture: below her face, above
  // her blurred copy.
  EXPECT_GT(scores.back(), scores[1]);
}

// The face clip's three people as the clip shows them (at sizes the
// generator did not set the scale on), sharp and blurred by two pixels,
// scored by the video worker's model, which learnt them, and by the model
// that learnt only the other two: a sharp frontal head passes the best-shot
// splitter's committed bar with room to spare whether the model knows the
// person or not, and a blurred one falls below it where the photograph
// allows.
TEST_F(GeneratedModelTest, SharpHeadsPassTheBarWhetherTheModelLearntThePersonOrNot) {
  // Sharp heads must score above −900 + 50 = −850 and blurred ones below −900, so the two are at
  // least 50 apart where both are checked.
  constexpr float kBar = -900.f, kRoom = 50.f;
  const std::string folder = vud::testing::testEnvironment("VUD_FACE_MODELS");
  const struct {
    size_t person;
    bool blurred_below;
    const char* why;
  } rows[] = {
      {0, true, "the astronaut: a sharp photograph, scaled a little down"},
      {1, false,
       "Grace Hopper: scaled down by 0.7, her photograph's texture is as smooth as its "
       "blurred copy's; the sharp head must pass, so the blurred one passes too"},
      {2, true, "the stranger: a small photograph, scaled up"},
  };
  for (const auto& row : rows) {
    const qf::FacePhoto& face = qf::facePhotos()[row.person];
    SCOPED_TRACE(row.why);
    const cv::Mat photo = cv::imread(folder + "/" + face.file, cv::IMREAD_COLOR);
    // The skip returns from the whole test, so the people later in the table are not scored
    // either.
    if (photo.empty()) GTEST_SKIP() << "no " << face.file << ": run scripts/setup.sh";
    const FaceQualityModel unseen = loadedFile(file("share/quality/" + qf::heldOutModel(face)));
    for (const bool mirrored : {false, true}) {
      // Two widths, each plain and mirrored, make four views per person, and two models score each
      // view.
      for (const double width : {160.0, 180.0}) {
        SCOPED_TRACE(std::string(mirrored ? "mirrored, " : "") +
                     std::to_string(static_cast<int>(width)) + " pixels wide");
        qf::View view;
        view.width = width;
        view.mirrored = mirrored;
        view.jpeg = 90;
        // Seeded afresh for each view, so that a view's result does not depend on the ones
        // rendered before it.
        cv::RNG rng(1);
        const qf::Rendered sharp = qf::render(photo, face, view, rng);
        // The view keeps its width, mirroring and JPEG quality; the blur is the one setting that
        // differs from the sharp head's.
        view.blur = 2;
        const qf::Rendered blurred = qf::render(photo, face, view, rng);
        for (const FaceQualityModel* m : {&model(), &unseen}) {
          SCOPED_TRACE(m == &unseen ? "not learnt" : "learnt");
          EXPECT_GT(m->get_quality(image(sharp.image), sharp.points), kBar + kRoom);
          if (row.blurred_below) {
            EXPECT_LT(m->get_quality(image(blurred.image), blurred.points), kBar);
          }
        }
      }
    }
  }
}

TEST_F(GeneratedModelTest, EarlierLayoutScoresAlikeAndSavesAsTheCurrentFile) {
  FaceQualityModel legacy;
  {
    std::ifstream in(file(qd::kLegacyModel), std::ios::binary);
    legacy.load(in);
  }
  for (const Face& f : faces()) {
    SCOPED_TRACE(f.name);
    const auto im = image(f.picture);
    // Exact equality is asked for: both files must give the same stride and the same matrix
    // values, with no rounding between the layouts.
    EXPECT_EQ(legacy.get_quality(im, astronautMesh()), model().get_quality(im, astronautMesh()));
  }
  {
    std::ofstream out(path("saved.bin"), std::ios::binary);
    legacy.save(out);
  }
  // An earlier file loads with stride 1 and save writes that out, so the current file must hold
  // stride 1 as well for the bytes to agree.
  EXPECT_TRUE(readFile(path("saved.bin")) == readFile(file(qd::kModel)));
}

TEST_F(GeneratedModelTest, TwoThreadsScoreAsOne) {
  // 1,000 faces: the astronaut at 1,000 small shifts of its points.
  const auto im = image(picture("astronaut.png"));
  std::vector<vud::fitter::VudKeyPoints> points;
  for (int i = 0; i < 1000; ++i) {
    auto moved = astronautMesh().getAllPoints();
    for (auto& p : moved) {
      // The last digit of i moves x from −1.5 to 1.2 in steps of 0.3, the tens digit does the same
      // for y, and the hundreds add up to 0.45 to y. Face 237 moves by (0.6, −0.5).
      p.x += (i % 10) * 0.3 - 1.5;
      p.y += (i / 10 % 10) * 0.3 - 1.5 + (i / 100) * 0.05;
    }
    vud::fitter::VudKeyPoints kp = astronautMesh();
    kp.setPoints(moved);
    points.push_back(kp);
  }
  const auto scoreAll = [&](size_t first, size_t step) {
    std::vector<float> out;
    for (size_t i = first; i < points.size(); i += step) {
      out.push_back(model().get_quality(im, points[i]));
    }
    return out;
  };
  // Scored on one thread first, which gives the reference and also has the shared model loaded
  // before the threads start.
  const std::vector<float> alone = scoreAll(0, 1);

  // Both threads wait for the same signal, then score interleaved halves.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<float> halves[2];
  std::thread threads[2];
  for (size_t t = 0; t < 2; ++t) {
    // t is captured by value, as the loop changes it. Each thread writes to its own element of
    // halves, so the results need no lock.
    threads[t] = std::thread([&, t] {
      start.wait();
      halves[t] = scoreAll(t, 2);
    });
  }
  go.set_value();
  // Both threads must have finished before their results are read.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < alone.size(); ++i) {
    // Face i was scored by thread i % 2 as its (i / 2)-th: face 7 is entry 3 of thread 1. The
    // scores must be equal to the bit, which a scratch buffer shared between threads could break.
    ASSERT_EQ(halves[i % 2][i / 2], alone[i]) << "face " << i;
  }
}

}  // namespace face_quality_model_test

#include "estimators/face_analyser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "astronaut_sample.h"
#include "cnn/adapter_onnx.h"
#include "engine_root_test.h"
#include "image/image_t.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace vud::analysis::face_analyser_test {

class FaceAnalyserFiles : public engine_testing::EngineRootTest {
 protected:
  std::string model(const std::string& name) const {
    return root_ + "/share/facerec/estimators/" + name;
  }
};

std::string check(const char* expression) {
  return std::string("Assertion '") + expression + "' failed, error code: 0x00000000.";
}

TEST_F(FaceAnalyserFiles, LoadRefusesEachFaultWithItsCheck) {
  struct Case {
    const char* file;  // null: a stream that was never opened
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"bad/wrong_label.bin", "Error 'wrong cnn type', error code: 0x00000000.",
       "a first label of neither kind"},
      {"bad/code2_of_age.bin",
       check("(_cnn_type == GENDER_CNN && code_2 == 0x64fa4789) || (_cnn_type == AGE_CNN && "
             "code_2 == 0xe7b7bb91)"),
       "a gender header with the age kind's code_2"},
      {"bad/wrong_code3.bin",
       check("(_cnn_type == GENDER_CNN && code_3 == 0xb3fa2e44) || (_cnn_type == AGE_CNN && "
             "code_3 == 0x4b70625b)"),
       "an age file closed by the gender kind's code_3"},
      {"bad/cut_in_container.bin", check("needed <= stream.remaining()"),
       "cut inside the network container: the loader's check"},
      {"bad/cut_after_container.bin", check("file.good()"), "cut before code_3"},
      {"bad/eye_y_unequal.bin", check("_input_left_eye.y == _input_right_eye.y"),
       "eyes at different heights"},
      {"bad/left_x_zero.bin", check("_input_left_eye.x > 0"), "the left eye on the border"},
      {"bad/three_channels.bin", check("_cnn->input_size().channels == 1"),
       "a network of three input channels"},
      {nullptr, check("file.is_open() && file.good()"), "an empty stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::ifstream file;
    if (c.file) file.open(model(c.file), std::ios::binary);
    FaceAnalyser_CNN analyser;
    EXPECT_EQ(vud::testing::rassertOf([&] { analyser.load(file); }), std::make_pair(0u, c.text));
  }
}

TEST_F(FaceAnalyserFiles, SaveIsNotImplementedAndWritesNothing) {
  const vud::testing::TempDir dir;
  std::ifstream in(model("age_linear.bin"), std::ios::binary);
  FaceAnalyser_CNN loaded;
  loaded.load(in);
  const FaceAnalyser_CNN empty;
  for (const FaceAnalyser_CNN* analyser : {static_cast<const FaceAnalyser_CNN*>(&loaded), &empty}) {
    std::ofstream out(dir.file("saved.bin"), std::ios::binary);
    EXPECT_EQ(vud::testing::rassertOf([&] { analyser->save(out); }),
              std::make_pair(0u, std::string("Error 'not implemented', error code: 0x00000000.")));
    out.close();
    std::ifstream written(dir.file("saved.bin"), std::ios::binary | std::ios::ate);
    EXPECT_EQ(written.tellg(), 0);
  }
}

TEST(FaceAnalyser, AnalyseNeedsANetwork) {
  const FaceAnalyser_CNN empty;
  EXPECT_EQ(vud::testing::rassertOf([&] {
              empty.analyse(imaget::ImageT::makeFromMat(cv::Mat(8, 8, CV_8UC1), false, true),
                            engine_testing::astronautFda());
            }),
            std::make_pair(0u, check("_cnn")));
}

TEST(FaceAnalyser, MaleProbabilityStaysFiniteWhereTheQuotientOverflows) {
  struct Case {
    float o0, o1, p;
    const char* why;
  };
  const Case cases[] = {
      {0, 0, 0.5f, "equal outputs"},
      {std::log(3.0f), 0, 0.75f, "odds of three"},
      {1000, 0, 1, "exp(1000) overflows: the quotient of infinities is not a number"},
      {89, 0, 1, "just past float's range"},
      {0, 1000, 0, "the other way"},
      {-1000, -1000, 0.5f, "both vanish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_NEAR(FaceAnalyser_CNN::maleProbability(c.o0, c.o1), c.p, 1e-6);
  }
}

// The original gender graph's male probability on a dumped crop, computed
// by the model script with numpy.
double referenceProbability(const std::string& crop_file) {
  const std::string command = std::string("/usr/bin/python3 '") + VUD_ESTIMATOR_MODELS_SCRIPT +
                              "' --gender-reference '" + VUD_HUMAN_MODELS + "' '" + crop_file +
                              "' 2>&1";
  const std::string line = vud::testing::firstLineOf(command);
  EXPECT_FALSE(line.empty());
  return line.empty() ? -1 : std::stod(line);
}

TEST_F(FaceAnalyserFiles, RealGenderNetworkAgreesWithTheOriginalArithmetic) {
  std::ifstream in(model("gender_real.bin"), std::ios::binary);
  if (!in) GTEST_SKIP() << "no face attribute networks: run scripts/setup.sh";
  vud::cnn::AdapterONNX::setONNXDllPath(root_ + "/lib/libonnxruntime.so");
  FaceAnalyser_CNN analyser;
  analyser.load(in);
  ASSERT_EQ(analyser.type(), FaceAnalyser_CNN::GENDER_CNN);

  const deze::facerec::RawSample sample = engine_testing::astronautSample();
  const cv::Mat crop = analyser.crop(sample.getImage(), sample.getKeypoints());
  ASSERT_EQ(crop.size(), cv::Size(64, 64));
  ASSERT_EQ(crop.type(), CV_8UC1);
  const vud::testing::TempDir dir;
  std::ofstream(dir.file("crop.raw"), std::ios::binary)
      .write(reinterpret_cast<const char*>(crop.data), 64 * 64);

  const vud::cnn::Data out = analyser.forward(crop);
  ASSERT_EQ(out.size().channels, 2u);
  const float p = FaceAnalyser_CNN::maleProbability(out.ptr()[0], out.ptr()[1]);
  EXPECT_NEAR(p, referenceProbability(dir.file("crop.raw")), 1e-4);
  EXPECT_LT(p, 0.5f);
}

}  // namespace vud::analysis::face_analyser_test

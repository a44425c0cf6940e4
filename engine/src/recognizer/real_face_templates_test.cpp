// Templates of real faces made with the real face network (tools/
// make_face_models.py, as containers of the test engine root): Method_9.1000
// (the fr_feature parts, 512 + 32, four-bit) and its float twin Method_11.30
// (512 + 64), each assembled from the network's parts, over the test photos
// and their mirrored, turned and half-size versions. Skipped without the
// face networks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>

#include "fitter_models_test.h"
#include "fitters/cnn_fitter.h"
#include "image/image_t.h"
#include "preprocessing/crop_by_fda.h"
#include "recognizer/cnn_recognizer.h"
#include "sample/raw_sample.h"
#include "util/cnn_loader.h"
#include "vud/modules/recognition/face_test_faces.h"

namespace deze::facerec::cnnrimpl::real_face_templates_test {
namespace {

namespace face_test = vud::modules::face_test;
using vud::fitter::VudKeyPoints;
using TemplatePtr = std::unique_ptr<TemplateImpl>;
using LoaderPtr = cv::Ptr<util::CNNLoader>;

using Nine = MethodRecognizer<MethodId::METHOD9v1000>;
using Eleven30 = MethodRecognizer<MethodId::METHOD11v30>;

const std::string kConfig =
    "<?xml version=\"1.0\"?>\n<opencv_storage>\n<roc>0 0 0.5 1 1000 0.5 0.75 0.5 2000 1 1 0</roc>\n"
    "</opencv_storage>\n";

// The five measured points on their FDA places, the nose tip elsewhere;
// frontal directions and full visibilities make the set complete, so the
// FDA fitter never runs.
VudKeyPoints fdaSet(const face_test::FivePoints& five) {
  std::vector<cv::Point2f> points(21, five[2]);
  for (size_t i = 0; i < 5; ++i) {
    points[static_cast<size_t>(vud::crop_by_fda::kInsightfacePoints[i])] = five[i];
  }
  VudKeyPoints kp = vud::fitter::constructFdaKeyPoints(points, std::vector<float>(21, 1.f));
  kp.with_points_visibility = true;
  kp.with_directions = true;
  kp.top_direction = {0, -1, 0};
  kp.front_direction = {0, 0, -1};
  return kp;
}

struct Face {
  std::string name;
  int person;
  RawSample sample;
};

class RealFaceTemplatesTest : public engine_testing::FitterModelsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    parts_ = root_ + "/share/face_network/";
    faces_folder_ = vud::testing::testEnvironment("VUD_FACE_MODELS");
    if (!std::ifstream(parts_ + "front.model").good()) {
      GTEST_SKIP() << "no real face network: run scripts/setup.sh";
    }
    fitter_ = std::make_shared<const vud::fitter::CNNFitter>(vud::fitter::IFitter::FITTER_FDA,
                                                             fda(), false, false);
    int person = 0;
    for (const face_test::Photo& photo : face_test::kPhotos) {
      for (const face_test::PhotoVersion& v : face_test::photoVersions(faces_folder_, photo)) {
        const VudKeyPoints kp = fdaSet(v.points);
        const float eyes = static_cast<float>(cv::norm(v.points[1] - v.points[0]));
        const cv::RotatedRect face(v.points[2], cv::Size2f(2.5f * eyes, 2.5f * eyes), 0);
        bool rejected = true;
        RawSample sample = RawSample::makeRawSample(
            imaget::ImageT::makeFromMat(v.picture, false, true), kp, face, person,
            RawSampleImpl::SAMPLE_TYPE_FRONTAL, {}, rejected, 0.99f, VudKeyPoints(), -1);
        ASSERT_FALSE(rejected) << photo.file << " " << v.name;
        faces_.push_back({std::string(photo.file) + " " + v.name, person, std::move(sample)});
      }
      ++person;
    }
  }

  LoaderPtr part(const std::string& name) const {
    return cv::makePtr<util::CNNLoader>(parts_ + name + ".model", vud::cnn::LoadCNNParams(), 0,
                                        nullptr);
  }

  template <typename Method>
  std::unique_ptr<Method> method(const std::string& small) const {
    crop_by_fda::CnnRunner runner;
    runner.use_color = true;
    runner.input_size = {3, 112, 112};
    runner.crop_type = vud::crop_by_fda::FACE_CROP_INSIGHTFACE;
    runner.fda_fitter = fitter_;
    runner.cnn = part("front");
    const cv::FileStorage file(kConfig, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    const OverriddenConfig config(file, 0, nullptr, nullptr);
    return std::make_unique<Method>(
        config, typename Method::Networks{std::move(runner), part("large"), part(small)},
        Recognizer::Flags{true, true, false, false});
  }

  // Every template against every other, through the public operations.
  template <typename Method>
  void expectPeopleApart(const std::string& small) {
    SCOPED_TRACE(Method::Template::NAME);
    const std::unique_ptr<Method> m = method<Method>(small);
    const Recognizer& front = *m;
    std::vector<TemplatePtr> templates;
    for (const Face& face : faces_) {
      apiException* e = nullptr;
      templates.emplace_back(static_cast<TemplateImpl*>(static_cast<apiObject*>(
          front.processing(static_cast<const RawSampleImpl&>(face.sample), &e))));
      ASSERT_EQ(e, nullptr) << face.name << ": " << e->message;
    }
    double same = 0, different = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < faces_.size(); ++i) {
      for (size_t j = 0; j < faces_.size(); ++j) {
        SCOPED_TRACE(faces_[i].name + " against " + faces_[j].name);
        double distance = -1, far = -1, frr = -1, score = -1;
        apiException* e = nullptr;
        front.verifyMatch(static_cast<const apiObject*>(templates[i].get()),
                          static_cast<const apiObject*>(templates[j].get()), distance, far, frr,
                          score, &e);
        ASSERT_EQ(e, nullptr) << e->message;
        for (const double v : {far, frr, score}) {
          EXPECT_GE(v, 0.0);
          EXPECT_LE(v, 1.0);
        }
        const double back = m->verifyMatch(*templates[j], *templates[i]).distance;
        uint64_t bits_there, bits_back;
        std::memcpy(&bits_there, &distance, 8);
        std::memcpy(&bits_back, &back, 8);
        EXPECT_EQ(bits_there, bits_back) << "symmetric to the bit";
        if (i == j) {
          EXPECT_EQ(distance, 0.0);
        } else if (faces_[i].person == faces_[j].person) {
          same = std::max(same, distance);
        } else {
          different = std::min(different, distance);
        }
      }
    }
    EXPECT_LT(same, different);
    std::cout << Method::Template::NAME << ": largest same-person distance " << same
              << ", smallest different-person distance " << different << ", gap "
              << different - same << "\n";

    // The same sample again gives the same bytes, in another slot.
    using T = typename Method::Template;
    const TemplatePtr again(m->processing(faces_.front().sample));
    const T& a = T::cast(*again);
    const T& b = T::cast(*templates.front());
    EXPECT_NE(a.index(), b.index());
    EXPECT_EQ(std::memcmp(a.largeFeature(), b.largeFeature(), T::LARGE_BYTES), 0);
    EXPECT_EQ(std::memcmp(a.smallFeature(), b.smallFeature(), T::SMALL_BYTES), 0);
  }

  std::string parts_;
  std::string faces_folder_;
  std::shared_ptr<const vud::fitter::CNNFitter> fitter_;
  std::vector<Face> faces_;
};

TEST_F(RealFaceTemplatesTest, Method9v1000KeepsThePeopleApart) {
  expectPeopleApart<Nine>("small32");
}

TEST_F(RealFaceTemplatesTest, Method11v30KeepsThePeopleApart) {
  expectPeopleApart<Eleven30>("small64");
}

}  // namespace
}  // namespace deze::facerec::cnnrimpl::real_face_templates_test

// Writes the quality area's test data into a folder: the video worker's
// face-quality model (mesh layout) learnt from the face clip's photographs,
// one model per person learnt without that person, the ESR and LBF29 models
// trained on jittered copies of the astronaut's face, and the random-trees
// assessor's "Train.txt" measured on face crops darkened on one side. Prints
// the calibration's scores.
//
//   make_quality_test_data astronaut.png chelsea.png out-folder [face-pictures-folder]
//
// Without the face-pictures folder (astronaut.png, grace_hopper.jpg,
// face_swapped.jpg) the face-quality model learns the astronaut alone.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_t.h"
#include "preprocessing/lbph_preprocessor.h"
#include "quality/face_quality_model.h"
#include "quality/image_measures.h"
#include "quality_faces.h"
#include "quality_test_data.h"

namespace {

namespace qd = engine_testing::quality_data;
namespace qf = engine_testing::quality_faces;
using Preprocessor = vud::preprocessors::PreprocessorLBPH;

// Enough copies for a full-rank covariance of every 59-bin part.
constexpr int kCopies = 80;
constexpr float kPointShift = 2.f;
constexpr double kBrightness = 10;
constexpr double kNoise = 3;
constexpr uint64_t kSeed = 142;

// The assessor measures crops at this size.
const cv::Size kCropSize(120, 120);

// The ESR and LBF29 models score on the scale the face-quality model had
// when it learnt the astronaut alone.
constexpr float kAstronautScale = 9.28e-4f;

// The face-quality model. Its parts' histograms are pooled per face area
// and scale: every part of an area and scale shares one mean and one
// covariance, so the model holds what a face's texture looks like there,
// not where one person's eyebrow or freckle lies, and scores a picture's
// sharpness rather than its person. Learnt on three people, a model of
// each part on its own put the sharp heads of the people it learnt three
// times as high as those of a person it did not learn.
constexpr int kViewsPerPerson = 30;
// The covariances are drawn this far towards their mean variance: three
// people leave their texture's directions poorly known, and the sharp heads
// of people left out score most alike so.
constexpr double kShrink = 0.9;
// The scale puts the worst sharp clip-sized head of a person the model did
// not learn here, 100 above the best-shot splitter's committed bar of -900.
constexpr double kWorstUnseenSharp = -800;

// The views the scale is set on: the heads as the clip shows them, a little
// smaller and larger, mirrored or not, through JPEG.
std::vector<qf::View> calibrationViews() {
  std::vector<qf::View> views;
  for (const bool mirrored : {false, true}) {
    for (const double width : {150.0, 170.0, 190.0}) {
      qf::View v;
      v.width = width;
      v.mirrored = mirrored;
      v.jpeg = 90;
      views.push_back(v);
    }
  }
  return views;
}

struct Person {
  const qf::FacePhoto* face;
  cv::Mat photo;
};

// One face's descriptor with its parts.
struct Descriptor {
  cv::Mat row;
  std::vector<Preprocessor::DescriptorPart> parts;
};

Descriptor describe(const Preprocessor& preprocessor, const qf::Rendered& view) {
  Descriptor d;
  d.row = preprocessor.preprocess(imaget::ImageT::makeFromMat(view.image, false, true), view.points,
                                  &d.parts);
  return d;
}

// The training views of one person: sizes round the clip's, turned a
// little, half of them mirrored, in other light, with noise, through JPEG,
// with the points a pixel off.
std::vector<Descriptor> trainingViews(const Preprocessor& preprocessor, const Person& person,
                                      cv::RNG& rng) {
  std::vector<Descriptor> out;
  for (int i = 0; i < kViewsPerPerson; ++i) {
    qf::View v;
    v.width = rng.uniform(130.0, 220.0);
    v.roll = rng.uniform(-5.0, 5.0);
    v.mirrored = i % 2 == 1;
    v.gain = rng.uniform(0.8, 1.2);
    v.offset = rng.uniform(-15.0, 15.0);
    v.noise = rng.uniform(0.0, 3.0);
    v.jpeg = rng.uniform(75, 98);
    v.point_shift = 1;
    out.push_back(describe(preprocessor, qf::render(person.photo, *person.face, v, rng)));
  }
  return out;
}

// Pools the parts of each area and scale over the faces: one mean and one
// shrunk covariance's inverse per pool, shared by its parts.
vud::FaceQualityModel pooledModel(const std::shared_ptr<Preprocessor>& preprocessor,
                                  const std::vector<const Descriptor*>& faces) {
  const std::vector<Preprocessor::DescriptorPart>& parts = faces.front()->parts;
  const int bins = parts.front().rect.width;
  // Pool of a part: area × scales + scale.
  int scales = 0;
  for (const auto& p : parts) scales = std::max(scales, p.scale_index + 1);
  const auto poolOf = [&](const Preprocessor::DescriptorPart& p) {
    return static_cast<size_t>(p.area_index * scales + p.scale_index);
  };
  size_t pools = 0;
  for (const auto& p : parts) pools = std::max(pools, poolOf(p) + 1);

  std::vector<cv::Mat> sums(pools), products(pools);
  std::vector<double> counts(pools, 0);
  for (size_t k = 0; k < pools; ++k) {
    sums[k] = cv::Mat::zeros(1, bins, CV_64FC1);
    products[k] = cv::Mat::zeros(bins, bins, CV_64FC1);
  }
  for (const Descriptor* face : faces) {
    for (const auto& p : face->parts) {
      cv::Mat x;
      face->row(p.rect).convertTo(x, CV_64F);
      const size_t k = poolOf(p);
      sums[k] += x;
      products[k] += x.t() * x;
      counts[k] += 1;
    }
  }
  std::vector<vud::FaceQualityModel::NormalDistribution> distributions(pools);
  for (size_t k = 0; k < pools; ++k) {
    const cv::Mat mean = sums[k] / counts[k];
    cv::Mat covariance = products[k] / counts[k] - mean.t() * mean;
    const double variance = cv::trace(covariance)[0] / bins;
    covariance =
        (1 - kShrink) * covariance + kShrink * variance * cv::Mat::eye(bins, bins, CV_64FC1);
    mean.convertTo(distributions[k]._mean, CV_32F);
    cv::Mat inverse;
    cv::invert(covariance, inverse, cv::DECOMP_CHOLESKY);
    inverse.convertTo(distributions[k]._inv_cov, CV_32F);
  }
  // Copies: the model scales each part's matrices on its own.
  std::vector<vud::FaceQualityModel::NormalDistribution> perPart;
  for (const auto& p : parts) {
    const auto& d = distributions[poolOf(p)];
    perPart.push_back({d._mean.clone(), d._inv_cov.clone()});
  }
  vud::FaceQualityModel model;
  model.assign(preprocessor, std::move(perPart), 1);
  return model;
}

void save(const vud::FaceQualityModel& model, const std::string& path) {
  std::ofstream file(path, std::ios::binary);
  model.save(file);
  if (!file.good()) throw std::runtime_error("cannot write " + path);
}

// Learns the people, sets the scale on those left out one at a time, and
// writes the model of all and each one without its person.
void writeFaceModels(const std::vector<Person>& people, const std::string& folder) {
  const auto preprocessor = std::make_shared<Preprocessor>(true, true, 1.0f, 0.8f, 5, 10, -2, 2);
  cv::RNG rng(kSeed);
  std::vector<std::vector<Descriptor>> training, checks;
  for (const Person& person : people) {
    training.push_back(trainingViews(*preprocessor, person, rng));
    checks.emplace_back();
    for (const qf::View& v : calibrationViews()) {
      checks.back().push_back(
          describe(*preprocessor, qf::render(person.photo, *person.face, v, rng)));
    }
  }
  const auto modelWithout = [&](size_t left_out) {
    std::vector<const Descriptor*> faces;
    for (size_t k = 0; k < people.size(); ++k) {
      if (k == left_out) continue;
      for (const Descriptor& d : training[k]) faces.push_back(&d);
    }
    return pooledModel(preprocessor, faces);
  };
  const auto score = [](const vud::FaceQualityModel& model, const Descriptor& d) {
    return static_cast<double>(model.get_quality(d.row, d.parts));
  };

  std::vector<vud::FaceQualityModel> held_out;
  double worst = 0;
  for (size_t k = 0; people.size() > 1 && k < people.size(); ++k) {
    held_out.push_back(modelWithout(k));
    for (const Descriptor& d : checks[k]) worst = std::min(worst, score(held_out.back(), d));
  }
  vud::FaceQualityModel all = modelWithout(people.size());
  // Alone, the astronaut's own heads set it.
  if (held_out.empty()) {
    for (const Descriptor& d : checks[0]) worst = std::min(worst, score(all, d));
  }
  const float factor = static_cast<float>(kWorstUnseenSharp / worst);
  all.scaleScores(factor);
  save(all, folder + "/face_quality.bin");
  for (size_t k = 0; k < held_out.size(); ++k) {
    held_out[k].scaleScores(factor);
    save(held_out[k], folder + "/" + qf::heldOutModel(*people[k].face));
  }

  std::printf(
      "face quality: scale %.4g; sharp heads 150, 170, 190 pixels wide, upright "
      "then mirrored\n",
      static_cast<double>(factor));
  for (size_t k = 0; k < people.size(); ++k) {
    std::printf("  %-13s learnt:", people[k].face->name);
    for (const Descriptor& d : checks[k]) std::printf(" %5.0f", score(all, d));
    if (!held_out.empty()) {
      std::printf("   left out:");
      for (const Descriptor& d : checks[k]) std::printf(" %5.0f", score(held_out[k], d));
    }
    std::printf("\n");
  }
}

void writeModel(const cv::Mat& astronaut, const vud::fitter::VudKeyPoints& points,
                const std::string& path) {
  cv::RNG rng(kSeed);
  std::vector<cv::Mat> images;
  std::vector<vud::fitter::VudKeyPoints> keypoints;
  for (int i = 0; i < kCopies; ++i) {
    cv::Mat noise(astronaut.size(), CV_32FC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, kNoise);
    cv::Mat copy;
    astronaut.convertTo(copy, CV_32FC3);
    copy += noise + cv::Scalar::all(rng.uniform(-kBrightness, kBrightness));
    copy.convertTo(copy, CV_8UC3);
    images.push_back(copy);

    std::vector<vud::fitter::VudKeyPoints::VudPoint> moved = points.getAllPoints();
    for (auto& p : moved) {
      p.x += rng.uniform(-kPointShift, kPointShift);
      p.y += rng.uniform(-kPointShift, kPointShift);
    }
    vud::fitter::VudKeyPoints shifted = points;
    shifted.setPoints(moved);
    keypoints.push_back(shifted);
  }
  vud::FaceQualityModel model;
  model.train(1.0f, 0.8f, 5, 10, -2, 2, images, keypoints, 1);
  model.scaleScores(kAstronautScale);
  save(model, path);
}

// One line per crop and lighting step: lighting measure, mean, deviation
// of the crop at the assessor's size, and the step.
void writeTable(const cv::Mat& astronaut, const cv::Mat& chelsea, const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream table(folder + "/Train.txt");
  const auto measure = [&](const cv::Mat& grey, const std::vector<cv::Rect>& faces) {
    for (const cv::Rect& face : faces) {
      for (int step = 1; step <= qd::kSteps; ++step) {
        cv::Mat crop;
        cv::resize(qd::darkenedLeft(grey, face, step)(face), crop, kCropSize, 0, 0,
                   cv::INTER_LINEAR);
        double mean = 0, deviation = 0;
        vud::histogram_calculation(crop, mean, deviation, false);
        char line[128];
        std::snprintf(line, sizeof line, "%.6f %.4f %.4f %d\n", vud::lighting_assessment(crop),
                      mean, deviation, step);
        table << line;
      }
    }
  };
  cv::Mat grey;
  cv::cvtColor(astronaut, grey, cv::COLOR_BGR2GRAY);
  measure(grey, qd::astronautFaces());
  cv::cvtColor(chelsea, grey, cv::COLOR_BGR2GRAY);
  measure(grey, qd::chelseaFaces());
  if (!table.good()) throw std::runtime_error("cannot write " + folder + "/Train.txt");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s astronaut.png chelsea.png out-folder [face-pictures-folder]\n",
                 argv[0]);
    return 2;
  }
  try {
    const cv::Mat astronaut = cv::imread(argv[1], cv::IMREAD_COLOR);
    const cv::Mat chelsea = cv::imread(argv[2], cv::IMREAD_COLOR);
    if (astronaut.empty() || chelsea.empty()) throw std::runtime_error("cannot read the pictures");
    const std::string out = argv[3];
    std::filesystem::create_directories(out);

    std::vector<Person> people;
    for (const qf::FacePhoto& face : qf::facePhotos()) {
      if (argc == 5) {
        const std::string file = std::string(argv[4]) + "/" + face.file;
        people.push_back({&face, cv::imread(file, cv::IMREAD_COLOR)});
        if (people.back().photo.empty()) throw std::runtime_error("cannot read " + file);
      } else {
        people.push_back({&face, astronaut});
        break;
      }
    }
    writeFaceModels(people, out);
    writeModel(astronaut, qd::astronautEsr(), out + "/face_quality_esr.bin");
    writeModel(astronaut, qd::astronautLbf29(), out + "/face_quality_lbf.bin");
    writeTable(astronaut, chelsea, out + "/assessor");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_quality_test_data: %s\n", e.what());
    return 1;
  }
  return 0;
}

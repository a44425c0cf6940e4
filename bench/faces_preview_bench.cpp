// The faces preview's drawing of one frame: 20 faces, each with its marker
// and a full text block (UUID, gender and age, emotion, quality, conformity,
// angles), on a 1080p frame with the FreeType font, against a plain loop of
// the same cv::line and putText calls (the baseline: what the drawing cannot
// do without). The faces' places come from samples of the fake engine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include "crop_helpers.h"
#include "fake_engine.h"
#include "preview/faces_preview_drawing.h"
#include "preview/faces_preview_record.h"

namespace faces_preview_bench {

// The font the preview falls back to (Debian's fonts-freefont-ttf).
constexpr const char* kFont = "/usr/share/fonts/truetype/freefont/FreeMono.ttf";
constexpr int kFaces = 20;

PreviewFont loadFont() {
  try {
    cv::Ptr<cv::freetype::FreeType2> font = cv::freetype::createFreeType2();
    font->loadFontData(kFont, 0);
    return font;
  } catch (const cv::Exception&) {
    return PreviewFont();
  }
}

struct Scene {
  deze_testing::Destructions destructions;
  std::vector<FaceData> faces;
  PreviewFont font = loadFont();
  cv::Mat frame = cv::Mat(1080, 1920, CV_8UC3, cv::Scalar::all(40));

  Scene() {
    const auto table = deze_testing::fakeEngineTable();
    for (int i = 0; i < kFaces; ++i) {
      const float x = 100.0f + static_cast<float>(i % 5) * 350;
      const float y = 120.0f + static_cast<float>(i / 5) * 250;
      auto* fake = new deze_testing::FakeSample(&destructions);
      fake->landmarks = {x - 30, y - 30, 0, x + 30, y - 30, 0,
                         x - 30, y + 30, 0, x + 30, y + 30, 0};
      FaceData face;
      face.sample = deze::light_shared_ptr<deze::RawSample>::make(table, fake);
      face.weak = false;
      face.databaseId = static_cast<uint64_t>(i);
      face.personUuid = "4f2b7c1e-0a9d-4e53-9b61-" + std::to_string(100000000000 + i);
      face.gender = "female";
      face.ageGroup = "adult";
      face.ageYears = 34.5f;
      face.emotion = "neutral";
      face.emotionConfidence = 0.71f;
      face.quality = 0.8f;
      face.angularConformity = 0.3f;
      face.yaw = -5;
      face.pitch = 3;
      face.roll = 1;
      faces.push_back(face);
    }
  }
};

void BM_FacesDrawing(benchmark::State& state) {
  Scene scene;
  const CroppNormalizer normalizer(cv::Rect(0, 0, 1920, 1080), cv::Rect(), false);
  cv::Mat image = scene.frame.clone();
  for (auto _ : state) {
    for (const FaceData& face : scene.faces) {
      faces_preview::drawFace(image, scene.font, face, normalizer, 0, 0.5f, nullptr);
    }
    benchmark::DoNotOptimize(image.data);
  }
  state.SetItemsProcessed(state.iterations() * kFaces);
}
BENCHMARK(BM_FacesDrawing)->Unit(benchmark::kMicrosecond);

// The same strokes and texts at the same places, with no landmarks, records
// or line building in between.
void BM_FacesDrawingBaseline(benchmark::State& state) {
  Scene scene;
  cv::Mat image = scene.frame.clone();
  const std::vector<std::string> texts{"4f2b7c1e-0a9d-4e53-9b61-100000000000",
                                       "female",
                                       "Age: adult Years: 34.5",
                                       "neutral",
                                       "71.0%",
                                       "Quality: 0.800000",
                                       "Angular conformity: 0.300000",
                                       "Angles (yaw:-5.0, pitch: 3.0, roll: 1.0)"};
  const cv::Scalar green(0, 255, 0, 0);
  const cv::Scalar white(255, 255, 255, 255);
  const cv::Scalar black(0, 0, 0, 0);
  for (auto _ : state) {
    for (int i = 0; i < kFaces; ++i) {
      const int cx = 100 + (i % 5) * 350;
      const int cy = 120 + (i / 5) * 250;
      const int r = 64;
      for (int sx : {-1, 1}) {
        for (int sy : {-1, 1}) {
          cv::line(image, {cx + sx * r, cy + sy * r}, {cx + sx * r, cy + sy * r / 2}, green, 2,
                   cv::LINE_4);
          cv::line(image, {cx + sx * r, cy + sy * r}, {cx + sx * r / 2, cy + sy * r}, green, 2,
                   cv::LINE_4);
        }
      }
      int y = cy - r;
      for (std::size_t k = 0; k < texts.size(); ++k) {
        const int x = cx + 70 + (k == 4 ? 100 : 0);
        const int height = k < 5 ? 15 : 11;
        if (scene.font) {
          scene.font->putText(image, texts[k], {x, y}, height, white, 5, cv::LINE_4, false);
          scene.font->putText(image, texts[k], {x, y}, height, black, 1, cv::LINE_4, false);
        }
        if (k != 3) y += k < 5 ? 22 : 18;
      }
    }
    benchmark::DoNotOptimize(image.data);
  }
  state.SetItemsProcessed(state.iterations() * kFaces);
}
BENCHMARK(BM_FacesDrawingBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace faces_preview_bench

BENCHMARK_MAIN();

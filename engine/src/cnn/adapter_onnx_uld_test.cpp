// The container tool's AdapterONNX record, and a real network wrapped by it:
// the ULD 320 × 240 face detector, against the runtime session of the
// inference area on the same input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cnn/adapter_onnx.h"
#include "cnn/module.h"
#include "engine_test_files.h"
#include "vud/inference/onnxruntime_session.h"
#include "vud/testing/test_models.h"

namespace {

using vud::cnn::Data;
using vud::cnn::FloatsAllocator;
using vud::cnn::LoadCNNParams;
using vud::cnn::Module;
using vud::cnn::Size;

// Each test gets a temporary directory from the base fixture. wrap() writes its description and
// the tool's error text there under fixed names, so a second call in one test overwrites the first
// call's files; only the output path has to differ.
class AdapterToolTest : public engine_testing::TempDirTest {
 protected:
  // Runs the tool on a description of one top module; "" when it succeeded,
  // else its error output.
  std::string wrap(const std::string& module_json, const std::string& out) {
    const std::string description = path("net.json");
    std::ofstream(description) << "{\"network\": " << module_json << "}";
    const char* program = std::getenv("VUD_ENGINE_MODEL_WRITE");
    EXPECT_NE(program, nullptr);
    const std::string command = std::string(program) + " --library-path '" +
                                vud::testing::onnxRuntimeLinks() + "' '" + description + "' '" +
                                out + "' 2>'" + path("stderr") + "'";
    const int status = std::system(command.c_str());
    // The status of std::system is a wait status, so a tool killed by a signal has to be told
    // apart from one that exited; only a normal exit with code 0 counts as success.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    std::ifstream err(path("stderr"));
    // The prefix keeps the result non-empty even when the tool fails without printing anything, so
    // a failure can't be mistaken for success.
    return "failed: " + std::string(std::istreambuf_iterator<char>(err), {});
  }

  // The loader gets the same library directory that wrap() passes to the tool, so both steps look
  // for the runtime in one place.
  static LoadCNNParams params() {
    LoadCNNParams p;
    p.path_to_lib_dir = vud::testing::onnxRuntimeLinks();
    p.num_threads = 1;
    return p;
  }
};

std::string smallModel() {
  return std::string(std::getenv("VUD_ENGINE_TEST_MODELS")) + "/onnx/through_small.onnx";
}

TEST_F(AdapterToolTest, ToolWritesCheckedAdapterRecords) {
  // The output size from the model, as a whole file and inside a Sequential.
  const std::string adapter =
      R"({"class": "AdapterONNX", "input": [2, 3, 4], "model": ")" + smallModel() + "\"}";
  ASSERT_EQ(wrap(adapter, path("whole.model")), "");
  const cv::Ptr<Module> whole = vud::cnn::loadCNN(path("whole.model"), params());
  EXPECT_EQ(whole->output_size(), (Size{2, 3, 4}));
  ASSERT_EQ(wrap(R"({"class": "Sequential", "input": [2, 3, 4], "output": [2, 3, 4], "modules": [)" +
                     adapter + "]}",
                 path("inside.model")),
            "");
  EXPECT_EQ(vud::cnn::loadCNN(path("inside.model"), params())->mini_hash() != 0, true);

  // A declared size that disagrees with the model leaves no file.
  const std::string wrong =
      R"({"class": "AdapterONNX", "input": [2, 3, 4], "output": [5, 5, 1], "model": ")" +
      smallModel() + "\"}";
  // The declared 5 × 5 × 1 makes 25 values, while the model gives 2 × 3 × 4 = 24.
  EXPECT_NE(wrap(wrong, path("wrong.model")).find("holds 25 values, the model's output 24"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path("wrong.model")));
}

// Letterboxed into 320 × 240 and (pixel - 127) / 128, rows × columns ×
// channels, as the ULD detector prepares its input.
std::vector<float> uldInput(const std::string& picture) {
  const cv::Mat image = cv::imread(vud::testing::uldModelPath(picture), cv::IMREAD_COLOR);
  EXPECT_FALSE(image.empty()) << picture;
  // The smaller ratio makes both sides fit: a 640 × 640 picture gives min(0.5, 0.375) = 0.375 and
  // becomes 240 × 240.
  const double scale = std::min(320.0 / image.cols, 240.0 / image.rows);
  cv::Mat scaled, resized;
  cv::resize(image, scaled, cv::Size(), scale, scale, cv::INTER_LINEAR);
  // The padding is split between both sides, with an odd pixel going right or below: 80 missing
  // columns become 40 and 40, 81 become 40 and 41. The clamp at 0 keeps a side that rounds past
  // its target from giving a negative border.
  const int across = std::max(320 - scaled.cols, 0), down = std::max(240 - scaled.rows, 0);
  cv::copyMakeBorder(scaled, resized, down / 2, down - down / 2, across / 2, across - across / 2,
                     cv::BORDER_CONSTANT, cv::Scalar::all(0));
  std::vector<float> values(240 * 320 * 3);
  // This matrix is only a view of the vector. convertTo writes into it as long as size and type
  // already match; a picture not exactly 320 × 240 would make it allocate new memory and leave the
  // vector at zeros.
  cv::Mat tensor(240, 320, CV_32FC3, values.data());
  resized.convertTo(tensor, CV_32F, 1.0 / 128, -127.0 / 128);
  return values;
}

TEST_F(AdapterToolTest, UldNetworkMatchesTheRuntimeSession) {
  const std::string onnx = vud::testing::uldModelPath("uld_320x240.onnx");
  // With an empty path the test ends here as passed, and nothing is compared.
  if (onnx.empty()) return;
  ASSERT_EQ(wrap(R"({"class": "AdapterONNX", "input": [3, 240, 320], "output": [6, 1, 4420], )"
                 R"("model": ")" + onnx + "\"}",
                 path("uld.model")),
            "");
  const cv::Ptr<Module> net = vud::cnn::loadCNN(path("uld.model"), params());
  std::vector<char> model = vud::testing::readBytes(onnx);
  vud::inference::OnnxRuntimeInferenceSession session(vud::testing::ortSettings(model));

  FloatsAllocator allocator;
  for (const auto& [picture, face] : {std::pair<const char*, bool>{"astronaut.png", true},
                                      std::pair<const char*, bool>{"chelsea.png", false}}) {
    SCOPED_TRACE(picture);
    std::vector<float> values = uldInput(picture);
    Data input;
    input.resize({3, 240, 320}, &allocator);
    // The floats go in as rows × columns × channels although the size is given channels first; the
    // session below reads the same vector, so both sides see one layout.
    std::memcpy(input.ptr(), values.data(), values.size() * sizeof(float));
    Data output;
    net->forward(input, output, &allocator);
    const auto reference = session.infer({values.data()});
    // This pointer looks into memory that reference owns, so reference has to stay alive through
    // the comparison.
    const auto* expected = reinterpret_cast<const float*>(reference.get());
    float worst = 0.0f;
    float best_score = 0.0f;
    for (int i = 0; i < 6 * 4420; ++i) worst = std::max(worst, std::abs(output.ptr()[i] - expected[i]));
    // The output is 4420 groups of six floats, and the score is the second of each group: group 2
    // has it at index 13.
    for (int i = 0; i < 4420; ++i) best_score = std::max(best_score, output.ptr()[6 * i + 1]);
    EXPECT_LE(worst, 1e-6f);
    // The comparison works both ways: the first picture must score above 0.7 somewhere, and the
    // second must not do so anywhere.
    EXPECT_EQ(best_score > 0.7f, face) << best_score;
  }
}

}  // namespace

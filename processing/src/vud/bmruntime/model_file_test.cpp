/*
 * Writes small model files and reads them back, first an intact one compared field by field, then
 * damaged ones that must each fail with an exact message. Both tests start from the same sample
 * model. Damage is done either to the model before it is written or to the bytes of a good file
 * afterwards.
 */
#include "vud/bmruntime/model_file.h"

#include <fstream>

#include <gtest/gtest.h>

#include "vud/testing/temp_dir.h"

namespace vud::bmruntime {
namespace {

// Two stages with batch sizes 1 and 4 and two outputs of different types, so that a mix-up of
// stages or outputs would show.
ModelFile sample() {
  ModelFile m;
  m.name = "net";
  m.inputs = {{"x", BM_FLOAT32, 0.5f}};
  m.outputs = {{"y", BM_INT8, 1.0f}, {"z", BM_INT32, 2.0f}};
  m.stages = {{{{1, 3, 8, 8}}, {{1, 4}, {1, 2}}}, {{{4, 3, 8, 8}}, {{4, 4}, {4, 2}}}};
  // The explicit length keeps the leading null, which would otherwise end the string at once.
  m.onnx = std::string("\0onnx\xff", 6);
  return m;
}

TEST(ModelFileTest, RoundTrip) {
  vud::testing::TempDir dir;
  const ModelFile written = sample();
  writeModelFile(dir.file("m"), written);
  const ModelFile read = readModelFile(dir.file("m"));
  EXPECT_EQ(read.name, "net");
  ASSERT_EQ(read.outputs.size(), 2u);
  EXPECT_EQ(read.outputs[1].name, "z");
  EXPECT_EQ(read.outputs[1].dtype, BM_INT32);
  EXPECT_EQ(read.outputs[1].scale, 2.0f);
  EXPECT_EQ(read.inputs[0].scale, 0.5f);
  ASSERT_EQ(read.stages.size(), 2u);
  EXPECT_EQ(read.stages[1].inputs, (std::vector<std::vector<int>>{{4, 3, 8, 8}}));
  EXPECT_EQ(read.stages[1].outputs, (std::vector<std::vector<int>>{{4, 4}, {4, 2}}));
  EXPECT_EQ(read.onnx, written.onnx);
}

TEST(ModelFileTest, DamagedFilesAreRefused) {
  vud::testing::TempDir dir;
  writeModelFile(dir.file("good"), sample());
  std::ifstream in(dir.file("good"), std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // The writer accepts these broken models, so they reach the reader's checks as well-formed
  // files.
  ModelFile noStages = sample();
  noStages.stages.clear();
  writeModelFile(dir.file("no-stages"), noStages);
  ModelFile shortStage = sample();
  shortStage.stages[0].outputs.pop_back();
  writeModelFile(dir.file("short-stage"), shortStage);
  ModelFile zeroDim = sample();
  zeroDim.stages[0].inputs[0][1] = 0;
  writeModelFile(dir.file("zero-dim"), zeroDim);

  struct Case {
    std::string name;
    std::string bytes;  // empty: written above
    std::string error;
  };
  // "header" keeps the 8-byte mark and 2 of the 4 length bytes; "cut" leaves 5 graph bytes where 6
  // are announced.
  const Case kCases[] = {
      {"magic", "VUDACCM2" + good.substr(8), "not an accelerator model file"},
      {"cut", good.substr(0, good.size() - 1), "truncated or trailing bytes"},
      {"header", good.substr(0, 10), "truncated"},
      {"no-stages", "", "no stages"},
      {"short-stage", "", "a stage has the wrong number of shapes"},
      {"zero-dim", "", "bad dimension 0"},
      {"missing", "", "cannot be read"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read. "missing" has no bytes either, but nothing wrote it above.
    if (!c.bytes.empty()) std::ofstream(dir.file(c.name), std::ios::binary) << c.bytes;
    try {
      readModelFile(dir.file(c.name));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), dir.file(c.name) + ": " + c.error);
    }
  }
}

}  // namespace
}  // namespace vud::bmruntime

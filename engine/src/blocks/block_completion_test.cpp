// The working copy the block factory completes, without model files.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "blocks/processing_block.h"
#include "cnn/adapter_onnx.h"
#include "vud/testing/context_text.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::kel {
namespace {

using vud::data::context::v2::Context;

Context text(const char* value) { return Context(std::string(value)); }
Context integer(int64_t value) { return Context(value); }

// The process-wide ONNX Runtime folder, cleared for a test and put back.
class OnnxFolder {
 public:
  OnnxFolder() : saved_(vud::cnn::AdapterONNX::onnxDllPath()) {
    vud::cnn::AdapterONNX::setONNXDllPath("");
  }
  ~OnnxFolder() {
    // The saved folder ends in '/', so it comes back unchanged.
    vud::cnn::AdapterONNX::setONNXDllPath(saved_);
  }

 private:
  std::string saved_;
};

const std::string kBlocks = "R/share/processing_block/";

struct Completion {
  const char* what;
  Context config;
  // Members the working copy must hold; a null value: must not hold.
  std::vector<std::pair<std::string, Context>> expected;
};

std::vector<Completion> completions() {
  const Context absent;
  return {
      {"uld on the accelerator",
       {{"unit_type", text("FACE_DETECTOR")},
        {"modification", text("uld")},
        {"backend", text("Sophgo")}},
       {{"model_path_part_1", text("R/share/processing_block/face_detector/uld/1/part1.bmodel")},
        {"model_path_part_2", text("R/share/processing_block/face_detector/uld/1/part2.bmodel")},
        {"model_path_part_3", text("R/share/processing_block/face_detector/uld/1/part3.bmodel")},
        {"precision_level", integer(1)},
        {"model_path", text("R/share/processing_block/face_detector/uld/1.bmodel")},
        {"model_version", integer(1)}}},
      {"uld precision given as a real",
       {{"unit_type", text("FACE_DETECTOR")},
        {"modification", text("uld")},
        {"precision_level", Context(3.0)}},
       {{"precision_level", integer(3)},
        {"model_path_part_2", text("R/share/processing_block/face_detector/uld/1/part2.enc")}}},
      {"blf_front defaults",
       {{"unit_type", text("FACE_DETECTOR")}, {"modification", text("blf_front")}},
       {{"confidence_threshold", Context(0.5)}, {"iou_threshold", Context(0.3)}}},
      {"blf_front thresholds kept, as reals",
       {{"unit_type", text("FACE_DETECTOR")},
        {"modification", text("blf_front")},
        {"confidence_threshold", integer(1)},
        {"iou_threshold", Context(0.1)}},
       {{"confidence_threshold", Context(1.0)}, {"iou_threshold", Context(0.1)}}},
      {"blf_back gets no thresholds",
       {{"unit_type", text("FACE_DETECTOR")}, {"modification", text("blf_back")}},
       {{"confidence_threshold", absent},
        {"iou_threshold", absent},
        {"model_path", text("R/share/processing_block/face_detector/blf_back/1.enc")}}},
      {"a present model path and version",
       {{"unit_type", text("FACE_DETECTOR")},
        {"model_path", text("mine.onnx")},
        {"model_version", integer(9)},
        {"version", Context(2.0)}},
       {{"model_path", text("mine.onnx")}, {"model_version", integer(2)}}},
      {"gender heavy 3",
       {{"unit_type", text("GENDER_ESTIMATOR")}, {"version", integer(3)}},
       {{"model_path", text("R/share/processing_block/gender_estimator/heavy/3.enc")},
        {"model_version", integer(3)}}},
      {"age light 2",
       {{"unit_type", text("AGE_ESTIMATOR")},
        {"modification", text("light")},
        {"version", integer(2)}},
       {{"model_path", text("R/share/processing_block/age_estimator/light/2.enc")}}},
      {"template extractor 30 without a version",
       {{"unit_type", text("FACE_TEMPLATE_EXTRACTOR")}, {"modification", text("30")}},
       {{"template_extractor_method", text("30_1")},
        {"model_path", text("R/share/processing_block/face_template_extractor/30/1/")},
        {"model_version", integer(1)}}},
      {"template extractor method kept",
       {{"unit_type", text("FACE_TEMPLATE_EXTRACTOR")},
        {"modification", text("30")},
        {"template_extractor_method", text("100_1")}},
       {{"template_extractor_method", text("100_1")}}},
      {"matcher: a method, a model file",
       {{"unit_type", text("MATCHER_MODULE")}},
       {{"template_extractor_method", text("1000_1")},
        {"model_path", text("R/share/processing_block/matcher_module/1000/1.enc")}}},
      {"verification 50",
       {{"unit_type", text("VERIFICATION_MODULE")}, {"modification", text("50")}},
       {{"template_extractor_method", text("50_1")}}},
      {"non-recognition units get no method",
       {{"unit_type", text("AGE_ESTIMATOR")}},
       {{"template_extractor_method", absent}}},
      {"fitter tddfa 1",
       {{"unit_type", text("FACE_FITTER")},
        {"modification", text("tddfa")},
        {"version", integer(1)}},
       {{"model_version", integer(2)},
        {"model_path", text("R/share/processing_block/face_fitter/tddfa/1.enc")}}},
      {"fitter fda", {{"unit_type", text("FACE_FITTER")}}, {{"model_version", integer(3)}}},
      {"fitter tddfa_faster",
       {{"unit_type", text("FACE_FITTER")}, {"modification", text("tddfa_faster")}},
       {{"model_version", integer(2)}}},
      {"fitter mesh",
       {{"unit_type", text("FACE_FITTER")}, {"modification", text("mesh")}},
       {{"model_version", integer(1)}}},
      {"liveness 2d 1",
       {{"unit_type", text("LIVENESS_ESTIMATOR")},
        {"modification", text("2d")},
        {"version", integer(1)}},
       {{"models_folder_path", text("R/share/processing_block/liveness_estimator/2d/1/")},
        {"model_version", integer(1)},
        {"confidence_threshold", absent}}},
      {"liveness 2d 2",
       {{"unit_type", text("LIVENESS_ESTIMATOR")}, {"modification", text("2d")}},
       {{"model_version", integer(1)},
        {"confidence_threshold", Context(0.7)},
        {"models_folder_path", absent},
        {"model_path", text("R/share/processing_block/liveness_estimator/2d/2.enc")}}},
      {"liveness 2d_light 1",
       {{"unit_type", text("LIVENESS_ESTIMATOR")},
        {"modification", text("2d_light")},
        {"version", integer(1)}},
       {{"model_version", integer(3)}, {"confidence_threshold", Context(0.56)}}},
      {"liveness 2d_light 2",
       {{"unit_type", text("LIVENESS_ESTIMATOR")}, {"modification", text("2d_light")}},
       {{"model_version", integer(2)}, {"confidence_threshold", Context(0.42)}}},
      {"liveness threshold kept",
       {{"unit_type", text("LIVENESS_ESTIMATOR")},
        {"modification", text("2d_light")},
        {"confidence_threshold", Context(0.9)}},
       {{"confidence_threshold", Context(0.9)}}},
      {"liveness default: the additional check",
       {{"unit_type", text("LIVENESS_ESTIMATOR")}},
       {{"model_version", integer(1)},
        {"model_path",
         text("R/share/processing_block/liveness_estimator/2d_additional_check/1.enc")}}},
      {"pattern detector's model path replaced",
       {{"unit_type", text("PATTERN_DETECTOR")}, {"model_path", text("mine.onnx")}},
       {{"model_path", text("R/share/processing_block//face_fitter/mesh/1.enc")}}},
      {"pose label map",
       {{"unit_type", text("HUMAN_POSE_ESTIMATOR")}},
       {{"label_map",
         text("R/share/processing_block/human_pose_estimator/heavy/label_map_keypoints.txt")}}},
      {"pose label map kept",
       {{"unit_type", text("HUMAN_POSE_ESTIMATOR")}, {"label_map", text("mine.txt")}},
       {{"label_map", text("mine.txt")}}},
      {"quality assessment: the root",
       {{"unit_type", text("QUALITY_ASSESSMENT_ESTIMATOR")}},
       {{"sdk_path", text("R")},
        {"model_path", text("R/share/processing_block/quality_face_estimation/assessment/1.enc")}}},
      {"quality assessment: the internal root",
       {{"unit_type", text("QUALITY_ASSESSMENT_ESTIMATOR")}, {"@sdk_path", text("S")}},
       {{"sdk_path", text("S")}}},
      {"quality assessment: its own root kept",
       {{"unit_type", text("QUALITY_ASSESSMENT_ESTIMATOR")},
        {"@sdk_path", text("S")},
        {"sdk_path", text("T")}},
       {{"sdk_path", text("T")}}},
      {"quality estimation: no root",
       {{"unit_type", text("QUALITY_ASSESSMENT_ESTIMATOR")}, {"modification", text("estimation")}},
       {{"sdk_path", absent}}},
      {"an unknown back-end: no extension",
       {{"unit_type", text("FACE_DETECTOR")}, {"backend", text("tpu")}},
       {{"model_path", text("R/share/processing_block/face_detector/ssyv/4")},
        {"backend", text("tpu")}}},
      {"the internal root replaces the root",
       {{"unit_type", text("FACE_DETECTOR")},
        {"modification", text("uld")},
        {"@sdk_path", text("S")}},
       {{"model_path", text("S/share/processing_block/face_detector/uld/1.enc")},
        {"model_path_part_3", text("S/share/processing_block/face_detector/uld/1/part3.enc")}}},
      {"the internal root, pattern detector",
       {{"unit_type", text("PATTERN_DETECTOR")}, {"@sdk_path", text("S")}},
       {{"model_path", text("S/share/processing_block//face_fitter/mesh/1.enc")}}},
      {"other keys pass unchanged",
       {{"unit_type", text("OBJECT_DETECTOR")},
        {"raw_output", Context(true)},
        {"threads", integer(3)}},
       {{"raw_output", Context(true)}, {"threads", integer(3)}, {"ONNXRuntime", absent}}},
  };
}

TEST(BlockCompletion, WorkingCopies) {
  OnnxFolder folder;
  for (const Completion& c : completions()) {
    SCOPED_TRACE(c.what);
    const std::string before = vud::testing::show(c.config);
    const Context work = completeBlockConfiguration(c.config, "R");
    EXPECT_EQ(vud::testing::show(c.config), before) << "the caller's configuration changed";
    for (const auto& [key, value] : c.expected) {
      if (value.empty()) {
        EXPECT_FALSE(work.contains(key)) << key;
      } else {
        ASSERT_TRUE(work.contains(key)) << key;
        EXPECT_TRUE(work.at(key) == value) << key << ": " << vud::testing::show(work.at(key));
      }
    }
  }
}

TEST(BlockCompletion, OnlyTheDefaultsWhenNothingElseIsGiven) {
  OnnxFolder folder;
  const Context config{{"unit_type", text("FACE_DETECTOR")}};
  const Context expected{{"unit_type", text("FACE_DETECTOR")},
                         {"backend", text("ONNXRuntime")},
                         {"model_path", text("R/share/processing_block/face_detector/ssyv/4.enc")},
                         {"model_version", integer(4)}};
  const Context work = completeBlockConfiguration(config, "R");
  EXPECT_TRUE(work == expected) << vud::testing::show(work);
}

// The default modification and version of every unit type, as its model path
// shows them.
TEST(BlockCompletion, DefaultsOfEveryUnitType) {
  OnnxFolder folder;
  const std::pair<const char*, const char*> defaults[] = {
      {"HUMAN_BODY_DETECTOR", "body_detector/ssyv/1.enc"},
      {"FACE_DETECTOR", "face_detector/ssyv/4.enc"},
      {"FACE_FITTER", "face_fitter/fda/1.enc"},
      {"OBJECT_DETECTOR", "object_detector/ssyx/1.enc"},
      {"EMOTION_ESTIMATOR", "emotion_estimator/heavy/1.enc"},
      {"AGE_ESTIMATOR", "age_estimator/heavy/2.enc"},
      {"GENDER_ESTIMATOR", "gender_estimator/heavy/3.enc"},
      {"MASK_ESTIMATOR", "mask_estimator/light/2.enc"},
      {"LIVENESS_ESTIMATOR", "liveness_estimator/2d_additional_check/1.enc"},
      {"PATTERN_DETECTOR", "/face_fitter/mesh/1.enc"},
      {"HUMAN_POSE_ESTIMATOR", "human_pose_estimator/heavy/1.enc"},
      {"QUALITY_ASSESSMENT_ESTIMATOR", "quality_face_estimation/assessment/1.enc"},
      {"FACE_TEMPLATE_EXTRACTOR", "face_template_extractor/1000/1/"},
      {"MATCHER_MODULE", "matcher_module/1000/1.enc"},
      {"TEMPLATE_INDEX", "template_index/1000/1.enc"},
      {"VERIFICATION_MODULE", "verification_module/1000/1.enc"}};
  EXPECT_EQ(std::size(defaults), type_to_unit_type.size());
  for (const auto& [unit, path] : defaults) {
    const Context work = completeBlockConfiguration(Context{{"unit_type", text(unit)}}, "R");
    EXPECT_EQ(work.at("model_path").get<std::string>(), kBlocks + path) << unit;
    EXPECT_EQ(work.at("backend").get<std::string>(), "ONNXRuntime") << unit;
  }
}

TEST(BlockCompletion, TheProcessWideOnnxFolderFillsAnEmptyLibraryPath) {
  OnnxFolder folder;
  vud::cnn::AdapterONNX::setONNXDllPath("ort/lib/libonnxruntime.so");
  const Context given{{"library_path", text("mine/")}};
  const Context empty{{"library_path", text("")}};
  const Context other{{"threads", integer(2)}};
  const std::pair<Context, Context> cases[] = {
      {Context(), Context{{"library_path", text("ort/lib/")}}},
      {empty, Context{{"library_path", text("ort/lib/")}}},
      {other, Context{{"threads", integer(2)}, {"library_path", text("ort/lib/")}}},
      {given, given}};
  for (const auto& [onnx, expected] : cases) {
    Context config{{"unit_type", text("HUMAN_BODY_DETECTOR")}};
    if (!onnx.empty()) config["ONNXRuntime"] = onnx;
    // As text: a copy would share the caller's nodes.
    const std::string before = vud::testing::show(config);
    const Context work = completeBlockConfiguration(config, "R");
    EXPECT_EQ(vud::testing::show(config), before) << "the nested map is the working copy's own";
    EXPECT_TRUE(work.at("ONNXRuntime") == expected) << vud::testing::show(work.at("ONNXRuntime"));
  }
}

TEST(BlockCompletion, RefusedNamesAndVersions) {
  OnnxFolder folder;
  struct Refusal {
    Context config;
    uint32_t code;
    std::string text;
  };
  const std::string version =
      "Assertion '(version <= type_to_path_models[new_unit_type].second[ps_modification] && "
      "version > 0)' failed (Unknown version ";
  const Refusal refusals[] = {
      {{{"unit_type", text("face_detector")}},
       0xdb764015,
       "Assertion 'type_to_unit_type.count(unit_type)' failed (Unknown unit type face_detector "
       "for deze::ProcessingBlock ), error code: 0xdb764015."},
      {{{"unit_type", text("FACE_DETECTOR")}, {"modification", text("Uld")}},
       0x18ba1f8e,
       "Assertion 'it_modification != modifications.end()' failed (Unknown modification Uld for "
       "FACE_DETECTOR ), error code: 0x18ba1f8e."},
      {{{"unit_type", text("AGE_ESTIMATOR")}, {"version", integer(0)}},
       0xc0bd450f,
       version + "0 for heavy ), error code: 0xc0bd450f."},
      {{{"unit_type", text("AGE_ESTIMATOR")}, {"version", integer(-1)}},
       0xc0bd450f,
       version + "-1 for heavy ), error code: 0xc0bd450f."},
      {{{"unit_type", text("AGE_ESTIMATOR")}, {"version", integer(3)}},
       0xc0bd450f,
       version + "3 for heavy ), error code: 0xc0bd450f."},
      {{{"unit_type", text("GENDER_ESTIMATOR")},
        {"modification", text("light")},
        {"version", Context(3.0)}},
       0xc0bd450f,
       version + "3 for light ), error code: 0xc0bd450f."},
  };
  for (const Refusal& r : refusals) {
    try {
      completeBlockConfiguration(r.config, "R");
      ADD_FAILURE() << "accepted " << r.text;
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, r.code);
      EXPECT_EQ(std::string(e.what()), r.text);
    }
  }
}

TEST(BlockCompletion, AMissingOrMistypedUnitType) {
  try {
    completeBlockConfiguration(Context(), "R");
    ADD_FAILURE() << "accepted an empty configuration";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Context has no item unit_type");
  }
  try {
    completeBlockConfiguration(Context{{"modification", text("uld")}}, "R");
    ADD_FAILURE() << "accepted a configuration without a unit type";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at: no member \"unit_type\"");
  }
  try {
    completeBlockConfiguration(Context{{"unit_type", integer(5)}}, "R");
    ADD_FAILURE() << "accepted a number as the unit type";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Context type mismatch: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace deze::facerec::kel

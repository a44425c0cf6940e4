#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "capturer/fld_capturer.h"
#include "capturer_config_files.h"
#include "vud/testing/test_models.h"

namespace deze::facerec::fld_options_test {

using engine_testing::OpenedConfig;
using engine_testing::Overrides;
using ptree = FLDCapturer::ptree;

std::string wrongValue(const std::string& expression, const std::string& key,
                       const std::string& requirement, const char* code) {
  return "Assertion '" + expression + "' failed (error creating Capturer: wrong value for `" + key +
         "`. It must be " + requirement + " ), error code: " + code + ".";
}

std::string wrongParameter(const std::string& key, const char* code) {
  return "Assertion '" + key +
         " > 0' failed (error creating Capturer: wrong parameter in config -  " + key +
         " ), error code: " + code + ".";
}

uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

class FldOptions : public ::testing::Test {
 protected:
  using Loader = std::function<ptree(const OverriddenConfig&, vud::cnn::LoadCNNParams&)>;

  Loader rfd() const { return &FLDCapturer::loadRFDOptions; }
  Loader refa() const { return &FLDCapturer::loadREFAOptions; }
  Loader uld() const {
    return [this](const OverriddenConfig& c, vud::cnn::LoadCNNParams& p) {
      return FLDCapturer::loadULDOptions(c, root_.sdkDir(), p);
    };
  }
  Loader blf() const {
    return [this](const OverriddenConfig& c, vud::cnn::LoadCNNParams& p) {
      return FLDCapturer::loadBLFOptions(c, root_.sdkDir(), p);
    };
  }

  struct Case {
    Loader loader;
    std::string members;
    Overrides overrides;
    uint32_t code;
    std::string text;  // checked when not empty
    const char* why;
  };
  void run(const Case& c) {
    SCOPED_TRACE(c.why);
    const OpenedConfig config(root_.write("options", c.members), c.overrides);
    vud::cnn::LoadCNNParams params;
    const auto [code, text] = vud::testing::rassertOf([&] { c.loader(*config, params); });
    EXPECT_EQ(code, c.code) << text;
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
  }
  ptree load(const Loader& loader, const std::string& members, const Overrides& overrides = {},
             vud::cnn::LoadCNNParams* params = nullptr) {
    const OpenedConfig config(root_.write("options", members), overrides);
    vud::cnn::LoadCNNParams own;
    return loader(*config, params ? *params : own);
  }

  engine_testing::ScratchEngineRoot root_;
};

TEST_F(FldOptions, ChecksInOrder) {
  const std::string uld_ok = "<nms_iou_threshold>0.3</nms_iou_threshold>";
  const std::string blf_ok =
      "<score_threshold>0.7</score_threshold>"
      "<coarse_score_threshold>0.5</coarse_score_threshold>";
  const Case cases[] = {
      {rfd(),
       "<min_size>0</min_size><max_size>0</max_size>",
       {},
       0,
       "",
       "sizes given as numbers skip the size checks"},
      {rfd(),
       "<min_size>\"50\"</min_size><max_size>\"100\"</max_size>",
       {{"min_size", 0}},
       0x9bc911e8,
       wrongValue("min_size > 0", "min_size", "greater than 0", "0x9bc911e8"),
       "sizes as text run the checks, on the overridden number"},
      {rfd(),
       "<min_size>\"50\"</min_size><max_size>\"100\"</max_size>",
       {{"min_size", 60}, {"max_size", 60}},
       0x33e7d0f1,
       wrongValue("max_size > min_size", "max_size", "greater than min_size", "0x33e7d0f1"),
       "max_size not above min_size"},
      {rfd(),
       "<score_threshold>-0.5</score_threshold>",
       {},
       0x6af90580,
       wrongValue("score_threshold >= 0", "score_threshold", "at least 0", "0x6af90580"),
       "negative score threshold"},
      {rfd(), "", {}, 0, "", "an absent score threshold reads 0 and passes"},
      {rfd(),
       "<num_threads>0</num_threads>",
       {},
       0x4e38771c,
       "",
       "the load settings' refusal passes through"},
      {refa(),
       "",
       {},
       0x2becbc26,
       wrongParameter("nms_iou_threshold", "0x2becbc26"),
       "REFA: the nms threshold is reported before the coarse one"},
      {refa(),
       "<nms_iou_threshold>0.4</nms_iou_threshold>",
       {},
       0x5861c757,
       wrongParameter("coarse_score_threshold", "0x5861c757"),
       "REFA: coarse threshold 0"},
      {uld(),
       "",
       {},
       0x6a5e143f,
       wrongParameter("nms_iou_threshold", "0x6a5e143f"),
       "ULD: nms first"},
      {uld(),
       uld_ok,
       {},
       0x6eefba80,
       wrongParameter("coarse_score_threshold", "0x6eefba80"),
       "ULD: then coarse"},
      {uld(),
       uld_ok + "<coarse_score_threshold>0.5</coarse_score_threshold>",
       {},
       0x96ef80ba,
       wrongParameter("mask_score_threshold", "0x96ef80ba"),
       "ULD: then mask"},
      {blf(),
       "<nms_iou_threshold>0.3</nms_iou_threshold>",
       {},
       0xcb6725d1,
       wrongValue("results.get<double>(\"coarse_score_threshold\") > 0", "coarse_score_threshold",
                  "greater than 0", "0xcb6725d1"),
       "BLF: coarse threshold 0"},
      {blf(),
       "<score_threshold>0.5</score_threshold><coarse_score_threshold>0.5</coarse_score_threshold>"
       "<nms_iou_threshold>0.3</nms_iou_threshold>",
       {},
       0xd04ba25f,
       wrongValue("results.get<double>(\"score_threshold\") > "
                  "results.get<double>(\"coarse_score_threshold\")",
                  "score_threshold", "greater than coarse_score_threshold", "0xd04ba25f"),
       "BLF: 0.5 and 0.5 are equal as float and double"},
      {blf(),
       "<score_threshold>0.6</score_threshold><coarse_score_threshold>0.6</coarse_score_threshold>"
       "<nms_iou_threshold>0.3</nms_iou_threshold>",
       {},
       0,
       "",
       "BLF: 0.6 as float (0.600000024) is above 0.6 as double"},
      {blf(),
       blf_ok,
       {},
       0x6bffe83d,
       wrongValue("results.get<double>(\"nms_iou_threshold\") > 0", "nms_iou_threshold",
                  "greater than 0", "0x6bffe83d"),
       "BLF: nms threshold 0"},
  };
  for (const Case& c : cases) run(c);
}

TEST_F(FldOptions, TreesCarryTheSettings) {
  const ptree sizes = load(rfd(),
                           "<min_size>0</min_size><max_size>0</max_size>"
                           "<rfd_detector_file>rfd/x.enc</rfd_detector_file>");
  EXPECT_EQ(sizes.get<float>("min_size"), 0.0f);
  EXPECT_EQ(sizes.get<float>("max_size"), 0.0f);
  EXPECT_EQ(sizes.get<std::string>("filepath"), "rfd/x.enc") << "not joined";

  const ptree refa_tree = load(refa(),
                               "<nms_iou_threshold>0.4</nms_iou_threshold>"
                               "<coarse_score_threshold>0.3</coarse_score_threshold>"
                               "<refa_filepath>r.enc</refa_filepath><refa_id>k</refa_id>");
  EXPECT_EQ(refa_tree.get<double>("memory_limit"), 0.0) << "absent memory limit";
  EXPECT_EQ(refa_tree.get<std::string>("filepath"), "r.enc");
  EXPECT_EQ(refa_tree.get<std::string>("key_id"), "k");

  const std::string uld_members =
      "<nms_iou_threshold>0.3</nms_iou_threshold><coarse_score_threshold>0.5"
      "</coarse_score_threshold><mask_score_threshold>1</mask_score_threshold>"
      "<uld_part2_filepath>share/p2.enc</uld_part2_filepath><uld3_id>third</uld3_id>";
  struct NmsCase {
    const char* value;
    bool expected;
    const char* why;
  };
  for (const NmsCase& c : {NmsCase{"1", true, "exactly 1"}, NmsCase{"2", false, "not 1"},
                           NmsCase{"1.7", true, "read as an integer"}}) {
    SCOPED_TRACE(c.why);
    const ptree tree =
        load(uld(), uld_members + "<use_old_type_nms>" + c.value + "</use_old_type_nms>");
    EXPECT_EQ(tree.get<bool>("use_old_type_nms"), c.expected);
    EXPECT_EQ(tree.get<std::string>("filepath1"), root_.sdkDir()) << "an empty name";
    EXPECT_EQ(tree.get<std::string>("filepath2"), root_.sdkDir() + "share/p2.enc");
    EXPECT_EQ(tree.get<std::string>("key_id3"), "third");
  }
}

TEST_F(FldOptions, ValuesReadBackBitExact) {
  vud::cnn::LoadCNNParams params;
  const ptree tree = load(refa(),
                          "<min_size>0.1</min_size><max_size>0.600000024</max_size>"
                          "<score_threshold>0.3</score_threshold>"
                          "<coarse_score_threshold>0.7</coarse_score_threshold>"
                          "<nms_iou_threshold>3.4028234e38</nms_iou_threshold>"
                          "<memory_limit>0.1</memory_limit>",
                          {}, &params);
  const std::pair<const char*, double> floats[] = {{"min_size", 0.1},
                                                   {"max_size", 0.600000024},
                                                   {"score_threshold", 0.3},
                                                   {"coarse_score_threshold", 0.7},
                                                   {"nms_iou_threshold", 3.4028234e38}};
  for (const auto& [key, value] : floats) {
    SCOPED_TRACE(key);
    EXPECT_EQ(bitsOf(tree.get<float>(key)), bitsOf(static_cast<float>(value)));
  }
  EXPECT_EQ(tree.get<double>("memory_limit"), 0.1);
  EXPECT_EQ(tree.get<std::string>("min_size"), "0.100000001");
}

TEST_F(FldOptions, LoadSettingsComeFromTheConfiguration) {
  vud::cnn::LoadCNNParams first;
  load(rfd(),
       "<num_threads>4</num_threads><use_cuda>1</use_cuda><gpu_index>2</gpu_index>"
       "<execution_mode>5</execution_mode><inter_op_num_threads>3</inter_op_num_threads>"
       "<path_to_lib_dir>lib/ort</path_to_lib_dir>",
       {}, &first);
  EXPECT_EQ(first.num_threads, 4);
  EXPECT_TRUE(first.use_cuda);
  EXPECT_EQ(first.gpu_index, 2);
  EXPECT_EQ(first.execution_mode, 1);
  EXPECT_EQ(first.inter_op_num_threads, 3);
  EXPECT_EQ(first.path_to_lib_dir, "lib/ort");
  EXPECT_TRUE(first.no_advanced_multithreading) << "no use_advanced_multithreading";
  EXPECT_EQ(first.cuda_mem_limit, 2147483648u) << "not filled";
  EXPECT_EQ(first.gpu_backend, "gl");

  vud::cnn::LoadCNNParams second;
  load(rfd(), "<use_advanced_multithreading>1</use_advanced_multithreading>", {}, &second);
  EXPECT_FALSE(second.no_advanced_multithreading);
  EXPECT_NE(first.id, second.id) << "each loader draws its own id";
}

TEST_F(FldOptions, AutomaticBlfTakesTheChosenFile) {
  root_.write("blf_front",
              "<blf_detector_file>front.enc</blf_detector_file>"
              "<score_threshold>0.8</score_threshold>"
              "<coarse_score_threshold>0.5</coarse_score_threshold>"
              "<nms_iou_threshold>0.3</nms_iou_threshold>"
              "<num_threads>3</num_threads>");
  root_.write("blf_back",
              "<blf_detector_file>back.enc</blf_detector_file>"
              "<score_threshold>0.9</score_threshold>"
              "<coarse_score_threshold>0.5</coarse_score_threshold>"
              "<nms_iou_threshold>0.3</nms_iou_threshold>"
              "<num_threads>2</num_threads>");
  const std::string own =
      "<blf_detector_file>own.enc</blf_detector_file>"
      "<score_threshold>0.7</score_threshold>"
      "<coarse_score_threshold>0.5</coarse_score_threshold>"
      "<nms_iou_threshold>0.3</nms_iou_threshold><num_threads>5</num_threads>"
      "<resolution_width>200</resolution_width>";
  const std::string choice =
      "<blf_front_config>conf/facerec/blf_front.xml</blf_front_config>"
      "<blf_back_config>conf/facerec/blf_back.xml</blf_back_config>";
  struct AutoCase {
    std::string members;
    Overrides overrides;
    std::string file;
    float score;
    int threads;
    const char* why;
  };
  const AutoCase cases[] = {
      {own + choice + "<blf_auto>1</blf_auto><min_face_size>100</min_face_size>",
       {},
       "back.enc",
       0.9f,
       2,
       "half the width exactly takes the back file"},
      {own + choice + "<blf_auto>1</blf_auto><min_face_size>101</min_face_size>",
       {},
       "front.enc",
       0.8f,
       3,
       "above half the width takes the front file"},
      {own + choice + "<blf_auto>1</blf_auto><min_face_size>101</min_face_size>",
       {{"score_threshold", 0.95}, {"num_threads", 7}},
       "front.enc",
       0.95f,
       7,
       "the caller's overrides win over the chosen file"},
      {own + "<blf_auto>0</blf_auto><min_face_size>101</min_face_size>"
             "<blf_front_config>missing.xml</blf_front_config>"
             "<blf_back_config>missing.xml</blf_back_config>",
       {},
       "own.enc",
       0.7f,
       5,
       "without blf_auto no chosen file is opened"},
  };
  for (const AutoCase& c : cases) {
    SCOPED_TRACE(c.why);
    vud::cnn::LoadCNNParams params;
    const ptree tree = load(blf(), c.members, c.overrides, &params);
    EXPECT_EQ(tree.get<std::string>("filepath"), c.file);
    EXPECT_EQ(tree.get<float>("score_threshold"), c.score);
    EXPECT_EQ(params.num_threads, c.threads);
  }

  run({blf(),
       own + "<blf_auto>1</blf_auto><min_face_size>10</min_face_size>"
             "<blf_back_config>conf/none.xml</blf_back_config>",
       {},
       0x6f7885e2,
       "Assertion 'file_storage.isOpened()' failed (Cannot open blf config 'conf/none.xml'. System "
       "error description: No such file or directory ), error code: 0x6f7885e2.",
       "a chosen file that is missing is named as configured"});
}

}  // namespace deze::facerec::fld_options_test

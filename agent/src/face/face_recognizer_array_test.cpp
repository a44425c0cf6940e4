// The recogniser array over the fake engine behind the client wrapper: the
// size formula, the block and its recogniser, the request handler on its
// own, and members on a real queue (settings, service requests, single
// dispatch).
#include "face/face_recognizer_array.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/ruzode_service_request.h"
#include "deze/error.h"
#include "direct_node.h"
#include "face/concurrent_attribute_split_helpers.h"
#include "fake_engine.h"
#include "node_test_workers.h"
#include "pipeline_rig.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "recognition_service_answerer.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace face_recognizer_array_test {

using Context = vud::data::context::v2::Context;
using vud::data::ContextPath;
using vud::spoilable_future::future_status;
using SampleHandle = deze::light_shared_ptr<deze::RawSample>;
using TemplateHandle = deze::light_shared_ptr<deze::Template>;
using Container = ruzode_service::Container;

Context json(const char* text) { return vud::data::JSONSerializer::deserialize(text); }

// The fake engine's service in a container, its recogniser file written.
struct FakeEngine {
  FakeEngine() {
    service_testing::writeRecognizerConfiguration(confDir(), "template9v300");
    fake = new deze_testing::FakeService(&destructions);
    handle = deze_testing::fakeServiceHandle(fake, confDir());
    container->store(handle);
  }
  std::string confDir() const { return workspace.path() + "/conf/facerec/"; }

  SampleHandle sample() {
    return SampleHandle::make(table, new deze_testing::FakeSample(&destructions));
  }

  // Block settings with this service.
  Context blockSettings(const char* overrides = "{}") {
    Context settings;
    settings["recognizer_override_parameters"] = json(overrides);
    settings["VUD_method_version"] = json(R"({"last_template_version": "template9v300"})");
    settings["facerec_service"] = container;
    return settings;
  }

  vud::testing::TempDir workspace;
  deze_testing::Destructions destructions;
  deze::light_shared_ptr<deze::import::DllHandle> table = deze_testing::fakeEngineTable();
  deze_testing::FakeService* fake = nullptr;
  deze::light_shared_ptr<deze::RorurudAreravo> handle;
  std::shared_ptr<Container> container = std::make_shared<Container>();
};

ContextPath templatePath(std::int64_t index) {
  return ContextPath() / ContextPath::StringEntry("objects") / ContextPath::IntegerEntry(index) /
         ContextPath::StringEntry("template");
}

// A request of one object (with `sample` unless empty) whose template slot
// is listed; `future` gets the slot's future.
Context request(const SampleHandle& sample, cash::ContextFuture* future, std::int64_t number = 0) {
  Context r;
  r["request"] = number;
  Context object;
  if (sample) object["sdk_sample"] = sample;
  cash::ContextPromise promise;
  if (future != nullptr) *future = promise.get_future();
  object["template"]["future"] = promise.get_future();
  object["template"]["promise"] = std::move(promise);
  r["objects"].push_back(std::move(object));
  r["face_template_paths"].push_back(templatePath(0));
  return r;
}

TEST(RecognizerArraySizeTest, FollowsTheReferencesAndTheCudaLimit) {
  struct Case {
    const char* settings;
    std::uint64_t size;
    const char* why;
  };
  const Case cases[] = {
      {R"({"recognizer_override_parameters": {}})", 1, "no ref_count: one member"},
      {R"({"ref_count": 0, "recognizer_override_parameters": {}})", 1, "raised to one"},
      {R"({"ref_count": 2, "processing_scale_factor": 0.4, "recognizer_override_parameters": {}})",
       1, "0.8 raised to one"},
      {R"({"ref_count": 2, "recognizer_override_parameters": {}})", 3, "1.5 per reference"},
      {R"({"ref_count": 3, "processing_scale_factor": 1.5, "recognizer_override_parameters": {}})",
       5, "4.5 rounded up"},
      {R"({"ref_count": 7, "recognizer_override_parameters": {"use_cuda": true}})", 2,
       "CUDA limit: the scale alone"},
      {R"({"ref_count": 3, "limit_recognizer_array_to_1_camera_when_cuda_is_on": false,
           "recognizer_override_parameters": {"use_cuda": true}})",
       5, "limit off"},
      {R"({"ref_count": 3, "recognizer_override_parameters": {"use_cuda": false}})", 5,
       "use_cuda false"},
      {R"({"ref_count": 3, "recognizer_override_parameters": [true]})", 5, "overrides not a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(face_recognizer_array::recognizerArraySize(json(c.settings)), c.size);
  }
  for (const char* scale : {"0", "-1.5"}) {
    SCOPED_TRACE(scale);
    const std::string text = std::string(R"({"recognizer_override_parameters": {}, )") +
                             R"("processing_scale_factor": )" + scale + "}";
    try {
      face_recognizer_array::recognizerArraySize(json(text.c_str()));
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "processing_scale_factor is less or equal than 0");
    }
  }
}

TEST(RecognitionBlockTest, MakesAnExtractionRecogniserWithTheOverridesInKeyOrder) {
  FakeEngine engine;
  RuzodeRecognitionProcessingBlock block(engine.blockSettings(R"({"z": false, "use_cuda": true})"));
  deze_testing::FakeRecognizer* made = engine.fake->lastRecognizer;
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->configPath, engine.confDir() + "method9v300_recognizer.xml");
  EXPECT_EQ(made->processing, 1);
  EXPECT_EQ(made->matching, 0);
  EXPECT_EQ(made->lessMemory, 0);
  const std::vector<std::pair<std::string, double>> overrides = {{"use_cuda", 1.0}, {"z", 0.0}};
  EXPECT_EQ(made->overrides, overrides);

  // Two blocks describe themselves alike but for their ids.
  RuzodeRecognitionProcessingBlock other(engine.blockSettings());
  Context info = block.getBlockInfo();
  Context otherInfo = other.getBlockInfo();
  for (Context* i : {&info, &otherInfo}) {
    EXPECT_EQ(i->at("type").get<std::string>(), "recognizer");
    EXPECT_EQ(i->at("modification").get<std::string>(), "ruzode_unspecified");
    EXPECT_EQ(i->at("version").get_as<std::int32_t>(), 0);
    EXPECT_EQ(i->at("id").get<std::string>().size(), 36u);
  }
  EXPECT_NE(info.at("id").get<std::string>(), otherInfo.at("id").get<std::string>());
  EXPECT_EQ(info.at("config"), engine.blockSettings(R"({"z": false, "use_cuda": true})"));
}

TEST(RecognitionBlockTest, RefusesBadSettingsAndObjects) {
  FakeEngine engine;
  struct Case {
    const char* overrides;
    const char* text;
  };
  const Case cases[] = {
      {"7", "kvcbegin() is not applicable for the called Context"},
      {R"({"mode": "fast"})", "(retype_as): Bad conversion error!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overrides);
    try {
      RuzodeRecognitionProcessingBlock block(engine.blockSettings(c.overrides));
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }

  RuzodeRecognitionProcessingBlock block(engine.blockSettings());
  Context content = request(SampleHandle(), nullptr);
  try {
    block(content);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Context type mismatch: N4deze16light_shared_ptrINS_9RawSampleEEE was requested");
  }

  // A container dropped before the block was built: no recogniser.
  engine.container->drop();
  RuzodeRecognitionProcessingBlock empty(engine.blockSettings());
  Context one = request(engine.sample(), nullptr);
  try {
    empty(one);
    ADD_FAILURE() << "no failure";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0xef621abeu);
  }
}

// The request handler alone, on a node whose block and state the test sets.
class RecognizerRequestTest : public ::testing::Test {
 protected:
  RecognizerRequestTest() : node(getFaceRecognizersArray().description) {}

  void withBlock(bool enable) {
    node.block = std::make_shared<RuzodeRecognitionProcessingBlock>(engine.blockSettings());
    node.data["enable_templates_generation"] = enable;
  }

  FakeEngine engine;
  node_testing::DirectNode node;
};

TEST_F(RecognizerRequestTest, FillsTheTemplateSlotAndForwardsTheRequest) {
  withBlock(true);
  cash::ContextFuture future;
  const SampleHandle sample = engine.sample();
  node.push("template_generation_request", request(sample, &future));
  ASSERT_EQ(node.sentTypes(), std::vector<std::string>{"face_matching_request"});
  const Queue::Task& sent = node.sent[0];
  EXPECT_FALSE(sent.contains("face_template_paths"));
  const Context& object = sent.at("objects")[0];
  ASSERT_TRUE(object.at("template").is<TemplateHandle>());
  EXPECT_TRUE(object.at("sdk_sample").is<SampleHandle>());
  ASSERT_EQ(future.status(), future_status::ready);
  EXPECT_EQ(future.get().as<TemplateHandle>().get(), object.at("template").as<TemplateHandle>().get())
      << "the slot and the object share one template";
}

TEST_F(RecognizerRequestTest, RequestsWithoutPathsPassUnchanged) {
  withBlock(true);
  Context plain = json(R"({"objects": [{"id": 3}], "stream_uuid": "cam"})");
  node.push("template_generation_request", plain);
  ASSERT_EQ(node.sent.size(), 1u);
  EXPECT_EQ(static_cast<const Context&>(node.sent[0]), plain);
}

TEST_F(RecognizerRequestTest, DropsRequestsWithoutBlockOrWhenDisabled) {
  struct Case {
    bool block;
    bool enable;
    const char* why;
  };
  const Case cases[] = {
      {false, false, "before the first settings fetch"},
      {true, false, "templates generation off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    node.block.reset();
    node.data = Context();
    if (c.block) withBlock(c.enable);
    cash::ContextFuture future;
    node.push("template_generation_request", request(engine.sample(), &future));
    EXPECT_TRUE(node.sent.empty());
    EXPECT_EQ(future.status(), future_status::spoiled);
  }
}

TEST_F(RecognizerRequestTest, AnObjectWithoutASampleFailsTheWholeRequest) {
  withBlock(true);
  cash::ContextFuture future;
  try {
    node.push("template_generation_request", request(SampleHandle(), &future));
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("N4deze16light_shared_ptrINS_9RawSampleEEE"),
              std::string::npos);
  }
  EXPECT_TRUE(node.sent.empty());
  EXPECT_EQ(future.status(), future_status::spoiled);
}

// ---- members on a queue

constexpr const char* kRequests = "splitter.requests";
constexpr const char* kForwarded = "recognizers.matching";

Context gate(const char* kind, const char* id, const char* link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

Context pipelineWith(Context settings) {
  settings["id"] = "recognizers";
  settings["internal_name"] = "RuzodeRecognitionProcessingBlock";
  settings["gates"] = node_testing::arrayOf(
      {gate("in", "recognizers.requests", "template_generation_request"),
       gate("out", kForwarded, "face_matching_request")});
  Context relations;
  relations["recognizers.requests"] = node_testing::arrayOf({Context(kRequests)});
  return node_testing::compiledSettings({std::move(settings)}, std::move(relations));
}

const char* const kSettings = R"({"ref_count": 2, "processing_scale_factor": 1.5,
  "recognizer_override_parameters": {}, "single_recognizer_queue_size": 300,
  "VUD_method_version": {"last_template_version": "template9v300"}})";

class RecognizerArrayRig {
 public:
  // `prepare` gets the workspace before the array starts.
  explicit RecognizerArrayRig(const char* settings,
                              const std::function<void(const std::string&)>& prepare = {})
      : rig(pipelineWith(json(settings))),
        answerer(rig.queue, deze_testing::fakeServiceHandle(
                                new deze_testing::FakeService(&destructions), engine.confDir())),
        forwarded(std::make_shared<queue_testing::RecordingWorker>(
            rig.queue, "matching", std::vector<std::string>{kForwarded})) {
    if (prepare) prepare(rig.workspace.path());
    rig.queue->addWorker(forwarded);
    GenericHandlersArrayConstructor array = getFaceRecognizersArray();
    rig.queue->addWorker(array.createAndAddToQueue(rig.queue, rig.logger, rig.paths, "recognizers"));
  }

  // Waits until `count` service requests were answered.
  bool waitForAnswers(std::size_t count) const {
    const auto end = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (answerer.answered() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void publish(Context payload) {
    Queue::Task task(std::move(payload));
    task.type = kRequests;
    rig.queue->addTask(std::move(task),
                       static_cast<Queue::DispatchModes>(Queue::QUEUED | Queue::SINGLE_DISPATCH));
  }

  FakeEngine engine;  // the files and samples; the answerer's service is its own
  deze_testing::Destructions destructions;
  node_testing::PipelineRig rig;
  service_testing::RecognitionServiceAnswerer answerer;
  std::shared_ptr<queue_testing::RecordingWorker> forwarded;
};

TEST(RecognizerArrayTest, EachRequestReachesExactlyOneOfTheMembers) {
  RecognizerArrayRig array(kSettings);
  ASSERT_TRUE(array.waitForAnswers(3)) << "three members, each with its service; errors: "
                                       << ::testing::PrintToString(array.rig.errorTexts());
  constexpr int kCount = 300;
  std::vector<cash::ContextFuture> futures(kCount);
  for (int i = 0; i < kCount; ++i)
    array.publish(request(array.engine.sample(), &futures[static_cast<std::size_t>(i)], i));
  ASSERT_TRUE(array.forwarded->waitForCount(kCount));
  std::map<std::int64_t, int> seen;
  for (const Queue::Task& task : array.forwarded->received())
    ++seen[task.at("request").get_as<std::int64_t>()];
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  for (const auto& [number, count] : seen) EXPECT_EQ(count, 1) << "request " << number;
  for (const cash::ContextFuture& future : futures) EXPECT_EQ(future.status(), future_status::ready);
  EXPECT_EQ(array.answerer.answered(), 3u);
  EXPECT_TRUE(array.rig.errorTexts().empty());
}

TEST(RecognizerArrayTest, ABadScaleFailsTheFetchAndKeepsTheMembersWorking) {
  RecognizerArrayRig array(R"({"ref_count": 1, "recognizer_override_parameters": {"use_cuda": true},
    "single_recognizer_queue_size": 300,
    "VUD_method_version": {"last_template_version": "template9v300"}})");
  ASSERT_TRUE(array.waitForAnswers(2)) << "the CUDA limit: two members; errors: "
                                       << ::testing::PrintToString(array.rig.errorTexts());

  array.rig.feed.publish(pipelineWith(json(R"({"ref_count": 1, "processing_scale_factor": 0,
    "recognizer_override_parameters": {}, "single_recognizer_queue_size": 300,
    "VUD_method_version": {"last_template_version": "template9v300"}})")));
  ASSERT_TRUE(array.rig.waitForErrors(2));
  for (const std::string& text : array.rig.errorTexts())
    EXPECT_NE(text.find("processing_scale_factor is less or equal than 0"), std::string::npos)
        << text;

  cash::ContextFuture future;
  array.publish(request(array.engine.sample(), &future));
  ASSERT_TRUE(array.forwarded->waitForCount(1)) << "the old block still serves";
  EXPECT_EQ(future.status(), future_status::ready);
  EXPECT_EQ(array.answerer.answered(), 2u) << "no member was added or rebuilt";
}

TEST(RecognizerArrayTest, OnlyRecognizerFilesOfTheConfigurationFolderAreOpened) {
  vud::testing::TempDir outside;
  std::ofstream(outside.file("method9v300_recognizer.xml")) << "<opencv_storage/>";
  const std::string refused = "' is not a file name inside the engine configuration folder";
  const std::string what = "VUD_method_version/last_template_version '";
  struct Case {
    const char* version;
    std::string error;
  };
  const std::vector<Case> cases = {
      // method9v300_recognizer.xml is a link to a file outside.
      {"template9v300", what + "method9v300_recognizer.xml" + refused},
      {"template9 v300", what + "method9 v300_recognizer.xml" + refused},
      {"template9/../x", "Template name is not a plain name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string settings = std::string(R"({"ref_count": 1, "processing_scale_factor": 1,
      "recognizer_override_parameters": {}, "single_recognizer_queue_size": 300,
      "VUD_method_version": {"last_template_version": ")") + c.version + R"("}})";
    RecognizerArrayRig array(settings.c_str(), [&outside](const std::string& workspace) {
      std::filesystem::create_directories(workspace + "/conf/facerec");
      std::filesystem::create_symlink(outside.file("method9v300_recognizer.xml"),
                                      workspace + "/conf/facerec/method9v300_recognizer.xml");
    });
    ASSERT_TRUE(array.rig.waitForErrors(1));
    const std::string error = array.rig.errorTexts().at(0);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(array.answerer.answered(), 0u) << "refused before the service is asked for";
    cash::ContextFuture future;
    array.publish(request(array.engine.sample(), &future));
    // No block: the request is dropped and its slot spoils.
    const auto end = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (future.status() == future_status::pending && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(future.status(), future_status::spoiled);
    EXPECT_EQ(array.forwarded->receivedCount(), 0u);
  }
}

}  // namespace face_recognizer_array_test

// Snapshot timing and assembly of both JSON projection flavours.
#include "delivery/ongoing_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "processes/human_process.h"
#include "processes/tracked_processes.h"

namespace ongoing_data_test {

using vud::data::context::v2::Context;
using vud::data::processes::BodyProcess;
using vud::data::processes::HumanProcess;
using vud::data::processes::JointProcess;
using vud::data::processes::ProcessBase;
using vud::data::projections::OngoingProcesses;
using vud::data::projections::serialiseAndMoveToArray;
using Webhook = vud::data::projections::__WebhookProtoCheckers::OngoingData;
using Mqtt = vud::data::projections::__MqttProtoCheckers::OngoingData;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr unsigned long kT0 = 1700000000000UL;

struct Person {
  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::shared_ptr<HumanProcess> human =
      std::make_shared<HumanProcess>(counter, kT0, "stream-1", "Entrance");

  std::shared_ptr<BodyProcess> addBody(const Context& sample) {
    auto body = std::make_shared<BodyProcess>(counter, kT0);
    body->parent = human;
    body->lastSample = sample;
    human->bodies.push_back(body);
    return body;
  }
  static std::shared_ptr<JointProcess> addJoint(BodyProcess& body, const Context& sample,
                                                const std::string& key) {
    auto joint = std::make_shared<JointProcess>(body.counter, kT0, "skeleton");
    joint->parent = body.shared_from_this();
    joint->lastSample = sample;
    body.joints[key] = joint;
    return joint;
  }
};

Context sample() {
  Context s;
  s["bbox"].push_back(0.1);
  s["bbox"].push_back(0.2);
  s["confidence"] = 0.75;
  return s;
}

const Context* byId(const Context& array, const std::string& id) {
  for (const Context& d : array) {
    if (d.at("id").get<std::string>() == id) return &d;
  }
  return nullptr;
}

// The processes one producer's update lists.
OngoingProcesses ongoingOf(const std::shared_ptr<vud::data::processes::ProcessBase>& process) {
  OngoingProcesses ongoing;
  Context list;
  list.push_back(process);
  ongoing.update("producer.update", &list);
  return ongoing;
}

template <typename Data>
bool check(Data& data, OngoingProcesses& ongoing, Context& out) {
  std::shared_ptr<Queue> queue;
  out = Context();
  return data.checkOn(out, ongoing, queue);
}

template <typename Data>
class OngoingDataTest : public ::testing::Test {};
using Flavours = ::testing::Types<Webhook, Mqtt>;
TYPED_TEST_SUITE(OngoingDataTest, Flavours);

TYPED_TEST(OngoingDataTest, OneSnapshotPerInterval) {
  Person p;
  OngoingProcesses ongoing = ongoingOf(p.human);
  TypeParam data;
  Context out;
  ASSERT_TRUE(check(data, ongoing, out)) << "the first check finds the last snapshot 120 s back";
  EXPECT_EQ(out.at("processes").at(0).at("id").get<std::string>(), p.human->process_uuid);
  const auto snapshot = data.lastSnapshotTime;
  for (int s = 1; s <= 4; ++s) {
    SCOPED_TRACE(s);
    data.lastSnapshotTime = steady_clock::now() - seconds(s);
    EXPECT_FALSE(check(data, ongoing, out));
  }
  data.lastSnapshotTime = steady_clock::now() - milliseconds(5000);
  EXPECT_TRUE(check(data, ongoing, out));
  EXPECT_GT(data.lastSnapshotTime, snapshot);
}

TYPED_TEST(OngoingDataTest, NewProcessForcesSnapshot) {
  Person p;
  OngoingProcesses ongoing = ongoingOf(p.human);
  TypeParam data;
  data.lastSnapshotTime = steady_clock::now() - milliseconds(1);
  Context out;
  EXPECT_FALSE(check(data, ongoing, out));
  data.newProcessAdded = true;
  EXPECT_TRUE(check(data, ongoing, out));
  EXPECT_FALSE(data.newProcessAdded);
}

TYPED_TEST(OngoingDataTest, EmptyMapNeverPublishes) {
  OngoingProcesses ongoing;
  TypeParam data;
  Context out;
  EXPECT_FALSE(check(data, ongoing, out));
  EXPECT_TRUE(out.at("processes").isArray() || out.at("processes").empty());
  const auto unchanged = data.lastSnapshotTime;
  data.newProcessAdded = true;
  EXPECT_FALSE(check(data, ongoing, out));
  EXPECT_EQ(data.lastSnapshotTime, unchanged);
  Person p;
  ongoing = ongoingOf(p.human);
  data.lastSnapshotTime = steady_clock::now();
  EXPECT_FALSE(check(data, ongoing, out));
  data.newProcessAdded = true;
  EXPECT_TRUE(check(data, ongoing, out));
}

TYPED_TEST(OngoingDataTest, BodiesGetTheirLastSampleKeys) {
  Person p;
  auto first = p.addBody(sample());
  Context second = sample();
  second["confidence"] = 0.5;
  auto other = p.addBody(second);
  OngoingProcesses ongoing = ongoingOf(p.human);
  TypeParam data;
  Context out;
  ASSERT_TRUE(check(data, ongoing, out));
  for (const auto& body : {first, other}) {
    const Context* doc = byId(out.at("processes"), body->process_uuid);
    ASSERT_NE(doc, nullptr);
    const Context& object = doc->at("object");
    EXPECT_EQ(object.at("bbox"), body->lastSample.at("bbox"));
    // A key the body document already had keeps its own value.
    const Context own = body->contextualize()[0].at("object");
    const Context& expected =
        own.contains("confidence") ? own.at("confidence") : body->lastSample.at("confidence");
    EXPECT_EQ(object.at("confidence"), expected);
  }
}

TEST(OngoingData, DocumentKeysWinOverSampleKeys) {
  Person p;
  Context s = sample();
  s["class"] = "from the sample";
  auto body = p.addBody(s);
  Context array;
  serialiseAndMoveToArray(p.human, array);
  const Context* doc = byId(array, body->process_uuid);
  ASSERT_NE(doc, nullptr);
  const Context own = body->contextualize()[0].at("object");
  ASSERT_TRUE(own.contains("class"));
  EXPECT_EQ(doc->at("object").at("class"), own.at("class"));
}

TEST(OngoingData, JointDocumentsDifferByFlavour) {
  Person p;
  auto body = p.addBody(sample());
  Context jointSample;
  jointSample["points"].push_back(3);
  auto joint = Person::addJoint(*body, jointSample, "a");
  OngoingProcesses ongoing = ongoingOf(p.human);
  const Context plain = *byId(joint->contextualize(), joint->process_uuid);

  Webhook webhook;
  Context out;
  ASSERT_TRUE(check(webhook, ongoing, out));
  const Context* doc = byId(out.at("processes"), joint->process_uuid);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->at("object").at("points"), jointSample.at("points"));
  if (!plain.contains("object")) {
    EXPECT_EQ(doc->at("object").size(), 1u);
  }

  Mqtt mqtt;
  ASSERT_TRUE(check(mqtt, ongoing, out));
  doc = byId(out.at("processes"), joint->process_uuid);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(*doc, plain);
}

// A person whose documents leave out its bodies' own documents but keep
// their joints'.
class BodilessHuman : public HumanProcess {
 public:
  using HumanProcess::HumanProcess;
  Context contextualize() override {
    Context documents = ProcessBase::contextualize();
    for (const auto& body : bodies) {
      if (!body) continue;
      for (const auto& joint : body->joints) {
        for (const Context& d : joint.second->contextualize()) documents.push_back(d);
      }
    }
    return documents;
  }
};

TEST(OngoingData, BodyMissingFromSnapshotIsSkipped) {
  Person p;
  p.human = std::make_shared<BodilessHuman>(p.counter, kT0, "stream-1", "Entrance");
  auto body = p.addBody(sample());
  Context jointSample;
  jointSample["points"].push_back(3);
  auto joint = Person::addJoint(*body, jointSample, "a");
  const Context plain = *byId(joint->contextualize(), joint->process_uuid);
  p.human->bodies.push_back(nullptr);
  OngoingProcesses ongoing = ongoingOf(p.human);
  Webhook webhook;
  Context out;
  ASSERT_TRUE(check(webhook, ongoing, out));
  const Context* doc = byId(out.at("processes"), joint->process_uuid);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(*doc, plain) << "the joint of a missing body is not completed";
  Context array;
  EXPECT_NO_THROW(serialiseAndMoveToArray(p.human, array));
}

TEST(OngoingData, ScalarLastSampleRaises) {
  Person p;
  p.addBody(Context(5));
  Context array;
  EXPECT_THROW(serialiseAndMoveToArray(p.human, array), std::runtime_error);
}

}  // namespace ongoing_data_test

// Tasks, task-type constants, content types and task-type collections.
#include "queue/queue_base_types.h"
#include "queue/queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace queue_base_types_test {

using vud::data::context::v2::Context;
namespace ST = QueueBaseTypes::SystemTypes;
namespace CT = QueueBaseTypes::PredefinedBaseTaskContentTypes;

// Same names, whatever the flags.
bool sameNames(const QueueBaseTypes::ContentType& a, const QueueBaseTypes::ContentType& b) {
  // Inclusion in both directions amounts to equal name sets, so two empty content types also count
  // as the same. One direction would not do: FRAME is in FRAME | DETECTION, but not the other way
  // round.
  return a.has(b) && b.has(a);
}

// Builds the standard sample task. It returns its one local by name so that the object can be
// built directly in the caller's variable. Moving a task leaves its content type behind, and
// several tests below read the content type of the result.
Queue::Task makeTask(const std::string& type, long n, const QueueBaseTypes::ContentType& content) {
  Queue::Task task;
  task.type = type;
  task["n"] = n;
  task.contentType = content;
  return task;
}

TEST(QueueTaskTest, DefaultTaskHasNullTypeEmptyPayloadAndContentType) {
  Queue::Task task;
  EXPECT_EQ(task.type, ST::NULL_EVENT);
  // Checked besides the constant, because the line above would still hold if both the default and
  // NULL_EVENT changed together.
  EXPECT_EQ(task.type, "");
  EXPECT_TRUE(task.empty());
  EXPECT_TRUE(task.contentType.empty());
}

TEST(QueueTaskTest, CopyIsDeepAndLeavesTheContentTypeBehind) {
  Queue::Task original = makeTask("cam", 1, CT::FRAME);
  original["shared"] = std::make_shared<int>(7);

  Queue::Task copy(original);
  EXPECT_EQ(copy.type, "cam");
  EXPECT_TRUE(copy.contentType.empty());
  // A different number is written into the copy so that a shared payload would show up as 2 in the
  // original.
  copy["n"] = 2L;
  EXPECT_EQ(original["n"].get<long>(), 1) << "the payload is copied, not shared";
  EXPECT_EQ(copy["shared"].as<std::shared_ptr<int>>(),
            original["shared"].as<std::shared_ptr<int>>())
      << "a shared-pointer leaf is copied by its own copy: both point to one object";

  // The target starts with another type, number and content type, so each check shows what
  // assignment did: "other" becomes "cam", 9 becomes 1, and DETECTION stays instead of turning
  // into FRAME.
  Queue::Task target = makeTask("other", 9, CT::DETECTION);
  target = original;
  EXPECT_EQ(target.type, "cam");
  EXPECT_EQ(target["n"].get<long>(), 1);
  EXPECT_EQ(target.contentType.toString(), "DETECTION")
      << "assignment keeps the target's content type";

  // Self-assignment goes through a reference because compilers may warn about a plain `target =
  // target`. An assignment that cleared the target before copying would lose the 1 here.
  Queue::Task& self = target;
  target = self;
  EXPECT_EQ(target["n"].get<long>(), 1);
}

TEST(QueueTaskTest, MoveTakesPayloadAndTypeAndEmptiesTheSource) {
  Queue::Task source = makeTask("cam", 1, CT::FRAME);
  Queue::Task moved(std::move(source));
  EXPECT_EQ(moved.type, "cam");
  EXPECT_EQ(moved["n"].get<long>(), 1);
  EXPECT_TRUE(moved.contentType.empty());
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(source.type, "");   // NOLINT(bugprone-use-after-move)

  Queue::Task target = makeTask("other", 9, CT::DETECTION);
  Queue::Task second = makeTask("cam2", 2, CT::FRAME);
  // Move assignment follows the same rule as copy assignment for the content type: DETECTION
  // stays, and the FRAME of `second` does not arrive. Unlike a copy, it leaves the source with an
  // empty payload and the null type.
  target = std::move(second);
  EXPECT_EQ(target.type, "cam2");
  EXPECT_EQ(target["n"].get<long>(), 2);
  EXPECT_EQ(target.contentType.toString(), "DETECTION");
  EXPECT_TRUE(second.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(second.type, "");   // NOLINT(bugprone-use-after-move)
}

TEST(QueueTaskTest, ConstructionFromATree) {
  Context tree{{"a", 1L}};
  // The cast makes the argument constant although `tree` is not, so the constructor for a constant
  // tree is the one under test.
  Queue::Task copied(static_cast<const Context&>(tree));
  copied["a"] = 2L;
  EXPECT_EQ(tree["a"].get<long>(), 1) << "a constant tree is copied";
  EXPECT_EQ(copied.type, ST::NULL_EVENT);

  // This has to come after the copy checks, since it empties `tree`. The value is still 1 because
  // the 2 went only into the copy.
  Queue::Task taken(std::move(tree));
  EXPECT_EQ(taken["a"].get<long>(), 1);
  EXPECT_TRUE(tree.empty())
      << "a tree given by move is taken over";  // NOLINT(bugprone-use-after-move)
}

TEST(QueueTaskTest, ATaskHeldInATreeIsLookedThrough) {
  Context holder;
  holder["task"] = makeTask("cam", 5, CT::FRAME);
  EXPECT_EQ(holder["task"].as<Queue::Task>().type, "cam");
  // No extra step is needed to get from the holder into the task: indexing the node that holds the
  // task goes on into the task's own payload, where makeTask stored 5 under "n".
  EXPECT_EQ(holder["task"]["n"].get<long>(), 5);
}

TEST(SystemTypesTest, ConstantTexts) {
  struct Case {
    const std::string& constant;
    std::string expected;
    const char* why;
  };
  // The leading byte and the name are separate literals because a hexadecimal escape takes every
  // hex digit that follows. In "\x01CAMERA_DROP" the C and A would be read as part of the escape.
  const Case cases[] = {
      {ST::NULL_EVENT, "", "the type of a new task"},
      {ST::PACKED_TASK, std::string("\x01") + "PT", "short name of inbox packages"},
      {ST::CAMERA_DROP_EVENT, std::string("\x01") + "CAMERA_DROP", "not its full name"},
      {ST::PREVIEW_DRAW_TASK, "PREVIEW_DRAW_TASK", "no leading byte"},
      {ST::PREVIEW_DRAW_CROP, "PREVIEW_DRAW_CROP", "no leading byte"},
      {ST::ERROR_EVENT, std::string("\x01") + "ERROR_EVENT", "leading byte and own name"},
      {ST::GLOBAL_INTERRUPTION_EVENT, std::string("\x01") + "GLOBAL_INTERRUPTION_EVENT",
       "first of the list"},
      {ST::PRESET_ACTIVATION_STATE_REQUEST_EVENT,
       std::string("\x01") + "PRESET_ACTIVATION_STATE_REQUEST_EVENT", "last of the list"},
      {ST::RAW_BODY_DETECTIONS_REQUEST_EVENT,
       std::string("\x01") + "RAW_BODY_DETECTIONS_REQUEST_EVENT", "a request of its own"},
      {ST::MULTISTREAM_BODY_DETECTIONS_REQUEST_EVENT,
       std::string("\x01") + "MULTISTREAM_BODY_DETECTIONS_REQUEST_EVENT", "a request of its own"},
      {ST::RAW_TRACKING_EVENT, "YET_UNDEFINED", "pipeline data travels under gate identifiers"},
      {ST::FACE_LOST_REGIONS_EVENT, "YET_UNDEFINED", "last of the shared ones"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.constant, c.expected);
  }
  EXPECT_EQ(ST::RAW_TRACKING_EVENT, ST::RAW_LOST_EVENT) << "one value: subscribers of one get all";
  // One byte for 0x01 plus the 11 characters of ERROR_EVENT makes 12.
  EXPECT_EQ(ST::ERROR_EVENT.size(), 12u) << "0x01 is one byte, not the start of a longer escape";
}

TEST(ContentTypeTest, NamesAndInclusion) {
  using QueueBaseTypes::ContentType;
  // The left operand is a constant, so the copying form of | runs and CT::FRAME keeps its single
  // name for the other tests.
  const ContentType frameAndDetection = CT::FRAME | CT::DETECTION;
  const ContentType none;
  EXPECT_EQ(frameAndDetection.toString(), "DETECTION") << "only the smallest name";
  EXPECT_EQ(none.toString(), "");
  EXPECT_EQ(ContentType("").toString(), "");
  EXPECT_FALSE(ContentType("").empty()) << "an entry with an empty name is still an entry";
  EXPECT_EQ("FRAME"_qct.toString(), "FRAME");

  // Each row asks whether `self` is contained in `other`, so swapping the two generally changes
  // the answer, as the first two rows show.
  struct Case {
    ContentType self;
    ContentType other;
    bool has;
    const char* why;
  };
  const Case cases[] = {
      {CT::FRAME, frameAndDetection, true, "a name of the combination"},
      {frameAndDetection, CT::FRAME, false, "DETECTION is missing from FRAME"},
      {none, CT::FRAME, true, "an empty content type is in every other"},
      {none, none, true, "empty in empty"},
      {CT::FRAME, none, false, "a name is not in an empty one"},
      {*CT::FRAME, CT::FRAME, true, "flags play no part"},
      {ContentType("FRAME_META"), CT::FRAME, false, "names compare whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.self.has(c.other), c.has);
  }
}

TEST(ContentTypeTest, MergingAndFlags) {
  using QueueBaseTypes::ContentType;
  // Starred survives a merge only when both sides are starred.
  ContentType merged = *(CT::FRAME | CT::DETECTION);
  // The star binds before |, so this side brings FRAME starred and TRACKING unstarred. FRAME is
  // starred on both sides and stays so, TRACKING arrives with its own clear flag, and DETECTION,
  // absent from this side, keeps its star.
  merged.mergeDatas((*CT::FRAME | CT::TRACKING).entries());
  std::vector<std::pair<std::string, bool>> entries;
  for (const auto& entry : merged.entries()) entries.emplace_back(entry.name, entry.starred);
  // Listed in name order, because the entries come out of a std::set ordered by name.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"DETECTION", true}, {"FRAME", true}, {"TRACKING", false}};
  EXPECT_EQ(entries, expected);

  merged.mergeDatas(CT::FRAME.entries());
  for (const auto& entry : merged.entries()) {
    if (entry.name == "FRAME") {
      EXPECT_FALSE(entry.starred) << "AND with an unstarred entry";
    }
  }

  ContentType stamped = CT::FRAME;
  stamped.apply(CT::DETECTION);
  EXPECT_TRUE(sameNames(stamped, CT::FRAME | CT::DETECTION)) << "stamping is a union";

  ContentType replaced = CT::FRAME | CT::DETECTION;
  // Set beforehand so that the later check can tell a cleared flag from one that was never set.
  replaced.overrides = true;
  replaced.apply(!CT::LOST);
  EXPECT_TRUE(sameNames(replaced, CT::LOST)) << "an overriding content type replaces";
  EXPECT_FALSE(replaced.overrides) << "and clears the receiver's overrides flag";

  ContentType source = !CT::EVENT;
  ContentType target = CT::FRAME;
  // The argument overrides, so FRAME is dropped instead of merged and EVENT is the only name left.
  // With a union toString() would also say EVENT, since E sorts before F; the check on `source`
  // covers the handing over.
  target.apply(std::move(source));
  EXPECT_EQ(target.toString(), "EVENT");
  EXPECT_TRUE(source.empty()) << "the moved-from argument gives its entries away";  // NOLINT

  ContentType built = CT::FRAME;
  // The moved left operand selects the form of | that works on an expiring object; its result must
  // have the same names as the copying form.
  ContentType result = std::move(built) | CT::LOST;
  EXPECT_TRUE(sameNames(result, CT::FRAME | CT::LOST));
  EXPECT_TRUE((!CT::FRAME).overrides);
  EXPECT_FALSE(CT::FRAME.overrides) << "operator! copies";
}

TEST(TaskTypeCollectionTest, SetOperations) {
  Queue::Task::__TaskTypeCollection types{"a", "b", "a"};
  EXPECT_EQ(types.__getRawCopy().size(), 2u) << "a repeated text is stored once";
  types.add("a");
  // Removing a text that is not there must leave the collection as it is, which the comparison
  // below confirms.
  types.remove("absent");
  EXPECT_EQ(types.__getRawCopy(), (std::unordered_set<std::string>{"a", "b"}));
  EXPECT_TRUE(types.has("b"));
  types.remove("b");
  EXPECT_FALSE(types.has("b"));

  Queue::Task::__TaskTypeCollection other{"x"};
  // At this point `types` holds only "a", since "b" was removed, so after the swap `other` holds
  // "a" and `types` holds "x".
  types.swap(other);
  EXPECT_TRUE(types.has("x"));
  EXPECT_TRUE(other.has("a"));

  Queue::Task::__TaskTypeCollection moved(std::move(other));
  EXPECT_TRUE(moved.has("a"));
  EXPECT_FALSE(other.has("a"));  // NOLINT(bugprone-use-after-move): left empty
  moved.clear();
  EXPECT_TRUE(moved.__getRawCopy().empty());
}

TEST(TaskTypeCollectionTest, ChangedFromSeveralThreads) {
  Queue::Task::__TaskTypeCollection types;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing `t` while the
    // threads run; the collection is captured by reference because sharing it is the point.
    threads.emplace_back([&types, t] {
      for (int i = 0; i < 200; ++i) {
        // The thread number in front keeps the texts of the threads apart, for example "0:7" and
        // "1:7", so no thread removes another's entry and the final count is fixed.
        const std::string type = std::to_string(t) + ":" + std::to_string(i);
        types.add(type);
        (void)types.has(type);
        (void)types.__getRawCopy().size();
        // Odd numbers are taken out again, which leaves 100 of each thread's 200 texts, or 400 for
        // the four threads.
        if (i % 2 == 1) types.remove(type);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(types.__getRawCopy().size(), 400u);
}

}  // namespace queue_base_types_test

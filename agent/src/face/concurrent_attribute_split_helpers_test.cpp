#include "face/concurrent_attribute_split_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vud/testing/expect_throw.h"

namespace concurrent_attribute_split_helpers_test {

using Context = vud::data::context::v2::Context;
using vud::data::ContextPath;
using vud::spoilable_future::future_status;

// A block that records the objects it was shown and runs `change` on them.
class ScriptedBlock : public vud::modules::ProcessingBlock {
 public:
  explicit ScriptedBlock(std::function<void(Context&)> change = nullptr)
      : change(std::move(change)) {}
  void operator()(Context& record) override {
    ++calls;
    seen.push_back(record.at("objects"));
    if (change) change(record.at("objects"));
  }

  int calls = 0;
  std::vector<Context> seen;
  std::function<void(Context&)> change;
};

ContextPath slotPath(std::int64_t index, const std::string& kind) {
  return ContextPath() / ContextPath::StringEntry("objects") / ContextPath::IntegerEntry(index) /
         ContextPath::StringEntry(kind);
}

// Plants a slot at objects/index/kind, lists it under `key` and returns
// its future.
cash::ContextFuture plant(Context& record, std::int64_t index, const std::string& kind,
                          const std::string& key = "face_template_paths") {
  cash::ContextPromise promise;
  cash::ContextFuture future = promise.get_future();
  Context& slot = slotPath(index, kind)[record];
  slot = Context();
  slot["future"] = future;
  slot["promise"] = std::move(promise);
  record[key].push_back(slotPath(index, kind));
  return future;
}

// A record of `count` objects {"id": i}.
Context record(int count) {
  Context r;
  r["timestamp_millisec"] = std::uint64_t{7};
  for (int i = 0; i < count; ++i) {
    Context object;
    object["id"] = std::int64_t{i};
    r["objects"].push_back(std::move(object));
  }
  return r;
}

// Writes "template" = "t<id>" into every object shown.
void writeTemplates(Context& objects) {
  for (Context& object : objects)
    object["template"] = "t" + std::to_string(object.at("id").get<std::int64_t>());
}

cash::UnwrapSettings templateSettings() {
  return {"face_template_paths", ContextPath() / ContextPath::__PreviousTag()};
}

TEST(UnwrapPromisesTest, RecordWithoutTheKeyIsLeftAlone) {
  for (Context r : {Context(), Context("text"), record(2)}) {
    const Context before = r;
    ScriptedBlock block;
    cash::unwrapPromisesAndProcess(r, &block, templateSettings());
    EXPECT_EQ(block.calls, 0);
    EXPECT_EQ(r, before);
  }
}

TEST(UnwrapPromisesTest, EmptyListRunsTheBlockOnceOnNoObjects) {
  Context r = record(2);
  r["face_template_paths"] = Context({});
  const Context objects = r.at("objects");
  ScriptedBlock block;
  cash::unwrapPromisesAndProcess(r, &block, templateSettings());
  ASSERT_EQ(block.calls, 1);
  EXPECT_TRUE(block.seen[0].isArray());
  EXPECT_EQ(block.seen[0].size(), 0u);
  EXPECT_EQ(r.at("objects"), objects);
  EXPECT_FALSE(r.contains("face_template_paths"));
}

TEST(UnwrapPromisesTest, OnlyTheListedObjectIsShownAndAllReturnToTheirPlaces) {
  Context r = record(5);
  cash::ContextFuture future = plant(r, 3, "template");
  ScriptedBlock block(writeTemplates);
  cash::unwrapPromisesAndProcess(r, &block, templateSettings());

  ASSERT_EQ(block.calls, 1);
  ASSERT_EQ(block.seen[0].size(), 1u);
  EXPECT_EQ(block.seen[0][0].at("id").get<std::int64_t>(), 3);
  EXPECT_TRUE(block.seen[0][0].at("template").empty()) << "the slot is taken before the block";
  ASSERT_EQ(r.at("objects").size(), 5u);
  for (std::int64_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const Context& object = r.at("objects")[static_cast<long>(i)];
    EXPECT_EQ(object.at("id").get<std::int64_t>(), i);
    EXPECT_EQ(object.contains("template"), i == 3);
  }
  EXPECT_EQ(r.at("objects")[3].at("template").get<std::string>(), "t3");
  EXPECT_EQ(r.at("timestamp_millisec").get<std::uint64_t>(), 7u);
  EXPECT_FALSE(r.contains("face_template_paths"));
  ASSERT_EQ(future.status(), future_status::ready);
  EXPECT_EQ(future.get().get<std::string>(), "t3");
}

TEST(UnwrapPromisesTest, SlotsWithoutAValueSpoilAndTheOthersAreFulfilled) {
  // Object 1 gets nothing, object 2 an empty map, object 3 a value.
  Context r = record(4);
  cash::ContextFuture nothing = plant(r, 1, "template");
  cash::ContextFuture emptyMap = plant(r, 2, "template");
  cash::ContextFuture value = plant(r, 3, "template");
  ScriptedBlock block([](Context& objects) {
    objects[1]["template"] = Context(std::initializer_list<Context::KeyValuePair>{});
    objects[2]["template"] = "t3";
  });
  cash::unwrapPromisesAndProcess(r, &block, templateSettings());
  EXPECT_EQ(block.seen[0].size(), 3u);
  EXPECT_EQ(nothing.status(), future_status::spoiled);
  EXPECT_EQ(emptyMap.status(), future_status::spoiled);
  ASSERT_EQ(value.status(), future_status::ready);
  EXPECT_EQ(value.get().get<std::string>(), "t3");
}

TEST(UnwrapPromisesTest, AnotherCopyOfThePromiseKeepsAnUnfulfilledSlotPending) {
  Context r = record(1);
  cash::ContextFuture future = plant(r, 0, "template");
  const Context copy = r;  // the track record's copy, as the splitter leaves it
  ScriptedBlock block;
  cash::unwrapPromisesAndProcess(r, &block, templateSettings());
  EXPECT_EQ(future.status(), future_status::pending);
}

// Two slots of one object (the template and the match result) collect the
// object once and fulfil both; before the mend the second move saw an
// emptied place and the block ran on an empty object.
TEST(UnwrapPromisesTest, TwoSlotsOfOneObjectCollectItOnce) {
  Context r = record(2);
  cash::ContextFuture templ = plant(r, 1, "template", "paths");
  cash::ContextFuture match = plant(r, 1, "match_result", "paths");
  ScriptedBlock block([](Context& objects) {
    for (Context& object : objects) {
      object["template"] = "t";
      object["match_result"] = "m";
    }
  });
  cash::unwrapPromisesAndProcess(r, &block, {"paths", ContextPath() / ContextPath::__PreviousTag()});
  ASSERT_EQ(block.seen[0].size(), 1u);
  EXPECT_EQ(block.seen[0][0].at("id").get<std::int64_t>(), 1);
  EXPECT_EQ(r.at("objects")[1].at("id").get<std::int64_t>(), 1);
  ASSERT_EQ(templ.status(), future_status::ready);
  ASSERT_EQ(match.status(), future_status::ready);
  EXPECT_EQ(templ.get().get<std::string>(), "t");
  EXPECT_EQ(match.get().get<std::string>(), "m");
}

TEST(UnwrapPromisesTest, FailuresNameTheirCause) {
  struct Case {
    std::function<void(Context&)> prepare;
    std::function<void(Context&)> change;
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {[](Context& r) {
         plant(r, 0, "template");
         plant(r, 1, "template");
       },
       [](Context& objects) {
         Context shorter;
         shorter.push_back(Context(objects[0]));
         objects = std::move(shorter);
       },
       "Context has no index 1", "the block dropped an object"},
      {[](Context& r) { r["face_template_paths"].push_back("objects/0/template"); }, nullptr,
       "Context type mismatch: ", "a list element that is not a path"},
      {[](Context& r) { r["face_template_paths"].push_back(slotPath(0, "template")); }, nullptr,
       "Context type mismatch: ", "a listed slot without a promise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Context r = record(2);
    c.prepare(r);
    ScriptedBlock block(c.change);
    try {
      cash::unwrapPromisesAndProcess(r, &block, templateSettings());
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
  }
}

// Readers on another thread poll the futures while requests are unwrapped:
// each sees the value the block wrote once the status is ready (run under
// the tsan preset).
TEST(UnwrapPromisesThreadsTest, ReadersSeeTheValueAfterTheStatus) {
  constexpr int kRequests = 10000;
  std::vector<cash::ContextFuture> futures;
  std::vector<Context> records;
  futures.reserve(kRequests);
  records.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    Context r;
    Context object;
    object["id"] = std::int64_t{i};
    r["objects"].push_back(std::move(object));
    futures.push_back(plant(r, 0, "template"));
    records.push_back(std::move(r));
  }
  std::atomic<int> published{0};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    for (int i = 0; i < kRequests; ++i) {
      while (futures[static_cast<std::size_t>(i)].status() != future_status::ready) {
        if (published.load() <= i) std::this_thread::yield();
      }
      if (futures[static_cast<std::size_t>(i)].get().get<std::string>() != "t" + std::to_string(i))
        ++wrong;
    }
  });
  ScriptedBlock block(writeTemplates);
  for (int i = 0; i < kRequests; ++i) {
    cash::unwrapPromisesAndProcess(records[static_cast<std::size_t>(i)], &block,
                                   templateSettings());
    published.store(i + 1);
  }
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace concurrent_attribute_split_helpers_test

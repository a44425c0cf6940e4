#include "vud/data/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace trace_test {

using vud::data::ImageBlobData;
using vud::data::RawBlobData;
using vud::data::Trace;
using vud::data::TraceElement;
using vud::data::context::v2::Context;

const std::regex kIsoUtc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}000\+00:00)");
const std::regex kUuid(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");

ImageBlobData frameBlob(const cv::Mat& frame, const char* colour_space) {
  return ImageBlobData(RawBlobData(frame, false), colour_space);
}

Context block(const std::string& id, const std::string& version = "1") {
  Context b;
  b["id"] = id;
  b["version"] = version;
  return b;
}

TraceElement step(int score) {
  Context objects;
  Context object;
  object["score"] = score;
  object["crop"] = cv::Mat(2, 2, CV_8UC1);
  objects.push_back(object);
  // 2023-11-14T22:13:20.123 and .456 UTC
  return TraceElement(std::move(objects), 1700000000123ULL, 1700000000456ULL);
}

TEST(TraceTest, ElementMembers) {
  const TraceElement empty;
  const Context& e = empty.to_context();
  EXPECT_EQ(e.size(), 6u);
  EXPECT_TRUE(e.at("objects").isArray());
  EXPECT_TRUE(e.at("id").empty());

  TraceElement full = step(3);
  full.setInput("in");
  full.setBlock("detector");
  const Context& f = full.to_context();
  EXPECT_TRUE(std::regex_match(f.at("id").get<std::string>(), kUuid));
  EXPECT_EQ(f.at("begin_timestamp").get<std::string>(), "2023-11-14T22:13:20.123000+00:00");
  EXPECT_EQ(f.at("complete_timestamp").get<std::string>(), "2023-11-14T22:13:20.456000+00:00");
  EXPECT_EQ(f.at("input").get<std::string>(), "in");
  EXPECT_EQ(f.at("block").get<std::string>(), "detector");
  EXPECT_NE(step(3).to_context().at("id").get<std::string>(), f.at("id").get<std::string>());
}

TEST(TraceTest, NewTraceDocument) {
  Context meta;
  meta["source_id"] = "stream-1";
  const Trace trace(meta);
  const Context& doc = trace.to_context();
  std::vector<std::string> keys;
  for (auto it = doc.kvcbegin(); it != doc.kvcend(); ++it) keys.push_back((*it).first);
  EXPECT_EQ(keys, (std::vector<std::string>{"blocks", "dense", "input", "meta", "processes", "sparse"}));
  EXPECT_TRUE(doc.at("blocks").isObject() && doc.at("blocks").empty());
  EXPECT_TRUE(doc.at("input").isObject() && doc.at("input").empty());
  EXPECT_TRUE(doc.at("processes").isArray() && doc.at("processes").empty());
  EXPECT_EQ(doc.at("meta").at("source_id").get<std::string>(), "stream-1");
  EXPECT_TRUE(std::regex_match(doc.at("meta").at("trace_begin").get<std::string>(), kIsoUtc));
  EXPECT_FALSE(doc.at("meta").contains("trace_end"));
  EXPECT_EQ(trace.sparseSize(), 0u);
  EXPECT_EQ(trace.denseSize(), 0u);

  const Trace without_meta{Context()};
  EXPECT_EQ(without_meta.to_context().at("meta").size(), 1u);
}

TEST(TraceTest, StepsShareTheirFrame) {
  Trace trace{Context()};
  const cv::Mat first(4, 6, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat second(4, 6, CV_8UC3, cv::Scalar(4, 5, 6));
  trace.insert(frameBlob(first, "BGR"), block("detector"), step(1), 0);
  trace.insert(frameBlob(first, "BGR"), block("tracker"), step(2), 0);
  trace.insert(frameBlob(second, "BGR"), block("detector", "2"), step(3), 0);

  const Context& doc = trace.to_context();
  ASSERT_EQ(trace.sparseSize(), 3u);
  ASSERT_EQ(trace.denseSize(), 2u) << "the first frame is stored once";
  EXPECT_EQ(doc.at("dense")[0L].as<cv::Mat>().data, first.data) << "no pixel copy";
  EXPECT_EQ(doc.at("dense")[1L].as<cv::Mat>().data, second.data);

  const uint64_t want_dense[] = {0, 0, 1};
  const char* want_block[] = {"detector", "tracker", "detector"};
  for (long i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Context& element = doc.at("sparse")[i];
    EXPECT_EQ(element.at("block").get<std::string>(), want_block[i]);
    const Context& input = doc.at("input").at(element.at("input").get<std::string>());
    EXPECT_EQ(input.at("dense_id").get<uint64_t>(), want_dense[i]);
    EXPECT_EQ(input.at("format").get<std::string>(), "NDARRAY");
    EXPECT_EQ(input.at("color_space").get<std::string>(), "BGR");
    EXPECT_TRUE(input.at("shape").compare(Context{4L, 6L, 3L}));
    EXPECT_FALSE(input.contains("blob"));
    // Purified: the matrix in the objects is gone, the score stays.
    const Context& object = element.at("objects")[0L];
    EXPECT_EQ(object.at("score").get<int>(), static_cast<int>(i) + 1);
    EXPECT_FALSE(object.contains("crop"));
  }
  EXPECT_EQ(doc.at("input").size(), 3u);
  EXPECT_EQ(doc.at("blocks").size(), 2u);
  EXPECT_EQ(doc.at("blocks").at("detector").at("version").get<std::string>(), "2")
      << "the latest description of a block wins";
  EXPECT_TRUE(std::regex_match(doc.at("meta").at("trace_end").get<std::string>(), kIsoUtc));
}

TEST(TraceTest, StepsWithoutTheirImages) {
  Trace trace{Context()};
  const cv::Mat frame(4, 6, CV_8UC1, cv::Scalar(7));
  trace.insert(frameBlob(frame, "GRAY"), block("a"), step(1), Trace::kSkipImage);
  trace.insert(frameBlob(frame, "GRAY"), block("b"), step(2), Trace::kSkipImage | 6);
  trace.insert(frameBlob(cv::Mat(), "GRAY"), block("c"), step(3), 0);
  EXPECT_EQ(trace.denseSize(), 0u);
  for (const Context& input : trace.to_context().at("input")) {
    EXPECT_TRUE(input.contains("dense_id"));
    EXPECT_TRUE(input.at("dense_id").empty());
  }

  // Kept again: the frame gets its own dense id, not one noted while skipped.
  trace.insert(frameBlob(frame, "GRAY"), block("a"), step(4), 0);
  const Context& doc = trace.to_context();
  const Context& last = doc.at("input").at(doc.at("sparse")[3L].at("input").get<std::string>());
  EXPECT_EQ(last.at("dense_id").get<uint64_t>(), 0u);
  EXPECT_EQ(trace.denseSize(), 1u);
}

// Frames f0, f0, none, f1, f2 (24 pixel bytes each): the newest steps stay,
// with only the frames they refer to, renumbered; a frame they share is
// counted once.
TEST(TraceTest, KeepNewestStepsDropsTheOldestWithWhatOnlyTheyReferTo) {
  const cv::Mat f0(2, 4, CV_8UC3, cv::Scalar(0));
  const cv::Mat f1(2, 4, CV_8UC3, cv::Scalar(1));
  const cv::Mat f2(2, 4, CV_8UC3, cv::Scalar(2));
  auto fill = [&](Trace& trace) {
    trace.insert(frameBlob(f0, "BGR"), block("a"), step(0), 0);
    trace.insert(frameBlob(f0, "BGR"), block("b"), step(1), 0);
    trace.insert(frameBlob(f0, "BGR"), block("c"), step(2), Trace::kSkipImage);
    trace.insert(frameBlob(f1, "BGR"), block("a"), step(3), 0);
    trace.insert(frameBlob(f2, "BGR"), block("a"), step(4), 0);
  };
  struct Case {
    uint64_t maxSteps;
    uint64_t maxFrameBytes;
    std::vector<int> scores;  // of the steps left
    std::vector<const cv::Mat*> dense;
    std::vector<long> denseIds;  // -1: no frame
    const char* why;
  };
  const Case kCases[] = {
      {9, 1000, {0, 1, 2, 3, 4}, {&f0, &f1, &f2}, {0, 0, -1, 1, 2}, "within both bounds"},
      {4, 1000, {1, 2, 3, 4}, {&f0, &f1, &f2}, {0, -1, 1, 2}, "the shared frame stays"},
      {3, 1000, {2, 3, 4}, {&f1, &f2}, {-1, 0, 1}, "the frame goes with its last step"},
      {9, 48, {2, 3, 4}, {&f1, &f2}, {-1, 0, 1}, "two frames' bytes"},
      {9, 47, {4}, {&f2}, {0}, "one frame's bytes"},
      {0, 1000, {}, {}, {}, "nothing kept"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Trace trace{Context()};
    fill(trace);
    EXPECT_EQ(trace.keepNewestSteps(c.maxSteps, c.maxFrameBytes), 5u - c.scores.size());
    const Context& doc = trace.to_context();
    ASSERT_EQ(trace.sparseSize(), c.scores.size());
    ASSERT_EQ(trace.denseSize(), c.dense.size());
    EXPECT_EQ(doc.at("input").size(), c.scores.size());
    for (size_t i = 0; i < c.dense.size(); ++i) {
      EXPECT_EQ(doc.at("dense")[static_cast<long>(i)].as<cv::Mat>().data, c.dense[i]->data);
    }
    for (size_t i = 0; i < c.scores.size(); ++i) {
      const Context& element = doc.at("sparse")[static_cast<long>(i)];
      EXPECT_EQ(element.at("objects")[0L].at("score").get<int>(), c.scores[i]);
      const Context& frame =
          doc.at("input").at(element.at("input").get<std::string>()).at("dense_id");
      EXPECT_EQ(frame.empty() ? -1L : static_cast<long>(frame.get<uint64_t>()), c.denseIds[i]);
    }
    // A frame seen again after the trim is still stored once.
    trace.insert(frameBlob(f2, "BGR"), block("a"), step(5), 0);
    EXPECT_EQ(trace.denseSize(), std::max<size_t>(c.dense.size(), 1));
  }
}

// Matrix leaves never compare equal, so "dense" is compared by its length.
bool sameExceptDense(const Trace& a, const Trace& b) {
  Context x = a.to_context(), y = b.to_context();
  x.erase("dense");
  y.erase("dense");
  return a.denseSize() == b.denseSize() && x.compare(y);
}

TEST(TraceTest, BadBlockDescriptionsChangeNothing) {
  Trace trace{Context()};
  const cv::Mat frame(2, 2, CV_8UC1);
  trace.insert(frameBlob(frame, "GRAY"), block("a"), step(1), 0);
  const Trace before = trace;

  Context no_id;
  no_id["name"] = "x";
  Context numeric_id;
  numeric_id["id"] = 5;
  struct Case {
    Context block;
    std::string message;
    const char* why;
  };
  Case cases[] = {
      {Context(), "Context has no item id", "empty description"},
      {Context(3), "Context has no item id", "inline number"},
      {Context{1, 2}, "no item: id", "array"},
      {Context(std::string("a")), "no item: id", "string leaf"},
      {numeric_id,
       "Context type mismatch: NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE was requested",
       "numeric id"},
      {no_id, "map::at: no member \"id\"", "map without id"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      trace.insert(frameBlob(frame, "GRAY"), std::move(c.block), step(2), 0);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_TRUE(sameExceptDense(trace, before));
  }
}

Context process(const std::string& id, int state) {
  Context p;
  p["id"] = id;
  p["state"] = state;
  return p;
}

TEST(TraceTest, ProcessesStoredOncePerId) {
  Trace trace{Context()};
  Context batch;
  batch.push_back(process("p1", 1));
  batch.push_back(process("p2", 1));
  trace.insertProcesses(batch);
  Context again;
  again["x"] = process("p1", 2);
  again["y"] = process("p3", 1);
  trace.insertProcesses(again);
  Context nothing;
  trace.insertProcesses(nothing);

  const Context& stored = trace.to_context().at("processes");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0L].at("id").get<std::string>(), "p1");
  EXPECT_EQ(stored[0L].at("state").get<int>(), 2) << "replaced in place by its latest document";
  EXPECT_EQ(stored[1L].at("id").get<std::string>(), "p2");
  EXPECT_EQ(stored[2L].at("id").get<std::string>(), "p3");
  EXPECT_TRUE(batch[0L].empty()) << "moved out of the argument";
  EXPECT_FALSE(trace.to_context().at("meta").contains("trace_end"));
  EXPECT_EQ(trace.sparseSize(), 0u);

  Context bad;
  bad.push_back(process("p4", 1));
  bad.push_back(Context(7));
  try {
    trace.insertProcesses(bad);
    FAIL() << "a process that is not a map";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Context has no item id");
  }
  EXPECT_EQ(stored.size(), 4u) << "members before the failing one stay stored";
}

TEST(TraceTest, CompressDensePacksEveryFrameWithItsChannels) {
  struct Case {
    int type;
    std::vector<int> sizes;
    const char* why;
  };
  const Case kCases[] = {
      {CV_8UC3, {2, 4, 6, 3}, "colour frames"},
      {CV_8UC1, {2, 4, 6, 1}, "grey frames: four dimensions too, so written as an array"},
      {CV_16UC1, {2, 4, 6, 1}, "16-bit grey frames"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Trace trace{Context()};
    const cv::Mat small(2, 6, c.type, cv::Scalar::all(9));
    const cv::Mat large(4, 6, c.type, cv::Scalar::all(5));
    trace.insert(frameBlob(small, "X"), block("a"), step(1), 0);
    trace.insert(frameBlob(large, "X"), block("a"), step(2), 0);
    trace.compressDense();
    const cv::Mat& pack = trace.to_context().at("dense").as<cv::Mat>();
    EXPECT_EQ(std::vector<int>(pack.size.p, pack.size.p + pack.dims), c.sizes);
    EXPECT_EQ(pack.channels(), 1);
    EXPECT_FALSE(trace.to_context().contains("$dense"));
    // The smaller frame sits centred: rows 1 and 2 of 4.
    const size_t row = pack.step[1];
    EXPECT_EQ(pack.data[0], 0);
    EXPECT_EQ(pack.data[row], 9);
    try {
      trace.insert(frameBlob(small, "X"), block("a"), step(3), 0);
      ADD_FAILURE() << "insert after compressDense";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "size() is not applicable for the scalar Context");
    }
    EXPECT_EQ(trace.sparseSize(), 2u);
  }

  Trace empty{Context()};
  empty.insert(frameBlob(cv::Mat(2, 2, CV_8UC1), "GRAY"), block("a"), step(1), Trace::kSkipImage);
  empty.compressDense();
  EXPECT_FALSE(empty.to_context().contains("dense"));
  ASSERT_TRUE(empty.to_context().contains("$dense"));
  EXPECT_TRUE(empty.to_context().at("$dense").empty());
}

TEST(TraceTest, CopyAssignmentIsDeep) {
  Trace trace{Context()};
  trace.insert(frameBlob(cv::Mat(2, 2, CV_8UC1), "GRAY"), block("a"), step(1), 0);
  Trace copy{Context()};
  copy = trace;
  trace.to_context()["blocks"]["a"]["version"] = "9";
  EXPECT_EQ(copy.to_context().at("blocks").at("a").at("version").get<std::string>(), "1");
  EXPECT_EQ(copy.denseSize(), 1u);
}

}  // namespace trace_test

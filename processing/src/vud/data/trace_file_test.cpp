// Traces written as trace files are (the BSON form after compressDense) and
// read back by an independent decoder: Python's bson module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vud/data/bson_serializer.h"
#include "vud/data/trace.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"

namespace trace_file_test {

using vud::data::ImageBlobData;
using vud::data::RawBlobData;
using vud::data::Trace;
using vud::data::TraceElement;
using vud::data::context::v2::BSONSerializer;
using vud::data::context::v2::Context;
using vud::testing::runProgram;
using vud::testing::TempDir;

// Prints what a reader of a trace file relies on, as one JSON line.
constexpr const char* kDecoder = R"PY(
import binascii, json, sys
import bson

data = open(sys.argv[1], "rb").read()
doc = bson.decode(data[1:])
dense = doc.get("$dense")
if dense is not None:
    dense = {k: dense[k] for k in ("format", "dtype", "shape", "encoding", "compression")}
    dense["blob"] = binascii.hexlify(doc["$dense"]["blob"]).decode()
steps = []
for e in doc["sparse"]:
    source = doc["input"][e["input"]]
    steps.append({"block": e["block"], "known_block": e["block"] in doc["blocks"],
                  "dense_id": source["dense_id"], "shape": source["shape"],
                  "color_space": source["color_space"], "objects": e.get("objects"),
                  "begin": e["begin_timestamp"]})
print(json.dumps({"lead": data[0], "keys": list(doc.keys()), "meta": doc["meta"],
                  "dense": dense, "steps": steps, "processes": len(doc["processes"])}))
)PY";

// Trace files may hold faces: owner-only, like the trace writer's.
void writePrivate(const std::string& path, const void* bytes, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes, size), static_cast<ssize_t>(size));
  ::close(fd);
}

// The first python3 in PATH with the bson module, else Debian's own, where
// python3-bson installs; empty when neither has it.
std::string pythonWithBson(const TempDir& dir) {
  for (const std::string& candidate : {std::string("python3"), std::string("/usr/bin/python3")}) {
    try {
      if (runProgram({candidate, "-c", "import bson"}, dir.file("probe.log")) == 0) return candidate;
    } catch (const std::runtime_error&) {
      // not installed
    }
  }
  return {};
}

// The decoder's JSON line for a trace file of `bytes`; null when it failed.
nlohmann::json decode(const TempDir& dir, const std::vector<unsigned char>& bytes) {
  const std::string python = pythonWithBson(dir);
  if (python.empty()) {
    ADD_FAILURE() << "no python3 with the bson module (Debian's python3-bson, see scripts/setup.sh)";
    return nullptr;
  }
  const std::string script = dir.file("decode.py");
  const std::string file = dir.file("trace");
  const std::string log = dir.file("decode.log");
  writePrivate(script, kDecoder, std::char_traits<char>::length(kDecoder));
  writePrivate(file, bytes.data(), bytes.size());
  const int status = runProgram({python, "-W", "ignore", script, file}, log);
  std::ifstream in(log);
  const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (status != 0) {
    ADD_FAILURE() << printed;
    return nullptr;
  }
  return nlohmann::json::parse(printed);
}

std::vector<unsigned char> traceFile(const Trace& trace) {
  return BSONSerializer::serialize(trace.to_context(), "IMAGE", ".png", "__force_no_compression", "",
                                   100);
}

Context block(const std::string& id) {
  Context b;
  b["id"] = id;
  b["type"] = "detector";
  return b;
}

TraceElement step(double score) {
  Context object;
  object["score"] = score;
  object["crop"] = cv::Mat(2, 2, CV_8UC3);
  object["track"] = 7L;
  Context objects;
  objects.push_back(object);
  return TraceElement(std::move(objects), 1700000000123ULL, 1700000000456ULL);
}

std::string hex(const cv::Mat& m) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (const uchar* p = m.datastart; p != m.dataend; ++p) {
    text += digits[*p >> 4];
    text += digits[*p & 15];
  }
  return text;
}

const std::regex kIsoUtc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}000\+00:00)");

TEST(TraceFileTest, StepsOfTwoBlocksReadBack) {
  struct Case {
    int type;
    const char* colour_space;
    int channels;
    const char* why;
  };
  const Case kCases[] = {
      {CV_8UC3, "BGR", 3, "colour frames"},
      {CV_8UC1, "GRAY", 1, "grey frames: an array, not a picture the encoder would refuse"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const cv::Mat tall(4, 6, c.type, cv::Scalar(11, 12, 13));
    const cv::Mat flat(2, 6, c.type, cv::Scalar(21, 22, 23));
    Context meta;
    meta["source_id"] = "cam-7";
    Trace trace(meta);
    trace.insert(ImageBlobData(RawBlobData(tall, false), c.colour_space), block("detector"), step(0.5), 0);
    trace.insert(ImageBlobData(RawBlobData(tall, false), c.colour_space), block("tracker"), step(0.25), 0);
    trace.insert(ImageBlobData(RawBlobData(flat, false), c.colour_space), block("detector"), step(1), 0);
    Context processes;
    Context process;
    process["id"] = "p-1";
    processes.push_back(process);
    trace.insertProcesses(processes);
    trace.compressDense();

    const TempDir dir;
    const nlohmann::json doc = decode(dir, traceFile(trace));
    ASSERT_FALSE(doc.is_null()) << "the decoder failed";
    EXPECT_EQ(doc["lead"], 1);
    // The packed matrix is written as "$dense" where "dense" stands.
    EXPECT_EQ(doc["keys"],
              nlohmann::json({"blocks", "$dense", "input", "meta", "processes", "sparse"}));
    EXPECT_EQ(doc["meta"]["source_id"], "cam-7");
    EXPECT_TRUE(std::regex_match(doc["meta"]["trace_begin"].get<std::string>(), kIsoUtc));
    EXPECT_TRUE(std::regex_match(doc["meta"]["trace_end"].get<std::string>(), kIsoUtc));
    EXPECT_EQ(doc["processes"], 1);

    // The dense pack: both frames, the flat one centred in the tall one's
    // size, each pixel's channels last.
    const nlohmann::json& dense = doc["dense"];
    EXPECT_EQ(dense["format"], "NDARRAY");
    EXPECT_EQ(dense["dtype"], "uint8");
    EXPECT_EQ(dense["shape"], nlohmann::json({2, 4, 6, c.channels}));
    EXPECT_EQ(dense["encoding"], "");
    EXPECT_EQ(dense["compression"], "");
    cv::Mat expected = cv::Mat::zeros(8, 6, c.type);
    tall.copyTo(expected(cv::Rect(0, 0, 6, 4)));
    flat.copyTo(expected(cv::Rect(0, 5, 6, 2)));
    EXPECT_EQ(dense["blob"], hex(expected));

    // Every step refers to a stored input and a known block.
    ASSERT_EQ(doc["steps"].size(), 3u);
    const int want_dense[] = {0, 0, 1};
    const char* want_block[] = {"detector", "tracker", "detector"};
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const nlohmann::json& s = doc["steps"][i];
      EXPECT_EQ(s["block"], want_block[i]);
      EXPECT_TRUE(s["known_block"].get<bool>());
      EXPECT_EQ(s["dense_id"], want_dense[i]);
      EXPECT_EQ(s["color_space"], c.colour_space);
      EXPECT_EQ(s["begin"], "2023-11-14T22:13:20.123000+00:00");
      EXPECT_EQ(s["objects"][0].size(), 2u) << "score and track; the crop purified away";
    }
    EXPECT_EQ(doc["steps"][2]["shape"][0], 2);
  }
}

TEST(TraceFileTest, StepsWithoutImages) {
  Trace trace{Context()};
  const cv::Mat frame(4, 6, CV_8UC3);
  trace.insert(ImageBlobData(RawBlobData(frame, false), "BGR"), block("a"), step(1), Trace::kSkipImage);
  trace.insert(ImageBlobData(RawBlobData(frame, false), "BGR"), block("b"), step(2), Trace::kSkipImage);
  trace.compressDense();

  const TempDir dir;
  const nlohmann::json doc = decode(dir, traceFile(trace));
  ASSERT_FALSE(doc.is_null()) << "the decoder failed";
  EXPECT_TRUE(doc["dense"].is_null());
  EXPECT_EQ(doc["keys"][0], "$dense") << "a member of that name, empty";
  for (const auto& s : doc["steps"]) EXPECT_TRUE(s["dense_id"].is_null());
  EXPECT_EQ(doc["meta"].size(), 2u) << "trace_begin and trace_end";
}

}  // namespace trace_file_test

// The document forms against the obvious alternatives on the same data.
//
// JSON: a map {"objects": [...]} of 100 objects with 20 fields each (longs,
// doubles, strings, bools, small arrays of doubles), written (compact and
// indented with tabs, as the settings store does) and read, by
// JSONSerializer on a Context and by plain nlohmann::json on a json value.
//
// BSON: a frame document (camera, time, frame number, five detections and a
// 1080p BGR image) by BSONSerializer against direct libbson appends of the
// same content, with the image as JPEG (quality 90), as PNG, and as a raw
// array. Each pair must give the same bytes, which is checked after the
// loop.
#include <bson/bson.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vud/data/bson_serializer.h"
#include "vud/data/json_serializer.h"

namespace serial_bench {

using vud::data::JSONSerializer;
using vud::data::context::v2::BSONSerializer;
using vud::data::context::v2::Context;
using Json = nlohmann::json;
using Bytes = std::vector<unsigned char>;

// --- JSON payload -------------------------------------------------------------

constexpr int kObjects = 100;
constexpr int kFields = 20;

// The key and value helpers are shared by buildContext and buildJson, so both trees hold the same
// members and the comparisons after the loops can be exact.
std::string fieldKey(int f) { return "field_" + std::to_string(f); }
long longValue(int i, int f) { return i * 100L + f; }
// Eighths plus 0.001 never make a whole number, so these fields always carry a fraction: i = 2, f
// = 6 gives 2 + 0.75 + 0.001 = 2.751.
double doubleValue(int i, int f) { return i + f / 8.0 + 0.001; }
std::string stringValue(int i, int f) {
  return "value-" + std::to_string(i) + "-" + std::to_string(f);
}

// Kinds by f % 5: long, double, string, bool, array of three doubles.
Context buildContext() {
  Context root;
  Context& objects = root["objects"];
  objects.reserve(kObjects);
  for (int i = 0; i < kObjects; ++i) {
    Context object;
    for (int f = 0; f < kFields; ++f) {
      const std::string key = fieldKey(f);
      switch (f % 5) {
        case 0: object[key] = longValue(i, f); break;
        case 1: object[key] = doubleValue(i, f); break;
        case 2: object[key] = stringValue(i, f); break;
        case 3: object[key] = (i + f) % 2 == 0; break;
        // Takes f = 4, 9, 14 and 19. For i = 2, f = 4 the array is 1.0, 6.0, 2.5, so whole-valued
        // doubles are written too.
        default: object[key] = Context{0.5 * i, 1.5 * f, 2.5}; break;
      }
    }
    objects.push_back(std::move(object));
  }
  return root;
}

// Must mirror buildContext case by case; a change to the payload in one of them alone makes the
// checks of the Context benchmarks fail.
Json buildJson() {
  Json root;
  Json& objects = root["objects"];
  // operator[] has just created a null value. Assigning an array fixes the kind before the first
  // push_back.
  objects = Json::array();
  for (int i = 0; i < kObjects; ++i) {
    Json object;
    for (int f = 0; f < kFields; ++f) {
      const std::string key = fieldKey(f);
      switch (f % 5) {
        case 0: object[key] = longValue(i, f); break;
        case 1: object[key] = doubleValue(i, f); break;
        case 2: object[key] = stringValue(i, f); break;
        case 3: object[key] = (i + f) % 2 == 0; break;
        default: object[key] = Json::array({0.5 * i, 1.5 * f, 2.5}); break;
      }
    }
    objects.push_back(std::move(object));
  }
  return root;
}

// range(0): 0 compact, 1 indented with one tab per level.
int indentOf(const benchmark::State& state) { return state.range(0) == 0 ? -1 : 1; }

void BM_JsonWrite_Context(benchmark::State& state) {
  const Context c = buildContext();
  const int indent = indentOf(state);
  std::string text;
  for (auto _ : state) {
    text = JSONSerializer::serialize(c, indent, '\t', false);
    benchmark::DoNotOptimize(text.data());
  }
  // Compares the last text once, outside the timed loop. Equality also fixes the member order:
  // nlohmann::json sorts keys as strings, so field_10 comes before field_2.
  if (text != buildJson().dump(indent, '\t')) state.SkipWithError("texts differ");
  // Every iteration writes the same text, so its size times the iterations is the total. Tabs and
  // newlines count, so compare rates only at equal indent.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_JsonWrite_Nlohmann(benchmark::State& state) {
  const Json j = buildJson();
  const int indent = indentOf(state);
  std::string text;
  for (auto _ : state) {
    text = j.dump(indent, '\t');
    benchmark::DoNotOptimize(text.data());
  }
  // This is the reference the Context benchmark is compared with, so only an empty result is
  // refused here.
  if (text.empty()) state.SkipWithError("no text");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_JsonRead_Context(benchmark::State& state) {
  // Both read benchmarks parse text written by nlohmann::json, so they get identical input
  // whatever JSONSerializer would write.
  const std::string text = buildJson().dump(indentOf(state), '\t');
  Context c;
  for (auto _ : state) {
    c = JSONSerializer::deserialize(text);
    benchmark::DoNotOptimize(&c);
  }
  // Exact comparison works although the doubles went through text: dump writes enough digits for
  // 2.751 to parse back to the same double.
  if (c != buildContext()) state.SkipWithError("trees differ");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_JsonRead_Nlohmann(benchmark::State& state) {
  const std::string text = buildJson().dump(indentOf(state), '\t');
  Json j;
  for (auto _ : state) {
    // The assignment also destroys the tree of the previous iteration, so that cost is part of the
    // measured time.
    j = Json::parse(text);
    benchmark::DoNotOptimize(&j);
  }
  if (j != buildJson()) state.SkipWithError("values differ");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_JsonWrite_Context)->Arg(0)->Arg(1);
BENCHMARK(BM_JsonWrite_Nlohmann)->Arg(0)->Arg(1);
BENCHMARK(BM_JsonRead_Context)->Arg(0)->Arg(1);
BENCHMARK(BM_JsonRead_Nlohmann)->Arg(0)->Arg(1);

// --- BSON frame document --------------------------------------------------------

constexpr int kDetections = 5;

// A 1080p frame with smooth gradients and some texture, so that encoders
// see something like a camera picture.
const cv::Mat& frame1080p() {
  // Built on the first call and kept. Both sides of a pair must encode the same pixels, and a
  // second randu fill would give different noise and so different bytes.
  static const cv::Mat image = [] {
    cv::Mat m(1080, 1920, CV_8UC3);
    cv::Mat noise(1080, 1920, CV_8UC3);
    // The upper bound is exclusive, so the noise is 0 to 15.
    cv::randu(noise, 0, 16);
    for (int y = 0; y < m.rows; ++y) {
      auto* row = m.ptr<cv::Vec3b>(y);
      const auto* n = noise.ptr<cv::Vec3b>(y);
      for (int x = 0; x < m.cols; ++x) {
        // Integer division makes the gradient climb in steps. The first channel ends at 1919 / 8 =
        // 239, at most 254 with noise; the second at 1079 / 5 = 215, at most 230.
        row[x] = cv::Vec3b(static_cast<unsigned char>(x / 8 + n[x][0]),
                           static_cast<unsigned char>(y / 5 + n[x][1]),
                           static_cast<unsigned char>((x + y) / 12 + n[x][2]));
      }
    }
    return m;
  }();
  return image;
}

// Members are set in another order than directFrameDocument appends them. The byte comparison
// therefore relies on the serializer writing them by key, with the matrix in the place of "image"
// although it is written as "$image".
Context frameDocument() {
  Context root;
  root["camera"] = "cam-1";
  root["time"] = "2026-01-02T03:04:05.678000+00:00";
  // The long suffix matters: the direct version appends a 64-bit integer, and BSON stores the type
  // of each element, so another width would change the bytes.
  root["frame"] = 123456L;
  Context& objects = root["objects"];
  for (int i = 0; i < kDetections; ++i) {
    objects.push_back(Context{{"box", Context{10L * i, 20L * i, 100L, 200L}},
                              {"label", "face"},
                              {"score", 0.5 + i / 10.0}});
  }
  root["image"] = frame1080p();
  return root;
}

// libbson reports a failed append only through its return value; ignoring it would leave a
// document with a member missing. The result of cv::imencode goes through here as well.
void check(bool ok) {
  if (!ok) throw std::runtime_error("libbson append failed");
}

// The same document with libbson's own appends, members in the same order:
// camera, frame, $image, objects, time.
Bytes directFrameDocument(const char* format, const std::string& extension) {
  const cv::Mat& image = frame1080p();
  bson_t doc;
  bson_init(&doc);
  check(BSON_APPEND_UTF8(&doc, "camera", "cam-1"));
  check(BSON_APPEND_INT64(&doc, "frame", 123456));

  bson_t matrix;
  // The child writes into the buffer of its parent, so doc must take no other append until the
  // matching end call. The same holds for each nested array and document below.
  check(BSON_APPEND_DOCUMENT_BEGIN(&doc, "$image", &matrix));
  if (std::strcmp(format, "IMAGE") == 0) {
    std::vector<int> params;
    // The quality must equal the 90 passed to BSONSerializer::serialize, or the JPEG bytes differ.
    // For PNG the list stays empty and the encoder uses its defaults.
    if (extension == ".jpg") params = {cv::IMWRITE_JPEG_QUALITY, 90, cv::IMWRITE_JPEG_LUMA_QUALITY, 90};
    Bytes encoded;
    check(cv::imencode(extension, image, encoded, params));
    check(BSON_APPEND_UTF8(&matrix, "format", "IMAGE"));
    check(BSON_APPEND_BINARY(&matrix, "blob", BSON_SUBTYPE_BINARY, encoded.data(),
                             static_cast<std::uint32_t>(encoded.size())));
  } else {
    check(BSON_APPEND_UTF8(&matrix, "format", "NDARRAY"));
    check(BSON_APPEND_UTF8(&matrix, "dtype", "uint8"));
    bson_t shape;
    check(BSON_APPEND_ARRAY_BEGIN(&matrix, "shape", &shape));
    // A BSON array is a document whose keys are the decimal indices, here holding 1080, 1920 and 3
    // as 32-bit integers, unlike the 64-bit box values.
    check(BSON_APPEND_INT32(&shape, "0", image.rows));
    check(BSON_APPEND_INT32(&shape, "1", image.cols));
    check(BSON_APPEND_INT32(&shape, "2", image.channels()));
    check(bson_append_array_end(&matrix, &shape));
    check(BSON_APPEND_UTF8(&matrix, "encoding", ""));
    check(BSON_APPEND_UTF8(&matrix, "compression", ""));
    // One block copy is enough because a matrix allocated by rows and columns is continuous: 1080
    // * 1920 * 3 = 6220800 bytes.
    check(BSON_APPEND_BINARY(&matrix, "blob", BSON_SUBTYPE_BINARY, image.data,
                             static_cast<std::uint32_t>(image.total() * image.elemSize())));
  }
  check(bson_append_document_end(&doc, &matrix));

  bson_t objects;
  check(BSON_APPEND_ARRAY_BEGIN(&doc, "objects", &objects));
  for (int i = 0; i < kDetections; ++i) {
    char key[16];
    const char* k = nullptr;
    // Use k, not key: for small numbers libbson points k at a constant string and leaves the
    // buffer untouched.
    bson_uint32_to_string(static_cast<std::uint32_t>(i), &k, key, sizeof key);
    bson_t object;
    check(BSON_APPEND_DOCUMENT_BEGIN(&objects, k, &object));
    bson_t box;
    check(BSON_APPEND_ARRAY_BEGIN(&object, "box", &box));
    check(BSON_APPEND_INT64(&box, "0", 10L * i));
    check(BSON_APPEND_INT64(&box, "1", 20L * i));
    check(BSON_APPEND_INT64(&box, "2", 100));
    check(BSON_APPEND_INT64(&box, "3", 200));
    check(bson_append_array_end(&object, &box));
    check(BSON_APPEND_UTF8(&object, "label", "face"));
    check(BSON_APPEND_DOUBLE(&object, "score", 0.5 + i / 10.0));
    check(bson_append_document_end(&objects, &object));
  }
  check(bson_append_array_end(&doc, &objects));
  check(BSON_APPEND_UTF8(&doc, "time", "2026-01-02T03:04:05.678000+00:00"));

  // The result is one leading byte of value 1 and then the document, so it is doc.len + 1 bytes
  // long. The copy must come before bson_destroy, which frees the buffer.
  Bytes out(doc.len + 1);
  out[0] = 1;
  std::memcpy(out.data() + 1, bson_get_data(&doc), doc.len);
  bson_destroy(&doc);
  return out;
}

// range(0): 0 JPEG, 1 PNG, 2 raw array.
const char* formatOf(const benchmark::State& state) {
  return state.range(0) == 2 ? "NDARRAY" : "IMAGE";
}
// The raw array also gets ".jpg" here, which directFrameDocument ignores for any format but
// "IMAGE".
std::string extensionOf(const benchmark::State& state) {
  return state.range(0) == 1 ? ".png" : ".jpg";
}

void BM_BsonFrame_Context(benchmark::State& state) {
  // The tree is built outside the loop, so only serialization, including the image encoding, is
  // timed.
  const Context doc = frameDocument();
  const char* format = formatOf(state);
  const std::string extension = extensionOf(state);
  Bytes out;
  for (auto _ : state) {
    out = BSONSerializer::serialize(doc, format, extension, "__force_no_compression", "", 90);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != directFrameDocument(format, extension)) state.SkipWithError("documents differ");
  // Counts output bytes, so for JPEG and PNG the rate refers to the encoded size, not to the
  // pixels.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_BsonFrame_Libbson(benchmark::State& state) {
  const char* format = formatOf(state);
  const std::string extension = extensionOf(state);
  Bytes out;
  for (auto _ : state) {
    // Appends and encodes everything anew in each iteration; there is no prepared tree as on the
    // Context side.
    out = directFrameDocument(format, extension);
    benchmark::DoNotOptimize(out.data());
  }
  if (out.empty()) state.SkipWithError("no document");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

BENCHMARK(BM_BsonFrame_Context)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BsonFrame_Libbson)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace serial_bench

// Defines main, so it has to stand outside the namespace.
BENCHMARK_MAIN();

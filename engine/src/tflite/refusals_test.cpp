// Malformed models are refused with a reporter message before any kernel
// runs, and mutated models never crash.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tflite/interpreter.h"
#include "tflite/tflite_test_support.h"

namespace tflite_refusals_test {

using namespace tflite_testing;
using tflite::kTfLiteOk;

std::string shortRange() {
  return std::string(VUD_TFLITE_FACE_MODELS) + "/face_detection_short_range.tflite";
}

// Builds an interpreter; the reporter's text when anything refuses, else "".
std::string refusal(const std::vector<char>& bytes) {
  // Declared before the model and the interpreter, so it is destroyed after them; the model keeps
  // a pointer to it.
  KeepingReporter reporter;
  auto model = tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size(), &reporter);
  if (model) {
    tflite::ops::builtin::BuiltinOpResolver resolver;
    std::unique_ptr<tflite::Interpreter> interpreter;
    if (tflite::InterpreterBuilder(*model, resolver)(&interpreter, 1) == kTfLiteOk) {
      // An accepted model must also be silent, so a message without a refusal fails the test.
      EXPECT_TRUE(reporter.messages.empty());
      return "";
    }
    // A builder that refuses must leave the caller's pointer null.
    EXPECT_EQ(interpreter, nullptr);
  }
  // Whichever stage refused, it must have reported exactly once; the truncation test relies on
  // this check too.
  EXPECT_EQ(reporter.messages.size(), 1u) << reporter.all();
  return reporter.all();
}

TEST(TfliteRefusals, MalformedModelsAreRefusedWithAMessage) {
  std::vector<char> random_bytes(4096);
  std::mt19937 random(80);
  // The output of mt19937 for a given seed is fixed by the C++ standard, so these bytes are the
  // same on each run.
  for (char& c : random_bytes) c = static_cast<char>(random());
  std::vector<char> wrong_identifier = readBytes(modelPath("relu.tflite"));
  // readBytes returns an empty vector for a file it cannot open, so this also catches a missing
  // model before the write below.
  ASSERT_GT(wrong_identifier.size(), 8u);
  // Overwrites bytes 4 to 7, where a flatbuffer keeps its file identifier, and leaves the rest of
  // the model intact.
  std::memcpy(wrong_identifier.data() + 4, "TFL2", 4);

  struct Case {
    const char* why;
    std::vector<char> bytes;
    const char* message;
  };
  // `message` is a fragment the report must contain, not its whole text. The first three cases
  // fail the structure check; the others pass it and are refused by the interpreter builder. In
  // the short buffer case, the shape [1, 4, 4, 2] is 32 floats or 128 bytes, and the buffer is one
  // float short.
  const Case kCases[] = {
      {"random bytes", random_bytes, "file identifier"},
      {"empty", {}, "too short"},
      {"the wrong file identifier", wrong_identifier, "file identifier is not \"TFL3\""},
      {"a tensor naming a buffer past the end", readBytes(modelPath("buffer_past_end.tflite")),
       "buffer 99 is past the model's 2 buffers"},
      {"a buffer shorter than its shape", readBytes(modelPath("buffer_short.tflite")),
       "buffer 1 holds 124 bytes, its shape [1, 4, 4, 2] needs 128"},
      {"builtin code 82", readBytes(modelPath("reduce_max.tflite")),
       "Operator 82 (REDUCE_MAX) version 1"},
      {"a custom operator not registered", readBytes(modelPath("custom_op.tflite")),
       "Custom operator \"TimesTwoAndAdd\""},
      {"two subgraphs", readBytes(modelPath("two_subgraphs.tflite")), "2 subgraphs"},
      {"a newer version than implemented", readBytes(modelPath("relu_version9.tflite")),
       "Operator 19 (RELU) version 9 is not supported"},
      {"a declared shape that the inputs contradict", readBytes(modelPath("shape_mismatch.tflite")),
       "node 0 (RELU): output tensor 1 (t1) is declared [1, 4, 4, 3] but its inputs make it [1, 4, "
       "4, 2]"},
      {"too few inputs", readBytes(modelPath("conv_one_input.tflite")),
       "node 0 (CONV_2D): 1 inputs, it takes 2 to 3"},
      {"a wrong input type", readBytes(modelPath("add_int32.tflite")),
       "node 0 (ADD): the second input tensor (t1) is kTfLiteInt32, it must be kTfLiteFloat32"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string text = refusal(c.bytes);
    // An accepted model yields empty text, which contains no fragment, so wrongly accepting a case
    // fails here as well.
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
}

// Accepts what the built-in resolver can build, as a caller's verifier would.
class ResolvingVerifier : public tflite::TfLiteVerifier {
 public:
  bool Verify(const char* data, int length, tflite::ErrorReporter* reporter) override {
    ++calls;
    // The length is never negative, because VerifyAndBuildFromBuffer caps the size before calling.
    // This call repeats the structure check and then builds a throwaway interpreter.
    return tflite::Verify(data, static_cast<size_t>(length), resolver, reporter);
  }
  tflite::ops::builtin::BuiltinOpResolver resolver;
  // Lets the test see that the extra verifier was really consulted.
  int calls = 0;
};

TEST(TfliteModel, BuffersAreReadInPlaceFilesAreOwned) {
  const std::string path = modelPath("add_channel.tflite");
  const std::vector<char> bytes = readBytes(path);
  KeepingReporter reporter;
  ResolvingVerifier verifier;
  // The model reads `bytes` in place, so that vector is declared earlier and stays unchanged until
  // the model and the interpreter are gone.
  auto model = tflite::FlatBufferModel::VerifyAndBuildFromBuffer(bytes.data(), bytes.size(),
                                                                 &verifier, &reporter);
  ASSERT_NE(model, nullptr) << reporter.all();
  EXPECT_EQ(verifier.calls, 1);
  EXPECT_EQ(model->bytes(), bytes.data());
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  ASSERT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter, 1), kTfLiteOk);
  // The constant operand points into the caller's bytes.
  const tflite::TfLiteTensor* constant = interpreter->tensor(1);
  EXPECT_EQ(constant->allocation_type, tflite::kTfLiteMmapRo);
  // Together the two bounds place the constant's whole range within the caller's buffer; ending
  // exactly at its end is allowed.
  EXPECT_GE(constant->data.raw_const, bytes.data());
  EXPECT_LE(constant->data.raw_const + constant->bytes, bytes.data() + bytes.size());

  auto from_file = tflite::FlatBufferModel::BuildFromFile(path.c_str(), &reporter);
  ASSERT_NE(from_file, nullptr);
  // Both buffers are alive at this point, so differing addresses show that the file model holds
  // storage of its own.
  EXPECT_NE(from_file->bytes(), bytes.data());
  EXPECT_EQ(from_file->size(), bytes.size());

  // Refusals: the extra verifier, a missing file, bytes off a 4-byte boundary.
  const std::vector<char> unsupported = readBytes(modelPath("reduce_max.tflite"));
  EXPECT_EQ(tflite::FlatBufferModel::VerifyAndBuildFromBuffer(
                unsupported.data(), unsupported.size(), &verifier, &reporter),
            nullptr);
  // Searches all the messages rather than the last one, because the model adds its own refusal
  // after the verifier's.
  EXPECT_NE(reporter.all().find("REDUCE_MAX"), std::string::npos) << reporter.all();
  EXPECT_EQ(
      tflite::FlatBufferModel::BuildFromFile(modelPath("no_such_model.tflite").c_str(), &reporter),
      nullptr);
  EXPECT_NE(reporter.messages.back().find("Cannot open the model file"), std::string::npos);
  // One extra byte makes room for a copy that starts at offset 1. The vector's storage is aligned,
  // so that start is off a 4-byte boundary, and since the content is a good model, alignment is
  // the only ground for refusal.
  std::vector<char> shifted(bytes.size() + 1);
  std::copy(bytes.begin(), bytes.end(), shifted.begin() + 1);
  EXPECT_EQ(tflite::FlatBufferModel::BuildFromBuffer(shifted.data() + 1, bytes.size(), &reporter),
            nullptr);
  EXPECT_NE(reporter.messages.back().find("4-byte aligned"), std::string::npos);
}

TEST(TfliteRefusals, TruncatedRealModelIsRefused) {
  if (!exists(shortRange())) GTEST_SKIP() << "the face detectors are missing; run scripts/setup.sh";
  const std::vector<char> whole = readBytes(shortRange());
  // The step is odd, so successive cuts end at different offsets within a 4-byte word: 997 leaves
  // 1, 1994 leaves 2. Even the first cut keeps the identifier, so neither the length minimum nor
  // the identifier check is what refuses it.
  for (size_t length = 997; length < whole.size(); length += 997) {
    SCOPED_TRACE(length);
    // A copy of exactly the cut length, so the missing tail does not sit right behind it in the
    // same vector.
    const std::vector<char> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_NE(refusal(cut), "");
  }
}

TEST(TfliteRefusals, MutatedRealModelBuildsAndRunsOrIsRefused) {
  if (!exists(shortRange())) GTEST_SKIP() << "the face detectors are missing; run scripts/setup.sh";
  const std::vector<char> original = readBytes(shortRange());
  std::mt19937 random(2026);
  tflite::ops::builtin::BuiltinOpResolver resolver;
  int refused = 0, ran = 0;
  // Every kind of mutation the same number of times: one to four bytes
  // changed, in the front where the tables are, anywhere, or each byte in
  // either.
  const size_t front = std::min<size_t>(original.size(), 16384);
  constexpr int kRoundsPerKind = 25;
  // Twelve rounds cover each pairing of four change counts with three places once, so the 300
  // rounds give each pairing 25 turns.
  for (int round = 0; round < 12 * kRoundsPerKind; ++round) {
    std::vector<char> bytes = original;
    const int changes = 1 + round % 4;
    // 0 is the front, 1 anywhere, 2 a choice per byte. Round 9, for example, makes 1 + 9 % 4 = 2
    // changes with (9 / 4) % 3 = 2, so each byte picks its own region.
    const int where = (round / 4) % 3;
    for (int k = 0; k < changes; ++k) {
      const bool inFront = where == 0 || (where == 2 && random() % 2 == 0);
      // A position can be drawn twice or receive its old value, so `changes` is an upper limit on
      // the bytes that differ.
      bytes[random() % (inFront ? front : bytes.size())] = static_cast<char>(random());
    }
    // A fresh reporter each round, so the check at the end of the loop sees this round's messages
    // only.
    KeepingReporter reporter;
    auto model = tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size(), &reporter);
    std::unique_ptr<tflite::Interpreter> interpreter;
    // The stages short-circuit in order: no interpreter is built without a model, and no input is
    // touched until its memory has been allocated.
    if (model && tflite::InterpreterBuilder(*model, resolver)(&interpreter, 1) == kTfLiteOk &&
        interpreter->AllocateTensors() == kTfLiteOk) {
      for (int t : interpreter->inputs()) {
        tflite::TfLiteTensor* input = interpreter->tensor(t);
        // Uses the tensor's own byte count, since a mutation may have changed the input's shape or
        // type.
        std::memset(input->data.raw, 0, input->bytes);
      }
      if (interpreter->Invoke() == kTfLiteOk) {
        ++ran;
        continue;
      }
    }
    // Reached by a failure at any stage, Invoke included. Unlike refusal(), this asks for at least
    // one message, not exactly one.
    ++refused;
    EXPECT_FALSE(reporter.messages.empty()) << "round " << round;
  }
  std::printf("mutations: %d ran, %d refused\n", ran, refused);
  // Both outcomes must occur; if all rounds ended the same way, the mutations would exercise only
  // one of the two paths.
  EXPECT_GT(refused, 0);
  EXPECT_GT(ran, 0);
}

}  // namespace tflite_refusals_test

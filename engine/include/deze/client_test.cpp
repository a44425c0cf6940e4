// The client wrapper's core against a table of the test's own functions
// standing for the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "deze/raw_image.h"
#include "deze/raw_sample.h"
#include "deze/template.h"
#include "fake_engine.h"
#include "vud/data/context.h"

namespace deze_client_test {

using deze::light_shared_ptr;
using deze::RawSample;
using deze::Template;
using deze_testing::Destructions;
using deze_testing::FakeError;
using deze_testing::FakeSample;
using deze_testing::FakeTemplate;
using Table = light_shared_ptr<deze::import::DllHandle>;

template <typename F>
void expectError(F&& call, uint32_t code, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no deze::Error";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(DezeClientTest, CheckExceptionThrowsTheEngineErrorAndReleasesItOnce) {
  Destructions destructions;
  Table table = deze_testing::fakeEngineTable();

  deze::checkException(nullptr, *table);
  EXPECT_EQ(destructions.errors, 0) << "no error object: nothing released";

  expectError(
      [&] { deze::checkException(new FakeError(&destructions, 0x0d33c4f6, "bad. sdk"), *table); },
      0x0d33c4f6, "bad. sdk");
  EXPECT_EQ(destructions.errors, 1);

  // Reading the error fails: the object is still released, once.
  table->apiException_code = [](void*) -> uint32_t { throw std::runtime_error("reading failed"); };
  EXPECT_THROW(deze::checkException(new FakeError(&destructions, 1, "x"), *table),
               std::runtime_error);
  EXPECT_EQ(destructions.errors, 2);
}

TEST(DezeClientTest, EmptyHandleFailsWithTheWrapperErrors) {
  light_shared_ptr<RawSample> empty;
  expectError([&] { (void)empty->impl; }, 0xef621abe,
              "Error: Ptr::operator-> called with NULL pointer stored, error code: 0xef621abe.");
  expectError([&] { (void)(*empty).impl; }, 0xb3fe4d07,
              "Error: Ptr::operator* called with NULL pointer stored, error code: 0xb3fe4d07.");
}

TEST(DezeClientTest, LastHandleReleasesTheEngineObjectAndKeepsTheTableAlive) {
  Destructions destructions;
  Table table = deze_testing::fakeEngineTable();
  auto sample = light_shared_ptr<RawSample>::make(table, new FakeSample(&destructions));
  auto none = light_shared_ptr<Template>::make(table, nullptr);
  table.reset();  // the service's handle goes first

  light_shared_ptr<RawSample> copy = sample;
  sample.reset();
  EXPECT_EQ(destructions.objects, 0);
  std::ostringstream saved;
  copy->saveWithoutImage(saved);
  EXPECT_EQ(saved.str(), "sample bytes") << "the sample's table reference keeps the entries";
  copy.reset();
  EXPECT_EQ(destructions.objects, 1);
  // A wrapper without an engine object releases nothing (the fake would
  // crash on null).
  none->dll_handle->apiObject_destructor = [](void* object) {
    if (object == nullptr) throw std::logic_error("released null");
  };
  none.reset();
}

TEST(DezeClientTest, HandlesCopiedAndDroppedOnEightThreadsFreeEachBlockOnce) {
  constexpr int kThreads = 8;
  constexpr int kObjects = 64;
  constexpr int kCopies = 200;
  Destructions destructions;
  std::vector<light_shared_ptr<RawSample>> samples;
  {
    Table table = deze_testing::fakeEngineTable();
    for (int i = 0; i < kObjects; ++i) {
      samples.push_back(light_shared_ptr<RawSample>::make(table, new FakeSample(&destructions)));
    }
  }
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread starts with its own copies; the main thread drops its own
    // while they work.
    std::vector<light_shared_ptr<RawSample>> mine = samples;
    threads.emplace_back([&ready, mine = std::move(mine)]() mutable {
      ++ready;
      while (ready.load() < kThreads + 1) {
      }
      for (int round = 0; round < kCopies; ++round) {
        for (auto& sample : mine) {
          light_shared_ptr<RawSample> copy = sample;
          light_shared_ptr<RawSample> other;
          other = copy;
        }
      }
      mine.clear();
    });
  }
  while (ready.load() < kThreads) {
  }
  ++ready;
  samples.clear();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(destructions.objects, kObjects);
}

TEST(DezeClientTest, TemplateAndSampleMethodsCollectTheWrittenBytes) {
  Destructions destructions;
  Table table = deze_testing::fakeEngineTable();
  auto* fakeTemplate = new FakeTemplate(&destructions);
  auto templ = light_shared_ptr<Template>::make(table, fakeTemplate);
  EXPECT_EQ(templ->getMethodName(), "Method_9.300mask");
  std::ostringstream saved;
  templ->save(saved);
  EXPECT_EQ(saved.str(), "template bytes") << "two pieces, in order";

  auto* fakeSample = new FakeSample(&destructions);
  auto sample = light_shared_ptr<RawSample>::make(table, fakeSample);
  std::ostringstream cut;
  int32_t width = 0;
  int32_t height = 0;
  sample->cutFaceImage(cut, RawSample::IMAGE_FORMAT_RAW, deze::IRawImage::FORMAT_BGR,
                       RawSample::FACE_CUT_TOKEN_FRONTAL, &width, &height);
  EXPECT_EQ(width, 4);
  EXPECT_EQ(height, 3);
  EXPECT_EQ(cut.str().size(), 4u * 3u * 3u);
  EXPECT_EQ(fakeSample->cutImageFormat, -1);
  EXPECT_EQ(fakeSample->cutColorModel, 2);
  EXPECT_EQ(fakeSample->cutType, 2);
  std::ostringstream record;
  sample->saveWithoutImage(record, 1.5, -2.0, 0.5);
  EXPECT_EQ(record.str(), "sample bytes");
  EXPECT_EQ(fakeSample->translationX, 1.5);
  EXPECT_EQ(fakeSample->translationY, -2.0);
  EXPECT_EQ(fakeSample->scale, 0.5);

  fakeTemplate->saveFailure = {0x1234abcd, "cannot save. sdk version: 3.22.2."};
  std::ostringstream failed;
  expectError([&] { templ->save(failed); }, 0x1234abcd, "cannot save. sdk version: 3.22.2.");
  EXPECT_EQ(destructions.errors, 1);
}

TEST(DezeClientTest, WriteFuncPassesEveryPieceOn) {
  std::ostringstream out;
  deze::stl_wraps::WrapOStreamImpl stream(out);
  void* pointer = static_cast<deze::stl_wraps::WrapOStream*>(&stream);
  deze::stl_wraps::WrapOStream::write_func(pointer, "abcd", 4);
  deze::stl_wraps::WrapOStream::write_func(pointer, "", 0);
  deze::stl_wraps::WrapOStream::write_func(pointer, "ef\0ghijkl", 9);
  EXPECT_EQ(out.str(), std::string("abcdef\0ghijkl", 13));
}

TEST(DezeClientTest, LandmarksAreGroupedIntoPointsAndAFailureIsTheEngineError) {
  Destructions destructions;
  auto* fake = new FakeSample(&destructions);
  auto sample = light_shared_ptr<RawSample>::make(deze_testing::fakeEngineTable(), fake);
  EXPECT_TRUE(sample->getLandmarks().empty());

  // Seven floats: two whole points, the incomplete third is dropped.
  fake->landmarks = {1, 2, 3, 4.5f, -5, 6, 7};
  const std::vector<RawSample::Point> points = sample->getLandmarks();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].x, 1);
  EXPECT_EQ(points[0].y, 2);
  EXPECT_EQ(points[0].z, 3);
  EXPECT_EQ(points[1].x, 4.5f);
  EXPECT_EQ(points[1].y, -5);
  EXPECT_EQ(points[1].z, 6);

  fake->landmarksFailure = {0xabc18deb, "no landmarks for this sample"};
  expectError([&] { sample->getLandmarks(); }, 0xabc18deb, "no landmarks for this sample");
  EXPECT_EQ(destructions.errors, 1) << "the engine's error object is released";

  // The callback replaces what the vector held.
  std::vector<float> values{9, 9, 9, 9};
  const float two[] = {1, 2};
  deze::stl_wraps::assign_floats_vector_func(&values, two, 2);
  EXPECT_EQ(values, (std::vector<float>{1, 2}));
  deze::stl_wraps::assign_floats_vector_func(&values, two, 0);
  EXPECT_TRUE(values.empty());
}

TEST(DezeClientTest, RawImageBorrowsOrCopiesAndPacksForTheEntries) {
  std::vector<unsigned char> pixels(12, 5);
  const deze::RawImage borrowed(2, 2, deze::IRawImage::FORMAT_BGR, pixels.data());
  const deze::RawImage owned(2, 2, deze::IRawImage::FORMAT_BGR, pixels.data(), pixels.size());
  pixels[0] = 9;
  EXPECT_EQ(borrowed.data, pixels.data());
  EXPECT_EQ(owned.data[0], 5) << "later changes of the caller's pixels do not reach a copy";

  const deze::RawImage::CapiData capi = owned.makeCapiData();
  EXPECT_EQ(capi.data, owned.data);
  EXPECT_EQ(capi.width, 2);
  EXPECT_EQ(capi.format, 2) << "no internal buffer: no 0x8000";
  EXPECT_EQ(capi.with_crop, 0);
  EXPECT_EQ(capi.crop_offset_x, -1);
  EXPECT_EQ(capi.crop_data_height, -1);

  const deze::RawImage null(2, 2, deze::IRawImage::FORMAT_BGR, nullptr);
  expectError([&] { null.makeCapiData(); }, 0x02a169c4,
              "Assertion 'data' failed (RawImage with NULL data used), error code: 0x02a169c4.");

  Destructions destructions;
  Table table = deze_testing::fakeEngineTable();
  auto* engineImage = new deze_testing::FakeObject(&destructions);
  auto buffer = light_shared_ptr<deze::InternalImageBuffer>::make(
      table, engineImage, pixels.data(), 2, 2, deze::IRawImage::FORMAT_BGR);
  struct Case {
    int32_t width;
    deze::IRawImage::Format format;
    const unsigned char* data;
    uint32_t code;
    const char* text;
  };
  const Case kCases[] = {
      {2, deze::IRawImage::FORMAT_BGR, pixels.data() + 1, 0xb0be4ddd,
       "Assertion 'data == internal_image_buffer->data' failed (RawImage data does not match "
       "corresponding InternalImageBuffer), error code: 0xb0be4ddd."},
      {3, deze::IRawImage::FORMAT_BGR, pixels.data(), 0x951aadf1,
       "Assertion 'width == internal_image_buffer->width' failed (RawImage width does not match "
       "corresponding InternalImageBuffer), error code: 0x951aadf1."},
      {2, deze::IRawImage::FORMAT_RGB, pixels.data(), 0xd7008c02,
       "Assertion 'format == internal_image_buffer->format' failed (RawImage format does not "
       "match corresponding InternalImageBuffer), error code: 0xd7008c02."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    deze::RawImage image(c.width, 2, c.format, c.data);
    image.internal_buffer = buffer;
    expectError([&] { image.makeCapiData(); }, c.code, c.text);
  }
  deze::RawImage inBuffer(2, 2, deze::IRawImage::FORMAT_BGR, pixels.data());
  inBuffer.internal_buffer = buffer;
  const deze::RawImage::CapiData packed = inBuffer.makeCapiData();
  EXPECT_EQ(packed.format, 0x8000 | 2);
  EXPECT_EQ(packed.data, engineImage) << "the engine's image object instead of the pixels";
}

TEST(DezeClientTest, SampleHandleIsAnInlineContextLeaf) {
  using vud::data::context::v2::Context;
  Destructions destructions;
  {
    auto sample = light_shared_ptr<RawSample>::make(deze_testing::fakeEngineTable(),
                                                    new FakeSample(&destructions));
    Context frame;
    frame["sdk_sample"] = sample;
    EXPECT_TRUE(frame["sdk_sample"].getHolder().isInline());
    const Context copy = frame;
    sample.reset();
    frame.clear();
    EXPECT_EQ(destructions.objects, 0) << "the copied tree shares the sample";
    EXPECT_EQ(copy.at("sdk_sample").get<light_shared_ptr<RawSample>>()->impl != nullptr, true);

    Context empty;
    empty["s"] = light_shared_ptr<RawSample>();
    EXPECT_TRUE(empty.at("s").get<light_shared_ptr<RawSample>>().empty())
        << "an empty handle reads without error";

    Context other;
    other["s"] = 5L;
    try {
      (void)other.at("s").get<light_shared_ptr<RawSample>>();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(
          e.what(),
          "Context type mismatch: N4deze16light_shared_ptrINS_9RawSampleEEE was requested");
    }
  }
  EXPECT_EQ(destructions.objects, 1);
}

}  // namespace deze_client_test

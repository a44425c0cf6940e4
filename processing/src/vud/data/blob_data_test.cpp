#include "vud/data/blob_data.h"

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/data/context_utils.h"
#include "vud/testing/expect_throw.h"

namespace blob_data_test {

using vud::testing::runtimeErrorOf;
using vud::data::bsmToCvMat;
using vud::data::cvMatToBsm;
using vud::data::CvTypeToStr;
using vud::data::ImageBlobData;
using vud::data::RawBlobData;
using vud::data::context::v2::Context;
using Span = vud::data::SharedSpanPtr<unsigned char>;

// A matrix of `type` whose bytes count up from `first` (so every byte is
// known and no two neighbours are equal).
cv::Mat countingMat(std::vector<int> sizes, int type, unsigned char first = 1) {
  cv::Mat m(static_cast<int>(sizes.size()), sizes.data(), type);
  for (std::size_t i = 0; i < m.total() * m.elemSize(); ++i) {
    m.data[i] = static_cast<unsigned char>(first + i);
  }
  return m;
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.type() != b.type() || a.size != b.size) return false;
  const cv::Mat da = a.isContinuous() ? a : a.clone();
  const cv::Mat db = b.isContinuous() ? b : b.clone();
  return std::memcmp(da.data, db.data, da.total() * da.elemSize()) == 0;
}

std::vector<long> shapeOf(const Context& blob) {
  std::vector<long> shape;
  for (const Context& v : blob.at("shape")) shape.push_back(v.get<long>());
  return shape;
}

std::vector<std::string> keysOf(const Context& c) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : c.items()) keys.push_back(key);
  return keys;
}

const unsigned char* blobStart(const Context& blob) {
  return blob.at("blob").get<std::shared_ptr<unsigned char>>().get();
}

TEST(CvMatToBsm, EveryDepthAndChannelCountRoundTrips) {
  for (int depth = CV_8U; depth <= CV_64F; ++depth) {
    for (int channels = 1; channels <= 4; ++channels) {
      for (const std::vector<int>& sizes : {std::vector<int>{3, 5}, std::vector<int>{2, 3, 4}}) {
        const cv::Mat m = countingMat(sizes, CV_MAKETYPE(depth, channels));
        for (const bool copyIn : {false, true}) {
          for (const bool copyOut : {false, true}) {
            SCOPED_TRACE(cv::typeToString(m.type()) + " dims " + std::to_string(m.dims) +
                         (copyIn ? " copied in" : " shared in") +
                         (copyOut ? ", copied out" : ", shared out"));
            Context tree;
            cvMatToBsm(tree, m, copyIn);
            EXPECT_EQ(tree.at("format").get<std::string>(), "NDARRAY");
            EXPECT_EQ(tree.at("dtype").get<std::string>(), CvTypeToStr.at(depth));
            std::vector<long> shape(sizes.begin(), sizes.end());
            shape.push_back(channels);
            EXPECT_EQ(shapeOf(tree), shape);
            EXPECT_EQ(blobStart(tree) == m.data, !copyIn);

            const cv::Mat back = bsmToCvMat(tree, copyOut);
            EXPECT_TRUE(sameBytes(back, m));
            EXPECT_EQ(back.data == blobStart(tree), !copyOut);
          }
        }
      }
    }
  }
}

TEST(CvMatToBsm, LayoutOfTheTree) {
  // A continuous frame shared, not copied.
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
  Context tree;
  tree["keep"] = 1;
  cvMatToBsm(tree, frame, false);
  EXPECT_EQ(keysOf(tree), (std::vector<std::string>{"blob", "dtype", "format", "keep", "shape"}));
  EXPECT_EQ(shapeOf(tree), (std::vector<long>{480, 640, 3}));
  EXPECT_EQ(blobStart(tree), frame.data);
  EXPECT_TRUE(tree.at("shape")[0].is<long>());

  // Copied on request into a buffer of exactly the element bytes.
  const cv::Mat floats = countingMat({2, 3}, CV_32FC1);
  Context copied;
  cvMatToBsm(copied, floats, true);
  EXPECT_EQ(copied.at("dtype").get<std::string>(), "float");
  EXPECT_EQ(shapeOf(copied), (std::vector<long>{2, 3, 1}));
  EXPECT_NE(blobStart(copied), floats.data);
  EXPECT_EQ(copied.at("blob").as<Span>().length(), 24u);

  // A window of a larger matrix is copied anyway, densely.
  const cv::Mat big = countingMat({4, 4}, CV_8UC1, 0);
  const cv::Mat window = big(cv::Rect(1, 1, 2, 2));
  Context dense;
  cvMatToBsm(dense, window, false);
  EXPECT_NE(blobStart(dense), window.data);
  ASSERT_EQ(dense.at("blob").as<Span>().length(), 4u);
  const unsigned char* bytes = blobStart(dense);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 4), (std::vector<unsigned char>{5, 6, 9, 10}));

  // An old shape is replaced, not extended.
  Context reused;
  reused["shape"] = Context{9L};
  cvMatToBsm(reused, floats, false);
  EXPECT_EQ(shapeOf(reused), (std::vector<long>{2, 3, 1}));
}

TEST(CvMatToBsm, TheSharedFormKeepsThePixelsAlive) {
  Context tree;
  const cv::Mat expected = countingMat({3, 5}, CV_8UC1);
  {
    cv::Mat only = expected.clone();
    vud::data::cvMatToBsmShared(tree, only);
    EXPECT_EQ(blobStart(tree), only.data) << "shared, not copied";
  }
  // The matrix is gone; the tree's copies keep its pixels (read here, byte
  // by byte, where the sanitizer sees freed memory).
  const Context copy = tree;
  tree = Context();
  const unsigned char* bytes = blobStart(copy);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 15),
            std::vector<unsigned char>(expected.data, expected.data + 15));
  EXPECT_EQ(shapeOf(copy), (std::vector<long>{3, 5, 1}));

  // A window is copied densely, as cvMatToBsm does.
  const cv::Mat big = countingMat({4, 4}, CV_8UC1, 0);
  Context dense;
  vud::data::cvMatToBsmShared(dense, big(cv::Rect(1, 1, 2, 2)));
  const unsigned char* window = blobStart(dense);
  EXPECT_EQ(std::vector<unsigned char>(window, window + 4), (std::vector<unsigned char>{5, 6, 9, 10}));
}

TEST(CvMatToBsm, UnknownDepthsAndDtypes) {
  Context tree;
  try {
    cvMatToBsm(tree, cv::Mat(2, 2, CV_16FC1), false);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
  EXPECT_EQ(keysOf(tree), (std::vector<std::string>{"blob", "format"}));

  Context unknown;
  cvMatToBsm(unknown, countingMat({2, 2}, CV_8UC1), true);
  unknown["dtype"] = "int64_t";
  try {
    bsmToCvMat(unknown, true);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
}

TEST(BsmToCvMat, RejectsShapesTheBytesDoNotBack) {
  struct Case {
    Context shape;
    const char* message;
    const char* why;
  };
  const Case kCases[] = {
      {Context(std::initializer_list<long>{}), "Blob \"shape\" is empty", "no entries at all"},
      {Context{0L, 3L, 1L}, "Blob \"shape\" entry 0 is 0, sizes must be 1 to 2147483647",
       "a size of 0"},
      {Context{2L, -3L, 1L}, "Blob \"shape\" entry 1 is -3, sizes must be 1 to 2147483647",
       "a negative size"},
      {Context{2147483648L, 1L, 1L},
       "Blob \"shape\" entry 0 is 2147483648, sizes must be 1 to 2147483647",
       "a size beyond the int range"},
      {Context{2L, 3L, 0L}, "Blob \"shape\" ends in the channel count 0, which must be 1 to 512",
       "no channels"},
      {Context{2L, 3L, 2L}, "Blob \"shape\" needs 12 bytes, \"blob\" holds 6",
       "more elements than bytes"},
      {Context{65536L, 65536L, 65536L, 65536L, 1L}, "Blob \"shape\" is larger than memory",
       "a product beyond 64 bits"},
      {Context{2L, 3, 1L}, "Context type mismatch: l was requested", "entries must be longs"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Context tree;
    cvMatToBsm(tree, countingMat({2, 3}, CV_8UC1), true);
    tree["shape"] = c.shape;
    EXPECT_EQ(runtimeErrorOf([&] { bsmToCvMat(tree, true); }), c.message);
    EXPECT_EQ(runtimeErrorOf([&] { bsmToCvMat(tree, false); }), c.message);
  }
}

TEST(BsmToCvMat, PlainByteBlobsAndEmptyMatrices) {
  // Trees made elsewhere may hold the bytes as a plain shared pointer,
  // which has no length to check against.
  auto bytes = std::shared_ptr<unsigned char>(new unsigned char[6]{1, 2, 3, 4, 5, 6},
                                              std::default_delete<unsigned char[]>());
  Context tree;
  tree["blob"] = bytes;
  tree["dtype"] = "uint8_t";
  tree["shape"] = Context{3L, 2L};
  const cv::Mat m = bsmToCvMat(tree, false);
  EXPECT_EQ(m.rows, 3);
  EXPECT_EQ(m.cols, 1);
  EXPECT_EQ(m.channels(), 2);
  EXPECT_EQ(m.data, bytes.get());

  Context empty;
  cvMatToBsm(empty, cv::Mat(), true);
  EXPECT_EQ(shapeOf(empty), (std::vector<long>{1}));
  EXPECT_TRUE(bsmToCvMat(empty, true).empty());
}

TEST(RawBlobData, TreeAndMatrix) {
  const cv::Mat gray = countingMat({480, 640}, CV_8UC1);
  const RawBlobData grayBlob(gray, false);
  Context tree;
  tree["gray"] = grayBlob;
  tree["bgr"] = RawBlobData(countingMat({480, 640}, CV_8UC3), false);
  EXPECT_EQ(shapeOf(tree.at("gray")), (std::vector<long>{480, 640})) << "one channel: no entry";
  EXPECT_EQ(shapeOf(tree.at("bgr")), (std::vector<long>{480, 640, 3}));
  EXPECT_EQ(keysOf(tree.at("gray")),
            (std::vector<std::string>{"blob", "dtype", "format", "shape"}));
  EXPECT_EQ(tree.at("gray").at("dtype").get<std::string>(), "uint8_t");
  EXPECT_EQ(tree.at("gray").at("blob").as<Span>().start(), gray.data) << "shared, not copied";
  EXPECT_EQ(tree.at("gray").at("blob").as<Span>().length(), 480u * 640u);
  EXPECT_EQ(static_cast<cv::Mat>(grayBlob).data, gray.data);

  const cv::Mat bgr = bsmToCvMat(tree.at("bgr"), false);
  EXPECT_EQ(bgr.type(), CV_8UC3);
  EXPECT_EQ(bgr.data, tree.at("bgr").at("blob").as<Span>().start());

  const cv::Mat window = gray(cv::Rect(10, 10, 4, 3));
  const RawBlobData dense(window, false);
  const cv::Mat kept = dense;
  EXPECT_NE(kept.data, window.data) << "a window is always copied";
  EXPECT_TRUE(kept.isContinuous());
  EXPECT_TRUE(sameBytes(kept, window));

  Context halfFloat;
  halfFloat = RawBlobData(cv::Mat(2, 2, CV_16FC1), true);
  EXPECT_EQ(halfFloat.at("dtype").get<std::string>(), "");
}

TEST(RawBlobData, CopiesShareClonesDoNot) {
  const RawBlobData blob(countingMat({4, 4}, CV_8UC3), true);
  Context a;
  a = blob;
  const Span& original = a.at("blob").as<Span>();

  const RawBlobData copy(blob);  // NOLINT: the copy is the point
  Context b;
  b = copy;
  EXPECT_EQ(b.at("blob").as<Span>().start(), original.start());

  Context c;
  c = blob.clone();
  EXPECT_NE(c.at("blob").as<Span>().start(), original.start());
  EXPECT_TRUE(sameBytes(bsmToCvMat(c, false), bsmToCvMat(a, false)));

  RawBlobData source(countingMat({2, 2}, CV_8UC1), false);
  const RawBlobData moved(std::move(source));
  EXPECT_TRUE(static_cast<cv::Mat>(source).empty());  // NOLINT: a move leaves the matrix empty
  EXPECT_FALSE(static_cast<cv::Mat>(moved).empty());
}

TEST(ImageBlobData, ColourSpaceAndStrip) {
  const ImageBlobData image(RawBlobData(countingMat({4, 6}, CV_8UC3), false), "BGR");
  EXPECT_EQ(image.getColorSpace(), "BGR");
  EXPECT_EQ(ImageBlobData::allowedColorSpaces.count("YUV_NV12"), 1u);

  const Context stripped = image.strip();
  EXPECT_EQ(keysOf(stripped),
            (std::vector<std::string>{"color_space", "dtype", "format", "shape"}));

  Context tree;
  tree["img"] = image;
  EXPECT_TRUE(tree.at("img").is<ImageBlobData>());
  EXPECT_FALSE(tree.at("img").is<RawBlobData>()) << "exact types";
  EXPECT_EQ(tree.at("img").at("color_space").get<std::string>(), "BGR");

  Context cloned;
  cloned = image.clone();
  EXPECT_EQ(cloned.at("color_space").get<std::string>(), "BGR");
  EXPECT_NE(cloned.at("blob").as<Span>().start(), tree.at("img").at("blob").as<Span>().start());

  ImageBlobData renamed(image);
  renamed.setColorSpace("anything");
  EXPECT_EQ(renamed.getColorSpace(), "anything");
  EXPECT_THROW(renamed.setColorSpace(nullptr), std::logic_error);
}

}  // namespace blob_data_test

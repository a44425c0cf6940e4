/*
 * Builds matrices with known bytes, packs them and reads the images back out of the result. The
 * helpers form a chain: counting fills a matrix, arrayOf wraps a list into a Context, slice views
 * one image of the pack and sameBytes compares raw buffers. Padding offsets are written out or
 * recomputed in the tests, so a change to the centring rule in reshapeMatrixes has to be made here
 * too. The error cases are tables that pin the exact message texts.
 */
#include "vud/data/serializer_utils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace serializer_utils_test {

using vud::data::context::v2::Context;
using vud::utils::serializer_utils::packArrayOfCvMats;
using vud::utils::serializer_utils::splitCvMatChannels;

// Distinct non-zero values, so that padding (zeros) and misplaced data show.
cv::Mat counting(int rows, int cols, int type, int start) {
  cv::Mat m(rows, cols, type);
  // The reshaped header shares m's pixels, so filling the single row fills m. With 8-bit channels,
  // 2x2 with three channels from start 1 holds 1 to 12 in memory order. Values stay distinct and
  // non-zero only while start plus the count is at most 256.
  cv::Mat flat = m.reshape(1, 1);
  for (int i = 0; i < static_cast<int>(flat.total()); ++i) {
    flat.at<uchar>(0, i) = static_cast<uchar>(start + i);
  }
  return m;
}

std::vector<int> sizesOf(const cv::Mat& m) { return std::vector<int>(m.size.p, m.size.p + m.dims); }

// Image i of a pack, as a matrix of the pack's remaining dimensions.
cv::Mat slice(const cv::Mat& pack, int i) {
  std::vector<int> sizes(pack.size.p + 1, pack.size.p + pack.dims);
  // The step of the first dimension is the byte size of one image: 16 for an 8-bit pack of sizes
  // {2, 4, 4}, so image 1 starts at byte 16. The returned header does not own the pixels, so the
  // pack must outlive it.
  const size_t block = pack.step[0];
  return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), pack.type(),
                 pack.data + i * block);
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  // The size test comes first because std::equal would otherwise run past a shorter b. Shapes are
  // not compared, and datastart to dataend spans the whole buffer, so neither argument may be a
  // window of a larger matrix.
  return a.total() * a.elemSize() == b.total() * b.elemSize() &&
         std::equal(a.datastart, a.dataend, b.datastart);
}

Context arrayOf(std::vector<cv::Mat> mats) {
  Context c;
  for (auto& m : mats) c.push_back(Context(m));
  return c;
}

TEST(SerializerUtilsTest, PackShapes) {
  struct Case {
    std::vector<cv::Mat> mats;
    std::vector<int> sizes;
    const char* why;
  };
  const Case kCases[] = {
      {{counting(2, 3, CV_8UC1, 1)}, {1, 2, 3}, "one grey matrix gains the image axis"},
      {{counting(2, 2, CV_8UC3, 1), counting(2, 2, CV_8UC3, 50)}, {2, 2, 2, 3},
       "channels become the last dimension"},
      {{counting(2, 2, CV_8UC1, 1), counting(4, 4, CV_8UC1, 50)}, {2, 4, 4}, "padded to the largest"},
      {{counting(5, 2, CV_8UC1, 1), counting(3, 4, CV_8UC1, 50)}, {2, 5, 4},
       "largest taken per dimension"},
      {{counting(2, 2, CV_16UC1, 1)}, {1, 2, 2}, "16-bit depth kept"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const Context packed = packArrayOfCvMats(arrayOf(c.mats));
    const cv::Mat& m = packed.as<cv::Mat>();
    EXPECT_EQ(sizesOf(m), c.sizes);
    // A single-channel type has the same number as its depth, so this checks both that the depth
    // is kept and that the channels were split off.
    EXPECT_EQ(m.type(), CV_MAT_DEPTH(c.mats[0].type()));
  }
}

TEST(SerializerUtilsTest, SmallerImagesAreCentredWithOddPaddingAtTheEnd) {
  struct Case {
    int side;
    int offset;
    const char* why;
  };
  const Case kCases[] = {
      {4, 1, "two spare rows and columns: one on each side"},
      {3, 0, "one spare row and column: at the high end"},
      {5, 1, "three spare: one before, two after"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const cv::Mat small = counting(2, 2, CV_8UC1, 1);
    const cv::Mat large = counting(c.side, c.side, CV_8UC1, 100);
    const cv::Mat pack = packArrayOfCvMats(arrayOf({small, large})).get<cv::Mat>();

    const cv::Mat first = slice(pack, 0);
    cv::Mat expected = cv::Mat::zeros(c.side, c.side, CV_8UC1);
    // For side 5 the block covers rows and columns 1 and 2, leaving index 0 before it and 3 and 4
    // after it.
    small.copyTo(expected(cv::Rect(c.offset, c.offset, 2, 2)));
    EXPECT_TRUE(sameBytes(first, expected));
    EXPECT_TRUE(sameBytes(slice(pack, 1), large)) << "a matrix of the full size is not moved";
  }
}

TEST(SerializerUtilsTest, ImagesComeBackOutOfThePack) {
  // Frames of three sizes, colour: unpacking crops the centred block.
  const std::vector<cv::Mat> frames = {counting(4, 6, CV_8UC3, 1), counting(6, 6, CV_8UC3, 7),
                                       counting(3, 5, CV_8UC3, 99)};
  const cv::Mat pack = packArrayOfCvMats(arrayOf(frames)).get<cv::Mat>();
  // Fatal on failure, because the views below compute their addresses from this shape.
  ASSERT_EQ(sizesOf(pack), (std::vector<int>{3, 6, 6, 3}));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The last dimension of 3 lies in memory just like interleaved channels, so each 108-byte
    // block can be viewed as a 6x6 colour image again.
    const cv::Mat padded(6, 6, CV_8UC3, pack.data + i * pack.step[0]);
    // Same rounding as reshapeMatrixes: the 3x5 frame sits at top (6 - 3) / 2 = 1 and left (6 - 5)
    // / 2 = 0.
    const int top = (6 - frames[i].rows) / 2, left = (6 - frames[i].cols) / 2;
    const cv::Mat back = padded(cv::Rect(left, top, frames[i].cols, frames[i].rows));
    // The crop is a window with gaps between its rows, which norm steps over and sameBytes would
    // not. A zero maximum difference means every channel value matches.
    EXPECT_EQ(cv::norm(back, frames[i], cv::NORM_INF), 0);
  }
}

TEST(SerializerUtilsTest, PackOwnsItsDataAndLeavesTheInputAlone) {
  cv::Mat a = counting(2, 2, CV_8UC1, 1);
  // The larger matrix is the telling one: reshapeMatrixes passes it on without a copy, so only the
  // final memcpy separates it from the pack.
  cv::Mat b = counting(3, 3, CV_8UC1, 10);
  const cv::Mat a_before = a.clone();
  const Context input = arrayOf({a, b});
  const cv::Mat pack = packArrayOfCvMats(input).get<cv::Mat>();
  EXPECT_TRUE(sameBytes(a, a_before));
  EXPECT_EQ(a.size(), cv::Size(2, 2));
  // Cloned before b is cleared; a plain slice would change along with the pack and the comparison
  // would prove nothing.
  const cv::Mat second = slice(pack, 1).clone();
  b.setTo(0);
  EXPECT_TRUE(sameBytes(slice(pack, 1), second)) << "pack shares the input's pixels";
}

TEST(SerializerUtilsTest, MapMembersPackInKeyOrder) {
  Context input;
  // Inserted in reverse, so packing in insertion order would put 50 first and fail.
  input["b"] = counting(2, 2, CV_8UC1, 50);
  input["a"] = counting(2, 2, CV_8UC1, 1);
  const cv::Mat pack = packArrayOfCvMats(input).get<cv::Mat>();
  EXPECT_EQ(slice(pack, 0).at<uchar>(0, 0), 1);
  EXPECT_EQ(slice(pack, 1).at<uchar>(0, 0), 50);
}

TEST(SerializerUtilsTest, NothingToPackGivesEmpty) {
  struct Case {
    Context input;
    const char* why;
  };
  // The last three cases have a matrix in second place, showing that the first element alone
  // decides whether the result is empty.
  Case cases[] = {
      {Context(), "empty input"},
      {Context(Context::VectorContextBase()), "array without elements"},
      {Context{std::string("frame"), cv::Mat(2, 2, CV_8UC1)}, "first element is a string"},
      {Context{Context(), cv::Mat(2, 2, CV_8UC1)}, "first element is empty"},
      {Context{5, cv::Mat(2, 2, CV_8UC1)}, "first element is an inline number"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(packArrayOfCvMats(c.input).empty());
  }
}

TEST(SerializerUtilsTest, UnpackableInputsThrow) {
  const cv::Mat grey = counting(4, 4, CV_8UC1, 1);
  // A 4x4 window of this image has 4-byte rows set 8 bytes apart, which makes it non-continuous.
  cv::Mat wide = counting(4, 8, CV_8UC1, 1);
  struct Case {
    Context input;
    std::string message;
    const char* why;
  };
  Case cases[] = {
      {Context(7), "size() is not applicable for the scalar Context", "inline scalar"},
      {Context(grey), "size() is not applicable for the scalar Context", "a matrix leaf"},
      {Context{grey, std::string("x")}, "Context type mismatch: N2cv3MatE was requested",
       "a later element is not a matrix"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      packArrayOfCvMats(c.input);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }

  // The stacking reads every matrix with the first one's layout; these
  // would read past the smaller buffers.
  Case rejected[] = {
      {Context{grey, cv::Mat(4, 4, CV_16UC1, cv::Scalar(1))},
       "packArrayOfCvMats: matrix 1 differs in depth from the first", "8-bit then 16-bit"},
      {Context{grey, counting(4, 4, CV_8UC3, 1)},
       "packArrayOfCvMats: matrix 1 differs in the number of dimensions from the first",
       "grey then colour"},
      {Context{grey, wide(cv::Rect(0, 0, 4, 4))}, "packArrayOfCvMats: matrix 1 is not continuous",
       "a window of a wider image"},
      {Context{grey, grey, cv::Mat()}, "packArrayOfCvMats: matrix 2 is empty", "no pixels"},
      {Context{cv::Mat(), grey}, "packArrayOfCvMats: matrix 0 is empty", "first without pixels"},
  };
  // Indices in the messages count from 0. An empty cv::Mat also has another number of dimensions
  // than grey, so its case depends on checkPackable testing for emptiness first.
  for (auto& c : rejected) {
    SCOPED_TRACE(c.why);
    try {
      packArrayOfCvMats(c.input);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(SerializerUtilsTest, SplitSharesTheData) {
  const cv::Mat colour = counting(2, 3, CV_8UC3, 1);
  const cv::Mat split = splitCvMatChannels(colour);
  // The middle 3 is the column count and the last 3 the channel count.
  EXPECT_EQ(sizesOf(split), (std::vector<int>{2, 3, 3}));
  EXPECT_EQ(split.channels(), 1);
  EXPECT_EQ(split.data, colour.data);
  const cv::Mat grey = counting(2, 3, CV_8UC1, 1);
  EXPECT_EQ(splitCvMatChannels(grey).data, grey.data);
  EXPECT_EQ(splitCvMatChannels(grey).dims, 2);
}

}  // namespace serializer_utils_test

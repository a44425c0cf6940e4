/*
 * Checks the answer limit code through its public functions, without any network transfer. The
 * meter tests feed piece sizes alone, since AnswerMeter never sees the bytes themselves. The body
 * test compares addresses to show that moves hand over the mapping. The table-driven tests name
 * the failing row through SCOPED_TRACE, so each row's text has to tell it from the others.
 */
#include "vud/utils/answer_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace answer_limit_test {

using vud::utils::AnswerLimit;
using vud::utils::AnswerMeter;

constexpr uint64_t kUnused = AnswerLimit::kUnusedReadLimit;

// Runs each limit through a series of pieces and compares both the count stored per piece and the
// final state. Rows sit on either side of a boundary, because the meter compares with "greater
// than": a body exactly at the bound is still whole.
TEST(AnswerMeterTest, PiecesAreStoredOrDroppedAndTheTransferEndsAsTheLimitSays) {
  enum Outcome { kRead, kRefused, kEnded };
  struct Case {
    AnswerLimit limit;
    uint64_t announced;  // 0: none
    std::vector<size_t> pieces;
    // Indexed by piece without a bounds check, so a row needs at least as many entries here as in
    // pieces.
    std::vector<size_t> stored;  // per piece, up to the one that stops
    Outcome outcome;
    bool cut;
    const char* why;
  };
  const AnswerLimit parse10 = AnswerLimit::refuseAbove(10);
  const AnswerLimit keep5 = AnswerLimit::keepAtMost(5);
  const AnswerLimit keep0 = AnswerLimit::keepAtMost(0);
  // Larger than kUnusedReadLimit, so that the keep, not the 64 KiB, decides where the transfer
  // ends.
  const AnswerLimit keepMore = AnswerLimit::keepAtMost(kUnused + 10);
  constexpr size_t kMore = kUnused + 10;
  // Two rows traced: keep5 with pieces 3, 4, 2 has room for 2 bytes of the second piece and none
  // of the third, giving 3, 2, 0. keep0 reads exactly 65536 bytes without ending, and the one byte
  // after that ends it.
  const Case kCases[] = {
      {parse10, 0, {4, 6}, {4, 6}, kRead, false, "exactly the bound is taken whole"},
      {parse10, 0, {4, 6, 1}, {4, 6, 0}, kRefused, false, "one byte past the bound refuses"},
      {parse10, 11, {}, {}, kRefused, false, "a length announced past the bound refuses at once"},
      {parse10, 10, {10}, {10}, kRead, false, "a length announced at the bound is read"},
      {keep5, 0, {3, 4, 2}, {3, 2, 0}, kRead, true, "past what is kept, bytes are dropped"},
      {keep5, 0, {5}, {5}, kRead, false, "a body of what is kept is whole"},
      {keep5, 9, {5}, {5}, kRead, true, "a longer announced body counts as cut"},
      {keep0, 0, {kUnused, 1}, {0, 0}, kEnded, true, "unused: the transfer ends past 64 KiB"},
      {keepMore, 0, {kMore, 1}, {kMore, 0}, kEnded, true, "a keep past 64 KiB: read to its end"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    AnswerMeter meter(c.limit);
    if (c.announced != 0) meter.announce(c.announced);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(meter.take(c.pieces[i]), c.stored[i]) << "piece " << i;
    }
    EXPECT_EQ(meter.refused(), c.outcome == kRefused);
    EXPECT_EQ(meter.ended(), c.outcome == kEnded);
    EXPECT_EQ(meter.stop(), c.outcome != kRead);
    EXPECT_EQ(meter.cut(), c.cut);
    if (meter.stop()) {
      // A stopped meter returns before counting, so this call leaves its totals as they were.
      EXPECT_EQ(meter.take(1), 0u) << "nothing more once stopped";
    }
  }
}

TEST(AnswerMeterTest, RestartBeginsANewAnswer) {
  AnswerMeter meter(AnswerLimit::refuseAbove(4));
  // Sets two things at once, the refusal and the announced length, and restart() has to clear
  // both.
  meter.announce(100);
  ASSERT_TRUE(meter.refused());
  meter.restart();
  EXPECT_FALSE(meter.stop());
  EXPECT_EQ(meter.take(4), 4u) << "the redirect's next hop counts from 0";
  // Shows that the old length is gone: were 100 still recorded, this would be 4, the smaller of
  // 100 and the limit.
  EXPECT_EQ(meter.expectedStore(), 0u);
}

TEST(AnswerMeterTest, ExpectedStoreIsTheAnnouncedLengthWithinTheLimit) {
  AnswerMeter kept(AnswerLimit::keepAtMost(4096));
  // 2 MiB announced against a keeping limit, which does not refuse; the expected store is capped
  // at 4096 instead.
  kept.announce(2u << 20);
  EXPECT_EQ(kept.expectedStore(), 4096u) << "a long answer kept in part needs no file";
  AnswerMeter parsed(AnswerLimit::refuseAbove(1u << 20));
  parsed.announce(300);
  EXPECT_EQ(parsed.expectedStore(), 300u);
}

TEST(AnswerLimitTest, RefusalNamesTheBound) {
  EXPECT_EQ(AnswerLimit::refuseAbove(uint64_t{32} << 20).refusal(),
            "answer refused: larger than 32 MiB (33554432 bytes)");
  // Not a whole number of MiB, so the text has no MiB part.
  EXPECT_EQ(AnswerLimit::refuseAbove(1000).refusal(), "answer refused: larger than 1000 bytes");
  EXPECT_TRUE(AnswerLimit().refuses());
  EXPECT_EQ(AnswerLimit().bytes(), AnswerLimit::kDefaultBytes);
}

TEST(AnswerBodyTest, GrowsKeepingItsBytesAndMovesWithoutCopies) {
  vud::utils::AnswerBody body;
  EXPECT_TRUE(body.empty());
  std::string expected;
  // Pieces of 1000 to 1299 bytes add up to 344850, which takes the capacity from 64 KiB through
  // 128 and 256 to 512 KiB. The letter changes with each piece, so misplaced bytes show up in the
  // comparison.
  for (int i = 0; i < 300; ++i) {
    const std::string piece(1000 + i, static_cast<char>('a' + i % 26));
    body.append(piece.data(), piece.size());
    expected += piece;
  }
  ASSERT_EQ(body.size(), expected.size());
  // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not two strings of
  // over 300 KB.
  EXPECT_TRUE(body.view() == expected) << "bytes lost while growing";

  // The same address after both moves proves that the mapping changed owner without being copied.
  // Nothing may be appended in between, since growth can move it.
  const char* where = body.view().data();
  vud::utils::AnswerBody moved(std::move(body));
  EXPECT_EQ(moved.view().data(), where);
  EXPECT_TRUE(body.empty());
  // Assigns to a body that was moved from, which holds no mapping at this point.
  body = std::move(moved);
  EXPECT_EQ(body.view().data(), where);

  // A cleared body has to be usable again: reserve() maps afresh, and the append then fits without
  // growing.
  body.clear();
  EXPECT_TRUE(body.empty());
  body.reserve(10);
  body.append("x", 1);
  EXPECT_EQ(body.view(), "x");
}

TEST(AnswerExcerptTest, LongOrCutTextIsShortenedWithoutSplittingACharacter) {
  // The 4 has to match the byte count passed to answerExcerpt() below.
  const std::string kMark = " [answer cut at 4 bytes]";
  struct Case {
    std::string text;
    bool cut;
    std::string shown;
    const char* why;
  };
  // The cut falls after byte 4. "ab\xc3\xa9z" keeps its C3 A9 because both bytes fit, while
  // "ab\xe2\x82" loses E2 82, since E2 announces three bytes and only two are there.
  const Case kCases[] = {
      {"abcd", false, "abcd", "short enough: as it is"},
      {"abcde", false, "abcd" + kMark, "longer: its start and the mark"},
      {"abcd", true, "abcd" + kMark, "kept whole but more came: the mark"},
      {"ab\xc3\xa9z", false, "ab\xc3\xa9" + kMark, "a two-byte character that fits stays"},
      {"abc\xc3\xa9", false, "abc" + kMark, "a two-byte character the cut runs through goes"},
      {"a\xe2\x82\xac", true, "a\xe2\x82\xac" + kMark, "a whole three-byte character stays"},
      {"ab\xe2\x82", true, "ab" + kMark, "the kept end of a three-byte character goes"},
      {"\xf0\x9f\x98\x80z", false, "\xf0\x9f\x98\x80" + kMark, "a whole four-byte character"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(vud::utils::answerExcerpt(c.text, 4, c.cut), c.shown);
  }
}

// What the agent shows of a peer's text goes through strict JSON writers:
// every broken sequence becomes one U+FFFD, the rest stays as it was.
TEST(ValidUtf8Test, BrokenSequencesAreReplacedAndValidTextStays) {
  const std::string R = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string valid;
    const char* why;
  };
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\xbf"
  // followed directly by b would be read as one longer escape. The replacement counts follow from
  // where a sequence breaks: F4 90 fails at its second byte, so F4 and the three bytes after it
  // are replaced one by one, giving four.
  const Case kCases[] = {
      {"", "", "empty"},
      {"plain ascii\n", "plain ascii\n", "ASCII stays"},
      {"gr\xc3\xb6\xc3\x9f" "er \xe6\x9d\xb1 \xf0\x9f\x98\x80", "gr\xc3\xb6\xc3\x9f" "er \xe6\x9d\xb1 \xf0\x9f\x98\x80",
       "two-, three- and four-byte characters stay"},
      {"caf\xe9!", "caf" + R + "!", "a Latin-1 byte"},
      {"a\x80\xbf" "b", "a" + R + R + "b", "each stray continuation byte"},
      {"\xc3(", R + "(", "a lead byte whose continuation is missing: the next byte stays"},
      {"ab\xe2\x82", "ab" + R, "a sequence cut at the end is one replacement"},
      {"\xc0\xaf", R + R, "an overlong '/' (C0 is never a lead)"},
      {"\xe0\x80\xaf", R + R + R, "an overlong three-byte form"},
      {"\xed\xa0\x80", R + R + R, "a surrogate"},
      {"\xf4\x90\x80\x80", R + R + R + R, "past U+10FFFF"},
      {"\xff\xfe", R + R, "bytes that are never UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(vud::utils::validUtf8(c.text), c.valid);
  }
  EXPECT_EQ(vud::utils::answerExcerpt("\xe9t\xe9", 10), R + "t" + R) << "an excerpt is valid";
  // The limit counts bytes of the source, before repair: the three kept bytes t, E9, t come out as
  // five, because U+FFFD takes three.
  EXPECT_EQ(vud::utils::answerExcerpt("t\xe9t long", 3), "t" + R + "t [answer cut at 3 bytes]");
}

}  // namespace answer_limit_test

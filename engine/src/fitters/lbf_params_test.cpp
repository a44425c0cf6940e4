// The LBF parameter block: its binary block against the bytes of the Python
// writer, the count screen, the derived values, the text files and the
// loader from a folder.
#include "fitters/lbf_params.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "engine_test_files.h"
#include "fitters/lbf_utils.h"
#include "lbf_test_files.h"

namespace lbf_params_test {

using engine_testing::Bytes;
using engine_testing::lbfFixture;
using vud::lbftypes::Params;
using Shape = std::vector<cv::Point2f>;

// Failures inside load pass through to the caller, which the refusal tests rely on. Binary mode
// keeps the bytes from being translated on the way in.
Params loadBlock(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Params p;
  p.load(in);
  return p;
}

// Covers the ten entries of the block. Derived values, text-only settings and the mean shape are
// left to the individual tests.
void expectStoredFieldsEqual(const Params& a, const Params& b) {
  EXPECT_EQ(a.augnumber_shift, b.augnumber_shift);
  EXPECT_EQ(a.augnumber_rotate, b.augnumber_rotate);
  EXPECT_EQ(a.augnumber_scale, b.augnumber_scale);
  EXPECT_EQ(a.flipflag, b.flipflag);
  EXPECT_EQ(a.num_points, b.num_points);
  EXPECT_EQ(a.max_raio_radius, b.max_raio_radius);
  EXPECT_EQ(a.max_numtrees, b.max_numtrees);
  EXPECT_EQ(a.max_depth, b.max_depth);
  EXPECT_EQ(a.max_numthreshs, b.max_numthreshs);
  EXPECT_EQ(a.max_numstage, b.max_numstage);
}

// Peak resident memory of the process, in KiB on Linux. The peak does not fall again, so it is
// useful only as a difference between two calls.
int64_t peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class LbfParams : public engine_testing::TempDirTest {
 protected:
  // The inner scope closes the stream before the file is read back; otherwise bytes still in its
  // buffer could be missing from the result.
  Bytes saved(const Params& p, const std::string& name = "saved.bin") const {
    {
      std::ofstream out(path(name), std::ios::binary);
      p.save(out);
    }
    return readFile(path(name));
  }
  // The temporary stream is destroyed at the end of its statement, so the text is in the file by
  // the time the path is returned.
  std::string writeText(const std::string& name, const std::string& text) const {
    std::ofstream(path(name)) << text;
    return path(name);
  }
};

TEST_F(LbfParams, SaveThenLoadRestoresTheStoredFieldsAndDerivesTheRest) {
  Params p = engine_testing::scriptParams68();
  // x runs from -2 to 2 and y from 1 to 3, so (0, 1.5) becomes (2 / 4, 0.5 / 2) = (0.5, 0.25).
  // Three points are enough, since the block stores the shape's own count.
  p.saved_meanshape = {{-2, 1}, {2, 3}, {0, 1.5f}};
  // Given values so that the last two checks can show they did not travel with the block.
  p.max_numfeats = {500};
  p.bagging_overlap = 0.4f;
  saved(p);
  const Params q = loadBlock(path("saved.bin"));
  expectStoredFieldsEqual(q, p);
  EXPECT_EQ(q.augnumber, 6);  // (1 + 1) × (2 + 1) × (0 + 1)
  EXPECT_EQ(q.left_eye_range, (vud::lbfutils::Range{36, 42}));
  EXPECT_EQ(q.right_eye_range, (vud::lbfutils::Range{42, 48}));
  EXPECT_EQ(q.eye_point_step, 1);
  std::vector<int> identity(68);
  std::iota(identity.begin(), identity.end(), 0);
  EXPECT_EQ(q.facial_points_indexes, identity);
  EXPECT_EQ(q.meanshape, (Shape{{0, 0}, {1, 1}, {0.5f, 0.25f}}));
  // The block held the raw points; loading scales them and keeps the scaled list in both fields.
  EXPECT_EQ(q.saved_meanshape, q.meanshape);
  // Text-file settings are not in the block.
  EXPECT_TRUE(q.max_numfeats.empty());
  EXPECT_EQ(q.bagging_overlap, 0.0f);
}

// Equal bytes need more than equal fields: the scaling done by load must also leave the fixture's
// mean shape unchanged bit for bit, because save writes the scaled copy.
TEST_F(LbfParams, ScriptBlocksLoadAndSaveToTheSameBytes) {
  struct Row {
    const char* why;
    const char* file;
    bool radii;
    const char* same_bytes_as;
  };
  const Row rows[] = {
      {"the written labels", "params_68.bin", true, "params_68.bin"},
      {"labels of other texts and lengths are taken by position", "params_68_labels.bin", true,
       "params_68.bin"},
      {"no radii: count 0, an empty list", "params_zero_radii.bin", false, "params_zero_radii.bin"},
  };
  Params expected = engine_testing::scriptParams68();
  const Params reference = loadBlock(lbfFixture("params_68.bin"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const Params p = loadBlock(lbfFixture(row.file));
    // The record is shared by all rows and stays cleared, so a row without radii has to come after
    // the rows that have them.
    if (!row.radii) expected.max_raio_radius.clear();
    expectStoredFieldsEqual(p, expected);
    ASSERT_EQ(p.meanshape.size(), 68u);
    EXPECT_EQ(p.meanshape, reference.meanshape);
    // The block with other labels comes out as params_68.bin, because save writes the label texts
    // of its own tables.
    EXPECT_EQ(saved(p), readFile(lbfFixture(row.same_bytes_as)));
  }
}

TEST_F(LbfParams, RefusedBlocks) {
  const Bytes good = readFile(lbfFixture("params_68.bin"));
  struct Row {
    const char* why;
    Bytes bytes;
    std::string text;
  };
  Bytes wrong_start = good;
  // The first byte is the lowest of the label, so 0x0C becomes 0x0D and the start label turns into
  // the end label's value. The check has to tell the two apart.
  wrong_start[0] ^= 1;
  Bytes wrong_end = good;
  wrong_end.back() ^= 1;
  const std::string reader = "Assertion 'file.good()' failed, error code: 0x00000000.";
  // The two kinds of cut fail in different places. Taking 40 bytes off the end removes the 4-byte
  // end label and 36 bytes of points, which leaves 508 bytes where 68 points need 544, so the
  // count check fails before the field reader is asked. The other cuts pass the count checks or
  // never reach them, and fail in the reader.
  const Row rows[] = {
      {"wrong start label", wrong_start,
       "Assertion 'start_label == params_start_label' failed, error code: 0x00000000."},
      {"wrong end label", wrong_end,
       "Assertion 'end_label == params_end_label' failed, error code: 0x00000000."},
      {"cut inside a label string", Bytes(good.begin(), good.begin() + 30), reader},
      {"cut inside the end label", Bytes(good.begin(), good.end() - 2), reader},
      {"cut inside the mean shape: its count passes the end", Bytes(good.begin(), good.end() - 40),
       "Assertion 'count >= 0 && count * 8 <= remaining' failed, error code: 0x00000000."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const std::string file = writeFile("block.bin", row.bytes);
    const auto [code, text] = vud::testing::rassertOf([&] { loadBlock(file); });
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(text, row.text);
  }
}

// Counts are screened against the bytes the stream still holds before
// anything is allocated; without the screen these blocks allocate
// gigabytes or fail in the container.
TEST(LbfParamsCounts, RefusedBeforeAllocating) {
  struct Row {
    const char* file;
    const char* text;
  };
  // Radii are checked at 4 bytes each and points at 8, so the expected text also tells which of
  // the two counts was refused.
  const Row rows[] = {
      {"radii_negative.bin",
       "Assertion 'count >= 0 && count * 4 <= remaining' failed, error code: 0x00000000."},
      {"radii_huge.bin",
       "Assertion 'count >= 0 && count * 4 <= remaining' failed, error code: 0x00000000."},
      {"points_negative.bin",
       "Assertion 'count >= 0 && count * 8 <= remaining' failed, error code: 0x00000000."},
      {"points_huge.bin",
       "Assertion 'count >= 0 && count * 8 <= remaining' failed, error code: 0x00000000."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    // Taken again for each row, so that memory used by earlier rows or tests is not counted
    // against this one.
    const int64_t before = peakKiB();
    const auto [code, text] = vud::testing::rassertOf([&] { loadBlock(lbfFixture(row.file)); });
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(text, row.text);
    // The limit is 64 MiB, which leaves room for ordinary growth of the process but not for a list
    // sized by one of the huge counts.
    EXPECT_LT(peakKiB() - before, 64 * 1024) << "the peak memory grew";
  }
}

// The augmentation counts are training settings kept with the model, but
// their product is derived at every load: out of range, it overflowed int.
TEST_F(LbfParams, AugmentationCountsOutOfRangeAreRefusedByName) {
  // Range refusals carry their text in brackets after the words Assertion failed, unlike a plain
  // check, which quotes its expression.
  const auto refusal = [](const char* field, int value) {
    return std::string("Assertion failed (") + field + " = " + std::to_string(value) +
           " is not in 0 to 1000), error code: 0x00000000.";
  };
  struct Row {
    const char* why;
    std::function<void()> load;
    std::string text;  // empty: loads
  };
  // In the first row all three counts are out of range and the shift is reported, because the
  // counts are checked in table order and the first failure ends the load.
  const Row rows[] = {
      {"the three counts 822413569 in a block", [] { loadBlock(lbfFixture("augnumber_huge.bin")); },
       refusal("augnumber_shift", 822413569)},
      {"a count below 0 in a block", [] { loadBlock(lbfFixture("augnumber_negative.bin")); },
       refusal("augnumber_rotate", -2)},
      {"a count above 1000 in a text file",
       [&] {
         Params p;
         p.num_points = 68;
         p.init(writeText("params.txt", "augnumber_scale 1001\n"));
       },
       refusal("augnumber_scale", 1001)},
      {"1000 each, the largest",
       [&] {
         // The count needs an eye table: once the augmentation counts pass, init goes on to the
         // landmark indexes and would throw for 0 points.
         Params p;
         p.num_points = 68;
         p.init(writeText("params.txt",
                          "augnumber_shift 1000 augnumber_rotate 1000 augnumber_scale 1000\n"));
         // The product is 1003003001, less than half of the largest int.
         EXPECT_EQ(p.augnumber, 1001 * 1001 * 1001);
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    if (row.text.empty()) {
      // Called without rassertOf, so an unexpected refusal fails the test as an uncaught
      // exception.
      row.load();
      continue;
    }
    const auto [code, text] = vud::testing::rassertOf(row.load);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(text, row.text);
  }
}

TEST_F(LbfParams, PointCountsGiveIndexesAndEyeRanges) {
  // Both ends are included, so range(17, 67) holds 51 values.
  auto range = [](int first, int last) {
    std::vector<int> v(static_cast<size_t>(last - first + 1));
    std::iota(v.begin(), v.end(), first);
    return v;
  };
  struct Row {
    int n;
    std::vector<int> indexes;
    vud::lbfutils::Range left;
    vud::lbfutils::Range right;
  };
  // Eye ranges leave out their end: {14, 15} is point 14 alone, while {36, 42} is the six points
  // 36 to 41. The 29-point ranges count positions in the index list, where 11 to 16 hold 36 to 41.
  const Row rows[] = {
      {68, range(0, 67), {36, 42}, {42, 48}},
      {48, range(0, 47), {14, 15}, {16, 17}},
      {37, range(0, 36), {14, 15}, {16, 17}},
      {51, range(17, 67), {19, 25}, {25, 31}},
      {29,
       {17, 19, 21, 22, 24, 26, 27, 29, 31, 33, 35, 36, 37, 38, 39,
        40, 41, 42, 43, 44, 45, 46, 47, 48, 51, 54, 57, 62, 66},
       {11, 17},
       {17, 23}},
      {19, range(0, 18), {7, 8}, {10, 11}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    Params p = engine_testing::scriptParams68();
    p.num_points = row.n;
    // Two opposite corners give the shape a width and height of 1, which is enough to pass the
    // check of a stored shape.
    p.saved_meanshape = {{0, 0}, {1, 1}};
    saved(p);
    const Params q = loadBlock(path("saved.bin"));
    EXPECT_EQ(q.facial_points_indexes, row.indexes);
    EXPECT_EQ(q.left_eye_range, row.left);
    EXPECT_EQ(q.right_eye_range, row.right);
    EXPECT_EQ(q.eye_point_step, 1);
  }
  Params p = engine_testing::scriptParams68();
  p.num_points = 20;
  p.saved_meanshape = {{0, 0}, {1, 1}};
  saved(p);
  // save writes the count without checking it, and the load throws when it looks for the eye
  // table. That error is a std::runtime_error with a fixed text, so it is caught here by hand.
  try {
    loadBlock(path("saved.bin"));
    ADD_FAILURE() << "20 points loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "number of points is incorrect!\n");
  }
}

TEST_F(LbfParams, MeanShapeFromAListIsKeptUnscaledAndNotSaved) {
  Params p = loadBlock(lbfFixture("params_68.bin"));
  // Differs from the loaded shape in both size and scale, so a copy that was scaled or saved by
  // mistake would show up.
  const Shape raw = {{10, 20}, {30, 60}};
  p.loadMeanshape(raw);
  EXPECT_EQ(p.meanshape, raw);
  EXPECT_EQ(saved(p), readFile(lbfFixture("params_68.bin")));
}

TEST_F(LbfParams, TextParameterFile) {
  struct Row {
    const char* why;
    std::string text;
    std::vector<int> feats;
    std::vector<float> radii;
    int max_depth;
    int max_numtrees;
  };
  // In the third row the 9 after x is dropped with the rest of its line. In the fourth the bad
  // value leaves max_depth at 0 and ends the reading, so the later max_numtrees 9 is not reached
  // and 7 stays.
  const Row rows[] = {
      {"a list line", "max_numfeats 500 500 400\nmax_depth 4\n", {500, 500, 400}, {}, 4, 0},
      {"a second line replaces the list",
       "max_numfeats 500 500 400\nmax_numfeats 7 8\n",
       {7, 8},
       {},
       0,
       0},
      {"a list ends at a word that is no number; the next line is read",
       "max_raio_radius 0.5 0.25 x 9\nmax_depth 3\n",
       {},
       {0.5f, 0.25f},
       3,
       0},
      {"a value that is no number stops the reading",
       "max_numtrees 7\nmax_depth five\nmax_numtrees 9\n",
       {},
       {},
       0,
       7},
      {"a value after an unknown key is skipped with it",
       "unknown 12\nmax_depth 6\n",
       {},
       {},
       6,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Params p;
    // init derives the landmark indexes in each row, so the record needs a count that has an eye
    // table.
    p.num_points = 29;
    // Gives the product (1 + 1) × 1 × 1 = 2, which is expected below although no row's text names
    // an augmentation count.
    p.augnumber_shift = 1;
    p.init(writeText("params.txt", row.text));
    EXPECT_EQ(p.max_numfeats, row.feats);
    EXPECT_EQ(p.max_raio_radius, row.radii);
    EXPECT_EQ(p.max_depth, row.max_depth);
    EXPECT_EQ(p.max_numtrees, row.max_numtrees);
    // Fields the file does not name keep their values; the derived values
    // are computed in any case.
    EXPECT_EQ(p.augnumber, 2);
    EXPECT_EQ(p.left_eye_range, (vud::lbfutils::Range{11, 17}));
    EXPECT_EQ(p.facial_points_indexes.size(), 29u);
  }
}

TEST_F(LbfParams, MeanShapeFileOf48PointsDropsTheThirdNumbers) {
  Params p;
  // Has to be set before the load, since this count is what makes loadMeanshape read three numbers
  // per point.
  p.num_points = 48;
  const std::string file = lbfFixture("initial_shape_48_(id_157).dat");
  p.loadMeanshape(file);
  // The file is parsed a second time in groups of three, so the expected points do not come from
  // the reader under test.
  std::ifstream in(file);
  Shape expected;
  float x = 0, y = 0, z = 0;
  while (in >> x >> y >> z) expected.emplace_back(x, y);
  ASSERT_EQ(expected.size(), 48u);
  EXPECT_EQ(p.meanshape, vud::lbfutils::resetshape_to_unitbox(expected));
  EXPECT_EQ(p.saved_meanshape, p.meanshape);
}

TEST_F(LbfParams, FolderLoaderPicksTheMeanShapeByPointCount) {
  struct Row {
    const char* name;
    int num_points;
  };
  for (const Row& row : {Row{"lbf68", 68}, Row{"lbf19", 19}, Row{"lbf48", 48}}) {
    SCOPED_TRACE(row.name);
    Params p;
    p.load(engine_testing::lbfFixtures(), row.name);
    EXPECT_EQ(p.num_points, row.num_points);
    EXPECT_EQ(p.meanshape.size(), static_cast<size_t>(row.num_points));
    EXPECT_EQ(p.max_numfeats, (std::vector<int>{500, 500, 400}));
    EXPECT_EQ(p.bagging_overlap, 0.4f);
    EXPECT_EQ(p.max_raio_radius, engine_testing::scriptParams68().max_raio_radius);
  }

  // A folder with the parameter file but no mean shape, and one without
  // either.
  writeText("params_lonely.txt", "num_points 19\n");
  const std::string missing_params = engine_testing::lbfFixtures() + "/params_absent.txt";
  const std::string missing_shape = dir_.string() + "/initial_shape_19.txt";
  struct Missing {
    std::string dir;
    const char* name;
    std::string file;
  };
  for (const Missing& m : {Missing{engine_testing::lbfFixtures(), "absent", missing_params},
                           Missing{dir_.string(), "lonely", missing_shape}}) {
    SCOPED_TRACE(m.file);
    Params p;
    const auto [code, text] = vud::testing::rassertOf([&] { p.load(m.dir, m.name); });
    EXPECT_EQ(code, 0xf48969e0u);
    // The system's description is looked up at run time, so the expected text follows the platform
    // and its locale.
    EXPECT_EQ(text,
              "Assertion 'in.is_open() && in.good()' failed (An error occurred while opening the "
              "file: " +
                  m.file + ". System error description: " + std::strerror(ENOENT) +
                  ". \"\") Error code: 0xf48969e0.");
  }
}

TEST(LbfParamsPrint, TwelveLinesWithTheirPrefixes) {
  Params p = engine_testing::scriptParams68();
  p.max_numfeats = {500, 400};
  p.bagging_overlap = 0.5f;
  p.max_raio_radius = {0.4f, 0.25f};
  std::ostringstream log;
  // The old buffer is put back before the comparison and before log is destroyed, because
  // std::clog would otherwise keep a pointer to a buffer that no longer exists.
  std::streambuf* const old = std::clog.rdbuf(log.rdbuf());
  p.print();
  std::clog.rdbuf(old);
  // The two list lines end in a space, since printList writes one after each value, the last
  // included.
  EXPECT_EQ(log.str(),
            "augnumber_shift = 1\n"
            "augnumber_rotate = 2\n"
            "augnumber_scale = 0\n"
            "flipflag = 1\n"
            "num_points = 68\n"
            "max_numfeats = 500 400 \n"
            "bagging_overlap = 0.5\n"
            "max_raio_radius = 0.4 0.25 \n"
            "max_numtrees = 10\n"
            "max_depth = 5\n"
            "max_numthreshs = 500\n"
            "max_numstage = 6\n");
}

}  // namespace lbf_params_test

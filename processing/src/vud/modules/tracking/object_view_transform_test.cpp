// The view transform over a unit square mapped onto a 100 x 100 square.
#include "vud/modules/tracking/object_view_transform.h"

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "vud/data/json_serializer.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace object_view_transform_test {

using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
using vud::modules::ObjectViewTransform;
using vud::testing::rassertOf;

// Holds only the "calibration" member, without outer braces, so that `block` can put other
// settings in front of it. The four pairs are the fewest the constructor accepts, and they send
// (x, y) to (100x, 100y), so expected values in these tests are the box values times 100.
const char* const kSquare = R"("calibration": {
    "camera_points": [[0, 0], [1, 0], [1, 1], [0, 1]],
    "view_points": [[0, 0], [100, 0], [100, 100], [0, 100]]})";

// Non-empty `more` must end with a comma, because the calibration member follows it directly
// inside the same braces.
ObjectViewTransform block(const std::string& more) {
  return ObjectViewTransform(JSONSerializer::deserialize("{" + more + kSquare + "}"));
}

// The score is stored as a double and the class is always set, since the transform reads both with
// their exact types. An empty `box` still leaves a "bbox" member, just without values.
Context body(std::vector<double> box, double score = 0.9, const char* kind = "body") {
  Context o{{"id", 7L}, {"class", kind}, {"score", score}};
  o["bbox"] = Context({});
  for (double v : box) o["bbox"].push_back(v);
  return o;
}

// Keeps the order of `objects`, so a test can address each one by its index in the list.
Context frameOf(std::vector<Context> objects) {
  Context frame;
  frame["objects"] = Context({});
  for (Context& o : objects) frame["objects"].push_back(std::move(o));
  return frame;
}

// Flattens one view into the x, y, x, y order in which `transformView` writes it.
std::vector<double> viewOf(const Context& object, const char* view = "top") {
  std::vector<double> out;
  for (const Context& v : object.at("views").at(view)) out.push_back(v.get<double>());
  return out;
}

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected) {
  // A size mismatch returns from this helper only, which keeps the loop from reading past
  // `expected`; the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << i;
}

TEST(ObjectViewTransform, RecipesOnTheUnitSquare) {
  struct Case {
    const char* method;
    std::vector<double> top;
  };
  // For the box (0.2, 0.2, 0.6, 0.8), the middle of the bottom edge is ((0.2 + 0.6) / 2, 0.8) =
  // (0.4, 0.8), which maps to (40, 80). "bottom" takes (0.2, 0.8) and (0.6, 0.8), and the last two
  // methods map both corners unchanged.
  const Case cases[] = {
      {"middle_of_the_bottom", {40, 80}},
      {"bottom", {20, 80, 60, 80}},
      {"", {20, 20, 60, 80}},
      {"no", {20, 20, 60, 80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ObjectViewTransform t = block(std::string(R"("bbox_recalc_method": ")") + c.method + "\",");
    Context frame = frameOf({body({0.2, 0.2, 0.6, 0.8})});
    t(frame);
    expectNear(viewOf(frame.at("objects")[0L]), c.top);
  }
}

TEST(ObjectViewTransform, FiltersByClassAndScore) {
  ObjectViewTransform t = block(
      R"("object_class": "body", "confidence_threshold": 0.5, "view_name": "plan",)");
  Context other = body({0.1, 0.1, 0.2, 0.2}, 0.9, "car");
  // The class filter runs before the score is read, so a score of the wrong type does no harm on
  // an object of another class. With the two checks swapped, this frame would throw.
  other["score"] = std::string("never read");
  // The threshold is inclusive: 0.5 is not below 0.5 and gets mapped, while 0.4999 is skipped.
  Context frame = frameOf({body({0.1, 0.1, 0.2, 0.2}, 0.5), body({0.1, 0.1, 0.2, 0.2}, 0.4999),
                           std::move(other)});
  t(frame);
  const Context& objects = frame.at("objects");
  expectNear(viewOf(objects[0L], "plan"), {10, 10, 20, 20});
  EXPECT_FALSE(objects[1L].contains("views")) << "below the threshold";
  EXPECT_FALSE(objects[2L].contains("views")) << "another class";

  // A score stored as a 32-bit float fails with the typed-read error.
  Context single = frameOf({body({0.1, 0.1, 0.2, 0.2})});
  // The class matches here, so the score is read, and the exact read does not widen a float to
  // double.
  single["objects"][0L]["score"] = 0.9F;
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { t(single); },
      std::string("Context type mismatch: ") + typeid(double).name() + " was requested");
}

TEST(ObjectViewTransform, KeepsOtherViewsAndWritesEmptyForNoBox) {
  ObjectViewTransform t = block("");
  // Without a recipe, two values are one point, so (0.5, 0.5) becomes (50, 50).
  Context frame = frameOf({body({0.5, 0.5}), body({})});
  frame["objects"][0L]["views"]["side"] = Context{1.0, 2.0};
  // The old single value must be replaced, not extended, while "side" has to survive.
  frame["objects"][0L]["views"]["top"] = Context{9.0};
  // A missing "bbox" gives zero coordinates, which passes the even-count check and writes an empty
  // list.
  frame["objects"][1L].erase("bbox");
  t(frame);
  expectNear(viewOf(frame.at("objects")[0L]), {50, 50});
  expectNear(viewOf(frame.at("objects")[0L], "side"), {1, 2});
  EXPECT_EQ(frame.at("objects")[1L].at("views").at("top"), Context({}));

  // Without "objects" the call returns early and must not add any member to the frame.
  Context noObjects{{"camera", "c1"}};
  t(noObjects);
  EXPECT_EQ(noObjects, (Context{{"camera", "c1"}}));
}

TEST(ObjectViewTransform, FramesThatFailAndWhereTheyStop) {
  // Errors stop at the failing object; the ones before it are mapped.
  struct Case {
    const char* method;
    std::vector<double> box;
    std::uint32_t code;
    std::string text;
  };
  // Three values fail the even-count check. "top_left" gets four, so only the method can fail, and
  // it does so in the call, because the constructor accepts unknown names.
  const Case cases[] = {
      {"", {0.1, 0.2, 0.3}, 0x3a74eb6d,
       "Assertion failed (coordinates count should be even), error code: 0x3a74eb6d."},
      {"top_left", {0.1, 0.2, 0.3, 0.4}, 0x08ba3362,
       "Error 'unknown method: top_left', error code: 0x08ba3362."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ObjectViewTransform t = block(std::string(R"("bbox_recalc_method": ")") + c.method + "\",");
    Context frame = frameOf({body(c.box), body(c.box)});
    EXPECT_EQ(rassertOf([&] { t(frame); }), std::make_pair(c.code, c.text));
    EXPECT_FALSE(frame.at("objects")[1L].contains("views"));
  }

  // A box too short for an edge recipe is named, not read past its end.
  for (const char* method : {"bottom", "middle_of_the_bottom"}) {
    SCOPED_TRACE(method);
    ObjectViewTransform t = block(std::string(R"("bbox_recalc_method": ")") + method + "\",");
    // Two values are an even count, so only the recipe's own size check can stop the second
    // object.
    Context frame = frameOf({body({0.1, 0.1, 0.2, 0.2}), body({0.1, 0.2})});
    vud::testing::expectThrowText<std::invalid_argument>(
        [&] { t(frame); }, std::string("object 7 of class \"body\": \"bbox\" holds 2 values, the "
                                       "method \"") +
                               method + "\" needs x1, y1, x2, y2");
    EXPECT_TRUE(frame.at("objects")[0L].contains("views"));
    EXPECT_FALSE(frame.at("objects")[1L].contains("views"));
  }
}

TEST(ObjectViewTransform, CalibrationPairs) {
  // Three pairs, unequal lists.
  const std::pair<const char*, std::pair<std::uint32_t, std::string>> refused[] = {
      {R"({"calibration": {"camera_points": [[0, 0], [1, 0], [1, 1]],
                           "view_points": [[0, 0], [100, 0], [100, 100]]}})",
       {0x61cc6341,
        "Assertion failed (calibration points count shouldn't be less 4), error code: "
        "0x61cc6341."}},
      {R"({"calibration": {"camera_points": [[0, 0], [1, 0], [1, 1], [0, 1]],
                           "view_points": [[0, 0], [100, 0], [100, 100]]}})",
       {0x13f82c5d,
        "Assertion failed (calibration points count for camera and view is not equal), error "
        "code: 0x13f82c5d."}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.first);
    // Both checks run in the constructor. Equality is tested first, so four camera points against
    // three view points report the unequal lists, not too few pairs.
    EXPECT_EQ(rassertOf([&] { ObjectViewTransform t(JSONSerializer::deserialize(r.first)); }),
              r.second);
  }
  vud::testing::expectThrowText<std::runtime_error>(
      [] {
        // Points are read before the lists are compared, so the bare 5 fails on its missing x
        // coordinate although the list lengths differ too.
        ObjectViewTransform t(JSONSerializer::deserialize(
            R"({"calibration": {"camera_points": [[0, 0], 5], "view_points": []}})"));
      },
      "Context has no index 0");

  // Five pairs, one off by a little: fitted by least squares over all of
  // them, so the others move too (no outlier is dropped).
  ObjectViewTransform five(JSONSerializer::deserialize(R"({"calibration": {
      "camera_points": [[0, 0], [1, 0], [1, 1], [0, 1], [0.5, 0.5]],
      "view_points": [[0, 0], [100, 0], [100, 100], [0, 100], [52, 50]]}})"));
  // Two points in one box: the centre lands in `mapped[0]` and `mapped[1]`, the corner (0, 0) in
  // `mapped[2]` and `mapped[3]`.
  Context frame = frameOf({body({0.5, 0.5, 0, 0})});
  five(frame);
  const std::vector<double> mapped = viewOf(frame.at("objects")[0L]);
  // The four corners alone would put the centre at 50 and the fifth pair asks for 52, so a fit
  // over all five lands in between.
  EXPECT_GT(mapped[0], 50.1);
  EXPECT_LT(mapped[0], 52);
  EXPECT_NEAR(mapped[1], 50, 1.0);
  EXPECT_NE(mapped[2], 0) << "the corner pair is no longer met exactly";
}

}  // namespace object_view_transform_test

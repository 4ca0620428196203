#include "shell/drawing/rect.h"

#include <gtest/gtest.h>

namespace zolt::shell::drawing {
namespace {

void ExpectRect(const Rect& got, const Rect& want) {
  EXPECT_TRUE(got.IsEqual(want)) << got.left << "," << got.top << "," << got.right << "," << got.bottom;
}

TEST(Rect, Geometry) {
  const Rect r(10, 20, 30, 60);
  EXPECT_EQ(r.Width(), 20);
  EXPECT_EQ(r.Height(), 40);
  EXPECT_TRUE(r.IsPointIn(10, 20));   // top-left corner
  EXPECT_FALSE(r.IsPointIn(30, 30));  // right edge
  EXPECT_FALSE(r.IsPointIn(15, 60));  // bottom edge
  const Rect backwards(30, 0, 10, 5);
  EXPECT_EQ(backwards.Width(), -20);
  EXPECT_TRUE(backwards.IsEmpty());
  EXPECT_TRUE(Rect(0, 0, 5, 0).IsEmpty());
  Rect moved = r;
  moved.Offset(-10, 5);
  ExpectRect(moved, Rect(0, 25, 20, 65));
  moved.Inflate(2, -3);
  ExpectRect(moved, Rect(-2, 28, 22, 62));
}

TEST(Rect, Combinations) {
  enum Op { kIntersect, kUnion, kSubstract };
  const struct {
    const char* name;
    Op op;
    Rect a;
    Rect b;
    Rect want;
  } cases[] = {
      {"overlap", kIntersect, {0, 0, 10, 10}, {5, 5, 20, 20}, {5, 5, 10, 10}},
      {"touching edges do not overlap", kIntersect, {0, 0, 10, 10}, {10, 0, 20, 10}, {0, 0, 0, 0}},
      {"apart", kIntersect, {0, 0, 10, 10}, {30, 30, 40, 40}, {0, 0, 0, 0}},
      {"with an empty one", kIntersect, {0, 0, 10, 10}, {2, 2, 2, 8}, {0, 0, 0, 0}},
      {"union", kUnion, {0, 0, 10, 10}, {5, -5, 20, 8}, {0, -5, 20, 10}},
      {"union with an empty one", kUnion, {0, 0, 10, 10}, {50, 50, 40, 60}, {0, 0, 10, 10}},
      {"union of an empty one", kUnion, {50, 50, 40, 60}, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"union of two empty", kUnion, {5, 5, 5, 5}, {7, 7, 1, 1}, {0, 0, 0, 0}},
      {"cut the right side", kSubstract, {0, 0, 10, 10}, {6, -1, 20, 11}, {0, 0, 6, 10}},
      {"cut the left side", kSubstract, {0, 0, 10, 10}, {-5, 0, 4, 10}, {4, 0, 10, 10}},
      {"cut the top", kSubstract, {0, 0, 10, 10}, {0, -3, 10, 2}, {0, 2, 10, 10}},
      {"cut the bottom", kSubstract, {0, 0, 10, 10}, {-1, 7, 11, 12}, {0, 0, 10, 7}},
      {"a hole leaves it", kSubstract, {0, 0, 10, 10}, {2, 2, 4, 4}, {0, 0, 10, 10}},
      {"a corner leaves it", kSubstract, {0, 0, 10, 10}, {5, 5, 15, 15}, {0, 0, 10, 10}},
      {"covered", kSubstract, {0, 0, 10, 10}, {-1, -1, 11, 11}, {0, 0, 0, 0}},
      {"apart leaves it", kSubstract, {0, 0, 10, 10}, {20, 20, 30, 30}, {0, 0, 10, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rect r = c.a;
    switch (c.op) {
      case kIntersect: r.Intersect(c.b); break;
      case kUnion: r.Union(c.b); break;
      case kSubstract: r.Substract(c.b); break;
    }
    ExpectRect(r, c.want);
  }
}

}  // namespace
}  // namespace zolt::shell::drawing

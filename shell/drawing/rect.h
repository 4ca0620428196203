#pragma once
// A screen rectangle with the window toolkit's arithmetic: right and bottom
// edges lie outside, a rectangle without area is empty, and an intersection,
// union or subtraction that leaves nothing is all zeros.
//
// Thread-safety: a plain value; no lock.

#include <cstdint>

namespace zolt::shell::drawing {

class Rect {
 public:
  Rect() = default;
  Rect(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom)
      : left(left), top(top), right(right), bottom(bottom) {}

  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  void Set(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) { *this = Rect(l, t, r, b); }
  std::int32_t Width() const { return right - left; }
  std::int32_t Height() const { return bottom - top; }
  bool IsEqual(const Rect& other) const {
    return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
  }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  // Grows by dx left and right and by dy up and down (negative shrinks).
  void Inflate(std::int32_t dx, std::int32_t dy);
  void Offset(std::int32_t dx, std::int32_t dy);
  // Left and top edges inside, right and bottom outside.
  bool IsPointIn(std::int32_t x, std::int32_t y) const { return x >= left && x < right && y >= top && y < bottom; }
  // Becomes the overlap of both; all zeros when they do not overlap or either is empty.
  void Intersect(const Rect& other);
  // Becomes the smallest rectangle holding both; an empty one does not count.
  void Union(const Rect& other);
  // Becomes itself minus `other` when the rest is one rectangle (`other`
  // spans it fully across one side); unchanged otherwise; all zeros when
  // `other` covers it or it is empty.
  void Substract(const Rect& other);
};

}  // namespace zolt::shell::drawing

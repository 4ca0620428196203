#include "shell/drawing/rect.h"

#include <algorithm>

namespace zolt::shell::drawing {

void Rect::Inflate(std::int32_t dx, std::int32_t dy) {
  left -= dx;
  top -= dy;
  right += dx;
  bottom += dy;
}

void Rect::Offset(std::int32_t dx, std::int32_t dy) {
  left += dx;
  right += dx;
  top += dy;
  bottom += dy;
}

void Rect::Intersect(const Rect& other) {
  if (IsEmpty() || other.IsEmpty() || left >= other.right || other.left >= right || top >= other.bottom ||
      other.top >= bottom) {
    *this = Rect();
    return;
  }
  *this = Rect(std::max(left, other.left), std::max(top, other.top), std::min(right, other.right),
               std::min(bottom, other.bottom));
}

void Rect::Union(const Rect& other) {
  if (IsEmpty()) {
    *this = other.IsEmpty() ? Rect() : other;
    return;
  }
  if (other.IsEmpty()) return;
  *this = Rect(std::min(left, other.left), std::min(top, other.top), std::max(right, other.right),
               std::max(bottom, other.bottom));
}

void Rect::Substract(const Rect& other) {
  if (IsEmpty()) {
    *this = Rect();
    return;
  }
  Rect overlap = *this;
  overlap.Intersect(other);
  if (overlap.IsEmpty()) return;
  if (overlap.IsEqual(*this)) {
    *this = Rect();
    return;
  }
  if (overlap.top == top && overlap.bottom == bottom) {
    if (overlap.left == left) {
      left = overlap.right;
    } else if (overlap.right == right) {
      right = overlap.left;
    }
  } else if (overlap.left == left && overlap.right == right) {
    if (overlap.top == top) {
      top = overlap.bottom;
    } else if (overlap.bottom == bottom) {
      bottom = overlap.top;
    }
  }
}

}  // namespace zolt::shell::drawing

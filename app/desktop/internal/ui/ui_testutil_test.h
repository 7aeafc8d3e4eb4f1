// Shared helpers of the element layer's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/ui/headless.h"
#include "internal/runtime/clock.h"

namespace kivo::ui::testutil {

// The element keyed `key` in the last frame (a blank one, with a failure,
// when there is none).
inline const Element& Get(Ui& ui, std::string_view key) {
  const Element* e = ui.Find(key);
  EXPECT_NE(e, nullptr) << key;
  static Element none;
  return e ? *e : none;
}

// A descendant of `parent` keyed `k`: its children first, then theirs,
// depth first (null when there is none).
inline const Element* Descendant(const Ui& ui, const Element& parent, std::string_view k) {
  const auto& els = ui.elements();
  for (int c : parent.children) {
    if (els[c].key == k) return &els[c];
  }
  for (int c : parent.children) {
    if (const Element* d = Descendant(ui, els[c], k)) return d;
  }
  return nullptr;
}

// The element reached from the first element keyed `path[0]` through
// descendants keyed by the rest (a blank one, with a failure, when absent).
inline const Element& ElementAt(const Ui& ui, std::initializer_list<std::string_view> path) {
  const Element* cur = nullptr;
  for (std::string_view k : path) {
    const Element* next = cur ? Descendant(ui, *cur, k) : ui.Find(k);
    if (!next) {
      ADD_FAILURE() << "no element " << k;
      static Element none;
      return none;
    }
    cur = next;
  }
  return *cur;
}

// A 400 x 300 headless window on a fake clock.
class UiTest : public ::testing::Test {
 protected:
  runtime::FakeClock clock_;
  HeadlessWindow win_{clock_, 400, 300};
  void Step(int ms) { clock_.Advance(std::chrono::milliseconds(ms)); }
};

inline Style Sized(float w, float h) {
  Style s;
  s.width = w;
  s.height = h;
  return s;
}

inline Style RowStyle(float gap = 0) {
  Style s;
  s.axis = Axis::Row;
  s.gap = gap;
  return s;
}

// An empty box keyed `key` and styled by `s`.
inline void Leaf(Ui& ui, std::string key, const Style& s) {
  ui.Key(std::move(key));
  ui.Open(Kind::Box, s);
  ui.Close();
}

// Builds `body` inside a box `width` wide.
inline void InWidth(Ui& ui, float width, const std::function<void()>& body) {
  Style box;
  box.width = width;
  ui.Open(Kind::Box, box);
  body();
  ui.Close();
}

// The index of the element keyed by `path`'s last key below elements keyed
// by the others, in order (not necessarily direct children), or -1.
inline int IndexAt(const Ui& ui, const std::vector<std::string_view>& path) {
  const auto& all = ui.elements();
  if (path.empty()) return -1;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].key != path.back()) continue;
    size_t need = path.size() - 1;
    for (int p = all[i].parent; p >= 0 && need > 0; p = all[static_cast<size_t>(p)].parent) {
      if (all[static_cast<size_t>(p)].key == path[need - 1]) --need;
    }
    if (need == 0) return static_cast<int>(i);
  }
  return -1;
}

// The window's pixels inside `r`, row by row.
inline std::vector<Color> PixelsIn(const HeadlessWindow& w, const Rect& r) {
  std::vector<Color> out;
  for (float y = r.y + 0.5f; y < r.bottom(); y += 1) {
    for (float x = r.x + 0.5f; x < r.right(); x += 1) out.push_back(w.Pixel(x, y));
  }
  return out;
}

// One frame of the view under test; `after` runs once the view is built,
// before the frame is laid out and painted.
using FrameWith = std::function<void(const std::function<void(Ui&)>& after)>;

// Whether the element at `path` (as IndexAt) shows in the window: the
// pixels of its box differ from those of the same frame drawn with it
// taken out of the picture. The view must stand still between frames.
inline ::testing::AssertionResult Shows(HeadlessWindow& w, const std::vector<std::string_view>& path,
                                        const FrameWith& frame) {
  auto plain = [](Ui&) {};
  auto drawn = [&](const std::function<void(Ui&)>& after) {
    w.Invalidate();
    frame(after);
  };
  drawn(plain);
  const int at = IndexAt(w.ui(), path);
  if (at < 0) return ::testing::AssertionFailure() << "no element " << path.back();
  const Rect box = w.ui().elements()[static_cast<size_t>(at)].rect;
  if (box.w < 1 || box.h < 1) return ::testing::AssertionFailure() << path.back() << " has no box";
  const std::vector<Color> with = PixelsIn(w, box);
  drawn([&](Ui& ui) {
    const int i = IndexAt(ui, path);
    if (i >= 0) ui.ElementAt(i).hidden = true;
  });
  const std::vector<Color> without = PixelsIn(w, box);
  drawn(plain);
  if (PixelsIn(w, box) != with) return ::testing::AssertionFailure() << "the view changes between frames";
  if (with == without) return ::testing::AssertionFailure() << "nothing of " << path.back() << " is painted";
  return ::testing::AssertionSuccess();
}

}  // namespace kivo::ui::testutil

// Shared helpers of the widget kit's tests: a headless window showing one
// view with the kit applied, and lookups of elements by key.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::desktopkit::testutil {

class Harness {
 public:
  explicit Harness(bool dark = false, int w = 480, int h = 320) : kit_(For(dark)), win_(clock_, w, h) {}
  // One frame: the kit's root at scale 1 holding a padded, start-aligned
  // column with whatever `body` builds.
  void Frame(const std::function<void(const Kit&, ui::Ui&)>& body) {
    win_.Frame([&](ui::Ui& ui) {
      kit_.ScaledUiRoot(
          ui,
          [&] {
            ui::Style col;
            col.padding = ui::Edges::All(20);
            col.gap = 12;
            col.align_items = ui::Align::Start;
            ui.Open(ui::Kind::Box, col);
            body(kit_, ui);
            ui.Close();
          },
          1);
    });
  }
  // One frame (as Frame) whose body sits in a box `width` wide.
  void FrameIn(float width, const std::function<void(const Kit&, ui::Ui&)>& body) {
    Frame([&](const Kit& kit, ui::Ui& ui) { ui::testutil::InWidth(ui, width, [&] { body(kit, ui); }); });
  }
  // Whether the element at `path` is painted in the frame `body` builds
  // (ui::testutil::Shows).
  ::testing::AssertionResult Shows(const std::vector<std::string_view>& path,
                                   const std::function<void(const Kit&, ui::Ui&)>& body) {
    return ui::testutil::Shows(win_, path, [&](const std::function<void(ui::Ui&)>& after) {
      Frame([&](const Kit& kit, ui::Ui& ui) {
        body(kit, ui);
        after(ui);
      });
    });
  }
  void Step(int ms) { clock_.Advance(std::chrono::milliseconds(ms)); }
  ui::HeadlessWindow& win() { return win_; }
  ui::Ui& ui() { return win_.ui(); }
  const Kit& kit() const { return kit_; }
  // The element reached from the first element keyed `path[0]` through
  // descendants keyed by the rest (a failure when absent).
  const ui::Element& At(std::initializer_list<std::string_view> path) { return ui::testutil::ElementAt(ui(), path); }
  // A descendant keyed `k` (ui::testutil::Descendant), or null.
  const ui::Element* Child(const ui::Element& parent, std::string_view k) {
    return ui::testutil::Descendant(ui(), parent, k);
  }
  // The element keyed `key` in the last frame (a failure when absent).
  const ui::Element& Get(std::string_view key) {
    const ui::Element* e = ui().Find(key);
    if (!e) {
      ADD_FAILURE() << "no element " << key;
      static ui::Element none;
      return none;
    }
    return *e;
  }

 private:
  runtime::FakeClock clock_;
  Kit kit_;
  ui::HeadlessWindow win_;
};

}  // namespace kivo::desktopkit::testutil

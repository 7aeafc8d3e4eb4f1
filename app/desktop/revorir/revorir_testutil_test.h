// Shared helpers of the design system's tests: a headless window showing
// one view with the kit applied, and lookups of elements by key path.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string_view>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::revorir::testutil {

class Harness {
 public:
  explicit Harness(bool dark = false, int w = 480, int h = 320) : kit_{dark, nullptr}, win_(clock_, w, h) {}
  // Builds one frame: the root column (padded 20, start-aligned) holding
  // whatever `body` builds.
  void Frame(const std::function<void(const Kit&, ui::Ui&)>& body) {
    win_.Frame([&](ui::Ui& ui) {
      kit_.Apply(ui);
      ui::Style root;
      root.padding = ui::Edges::All(20);
      root.gap = 12;
      root.align_items = ui::Align::Start;
      root.background = kit_.Color("background-full");
      ui.Open(ui::Kind::Box, root);
      body(kit_, ui);
      ui.Close();
    });
  }
  // One frame (as Frame) whose body sits in a box `width` wide.
  void FrameIn(float width, const std::function<void(const Kit&, ui::Ui&)>& body) {
    Frame([&](const Kit& kit, ui::Ui& ui) { ui::testutil::InWidth(ui, width, [&] { body(kit, ui); }); });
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

 private:
  runtime::FakeClock clock_;
  Kit kit_;
  ui::HeadlessWindow win_;
};

inline std::string Hex(ui::Color c) { return c.Hex(); }

}  // namespace kivo::revorir::testutil

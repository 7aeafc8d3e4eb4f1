// Shared helpers of the design system's tests: a headless window showing
// one view with the kit applied, and lookups of elements by key path.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "app/desktop/internal/ui/headless.h"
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
  void Step(int ms) { clock_.Advance(std::chrono::milliseconds(ms)); }
  ui::HeadlessWindow& win() { return win_; }
  ui::Ui& ui() { return win_.ui(); }
  const Kit& kit() const { return kit_; }

  // The element reached from the element keyed `first` through children
  // keyed by the rest of the path.
  const ui::Element& At(std::initializer_list<std::string_view> path) {
    const auto& els = ui().elements();
    const ui::Element* cur = nullptr;
    for (std::string_view k : path) {
      const ui::Element* next = nullptr;
      if (!cur) {
        for (const auto& e : els) {
          if (e.key == k) {
            next = &e;
            break;
          }
        }
      } else {
        next = Child(*cur, k);
      }
      if (!next) {
        ADD_FAILURE() << "no element " << k;
        static ui::Element none;
        return none;
      }
      cur = next;
    }
    return *cur;
  }
  // A descendant keyed `k` (depth first).
  const ui::Element* Child(const ui::Element& parent, std::string_view k) {
    const auto& els = ui().elements();
    for (int c : parent.children) {
      if (els[c].key == k) return &els[c];
    }
    for (int c : parent.children) {
      if (const ui::Element* d = Child(els[c], k)) return d;
    }
    return nullptr;
  }

 private:
  runtime::FakeClock clock_;
  Kit kit_;
  ui::HeadlessWindow win_;
};

inline std::string Hex(ui::Color c) { return c.Hex(); }

}  // namespace kivo::revorir::testutil

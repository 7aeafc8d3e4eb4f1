// What the text input tests share: an input on the base alone, and the
// shape of an input that shows one line.
#pragma once

#include <functional>
#include <string>

#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/runtime/clock.h"

namespace kivo::ui::testutil {

// A 200-wide input on the base alone in a 300x100 window, with the hooks,
// length bound and read-only state a case sets; `after` runs inside the
// frame right after the base, the input still open.
struct InputField {
  runtime::FakeClock clock;
  HeadlessWindow win{clock, 300, 100};
  std::string value;
  TextInputHooks hooks;
  TextInputState st;
  int max_length = 0;
  bool read_only = false;
  std::function<void(Ui&)> after;
  void Frame() {
    win.Frame([&](Ui& ui) {
      Style s;
      s.width = 200;
      s.height = 30;
      ui.Key("field");
      st = TextInputBase(ui, &value, s, false, read_only, max_length, hooks);
      if (after) after(ui);
      ui.Close();
    });
  }
  // A click into the input gives it the focus.
  void Focus() {
    Frame();
    const Element* e = win.ui().Find("field");
    win.Click(e->rect.x + 5, e->rect.y + 5);
    Frame();
  }
};

// The row with 10 of padding a line input sits in.
inline Style PaddedRow() {
  Style row;
  row.axis = Axis::Row;
  row.padding = Edges::All(10);
  return row;
}

// An input of one line `width` wide: its line centred across, 8 of padding
// each side, clipped (the line scrolls inside it).
inline Style LineInputStyle(float width) {
  Style s;
  s.axis = Axis::Row;
  s.align_items = Align::Center;
  s.width = width;
  s.height = 30;
  s.padding = Edges::XY(8, 0);
  s.clip = true;
  return s;
}

}  // namespace kivo::ui::testutil

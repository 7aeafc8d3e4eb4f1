// Shared pieces of the history workspace's tests: reading the element tree
// of a frame (an element below another, its first text, all its texts),
// a view set by hand in a headless window, and the whole desktop over the
// scripted local API.
//
// Thread-safety: the test's thread (the fake service answers from any).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui::testing {

// The first element keyed `key` anywhere under `from` (depth first), or
// null; null too for no `from`.
inline const ui::Element* findUnder(const ui::Ui& ui, const ui::Element* from, std::string_view key) {
  if (!from) return nullptr;
  for (int c : from->children) {
    const ui::Element& e = ui.elements()[static_cast<size_t>(c)];
    if (e.key == key) return &e;
    if (const ui::Element* deeper = findUnder(ui, &e, key)) return deeper;
  }
  return nullptr;
}

// The text of the first text element at or under `e`; "<none>" when there
// is none (or no `e`).
inline std::string textOf(const ui::Ui& ui, const ui::Element* e) {
  if (!e) return "<none>";
  if (e->kind == ui::Kind::Text) return e->text;
  for (int c : e->children) {
    std::string t = textOf(ui, &ui.elements()[static_cast<size_t>(c)]);
    if (t != "<none>") return t;
  }
  return "<none>";
}

// Every text at or under `at`, in tree order, joined by "|"; "<none>" for
// no `at`. With `spans`, an element without a plain text contributes the
// text of its styled spans (a highlighted or linked text is drawn so).
inline std::string textsUnder(const ui::Ui& ui, const ui::Element* at, bool spans = false) {
  if (!at) return "<none>";
  std::string out;
  std::function<void(const ui::Element&)> walk = [&](const ui::Element& e) {
    std::string t = e.text;
    if (spans && t.empty()) {
      for (const auto& s : e.spans) t += s.text;
    }
    if (!t.empty()) out += (out.empty() ? "" : "|") + t;
    for (int c : e.children) walk(ui.elements()[static_cast<size_t>(c)]);
  };
  walk(*at);
  return out;
}

// A view state in English over a mirror the test fills by hand (no
// service), drawn by the test into a `width` x `height` headless window
// with the light kit.
struct HandView {
  HandView(int width, int height) : win(clock, width, height) {
    v.language = "en";
    v.live = &live;
  }
  const ui::Element* Find(std::string_view key) { return win.ui().Find(key); }

  runtime::FakeClock clock;
  ui::HeadlessWindow win;
  desktopkit::Kit kit = desktopkit::For(false);
  liveState live;
  viewState v;
};

// The desktop over the fake service behind a real client, on a fake clock,
// in a `width` x `height` headless window. StartDesktop() makes it (after
// the test has filled the service); the test then sets what its frames
// draw (a view alone or the installed main window).
struct DesktopShell {
  DesktopShell(int width, int height)
      : win(clock, width, height), service(std::make_shared<FakeService>()), client("/nonexistent.sock") {
    client.WrapTransport([s = service](std::shared_ptr<api::Transport>) { return s; });
  }
  void StartDesktop() { desktop = NewDesktop(runtime::Context::BackgroundWithClock(clock), &client, clock); }
  viewState& v() { return desktop->d(); }
  void Frame() {
    win.Frame([&](ui::Ui& ui) { desktop->View(ui, redraw); });
  }
  // Runs frames until `pred` holds; a bound against a hung test only.
  bool FramesUntil(const std::function<bool()>& pred) {
    return base::testing::WaitUntil(
        [&] {
          Frame();
          return pred();
        },
        std::chrono::seconds(10));
  }
  const ui::Element* Find(std::string_view key) { return win.ui().Find(key); }
  // A click in the middle of the element keyed `key`, and the frame after.
  void ClickOn(std::string_view key) {
    const ui::Element* e = Find(key);
    ASSERT_NE(e, nullptr) << key;
    win.Click(e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2);
    Frame();
  }

  runtime::FakeClock clock;
  ui::HeadlessWindow win;
  std::shared_ptr<FakeService> service;
  api::Client client;
  std::unique_ptr<Desktop> desktop;
  std::shared_ptr<CountingRedraw> redraw = std::make_shared<CountingRedraw>();
};

}  // namespace kivo::desktopui::testing

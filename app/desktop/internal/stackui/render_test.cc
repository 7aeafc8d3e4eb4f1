/*
 * Draws stack snapshots through Render into a headless window, then checks the result by element
 * key, text, style and sampled pixels. withItems builds the snapshot, and a test changes fields of
 * it and draws again to see the next state. Overlay draws the cursor cards; Bar draws the control
 * bar, records which actions were called and keeps the rectangle reported by the layout callback.
 * Lookups read what has been drawn, so a Frame call must come before Find, Text or Click.
 */
#include "app/desktop/internal/stackui/render.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/desktop/internal/ui/headless.h"

namespace kivo::stackui {
namespace {

using stackhelper::Entry;
using stackhelper::Snapshot;

// Entries are numbered from zero, so withItems(3, 1) holds Title 0 to Title 2 with Title 1
// current. The index is not checked against n, which lets a test ask for one past the end. The
// session is active, so a test of the completed state has to clear Active itself.
Snapshot withItems(int n, int index = 0) {
  Snapshot s;
  s.Active = true;
  s.Mode = "multi_select";
  s.Capacity = 50;
  s.Index = index;
  for (int i = 0; i < n; ++i) s.Items.push_back(Entry{fmt::format("h{}", i), "text", fmt::format("Title {}", i)});
  return s;
}

// The clock stands before the window because members are built in declaration order and the window
// is constructed from it. One window serves all frames of a fixture, so consecutive frames also
// test the change from one state to the next.
struct Overlay {
  runtime::FakeClock clock;
  ui::HeadlessWindow win{clock, 306, 170};
  // The overlay's window is see-through, as the real one is.
  Overlay() { win.SetClear(ui::Color::Rgba(0, 0, 0, 0)); }
  // The theme is set inside the frame, ahead of Render, so the cards are built with its colours.
  // The actions stay empty because the tests of this fixture only look and never click.
  void Frame(const Snapshot& s, bool dark = true, const std::string& lang = "zh-CN") {
    win.Frame([&](ui::Ui& ui) {
      ui.SetTheme(dark ? ui::Theme::Dark() : ui::Theme::Light());
      Render(ui, "cursor", CatFrame{}, lang, s, Actions{});
    });
  }
  const ui::Element* Find(std::string_view key) { return win.ui().Find(key); }
  std::string Text(std::string_view key) {
    const ui::Element* e = Find(key);
    return e ? e->text : "<none>";
  }
};

TEST(StackCursorView, TheDeckShowsTheCurrentEntryItsNeighbourAndItsBackCards) {
  struct Case {
    // The index counts from zero, while the badge counts from one. The neighbour wraps round: with
    // two entries and index 1 it is (1 + 1) % 2 = 0, hence Title 0. For {3, 5} the card falls back
    // to entry 2 and the neighbour to entry 0, but the badge still prints 5 + 1 = 6.
    int n, index;
    bool back1, back2;
    std::string badge, title, next;
  };
  const std::vector<Case> cases = {
      {1, 0, false, false, "1 / 1", "Title 0", "<none>"},
      {2, 1, true, false, "2 / 2", "Title 1", "下一张：Title 0"},
      {3, 0, true, true, "1 / 3", "Title 0", "下一张：Title 1"},
      // An index past the end shows the last entry; the badge prints it as it is.
      {3, 5, true, true, "6 / 3", "Title 2", "下一张：Title 0"},
  };
  for (const Case& c : cases) {
    // The trace packs both numbers into one: 35 in a failure message means three entries at index
    // 5.
    SCOPED_TRACE(c.n * 10 + c.index);
    Overlay o;
    o.Frame(withItems(c.n, c.index));
    ASSERT_TRUE(o.Find("stack-cursor-root"));
    ASSERT_TRUE(o.Find("pixel-cat"));
    EXPECT_EQ(o.Find("stack-back-1") != nullptr, c.back1);
    EXPECT_EQ(o.Find("stack-back-2") != nullptr, c.back2);
    if (c.back1) {
      EXPECT_FLOAT_EQ(o.Find("stack-back-1")->style.opacity, 0.84f);
    }
    if (c.back2) {
      EXPECT_FLOAT_EQ(o.Find("stack-back-2")->style.opacity, 0.62f);
    }
    EXPECT_EQ(o.Text("stack-pos-txt"), c.badge);
    EXPECT_EQ(o.Text("stack-title"), c.title);
    EXPECT_EQ(o.Text("stack-next-line"), c.next);
    EXPECT_EQ(o.Text("stack-paste-hint"), "Ctrl+Alt+Shift+V");
    EXPECT_FALSE(o.Find("stack-empty-card"));
  }
}

// The card names the current entry's kind in the user's language, never
// by the service's key for it; a kind this build does not know stands as
// it is.
TEST(StackCursorView, TheCardNamesTheKindInTheUsersLanguage) {
  // Two different kinds, "directory" and "directory_reference", have to come out under the same
  // name.
  struct Case {
    std::string kind, lang, shown;
  } cases[] = {
      {"text", "en", "Text"},          {"text", "zh-CN", "文本"},     {"image", "en", "Images"},
      {"files", "de", "Dateien"},      {"directory", "en", "Folders"}, {"directory_reference", "en", "Folders"},
      {"something-new", "en", "something-new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " in " + c.lang);
    Snapshot s = withItems(1, 0);
    s.Items[0].Kind = c.kind;
    Overlay o;
    o.Frame(s, true, c.lang);
    EXPECT_EQ(o.Text("stack-kind"), c.shown);
  }
}

// The error and the full flag are set together first, then taken away one at a time in the same
// window. This shows that the full chip was held back by the error alone, and that neither chip
// lingers once its cause is gone.
TEST(StackCursorView, AnErrorOutranksAFullQueueAndInterceptionShowsCtrlV) {
  Overlay o;
  Snapshot s = withItems(2);
  s.Full = true;
  s.Error = "quick panel: target focus changed";
  s.PasteInterceptActive = true;
  o.Frame(s);
  EXPECT_EQ(o.Text("stack-error-chip-txt"), "quick panel: target focus changed");
  EXPECT_FALSE(o.Find("stack-full-chip"));
  EXPECT_EQ(o.Text("stack-paste-hint"), "Ctrl+V");
  s.Error.clear();
  o.Frame(s);
  EXPECT_EQ(o.Text("stack-full-chip-txt"), "队列已满，新复制将不再入栈");
  s.Full = false;
  o.Frame(s);
  EXPECT_FALSE(o.Find("stack-full-chip"));
  EXPECT_FALSE(o.Find("stack-error-chip"));
}

TEST(StackCursorView, EmptyAndCompletedSessions) {
  Overlay o;
  Snapshot s = withItems(0);
  // A capacity of 1 here and 50 further down show that the count's second number comes from the
  // snapshot and is not fixed.
  s.Capacity = 1;
  o.Frame(s);
  ASSERT_TRUE(o.Find("stack-empty-card"));
  EXPECT_EQ(o.Text("stack-waiting"), "等待复制…");
  EXPECT_EQ(o.Text("stack-empty-count"), "0 / 1");
  EXPECT_EQ(o.Text("stack-esc-hint"), "Esc 退出");
  EXPECT_TRUE(o.Find("stack-empty-card")->draw_over);
  // Every line of the card speaks the user's language, the key's hint too.
  o.Frame(s, true, "en");
  EXPECT_EQ(o.Text("stack-waiting"), "Waiting for copies…");
  EXPECT_EQ(o.Text("stack-esc-hint"), "Esc to exit");
  o.Frame(s, true, "de");
  EXPECT_EQ(o.Text("stack-esc-hint"), "Esc zum Beenden");
  s.Capacity = 50;
  o.Frame(s);
  EXPECT_EQ(o.Text("stack-empty-count"), "0 / 50");

  // Completed only once the session is over.
  s.LastEvent = "completed";
  o.Frame(s);
  EXPECT_TRUE(o.Find("stack-empty-card"));
  // LastEvent was already "completed" in the frame before, and the empty card still stood;
  // clearing Active is the one change that brings the done card.
  s.Active = false;
  o.Frame(s);
  ASSERT_TRUE(o.Find("stack-done-card"));
  EXPECT_EQ(o.Text("stack-done-txt"), "顺序粘贴已完成");
  EXPECT_FALSE(o.Find("stack-empty-card"));
}

// The layout rectangles say where to probe, so the checks follow the cards if they move. Colours
// are compared loosely because the card is slightly transparent: in the dark theme red may lie 6
// either side of 0x1C, that is from 22 to 34.
TEST(StackCursorView, PixelsOfTheCardsAndTheTransparentWindow) {
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark);
    Overlay o;
    o.Frame(withItems(3), dark);
    const ui::Element* top = o.Find("stack-top-card");
    ASSERT_TRUE(top);
    EXPECT_FLOAT_EQ(top->rect.w, 264);
    EXPECT_FLOAT_EQ(top->rect.h, 112);
    // Inside the top card, away from its text: the card's fill (over the
    // back cards, which the probe sees through its slight transparency).
    const ui::Color in = o.win.Pixel(top->rect.x + 6, top->rect.y + top->rect.h - 6);
    if (dark) {
      EXPECT_NEAR(in.r, 0x1C, 6);
      EXPECT_NEAR(in.g, 0x1E, 6);
      EXPECT_NEAR(in.b, 0x24, 6);
    } else {
      EXPECT_GE(in.r, 0xFA);
      EXPECT_GE(in.b, 0xFA);
    }
    EXPECT_GT(in.a, 0xE0);
    // The corner of the window stays see-through.
    EXPECT_EQ(o.win.Pixel(1, 168).a, 0);
    // The cat is painted over its element.
    const ui::Element* cat = o.Find("pixel-cat");
    ASSERT_TRUE(cat);
    EXPECT_TRUE(cat->pass_through);
    // Samples every second pixel in both directions and counts those with any alpha. The window is
    // cleared to alpha 0, so a count above 20 needs real painting in the cat's rectangle, not just
    // an element laid out there.
    int painted = 0;
    for (float y = cat->rect.y; y < cat->rect.y + cat->rect.h; y += 2) {
      for (float x = cat->rect.x; x < cat->rect.x + cat->rect.w; x += 2) painted += o.win.Pixel(x + 1, y + 1).a > 0;
    }
    EXPECT_GT(painted, 20);
  }
}

// Each action appends its name to calls, so a test checks both which buttons fired and in what
// order. The callbacks capture this, so the fixture must outlive the frames that use them.
struct Bar {
  runtime::FakeClock clock;
  ui::HeadlessWindow win{clock, 604, 100};
  std::vector<std::string> calls;
  ui::Rect laid;
  Bar() { win.SetClear(ui::Color::Rgba(0, 0, 0, 0)); }
  void Frame(const Snapshot& s) {
    Actions a;
    a.Prev = [this] { calls.push_back("prev"); };
    a.Next = [this] { calls.push_back("next"); };
    a.Paste = [this] { calls.push_back("paste"); };
    a.Skip = [this] { calls.push_back("skip"); };
    a.Exit = [this] { calls.push_back("exit"); };
    win.Frame([&](ui::Ui& ui) {
      ui.SetTheme(ui::Theme::Dark());
      Render(ui, kModeBar, CatFrame{}, "zh-CN", s, a, [this](const ui::Rect& r) { laid = r; });
    });
  }
  const ui::Element* Find(std::string_view key) { return win.ui().Find(key); }
  std::string Text(std::string_view key) {
    const ui::Element* e = Find(key);
    return e ? e->text : "<none>";
  }
  // Clicks the middle of the element as last laid out, then draws a frame so that the next lookup
  // sees the state after the click. The ASSERT leaves only this helper, not the test that called
  // it, so the key is printed to show which click failed.
  void Click(std::string_view key, const Snapshot& s) {
    const ui::Element* e = Find(key);
    ASSERT_TRUE(e) << key;
    win.Click(e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2);
    Frame(s);
  }
};

TEST(StackBarView, ButtonsFollowTheQueueAndCallTheirActions) {
  Bar b;
  Snapshot s = withItems(3, 1);
  b.Frame(s);
  // The pill's rectangle is known from the frame before, so a second frame is drawn before laid is
  // checked.
  b.Frame(s);
  ASSERT_TRUE(b.Find("stack-bar-pill"));
  EXPECT_EQ(b.Find("stack-bar-pill")->role, "toolbar");
  EXPECT_EQ(b.Find("stack-bar-pill")->label, "悬浮模式");
  EXPECT_FLOAT_EQ(b.laid.w, 540);
  EXPECT_FLOAT_EQ(b.laid.h, 44);
  EXPECT_EQ(b.Text("bar-index-txt"), "2/3");
  EXPECT_EQ(b.Text("bar-title"), "Title 1");
  EXPECT_EQ(b.Text("bar-second"), "下一张：Title 2");
  EXPECT_EQ(b.Text("bar-paste-keycap-txt"), "Ctrl+Alt+Shift+V");
  for (const char* key : {"bar-prev", "bar-next", "bar-paste", "bar-skip", "bar-exit"}) b.Click(key, s);
  EXPECT_EQ(b.calls, (std::vector<std::string>{"prev", "next", "paste", "skip", "exit"}));
  for (const char* key : {"bar-prev-ico", "bar-next-ico", "bar-paste-ico", "bar-exit-ico"}) {
    ASSERT_TRUE(b.Find(key)) << key;
    EXPECT_TRUE(b.Find(key)->icon) << key;
  }

  // One entry: no previous or next, "the last one".
  s = withItems(1);
  b.Frame(s);
  EXPECT_FALSE(b.Find("bar-prev"));
  EXPECT_FALSE(b.Find("bar-next"));
  EXPECT_EQ(b.Text("bar-second"), "最后一张");

  // None: paste and skip are off and do nothing, exit still works.
  s = withItems(0);
  b.Frame(s);
  EXPECT_EQ(b.Text("bar-index-txt"), "0");
  EXPECT_EQ(b.Text("bar-title"), "等待复制…");
  EXPECT_FALSE(b.Find("bar-paste-keycap"));
  EXPECT_FLOAT_EQ(b.Find("bar-paste")->style.opacity, 0.38f);
  // Drops the five names recorded above, so the next comparison sees only the clicks on the empty
  // bar.
  b.calls.clear();
  for (const char* key : {"bar-paste", "bar-skip", "bar-exit"}) b.Click(key, s);
  EXPECT_EQ(b.calls, std::vector<std::string>{"exit"});
}

// The second line has one place for several messages. With two entries there is a next title to
// show, yet the error takes the line first, and the full notice takes it once the error is
// cleared.
TEST(StackBarView, ErrorsFullQueuesAndCompletion) {
  Bar b;
  Snapshot s = withItems(2);
  s.Full = true;
  s.Error = "clipboard changed";
  b.Frame(s);
  EXPECT_EQ(b.Text("bar-second"), "clipboard changed");
  EXPECT_TRUE(b.Find("stack-bar-pill")->draw);  // the error wash
  s.Error.clear();
  b.Frame(s);
  EXPECT_EQ(b.Text("bar-second"), "队列已满，新复制将不再入栈");
  EXPECT_FALSE(b.Find("stack-bar-pill")->draw);

  // A new snapshot replaces the old one whole, so the full flag set above does not carry over into
  // the completed state.
  s = withItems(0);
  s.Active = false;
  s.LastEvent = "completed";
  b.Frame(s);
  EXPECT_TRUE(b.Find("bar-done-badge"));
  EXPECT_EQ(b.Text("bar-done-txt"), "顺序粘贴已完成");
  EXPECT_TRUE(b.Find("bar-exit"));
  EXPECT_FALSE(b.Find("bar-paste"));
  EXPECT_FALSE(b.Find("bar-skip"));
  EXPECT_TRUE(b.Find("stack-bar-pill")->draw);  // the success wash
}

// A CR LF pair becomes one space, but LF CR counts as two breaks and gives two, so inner runs are
// not collapsed. Spaces at the ends are trimmed, and text with nothing left becomes a dash.
TEST(StackCursorView, SingleLinePreview) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\r\nb", "a b"}, {"a\n\rb", "a  b"}, {"\tx\ty ", "x y"}, {" \r\n \n\t", "—"}, {"", "—"}, {"中文", "中文"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(singleLinePreview(in), want) << in;
}

}  // namespace
}  // namespace kivo::stackui

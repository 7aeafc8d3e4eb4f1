/*
 * Tests the toast list on its own, then the frame step and the card through a harness that draws
 * frames, moves the clock and sends pointer input. Store tests read the records directly. Drawing
 * tests find elements by key or role after a frame, act on them, and draw again, because input and
 * layout take effect through frames. Expected numbers come from the durations, offsets and sizes
 * set in the drawing code.
 */
#include "app/desktop/revorir/toast.h"

#include <gtest/gtest.h>

#include "app/desktop/revorir/revorir_testutil_test.h"

namespace kivo::revorir {
namespace {

using testutil::Harness;

// Ids and revisions count separately: the replacement takes revision 3 but no generated id, so the
// next toast is toast-3 with revision 4.
TEST(ToastStore, IdsRevisionsAndReplacement) {
  ToastStore s;
  EXPECT_EQ(s.Show("一", {}), "toast-1");
  EXPECT_EQ(s.Show("二", {}), "toast-2");
  ToastOptions o;
  o.ID = "toast-1";
  s.Show("三", o);
  ASSERT_EQ(s.items().size(), 2u);
  EXPECT_EQ(s.items()[0].title, "三");  // replaced in place
  EXPECT_EQ(s.items()[0].revision, 3u);
  EXPECT_EQ(s.items()[0].status, "neutral");
  EXPECT_EQ(s.Success("好", {}), "toast-3");
  EXPECT_EQ(s.items()[2].status, "success");
}

TEST(ToastStore, UpdateKeepsEmptyFieldsAndNeverCreates) {
  ToastStore s;
  s.Update("nope", "x", {});
  EXPECT_TRUE(s.items().empty());
  ToastOptions o;
  o.ID = "a";
  o.Description = "描述";
  o.Duration = Millis(2000);
  int dismissed = 0;
  o.OnDismiss = [&] { ++dismissed; };
  s.Warning("标题", o);
  // Title, status, duration and dismiss callback are kept when empty, but the description is not.
  // The dismissal further down shows that the callback survived the update.
  s.Update("a", "", {});
  const toastRecord& r = s.items()[0];
  EXPECT_EQ(r.title, "标题");
  EXPECT_EQ(r.status, "warning");
  EXPECT_EQ(r.description, "");
  EXPECT_EQ(r.duration, Millis(2000));
  s.Dismiss("a");
  EXPECT_EQ(dismissed, 1);
  s.Dismiss("a");
  s.Dismiss("");
  EXPECT_EQ(dismissed, 1);
}

// A stable revision is what keeps the card from entering again, so it is checked both for repeated
// equal calls and for a changed description.
TEST(ToastStore, SyncPersistentKeepsRevisionWhileUnchanged) {
  ToastStore s;
  ToastOptions o;
  o.Description = "离线";
  s.SyncPersistent("net", "网络", o);
  uint64_t rev = s.items()[0].revision;
  for (int i = 0; i < 5; ++i) {
    ToastOptions again;
    again.Description = "离线";
    // The first sync had no callback, so finding one afterwards shows that an unchanged call still
    // takes over the new one.
    again.OnDismiss = [] {};
    s.SyncPersistent("net", "网络", again);
  }
  EXPECT_EQ(s.items()[0].revision, rev);
  EXPECT_TRUE(s.items()[0].onDismiss);
  ToastOptions changed;
  changed.Description = "重新连接中";
  s.SyncPersistent("net", "网络", changed);
  EXPECT_EQ(s.items()[0].revision, rev);
  EXPECT_EQ(s.items()[0].description, "重新连接中");
  EXPECT_EQ(s.items()[0].duration, Millis(-1));
  s.SyncPersistent("", "x", {});
  EXPECT_EQ(s.items().size(), 1u);
}

// Keeps one store and one set of options across frames, so countdown and pause state carry over
// from frame to frame.
struct ToastHarness {
  Harness h{false, 800, 600};
  ToastStore store;
  ToasterOptions opts;
  void Frame() {
    h.Frame([&](const Kit& kit, ui::Ui& ui) { Toaster(kit, ui, &store, opts); });
  }
};

TEST(Toaster, TrimsOldestFirstAndRunsItsCallback) {
  ToastHarness t;
  std::vector<std::string> gone;
  // One more than the default maximum of 3, so exactly the first toast has to go.
  for (int i = 0; i < 4; ++i) {
    ToastOptions o;
    o.OnDismiss = [&gone, i] { gone.push_back(std::to_string(i)); };
    t.store.Show("提示", o);
  }
  t.Frame();
  EXPECT_EQ(gone, (std::vector<std::string>{"0"}));
  EXPECT_EQ(t.store.items().size(), 3u);
  EXPECT_EQ(t.store.items()[0].id, "toast-2");
}

TEST(Toaster, CountsDownByFrameTimeAndPausesOnHover) {
  ToastHarness t;
  int gone = 0;
  ToastOptions o;
  o.Duration = Millis(2000);
  o.OnDismiss = [&] { ++gone; };
  t.store.Show("已复制", o);
  t.Frame();
  // A second frame at this point gives the record a lastTick from a counted frame before the
  // pointer moves.
  t.Frame();
  const ui::Element* card = nullptr;
  for (const auto& e : t.h.ui().elements()) {
    if (e.role == "status") card = &e;
  }
  ASSERT_NE(card, nullptr);
  // Hover the card and let 3 s of frames pass: no time is lost.
  t.h.win().Move(card->rect.x + 20, card->rect.y + 20);
  // Each round draws before it moves the clock, so the hover is seen before any time passes. The
  // 3000 ms that follow are longer than the toast's 2000 ms and would end it if they counted.
  for (int i = 0; i < 30; ++i) {
    t.Frame();
    t.h.Step(100);
  }
  EXPECT_TRUE(t.store.paused());
  EXPECT_EQ(gone, 0);
  EXPECT_FALSE(t.h.ui().NextFrameAt());  // paused: no wake-ups
  EXPECT_GT(t.store.items()[0].remaining, Millis(1900));
  t.h.win().Leave();
  // The first frame after the pointer leaves still counts as paused, because the flag is cleared
  // at its end. The 20 frames after it use up the 2000 ms.
  for (int i = 0; i < 21; ++i) {
    t.Frame();
    EXPECT_TRUE(gone || t.h.ui().NextFrameAt());
    t.h.Step(100);
  }
  t.Frame();
  EXPECT_EQ(gone, 1);
  EXPECT_TRUE(t.store.items().empty());
}

// Finds a card without knowing its revision. For "toast-1" the prefix is "toast-toast-1-"; the
// closing dash keeps it from matching the card of "toast-10".
const ui::Element* CardWrapper(ui::Ui& ui, std::string_view id) {
  for (const auto& e : ui.elements()) {
    if (e.key.starts_with("toast-" + std::string(id) + "-")) return &e;
  }
  return nullptr;
}

TEST(Toaster, CardsEnterFromABlurAndLeaveBlurring) {
  ToastHarness t;
  t.store.Show("已复制", ToastOptions{});
  t.Frame();
  const ui::Element* w = CardWrapper(t.h.ui(), "toast-1");
  ASSERT_NE(w, nullptr);
  // At the start of the entrance t is 0, which gives blur 4 and opacity 0. The exit blur of 3 is
  // set on the wrapper from its first frame.
  EXPECT_EQ(w->style.blur, 4);
  EXPECT_EQ(w->style.opacity, 0);
  EXPECT_EQ(w->style.exit.blur, 3);
  // The entrance lasts 250 ms, so this step reaches its end pose.
  t.h.Step(250);
  t.Frame();
  w = CardWrapper(t.h.ui(), "toast-1");
  EXPECT_EQ(w->style.blur, 0);
  EXPECT_EQ(w->style.opacity, 1);

  t.h.win().SetReducedMotion(true);
  t.store.Show("又复制", ToastOptions{});
  t.Frame();
  w = CardWrapper(t.h.ui(), "toast-2");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->style.blur, 0);
  // Under reduced motion the wrapper's exit and layout settings are left at their defaults, with
  // no duration.
  EXPECT_EQ(w->style.exit.ms, 0);
  EXPECT_EQ(w->style.layout_motion.ms, 0);
}

TEST(Toaster, CardsThatChangePlaceGlideThere) {
  ToastHarness t;
  t.store.Show("第一", ToastOptions{});
  t.store.Show("第二", ToastOptions{});
  t.Frame();
  // Longer than the 250 ms entrance, so its offset no longer affects the position measured next.
  t.h.Step(300);
  t.Frame();
  const ui::Element* first = CardWrapper(t.h.ui(), "toast-1");
  ASSERT_NE(first, nullptr);
  float before = first->rect.y;
  // The newest (bottom) card goes: the older one moves down to the edge
  // but starts from where it was.
  t.store.Dismiss("toast-2");
  t.Frame();
  first = CardWrapper(t.h.ui(), "toast-1");
  float after = first->rect.y;
  ASSERT_GT(after, before);
  // The layout has already moved the card down; a negative offset of the same size draws it where
  // it was, and the glide then brings that offset to 0.
  EXPECT_FLOAT_EQ(first->style.transform.ty, before - after);
  t.h.Step(250);
  t.Frame();
  EXPECT_EQ(CardWrapper(t.h.ui(), "toast-1")->style.transform.ty, 0);
}

TEST(Toaster, ActionsAndCloseButton) {
  ToastHarness t;
  int kept = 0, closed = 0, dismissed = 0;
  ToastOptions o;
  // Without a countdown the toast can leave only through its buttons, so the counts below come
  // from the clicks.
  o.Duration = Millis(-1);
  // The fifth value is KeepOpen: the first action leaves the toast in place, the second closes it
  // and so runs the dismiss callback too.
  o.Actions = std::vector<ToastAction>{{"撤销", "", false, false, true, [&] { ++kept; }},
                                       {"查看", "", false, false, false, [&] { ++closed; }}};
  o.OnDismiss = [&] { ++dismissed; };
  t.store.Show("已删除", o);
  t.Frame();
  t.Frame();
  auto find = [&](const char* key) -> const ui::Element* {
    return t.h.ui().Find(key);
  };
  const ui::Element* first = find("0");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->rect.h, 32);  // small buttons
  t.h.win().Click(first->rect.x + 5, first->rect.y + 5);
  t.Frame();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(t.store.items().size(), 1u);
  const ui::Element* second = find("1");
  t.h.win().Click(second->rect.x + 5, second->rect.y + 5);
  t.Frame();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(dismissed, 1);
  EXPECT_TRUE(t.store.items().empty());
  // A never-expiring toast asks for no frames.
  ToastOptions p;
  p.Duration = Millis(-1);
  t.store.Show("常驻", p);
  t.Frame();
  // Lets the entrance finish first, since a running animation could ask for frames of its own.
  t.h.Step(500);
  t.Frame();
  EXPECT_FALSE(t.h.ui().NextFrameAt());
  const ui::Element* close = find("close");
  ASSERT_NE(close, nullptr);
  t.h.win().Click(close->rect.x + 10, close->rect.y + 10);
  t.Frame();
  EXPECT_TRUE(t.store.items().empty());
}

TEST(Toaster, GeometryProgressAndFailures) {
  struct Case {
    int width;
    float inset, stack;
  };
  // Less 24, the widths give 476, 276, 176 and 1256; the limits of 240 and 400 change all but the
  // second. The inset is 24 from a width of 640 up.
  for (const Case& c : {Case{500, 12, 400}, Case{300, 12, 276}, Case{200, 12, 240}, Case{1280, 24, 400}}) {
    Harness h(false, c.width, 400);
    ToastStore store;
    store.Show("提示", {});
    h.Frame([&](const Kit& kit, ui::Ui& ui) { Toaster(kit, ui, &store, {}); });
    EXPECT_EQ(h.ui().Find("stack")->rect.w, c.stack) << c.width;
    EXPECT_EQ(h.ui().Find("revorir.toaster")->style.padding.top, c.inset) << c.width;
  }
  Harness h;
  ToastStore store;
  ToastOptions zero;
  // An explicit 0 draws no bar and 1.5 is cut to 1, so one bar as wide as the stack is expected.
  zero.Progress = 0;
  store.Show("零", zero);
  ToastOptions over;
  over.Progress = 1.5f;
  store.Show("满", over);
  auto view = [&](const Kit& kit, ui::Ui& ui) { Toaster(kit, ui, &store, {}); };
  h.Frame(view);
  // The bar takes its width from the card's bounds in the previous frame, so one frame is not
  // enough.
  h.Frame(view);
  int bars = 0;
  for (const auto& e : h.ui().elements()) {
    if (e.key == "countdown") {
      ++bars;
      EXPECT_FLOAT_EQ(e.rect.w, h.ui().Find("stack")->rect.w);
    }
  }
  EXPECT_EQ(bars, 1);
  ToasterOptions left;
  left.Position = "left";
  h.Frame([&](const Kit& kit, ui::Ui& ui) { Toaster(kit, ui, nullptr, left); });  // absent store: nothing
  EXPECT_DEATH(h.Frame([&](const Kit& kit, ui::Ui& ui) { Toaster(kit, ui, &store, left); }),
               "revorir: unknown toast position left");
  ToastOptions bad;
  // The store accepts any status; the unknown one is fatal when its card is drawn. With three
  // toasts the list is still within the default maximum, so nothing is trimmed.
  bad.Status = "fatal";
  store.Show("坏", bad);
  EXPECT_DEATH(h.Frame(view), "revorir: unknown notification status fatal");
}

TEST(Notification, CardLookPerStatus) {
  Harness h;
  h.Frame([](const Kit& kit, ui::Ui& ui) {
    NotificationOptions o;
    o.Title = "同步失败";
    o.Status = "error";
    o.Description = "请检查网络";
    o.Timestamp = "刚刚";
    ui.Key("n");
    Notification(kit, ui, o);
  });
  const ui::Element& card = h.At({"n"});
  EXPECT_EQ(card.role, "alert");
  // The wide right padding, as the card can be dismissed.
  EXPECT_EQ(card.style.padding.right, 44);
  EXPECT_EQ(card.style.radius.tl, 16);
  EXPECT_EQ(h.At({"n", "visual"}).rect.w, 40);
  EXPECT_EQ(h.At({"n", "visual"}).style.background.Hex(), "#FFE4E6");
  EXPECT_EQ(h.At({"n", "ico"}).icon_color.Hex(), "#EC003F");
  EXPECT_EQ(h.At({"n", "ts"}).text_style.color.Hex(), "#A1A1A1");
  EXPECT_EQ(h.At({"n", "desc"}).text_style.color.Hex(), "#737373");
  // 12 from the top of the padding box, inside the 1-pixel border.
  EXPECT_EQ(h.At({"n", "close"}).rect.y - card.rect.y, 12 + 1);
  EXPECT_EQ(card.rect.right() - h.At({"n", "close"}).rect.right(), 12 + 1);
}

// A title longer than the card is wide wraps inside the card: its lines
// start below the card's top padding and end above what follows it (the
// description, the actions), with a timestamp beside it or not.
TEST(Notification, ALongTitleWrapsInsideTheCard) {
  struct Case {
    const char* name;
    std::string timestamp, description;
    bool action;
  };
  const std::string title = "Plugin settings were saved. Quit and restart the desktop app for them to take effect.";
  for (const Case& c : {Case{"title alone", "", "", false}, Case{"with an action", "", "", true},
                        Case{"with a description", "", "请前往设备管理核对。", false},
                        Case{"with a timestamp", "刚刚", "", true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Narrow enough that the title cannot fit on one line.
    h.FrameIn(300, [&](const Kit& kit, ui::Ui& ui) {
      NotificationOptions o;
      o.Title = title;
      o.Status = "warning";
      o.Timestamp = c.timestamp;
      o.Description = c.description;
      if (c.action) o.Actions = std::vector<ToastAction>{{"Restart now", "primary", false, false, true, [] {}}};
      ui.Key("n");
      Notification(kit, ui, o);
    });
    const ui::Element& card = h.At({"n"});
    const ui::Element& t = h.At({"n", "title"});
    EXPECT_GT(t.rect.h, 30) << "the title takes more than one line";
    EXPECT_GE(t.rect.y, card.rect.y + card.style.padding.top);
    EXPECT_LE(t.rect.right(), card.rect.right());
    // The element right below the header: the description if there is one, else the actions, and
    // nothing for the title alone.
    const ui::Element* next = !c.description.empty() ? h.Child(card, "desc") : c.action ? h.Child(card, "actions") : nullptr;
    if (next) { EXPECT_GE(next->rect.y, t.rect.bottom()) << "what follows the title starts below it"; }
    // The card has to grow with the wrapped title, not merely clip it.
    EXPECT_LE(t.rect.bottom(), card.rect.bottom() - card.style.padding.bottom);
  }
}

}  // namespace
}  // namespace kivo::revorir

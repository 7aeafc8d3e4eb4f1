#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/quick_mirror.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_frame.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/pointer_shape.h"

namespace kivo::desktopui {
namespace {

// The satellite of a panel in multi-select mode, over a bare model.
struct Multi {
  Multi() : win(clock, 400, 480) {
    bridge.view = std::move(mirror);
    p.live = &bridge;
    p.visible = true;
    p.multiMode = true;
  }
  void add(qpEntry e, bool queued = true) {
    p.rows.push_back(e);
    p.entries = p.rows;
    if (queued) {
      p.multiIDs.push_back(e.id);
      p.multiEntries[e.id] = e;
    }
  }
  void addTexts(std::initializer_list<const char*> ids) {
    for (const char* id : ids) add({.id = id, .title = std::string("title ") + id, .text = id, .kind = "文本"});
  }
  // Draws a frame and takes the pointer shape it asked for, as a host does.
  void draw() {
    win.Frame([this](ui::Ui& ui) { renderSatellite(ui, p, {}); });
    shape = ui::TakePointerShape(win.ui());
  }
  std::string shape;
  const ui::Element* find(std::string_view key) { return win.ui().Find(std::string(key)); }
  // The text of the first text element at or below `key`.
  std::string textIn(std::string_view key) {
    const auto& els = win.ui().elements();
    const ui::Element* at = find(key);
    if (!at) return {};
    std::vector<int> todo{static_cast<int>(at - els.data())};
    while (!todo.empty()) {
      const ui::Element& e = els[static_cast<size_t>(todo.front())];
      todo.erase(todo.begin());
      if (!e.text.empty()) return e.text;
      todo.insert(todo.begin(), e.children.begin(), e.children.end());
    }
    return {};
  }
  std::pair<float, float> centre(std::string_view key) {
    const ui::Element* e = find(key);
    EXPECT_NE(e, nullptr) << key;
    if (!e) return {0, 0};
    return {e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2};
  }
  void click(std::string_view key) {
    auto [x, y] = centre(key);
    win.Click(x, y);
    draw();
    draw();
  }
  runtime::FakeClock clock;
  ui::HeadlessWindow win;
  liveState live;
  // The panel's mirror over `live` and its rooms; the bridge owns it.
  std::unique_ptr<panelMirror> mirror = std::make_unique<panelMirror>(&live);
  quickMirrorRooms& v = mirror->rooms();
  quickLive bridge;
  quickPanelState p;
};

TEST(QuickPanelMultiView, AnEmptyQueueExplainsItselfAndItsClearButtonLeavesMultiSelect) {
  Multi m;
  m.add({.id = "gone", .title = "x", .kind = "文本"}, false);
  m.p.multiIDs = {"unknown"};  // queued, but resolves to no entry
  m.draw();
  m.draw();
  EXPECT_NE(m.find("multi-empty"), nullptr);
  EXPECT_EQ(m.find("multi-merge-box"), nullptr);
  EXPECT_EQ(m.find("satellite-multi-scroll"), nullptr);
  EXPECT_EQ(m.textIn("multi-empty"), "在左侧按顺序勾选记录");
  EXPECT_EQ(m.textIn("multi-footer"), "已选 0 项（按勾选顺序）");
  EXPECT_EQ(m.textIn("multi-clear"), "退出多选");
  EXPECT_EQ(m.textIn("multi-merge-paste"), "合并粘贴");
  // The id that resolves to nothing is still queued: the first press
  // clears the queue, the second leaves multi-select.
  m.click("multi-clear");
  EXPECT_TRUE(m.p.multiIDs.empty());
  EXPECT_TRUE(m.p.multiMode);
  m.click("multi-clear");
  EXPECT_FALSE(m.p.inMultiSelect());
}

TEST(QuickPanelMultiView, OneEntryCannotBeMergedAndSaysWhy) {
  Multi m;
  m.addTexts({"a"});
  m.draw();
  m.draw();
  EXPECT_EQ(m.find("multi-reverse"), nullptr);
  ASSERT_NE(m.find("merge-warn"), nullptr);
  EXPECT_EQ(m.textIn("merge-warn"), "至少选择 2 条文本条目即可按序合并");
  EXPECT_EQ(m.find("merge-preview"), nullptr);
  EXPECT_TRUE(m.find("multi-merge-paste")->disabled);
  EXPECT_TRUE(m.find("multi-merge-copy")->disabled);
  EXPECT_FALSE(m.find("multi-start-stack")->disabled);
  EXPECT_EQ(m.textIn("multi-merge-paste"), "合并粘贴 (1)");
  EXPECT_EQ(m.textIn("multi-clear"), "清空");
}

TEST(QuickPanelMultiView, TheQueueIsNumberedReversedRemovedAndMergedWithTheChosenSeparator) {
  Multi m;
  m.addTexts({"a", "b", "c"});
  m.add({.id = "nl", .title = "two\nlines\r", .text = "x", .kind = "文本"}, false);
  m.p.multiIDs.push_back("nl");
  m.draw();
  m.draw();
  EXPECT_EQ(m.textIn("multi-sat-hdr"), "队列顺序与内置合并预览");
  ASSERT_NE(m.find("multi-reverse"), nullptr);
  EXPECT_EQ(m.textIn("q-nl"), "⋮⋮");
  EXPECT_NE(m.find("q-c"), nullptr);
  // A title with line breaks shows on one line.
  bool oneLine = false;
  for (const auto& e : m.win.ui().elements()) oneLine |= e.text == "two lines ";
  EXPECT_TRUE(oneLine);
  m.p.multiIDs.pop_back();
  m.draw();

  // Merged in queue order with the default separator, a line feed.
  EXPECT_EQ(m.textIn("merge-preview"), "a\nb\nc");
  EXPECT_FALSE(m.find("multi-merge-copy")->disabled);
  EXPECT_TRUE(m.find("multi-merge-paste")->disabled);  // nothing captured to paste into

  m.click("sep-comma");
  EXPECT_EQ(m.p.mergeSepID, "comma");
  EXPECT_TRUE(m.find("sep-comma")->selected);
  EXPECT_FALSE(m.find("sep-nl")->selected);
  EXPECT_EQ(m.textIn("merge-preview"), "a, b, c");

  m.click("multi-reverse");
  EXPECT_EQ(m.p.multiIDs, (std::vector<std::string>{"c", "b", "a"}));
  m.click("rm-b");
  EXPECT_EQ(m.p.multiIDs, (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(m.textIn("merge-preview"), "c, a");
  EXPECT_EQ(m.textIn("multi-merge-paste"), "合并粘贴 (2)");
}

TEST(QuickPanelMultiView, ARowDraggedOntoAnotherTakesItsPlace) {
  Multi m;
  m.addTexts({"a", "b", "c"});
  m.draw();
  m.draw();
  auto drag = [&m](std::string_view from, std::string_view to) {
    auto [x0, y0] = m.centre(from);
    auto [x1, y1] = m.centre(to);
    m.win.Down(x0, y0);
    m.draw();
    m.win.Move(x0, (y0 + y1) / 2);
    m.draw();
    m.win.Move(x1, y1);
    m.draw();
    m.draw();
    m.win.Up(x1, y1);
    m.draw();
    m.draw();
  };
  drag("q-a", "q-c");
  EXPECT_EQ(m.p.multiIDs, (std::vector<std::string>{"b", "c", "a"}));
  drag("q-a", "q-b");
  EXPECT_EQ(m.p.multiIDs, (std::vector<std::string>{"a", "b", "c"}));
  // Dropped on itself: nothing moves, even after passing over another
  // row; a plain click is no drag either.
  {
    auto [x0, y0] = m.centre("q-b");
    auto [x1, y1] = m.centre("q-c");
    m.win.Down(x0, y0);
    m.draw();
    m.win.Move(x1, y1);
    m.draw();
    m.draw();
    EXPECT_EQ(m.find("q-c")->style.border_color, m.find("multi-merge-paste")->style.background);  // the target's accent
    m.win.Move(x0, y0);
    m.draw();
    m.draw();
    m.win.Up(x0, y0);
    m.draw();
  }
  EXPECT_EQ(m.p.multiIDs, (std::vector<std::string>{"a", "b", "c"}));
  m.click("q-c");
  EXPECT_EQ(m.p.multiIDs, (std::vector<std::string>{"a", "b", "c"}));
}

// The grab pointer over a queue row, the grabbing one for the whole drag
// (over other rows and off the rows too), the default elsewhere and after
// the drop.
TEST(QuickPanelMultiView, TheQueueRowsShowTheGrabPointerAndTheDragTheGrabbingOne) {
  Multi m;
  m.addTexts({"a", "b", "c"});
  m.draw();
  m.draw();
  auto [ax, ay] = m.centre("q-a");
  auto [cx, cy] = m.centre("q-c");
  auto [fx, fy] = m.centre("multi-merge-paste");
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* shape;
    float dragged_opacity;  // the row "a"'s
  } steps[] = {
      {"over a row", [&] { m.win.Move(ax, ay); }, "grab", 1},
      {"over the merge button", [&] { m.win.Move(fx, fy); }, "", 1},
      {"pressed on a row, not moved yet", [&] { m.win.Move(ax, ay), m.win.Down(ax, ay); }, "grab", 1},
      {"dragged over another row", [&] { m.win.Move(cx, cy); }, "grabbing", 0.45f},
      {"dragged off the rows", [&] { m.win.Move(fx, fy); }, "grabbing", 0.45f},
      {"dropped off the rows", [&] { m.win.Up(fx, fy); }, "", 1},
      {"back over a row", [&] { m.win.Move(cx, cy); }, "grab", 1},
  };
  for (const Step& s : steps) {
    s.act();
    m.draw();
    m.draw();
    EXPECT_EQ(m.shape, s.shape) << s.what;
    EXPECT_FLOAT_EQ(m.find("q-a")->style.opacity, s.dragged_opacity) << s.what;
  }
  EXPECT_EQ(m.p.multiIDs, (std::vector<std::string>{"a", "b", "c"})) << "dropped on no row";
}

TEST(QuickPanelMultiView, WhileAMergeRunsOnlyTheFloatingStackWaits) {
  Multi m;
  m.addTexts({"a", "b"});
  m.p.mergeBusy = true;
  m.draw();
  m.draw();
  EXPECT_TRUE(m.find("multi-start-stack")->disabled);
  EXPECT_FALSE(m.find("multi-merge-copy")->disabled);
}

TEST(QuickPanelMultiView, TheActionButtonsTakeMoreLinesAsTheTextGrows) {
  quickPanelState p;  // estimated widths: no measurer outside a frame
  // At window zoom 0 the buttons share 400 - 2 - 22 = 376 pixels.
  int last = 0;
  std::vector<int> lines;
  for (float scale : {1.0f, 1.5f, 2.0f, 4.0f}) {
    const int n = multiFooterActionRows(p, 3, 376, scale);
    EXPECT_GE(n, last) << scale;
    last = n;
    lines.push_back(n);
  }
  EXPECT_EQ(lines.front(), 1);
  EXPECT_EQ(lines.back(), 3);
  EXPECT_EQ(multiFooterActionRows(p, 3, 100000, 4), 1);
  EXPECT_EQ(multiFooterActionRows(p, 3, 1, 1), 3);
  // The estimate is the label, the gap, the key cap (at least 18) and 20.
  const float w = multiFooterActionWidth(p, "", "", 6, 1);
  EXPECT_FLOAT_EQ(w, 0 + 6 + 18 + 20);

  // Drawn, the layout follows the count of lines.
  Multi m;
  m.addTexts({"a", "b"});
  m.draw();
  m.draw();
  EXPECT_NE(m.find("multi-footer-actions"), nullptr);
  m.p.textZoom = 20;  // three times the text: the paste button goes on a line of its own
  m.draw();
  m.draw();
  EXPECT_EQ(m.find("multi-footer-actions"), nullptr);
  EXPECT_NE(m.find("multi-footer-actions-stack"), nullptr);
  m.p.textZoom = 40;  // five times: one button a line
  m.draw();
  m.draw();
  EXPECT_NE(m.find("multi-footer-actions-stack"), nullptr);
  EXPECT_EQ(m.find("multi-footer-actions-secondary"), nullptr);
}

// A long queue builds only the rows in its view, over the whole queue's
// height: at the top its first rows, scrolled to the end its last ones.
TEST(QuickPanelMultiView, OnlyTheQueueRowsInViewAreBuilt) {
  Multi m;
  constexpr int kQueued = 300;
  for (int i = 0; i < kQueued; ++i) {
    m.add({.id = "e" + std::to_string(i), .title = "row " + std::to_string(i), .text = "t", .kind = "文本"});
  }
  auto built = [&] {
    std::vector<std::string> out;
    for (const ui::Element& e : m.win.ui().elements()) {
      if (e.key.starts_with("q-")) out.push_back(e.key);
    }
    return out;
  };
  m.draw();
  m.draw();
  std::vector<std::string> rows = built();
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(rows.size(), 20u);
  EXPECT_EQ(rows.front(), "q-e0");
  const ui::Element* queue = m.find("multi-queue");
  ASSERT_NE(queue, nullptr);
  EXPECT_FLOAT_EQ(queue->rect.h, 10 + kQueued * 32 + (kQueued - 1) * 4 + 10);
  m.p.satelliteScroll = 1e6;  // past the end: the view stops at the last row
  m.draw();
  m.draw();
  rows = built();
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(rows.size(), 20u);
  EXPECT_EQ(rows.back(), "q-e" + std::to_string(kQueued - 1));
  EXPECT_EQ(m.find("q-e0"), nullptr);
  const ui::Element* lastRow = m.find("q-e" + std::to_string(kQueued - 1));
  ASSERT_NE(lastRow, nullptr);
  EXPECT_FLOAT_EQ(lastRow->rect.h, 32);
}

TEST(QuickPanelMultiView, TheSatelliteIsAsTallAsTheQueueWithinItsBounds) {
  Multi m;
  const auto [w0, h0] = satelliteSize(m.p);
  EXPECT_EQ(w0, 400);
  // An empty queue: its fixed blocks (172 + header 40 + footer 70).
  EXPECT_EQ(h0, 282);
  m.p.mergeSepID = "space";  // the merged text stays on one line
  m.addTexts({"a", "b"});
  const int two = satelliteSize(m.p).second;
  m.addTexts({"c", "d", "e"});
  const int five = satelliteSize(m.p).second;
  EXPECT_GT(five, two);
  EXPECT_EQ(five - two, 3 * 32 + 3 * 4);  // three more rows and their gaps
  for (int i = 0; i < 40; ++i) m.addTexts({"x"});
  EXPECT_EQ(satelliteSize(m.p).second, 480);
  // The action menu takes the satellite's place: back to the preview's size.
  m.p.menu = "row";
  EXPECT_NE(satelliteSize(m.p).second, 480);
  // Six chips fit one line at 370 pixels; a narrow width wraps them.
  EXPECT_EQ(measureSeparatorChipRows(m.p, 370, 1), 1);
  EXPECT_GT(measureSeparatorChipRows(m.p, 60, 1), 3);
}

}  // namespace
}  // namespace kivo::desktopui

namespace kivo::desktopui {
namespace {

// The satellite sized for two queued items shows both rows whole in every
// language, also where the separator chips take two lines (the chosen
// chip's bold label is what makes English wrap).
TEST(QuickPanelMultiView, TheSizeLeavesRoomForEveryQueueRowBesideTwoLinesOfChips) {
  for (const char* lang : {"zh-CN", "en", "de", "ru", "pt-BR", "ja"}) {
    SCOPED_TRACE(lang);
    Multi m;
    m.v.language = lang;
    m.addTexts({"a", "b"});
    std::pair<int, int> size;
    m.win.Frame([&](ui::Ui& ui) {
      qpview::measureScope measuring(ui, m.p);
      size = satelliteSize(m.p);
    });
    ui::HeadlessWindow win(m.clock, size.first, size.second);
    for (int i = 0; i < 2; ++i) win.Frame([&](ui::Ui& ui) { renderSatellite(ui, m.p, {}); });
    const ui::Element* area = win.ui().Find("satellite-multi-scroll");
    const ui::Element* last = win.ui().Find("q-b");
    ASSERT_NE(area, nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_LE(last->rect.bottom(), area->rect.bottom()) << "chips " << win.ui().Find("sep-chips")->rect.h;
  }
}

// The footer's count reads whole on one line in every language, with an
// empty queue and with a queue, at the text's own size and larger: beside
// the clear and actions buttons where they all fit, else on a line of its
// own above them; the satellite sized for it still shows its queue and
// its whole footer.
TEST(QuickPanelMultiView, TheFootersCountReadsWholeOnOneLineInEveryLanguage) {
  for (const i18n::Language& lang : i18n::SupportedLanguages()) {
    for (int textZoom : {0, 3}) {
      for (bool queued : {false, true}) {
        SCOPED_TRACE(fmt::format("{} at text zoom {}, {}", lang.code, textZoom, queued ? "two queued" : "none"));
        Multi m;
        m.v.language = std::string(lang.code);
        m.p.textZoom = textZoom;
        if (queued) m.addTexts({"a", "b"});
        std::pair<int, int> size;
        m.win.Frame([&](ui::Ui& ui) {
          qpview::measureScope measuring(ui, m.p);
          size = satelliteSize(m.p);
        });
        ui::HeadlessWindow win(m.clock, size.first, size.second);
        for (int i = 0; i < 2; ++i) win.Frame([&](ui::Ui& ui) { renderSatellite(ui, m.p, {}); });
        const ui::Element* count = win.ui().Find("multi-footer-count");
        const ui::Element* clear = win.ui().Find("multi-clear");
        const ui::Element* footer = win.ui().Find("multi-footer");
        ASSERT_TRUE(count && clear && footer);
        ASSERT_TRUE(count->text_block);
        EXPECT_EQ(count->text_block->lines(), 1) << count->text;
        EXPECT_FALSE(count->text_block->ellipsized()) << count->text;
        EXPECT_LE(std::ceil(count->text_block->width()), std::ceil(count->rect.w)) << count->text;
        const bool beside = count->rect.y < clear->rect.bottom() && clear->rect.y < count->rect.bottom();
        if (beside) EXPECT_LE(count->rect.right(), clear->rect.x) << count->text << " runs under the buttons";
        EXPECT_LE(footer->rect.bottom(), static_cast<float>(size.second) + 0.5f) << "the footer is cut";
        if (queued) {
          const ui::Element* area = win.ui().Find("satellite-multi-scroll");
          const ui::Element* last = win.ui().Find("q-b");
          ASSERT_TRUE(area && last);
          EXPECT_LE(last->rect.bottom(), area->rect.bottom()) << "the queue lost its room to the footer";
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivo::desktopui


#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <optional>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/quick_mirror_window.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

TEST(QuickPanelSatellite, TheLineWindowCoversTheViewportAndAccountsForTheRest) {
  struct Case {
    std::vector<float> heights;
    float gap, top, viewport;
    int first, last;
    float before, after;
  } cases[] = {
      {std::vector<float>(10, 10), 0, 25, 20, 2, 5, 20, 50},
      {std::vector<float>(10, 10), 5, 0, 12, 0, 1, 0, 135},
      {std::vector<float>(10, 10), 5, 14, 2, 1, 2, 15, 120},   // from a gap: the next line
      {std::vector<float>(10, 10), 5, 14, 1, 1, 1, 15, 130},   // only a gap in view: no line
      {std::vector<float>(10, 10), 0, 1000, 20, 10, 10, 100, 0},  // past the end
      {{5, 300, 5}, 0, 10, 20, 1, 2, 5, 5},                     // one tall line fills it
      {{}, 0, 0, 100, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const qpLineWindow w = qpVisibleLines(c.heights, c.gap, c.top, c.viewport);
    EXPECT_EQ(w.first, c.first) << c.top;
    EXPECT_EQ(w.last, c.last) << c.top;
    EXPECT_FLOAT_EQ(w.before, c.before) << c.top;
    EXPECT_FLOAT_EQ(w.after, c.after) << c.top;
    // The spacers and the lines in view add up to the whole body.
    float shown = 0;
    for (int i = w.first; i < w.last; ++i) shown += c.heights[static_cast<size_t>(i)] + (i > w.first ? c.gap : 0);
    EXPECT_FLOAT_EQ(w.before + shown + w.after, w.total) << c.top;
  }
}

TEST(QuickPanelSatellite, PanStaysInsideThePictureAndFormatsAreNamed) {
  // A picture smaller than the area never moves.
  EXPECT_EQ(qpClampImagePan(40, -40, 100, 80, 300, 300), std::make_pair(0.0f, 0.0f));
  EXPECT_EQ(qpClampImagePan(500, -500, 1000, 600, 400, 300), std::make_pair(300.0f, -150.0f));
  EXPECT_EQ(qpClampImagePan(-20, 30, 1000, 600, 400, 300), std::make_pair(-20.0f, 30.0f));

  struct Case {
    std::string kind, text, media, label;
  } cases[] = {
      {"图片", "", "image/webp", "WEBP"}, {"图片", "", "image/jpeg", "JPEG"}, {"图片", "", "", "PNG"},
      {"文件", "/x/scan.pdf", "image/png", "PDF"}, {"文件", "/x/noext", "image/jpeg", "PNG"},
  };
  for (const auto& c : cases) {
    qpEntry e{.text = c.text, .kind = c.kind};
    EXPECT_EQ(qpImageFormatLabel(e, c.media), c.label) << c.kind << c.text << c.media;
  }
}

// A satellite over a bare model with one mirror view behind it.
struct Sat {
  Sat() : win(clock, 400, 366) {
    v.live = &live;
    bridge.view = quickMirrorOf(v);
    p.live = &bridge;
    p.visible = true;
  }
  void add(qpEntry e) {
    p.rows.push_back(e);
    p.entries = p.rows;
    entry m;
    m.id = e.id;
    v.entries.push_back(std::move(m));
  }
  void draw() {
    win.Frame([this](ui::Ui& ui) { renderSatellite(ui, p, {}); });
  }
  // The panel's frames that run a keyboard scroll's glide to its end.
  void glide() {
    p.tick(clock.Now());
    clock.Advance(std::chrono::milliseconds(100));
    p.tick(clock.Now());
  }
  std::vector<int> lines() {
    std::vector<int> out;
    for (const auto& e : win.ui().elements()) {
      if (e.key.starts_with("line-")) out.push_back(std::stoi(e.key.substr(5)));
    }
    return out;
  }
  bool showsText(std::string_view part) {
    for (const auto& e : win.ui().elements()) {
      if (e.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // A click on the middle of the element keyed `key`, and the frame that sees it.
  void click(std::string_view key) {
    const ui::Element* e = win.ui().Find(std::string(key));
    ASSERT_NE(e, nullptr) << key;
    win.Click(e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2);
    draw();
  }
  std::string textOf(std::string_view key) {
    const ui::Element* e = win.ui().Find(std::string(key));
    return e ? e->text : std::string();
  }
  runtime::FakeClock clock;
  ui::HeadlessWindow win;
  viewState v;
  liveState live;
  quickLive bridge;
  quickPanelState p;
};

// A measurer standing in for a window's text: each text is `height` high
// (or as `heights` says), and every call is kept.
struct FakeMeasure {
  struct Call {
    std::string text, font;
    int weight;
    float width, size;
  };
  float height = 50;
  std::map<std::string, float> heights;
  std::vector<Call> calls;
  void install(quickPanelState& p) {
    p.measureText = [this](std::string_view text, std::string_view font, int weight, float width, float size) {
      calls.push_back({std::string(text), std::string(font), weight, width, size});
      auto it = heights.find(std::string(text));
      return qpTextExtent{10, it != heights.end() ? it->second : height};
    };
  }
};

TEST(QuickPanelSatellite, ALongTextLaysOutOnlyTheLinesInViewAndScrolls) {
  Sat s;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  s.add({.id = "long", .title = "t", .text = text, .kind = "文本", .source = "本机", .age = "刚刚"});
  s.add({.id = "short", .title = "s", .text = "one\ntwo", .kind = "代码", .source = "laptop", .age = "1 分钟前"});
  s.p.previewID = "long";
  s.draw();
  s.draw();
  EXPECT_EQ(s.textOf("sat-header"), "文本 · 刚刚 · 来自 本机");
  std::vector<int> shown = s.lines();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), 0);
  EXPECT_LE(shown.size(), 30u);  // one satellite's height, not 20,000 lines
  EXPECT_GT(s.p.satelliteScrollMax, 0);

  // The keyboard scrolls to the end: the last line is the cut, line 499.
  s.p.scrollPreview(1e9f);
  s.glide();
  for (int i = 0; i < 4; ++i) s.draw();
  shown = s.lines();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), kQuickPreviewLines - 1);
  EXPECT_EQ(s.textOf("line-" + std::to_string(kQuickPreviewLines - 1)), "line 499…");

  // The wheel scrolls back up; then another entry starts at its top.
  const float before = s.p.satelliteScroll;
  s.win.Wheel(200, 200, -300);
  s.draw();
  EXPECT_FLOAT_EQ(s.p.satelliteScroll, before - 300);
  EXPECT_GT(s.lines().front(), 0);
  s.p.previewID = "short";
  s.draw();
  EXPECT_EQ(s.p.satelliteScroll, 0);
  EXPECT_EQ(s.lines(), (std::vector<int>{0, 1}));
  EXPECT_EQ(s.textOf("sat-header"), "代码 · 1 分钟前 · 来自 laptop");
  EXPECT_NE(s.win.ui().Find("satellite-scroll--short"), nullptr);
}

// The band the satellite lines up beside: the active row, kept inside the
// list; the first row's place before any row was laid out; the whole panel
// for a satellite that stays where it was mapped and in multi-select.
TEST(QuickPanelSatellite, ItsAnchorIsTheActiveRowInsideTheListOrTheWholePanel) {
  struct Case {
    const char* what;
    ui::Rect anchor, viewport;
    bool stable, multi;
    ui::Rect want;
  } cases[] = {
      {"no row yet", {}, {}, false, false, {0, 54, 380, 30}},
      {"the active row", {6, 120, 368, 44}, {0, 48, 380, 284}, false, false, {0, 120, 380, 44}},
      {"scrolled out above", {6, 20, 368, 44}, {0, 48, 380, 284}, false, false, {0, 48, 380, 44}},
      {"scrolled out below", {6, 320, 368, 44}, {0, 48, 380, 284}, false, false, {0, 288, 380, 44}},
      {"taller than the list", {6, 60, 368, 400}, {0, 48, 380, 284}, false, false, {0, 48, 380, 284}},
      {"past the panel", {6, 500, 368, 44}, {}, false, false, {0, 322, 380, 44}},
      {"stable", {6, 120, 368, 44}, {0, 48, 380, 284}, true, false, {0, 0, 380, 366}},
      {"multi-select", {6, 120, 368, 44}, {0, 48, 380, 284}, false, true, {0, 0, 380, 366}},
  };
  for (const Case& c : cases) {
    quickPanelState p;
    p.anchor = c.anchor;
    p.listViewport = c.viewport;
    p.stableSatellite = c.stable;
    p.multiMode = c.multi;
    EXPECT_EQ(satelliteAnchorBounds(p, 380, 366), c.want) << c.what;
  }
  // An open menu is beside its row, multi-select or not.
  quickPanelState p;
  p.multiMode = true;
  p.menu = "actions";
  p.anchor = {6, 120, 368, 44};
  EXPECT_EQ(satelliteAnchorBounds(p, 380, 366), (ui::Rect{0, 120, 380, 44}));
}

TEST(QuickPanelSatellite, ItsSizeFollowsTheContentWithinItsBounds) {
  Sat s;
  s.add({.id = "short", .title = "t", .text = "hello", .kind = "文本", .source = "本机", .age = "刚刚"});
  s.add({.id = "long", .title = "t", .text = std::string(1 << 20, 'x'), .kind = "文本", .source = "本机"});
  s.add({.id = "img", .title = "i", .kind = "图片", .source = "本机"});
  s.add({.id = "files", .title = "f", .text = "/a\n/b\n/c", .kind = "文件", .source = "本机"});
  struct Case {
    std::string id;
    int windowZoom;
    int w, h;
  } cases[] = {
      {"long", 0, 400, 480},   // the maximum, whatever the length
      {"long", 5, 600, 720},   // both follow the window zoom
      {"img", 0, 400, 310},
      {"", 0, 400, 240},       // nothing under preview
  };
  for (const auto& c : cases) {
    s.p.previewID = c.id;
    s.p.windowZoom = c.windowZoom;
    EXPECT_EQ(satelliteSize(s.p), std::make_pair(c.w, c.h)) << c.id << " " << c.windowZoom;
  }
  // A satellite that stays where it was mapped keeps one size: 400 by 366
  // for any preview, the maximum in multi-select, both after the zoom.
  s.p.stableSatellite = true;
  for (const char* id : {"short", "long", "img", ""}) {
    s.p.previewID = id;
    s.p.windowZoom = 0;
    EXPECT_EQ(satelliteSize(s.p), std::make_pair(400, 366)) << id;
    s.p.windowZoom = 2;
    EXPECT_EQ(satelliteSize(s.p), std::make_pair(480, 439)) << id;
  }
  s.p.windowZoom = 0;
  s.p.multiMode = true;
  EXPECT_EQ(satelliteSize(s.p), std::make_pair(400, 480));
  s.p.multiMode = false;
  s.p.stableSatellite = false;
  s.p.windowZoom = 0;
  s.p.previewID = "short";
  const int shortH = satelliteSize(s.p).second;
  EXPECT_GE(shortH, 104);
  EXPECT_LT(shortH, 200);
  s.p.previewID = "files";
  EXPECT_GT(satelliteSize(s.p).second, shortH);  // three rows of 24 and their gaps
  s.p.textZoom = 10;
  s.p.previewID = "short";
  EXPECT_GT(satelliteSize(s.p).second, shortH);  // larger text, taller header and body
}

// Without a window's text a height is estimated: a whole em for a wide
// character, 0.6 em for any other, ceil(advance / width) lines a line.
TEST(QuickPanelSatellite, HeightsAreEstimatedWithoutAMeasurerAndLongTextsTakeTheLimit) {
  struct Case {
    std::string text;
    float width, size, want;
  } cases[] = {
      {"你好ab", 100, 10, 14.5f},       // 10 + 10 + 6 + 6 = 32: one line
      {"你好ab", 30, 10, 29},           // two
      {"abcde", 30, 10, 14.5f},         // exactly as wide: one line
      {"abcdef", 30, 10, 29},
      {"abc", 100, 10, 14.5f},
      {"a\nb", 100, 10, 29},
      {"a\n\nb", 100, 10, 43.5f},      // an empty line is a line
      {"", 100, 10, 14.5f},
      {"中文字", 25, 10, 29},
      {"ひらがなカタカナ한글", 40, 10, 43.5f},  // kana and Hangul are wide: 100 at 40
      {"ＡＢ、。", 20, 10, 29},          // full-width forms and CJK punctuation
      {"éü", 12, 10, 14.5f},             // narrow beyond ASCII
      {"ab", 100, 0, 20.3f},             // no size: 14
      {"ab", 0, 10, 174},                // no width: 1
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(estimateWrappedTextHeight(c.text, c.width, c.size), c.want) << c.text << " at " << c.width;
  }
  quickPanelState p;
  EXPECT_EQ(measureTextHeight(p, "", "", 0, 100, 10, 480), 0);
  EXPECT_FLOAT_EQ(measureTextHeight(p, "你好ab", "", 0, 30, 10, 480), 29);
  EXPECT_EQ(measureTextHeight(p, std::string(12001, 'x'), "", 0, 100, 10, 480), 480);
  EXPECT_EQ(measureTextHeight(p, std::string(80, '\n'), "", 0, 100, 10, 333), 333);
  FakeMeasure m;
  m.install(p);
  EXPECT_EQ(measureTextHeight(p, "abc", "", 0, 100, 10, 480), 50);
  EXPECT_EQ(measureTextHeight(p, std::string(12001, 'x'), "", 0, 100, 10, 480), 480);
  EXPECT_EQ(m.calls.size(), 1u) << "a text too long was measured";
  m.height = 0;  // a measurement with no height: the estimate
  EXPECT_FLOAT_EQ(measureTextHeight(p, "abc", "", 0, 100, 10, 480), 14.5f);
}

// The size from the measured texts, as the satellite lays them out, within
// its bounds; a text too long to lay out takes the maximum unmeasured.
TEST(QuickPanelSatellite, ItsSizeFollowsItsMeasuredTexts) {
  struct Case {
    const char* what;
    qpEntry entry;
    int windowZoom = 0;
    bool menu = false, multi = false;
    float height = 50;  // every text measured
    std::pair<int, int> want;
  } cases[] = {
      // 12 + 50 + 8 of header, 2 + 20, 50 of body.
      {"a text", {.text = "hello", .kind = "文本"}, 0, false, false, 50, {400, 142}},
      {"code", {.text = "int x;", .kind = "代码"}, 0, false, false, 50, {400, 142}},
      // Three rows at least 24 each, 8 between them.
      {"three files", {.text = "/a\n/b\n/c", .kind = "文件"}, 0, false, false, 16, {400, 146}},
      {"a tall text", {.text = "hello", .kind = "文本"}, 0, false, false, 1000, {400, 480}},
      {"a short text", {.text = "hi", .kind = "文本"}, 0, false, false, 1, {400, 104}},
      // s = 1.2: width 480, within 125 .. 576.
      {"zoomed tall", {.text = "hello", .kind = "文本"}, 2, false, false, 1000, {480, 576}},
      {"zoomed short", {.text = "hi", .kind = "文本"}, 2, false, false, 1, {480, 125}},
      {"12001 code points", {.text = std::string(12001, 'x'), .kind = "文本"}, 0, false, false, 1, {400, 480}},
      {"12000 code points", {.text = std::string(12000, 'x'), .kind = "文本"}, 0, false, false, 1, {400, 104}},
      {"80 line feeds", {.text = std::string(80, '\n'), .kind = "文本"}, 0, false, false, 1, {400, 480}},
      {"79 line feeds", {.text = std::string(79, '\n'), .kind = "文本"}, 0, false, false, 1, {400, 104}},
      {"a picture", {.kind = "图片"}, 0, false, false, 1, {400, 310}},
      // Nine actions, title and hint 16: 24 + 16 + 2 + (270 + 16 + 12) + 20 + 16.
      {"the menu", {.text = "hello", .kind = "文本"}, 0, true, false, 16, {380, 376}},
      {"the zoomed menu", {.text = "hello", .kind = "文本"}, 2, true, false, 16, {456, 376}},
      // Seven actions in multi-select.
      {"the queue's menu", {.text = "hello", .kind = "文本"}, 0, true, true, 16, {380, 312}},
  };
  for (const Case& c : cases) {
    Sat s;
    qpEntry e = c.entry;
    e.id = "e";
    e.source = "本机";
    e.age = "刚刚";
    s.add(e);
    s.p.previewID = "e";
    s.p.windowZoom = c.windowZoom;
    s.p.multiMode = c.multi;
    if (c.menu) s.p.openActions();
    ASSERT_EQ(!s.p.menu.empty(), c.menu) << c.what;
    FakeMeasure m;
    m.height = c.height;
    m.install(s.p);
    EXPECT_EQ(satelliteSize(s.p), c.want) << c.what;
    for (const auto& call : m.calls) {
      EXPECT_LE(call.text.size(), 12000u) << c.what << ": a text too long was measured";
    }
  }
  // No preview: 240.
  Sat s;
  FakeMeasure m;
  m.install(s.p);
  EXPECT_EQ(satelliteSize(s.p), std::make_pair(400, 240));
}

// Fonts, weights and widths given to the measurer are the satellite's own.
TEST(QuickPanelSatellite, ItsTextsAreMeasuredInTheirFontsAndWidths) {
  Sat s;
  s.add({.id = "app", .text = "x", .kind = "文本", .source = "本机", .age = "刚刚", .sourceAppName = "Editor"});
  s.add({.id = "code", .text = "int x;", .kind = "代码", .source = "本机", .age = "刚刚"});
  s.add({.id = "files", .text = "/a\n/b", .kind = "文件", .source = "本机", .age = "刚刚"});
  FakeMeasure m;
  m.install(s.p);
  auto call = [&](std::string_view text) -> std::optional<FakeMeasure::Call> {
    for (const auto& c : m.calls) {
      if (c.text == text) return c;
    }
    return std::nullopt;
  };
  s.p.previewID = "app";
  satelliteSize(s.p);
  auto head = call("Editor · 文本 · 刚刚 · 本机");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->weight, 600);
  EXPECT_FLOAT_EQ(head->width, 400 - 34 - 22);
  EXPECT_FLOAT_EQ(head->size, 11.5f);
  s.p.textZoom = 2;
  s.p.previewID = "code";
  satelliteSize(s.p);
  auto code = call("int x;");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->font, "monospace");
  EXPECT_FLOAT_EQ(code->width, 366);
  EXPECT_FLOAT_EQ(code->size, 12 * 1.2f);
  ASSERT_TRUE(call("代码 · 刚刚 · 来自 本机"));
  s.p.previewID = "files";
  satelliteSize(s.p);
  auto file = call("/b");
  ASSERT_TRUE(file);
  EXPECT_FLOAT_EQ(file->width, 366 - 32);
  EXPECT_FLOAT_EQ(file->size, 13 * 1.2f);
}

// A frame measures and keeps the size with its key; the host asking
// between frames gets the kept size while the key is the same, an estimate
// after any change of it (never kept: back to the first content, the kept
// size serves again), and the next frame measures afresh.
TEST(QuickPanelSatellite, ASizeMeasuredInAFrameServesBetweenFramesUntilItsContentChanges) {
  struct Case {
    const char* what;
    std::function<void(Sat&)> change;
  } cases[] = {
      {"the text zoom", [](Sat& s) { s.p.textZoom = 3; }},
      {"the window zoom", [](Sat& s) { s.p.windowZoom = 1; }},
      {"the language", [](Sat& s) { s.v.language = "en"; }},
      {"another entry", [](Sat& s) { s.p.previewID = "b"; }},
      {"its text", [](Sat& s) { s.p.entries[0].text += "!"; }},
      {"its kind", [](Sat& s) { s.p.entries[0].kind = "代码"; }},
      {"its age", [](Sat& s) { s.p.entries[0].age = "1 分钟前"; }},
      {"its source", [](Sat& s) { s.p.entries[0].source = "laptop"; }},
      {"its application", [](Sat& s) { s.p.entries[0].sourceAppName = "Editor"; }},
      {"its title", [](Sat& s) { s.p.entries[0].title = "other"; }},
      {"the menu", [](Sat& s) { s.p.menu = "main"; }},
      {"multi-select", [](Sat& s) { s.p.multiMode = true; }},
  };
  for (const Case& c : cases) {
    Sat s;
    s.v.language = "zh-CN";
    s.add({.id = "a", .title = "a", .text = "hello", .kind = "文本", .source = "本机", .age = "刚刚"});
    s.add({.id = "b", .title = "b", .text = "hi", .kind = "文本", .source = "本机", .age = "刚刚"});
    s.p.previewID = "a";
    const std::pair<int, int> estimate = satelliteSize(s.p);
    EXPECT_EQ(estimate, std::make_pair(400, 104)) << c.what << ": nothing measured yet";
    FakeMeasure m;
    m.install(s.p);
    const std::pair<int, int> measured = satelliteSize(s.p);  // in a frame
    ASSERT_EQ(measured, std::make_pair(400, 142)) << c.what;
    s.p.measureText = nullptr;  // the frame ended
    EXPECT_EQ(satelliteSize(s.p), measured) << c.what << ": the kept size";
    EXPECT_TRUE(m.calls.size() > 0);
    const size_t measuredCalls = m.calls.size();

    const qpEntry before = s.p.entries[0];
    const std::string beforeLanguage = s.v.language;
    const int tz = s.p.textZoom, wz = s.p.windowZoom;
    const std::string previewID = s.p.previewID;
    c.change(s);
    const std::pair<int, int> changed = satelliteSize(s.p);
    EXPECT_NE(changed, measured) << c.what << ": the kept size after a change";
    const float scale = 1 + static_cast<float>(s.p.windowZoom) / 10;
    const int lo = static_cast<int>(std::ceil(104 * scale)), hi = static_cast<int>(std::ceil(480 * scale));
    EXPECT_EQ(changed, computeSatelliteSize(s.p, lo, hi, scale)) << c.what << ": not the estimate";
    EXPECT_EQ(m.calls.size(), measuredCalls) << c.what << ": measured outside a frame";

    // Back as it was: the kept size again, the estimate was not kept.
    s.p.entries[0] = before;
    s.p.rows[0] = before;
    s.v.language = beforeLanguage;
    s.p.textZoom = tz;
    s.p.windowZoom = wz;
    s.p.previewID = previewID;
    s.p.menu.clear();
    s.p.multiMode = false;
    EXPECT_EQ(satelliteSize(s.p), measured) << c.what << ": back to the content measured";
  }
  // A frame measures afresh, whatever is kept; opening the windows again
  // drops what was kept.
  Sat s;
  s.add({.id = "a", .title = "a", .text = "hello", .kind = "文本", .source = "本机", .age = "刚刚"});
  s.p.previewID = "a";
  FakeMeasure m;
  m.install(s.p);
  ASSERT_EQ(satelliteSize(s.p), std::make_pair(400, 142));
  m.height = 60;
  EXPECT_EQ(satelliteSize(s.p), std::make_pair(400, 162));
  s.p.measureText = nullptr;
  EXPECT_EQ(satelliteSize(s.p), std::make_pair(400, 162));
  s.p.satelliteMeasuredOK = false;
  EXPECT_EQ(satelliteSize(s.p), std::make_pair(400, 104));
}

// The satellite's own frame checks its size at its end: the host hears
// when what it shows wants another size (the first frame, a zoom step, the
// menu), with the size that frame measured, and nothing while the size
// holds or there is nothing to show.
TEST(QuickPanelSatellite, ItsOwnFrameTellsTheHostWhenItsSizeChanges) {
  Sat s;
  std::string text;
  for (int i = 0; i < 12; ++i) text += "a line of the preview that wraps somewhere in the satellite ";
  s.add({.id = "a", .title = "a", .text = text, .kind = "文本", .source = "本机", .age = "刚刚"});
  s.p.previewID = "a";
  int told = 0;
  bool measuredWhenTold = true;
  s.p.onUpdate = [&] {
    ++told;
    measuredWhenTold = measuredWhenTold && static_cast<bool>(s.p.measureText);
    const auto [w, h] = satelliteSize(s.p);
    s.p.satelliteWidth = w;
    s.p.satelliteHeight = h;
  };
  s.draw();
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(measuredWhenTold) << "the host was told outside the frame";
  const int first = s.p.satelliteHeight;
  EXPECT_GT(first, 104);
  EXPECT_LT(first, 480);
  // The size the frame measured is what the host gets between frames.
  EXPECT_EQ(satelliteSize(s.p), std::make_pair(400, first));
  s.draw();
  EXPECT_EQ(told, 1) << "nothing changed";
  s.p.textZoom = 4;
  s.draw();
  EXPECT_EQ(told, 2);
  EXPECT_GT(s.p.satelliteHeight, first);
  // Opening the menu tells the host between frames (an estimate); the
  // menu's first frame sets it right where the measurement differs.
  s.p.openActions();
  s.draw();
  EXPECT_EQ(s.p.satelliteWidth, 380);
  EXPECT_TRUE(s.p.satelliteMeasuredOK);
  EXPECT_EQ(s.p.satelliteHeight, s.p.satelliteMeasuredH);
  const int beforeMenu = told;
  s.draw();
  EXPECT_EQ(told, beforeMenu);
  // Nothing to show, or the panel gone: the host is not asked.
  s.p.menu.clear();
  s.p.previewID.clear();
  s.p.textZoom = 0;
  s.draw();
  s.p.previewID = "a";
  s.p.visible = false;
  s.draw();
  EXPECT_EQ(told, beforeMenu);
}

// The menu in the satellite: its heading, a row per action in a scroll of
// its own keyed by the menu and the entry ("menu" without one), the
// keyboard's row marked, disabled rows dimmed, and the keys' hint.
TEST(QuickPanelSatellite, TheActionMenuIsItsContentWhileOpen) {
  Sat s;
  s.add({.id = "a", .title = "a", .text = "hello", .kind = "文本", .source = "本机", .age = "刚刚"});
  s.p.previewID = "a";
  s.p.openActions();
  ASSERT_EQ(s.p.menu, "main");
  s.draw();
  EXPECT_EQ(s.textOf("sat-menu-header"), "操作");
  EXPECT_EQ(s.textOf("sat-menu-hint"), "↑↓ 选择 · ⏎ 执行 · esc 返回");
  EXPECT_NE(s.win.ui().Find("satellite-scroll-main-a"), nullptr);
  EXPECT_EQ(s.win.ui().Find("preview-body"), nullptr) << "the preview is drawn under the menu";
  // No engine: nothing pastes, so the first row that acts is "copy".
  const ui::Element* paste = s.win.ui().Find("paste");
  ASSERT_NE(paste, nullptr);
  EXPECT_TRUE(paste->disabled);
  EXPECT_FLOAT_EQ(paste->style.opacity, 0.45f);
  const ui::Element* copy = s.win.ui().Find("copy");
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(copy->disabled);
  EXPECT_NE(copy->style.background.a, 0);
  EXPECT_EQ(copy->label, "复制到剪贴板");
  // A press on a disabled row does nothing; on "进入多选模式" it enters
  // multi-select, and the satellite shows the queue.
  ASSERT_NO_FATAL_FAILURE(s.click("paste"));
  EXPECT_EQ(s.p.menu, "main");
  ASSERT_NO_FATAL_FAILURE(s.click("enter_multi"));
  s.draw();
  EXPECT_TRUE(s.p.multiMode);
  EXPECT_TRUE(s.p.menu.empty());
  EXPECT_EQ(s.win.ui().Find("sat-menu"), nullptr);
  // The queue's menu with no row to act on: keyed "menu".
  s.p.rows.clear();
  s.p.openActions();
  ASSERT_EQ(s.p.menu, "main");
  s.draw();
  EXPECT_NE(s.win.ui().Find("satellite-scroll-main-menu"), nullptr);
  EXPECT_NE(s.win.ui().Find("exit_multi"), nullptr);
}

TEST(QuickPanelSatellite, ASourceApplicationLeadsTheHeader) {
  Sat s;
  s.add({.id = "a", .title = "t", .text = "x", .kind = "文本", .source = "本机", .age = "刚刚", .sourceAppName = "Editor"});
  s.p.previewID = "a";
  s.draw();
  EXPECT_NE(s.win.ui().Find("sat-app-header"), nullptr);
  EXPECT_EQ(s.win.ui().Find("sat-header"), nullptr);
  s.p.previewID.clear();
  s.draw();
  EXPECT_EQ(s.win.ui().Find("preview-body"), nullptr);  // nothing to preview, nothing drawn
}

TEST(QuickPanelSatellite, AnImageIsFittedUntilShownAtActualSizeAndDragsWithinItsEdges) {
  Sat s;
  s.add({.id = "img", .title = "shot", .kind = "图片", .source = "本机"});
  s.p.previewID = "img";
  s.draw();
  EXPECT_NE(s.win.ui().Find("img-preview-skel"), nullptr);  // not decoded yet
  EXPECT_EQ(s.win.ui().Find("zoom"), nullptr);

  auto picture = std::make_shared<historyImage>();
  picture->width = 1200;
  picture->height = 900;
  picture->mediaType = "image/webp";
  picture->bitmap = ui::Bitmap::FromRGBA(1200, 900, std::vector<uint8_t>(1200 * 900 * 4, 255));
  ASSERT_NE(picture->bitmap, nullptr);
  s.v.entries[0].picture = picture;
  s.v.entries[0].image = picture->bitmap;
  s.draw();
  ASSERT_NE(s.win.ui().Find("image-fit"), nullptr);
  EXPECT_TRUE(s.showsText("1200 × 900 · WEBP · 来自 本机"));
  s.win.Move(200, 180);
  s.draw();
  for (int i = 0; i < 3; ++i) {
    s.clock.Advance(std::chrono::milliseconds(100));
    s.draw();
  }
  const ui::Element* zoom = s.win.ui().Find("zoom");
  ASSERT_NE(zoom, nullptr);
  s.win.Click(zoom->rect.x + zoom->rect.w / 2, zoom->rect.y + zoom->rect.h / 2);
  s.draw();
  s.draw();
  EXPECT_TRUE(s.p.actualSize);
  ASSERT_NE(s.win.ui().Find("image-actual"), nullptr);

  // A drag far to the right stops at the picture's edge.
  s.win.Down(200, 180);
  s.draw();
  s.win.Move(2000, 180);
  s.draw();
  EXPECT_TRUE(s.p.imageDragging);
  EXPECT_FLOAT_EQ(s.p.imagePanX, (1200 - s.win.ui().Find("image-area")->rect.w) / 2);
  EXPECT_FLOAT_EQ(s.p.imagePanY, 0);
  s.win.Up(2000, 180);
  s.draw();
  EXPECT_FALSE(s.p.imageDragging);

  // A reduced copy has no actual size: the mode goes and the button too.
  picture->reduced = true;
  s.draw();
  EXPECT_FALSE(s.p.actualSize);
  EXPECT_EQ(s.win.ui().Find("zoom"), nullptr);
}

}  // namespace
}  // namespace kivo::desktopui

#include <gtest/gtest.h>

#include <numeric>

#include "app/desktop/internal/desktopui/live.h"
#include "app/desktop/internal/desktopui/live_images.h"
#include "app/desktop/internal/desktopui/quick_panel_view.h"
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
    bridge.d = &v;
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
  // The estimate wraps at the width and counts a Han character as an em.
  EXPECT_FLOAT_EQ(estimateWrappedTextHeight("abc", 100, 10), 14.5f);
  EXPECT_FLOAT_EQ(estimateWrappedTextHeight("a\nb", 100, 10), 29);
  EXPECT_FLOAT_EQ(estimateWrappedTextHeight("中文字", 25, 10), 29);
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

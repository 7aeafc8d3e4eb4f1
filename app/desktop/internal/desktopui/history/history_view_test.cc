// The history list and grid drawn headless over the live mirror and the
// scripted local API, and the loading skeletons' shapes.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <map>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/history/history.h"
#include "app/desktop/internal/desktopui/history/history_testutil_test.h"
#include "app/desktop/internal/desktopui/image.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

// Draws historyList alone as the window's whole content, 900 by 600, over the scripted service.
// The tests fill `service` first and then call Start().
struct Harness : testing::DesktopShell {
  Harness() : DesktopShell(900, 600) {}
  void Start() {
    StartDesktop();
    // Must follow StartDesktop(), since it replaces the root view of the desktop that is running
    // by then. The lambda keeps `this`, so the harness has to stay in place as long as frames are
    // drawn.
    desktop->rootView = [this](ui::Ui& ui, viewState& v) {
      kit.ScaledUiRoot(ui, [&] { historyList(ui, kit, v, v.entries); }, 1);
    };
    // Records each request as its own vector and deletes nothing, so a test can tell one request
    // for several ids from several requests for one.
    v().history.requestDelete = [this](const std::vector<std::string>& ids) { deleted.push_back(ids); };
  }
  // Item elements built this frame: keys of the held entries.
  int Built() {
    int n = 0;
    // An entry that is held but has no element in the current frame adds 0, so the result is the
    // number of rows really built, not the number loaded.
    for (const auto& e : v().entries) n += Find(e.id) != nullptr;
    return n;
  }

  desktopkit::Kit kit = desktopkit::For(false);
  std::vector<std::vector<std::string>> deleted;
};

TEST(HistoryView, TheListBuildsOnlyTheRowsMeetingTheViewportUnderTheirDayGroup) {
  Harness h;
  // Ids count up in the order items are added and the list shows the newest first, so i300 is the
  // top row and i1 the last.
  h.service->Add(300);
  h.Start();
  ASSERT_TRUE(h.FramesUntil([&] { return h.Find("i300") != nullptr; }));
  EXPECT_NE(h.Find("list"), nullptr);
  EXPECT_EQ(h.Find("grid"), nullptr);
  const int built = h.Built();
  // The lower bound keeps an empty list from passing the upper one.
  EXPECT_GT(built, 3);
  EXPECT_LT(built, 20) << "a 600 px window shows a handful of rows of the " << h.v().entries.size() << " held";
  const ui::Element* title = h.Find("title");
  ASSERT_NE(title, nullptr);
  // Scrolling far down builds other rows and drops the first.
  for (int i = 0; i < 30; ++i) {
    // Thirty turns of 600 ask for 18000 px, far more than one 600 px viewport.
    h.win.Wheel(400, 300, 600);
    h.Frame();
  }
  // i300 is also missing from a frame that shows no rows at all, so the wait asks for built rows
  // as well.
  ASSERT_TRUE(h.FramesUntil([&] { return h.Find("i300") == nullptr && h.Built() > 3; }));
  EXPECT_LT(h.Built(), 20);
  EXPECT_GT(h.v().list.first, 0);
}

// Wheel steps deep in the list move the rows' pixels and paint the strip
// that came in, the pinned day header and the thumb: the picture is the one
// a whole repaint draws, at the top as deep down, in every frame of the
// long way down (where a turn stopped at the end of the rows held moves
// the list by a part of a pixel) and under a touchpad's fine steps.
TEST(HistoryView, AWheelStepDeepInTheListPaintsWhatAWholeRepaintDraws) {
  Harness h;
  h.service->Add(300);
  h.Start();
  ASSERT_TRUE(h.FramesUntil([&] { return h.Find("i300") != nullptr; }));
  // Six steps of 40 px, alternately down and up, end where they began. The first has to go down:
  // at the top of the list an upward step would move nothing, and scroll_move() would be empty.
  auto steps = [&](const char* where) {
    for (int i = 0; i < 6; ++i) {
      h.win.Wheel(400, 300, i % 2 ? -40 : 40);
      h.Frame();
      EXPECT_TRUE(h.win.ui().scroll_move()) << where << " step " << i;
      EXPECT_EQ(h.win.PixelsDifferingFromFullRepaint(), 0) << where << " step " << i;
    }
  };
  h.Frame();
  steps("top");
  int frames = 0;
  auto whole = [&] {
    EXPECT_EQ(h.win.PixelsDifferingFromFullRepaint(), 0) << "frame " << frames << " on the way down";
    ++frames;
  };
  // The frame on screen is compared before the next turn is sent, so the one that ends the loop is
  // checked too.
  ASSERT_TRUE(h.FramesUntil([&] {
    whole();
    h.win.Wheel(400, 300, 600);
    return h.v().list.first > 150;
  }));
  // The last turn of the loop above is still to be drawn here, so the comparison goes on until
  // rows are built again at the place reached.
  ASSERT_TRUE(h.FramesUntil([&] {
    whole();
    return h.Built() > 3;
  }));
  h.Frame();
  steps("deep");
  // A touchpad's steps of a part of a pixel, down and back: the rows'
  // pixels move whenever the list's drawn offset does, and no frame
  // repaints the whole list.
  const ui::Element* list = h.Find("list");
  ASSERT_NE(list, nullptr);
  // Half the list's area is the limit for a step's damage: a repaint of the whole list would come
  // to about twice that and fail.
  const double area = static_cast<double>(list->rect.w) * list->rect.h;
  int moved = 0;
  // Twelve steps of 0.3 px make 3.6 px down, and twelve more lead back. A single step may leave
  // the drawn offset on the same pixel, so moves are counted over the run instead of being
  // expected of each frame.
  for (int i = 0; i < 24; ++i) {
    h.win.Wheel(400, 300, i < 12 ? 0.3f : -0.3f);
    h.Frame();
    moved += h.win.ui().scroll_move().has_value();
    EXPECT_LT(h.win.last_damage_pixels(), area / 2) << "touchpad step " << i;
    EXPECT_EQ(h.win.PixelsDifferingFromFullRepaint(), 0) << "touchpad step " << i;
  }
  // A way of 3.6 px crosses at least three pixel boundaries in each direction, about six in all,
  // so four leaves some room.
  EXPECT_GE(moved, 4) << "3.6 px down and back moves pixels";
}

// The text elements at or under `e`, in build order.
void textsUnder(const ui::Ui& ui, const ui::Element* e, std::vector<const ui::Element*>& out) {
  // An element goes in before its children, so the first entry of `out` is the first text built
  // under `e`; markedPixels relies on that being the row's title.
  if (e->kind == ui::Kind::Text) out.push_back(e);
  // Children are indices into the element array of the current frame, so the collected pointers
  // are for use before the next frame is built.
  for (int c : e->children) textsUnder(ui, &ui.elements()[static_cast<size_t>(c)], out);
}

// Typing on changes the marks of most rows on screen and brings in a few:
// a row shown for both queries keeps the shaped layouts of its texts (its
// new marks are drawn over them), and the marks are painted over exactly
// the text that matches, before and after.
TEST(HistoryView, AnotherQueryShapesOnlyTheRowsItBringsInAndMarksTheMatches) {
  Harness h;
  // These become i1 to i4 in this order: "report" matches i1, i2 and i4, "alpha" matches i1, i3
  // and i4. The pair i1 and i4 is thus shown for both queries, and i3 only comes in with the
  // second.
  for (const char* t : {"alpha report one", "beta report", "alpha summary", "alpha report two"}) {
    h.service->AddItem(testing::FakeItem{.text = t});
  }
  h.service->Add(20);  // newer: the four are out of view until searched for
  h.Start();
  ASSERT_TRUE(h.FramesUntil([&] { return h.Find("i24") != nullptr; }));
  ASSERT_EQ(h.Find("i3"), nullptr);
  // Sets the condition and the field's text together and waits for the rows to follow. Rows seen
  // while a load runs may still belong to the previous query, so nothing is judged until it ends;
  // the ids in `gone` then prove that the old result was replaced.
  auto search = [&](const char* q, std::vector<std::string> shown, std::vector<std::string> gone) {
    h.v().query = h.v().search.buffer = q;
    return h.FramesUntil([&] {
      if (h.desktop->live().history.loading) return false;
      for (const auto& id : shown) {
        if (h.Find(id) == nullptr) return false;
      }
      for (const auto& id : gone) {
        if (h.Find(id) != nullptr) return false;
      }
      return true;
    });
  };
  // A pixel of the mark's tint or ink: blue well above red.
  auto marked = [](ui::Color c) { return c.b > c.r + 25; };
  // Marked pixels of a row's title inside the byte range [from, to) of its
  // text, and outside it.
  auto markedPixels = [&](const std::string& id, int from, int to) {
    std::vector<const ui::Element*> texts;
    textsUnder(h.win.ui(), h.Find(id), texts);
    // The row must be on screen: its element is used unchecked, and at(0) throws if it holds no
    // text.
    const ui::Element* title = texts.at(0);
    PangoRectangle a, b;
    // Pango takes byte offsets and answers in its own units, hence the division by PANGO_SCALE.
    // The left edge of the character at `to` is the end of the match. Only x is used, so the
    // matched text has to lie on one line.
    pango_layout_index_to_pos(title->text_block->layout(), from, &a);
    pango_layout_index_to_pos(title->text_block->layout(), to, &b);
    const float x0 = title->rect.x + static_cast<float>(a.x) / PANGO_SCALE;
    const float x1 = title->rect.x + static_cast<float>(b.x) / PANGO_SCALE;
    std::pair<int, int> n{0, 0};
    // Samples pixel centres over the title's box, widened by 4 px on both sides so that a mark at
    // byte 0, which reaches out past its first glyph, is still counted.
    for (float y = title->rect.y; y < title->rect.y + title->rect.h; y += 1) {
      for (float x = title->rect.x - 4; x < title->rect.x + title->rect.w + 4; x += 1) {
        if (!marked(h.win.Pixel(x + 0.5f, y + 0.5f))) continue;
        // The pill reaches 1.5 px past its glyphs.
        (x >= x0 - 3 && x < x1 + 3 ? n.first : n.second) += 1;
      }
    }
    return n;
  };

  ASSERT_TRUE(search("report", {"i1", "i2", "i4"}, {"i3"}));
  h.Frame();
  // "alpha " takes bytes 0 to 5, so "report" is the range from 6 up to but not including 12.
  auto [in, out] = markedPixels("i1", 6, 12);
  EXPECT_GT(in, 30) << "\"report\" of \"alpha report one\" is marked";
  EXPECT_EQ(out, 0);
  // Keeps the layouts' addresses rather than the elements, which are built anew each frame. The
  // addresses are only compared later, not followed.
  std::map<std::string, std::vector<PangoLayout*>> before;
  for (const char* id : {"i1", "i4"}) {
    std::vector<const ui::Element*> texts;
    textsUnder(h.win.ui(), h.Find(id), texts);
    // At least one text besides the title, so the comparison covers more of the row than its
    // marked line.
    ASSERT_GE(texts.size(), 2u) << id;
    for (const ui::Element* t : texts) before[id].push_back(t->text_block->layout());
  }

  // Taken once the "report" rows are drawn, so the difference later counts only what the second
  // query made the text cache shape.
  const size_t shaped = h.win.ui().text().misses();
  ASSERT_TRUE(search("alpha", {"i1", "i3", "i4"}, {"i2"}));
  h.Frame();
  for (const char* id : {"i1", "i4"}) {
    std::vector<const ui::Element*> texts;
    textsUnder(h.win.ui(), h.Find(id), texts);
    std::vector<PangoLayout*> now;
    for (const ui::Element* t : texts) now.push_back(t->text_block->layout());
    // Comparing whole vectors also fails when a row has gained, lost or reordered a text.
    EXPECT_EQ(now, before[id]) << id << " was shaped again";
  }
  std::vector<const ui::Element*> fresh;
  textsUnder(h.win.ui(), h.Find("i3"), fresh);
  EXPECT_GE(h.win.ui().text().misses() - shaped, 1u) << "the row that came in is shaped";
  EXPECT_LE(h.win.ui().text().misses() - shaped, fresh.size() + 2)
      << "no more than its texts and the list's count";
  // The range is now "alpha", bytes 0 to 4. A mark left over on "report" would fall to its right
  // and be counted in `out`.
  std::tie(in, out) = markedPixels("i1", 0, 5);
  EXPECT_GT(in, 30) << "\"alpha\" of \"alpha report one\" is marked";
  EXPECT_EQ(out, 0) << "\"report\" is no longer marked";
  std::tie(in, out) = markedPixels("i3", 0, 5);
  EXPECT_GT(in, 30);
  EXPECT_EQ(out, 0);
}

TEST(HistoryView, AClickSelectsOpensTheDetailAndLoadsItAndDeleteAsksForTheSelection) {
  Harness h;
  h.service->Add(5);
  h.Start();
  ASSERT_TRUE(h.FramesUntil([&] { return h.Find("i4") != nullptr; }));
  h.ClickOn("i4");
  EXPECT_EQ(h.v().selected, "i4");
  EXPECT_TRUE(h.v().detailOpen);
  EXPECT_TRUE(h.v().inspector);
  // The click only starts the load; the content reaches the mirror some frames later.
  ASSERT_TRUE(h.FramesUntil([&] { return h.desktop->live().details.content.contains("i4"); }));
  EXPECT_EQ(h.desktop->live().details.content.at("i4").text, "clip 4");
  h.win.Key("Delete");
  h.Frame();
  ASSERT_EQ(h.deleted.size(), 1u);
  EXPECT_EQ(h.deleted[0], std::vector<std::string>{"i4"});
  // In the list a second click on the selected row reopens nothing.
  h.v().detailOpen = h.v().inspector = false;
  h.clock.Advance(2s);  // not a double click
  h.ClickOn("i4");
  h.Frame();
  EXPECT_FALSE(h.v().inspector);
}

TEST(HistoryView, TheGridSharesTheSelectionAndAClickOnTheSelectedCardReopensTheDrawer) {
  Harness h;
  h.service->Add(12);
  h.Start();
  ASSERT_TRUE(h.FramesUntil([&] { return h.Find("i12") != nullptr; }));
  h.ClickOn("i11");
  ASSERT_EQ(h.v().selected, "i11");
  h.v().layout = "grid";
  ASSERT_TRUE(h.FramesUntil([&] { return h.Find("grid") != nullptr && h.Find("i11") != nullptr; }));
  // The selection was made in the list, so finding it here shows that changing the layout neither
  // resets nor copies it.
  EXPECT_EQ(h.v().list.Selection(), std::vector<std::string>{"i11"}) << "one ListState for both layouts";
  h.v().detailOpen = h.v().inspector = false;
  h.clock.Advance(2s);  // not a double click
  h.ClickOn("i11");
  h.Frame();
  // The same click on a selected row leaves the flag false in the list; in the grid it is the way
  // back to a closed drawer.
  EXPECT_TRUE(h.v().inspector);
  EXPECT_EQ(h.v().selected, "i11");
}

TEST(HistoryView, TheItemMenuActsOnTheRowsItWasOpenedOn) {
  Harness h;
  h.service->Add(5);
  h.Start();
  ASSERT_TRUE(h.FramesUntil([&] { return h.Find("i3") != nullptr; }));
  const ui::Element* row = h.Find("i3");
  // The row's centre is copied out now because the frames drawn below rebuild the elements.
  const float x = row->rect.x + row->rect.w / 2, y = row->rect.y + row->rect.h / 2;
  h.win.Move(x, y);
  h.win.ClickWith(x, y, 0, 3);
  h.Frame();
  h.Frame();
  ASSERT_TRUE(h.v().list.menuOpen);
  EXPECT_NE(h.Find("copy"), nullptr);
  EXPECT_NE(h.Find("send"), nullptr);
  const ui::Element* del = h.Find("delete");
  ASSERT_NE(del, nullptr);
  const float dx = del->rect.x + 10, dy = del->rect.y + del->rect.h / 2;
  h.win.Move(dx, dy);
  h.Frame();
  h.win.Click(dx, dy);
  h.Frame();
  ASSERT_EQ(h.deleted.size(), 1u);
  // i3 was not selected when the menu opened. The request names it alone, and the selection has
  // moved to it.
  EXPECT_EQ(h.deleted[0], std::vector<std::string>{"i3"});
  EXPECT_EQ(h.v().selected, "i3");
}

// --- skeletons ---

TEST(HistorySkeletons, ColdStartShapes) {
  desktopkit::testutil::Harness h(false, 900, 700);
  // Gives each skeleton a box of fixed size, so shares of the width have something definite to
  // resolve against. `body` runs between Open and Close and must leave the element stack balanced;
  // the key it sets first names the skeleton's root, where the paths below begin.
  auto inBox = [&](const std::function<void(ui::Ui&, const desktopkit::Kit&)>& body) {
    h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
      ui::Style s;
      s.width = 800;
      s.height = 600;
      s.align_items = ui::Align::Stretch;
      ui.Key("box");
      ui.Open(ui::Kind::Box, s);
      body(ui, kit);
      ui.Close();
    });
  };
  inBox([](ui::Ui& ui, const desktopkit::Kit& kit) {
    ui.Key("cold-list");
    coldStartListSkeleton(ui, kit);
  });
  // Card 1 holds a 34 px thumbnail where the other four hold a 28 px icon, which is why the loop
  // leaves it out.
  EXPECT_FLOAT_EQ(h.At({"cold-list", "1", "th"}).rect.w, 34);
  for (const char* card : {"0", "2", "3", "4"}) {
    const ui::Element& ic = h.At({"cold-list", card, "ic"});
    EXPECT_FLOAT_EQ(ic.rect.w, 28) << card;
    // Border 1, padding 9 and offset 2 put the icon 12 px below the card's top edge.
    EXPECT_FLOAT_EQ(ic.rect.y - h.At({"cold-list", card}).rect.y, 1 + 9 + 2) << "set 2 lower than the border and padding";
  }
  const ui::Element& r1 = h.At({"cold-list", "0", "col", "r1", "bar"});
  const ui::Element& col = h.At({"cold-list", "0", "col"});
  // The first line is a share of its column, not a fixed width: 72 percent, give or take one.
  EXPECT_NEAR(r1.rect.w / col.rect.w, 0.72, 0.01);

  inBox([](ui::Ui& ui, const desktopkit::Kit& kit) {
    ui.Key("cold-grid");
    coldStartGridSkeleton(ui, kit);
  });
  // The path is row, then card: the first card of the first row is measured against the third card
  // of the second.
  const ui::Element& a = h.At({"cold-grid", "0", "0"});
  const ui::Element& c = h.At({"cold-grid", "1", "2"});
  EXPECT_FLOAT_EQ(a.rect.h, 176);
  EXPECT_FLOAT_EQ(a.rect.w, c.rect.w) << "the cards share their row equally";

  inBox([](ui::Ui& ui, const desktopkit::Kit& kit) {
    ui.Key("cold-detail");
    coldStartDetailSkeleton(ui, kit);
  });
  EXPECT_FLOAT_EQ(h.At({"cold-detail", "hdr", "prov"}).rect.w, 168);
  EXPECT_FLOAT_EQ(h.At({"cold-detail", "facts", "0"}).rect.w, h.At({"cold-detail", "facts", "2"}).rect.w);
}

TEST(HistorySkeletons, DetailBodyAndStreamingTail) {
  desktopkit::testutil::Harness h(false, 900, 700);
  entry folder;
  folder.kind = "directory";
  entry text;
  text.kind = "text";
  // The entry's kind picks the shape: "directory" gets rows under folder-skel, "text" gets lines
  // under body-skel. Both number their children from 0, so finding the child for 3 means the
  // fourth is there.
  h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) { renderDetailLoadingSkeleton(ui, kit, 20, 24, folder); });
  EXPECT_NE(h.ui().Find("folder-skel"), nullptr);
  EXPECT_NE(h.Child(h.Get("folder-skel"), "3"), nullptr) << "four rows";
  EXPECT_EQ(h.ui().Find("body-skel"), nullptr);
  h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) { renderDetailLoadingSkeleton(ui, kit, 20, 24, text); });
  EXPECT_NE(h.ui().Find("body-skel"), nullptr);
  EXPECT_NE(h.Child(h.Get("body-skel"), "l3"), nullptr);
  h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) { renderStreamingTailSkeleton(ui, kit, true, 18); });
  // With the flag true the border is a fixed translucent white; with it false it comes from the
  // kit's theme.
  EXPECT_EQ(h.At({"streaming-tail", "top-border"}).style.background, ui::Color::Rgba(255, 255, 255, 36));
  h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) { renderStreamingTailSkeleton(ui, kit, false, 18); });
  EXPECT_EQ(h.At({"streaming-tail", "top-border"}).style.background, h.kit().Color("separator-border"));
}

}  // namespace
}  // namespace kivo::desktopui

namespace kivo::desktopui {
namespace {

std::shared_ptr<ui::Bitmap> Picture(int w, int h) {
  // Four bytes per pixel, all 200, so a 40 by 20 picture takes 3200 bytes. The content is plain
  // because the tests look at element styles, not at the pixels.
  return ui::Bitmap::FromRGBA(w, h, std::vector<uint8_t>(static_cast<size_t>(w * h * 4), 200));
}

TEST(HistoryImageStage, APictureThereAtSelectionShowsAtOnceOneArrivingLaterFadesInAndAVeilCovers) {
  desktopkit::testutil::Harness h(false, 600, 400);
  viewState v;
  v.language = "en";
  entry e;
  e.id = "img1";
  e.kind = "image";
  // Captures `e` by reference, so a picture put into it between two calls appears in the next
  // frame under the same id.
  auto draw = [&] { h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) { renderDetailImagePreview(ui, kit, v.context(), v.live, 220, e); }); };
  // This frame has to come before the picture: it shows img1 as selected and still empty, which is
  // what makes the picture a late arrival.
  draw();
  EXPECT_NE(h.ui().Find("img-skel"), nullptr) << "no picture yet";
  EXPECT_FLOAT_EQ(h.Get("img-stage").rect.h, 220);
  e.image = Picture(40, 20);
  draw();
  ASSERT_NE(h.ui().Find("img"), nullptr);
  EXPECT_LT(h.Get("img").style.opacity, 0.5f) << "arrived after the selection: it fades in";
  EXPECT_TRUE(h.Get("img").image_contain);
  // 200 ms is enough for the fade to finish, so the next frame shows full opacity.
  h.Step(200);
  draw();
  EXPECT_FLOAT_EQ(h.Get("img").style.opacity, 1.f);

  entry other = e;
  // A new id makes this a new selection, and its picture is there from the first frame. Under the
  // old id, img1's finished fade would give the same opacity and prove nothing.
  other.id = "img2";
  other.picture = std::make_shared<historyImage>();
  other.picture->bitmap = other.image;
  // A non-zero edge marks a scaled-down picture, which gets the blur; 0 stands for full size, as
  // the badge test uses it.
  other.picture->edge = 256;
  h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) { renderDetailImagePreview(ui, kit, v.context(), v.live, 210, other); });
  EXPECT_FLOAT_EQ(h.Get("img").style.opacity, 1.f) << "there at selection: no fade";
  EXPECT_FLOAT_EQ(h.Get("img").style.blur, 6.f) << "scaled down: veiled";
  EXPECT_EQ(h.ui().Find("hd-badge"), nullptr) << "no detail load running";
}

TEST(HistoryImageStage, TheFullImageBadgeWaitsForTheLoadToRun120ms) {
  liveState s;
  viewState v;
  v.language = "en";
  v.live = &s;
  desktopkit::testutil::Harness h(false, 600, 400);
  entry e;
  e.id = "img";
  e.kind = "image";
  e.picture = std::make_shared<historyImage>();
  e.picture->bitmap = Picture(10, 10);
  e.picture->edge = 256;
  s.details.loadingSince = s.now();
  h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) { renderDetailImagePreview(ui, kit, v.context(), v.live, 220, e); });
  EXPECT_EQ(h.ui().Find("hd-badge"), nullptr);
  // Moving the start back takes the place of waiting: 150 ms have passed, over the limit of 120,
  // where the frame before had almost none.
  s.details.loadingSince = s.now() - std::chrono::milliseconds(150);
  h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) { renderDetailImagePreview(ui, kit, v.context(), v.live, 220, e); });
  ASSERT_NE(h.ui().Find("hd-badge"), nullptr);
  EXPECT_EQ(h.At({"hd-badge", "lbl"}).text, "Loading full image…");
  // The spinner turns in the badge: painted, only kept from assistive
  // technology.
  const ui::Element& spin = h.At({"hd-badge", "spin"});
  EXPECT_FALSE(spin.hidden) << "a hidden element is not painted";
  EXPECT_EQ(spin.role, "presentation");
  // The wrapper is presentational and its only child carries the progressbar role, so both levels
  // are checked.
  ASSERT_EQ(spin.children.size(), 1u);
  EXPECT_EQ(h.ui().elements()[spin.children[0]].role, "progressbar");
  // The load still counts as running for over 120 ms; only the picture's size has changed, so that
  // alone removes the badge.
  e.picture->edge = 0;
  h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) { renderDetailImagePreview(ui, kit, v.context(), v.live, 220, e); });
  EXPECT_EQ(h.ui().Find("hd-badge"), nullptr) << "never over a full-size picture";
}

TEST(HistoryImageStage, TheSourceApplicationChip) {
  desktopkit::testutil::Harness h(false, 600, 400);
  viewState v;
  v.language = "en";
  entry e;
  h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
    ui.Key("source-application");
    sourceApplication(ui, kit, v.context(), e);
  });
  EXPECT_EQ(h.ui().Find("source-application"), nullptr) << "no name: no chip";
  e.sourceAppName = "Text Editor";
  e.sourceAppID = "org.example.Editor";
  h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
    ui.Key("source-application");
    sourceApplication(ui, kit, v.context(), e);
  });
  const ui::Element& chip = h.Get("source-application");
  EXPECT_EQ(chip.label, "Source application");
  // The width is capped at 180 px, so a long application name cannot push the chip wider.
  EXPECT_LE(chip.rect.w, 180.f);
  EXPECT_EQ(h.At({"source-application", "icon"}).label, "Text Editor");
  EXPECT_EQ(h.At({"source-application", "name"}).text, "Text Editor");
}

}  // namespace
}  // namespace kivo::desktopui

// The collections page's grid (kit-gallery --page collections --grid): the
// page's items as the widget kit's grouped grid, on the page's own
// ListState, so a selection made in the list carries over. Above it a
// status line tells what the grid reported (selection, cursor, columns,
// the last activation, deletion and quick copy), for process tests.
#include <cairo.h>
#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>


#include "app/desktop/cmd/kit-gallery/gallery_collections_grid.h"

#include "app/desktop/cmd/kit-gallery/gallery_collections.h"
#include "app/desktop/internal/desktopkit/grid_grouped.h"
#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/runtime/clock.h"

namespace kivo::kitgallery {

using namespace desktopkit;

namespace {

// The grid's cards, kept between frames so their storage is reused; they
// are written afresh from the page's items every frame.
struct GridCards {
  GroupedGridProps props;
  std::string activated;
  size_t deleted = 0;
  int copies = 0;
};

// A picture painted to cover the card's image area.
std::function<void(ui::Ui&, const ui::Rect&)> Cover(const CardImage& image) {
  return [image](ui::Ui& ui, const ui::Rect&) {
    ui::Element& e = ui.Current();
    e.paint_key = reinterpret_cast<uintptr_t>(image.get());
    e.draw = [image](ui::Painter& p, const ui::Rect& r) {
      auto* s = static_cast<cairo_surface_t*>(image.get());
      int iw = cairo_image_surface_get_width(s), ih = cairo_image_surface_get_height(s);
      if (iw <= 0 || ih <= 0 || r.Empty()) return;
      float k = std::max(r.w / static_cast<float>(iw), r.h / static_cast<float>(ih));
      float w = static_cast<float>(iw) * k, h = static_cast<float>(ih) * k;
      p.Save();
      p.Clip(r, {});
      p.DrawImage(s, ui::Rect{r.x + (r.w - w) / 2, r.y + (r.h - h) / 2, w, h});
      p.Restore();
    };
  };
}

void ToCard(const ItemListItem& it, GridItem& g) {
  g.ID = it.ID;
  g.Title = it.Title;
  g.Subtitle = it.Subtitle;
  g.Kind = it.Kind;
  g.Text = it.Excerpt;
  g.ColorSwatch = it.ColorSwatch;
  g.Time = it.Time;
  g.Meta = it.Meta;
  g.SourceIcon = it.SourceIcon;
  g.SourceAppName = it.SourceAppName;
  g.SourceAppIcon = it.SourceAppIcon;
  g.Pinned = it.Pinned;
  g.Tags = it.Tags;
  g.Highlight = it.Highlight;
  g.ImageLoading = it.ImageLoading;
  // The picture is set once it arrives; the card fades it in.
  if (!it.Image) {
    g.Media = nullptr;
  } else if (!g.Media) {
    g.Media = Cover(it.Image);
  }
  if (it.VideoBadge.empty()) {
    g.VideoPreview = nullptr;
  } else if (!g.VideoPreview || g.VideoPreview->Container != it.VideoBadge) {
    auto v = std::make_shared<GridVideoPreview>();
    v->Container = videoBadgeText(it.VideoBadge);
    v->SpecLine = it.Meta;
    g.VideoPreview = std::move(v);
  }
  g.CopyLabel = it.CopyLabel;
}

}  // namespace

void CollectionsGridSection(CollectionsCtx& c) {
  CollectionsPageState& s = c.s;
  ui::Ui& ui = c.ui;
  ui::Style col;
  col.grow = 1;
  col.min_height = 0;
  ui.Key("collections-grid");
  ui.Open(ui::Kind::Box, col);
  GridCards& cards = ui.State<GridCards>("grid-cards");

  // Late thumbnails, as the list shows them.
  if (s.started_ms < 0) s.started_ms = ui.time_ms();
  bool thumbs = s.still || ui.time_ms() - s.started_ms >= s.thumbs_after_ms;
  if (!thumbs) ui.RequestFrameAfter(s.started_ms + s.thumbs_after_ms - ui.time_ms());
  const std::string& copy = c.tr("复制");
  auto& items = cards.props.Items;
  items.resize(s.items.size());
  for (size_t i = 0; i < s.items.size(); ++i) {
    ItemListItem& it = s.items[i];
    if (it.Kind == KindImage && thumbs && !it.Image && it.ImageLoading) {
      it.Image = CollectionThumb(s, static_cast<int>(i), 96);
      it.ImageLoading = false;
    }
    if (it.CopyLabel != copy) it.CopyLabel = copy;
    ToCard(it, items[i]);
    if (!items[i].OnCopy) items[i].OnCopy = [&cards] { ++cards.copies; };
  }
  cards.props.Label = c.tr("历史网格");
  cards.props.Groups = CollectionGroups(s);
  cards.props.Menu = [&c](const std::vector<std::string>& ids) {
    std::vector<MenuEntry> e;
    e.push_back({.ID = "copy", .Label = c.tr("复制"), .Icon = "copy", .Disabled = ids.size() != 1});
    e.push_back({.Separator = true});
    e.push_back({.ID = "delete", .Label = c.tr("删除"), .Destructive = true});
    return e;
  };

  // The status line sits above the grid but tells what this frame's grid
  // did: its texts are written once the grid is built.
  int status[4];
  {
    ui::Style bar;
    bar.axis = ui::Axis::Row;
    bar.gap = 16;
    bar.padding = {0, 16, 6, 16};
    bar.shrink = 0;
    ui.Open(ui::Kind::Box, bar);
    const char* keys[] = {"grid-status", "grid-opened", "grid-deleted", "grid-copied"};
    for (int k = 0; k < 4; ++k) {
      ui.Key(keys[k]);
      c.kit.Text(ui, "", {.Role = TextSmall, .Tone = ToneSecondary});
      status[k] = ui.CurrentIndex();
    }
    ui.Close();
  }
  GroupedGrid(c.kit, ui, s.list, cards.props);

  ListState& st = s.list;
  std::vector<std::string> gone;
  if (st.deletedB) gone = st.deleted;
  if (st.menuB && st.menuPick == "delete") gone = st.menuIDs;
  if (st.activatedB) {
    cards.activated = st.activated;
    ++s.activations;
  }
  if (!gone.empty()) {
    cards.deleted = gone.size();
    ++s.deletions;
    RemoveCollectionItems(s, gone);
    ui.RequestRedraw();
  }
  ui.ElementAt(status[0]).text = fmt::sprintf(c.tr("已选 %d 项 · 光标 %d · %d 列"), static_cast<int>(st.sel.Count()),
                                              st.cur, st.grid.cols);
  ui.ElementAt(status[1]).text = fmt::sprintf(c.tr("已打开 %s"), cards.activated);
  ui.ElementAt(status[2]).text = fmt::sprintf(c.tr("已删除 %d 项"), static_cast<int>(cards.deleted));
  ui.ElementAt(status[3]).text = fmt::sprintf(c.tr("已复制 %d 次"), cards.copies);
  ui.Close();
}

GridFrameTimes CollectionsGridFrames(int n) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a) { return std::chrono::duration<double, std::milli>(Clock::now() - a).count(); };
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1280, 800);
  CollectionsPageState s;
  FillCollectionItems(s, 500, 50);
  s.grid = true;
  s.still = true;  // thumbnails in place: the steady page
  auto view = [&](ui::Ui& ui) { CollectionsPageView(ui, s); };
  auto settle = [&] {
    for (int i = 0; i < 10 && (i < 2 || win.ui().NextFrameAt()); ++i) {
      clock.Advance(std::chrono::milliseconds(16));
      win.Frame(view);
    }
  };
  settle();
  GridFrameTimes out;
  for (int i = 0; i < n; ++i) {
    clock.Advance(std::chrono::milliseconds(16));
    win.Invalidate();
    auto t0 = Clock::now();
    win.Frame(view);
    out.full.push_back(ms(t0));
  }
  const ui::Element* card = win.ui().Find("item-8");
  if (!card) {
    std::fprintf(stderr, "collections_grid_frame: no card item-8\n");
    std::exit(1);
  }
  float x = card->rect.x + 20, y = card->rect.y + 20;
  for (int i = 0; i < n; ++i) {
    // Down the grid and back up, never resting at an end.
    win.Wheel(x, y, i % 40 < 20 ? 48 : -48);
    clock.Advance(std::chrono::milliseconds(16));
    auto t0 = Clock::now();
    win.Frame(view);
    out.wheel.push_back(ms(t0));
    settle();
  }
  card = win.ui().Find("item-8");
  win.Click(card->rect.x + 20, card->rect.bottom() - 20);
  settle();
  for (int i = 0; i < n; ++i) {
    win.Key(i % 2 == 0 ? "ArrowRight" : "ArrowLeft");
    clock.Advance(std::chrono::milliseconds(16));
    auto t0 = Clock::now();
    win.Frame(view);
    out.key.push_back(ms(t0));
    // The figure means nothing unless the key moved the cursor.
    if (s.list.cur != (i % 2 == 0 ? 9 : 8)) {
      std::fprintf(stderr, "collections_grid_frame: the arrow key did not move the cursor\n");
      std::exit(1);
    }
    settle();
  }
  return out;
}

}  // namespace kivo::kitgallery

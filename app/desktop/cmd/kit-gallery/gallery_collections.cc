/*
 * Builds the collections page's sample items, gives image items their thumbnails once a delay has
 * passed, and draws the page each frame. CollectionsPageState holds what lasts between frames;
 * CollectionsPageView wraps it in a fresh CollectionsCtx and passes that to the section functions.
 * The list section lends the items to GroupedList, takes them back, and only then acts on the
 * flags left in the ListState. items and group_of are parallel vectors, so code that adds, moves
 * or drops an entry must do the same to both.
 */
#include "app/desktop/cmd/kit-gallery/gallery_collections.h"

#include <cairo.h>
#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <set>

#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::kitgallery {

using namespace desktopkit;

namespace {

// The caller owns the returned surface; the context and pattern are released here because the
// painted surface needs neither. The colour runs corner to corner from the full hue to 40% of it,
// so a red of 0.95 ends at 0.38.
cairo_surface_t* Gradient(int w, int h, const double* hue) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, w, h);
  cairo_pattern_add_color_stop_rgb(g, 0, hue[0], hue[1], hue[2]);
  cairo_pattern_add_color_stop_rgb(g, 1, hue[0] * 0.4, hue[1] * 0.4, hue[2] * 0.4);
  cairo_set_source(cr, g);
  cairo_paint(cr);
  cairo_pattern_destroy(g);
  cairo_destroy(cr);
  return s;
}

CardImage Owned(cairo_surface_t* s) {
  return CardImage(s, [](void* p) { cairo_surface_destroy(static_cast<cairo_surface_t*>(p)); });
}

constexpr double kHues[][3] = {{0.95, 0.55, 0.35}, {0.35, 0.65, 0.95}, {0.45, 0.85, 0.5}, {0.8, 0.45, 0.85}};

const char* const kApps[] = {"Firefox", "Terminal", "Files", "Text Editor"};
const char* const kTagColors[] = {"blue", "green", "orange", "purple", "gray", "#d946ef"};

}  // namespace

// With own_thumbs set, each call paints a new surface, so a caller should keep the result; the
// list section does this by testing it.Image first. The hue repeats every four indices: items 2
// and 6 get the same one.
CardImage CollectionThumb(const CollectionsPageState& s, int i, int w) {
  if (s.own_thumbs > 0) return Owned(Gradient(kThumbEdge, kThumbEdge, kHues[static_cast<size_t>(i) % 4]));
  // Made once per width and shared by the rows.
  static std::vector<std::pair<int, std::vector<CardImage>>> shared;
  auto it = std::find_if(shared.begin(), shared.end(), [w](const auto& e) { return e.first == w; });
  if (it == shared.end()) {
    std::vector<CardImage> pics;
    for (const auto& h : kHues) pics.push_back(Owned(Gradient(w, 64, h)));
    shared.emplace_back(w, std::move(pics));
    // Looked up again because emplace_back may have moved the vector's storage.
    it = shared.end() - 1;
  }
  return it->second[static_cast<size_t>(i) % it->second.size()];
}

void UseOwnThumbs(CollectionsPageState& s, int n) {
  int items = static_cast<int>(s.items.size());
  n = std::clamp(n, 0, items);
  s.own_thumbs = n;
  // With n at 0, thumbnails come from the shared pictures again, and the items keep their kinds
  // and texts.
  if (n == 0) return;
  std::string meta = fmt::format("PNG · {} × {}", kThumbEdge, kThumbEdge);
  for (int i = 0; i < items; ++i) {
    ItemListItem& it = s.items[static_cast<size_t>(i)];
    // Exactly n of them: item i is one when the count of images below it
    // steps up there.
    bool image = (static_cast<long>(i + 1) * n / items) != (static_cast<long>(i) * n / items);
    // With n = 2 and 5 items the scaled count runs 0, 0, 0, 1, 1, 2, so items 2 and 4 become
    // images.
    if (image) {
      it.Kind = KindImage;
      it.ExcerptKind = KindText;
      it.Excerpt.clear();
      it.ColorSwatch.reset();
      it.VideoBadge.clear();
      it.ImageLoading = true;
      it.Meta = meta;
    } else if (it.Kind == KindImage) {
      // Image items that were not chosen become text; left alone, they would push the number of
      // images above n.
      it.Kind = KindText;
      it.ImageLoading = false;
      it.Excerpt = fmt::format("The quick brown fox jumps over the lazy dog, line {}", i);
      it.Meta = it.SourceAppName;
    }
  }
}

const std::string& CollectionsCtx::tr(const char* text) const { return i18n::TranslateText(s.language, text); }

// Compacts both vectors in place: w is the next slot to fill and never passes i. Dropping items 1
// and 3 of five moves 2 to slot 1 and 4 to slot 2, then both vectors shrink to 3. Ids that match
// no item drop nothing from the vectors.
void RemoveCollectionItems(CollectionsPageState& s, const std::vector<std::string>& ids) {
  std::set<std::string> drop(ids.begin(), ids.end());
  size_t w = 0;
  for (size_t i = 0; i < s.items.size(); ++i) {
    if (drop.contains(s.items[i].ID)) continue;
    if (w != i) {
      s.items[w] = std::move(s.items[i]);
      s.group_of[w] = s.group_of[i];
    }
    ++w;
  }
  s.items.resize(w);
  s.group_of.resize(w);
  for (const std::string& id : ids) s.list.sel.Remove(id);
}

void FillCollectionItems(CollectionsPageState& s, int n, int group) {
  s.items.clear();
  s.group_of.clear();
  for (int i = 0; i < n; ++i) {
    ItemListItem it;
    it.ID = fmt::format("item-{}", i);
    it.Title = it.ID;
    // One minute per item, wrapping after a day: item 499 gets 08:19.
    it.Time = fmt::format("{:02}:{:02}", (i / 60) % 24, i % 60);
    switch (i % 7) {
      case 0:
        it.Kind = KindText;
        it.Excerpt = fmt::format("The quick brown fox jumps over the lazy dog, line {}", i);
        break;
      case 1:
        it.Kind = KindCode;
        it.ExcerptKind = KindCode;
        it.Excerpt = fmt::format("for (int i = 0; i < {}; ++i) sum += i;", i);
        break;
      case 2:
        it.Kind = KindImage;
        it.ImageLoading = true;  // the thumbnail comes later
        it.Meta = "PNG · 64 × 64";
        break;
      case 3:
        it.Kind = KindFile;
        it.Meta = fmt::format("report-{}.pdf", i);
        break;
      case 4:
        it.Kind = KindText;
        // The casts keep the low 8 bits, so item 4 gets 148, 108, 212 (364 wraps to 108).
        it.ColorSwatch = ui::Color::Rgba(static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i * 91),
                                         static_cast<uint8_t>(i * 53));
        it.Excerpt = "#3a7bd5";
        break;
      case 5:
        it.Kind = KindFile;
        it.VideoBadge = i % 2 ? " mp4 " : "matroska";
        it.Meta = "00:42 · 1080p";
        break;
      default:
        it.Kind = KindFolder;
        it.Meta = "/home/user/Projects";
        break;
    }
    if (i % 3 == 0) it.SourceAppName = kApps[(i / 3) % 4];
    // Has to follow the switch and the app name: it fills only a Meta that the kind left empty.
    // Item 15 is code from Terminal, so its Meta becomes "Terminal".
    if (it.Meta.empty() && !it.SourceAppName.empty()) it.Meta = it.SourceAppName;
    // The three conditions nest, giving items from zero to three tags: item 5 has one, item 9 two
    // and item 17 all three.
    if (i % 4 == 1) it.Tags.push_back({"work", kTagColors[i % 6]});
    if (i % 8 == 1) it.Tags.push_back({"todo", kTagColors[(i + 2) % 6]});
    if (i % 16 == 1) it.Tags.push_back({"later", "gray"});
    it.Pinned = i % 11 == 0;
    s.items.push_back(std::move(it));
    // A group size of 0 or less puts everything in group 0; with 50, item 120 lands in group 2.
    s.group_of.push_back(group > 0 ? i / group : 0);
  }
}

// Starts a new group whenever the number changes from one item to the next, so it relies on a
// group's items being adjacent. A group with no items left gets no entry, and the counts add up to
// the number of items.
std::vector<ListGroup> CollectionGroups(const CollectionsPageState& s) {
  std::vector<ListGroup> groups;
  for (size_t i = 0; i < s.items.size(); ++i) {
    int g = s.group_of[i];
    if (groups.empty() || groups.back().ID != fmt::format("g{}", g)) {
      ListGroup lg;
      lg.ID = fmt::format("g{}", g);
      groups.push_back(std::move(lg));
    }
    groups.back().Count++;
  }
  for (ListGroup& g : groups) {
    // The 50 is the group size the page uses, so g3 is titled "item-150…", even after that item
    // has been deleted.
    g.Title = g.ID == "g0" ? "item-0…" : fmt::format("item-{}…", std::stoi(g.ID.substr(1)) * 50);
    g.Trailing = fmt::format("{}", g.Count);
  }
  return groups;
}

void CollectionsListSection(CollectionsCtx& c) {
  CollectionsPageState& s = c.s;
  ui::Ui& ui = c.ui;
  // A negative started_ms marks a page not yet drawn, so the delay counts from the first frame and
  // not from creation.
  if (s.started_ms < 0) s.started_ms = ui.time_ms();
  bool thumbs = ui.time_ms() - s.started_ms >= s.thumbs_after_ms;
  // Asks for a frame when the remaining wait is over: started at 100 and now at 250, a delay of
  // 600 leaves 450 ms.
  if (!thumbs) ui.RequestFrameAfter(s.started_ms + s.thumbs_after_ms - ui.time_ms());
  for (size_t i = 0; i < s.items.size(); ++i) {
    ItemListItem& it = s.items[i];
    if (it.Kind == KindImage && thumbs && !it.Image) {
      it.Image = CollectionThumb(s, static_cast<int>(i), 64);
      it.ImageLoading = false;
    }
    // The title is captured by value because the items move between vectors each frame; ui is
    // captured by reference and must outlive the item.
    if (!it.OnCopy) it.OnCopy = [&ui, text = it.Title] { ui.WriteClipboard(text); };
  }
  GroupedListProps p;
  p.Label = c.tr("剪贴板历史");
  // Must run before the move below, since it reads s.items.
  p.Groups = CollectionGroups(s);
  // The items go in and come back out: no copy of the page's items per
  // frame.
  p.Items = std::move(s.items);
  const std::string& copy = c.tr("复制");
  for (ItemListItem& it : p.Items) {
    if (it.CopyLabel != copy) it.CopyLabel = copy;
  }
  p.Menu = [&c](const std::vector<std::string>& ids) {
    std::vector<MenuEntry> e;
    e.push_back({.ID = "copy", .Label = c.tr("复制"), .Icon = "copy", .Disabled = ids.size() != 1});
    e.push_back({.ID = "pin", .Label = c.tr("置顶"), .Icon = "pin"});
    e.push_back({.Separator = true});
    e.push_back({.ID = "delete", .Label = c.tr("删除"), .Destructive = true});
    return e;
  };
  GroupedList(c.kit, ui, s.list, p);
  // RemoveCollectionItems and the next frame work on s.items, so the items must be back before any
  // deletion is handled.
  s.items = std::move(p.Items);

  ListState& st = s.list;
  std::vector<std::string> gone;
  // The ids are copied out of the ListState because the removal changes the selection in that same
  // state. If a menu delete arrives in the same frame, its ids replace these.
  if (st.deletedB) gone = st.deleted;
  if (st.menuB) {
    // Counts every pick, though only "delete" has a further effect here.
    ++s.menu_picks;
    if (st.menuPick == "delete") gone = st.menuIDs;
  }
  if (st.activatedB) ++s.activations;
  if (!gone.empty()) {
    // Counts deletions, not items: removing five at once adds one.
    ++s.deletions;
    RemoveCollectionItems(s, gone);
    // This frame's list was built with the removed items still in it, so another frame is needed
    // to show the result.
    ui.RequestRedraw();
  }
}

std::shared_ptr<CollectionsPageState> NewCollectionsPage(bool dark, const std::string& language, bool still,
                                                         bool grid) {
  auto s = std::make_shared<CollectionsPageState>();
  s->dark = dark;
  s->language = language;
  s->still = still;
  s->grid = grid;
  FillCollectionItems(*s, 500, 50);
  return s;
}

void CollectionsPageView(ui::Ui& ui, CollectionsPageState& s) {
  Kit kit = For(s.dark);
  // Any language other than exactly "ja" falls back to "zh-cn" for text.
  ui.text().SetDefaultLanguage(s.language == "ja" ? "ja" : "zh-cn");
  kit.ScaledUiRoot(
      ui,
      [&] {
        CollectionsCtx c{ui, kit, s};
        ui::Style row;
        row.axis = ui::Axis::Row;
        row.grow = 1;
        row.min_height = 0;
        row.background = kit.workspaceCanvas();
        ui.Key("collections-page");
        ui.Open(ui::Kind::Box, row);
        ui::Style main;
        main.grow = 1;
        main.min_width = 0;
        main.min_height = 0;
        main.padding = ui::Edges{12, 0, 0, 0};
        ui.Key("collections-main");
        ui.Open(ui::Kind::Box, main);
        ui.Key("selection-count");
        // Formatted before the list or grid runs, so a selection change made there shows up here
        // in the next frame.
        kit.Text(ui, fmt::sprintf(c.tr("已选择 %d 项"), static_cast<int>(s.list.sel.Count())),
                 {.Role = TextSmall, .Tone = ToneSecondary}, ui::Style{.padding = ui::Edges{0, 14, 8, 14}});
        if (s.grid) {
          CollectionsGridSection(c);
        } else {
          CollectionsListSection(c);
        }
        ui.Close();
        // Comes after the main column is closed, which makes the device widgets its sibling in the
        // row.
        CollectionsDevicesSection(c);
        ui.Close();
      },
      1);
}

}  // namespace kivo::kitgallery

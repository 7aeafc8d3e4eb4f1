/*
 * Draws the marketplace page and turns clicks on it into plug-in actions. Each frame
 * `pluginsMarketplaceWorkspace` filters the mirror's catalogue by the stored category and query,
 * settles which entry is selected, and draws the list with the inspector beside it, or just one of
 * them in a narrow window. Widgets report input while they are being built, after the filtering is
 * done, so a change to the page's state asks for another frame. The list builds only the cards
 * near its visible part, placing them by heights learnt in earlier frames.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_market_view.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/panes.h"
#include "app/desktop/internal/desktopkit/search_field.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/plugins/plugins_workspace.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/plugins/plugin_cards.h"
#include "app/desktop/internal/desktopui/plugins/plugin_images.h"
#include "app/desktop/internal/desktopui/plugins/plugin_lookup.h"
#include "app/desktop/internal/desktopui/plugins/plugin_marketplace.h"
#include "app/desktop/internal/desktopui/plugins/plugin_pages.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/plugins/plugin_text.h"
#include "app/desktop/internal/desktopui/plugins/plugin_wetype.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {

namespace {

// In display order. `filterMarketplace` treats "all" and "official" as special keys and compares
// the others with an entry's category as they are. The labels are source texts, translated with
// `v.tr` when a chip is drawn.
constexpr marketplaceCategory kCategories[] = {
    {"all", "全部"},      {"official", "官方推荐"}, {"share", "分享与导出"},
    {"text", "文本效率"}, {"organize", "智能整理"}, {"sync", "同步扩展"},
};

std::string accentText(const desktopkit::Kit& kit) { return kit.Dark ? "accent-400" : "accent-600"; }

// The entry's name in the type style `style` and, for an official
// plug-in, the tag that says so.
void marketplaceName(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::MarketplaceEntry& e,
                     std::string_view style) {
  // The keys are fixed, so the caller opens a separate box around each name, as the card's title
  // row and the inspector's head do.
  ui.Key("name");
  styledText(ui, kit, e.name, style, "text-primary");
  if (e.official) {
    ui.Key("off");
    desktopkit::Tag(kit, ui, v.tr("官方"), {.Color = "blue"});
  }
}

// The entry's icon tile keyed "ico", `size` square: its picture once it
// decoded, else the icon its category and capabilities suggest.
void marketplaceIconTile(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::MarketplaceEntry& e,
                         float size) {
  const std::vector<std::string> hint{e.icon};
  const pluginIcon icon = pluginPresentationIcon(e.category, e.capabilities, hint);
  ui.Key("ico");
  // The picture is null when its bytes do not decode, and also when the installed plug-in declares
  // a named icon; the suggested icon is passed along for those cases.
  pluginIconTile(ui, kit, icon.icon, icon.tone, marketplacePluginImage(v, e), size);
}

// The text a query is looked for in: the entry's own and localized texts
// and its id, lower-cased. Lower-casing beyond ASCII is most of a
// filter's cost, so the lower-cased form of entry `i` is kept while its
// texts stay the same (this thread's windows share it).
const std::string& searchText(size_t i, const api::MarketplaceEntry& e, const api::MarketplaceEntry& l) {
  // `raw` is the joined text as it was last seen, `lower` its lower-cased form; comparing `raw` is
  // what tells whether `lower` still holds.
  struct kept {
    std::string raw, lower;
  };
  // Slots go by position in the catalogue, but a hit needs equal text, so a reordered catalogue or
  // another language costs a new lower-casing and cannot give a wrong match. The vector grows to
  // the highest index seen and is not shrunk.
  thread_local std::vector<kept> cache;
  // Kept between calls so that joining the texts reuses its buffer.
  thread_local std::string raw;
  raw.clear();
  // The parts are joined with a space, which keeps the end of one text from running into the start
  // of the next: name "Sync" and summary "Notes" match "sync notes" but not "syncnotes".
  for (const std::string* part :
       {&e.name, &e.summary, &e.description, &e.author, &l.name, &l.summary, &l.description, &l.author, &e.id}) {
    if (!raw.empty()) raw += ' ';
    raw += *part;
  }
  if (cache.size() <= i) cache.resize(i + 1);
  kept& k = cache[i];
  if (k.raw != raw || (k.lower.empty() && !raw.empty())) {
    k.lower = textutil::ToLower(raw);
    k.raw = raw;
  }
  // The reference points into `cache`, and a later call that grows it may move the slot, so the
  // caller searches it at once.
  return k.lower;
}

bool hasCapability(const std::vector<std::string>& caps, std::string_view c) {
  return std::find(caps.begin(), caps.end(), c) != caps.end();
}

void pillButtonLook(ui::Element& e, const desktopkit::Kit& kit, bool selected) {
  if (selected) {
    const deviceSurface s = deviceAccentSurface(kit.Dark, kit.Colors);
    e.style.background = s.fill;
    e.style.border_color = s.border;
  } else {
    e.style.background = kit.CardSurface();
    e.style.border_color = deviceCardBorder(kit.Dark, kit.Colors);
  }
}

// Writes the query and category straight into the page's state. The list of this frame was
// filtered before this runs, so the new values take effect in the next one.
void marketplaceFilters(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit) {
  builtinPluginSettings& page = v.pluginSettings;
  ui::Style head;
  head.padding = ui::Edges::XY(18, 12);
  head.gap = 10;
  head.background = kit.workspaceCanvas();
  head.shrink = 0;
  // An inset shadow moved up by one with no blur shows as a one-pixel line along the bottom edge
  // and takes no room in the layout.
  head.shadows.push_back(
      ui::Shadow{.x = 0, .y = -1, .blur = 0, .spread = 0, .color = kit.dividerColor(), .inset = true});
  ui.Key("market-header");
  ui.Open(ui::Kind::Box, head);
  ui.Key("market-search");
  desktopkit::SearchFieldResult sr = desktopkit::SearchField(kit, ui, v.tr("搜索插件市场"), &page.marketQuery,
                                                             v.tr("搜索插件名称、功能或作者"), "", false);
  if (sr.Escaped) page.marketQuery.clear();
  ui::Style chips = pluginRow(6, true);
  ui.Key("market-cat-chips");
  ui.Open(ui::Kind::Box, chips);
  for (const marketplaceCategory& c : kCategories) {
    // Read before the chip's own click is handled, so a chip just picked still draws as unselected
    // until the next frame.
    const bool selected = page.marketCategory == c.key;
    const std::string label = v.tr(c.label);
    ui::Style chip;
    chip.axis = ui::Axis::Row;
    chip.height = 26;
    chip.padding = ui::Edges::XY(11, 0);
    // Far more than half the height of 26, which gives fully round ends.
    chip.radius = ui::Corners::All(999);
    chip.border_width = 1;
    chip.align_items = chip.justify = ui::Align::Center;
    // Keyed by the category's key and not its label, so the chip keeps its identity when the
    // language changes.
    ui.Key("chip-" + std::string(c.key));
    ui::ButtonState b = ui::ButtonBase(ui, chip, "button", false);
    ui.Current().label = label;
    // `Current` is the chip that `ButtonBase` just opened; its look is set here, before the label
    // inside it is built.
    pillButtonLook(ui.Current(), kit, selected);
    ui.Key("l");
    styledText(ui, kit, label, selected ? "caption-1-medium" : "caption-1-regular",
               selected ? accentText(kit) : "text-secondary");
    ui.Close();
    if (b.activated) page.marketCategory = std::string(c.key);
  }
  ui.Close();
  ui.Close();
}

void marketplaceUpdateBanner(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit) {
  const int n = v.live ? marketplaceUpdateCount(*v.live) : 0;
  ui.Key("market-update-banner");
  // With no update to offer, or no mirror, there is no row at all and the cards start at the top
  // of the padding.
  if (n == 0) return;
  const deviceSurface s = deviceAccentSurface(kit.Dark, kit.Colors);
  ui::Style row = pluginRow(10);
  row.padding = ui::Edges::XY(14, 10);
  row.radius = ui::Corners::All(11);
  row.background = s.fill;
  row.border_width = 1;
  row.border_color = s.border;
  ui.Open(ui::Kind::Box, row);
  ui::Style msg;
  msg.grow = 1;
  msg.min_width = 0;
  ui.Key("msg");
  styledText(ui, kit, fillText(v.tr("有 %d 款已安装插件可更新"), std::to_string(n)), "caption-1-medium",
             accentText(kit), msg);
  ui.Key("update-all");
  // The button's look follows `showBusy()` while the click checks `busy`. The two can differ, and
  // a click that arrives while `busy` is set is then dropped even though the button looks enabled.
  const bool showBusy = v.live && v.live->showBusy();
  if (desktopkit::Button(kit, ui, v.tr("全部更新"),
                         {.Variant = desktopkit::ButtonPrimary, .Size = desktopkit::SizeSmall, .Disabled = showBusy})
          .activated &&
      v.live && !v.live->busy) {
    updateAllMarketplacePlugins(v);
  }
  ui.Close();
}

// Where the cards of the list lay: each card's height by entry id (as
// laid out at `width`), their mean for a card not laid out yet, the
// scroll container's offset in the last frame and the card that had the
// focus.
struct marketCardPlaces {
  // Keyed by id, so a height survives filtering and reordering; entries stay until the width
  // changes.
  std::unordered_map<std::string, float> heights;
  // A width of -1 matches no real one, so the first layout always counts as new. `typical` starts
  // as a guess of 96 and becomes the mean of the known heights.
  float width = -1, typical = 96, scroll = 0;
  // Set by `marketplaceCard` while building and read by `marketplaceCards` in the following frame.
  std::string focused;
};

// Beyond the list's window, cards this far are built too, so that a wheel
// turn or a scroll by a key finds them laid out.
constexpr float kMarketCardReach = 400;
// Serves both as the card box's gap and in the arithmetic that places cards and sizes blanks. Were
// the two to differ, the computed places would drift further from the layout with each card.
constexpr float kMarketCardGap = 10;

// The card's height in the last frame (0 when it was not laid out).
float marketplaceCard(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, bool selected,
                      const api::MarketplaceEntry& e, marketCardPlaces& places) {
  builtinPluginSettings& page = v.pluginSettings;
  ui::Style s;
  s.min_width = 0;
  s.radius = ui::Corners::All(12);
  s.padding = ui::Edges::XY(15, 13);
  s.border_width = 1;
  s.align_self = ui::Align::Stretch;
  // Opens the whole card as one button; what follows is built inside it up to the last `Close`,
  // and its click is handled after that.
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  // Has to be recorded anew in each frame, since `marketplaceCards` clears it before building.
  if (b.focused) places.focused = e.id;
  ui::Element& el = ui.Current();
  el.label = e.name;
  el.selected = selected;
  if (selected) {
    el.style.background = deviceAccentSurface(kit.Dark, kit.Colors).fill;
    el.style.border_color = kit.Color("accent-500");
  } else {
    el.style.background = kit.CardSurface();
    el.style.border_color = b.hovered ? deviceCardBorderHover(kit.Dark, kit.Colors)
                                      : deviceCardBorder(kit.Dark, kit.Colors);
  }
  ui::Style row = pluginRow(12, false, ui::Align::Start);
  row.min_width = 0;
  ui.Key("row");
  ui.Open(ui::Kind::Box, row);
  marketplaceIconTile(v, ui, kit, e, 40);
  ui::Style body = pluginGrowColumn(5);
  ui.Key("body");
  ui.Open(ui::Kind::Box, body);
  ui::Style top = pluginRow(8);
  top.min_width = 0;
  ui.Key("top");
  ui.Open(ui::Kind::Box, top);
  // Starts from `top` for its zero minimum width, then takes the spare width and wraps, so a long
  // name breaks inside the row beside the status tag.
  ui::Style titleRow = top;
  titleRow.grow = 1;
  titleRow.gap = 6;
  titleRow.wrap = true;
  ui.Key("title-row");
  ui.Open(ui::Kind::Box, titleRow);
  marketplaceName(v, ui, kit, e, "body-medium");
  ui.Close();
  const marketplaceCardStatus st = marketplaceCardTag(v, e);
  // An empty text means the entry has no status to show. Otherwise the key tells the install
  // states ("st") from the zero-configuration tag ("zc").
  if (!st.text.empty()) {
    ui.Key(st.key);
    desktopkit::Tag(kit, ui, v.tr(st.text), {.Color = st.color});
    ui.Current().style.shrink = 0;
  }
  ui.Close();
  ui.Key("summary");
  styledText(ui, kit, e.summary, "body-regular", "text-secondary");
  ui::Style foot = top;
  foot.justify = ui::Align::SpaceBetween;
  ui.Key("foot");
  ui.Open(ui::Kind::Box, foot);
  std::string meta = e.author;
  // Author "Ann" and version "1.2" give "Ann · v1.2"; without an author it is "v1.2", and without
  // a version just the author.
  if (!e.version.empty()) meta += (e.author.empty() ? "" : " · ") + std::string("v") + e.version;
  ui::Style metaBox;
  metaBox.grow = 1;
  metaBox.min_width = 0;
  ui.Key("meta");
  styledText(ui, kit, meta, "caption-1-regular", "text-secondary", metaBox);
  // An entry without a category, or with one that has no label, leaves the foot with the author
  // and version only.
  if (const std::string cat = categoryLabel(v, e.category); !e.category.empty() && !cat.empty()) {
    ui::Style catBox;
    catBox.shrink = 0;
    ui.Key("cat");
    styledText(ui, kit, cat, "caption-1-regular", "text-secondary", catBox);
  }
  ui.Close();
  ui.Close();
  ui.Close();
  ui.Close();
  if (b.activated) {
    // A click selects the card, opens the detail, which replaces the list when the window is
    // narrow, and folds the source facts again, even when the card was already selected.
    page.marketSelected = e.id;
    page.marketDetailOpen = true;
    page.marketTechOpen = false;
  }
  return b.bounds.h;
}

// The cards of `visible`, built only near the list's window: a catalogue
// of hundreds would otherwise lay out and shape every card at every frame.
// The rest stand as blank space of their heights, so the scroll range and
// the built cards' places are what the whole list gives. A card's place is
// known before layout from the heights above it, the card box's top in the
// last frame and what the container scrolled since (a wheel this frame).
// The card with the focus and its neighbours are always built, so the
// focus stays and Tab moves on from it.
void marketplaceCards(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit,
                      const std::vector<api::MarketplaceEntry>& visible, const std::string& selected,
                      marketCardPlaces& places, const ui::Rect& view, float scrolled) {
  ui.Key("market-cards");
  // These are the last frame's bounds, empty before the first layout; the checks below for `w` and
  // `h` above zero cover that first frame.
  const ui::Rect box = ui.Open(ui::Kind::Box, ui::Style{.gap = kMarketCardGap, .min_width = 0}).bounds;
  if (box.w > 0 && box.w != places.width) {
    // Another width wraps the texts anew: the heights are learnt again.
    places.heights.clear();
    places.width = box.w;
  }
  // The window range to build, by the last frame's layout (before the
  // first, the window's height from a guessed top).
  const float lo = (view.h > 0 ? view.y : 0) - kMarketCardReach;
  // With the view at y 100 and 600 high, the range is -300 to 1100. A card 96 high at y -390 ends
  // at -294 and is built; one at -400 ends at -304 and is left blank.
  const float hi = (view.h > 0 ? view.y + view.h : ui.height()) + kMarketCardReach;
  // Takes the last frame's top and moves it by what was scrolled since: a top at 200 after
  // scrolling 120 further becomes 80. Without this, cards would be chosen for the old position
  // after a large scroll.
  float y = box.h > 0 ? box.y - scrolled : (view.h > 0 ? view.y : 0);
  // An index past the end stands for no focus. It stays so when the focused card has been filtered
  // out of `visible`.
  size_t focused = visible.size();
  for (size_t i = 0; i < visible.size() && !places.focused.empty(); ++i) {
    if (visible[i].id == places.focused) focused = i;
  }
  // Cleared only after the search above. The card that still has the focus writes its id again
  // when built below, which is why that card must not be skipped.
  places.focused.clear();
  float skipped = 0;
  size_t skipFrom = 0, skipCount = 0;
  // Closes a run of skipped cards as one box, if there is one, and resets the run. Called before
  // each built card and once after the loop, so the blanks keep their place in the order.
  auto blank = [&] {
    if (skipCount == 0) return;
    ui.Key("skip-" + visible[skipFrom].id);
    // Counts only the gaps inside the run, as the surrounding box adds those on either side. Three
    // skipped cards of 96 need 3 * 96 + 2 * 10 = 308.
    ui.Open(ui::Kind::Box, ui::Style{.height = skipped + kMarketCardGap * static_cast<float>(skipCount - 1),
                                     .shrink = 0});
    // Marks the blank as carrying no content for assistive technology.
    ui.Current().role = "presentation";
    ui.Close();
    skipped = 0;
    skipCount = 0;
  };
  bool guessed = false;
  double sum = 0;
  size_t known = 0;
  for (size_t i = 0; i < visible.size(); ++i) {
    const api::MarketplaceEntry& e = visible[i];
    auto at = places.heights.find(e.id);
    const float h = at != places.heights.end() ? at->second : places.typical;
    // Covers the focused card and one on either side: for focus 5, cards 4, 5 and 6. Written as `i
    // + 1 >= focused` because `focused - 1` would wrap around for the first card.
    const bool nearFocus = focused < visible.size() && i + 1 >= focused && i <= focused + 1;
    if ((y + h >= lo && y <= hi) || nearFocus) {
      blank();
      ui.Key("card-" + e.id);
      const float was = marketplaceCard(v, ui, kit, e.id == selected, e, places);
      if (was > 0) {
        // Replaces the stored height on each frame the card was laid out in, so a changed text
        // corrects itself.
        places.heights[e.id] = was;
      } else if (at == places.heights.end()) {
        // Only a card with neither a layout nor a stored height was placed by the mean. One that
        // scrolls back into range with a stored height needs no extra frame.
        guessed = true;
      }
    } else {
      if (skipCount++ == 0) skipFrom = i;
      skipped += h;
    }
    // Skipped cards whose height is already known count towards the mean as well, so it does not
    // swing with the part of the list in view.
    if (auto k = places.heights.find(e.id); k != places.heights.end()) {
      sum += k->second;
      ++known;
    }
    // Advances by the height assumed before the card was built, whether it was built or skipped,
    // so places further down follow from the same figures as the blanks.
    y += h + kMarketCardGap;
  }
  blank();
  ui.Close();
  // A card built on a guessed height may have moved the ones below it, and
  // a new mean changes the space of the cards not laid out yet: the next
  // frame places them by what this one learnt.
  if (known > 0) {
    const float mean = static_cast<float>(sum / static_cast<double>(known));
    // The mean matters only while some card's height is unknown, and a shift of half a pixel or
    // less is let pass. Together these stop the redraws once the heights have settled.
    if (known < visible.size() && std::abs(mean - places.typical) > 0.5f) guessed = true;
    places.typical = mean;
  }
  if (guessed) ui.RequestRedraw();
}

void marketplaceList(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit,
                     const std::vector<api::MarketplaceEntry>& visible, const std::string& selected) {
  ui::Style left;
  left.grow = 1;
  left.min_width = 0;
  left.min_height = 0;
  left.background = deviceCanvasBg(kit.Dark, kit.Colors);
  ui.Key("market-left");
  ui.Open(ui::Kind::Box, left);
  ui::Style sc;
  sc.grow = 1;
  // A zero minimum lets the container be smaller than its cards, which is what makes it scroll
  // instead of growing with them.
  sc.min_height = 0;
  ui.Key("market-cards-scroll");
  // The bounds come from the last frame, like those of the card box, so the two can be compared.
  const ui::Rect view = desktopkit::Scroll(kit, ui, sc).bounds;
  ui.Current().role = "region";
  ui.Current().label = v.tr("插件市场");
  marketCardPlaces& places = ui.State<marketCardPlaces>("market-card-places");
  // Must be taken before `places.scroll` is overwritten: going from 300 to 420 gives 120. The
  // offset is stored even when no card matches, so the difference is right again once cards
  // return.
  const float scrolled = ui.Current().scroll_y - places.scroll;
  places.scroll = ui.Current().scroll_y;
  ui::Style pad;
  pad.padding = {16, 18, 20, 18};
  pad.gap = 10;
  pad.min_width = 0;
  ui.Key("market-cards-pad");
  ui.Open(ui::Kind::Box, pad);
  // Lies inside the scrolled area above the cards. When it appears or goes, the card box moves,
  // and the next frame reads the new top from its bounds.
  marketplaceUpdateBanner(v, ui, kit);
  if (visible.empty()) {
    ui::Style empty = pluginCard(kit, 13);
    empty.padding = ui::Edges::XY(20, 32);
    empty.align_items = ui::Align::Center;
    empty.gap = 6;
    ui.Key("market-empty");
    ui.Open(ui::Kind::Box, empty);
    ui.Key("t");
    styledText(ui, kit, v.tr("无匹配插件"), "body-medium", "text-primary");
    ui.Key("d");
    styledText(ui, kit, v.tr("尝试更换关键词或切换分类。"), "body-regular", "text-secondary");
    ui.Close();
  } else {
    marketplaceCards(v, ui, kit, visible, selected, places, view, scrolled);
  }
  ui.Close();
  ui.Close();
  ui.Close();
}

}  // namespace

// The span refers to a constant array, so callers may keep it.
std::span<const marketplaceCategory> marketplaceCategories() { return kCategories; }

// Returns localized copies in catalogue order. The result is empty without a mirror, and an
// unknown category matches nothing unless an entry carries that very key.
std::vector<api::MarketplaceEntry> filterMarketplace(const pluginsView& v, std::string_view category,
                                                     std::string_view query) {
  std::vector<api::MarketplaceEntry> out;
  if (!v.live) return out;
  // Lower-cased like the text it is searched in. A query of blanks only becomes empty and filters
  // nothing.
  const std::string q = textutil::ToLower(textutil::TrimSpace(query));
  const std::vector<api::MarketplaceEntry>& all = v.live->marketplace.plugins;
  out.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const api::MarketplaceEntry& e = all[i];
    // The category is tested before the entry is copied and translated, so entries of other
    // categories cost next to nothing.
    if (category == "official") {
      if (!e.official) continue;
    } else if (category != "all" && e.category != category) {
      continue;
    }
    api::MarketplaceEntry l = localizedMarketplaceEntry(v, e);
    // `i` is the position in the whole catalogue, not in the result, so an entry keeps its
    // `searchText` slot when the category changes. Both the original and the translated texts are
    // searched, so a word from either finds the entry.
    if (!q.empty() && searchText(i, e, l).find(q) == std::string::npos) continue;
    out.push_back(std::move(l));
  }
  return out;
}

// The first case that fits decides. The texts are returned untranslated and go through `v.tr`
// where the card draws them.
marketplaceCardStatus marketplaceCardTag(const pluginsView& v, const api::MarketplaceEntry& e) {
  const api::PluginInfo* installed = installedExternalPlugin(v, e.id);
  // Comes first because an update in progress still has a differing installed version and would
  // otherwise be shown as merely available.
  if (runningPluginInstall(v, e.id)) return {installed ? "正在更新" : "正在安装", "blue", "st"};
  if (installed && marketplaceUpdateAvailable(v, e, *installed)) return {"可更新", "green", "st"};
  if (installed) return {installed->configured ? "已启用" : "已安装", "green", "st"};
  if (e.zero_config) return {"免配置", "gray", "zc"};
  // An empty text, for which the card draws no tag.
  return {};
}

void updateAllMarketplacePlugins(const pluginsView& v) {
  if (!v.live) return;
  // A copy, so the loop holds even if starting an update changes the mirror's catalogue.
  const std::vector<api::MarketplaceEntry> entries = v.live->marketplace.plugins;
  for (const api::MarketplaceEntry& e : entries) {
    // Looked up anew for each entry, so no pointer into the installed list is carried over from
    // one update to the next.
    const api::PluginInfo* installed = installedExternalPlugin(v, e.id);
    if (!installed || !marketplaceUpdateAvailable(v, e, *installed)) continue;
    updateMarketplacePlugin(v, e, pluginDisplay(v, *installed).first);
  }
}

void pluginsMarketplaceWorkspace(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit) {
  // Runs in every frame, before the catalogue is filtered below.
  ensureMarketplaceLoaded(v, false);
  wakeForMarketplaceRetry(v, ui);
  builtinPluginSettings& page = v.pluginSettings;
  // Without a mirror the page still draws, from default settings and an empty list.
  const localconfig::Config cfg = v.live ? pluginWorkingConfig(*v.live) : localconfig::Default();
  // An empty category would match only entries that have none, so the first visit is turned into
  // "all" before filtering.
  if (page.marketCategory.empty()) page.marketCategory = "all";
  const std::vector<api::MarketplaceEntry> visible = filterMarketplace(v, page.marketCategory, page.marketQuery);
  // The list and the inspector are built from these before the search
  // field, the chips and the cards take this frame's input.
  const std::string queryWas = page.marketQuery, categoryWas = page.marketCategory;
  // Points into `visible`, which lives until the function returns and is not changed after this.
  const api::MarketplaceEntry* selected = nullptr;
  for (const api::MarketplaceEntry& e : visible) {
    if (e.id == page.marketSelected) {
      selected = &e;
      break;
    }
  }
  if (!selected) {
    // The selected entry was filtered away or none was picked yet. Closing the detail keeps a
    // narrow window from showing an entry the user did not choose; the first match is selected
    // instead. With no match at all the stored id is left alone, so the selection can come back
    // with the list.
    page.marketDetailOpen = false;
    if (!visible.empty()) {
      page.marketSelected = visible.front().id;
      selected = &visible.front();
    }
  }
  // Taken after the fallback above, so that choosing the first match does not by itself ask for
  // another frame.
  const std::string selectedWas = page.marketSelected;
  const bool detailWas = page.marketDetailOpen;
  // Each step is a tenth: step 5 gives 1.5, so a window 1200 wide is judged as 800. Zooming in can
  // therefore switch to the narrow layout without a resize.
  const float zoom = 1.0f + static_cast<float>(v.zoomStep) / 10.0f;
  const bool narrow = ui.width() / zoom < kMarketplaceNarrowWidth;

  ui::Style root{.min_width = 0, .min_height = 0, .grow = 1};
  ui.Key("marketplace-workspace");
  ui.Open(ui::Kind::Box, root);
  // In a narrow window the detail takes the place of the filters and the list; otherwise the list
  // is shown, with the inspector beside it if there is room.
  if (narrow && page.marketDetailOpen && selected) {
    ui.Key("detail-" + selected->id);
    marketplaceDetailInspector(v, ui, kit, *selected, cfg);
  } else {
    marketplaceFilters(v, ui, kit);
    ui::Style split{
        .axis = ui::Axis::Row, .min_width = 0, .min_height = 0, .grow = 1, .align_items = ui::Align::Stretch};
    ui.Key("market-split");
    ui.Open(ui::Kind::Box, split);
    marketplaceList(v, ui, kit, visible, page.marketSelected);
    if (!narrow) {
      ui::Style right;
      right.width = 380;
      right.shrink = 0;
      right.min_height = 0;
      right.background = kit.workspaceCanvas();
      // Like the line under the filters, but offset sideways: it draws the divider along the left
      // edge.
      right.shadows.push_back(
          ui::Shadow{.x = 1, .y = 0, .blur = 0, .spread = 0, .color = kit.dividerColor(), .inset = true});
      ui.Key("market-right");
      ui.Open(ui::Kind::Box, right);
      // Null only when nothing matches, since a match would have been selected above.
      if (selected) {
        ui.Key("detail-" + selected->id);
        marketplaceDetailInspector(v, ui, kit, *selected, cfg);
      } else {
        ui::Style none;
        none.grow = 1;
        none.align_items = none.justify = ui::Align::Center;
        none.padding = ui::Edges::All(24);
        ui.Key("no-sel");
        ui.Open(ui::Kind::Box, none);
        styledText(ui, kit, v.tr("无匹配插件"), "body-regular", "text-secondary");
        ui.Close();
      }
      ui.Close();
    }
    ui.Close();
  }
  ui.Close();
  // A query typed, a chip or a card picked: this frame still shows what
  // was there before, so the next one shows what the input asked for
  // (without it the list lags a keystroke behind until the pointer moves).
  if (page.marketQuery != queryWas || page.marketCategory != categoryWas || page.marketSelected != selectedWas ||
      page.marketDetailOpen != detailWas) {
    ui.RequestRedraw();
  }
  // Built outside the layout branches, so an open dialog stays when the window turns narrow or the
  // selection changes.
  pluginManualInstallDialog(v, ui, kit);
  pluginConfirmDialogs(v, ui, kit);
}

namespace {

// The inspector's head: icon, name with the official tag, author, version
// and, once installed, the plug-in's status.
void marketInspectorHead(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::MarketplaceEntry& e,
                         const api::PluginInfo* installed) {
  ui::Style head = pluginRow(12, false, ui::Align::Start);
  ui.Key("head");
  ui.Open(ui::Kind::Box, head);
  marketplaceIconTile(v, ui, kit, e, 46);
  ui::Style meta = pluginGrowColumn(3);
  ui.Key("meta");
  ui.Open(ui::Kind::Box, meta);
  ui::Style nr = pluginRow(6, true);
  ui.Key("nr");
  ui.Open(ui::Kind::Box, nr);
  marketplaceName(v, ui, kit, e, "title-2-medium");
  ui.Close();
  // For an installed entry this reads like "Ann · v1.2 · Running". The version is the catalogue's,
  // not the installed one.
  std::string sub = e.author + " · v" + e.version;
  if (installed) sub += " · " + externalPluginStatus(v, *installed).first;
  ui.Key("sub");
  styledText(ui, kit, sub, "caption-1-regular", "text-secondary");
  ui.Close();
  ui.Close();
}

// The cancel button of a running install or update.
void marketCancelButton(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::MarketplaceEntry& e,
                        const pluginInstallTask& task, bool installed, std::string_view label) {
  ui.Key(installed ? "m-update-cancel" : "m-install-cancel");
  // Once cancelling, the button stays in place but is disabled and busy, so the request goes out
  // once per task.
  const bool cancelling = task.cancelling;
  if (desktopkit::Button(kit, ui, cancelling ? v.tr("正在取消…") : v.tr(label),
                         {.Variant = desktopkit::ButtonSecondary, .Disabled = cancelling, .Busy = cancelling})
          .activated &&
      !cancelling) {
    cancelPluginInstall(v, e.id);
  }
}

// An entry not installed yet: install, or its progress and cancel.
void marketInstallActions(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::MarketplaceEntry& e,
                          const pluginInstallTask* task) {
  ui.Key("m-install");
  // The running state uses the same key as the idle button, so the button changes its look in
  // place, with cancel next to it.
  if (task) {
    desktopkit::Button(kit, ui, v.tr("正在安装…"),
                       {.Variant = desktopkit::ButtonPrimary, .Icon = "download", .Disabled = true, .Busy = true});
    marketCancelButton(v, ui, kit, e, *task, false, "取消安装");
  } else if (desktopkit::Button(kit, ui, v.tr("安装"), {.Variant = desktopkit::ButtonPrimary, .Icon = "download"})
                 .activated) {
    // Repository, ref, path and build flag come straight from the catalogue entry; the name and id
    // are passed beside the request.
    api::PluginInstallRequest req;
    req.repository = e.repository;
    req.ref = e.ref;
    req.path = e.path;
    req.build = e.build_fallback;
    installMarketplacePlugin(v, e.name, e.id, req);
  }
}

// An installed entry: update (or its progress), enable or start, disable,
// the options page, uninstall behind its dialog.
void marketInstalledActions(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::MarketplaceEntry& e,
                            const localconfig::Config& cfg, const api::PluginInfo& installed,
                            const pluginInstallTask* task) {
  builtinPluginSettings& page = v.pluginSettings;
  const bool showBusy = v.live && v.live->showBusy();
  const bool busy = v.live && v.live->busy;
  using desktopkit::ButtonPrimary, desktopkit::ButtonSecondary, desktopkit::ButtonDanger;
  if (task) {
    ui.Key("m-update");
    desktopkit::Button(kit, ui, v.tr("正在更新…"),
                       {.Variant = ButtonPrimary, .Icon = "update", .Disabled = true, .Busy = true});
    marketCancelButton(v, ui, kit, e, *task, true, "取消更新");
  } else if (marketplaceUpdateAvailable(v, e, installed)) {
    ui.Key("m-update");
    if (desktopkit::Button(kit, ui, fillText(v.tr("更新至 v%s"), e.version),
                           {.Variant = ButtonPrimary, .Icon = "update", .Disabled = showBusy})
            .activated &&
        !busy) {
      updateMarketplacePlugin(v, e, e.name);
    }
  }
  const api::PluginInfo rec = installed;  // the calls below may change the list
  // Configured is not enough for a plug-in that starts live: if it has no running version and
  // waits for no settings, it counts as not enabled and can be started. If it does wait for
  // settings it counts as enabled, so it is offered disabling here and its options below.
  const bool enabled = rec.configured && !(rec.live_start && rec.running_version.empty() && !rec.needs_settings);
  if (!enabled) {
    ui.Key("m-enable");
    // A live-starting plug-in without a running version is offered "start", whether configured or
    // not; the others are offered "enable".
    const std::string label = rec.live_start && rec.running_version.empty() ? v.tr("启动") : v.tr("启用");
    if (desktopkit::Button(kit, ui, label, {.Variant = ButtonPrimary, .Disabled = task || showBusy}).activated &&
        !task) {
      setExternalPluginEnabled(v, rec.id, true, cfg);
    }
  } else {
    ui.Key("m-disable");
    if (desktopkit::Button(kit, ui, v.tr("停用"), {.Variant = ButtonSecondary, .Disabled = task || showBusy})
            .activated &&
        !task) {
      setExternalPluginEnabled(v, rec.id, false, cfg);
    }
  }
  if (rec.has_settings || rec.needs_settings || hasCapability(rec.capabilities, "sync_backend")) {
    // Changes only the label and icon. Either way the click opens the same options page.
    const bool join = isWeType(rec) && rec.configured && !channelForPlugin(v, rec.id);
    ui.Key("m-options");
    if (desktopkit::Button(kit, ui, join ? v.tr("加入共享空间") : v.tr("选项"),
                           {.Variant = ButtonSecondary, .Icon = join ? "link" : "settings", .Disabled = showBusy})
            .activated &&
        !busy) {
      // Sets the plug-in and drops the view, form and pairing state left by the page opened
      // before, so nothing of another plug-in's is shown.
      page.id = rec.id;
      page.view.clear();
      page.form.reset();
      page.channelPair = {};
    }
  }
  // A plug-in installed from a local folder gets no uninstall button.
  if (rec.source != "local") {
    ui.Key("m-uninstall");
    if (desktopkit::Button(kit, ui, v.tr("卸载"),
                           {.Variant = ButtonDanger, .Icon = "delete", .Disabled = task || showBusy})
            .activated &&
        !busy && !task) {
      // Nothing is removed here. The id and name are stored for the confirmation dialog, which the
      // workspace builds at the end of the frame.
      page.uninstallOpen = true;
      page.uninstallID = rec.id;
      page.uninstallName = e.name;
    }
  }
}

ui::Style marketActionRowStyle() {
  ui::Style cta = pluginRow(8, true);
  return cta;
}

// The catalogue's own words: highlights, description, how-to, privacy.
void marketInspectorSections(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::MarketplaceEntry& e) {
  if (!e.highlights.empty()) {
    ui::Style hl = marketActionRowStyle();
    hl.gap = 6;
    ui.Key("highlights");
    ui.Open(ui::Kind::Box, hl);
    for (size_t i = 0; i < e.highlights.size(); ++i) {
      // Keyed by position, because two highlights may have the same text.
      ui.Key("hl-" + std::to_string(i));
      desktopkit::Tag(kit, ui, e.highlights[i], {.Color = "gray"});
    }
    ui.Close();
  }
  // Opens a titled column and runs `inner` inside it before returning, so the callbacks may
  // capture by reference.
  auto section = [&](std::string_view key, float gap, std::string_view heading, const std::function<void()>& inner) {
    ui.Key(std::string(key));
    ui.Open(ui::Kind::Box, ui::Style{.gap = gap});
    ui.Key("h");
    styledText(ui, kit, v.tr(heading), "caption-1-medium", "text-secondary");
    inner();
    ui.Close();
  };
  // A text that is empty leaves out its section together with the heading.
  if (!e.description.empty()) {
    section("desc-sec", 5, "简介", [&] {
      ui.Key("p");
      styledText(ui, kit, e.description, "body-regular", "text-primary");
    });
  }
  if (!e.how_to.empty()) {
    section("howto-sec", 6, "如何使用", [&] {
      ui.Key("card");
      pluginHowToCard(ui, kit, e.how_to);
    });
  }
  if (!e.privacy.empty()) {
    ui.Key("privacy");
    subtleInfoCard(ui, kit, v.tr("隐私与安全"), e.privacy);
  }
}

// The divider, the link that opens the source facts, and the facts.
void marketInspectorTechInfo(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::MarketplaceEntry& e) {
  builtinPluginSettings& page = v.pluginSettings;
  ui::Style div;
  div.height = 1;
  div.background = kit.dividerColor();
  ui.Key("tech-div");
  ui.Open(ui::Kind::Box, div);
  ui.Close();
  pluginTechInfoLink(ui, kit, "tech-toggle-row", "toggle-tech", v.tr("查看来源与技术信息"), page.marketTechOpen);
  if (!page.marketTechOpen) return;
  std::string repo = e.repository;
  // Drops the eight characters of the prefix for display; an address with another scheme is shown
  // as it is.
  if (repo.starts_with("https://")) repo.erase(0, 8);
  ui.Key("market-source");
  desktopkit::FactList(kit, ui, v.tr("来源信息"),
                       {{.ID = "id", .Label = v.tr("插件标识"), .Value = e.id, .Monospace = true},
                        {.ID = "repo", .Label = v.tr("开源仓库"), .Value = repo, .Monospace = true}});
}

}  // namespace

// Expects the caller to have set the key of the outer box; both callers use "detail-" and the
// entry's id, so each entry has an inspector of its own.
void marketplaceDetailInspector(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::MarketplaceEntry& e,
                                const localconfig::Config& cfg) {
  const api::PluginInfo* installed = installedExternalPlugin(v, e.id);
  const pluginInstallTask* task = runningPluginInstall(v, e.id);

  ui::Style sc;
  sc.grow = 1;
  sc.min_height = 0;
  ui.Open(ui::Kind::Box, sc);
  ui.Key("scroll");
  desktopkit::Scroll(kit, ui, sc);
  ui.Current().role = "region";
  ui.Current().label = e.name;
  ui::Style body;
  body.padding = {18, 20, 24, 20};
  body.gap = 15;
  body.min_width = 0;
  ui.Key("body");
  ui.Open(ui::Kind::Box, body);

  // Built before the actions, as they may change the list that `installed` points into; nothing
  // after them reads the pointer again.
  marketInspectorHead(v, ui, kit, e, installed);
  ui.Key("cta");
  ui.Open(ui::Kind::Box, marketActionRowStyle());
  if (installed) {
    marketInstalledActions(v, ui, kit, e, cfg, *installed, task);
  } else {
    marketInstallActions(v, ui, kit, e, task);
  }
  ui.Close();
  marketInspectorSections(v, ui, kit, e);
  marketInspectorTechInfo(v, ui, kit, e);
  // The three closes end the body, the scroll container and the outer box, in that order.
  ui.Close();
  ui.Close();
  ui.Close();
}

}  // namespace kivo::desktopui

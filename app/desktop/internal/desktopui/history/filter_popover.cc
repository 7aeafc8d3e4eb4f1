/*
 * Draws the filter chips and turns clicks into search conditions. For each chip a trial query is
 * built from the current conditions plus that choice, and the catalogue is asked for its count
 * under that query. The prospective list builds the same queries with the same arguments, so
 * counts fetched for it match the ones the drawing looks up. A click is remembered while a section
 * is drawn and applied after its boxes are closed, then the search is refreshed and the mirror
 * woken.
 */
#include "app/desktop/internal/desktopui/history/filter_popover.h"

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

namespace {

// Each entry is both the stored condition value and the text passed to tr for the label, so
// changing one changes what is compared with v.kind. The order is the display order.
constexpr std::string_view kTypes[] = {"文本", "富文本", "图片", "文件", "文件夹"};
constexpr std::pair<std::string_view, std::string_view> kTimes[] = {
    {"today", "今天"}, {"yesterday", "昨天"}, {"last_7d", "最近 7 天"}, {"last_30d", "最近 30 天"}};

// The pointers refer into v.tags, so the result must be used before that list changes. The
// favourite is left out because it has its own chip in the scope section.
std::vector<const historyTag*> customTags(const historyView& v) {
  std::vector<const historyTag*> out;
  for (const auto& t : v.tags) {
    if (!t.builtin && t.id != "favorite") out.push_back(&t);
  }
  return out;
}

// Multiplies only the alpha and rounds half up: an opaque colour at 0.11 gives 28.05, stored as
// 28. The clamp comes before the cast because converting an out-of-range double to uint8_t is
// undefined.
ui::Color scaled(ui::Color c, double factor) {
  const double x = c.a / 255.0 * factor;
  c.a = x <= 0 ? 0 : x >= 1 ? 255 : static_cast<uint8_t>(std::floor(x * 255 + 0.5));
  return c;
}

// Filled by position in the brace lists below, so the field order matters. An empty color draws no
// dot and an empty count draws no number.
struct chip {
  std::string value, label, color;
  bool selected = false;
  std::optional<uint64_t> count;
};

// The row the popover's chips (the active conditions, a section's
// choices) wrap in, 6 apart.
ui::Style chipRow() {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.wrap = true;
  row.gap = 6;
  return row;
}

// One chip; true when clicked.
bool drawChip(const desktopkit::Kit& kit, ui::Ui& ui, const chip& c) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.align_items = ui::Align::Center;
  s.gap = 5;
  s.height = 26;
  s.padding = ui::Edges::XY(9, 0);
  s.radius = ui::Corners::All(7);
  s.border_width = 1;
  // The value serves as the chip's key, so it should differ from the other values in the same row.
  ui.Key(c.value);
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui.Current().label = c.label;
  ui::Color label = kit.Color("text-primary"), count = kit.Color("text-tertiary");
  // Selection is tested before hover, so a selected chip looks the same under the pointer. Its
  // accent tint is stronger in dark mode, 0.2 against 0.11.
  if (c.selected) {
    ui.Current().style.background = scaled(kit.Color("accent-500"), kit.Dark ? 0.2 : 0.11);
    ui.Current().style.border_color = scaled(kit.Color("accent-500"), kit.Dark ? 0.62 : 0.48);
    label = kit.Color("accent-500");
    count = scaled(label, 0.78);
  } else if (b.hovered) {
    ui.Current().style.background = kit.Color("background-tertiary-default");
    ui.Current().style.border_color = kit.Color("border-button-hover");
  } else {
    ui.Current().style.background = kit.SubtleCardSurface();
    ui.Current().style.border_color = kit.Color("separator-border");
  }
  if (!c.color.empty()) {
    ui::Style dot;
    dot.width = dot.height = 6;
    dot.radius = ui::Corners::All(3);
    dot.background = desktopkit::SwatchColor(kit, c.color);
    ui.Key("dot");
    ui.Open(ui::Kind::Box, dot);
    ui.Close();
  }
  ui.Key("l");
  kit.Text(ui, c.label, {.Role = desktopkit::TextSmall, .Strong = c.selected, .SingleLine = true});
  // Set after the text call, so the label and the count can take different colours.
  ui.Current().text_style.color = label;
  if (c.count) {
    ui.Key("c");
    kit.Text(ui, std::to_string(*c.count), {.Role = desktopkit::TextCaption, .SingleLine = true});
    ui.Current().text_style.color = count;
  }
  // Closes the box ButtonBase opened. The dot, the label and the count are drawn inside it.
  ui.Close();
  return b.activated || b.clicked;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> filterPopoverSources(const historyView& v) {
  std::vector<std::pair<std::string, std::string>> out;
  // Scans what has been collected so far, so it catches repeats among the devices and in the
  // catalogue as well as between the two.
  auto listed = [&](const std::string& value) {
    return std::ranges::any_of(out, [&](const auto& p) { return p.first == value; });
  };
  for (const auto& d : v.devices) {
    if (!listed(d.id)) out.emplace_back(d.id, v.sourceName(d.id));
  }
  if (v.live) {
    if (auto it = v.live->catalogue.candidates().find("source"); it != v.live->catalogue.candidates().end()) {
      for (const auto& c : it->second) {
        // Values without a name are skipped, since an empty source condition means no source is
        // chosen.
        if (c.value.empty() || listed(c.value)) continue;
        std::string label = v.historyOriginLabel(c.value, c.label);
        // The view's own source name is the fallback when the origin label comes back empty.
        if (label.empty()) label = v.sourceName(c.value);
        out.emplace_back(c.value, std::move(label));
      }
    }
  }
  return out;
}

HistorySearchQuery filterPopoverTrialQuery(const historyView& v, std::string_view field, std::string_view value,
                                           runtime::TimePoint now) {
  // Works on a copy, so asking for a count leaves the window's conditions alone. A field that
  // matches no branch yields the current search unchanged.
  searchConditions c = v.searchConditionsNow();
  if (field == "tag") {
    std::vector<std::string> ids = splitSearchTags(c.tag);
    // With "work" active, trying "home" gives work and home, while trying "work" again leaves the
    // list as it was.
    if (std::ranges::find(ids, value) == ids.end()) ids.emplace_back(value);
    c.tag = joinSearchTags(ids);
  } else if (field == "time") {
    c.timeRange = std::string(value);
  } else if (field == "type") {
    c.kind = std::string(value);
  } else if (field == "source") {
    c.source = std::string(value);
  } else if (field == "favorite") {
    // The value is ignored here; callers pass "1" only to fill the argument.
    c.favorite = true;
  }
  return historySearchQuery(c, now);
}

std::vector<HistorySearchQuery> filterPopoverProspectiveQueries(const historyView& v, runtime::TimePoint now) {
  std::vector<HistorySearchQuery> out;
  // One favourite, five types and four times are fixed. With 15 sources and 10 custom tags the
  // list holds 1 + 5 + 15 + 10 + 4 = 35 queries.
  out.push_back(filterPopoverTrialQuery(v, "favorite", "1", now));
  for (auto t : kTypes) out.push_back(filterPopoverTrialQuery(v, "type", t, now));
  for (const auto& [value, label] : filterPopoverSources(v)) out.push_back(filterPopoverTrialQuery(v, "source", value, now));
  for (const historyTag* t : customTags(v)) out.push_back(filterPopoverTrialQuery(v, "tag", t->id, now));
  for (const auto& [key, label] : kTimes) out.push_back(filterPopoverTrialQuery(v, "time", key, now));
  return out;
}

// The view is passed as const, yet these assignments reach the window's state. Section names are
// the ids used when drawing, so the favourite arrives as "scope" although its trial field is
// "favorite".
void filterPopoverPick(const historyView& v, std::string_view section, std::string_view value) {
  if (section == "scope") {
    // The chip is lit by either the pinned page or the flag, so leaving the page must clear the
    // flag too; otherwise the chip would stay lit after the click.
    if (v.nav == "pinned") {
      v.nav = "all";
      v.search.favorite = false;
    } else {
      v.search.favorite = !v.search.favorite;
    }
  } else if (section == "type") {
    // Picking the current value again clears the condition, and picking another replaces it.
    v.kind = v.kind == value ? std::string() : std::string(value);
  } else if (section == "source") {
    v.source = v.source == value ? std::string() : std::string(value);
    // Leaves a device page on both choosing and clearing, so the picked source is not combined
    // with a device the navigation still names.
    if (v.nav.starts_with("device:")) v.nav = "all";
  } else if (section == "tag") {
    // v.tag packs several ids into one string, so a plain assignment as in the other branches
    // would lose the rest.
    v.window.setSearchCondition("tag", value);
  } else if (section == "time") {
    v.timeRange = v.timeRange == value ? std::string() : std::string(value);
  }
  // Runs after the conditions are written, so the refresh sees the new ones.
  v.window.refreshSearch();
  if (v.live) v.live->wake();
}

void filterPopover(const historyView& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors,
                   const std::vector<desktopkit::SearchFieldToken>& chips) {
  const desktopkit::Kit kit{dark, colors};
  // One time is taken for the whole frame, so all the trial queries built here share it. Without a
  // live state the counts are skipped and the default value goes unused.
  const runtime::TimePoint now = v.live ? v.live->now() : runtime::TimePoint{};
  auto countOf = [&](std::string_view field, std::string_view value) -> std::optional<uint64_t> {
    if (!v.live) return std::nullopt;
    return v.live->catalogue.countFor(filterPopoverTrialQuery(v, field, value, now));
  };
  ui::Style col;
  col.gap = 12;
  col.padding = ui::Edges::XY(14, 12);
  ui.Open(ui::Kind::Box, col);

  ui::Style head;
  head.axis = ui::Axis::Row;
  head.align_items = ui::Align::Center;
  ui.Key("head");
  ui.Open(ui::Kind::Box, head);
  ui::Style grow;
  grow.grow = 1;
  kit.Text(ui, v.tr("筛选条件"), {.Strong = true, .SingleLine = true}, grow);
  if (v.activeFilterCount() > 0) {
    ui::Style clear;
    clear.height = 22;
    clear.padding = ui::Edges::XY(7, 0);
    clear.radius = ui::Corners::All(5);
    clear.justify = ui::Align::Center;
    ui.Key("clear-all");
    ui::ButtonState b = ui::ButtonBase(ui, clear, "button", false);
    ui.Current().label = v.tr("清除全部");
    if (b.hovered) ui.Current().style.background = kit.Color("background-secondary-hover");
    kit.Text(ui, v.tr("清除全部"), {.Role = desktopkit::TextSmall, .SingleLine = true});
    ui.Current().text_style.color = kit.Color("accent-500");
    ui.Close();
    // The click is applied while the popover is still being drawn, so the sections below already
    // read the cleared conditions.
    if (b.activated || b.clicked) {
      v.window.clearSearch();
      v.filterOpen = false;
    }
  }
  ui.Close();

  if (!chips.empty()) {
    ui.Key("active");
    ui.Open(ui::Kind::Box, chipRow());
    std::string removed;
    for (const auto& t : chips) {
      ui::Style cap;
      cap.max_width = 300;
      ui.Key("active:" + t.ID);
      ui.Open(ui::Kind::Box, cap);
      // Only the id is noted here. The removal waits until the loop is over and the row is closed,
      // so conditions do not change halfway through the chips.
      if (desktopkit::SearchToken(kit, ui, t.Field, t.Value, t.Kind, t.RemoveLabel).Removed) removed = t.ID;
      ui.Close();
    }
    ui.Close();
    if (!removed.empty()) {
      v.window.removeSearchBadge(removed);
      // Written after the badge is removed, so this value has the last word.
      v.search.restore = false;  // the focus stays in the popover
    }
  }

  auto section = [&](const char* id, std::string_view heading, const std::vector<chip>& items) {
    // A section without chips leaves no heading behind, as happens when there are no sources or
    // custom tags.
    if (items.empty()) return;
    ui::Style s;
    s.gap = 6;
    ui.Key(id);
    ui.Open(ui::Kind::Box, s);
    ui.Key("h");
    kit.Text(ui, v.tr(heading),
             {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneTertiary, .Strong = true, .SingleLine = true});
    ui.Key("chips");
    ui.Open(ui::Kind::Box, chipRow());
    std::string picked;
    for (const auto& c : items) {
      if (drawChip(kit, ui, c)) picked = c.value;
    }
    ui.Close();
    ui.Close();
    // An empty string stands for no click. Picking after both boxes are closed means later
    // sections show the new state in this frame and this one in the next.
    if (!picked.empty()) filterPopoverPick(v, id, picked);
  };

  // The id is used both as the element key and as the section name given to filterPopoverPick, so
  // the two must stay in step.
  section("scope", "快捷筛选",
          {{"favorite", "★ " + v.tr("仅看已收藏"), "", v.search.favorite || v.nav == "pinned",
            countOf("favorite", "1")}});
  std::vector<chip> types;
  for (auto t : kTypes) types.push_back({std::string(t), v.tr(t), "", v.kind == t, countOf("type", t)});
  section("type", "内容类型", types);
  std::vector<chip> sources;
  for (const auto& [value, label] : filterPopoverSources(v)) {
    sources.push_back({value, label, "", v.source == value, countOf("source", value)});
  }
  section("source", "来源设备", sources);
  std::vector<chip> tags;
  const std::vector<std::string> active = splitSearchTags(v.tag);
  // A tag without a colour gets gray, so each tag chip has a dot while the other sections pass an
  // empty colour and have none.
  for (const historyTag* t : customTags(v)) {
    tags.push_back({t->id, v.tagLabel(*t), t->color.empty() ? "gray" : t->color,
                    std::ranges::find(active, t->id) != active.end(), countOf("tag", t->id)});
  }
  section("tag", "标签", tags);
  std::vector<chip> times;
  for (const auto& [key, label] : kTimes) {
    times.push_back({std::string(key), v.tr(label), "", v.timeRange == key, countOf("time", key)});
  }
  section("time", "时间范围", times);
  ui.Close();
}

}  // namespace kivo::desktopui

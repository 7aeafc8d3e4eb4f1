/*
 * Draws the sheet in which tags are filtered, sorted, selected, recoloured and pinned, anew each
 * frame from the view state. tagSheet lays out the controls and hands the matching tags to
 * tagList, which builds the rows in view through tagRow. The small helpers draw one part each and,
 * where it can be clicked, return what was picked; tagRow gathers these results and acts on one of
 * them after the row is drawn. Selection, open popover, filter and sort live in tagManager, while
 * colours and pins are saved through setTagColor and setTagSidebar and are held back while a
 * mutation is in flight.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/list_common.h"
#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopkit/toolbar.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/history/history_card_parts.h"
#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/list_view.h"
#include "app/desktop/revorir/toggle.h"

namespace kivo::desktopui {

namespace {

// The colour popover's choices, in its order.
constexpr std::pair<std::string_view, std::string_view> kPopoverColors[] = {
    {"blue", "蓝色"}, {"purple", "紫色"}, {"green", "绿色"}, {"orange", "橙色"}, {"gray", "灰色"}};

// Puts n in place of the first "%d", wherever a translation has it: "%d 项" with 3 gives "3 项".
// Text without the mark comes back unchanged.
std::string filled(std::string text, size_t n) {
  if (size_t at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(n));
  return text;
}

// The swatch button that opens the colour popover; true when clicked
// while no mutation is in flight.
bool tagSwatch(const historyView& v, ui::Ui& ui, const desktopkit::Kit& kit, const historyTag& t, const std::string& label,
               bool popOpen, bool busyShown) {
  ui::Style swatch;
  swatch.width = swatch.height = 22;
  swatch.radius = ui::Corners::All(11);
  swatch.align_items = ui::Align::Center;
  swatch.justify = ui::Align::Center;
  ui.Key("swatch");
  // ButtonBase leaves the button open, so Current() is the button until the dot is opened. The
  // first Close below ends the dot and the second one the button.
  const ui::ButtonState sw = ui::ButtonBase(ui, swatch, "button", busyShown);
  ui.Current().label = v.tr("修改颜色") + " #" + label;
  // The border stays while the popover is open, even when the pointer has left. It has to be set
  // before the dot opens, as Current() would then be the dot.
  if (sw.hovered || popOpen) {
    ui.Current().style.border_width = 1.5f;
    ui.Current().style.border_color = kit.Color("border-button-hover");
  }
  ui::Style dot;
  dot.width = dot.height = 9;
  dot.radius = ui::Corners::All(4.5f);
  dot.background = desktopkit::SwatchColor(kit, t.color);
  ui.Key("dot");
  ui.Open(ui::Kind::Box, dot);
  ui.Close();
  ui.Close();
  // busyShown governs how the button looks, while busy decides whether a click counts. The two can
  // differ, so a click on a button that looks enabled may still be dropped. Without a live state
  // nothing is reported.
  return (sw.clicked || sw.activated) && v.live && !v.live->busy;
}

// The colour popover's pill of choices, the tag's own ringed; the colour
// picked this frame, or "".
std::string tagColorPopover(const historyView& v, ui::Ui& ui, const desktopkit::Kit& kit, const historyTag& t,
                            bool busyShown) {
  std::string picked;
  ui::Style pill;
  pill.axis = ui::Axis::Row;
  pill.gap = 4;
  pill.padding = ui::Edges::XY(6, 3);
  pill.radius = ui::Corners::All(13);
  pill.border_width = 1;
  pill.border_color = kit.Color("separator-border");
  pill.background = kit.Color("background-primary-default");
  ui.Key("color-pop");
  ui.Open(ui::Kind::Box, pill);
  for (const auto& [name, colorLabel] : kPopoverColors) {
    ui::Style b;
    b.width = b.height = 20;
    b.radius = ui::Corners::All(10);
    b.align_items = ui::Align::Center;
    b.justify = ui::Align::Center;
    // Compared by the stored colour name, not by the translated label, so the ring does not depend
    // on the language.
    if (t.color == name) {
      b.border_width = 1.5f;
      b.border_color = kit.Color("text-primary");
    }
    // The prefix and colour name, as in "cp-blue", keep the five buttons apart within the pill.
    ui.Key("cp-" + std::string(name));
    const ui::ButtonState cb = ui::ButtonBase(ui, b, "button", busyShown);
    ui.Current().label = v.tr(colorLabel);
    ui::Style d;
    d.width = d.height = 9;
    d.radius = ui::Corners::All(4.5f);
    d.background = desktopkit::SwatchColor(kit, name);
    ui.Key("dot");
    ui.Open(ui::Kind::Box, d);
    ui.Close();
    ui.Close();
    // Returns the name, such as "blue", which is the form setTagColor takes. The same busy test as
    // for the swatch applies, because a mutation may have begun since the popover was opened.
    if ((cb.clicked || cb.activated) && v.live && !v.live->busy) picked = std::string(name);
  }
  ui.Close();
  return picked;
}

// The tag's name with its "built-in" or "unused" badge.
void tagNameColumn(const historyView& v, ui::Ui& ui, const desktopkit::Kit& kit, const historyTag& t,
                   const std::string& label, std::optional<uint64_t> count) {
  ui::Style name = rowStyle(6);
  // The name takes the spare width, which pushes the action, the count and the switch to the end
  // of the row.
  name.grow = 1;
  ui.Key("name-col");
  ui.Open(ui::Kind::Box, name);
  ui.Key("name");
  kit.Text(ui, "#" + label, {.Strong = !t.builtin, .SingleLine = true});
  std::string badge;
  // A built-in tag keeps its own badge even at a count of zero. For a custom tag, an unknown count
  // is an empty optional and does not equal 0, so it gets no "unused" badge.
  if (t.builtin) {
    badge = v.tr("内置");
  } else if (count == std::optional<uint64_t>(0)) {
    badge = v.tr("未使用");
  }
  if (!badge.empty()) {
    ui::Style b;
    b.height = 18;
    b.radius = ui::Corners::All(5);
    b.padding = ui::Edges::XY(6, 0);
    b.justify = ui::Align::Center;
    b.background = kit.Color("background-tertiary-default");
    ui.Key("badge");
    ui.Open(ui::Kind::Box, b);
    kit.Text(ui, badge, {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary, .SingleLine = true});
    ui.Close();
  }
  ui.Close();
}

// The row's one inline action, "show its items"; true when clicked.
bool tagShowAction(const historyView& v, ui::Ui& ui, const desktopkit::Kit& kit) {
  ui::Style acts;
  acts.axis = ui::Axis::Row;
  acts.align_items = ui::Align::Center;
  ui.Key("inline-acts");
  ui.Open(ui::Kind::Box, acts);
  ui::Style b;
  b.width = b.height = 24;
  b.radius = ui::Corners::All(6);
  b.align_items = ui::Align::Center;
  b.justify = ui::Align::Center;
  ui.Key("act-show");
  // Not disabled while busy, since showing a tag's items changes the view and saves nothing.
  const ui::ButtonState sb = ui::ButtonBase(ui, b, "button", false);
  ui.Current().label = v.tr("显示条目");
  // Pressed is tested first because a pressed button is usually hovered too, and the hover fill
  // would otherwise hide the press.
  if (sb.pressed) {
    ui.Current().style.background = desktopkit::quietPressFill(kit.Dark);
  } else if (sb.hovered) {
    ui.Current().style.background = desktopkit::quietHoverFill(kit.Dark);
  }
  ui.Key("ico");
  kit.Icon(ui, "search", 14, kit.Color(sb.hovered ? "text-primary" : "text-secondary"));
  // Ends the button; the Close after the tooltip ends the box around it.
  ui.Close();
  desktopkit::WithTooltip(kit, ui, sb, v.tr("显示条目"));
  ui.Close();
  return sb.clicked || sb.activated;
}

// The row's context menu over `targets`; the entry picked this frame, or
// "".
std::string tagRowMenu(const historyView& v, ui::Ui& ui, const desktopkit::Kit& kit, const ui::ButtonState& in,
                       const std::vector<std::string>& targets) {
  // Both callbacks below refer to locals of this call, so they may run only while
  // AttachContextMenu does. The pick is handed back instead of acted on here, so that tagRow can
  // weigh it against the row's other input.
  std::string menuPick;
  ui.Key("row-menu");
  desktopkit::AttachContextMenu(
      kit, ui, in,
      [&] {
        std::vector<desktopkit::MenuEntry> out;
        // The entries come from tagMenu, which knows the tags and their colours; here they are
        // only put into the form the menu draws. No entries for several targets means an empty
        // list.
        for (const tagMenuEntry& e : tagMenu(v, targets)) {
          out.push_back({.ID = e.id,
                         .Label = e.label,
                         .Icon = e.icon,
                         .Disabled = e.disabled,
                         .Swatch = e.swatch,
                         .Checked = e.checked,
                         .Separator = e.separator});
        }
        return out;
      },
      [&](const std::string& id) { menuPick = id; });
  return menuPick;
}

// Draws one row and applies at most one action from it. The controls just report what happened,
// and the state changes after the row is closed, so a row is not drawn half from the old state and
// half from the new.
void tagRow(const historyView& v, ui::Ui& ui, const desktopkit::Kit& kit, const historyTag& t, bool busyShown) {
  const bool selected = std::ranges::find(v.tagManager.selected, t.id) != v.tagManager.selected.end();
  const std::string label = v.tagLabel(t);
  ui::Style row = rowStyle(10);
  row.height = 40;
  row.padding = ui::Edges::XY(10, 0);
  row.radius = ui::Corners::All(9);
  ui.Key("row-" + t.id);
  const ui::ButtonState in = ui::ButtonBase(ui, row, "listitem", false);
  ui.Current().label = "#" + label;
  // Selection wins over hover. The factor scales the colour's alpha and the cast cuts the
  // fraction: 255 becomes 45 in the dark theme and 25 in the light one.
  if (selected) {
    ui::Color c = kit.Color("accent-500");
    c.a = static_cast<uint8_t>(c.a * (kit.Dark ? 0.18 : 0.10));
    ui.Current().style.background = c;
  } else if (in.hovered) {
    ui::Color c = kit.Dark ? kit.Color("text-primary") : kit.Color("background-secondary-hover");
    if (kit.Dark) c.a = static_cast<uint8_t>(c.a * 0.05);
    ui.Current().style.background = c;
  }

  // colorPop holds a single id, so at most one row has its popover open.
  const bool popOpen = v.tagManager.colorPop == t.id;
  const bool swatchClicked = tagSwatch(v, ui, kit, t, label, popOpen, busyShown);
  const std::string picked = popOpen ? tagColorPopover(v, ui, kit, t, busyShown) : std::string();
  const std::optional<uint64_t> count = tagCount(v, t.id);
  tagNameColumn(v, ui, kit, t, label, count);
  // Shown while the pointer is over the row or the row is selected (never
  // beside an open colour popover).
  const bool show = (in.hovered || selected) && !popOpen && tagShowAction(v, ui, kit);

  // An unknown count is left blank, since a 0 here would say that the tag is unused.
  if (count) {
    ui.Key("count");
    kit.Text(ui, filled(v.tr("%d 项"), static_cast<size_t>(*count)),
             {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary, .SingleLine = true});
  }
  // The switch changes this copy, and a difference from t.sidebar further down is what tells of a
  // click. The copy is made anew each frame, so a change that is not saved shows as the old value
  // again.
  bool pinned = t.sidebar;
  ui.Key("sb");
  revorir::Switch(kit.rv(), ui, &pinned,
                  {.Label = v.tr("在侧边栏显示 #") + label, .HideLabel = true, .Disabled = busyShown});
  ui.Close();

  // The row's context menu acts on this tag alone unless the row is one
  // of two or more selected tags: then on all of them, which the menu
  // offers nothing for.
  const std::vector<std::string> targets =
      selected && v.tagManager.selected.size() >= 2 ? v.tagManager.selected : std::vector<std::string>{t.id};
  // Attached after the row is closed; `in` still carries the row's input.
  const std::string menuPick = tagRowMenu(v, ui, kit, in, targets);

  // The order decides when one click is reported by more than one part. The row contains its
  // controls, so its own click comes last; a click on the show button therefore filters the
  // history and leaves the selection alone.
  if (!menuPick.empty()) {
    v.tagManager.colorPop.clear();
    tagAction(v, menuPick, targets);
  } else if (show) {
    // Uses this row's tag alone, even when several rows are selected.
    tagAction(v, "show", {t.id});
  } else if (!picked.empty()) {
    setTagColor(v, t.id, picked);
    v.tagManager.colorPop.clear();
  } else if (swatchClicked) {
    // A second click on the swatch closes the popover. A click on another row's swatch overwrites
    // the id, which moves the popover there.
    v.tagManager.colorPop = popOpen ? std::string() : t.id;
  } else if (pinned != t.sidebar && v.live && !v.live->busy) {
    // busy is tested again because the switch is disabled by busyShown, which can still be false
    // when a mutation has begun.
    setTagSidebar(v, t.id, pinned);
  } else if (in.clicked || in.activated) {
    tagRowClicked(v, t.id, (ui.press_mods() & ui::kCtrl) != 0);
  }
}

// A section's heading row: its title with the count, and a hint.
void tagSectionHead(const historyView& v, ui::Ui& ui, const desktopkit::Kit& kit, std::string_view title, std::string_view hint,
                    size_t count, bool first) {
  ui::Style head;
  head.axis = ui::Axis::Row;
  head.gap = 8;
  // Less space above the first heading, and 18 px above a later one to set it off from the section
  // before.
  head.padding = ui::Edges{first ? 4.0f : 18.0f, 10, 4, 10};
  ui.Open(ui::Kind::Box, head);
  // The number is added after the translation, so the title is looked up without it. Three tags
  // give "我的标签 · 3".
  kit.Text(ui, filled(v.tr(title) + " · %d", count), {.Role = desktopkit::TextCaption, .Strong = true});
  kit.Text(ui, v.tr(hint), {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneTertiary, .SingleLine = true});
  ui.Close();
}

// The list's lasting state: the list keeps its scroll position and
// measured rows; its selection mirrors the manager's, so the keyboard
// gestures of the list select tags too.
struct tagListMemory {
  ui::ListViewState list;
  ui::SelectionSet sel;
  // An index into this frame's rows, headings included.
  int cursor = 0;
};

// A row of the list: a section's heading or one of its tags.
struct tagListRow {
  // Points into the tagSections given to tagList, which must outlive the rows.
  const historyTag* tag = nullptr;  // null: the heading of `section`
  int section = 0;                  // 0: custom, 1: built-in
};

// Indexed by section. The leading control character keeps a heading's key apart from a tag named
// "head-custom". The escape ends at 01, since "h" is not a hex digit.
constexpr std::string_view kHeadKeys[] = {"\x01head-custom", "\x01head-builtin"};

// Both sections in one virtualised list: only the rows that meet the
// viewport are built, so a manager of thousands of tags costs what a
// screenful of them costs.
void tagList(const historyView& v, ui::Ui& ui, const desktopkit::Kit& kit, const tagSections& sections, bool busyShown) {
  std::vector<tagListRow> rows;
  // Two more for the headings. With 3 custom and 16 built-in tags there are 21 rows: headings at 0
  // and 4, tags at 1 to 3 and 5 to 20.
  rows.reserve(sections.custom.size() + sections.builtin.size() + 2);
  const std::vector<historyTag>* lists[] = {&sections.custom, &sections.builtin};
  for (int sec = 0; sec < 2; ++sec) {
    // A section that the filter has emptied gets no heading, so row 0 may be the heading of the
    // built-in tags.
    if (lists[sec]->empty()) continue;
    rows.push_back({nullptr, sec});
    for (const historyTag& t : *lists[sec]) rows.push_back({&t, sec});
  }
  // Kept by the ui from frame to frame, whereas the rows and the callbacks set below belong to
  // this frame.
  tagListMemory& mem = ui.State<tagListMemory>("tag-list-memory");
  mem.list.cursor = &mem.cursor;
  mem.list.selection = &mem.sel;
  // A tag's key is its plain id, so the keys in mem.sel can be compared directly with the ids in
  // tagManager.selected.
  mem.list.key = [&](int i) -> std::string {
    const tagListRow& r = rows[static_cast<size_t>(i)];
    return r.tag ? r.tag->id : std::string(kHeadKeys[r.section]);
  };
  mem.list.header = [&](int i) { return rows[static_cast<size_t>(i)].tag == nullptr; };
  mem.list.label = [&](int i) {
    const tagListRow& r = rows[static_cast<size_t>(i)];
    return r.tag ? fmt::format("#{}", v.tagLabel(r.tag->id)) : std::string();
  };
  // The manager's selection is the one that counts, so the list's copy is filled from it each
  // frame. The stamp is taken after that; otherwise the refill itself would look like a gesture of
  // the user.
  mem.sel.Clear();
  for (const std::string& id : v.tagManager.selected) mem.sel.Add(id);
  const uint64_t stamp = mem.sel.stamp();
  ui::ListProps lp;
  lp.count = static_cast<int>(rows.size());
  lp.multi = true;
  lp.label = v.tr("标签");
  // A tag row is 40 px plus the 2 px gap below it. The headings differ by 14 px, the difference
  // between their paddings of 18 and 4.
  lp.row_estimate = [&](int i) { return rows[static_cast<size_t>(i)].tag ? 42.0f : (i == 0 ? 26.0f : 40.0f); };
  ui::Style ls;
  ls.height = 360;
  ls.min_height = 120;
  // The rows draw their own hover and selection; the list's own look stays out.
  const ui::Theme saved = ui.theme();
  // This theme also holds while the rows are drawn. The saved one has to be put back right after
  // the list, or what follows would lose its hover, selection and corners too.
  ui::Theme plain = saved;
  plain.selection = plain.surface_hovered = ui::Color{};
  plain.radius = 0;
  ui.SetTheme(plain);
  ui.Key("tag-list");
  // The flag passed with the index goes unused, as tagRow works out the selection from the manager
  // itself.
  ui::List(ui, mem.list, lp, ls, [&](int i, bool) {
    const tagListRow& r = rows[static_cast<size_t>(i)];
    if (!r.tag) {
      ui.Key(r.section == 0 ? "head-custom" : "head-builtin");
      if (r.section == 0) {
        tagSectionHead(v, ui, kit, "我的标签", "点击色点改色 · 悬停或右键编辑", sections.custom.size(), i == 0);
      } else {
        tagSectionHead(v, ui, kit, "系统类型", "自动分类 · 可按需固定到侧边栏", sections.builtin.size(), i == 0);
      }
      return;
    }
    ui::Style gap;
    // The gap sits outside the row's button, so the highlights of neighbouring rows do not touch.
    gap.padding = ui::Edges{0, 0, 2, 0};
    ui.Key("cell");
    ui.Open(ui::Kind::Box, gap);
    tagRow(v, ui, kit, *r.tag, busyShown);
    ui.Close();
  });
  ui.SetTheme(saved);
  mem.list.key = nullptr;  // they hold this frame's rows
  mem.list.header = nullptr;
  mem.list.label = nullptr;
  // The list's own gestures (the arrow keys, Ctrl+A) changed the
  // selection: the manager follows. A row's own click selected already.
  if (mem.sel.stamp() != stamp) {
    // Keeps the ids still selected in their old order and adds the new ones at the end. From {b,
    // a}, a gesture that leaves a and c gives {a, c}.
    std::vector<std::string> now;
    for (const std::string& id : v.tagManager.selected) {
      if (mem.sel.Has(id)) now.push_back(id);
    }
    for (const std::string& id : mem.sel.keys()) {
      if (std::ranges::find(now, id) == now.end()) now.push_back(id);
    }
    v.tagManager.selected = std::move(now);
  }
}

}  // namespace

// Called each frame with the state in v. The sheet's visibility is v.tagsOpen, which the sheet
// gets by pointer and which the "show" action also clears.
void tagSheet(const historyView& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  const desktopkit::Kit kit{dark, colors};
  // False without a live state. The controls then look enabled, but the tests on v.live keep them
  // from saving.
  const bool busyShown = v.live && v.live->showBusy();
  desktopkit::SheetProps p;
  p.Size = desktopkit::SheetMedium;
  p.Open = &v.tagsOpen;
  p.Title = v.tr("管理标签");
  p.DoneLabel = v.tr("完成");
  p.Footer = [&] {
    ui.Key("summary");
    kit.Text(ui, tagManagerSummary(v), {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
  };
  // Holds a pointer to the manager and no reference to this call's locals. The popover and the
  // selection go when the sheet closes, while the filter and the sort order stay for the next
  // time.
  p.OnClosed = [m = &v.tagManager] {
    m->colorPop.clear();
    m->selected.clear();
  };
  const bool done = desktopkit::Sheet(
      kit, ui,
      [&] {
        ui::Style body;
        body.gap = 12;
        ui.Key("tag-manager-body");
        ui.Open(ui::Kind::Box, body);
        ui.Key("controls");
        ui.Open(ui::Kind::Box, rowStyle(8));
        ui::Style grow;
        grow.grow = 1;
        grow.min_width = 120;
        ui.Key("filter-box");
        ui.Open(ui::Kind::Box, grow);
        ui.Key("filter");
        // Edits the manager's filter in place. The placeholder counts the whole set of tags, not
        // those that match.
        desktopkit::TextField(kit, ui,
                              {.Label = v.tr("筛选标签"),
                               .Value = &v.tagManager.filter,
                               .Placeholder = filled(v.tr("在 %d 个标签中筛选"), v.tags.size())});
        ui.Close();
        ui.Key("sort");
        desktopkit::Select(kit, ui,
                           {.Items = {{"mostUsed", v.tr("最常用")}, {"name", v.tr("名称")}, {"newest", v.tr("最新")}},
                            .Value = &v.tagManager.sort,
                            .Label = v.tr("标签排序"),
                            .Placeholder = v.tr("名称")});
        ui.Close();

        // Worked out after the filter and sort controls, so a change they make is seen in the same
        // frame. The rows in tagList point into this object, which lives until the body is drawn.
        const tagSections sections = tagManagerSections(v);
        if (sections.custom.empty() && sections.builtin.empty()) {
          ui::Style empty;
          empty.height = 120;
          empty.align_items = ui::Align::Center;
          empty.justify = ui::Align::Center;
          ui.Key("empty");
          ui.Open(ui::Kind::Box, empty);
          kit.Text(ui, v.tr("没有匹配的标签"), {.Tone = desktopkit::ToneSecondary});
          ui.Close();
        } else {
          tagList(v, ui, kit, sections, busyShown);
        }
        ui.Close();
      },
      p);
  // The done button closes the sheet through the same flag that opened it.
  if (done) v.tagsOpen = false;
}

}  // namespace kivo::desktopui

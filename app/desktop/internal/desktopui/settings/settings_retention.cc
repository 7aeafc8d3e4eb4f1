// The history retention group of the storage page: automatic cleanup, its
// two limits, the tags that protect entries from it, and the clear-all
// button.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopui/history/history_state.h"
#include "app/desktop/internal/desktopui/settings/settings_clear_history.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {
namespace {

// One protected-tag pill; true when clicked (while it may be).
bool tagPill(settingsFrame& f, const std::string& id, bool selected, bool disabled) {
  const desktopkit::Kit& kit = f.kit;
  // A tag without a stored colour is drawn gray.
  const std::string* stored = f.copy.desktop.tag_colors.Find(id);
  const std::string color = stored ? *stored : "gray";
  const std::string name = fmt::format("#{}", f.room->host.tagLabel(id));
  ui::Style st;
  st.axis = ui::Axis::Row;
  st.height = 26;
  st.padding = ui::Edges::XY(9, 0);
  // Half the height of 26, which makes the ends round.
  st.radius = ui::Corners::All(13);
  st.gap = 5;
  st.align_items = ui::Align::Center;
  ui::Color text = kit.Color("text-secondary");
  if (selected) {
    auto [bg, fg] = desktopkit::TagTint(kit, color);
    st.background = bg;
    text = fg;
  } else {
    st.background = kit.SubtleCardSurface();
    st.border_width = 1;
    st.border_color = kit.Color("border-button-default");
  }
  // Keyed by the tag's id, not by its place in the list, so the key stays the same when tags are
  // added or reordered.
  f.ui.Key("tag-" + id);
  // Leaves the button's box open; the dot, the name and the tick go inside it, and the last Close
  // of this function ends it.
  ui::ButtonState b = ui::ButtonBase(f.ui, st, "button", disabled);
  // The label and state must be set before the dot is opened, because Current then refers to the
  // dot.
  ui::Element& e = f.ui.Current();
  e.label = f.tr("保留 ") + name;
  e.selected = selected;
  e.focus_ring_color = kit.Color("border-focus-ring");
  e.focus_ring_offset = 1;
  ui::Style dot;
  dot.width = dot.height = 7;
  dot.radius = ui::Corners::All(3.5f);
  dot.background = desktopkit::SwatchColor(kit, color);
  dot.shrink = 0;
  f.ui.Key("dot");
  f.ui.Open(ui::Kind::Box, dot);
  // The dot and the tick are decoration: the label names the tag and `selected` carries the state.
  f.ui.Current().role = "presentation";
  f.ui.Close();
  ui::TextStyle ts;
  ts.size = 12;
  ts.weight = selected ? 600 : 500;
  ts.color = text;
  ts.single_line = true;
  f.ui.Key("name");
  f.ui.Text(name, ts);
  if (selected) {
    // Starts as a copy of the name's style, so the tick keeps the tinted text colour.
    ui::TextStyle chk = ts;
    chk.size = 11;
    chk.weight = 700;
    f.ui.Key("chk");
    f.ui.Text("✓", chk);
    f.ui.Current().role = "presentation";
  }
  f.ui.Close();
  return b.activated && !disabled;
}

}  // namespace

void historyRetentionGroup(settingsFrame& f) {
  settingsGroup(f, "history", "历史保留", [&] {
    // A reference into the page's copy: the rows below edit it in place and report an edit through
    // f.changed.
    auto& h = f.copy.history;
    settingsSwitchRow(f, "cleanup", "自动清理历史", "定期清理过期历史记录及应用管理的关联文件。", h.auto_cleanup, false,
                      false);
    const bool off = !h.auto_cleanup;  // after the switch: a flip shows in this frame
    // The closing 0 in this list and the next stands for no limit and is labelled so by the row.
    settingsNumberChoiceRow(f, "days", "历史保留时间", "按记录创建时间计算。", h.retention_days, "天",
                            {7, 30, 90, 180, 365, 0}, off, off);
    settingsNumberChoiceRow(f, "count", "最大历史条目数", "排除标签命中的记录不计入上限。", h.max_items, "条",
                            {100, 500, 1000, 5000, 0}, off, off);
    f.ui.Key("excluded-tags");
    desktopkit::SettingsRow(f.kit, f.ui, f.tr("清理时保留标签"), f.tr("命中以下任一标签的历史将不会被自动清理。"), off,
                            nullptr, [&] {
                              ui::Style row;
                              row.axis = ui::Axis::Row;
                              row.wrap = true;
                              row.gap = 6;
                              row.justify = ui::Align::End;
                              row.max_width = 440;
                              row.min_width = 0;
                              f.ui.Key("tag-pills");
                              f.ui.Open(ui::Kind::Box, row);
                              // The same flag dims nothing but blocks the pills: they are disabled
                              // during a save and while automatic cleanup is off.
                              const bool disabled = f.showBusy() || off;
                              // Walks the known tags, not the stored exclusions. An excluded id
                              // with no matching tag gets no pill and stays in the stored list
                              // untouched.
                              for (const historyTag& t : *f.room->host.tags) {
                                auto& ex = h.excluded_tags;
                                bool selected = std::find(ex.begin(), ex.end(), t.id) != ex.end();
                                // tagPill must come first in this condition, since it also draws
                                // the pill; with the busy test in front, the pills would vanish
                                // while a save runs. The busy test is still needed for a click
                                // that arrives before the pills are shown as disabled.
                                if (!tagPill(f, t.id, selected, disabled) || f.busy()) continue;
                                if (selected) {
                                  std::erase(ex, t.id);  // every copy; the others keep their order
                                } else {
                                  ex.push_back(t.id);
                                }
                                f.changed = true;
                              }
                              f.ui.Close();
                            });
    settingsPagesState& s = f.room->state;
    f.ui.Key("clear-history");
    desktopkit::SettingsRow(
        f.kit, f.ui, f.tr("清空历史"), f.tr("删除本机全部历史记录及应用管理的图片和文件。"), false, nullptr, [&] {
          // During a run the row shows the progress and a stop button, and the clear button after
          // them stays in place, disabled and marked busy.
          if (s.storage.clearing) {
            // The run goes on beside the window; it can be stopped here.
            f.ui.Key("clear-progress");
            // The translated text carries a printf-style %d, hence fmt::sprintf and not
            // fmt::format.
            f.kit.Text(f.ui, fmt::sprintf(f.tr("正在清空历史：已删除 %d 条"), s.storage.clearDeleted),
                       {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
            f.ui.Key("clear-cancel");
            if (desktopkit::Button(f.kit, f.ui, f.tr("停止清空"),
                                   {.Variant = desktopkit::ButtonSecondary, .Size = desktopkit::SizeSmall})
                    .clicked) {
              cancelClearHistory(*f.room);
            }
          }
          f.ui.Key("clear");
          // The confirmation is the window's; without its hook nothing can ask.
          bool clicked = desktopkit::Button(f.kit, f.ui, f.tr("清空历史"),
                                            {.Variant = desktopkit::ButtonSecondary,
                                             .Size = desktopkit::SizeSmall,
                                             .Disabled = f.showBusy() || s.storage.clearing || !s.requestConfirm,
                                             .Busy = s.storage.clearing})
                             .clicked;
          // Repeats the button's own conditions and adds f.busy(), which may differ from the shown
          // busy state used to disable it.
          if (!clicked || f.busy() || s.storage.clearing || !s.requestConfirm) return;
          // Nothing is deleted here. The call just asks for a confirmation, and the id tells which
          // action was confirmed.
          s.requestConfirm({.id = "history:clear-all",
                            .title = "删除本机全部历史记录？",
                            .description = "将删除全部本机历史记录及应用管理的图片和文件。此操作无法撤销。源文件和接收目录中的文件会保留。",
                            .label = "确认清空"});
        });
  });
}

}  // namespace kivo::desktopui

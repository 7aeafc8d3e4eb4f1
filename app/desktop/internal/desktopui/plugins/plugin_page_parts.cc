/*
 * Draws the shared pieces of the plug-in settings pages and sends the built-in pages' saves. The
 * helpers keep no state: they draw into the Ui they are given and report a click or a flip as a
 * return value or through a callback, leaving the change to the caller. Apart from openFieldHead,
 * each helper closes the boxes it opens. A builtinPageFrame reads the busy state once, when it is
 * built, and its commit updates that flag so that later rows of the same frame hold back.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_page_parts.h"

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/plugins/plugin_cards.h"
#include "app/desktop/internal/desktopui/plugins/plugin_text.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"
#include "app/desktop/revorir/toggle.h"
#include "internal/localconfig/encode.h"

namespace kivo::desktopui {

ui::Style fieldColumn() {
  ui::Style col;
  col.gap = 8;
  col.padding = ui::Edges::XY(16, 12);
  col.min_width = 0;
  return col;
}

void openFieldHead(ui::Ui& ui) {
  ui::Style head = pluginRow(12);
  head.justify = ui::Align::SpaceBetween;
  head.min_width = 0;
  ui.Key("head");
  ui.Open(ui::Kind::Box, head);
}

// Both callbacks run before this returns, each inside its own open box, so they must close
// whatever they open. The status box is opened even if `status` draws nothing; its growth keeps
// the buttons at the far end.
void saveBar(ui::Ui& ui, std::string_view key, const std::function<void()>& status,
             const std::function<void()>& buttons) {
  ui::Style bar = pluginRow(12);
  bar.justify = ui::Align::SpaceBetween;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, bar);
  ui.Key("status");
  ui.Open(ui::Kind::Box, ui::Style{.grow = 1});
  status();
  ui.Close();
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 8;
  ui.Key("buttons");
  ui.Open(ui::Kind::Box, row);
  buttons();
  ui.Close();
  ui.Close();
}

void listCountTag(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, size_t count) {
  if (count == 0) return;
  ui.Key("count");
  // The text is translated with its placeholder still in it and the number filled in afterwards,
  // so one translation key serves every count.
  desktopkit::Tag(kit, ui, fillText(v.tr("%d 项"), std::to_string(count)), {.Color = "gray"});
}

// `count` is read once, so `control` must not add or remove items; the caller erases the returned
// row after the call. Of four items with a delete clicked in row 1, rows 0 and 1 are drawn and 1
// is returned.
std::optional<size_t> editableListRows(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, size_t count,
                                       std::string_view slot, int emptyRole, bool disabled,
                                       const std::function<void(size_t)>& control) {
  if (count == 0) {
    ui.Key("empty");
    kit.Text(ui, v.tr("暂无配置项"), {.Role = emptyRole, .Tone = desktopkit::ToneSecondary});
    return std::nullopt;
  }
  std::optional<size_t> deleted;
  ui::Style list;
  list.gap = 6;
  ui.Key("items");
  ui.Open(ui::Kind::Box, list);
  for (size_t i = 0; i < count; ++i) {
    ui::Style row = pluginRow(8);
    ui.Key(std::to_string(i));
    ui.Open(ui::Kind::Box, row);
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    ui.Key(std::string(slot));
    ui.Open(ui::Kind::Box, grow);
    control(i);
    ui.Close();
    ui.Key("remove");
    const bool del = desktopkit::Button(kit, ui, "",
                                        {.Variant = desktopkit::ButtonQuiet,
                                         .Size = desktopkit::SizeSmall,
                                         .Icon = "delete",
                                         .Label = v.tr("删除"),
                                         .Tooltip = v.tr("删除"),
                                         .Disabled = disabled})
                         .activated;
    ui.Close();
    // The loop is left only after the row's box is closed, so the Close below still matches the
    // list's box.
    if (del) {
      deleted = i;
      break;
    }
  }
  ui.Close();
  return deleted;
}

builtinPageFrame::builtinPageFrame(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, localconfig::Config& copy,
                                   localconfig::Instance& inst)
    : v(v), ui(ui), kit(kit), copy(copy), inst(inst) {
  // A record without an enabled flag counts as enabled. Without a mirror `busy` is true, which
  // blocks commits, while `showBusy` stays false.
  enabled = inst.enabled.value_or(true);
  showBusy = v.live != nullptr && v.live->showBusy();
  busy = v.live == nullptr || v.live->busy;
  revision = v.live != nullptr ? configRevision(v.live->configState) : "";
}

bool builtinPageFrame::canSave() const { return v.live != nullptr && !busy; }

// The order matters: the flag goes into the record before the record is set in the copy, and the
// copy is complete before it is turned into JSON. A flag that was unset becomes an explicit value
// here. Setting `busy` keeps a second commit in this frame from sending another whole
// configuration; it changes this object only, not the mirror.
void builtinPageFrame::commit(std::string_view id) {
  inst.enabled = enabled;
  copy.plugins.instances.Set(std::string(id), inst);
  v.port.saveConfig(localconfig::ToJson(copy), nullptr);
  busy = true;
}

// The switch works on a local value, so `on` changes only if the caller acts on the result. Test
// whether the result holds a value before reading it: switching off returns false, which is not
// the same as nothing.
std::optional<bool> rowSwitch(builtinPageFrame& f, const std::string& title, bool on, bool disabled) {
  bool value = on;
  f.ui.Key("switch");
  auto st = revorir::Switch(f.kit.rv(), f.ui, &value, {.Label = title, .HideLabel = true, .Disabled = disabled});
  if (st.changed && value != on) return value;
  return std::nullopt;
}

// Typing edits the caller's `draft` directly, whether or not a commit follows, so the draft has to
// be kept between frames by the caller.
void enterField(builtinPageFrame& f, const std::string& key, float width, const std::string& label, std::string& draft,
                const std::string& error, const std::string& placeholder, bool disabled,
                const std::function<void()>& commit) {
  ui::Style box;
  box.width = width;
  f.ui.Key(key + "-box");
  f.ui.Open(ui::Kind::Box, box);
  f.ui.Key(key);
  auto r = desktopkit::TextField(f.kit, f.ui,
                                 {.Label = label,
                                  .Value = &draft,
                                  .Placeholder = placeholder,
                                  .Disabled = disabled,
                                  .Error = error.empty() ? "" : f.v.tr(error)});
  f.ui.Close();
  // `busy` is read after the field is drawn, so a commit from an earlier row of this frame also
  // holds this one back. The Enter is then dropped, not remembered, though the draft keeps its
  // text. The commit runs once the field's box is closed.
  if (r.Submitted && !disabled && !f.busy) commit();
}

}  // namespace kivo::desktopui

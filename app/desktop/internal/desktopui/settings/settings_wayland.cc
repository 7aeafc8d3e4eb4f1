/*
 * Turns the desktop's shortcuts into compositor configuration, keeps a managed file in step with
 * it, and draws the settings row and detail sheet that offer it for copying. Row and sheet both
 * call syncWaylandShortcutState while drawing; it fills in defaults, renders the snippet and
 * starts a write when the rendering is new. The write runs on a task of the mirror, and its
 * continuation records the outcome in the shared state.wayland, from which later frames draw the
 * status pill and footer. The row also remembers the desktop configuration it was given, which the
 * sheet falls back on when the mirror has none to offer.
 */
#include "app/desktop/internal/desktopui/settings/settings_wayland.h"

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "internal/localconfig/encode.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

// A failed write is not tried again before this; a changed rendering
// (a new key) is written at once.
constexpr runtime::Duration kRetryAfterFailure = 5s;

// Formats whose file is written automatically; others, such as "generic", are only offered for
// copying. A new managed format also needs an entry in the sheet's select and in
// waylandCompositorLabel.
bool managedFormat(std::string_view c) { return c == "niri" || c == "hyprland" || c == "sway"; }

// Replaces the first "%s" only, and returns a text without one unchanged. With "Niri", "%s · 已同步"
// becomes "Niri · 已同步". The value is inserted as it is, so percent signs or braces in a path are
// harmless.
std::string fill(std::string text, const std::string& value) {
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

// For display only: the copy buttons hand over r.Content with its final newlines.
std::string trimmedTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// True for an empty string too, since the search then finds nothing.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// What the export's rows and sheet draw with: the settings view and the
// frame's builder.
struct exportFrame {
  // Borrowed references, valid for one drawing call; a task must not capture this record.
  settingsView& s;
  ui::Ui& ui;
  const desktopkit::Kit& kit;
  const std::string& tr(std::string_view text) const { return s.tr(text); }
};

// Hands the write of `content` to a task; its outcome lands on the UI
// thread unless a newer compositor choice was made meanwhile.
void startWrite(settingsView& s, const std::string& path, const std::string& content, const std::string& key) {
  waylandShortcutUIState& w = s.state.wayland;
  // Leaves writingKey untouched, so a later frame can start the write once the mirror has tasks.
  if (!s.mirror) return;
  // Set before the task starts, so that the frames drawn meanwhile see this rendering as under way
  // and do not queue it again.
  w.writingKey = key;
  // A writer set in the state takes the place of SyncManagedFile. It is copied here because the
  // task may not read the UI thread's state.
  auto write = w.write ? w.write : waylandbinds::SyncManagedFile;
  const uint64_t choice = w.choice;
  s.mirror.spawn([write, path, content, key, choice](const runtime::Context&, runtime::Clock&) -> settingsContinuation {
    Result<bool> got = write(path, content);
    std::string err = got ? std::string() : got.error().Text();
    // This `s` is the view of the frame that applies the outcome, not the caller's, which lasts
    // for one call only.
    return [path, key, choice, err](settingsView& s) {
      waylandShortcutUIState& w = s.state.wayland;
      // Two ways to be outdated: a newer rendering has replaced writingKey, or the compositor was
      // changed. The counter is needed for the second, because going from niri to sway and back
      // can produce the same key again while `choice` has risen by 2.
      if (w.choice != choice || w.writingKey != key) return;
      w.writingKey.clear();
      if (!err.empty()) {
        w.syncErr = err;
        // lastSyncedKey stays as it was, so the same rendering is tried again once this time is
        // reached.
        w.retryAt = s.now() + kRetryAfterFailure;
        return;
      }
      w.syncErr.clear();
      w.syncedPath = path;
      w.lastSyncedKey = key;
    };
  });
}

void caption(const exportFrame& f, std::string_view key, const std::string& text) {
  f.ui.Key(std::string(key));
  f.kit.Text(f.ui, text, {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
}

void renderWaylandStatusPill(const exportFrame& f) {
  const waylandShortcutUIState& w = f.s.state.wayland;
  f.ui.Key("status");
  // Tested first because a failed write leaves the syncedPath of an earlier success in place.
  if (!w.syncErr.empty()) {
    settingsPill(f.ui, f.kit, f.tr("同步失败"), desktopkit::StatusWarning, true, false);
  } else if (managedFormat(w.compositor) && !w.syncedPath.empty()) {
    settingsPill(f.ui, f.kit, fill(f.tr("%s · 已同步"), f.tr(waylandCompositorLabel(w.compositor))),
                 desktopkit::StatusSuccess, true, false);
  } else {
    settingsPill(f.ui, f.kit, f.tr(waylandCompositorLabel(w.compositor)), desktopkit::StatusNeutral, false, false);
  }
}

// The mode alone is not enough: a compositor change in the sheet sets it after `r` was rendered,
// so `r` may still lack an include line.
bool includeMode(const waylandShortcutUIState& w, const waylandbinds::RenderResult& r) {
  return w.mode == "include" && !r.Include.empty();
}

// The first three cases speak of the managed file and apply in include mode only: failed, synced,
// not yet synced. The other two tell whether a full snippet could have been replaced by an include
// line.
void renderWaylandSnippetFooter(const exportFrame& f, const waylandbinds::RenderResult& r, bool include) {
  const waylandShortcutUIState& w = f.s.state.wayland;
  if (include && !w.syncErr.empty()) {
    f.ui.Key("sync-err");
    settingsFooterBar(f.ui, f.kit, f.tr("托管文件同步失败，请检查配置目录写入权限。"), true, nullptr);
  } else if (include && !w.syncedPath.empty()) {
    f.ui.Key("sync-ok");
    settingsNoteRow(f.ui, f.kit, fill(f.tr("托管文件已自动同步：%s"), w.syncedPath));
  } else if (include) {
    f.ui.Key("include-hint");
    settingsNoteRow(f.ui, f.kit,
                    fill(f.tr("在 %s 中添加一次下方引用行；后续在此页修改快捷键会自动更新托管文件。"), r.ConfigHint));
  } else if (!r.Include.empty()) {
    f.ui.Key("full-hint");
    settingsNoteRow(f.ui, f.kit, f.tr("不使用 include 时，也可直接复制整段配置粘贴到合成器配置文件中。"));
  } else {
    f.ui.Key("generic-hint");
    settingsNoteRow(f.ui, f.kit, f.tr("将以下命令绑定到你的 Wayland 合成器快捷键配置中。"));
  }
}

void renderWaylandSnippetCard(const exportFrame& f, const waylandbinds::RenderResult& r) {
  // Decided once, so that title, copied text, shown code and footer agree.
  const bool include = includeMode(f.s.state.wayland, r);
  ui::Style card;
  card.radius = ui::Corners::All(12);
  card.background = f.kit.CardSurface();
  card.border_width = 1;
  card.border_color = f.kit.Color("separator-border");
  card.clip = true;
  f.ui.Key("snippet");
  f.ui.Open(ui::Kind::Box, card);
  {
    ui::Style head;
    head.axis = ui::Axis::Row;
    head.align_items = ui::Align::Center;
    head.justify = ui::Align::SpaceBetween;
    head.padding = ui::Edges::XY(12, 8);
    head.gap = 8;
    head.min_width = 0;
    f.ui.Key("head");
    f.ui.Open(ui::Kind::Box, head);
    f.ui.Key("title");
    f.kit.Text(f.ui, include ? r.ConfigHint : f.tr("完整配置片段"),
               {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary, .Strong = true, .Mono = include});
    f.ui.Key("copy");
    if (desktopkit::Button(f.kit, f.ui, f.tr(include ? "复制引用行" : "复制完整配置"),
                           {.Variant = desktopkit::ButtonSecondary, .Size = desktopkit::SizeSmall, .Icon = "copy"})
            .clicked) {
      copyShortcutSnippet(f.s, include ? r.Include : r.Content, include ? "已复制引用行" : "已复制完整配置");
    }
    f.ui.Close();
  }
  {
    ui::Style wrap;
    wrap.padding = ui::Edges::XY(12, 10);
    wrap.background = f.kit.SubtleCardSurface();
    wrap.border_width = 0;
    wrap.min_width = 0;
    f.ui.Key("code-wrap");
    f.ui.Open(ui::Kind::Box, wrap);
    ui::TextStyle ts;
    ts.family = "monospace";
    ts.size = 11.5f;
    ts.color = f.kit.Color("text-primary");
    ui::Style full;
    f.ui.Key("code");
    f.ui.Text(include ? r.Include : trimmedTrailingNewlines(r.Content), ts, full);
    f.ui.Close();
  }
  {
    ui::Style foot;
    foot.padding = ui::Edges::XY(12, 8);
    foot.min_width = 0;
    f.ui.Key("foot");
    f.ui.Open(ui::Kind::Box, foot);
    renderWaylandSnippetFooter(f, r, include);
    f.ui.Close();
  }
  f.ui.Close();
}

void renderWaylandSheetBody(const exportFrame& f, const waylandbinds::RenderResult& r) {
  waylandShortcutUIState& w = f.s.state.wayland;
  // The mode is settled before anything is drawn: empty picks include when the rendering has such
  // a line, and an include mode the rendering cannot serve falls back to full. The mode control
  // and the card below rely on this.
  if (w.mode.empty()) w.mode = r.Include.empty() ? "full" : "include";
  if (w.mode == "include" && r.Include.empty()) w.mode = "full";
  ui::Style col;
  col.gap = 14;
  col.min_width = 0;
  f.ui.Key("body");
  f.ui.Open(ui::Kind::Box, col);
  caption(f, "intro", f.tr("Niri、Sway 等合成器不支持应用直接注册全局快捷键，可将下方配置加入合成器配置中。"));
  f.ui.Key("options");
  desktopkit::SettingsGroup(f.kit, f.ui, "", nullptr, "", [&] {
    f.ui.Key("compositor");
    desktopkit::SettingsRow(f.kit, f.ui, f.tr("合成器格式"), "", false, nullptr, [&] {
      // The select edits a copy, so a real change can be told from a repeated pick and handled
      // together with the resets below.
      std::string chosen = w.compositor;
      f.ui.Key("select");
      const auto sel = desktopkit::Select(
          f.kit, f.ui,
          {.Items = {{"niri", "Niri"}, {"hyprland", "Hyprland"}, {"sway", "Sway"}, {"generic", f.tr("通用命令")}},
           .Value = &chosen,
           .Label = f.tr("合成器格式")});
      if (sel.Changed && chosen != w.compositor) {
        // `r` was rendered before this choice, so the rest of this frame still shows the previous
        // format; the next syncWaylandShortcutState renders the new one.
        w.compositor = chosen;
        w.lastSyncedKey.clear();
        w.syncErr.clear();
        w.writingKey.clear();
        w.retryAt = {};
        // Makes the continuation of a write still under way drop its outcome, which belongs to the
        // previous choice.
        ++w.choice;
        w.mode = managedFormat(chosen) ? "include" : "full";
      }
    });
    if (!r.Include.empty()) {
      f.ui.Key("mode-row");
      desktopkit::SettingsRow(f.kit, f.ui, f.tr("配置方式"), "", false, nullptr, [&] {
        f.ui.Key("mode");
        desktopkit::SegmentedControl(f.kit, f.ui,
                                     {.Items = {{"include", f.tr("引用行（推荐）")}, {"full", f.tr("完整配置")}},
                                      .Value = &w.mode,
                                      .Label = f.tr("配置方式")});
      });
    }
  });
  renderWaylandSnippetCard(f, r);
  if (r.Skipped > 0) {
    f.ui.Key("skip-twostep");
    subtleInfoCard(f.ui, f.kit, "", f.tr("已跳过两段式快捷键（合成器配置仅支持单步组合键）。"));
  }
  f.ui.Close();
}

}  // namespace

// Row and sheet both ask here, so they are offered under the same condition; forceShow skips the
// session check.
bool showWaylandShortcutExport(const settingsView& s) {
  const waylandShortcutUIState& w = s.state.wayland;
  if (w.forceShow) return true;
  return waylandbinds::IsWaylandSession("linux", false, w.env);
}

// Returns a source text that callers still pass through tr; an unknown or empty name gets the
// generic label.
std::string waylandCompositorLabel(std::string_view compositor) {
  if (compositor == "niri") return "Niri";
  if (compositor == "sway") return "Sway";
  if (compositor == "hyprland") return "Hyprland";
  return "通用命令";
}

// Runs during drawing, so it must stay cheap to repeat: the snippet is rendered each time, but a
// write starts only for a rendering that is neither synced, under way nor waiting after a failure.
waylandbinds::RenderResult syncWaylandShortcutState(settingsView& s, const localconfig::Desktop& desktop) {
  waylandShortcutUIState& w = s.state.wayland;
  // Only empty fields are filled, so a compositor chosen in the sheet is not overridden by
  // detection.
  if (w.compositor.empty()) w.compositor = waylandbinds::DetectCompositor(w.env);
  if (w.commandSpec.Executable.empty()) w.commandSpec = waylandbinds::DefaultCommandSpec();
  if (w.configDir.empty()) w.configDir = waylandbinds::DefaultConfigDir();
  waylandbinds::RenderResult r = waylandbinds::Render(w.compositor, w.commandSpec.Executable, w.commandSpec.KivoHome,
                                                      w.configDir, desktop);
  if (!managedFormat(w.compositor) || r.ManagedPath.empty()) return r;
  std::string key = r.ManagedPath;
  // A NUL cannot occur in a path, so it marks where the path ends. Without it, path "/a" with
  // content "bc" and path "/ab" with content "c" would share one key.
  key.push_back('\0');
  key += r.Content;
  // Compares with remembered keys, not with the file on disk. When row and sheet are drawn in the
  // same frame, the second call usually stops here on writingKey.
  if (key == w.lastSyncedKey || key == w.writingKey) return r;
  // A failed write of this very rendering waits out its pause; a new
  // rendering goes at once.
  const bool sameAsFailed = !w.syncErr.empty() && key == w.attemptKey;
  // After a failure at 10 s, retryAt is 15 s: a frame at 12 s returns here, one at 15 s writes
  // again.
  if (sameAsFailed && s.now() < w.retryAt) return r;
  // Remembered so that a later syncErr can be tied to the rendering that caused it.
  w.attemptKey = key;
  startWrite(s, r.ManagedPath, r.Content, key);
  return r;
}

// Blank text is ignored entirely, with no toast. `message` is a source text, translated here; an
// empty one suppresses the toast.
void copyShortcutSnippet(const settingsView& s, const std::string& text, std::string_view message) {
  if (blank(text)) return;
  if (s.host.writeClipboard) s.host.writeClipboard(text);
  if (message.empty()) return;
  revorir::ToastOptions o;
  o.ID = "wayland-shortcut-copy";
  settingsToast(s.frame, "success", s.tr(message), std::move(o));
}

void waylandShortcutExportRow(settingsFrame& page, const localconfig::Desktop* desktop) {
  settingsView& s = *page.room;
  if (desktop == nullptr || !showWaylandShortcutExport(s)) return;
  const exportFrame f{s, page.ui, page.kit};
  waylandShortcutUIState& w = s.state.wayland;
  // Kept for waylandShortcutSheet, which is not handed a configuration.
  w.lastDesktop = *desktop;
  const waylandbinds::RenderResult r = syncWaylandShortcutState(s, *desktop);
  // Depends on the rendering alone, not on the sheet's mode: the row offers the include line even
  // when the sheet shows the full snippet.
  const bool include = !r.Include.empty();
  f.ui.Key("wayland-compositor-row");
  desktopkit::SettingsRow(
      f.kit, f.ui, f.tr("Wayland 合成器配置"),
      include ? fill(f.tr("在 %s 中引入托管配置，修改快捷键后自动更新。"), r.ConfigHint)
              : f.tr("将生成的快捷键命令添加到你的 Wayland 合成器配置中。"),
      false, [&] { renderWaylandStatusPill(f); },
      [&] {
        ui::Style row;
        row.axis = ui::Axis::Row;
        row.gap = 6;
        row.align_items = ui::Align::Center;
        f.ui.Key("actions");
        f.ui.Open(ui::Kind::Box, row);
        f.ui.Key(include ? "copy-include" : "copy-full");
        if (desktopkit::Button(f.kit, f.ui, f.tr(include ? "复制引用行" : "复制完整配置"),
                               {.Variant = desktopkit::ButtonSecondary, .Size = desktopkit::SizeSmall, .Icon = "copy"})
                .clicked) {
          copyShortcutSnippet(f.s, include ? r.Include : r.Content, include ? "已复制引用行" : "已复制完整配置");
        }
        f.ui.Key("open-config");
        if (desktopkit::Button(f.kit, f.ui, f.tr("配置详情"),
                               {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall})
                .clicked) {
          // Only raises the flag; waylandShortcutSheet draws the sheet from it.
          f.s.state.waylandSheetOpen = true;
        }
        f.ui.Close();
      });
}

void waylandShortcutSheet(settingsView& view, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  settingsPagesState& s = view.state;
  if (!showWaylandShortcutExport(view)) {
    // Lowers the flag as well, so the sheet does not reappear by itself if the export is offered
    // again.
    s.waylandSheetOpen = false;
    return;
  }
  localconfig::Desktop desktop;
  std::optional<localconfig::Config> loaded;
  const api::Json* state = view.mirror.configState;
  // The pointer is null without a mirror and the value is a JSON null before the first read, so
  // both are checked before looking up "config".
  if (state != nullptr && view.mirror.loaded && state->is_object()) {
    auto it = state->find("config");
    if (it != state->end()) {
      auto cfg = localconfig::ConfigFromJson(*it);
      if (cfg) loaded = std::move(*cfg);
    }
  }
  // Order of preference: the mirror's configuration, then the one the row last drew with, then a
  // default-constructed one. A configuration that fails to decode counts as absent.
  if (loaded) {
    desktop = loaded->desktop;
  } else if (s.wayland.lastDesktop) {
    desktop = *s.wayland.lastDesktop;
  }
  desktopkit::Kit kit{dark, colors};
  const exportFrame f{view, ui, kit};
  desktopkit::SheetProps p;
  p.Open = &s.waylandSheetOpen;
  p.Title = view.tr("Wayland 合成器快捷键配置");
  p.DoneLabel = view.tr("完成");
  if (desktopkit::Sheet(
          kit, ui,
          [&] {
            // Rendering and syncing happen inside the body, so they run only when Sheet calls it.
            const waylandbinds::RenderResult r = syncWaylandShortcutState(view, desktop);
            renderWaylandSheetBody(f, r);
          },
          p)) {
    s.waylandSheetOpen = false;
  }
}

}  // namespace kivo::desktopui

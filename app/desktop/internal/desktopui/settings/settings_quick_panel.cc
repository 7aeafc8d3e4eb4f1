// The quick panel page: how the Quick Panel opens and whether its global
// shortcut is registered, the Floating Stack's display mode, the Action
// Cue, and the quick-open prompts for received content.
#include <charconv>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_permissions.h"
#include "app/desktop/internal/desktopui/settings/settings_stack_preview.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "app/desktop/revorir/toggle.h"

namespace kivo::desktopui {
namespace {

// A select row whose value is the string key; a change while no mutation
// runs is stored and flagged.
void stringSelectRow(settingsFrame& f, std::string_view id, std::string_view selectKey, std::string_view label,
                     std::string_view description, std::string& key, std::string shown,
                     std::vector<desktopkit::SelectItem> items, bool dim, bool disabled) {
  // Resolved once because it serves twice: as the row's title and as the label handed to the
  // select itself.
  const std::string& text = f.tr(label);
  f.ui.Key(std::string(id));
  desktopkit::SettingsRow(f.kit, f.ui, text, description.empty() ? std::string() : f.tr(description), dim, nullptr,
                          [&] {
                            // An empty selectKey leaves the select without a key of its own, as
                            // the double-tap row does; the cue shortcut row passes one.
                            if (!selectKey.empty()) f.ui.Key(std::string(selectKey));
                            // The select writes into this local. `shown` came in by value, so it
                            // stays the reference for the comparison below even when the caller
                            // passed `key` as both arguments.
                            std::string value = shown;
                            // The item list is moved out of the enclosing function's parameter, so
                            // this body may run only once per call; a second run would offer a
                            // moved-from list.
                            auto r = desktopkit::Select(f.kit, f.ui,
                                                        {.Items = std::move(items),
                                                         .Value = &value,
                                                         .Label = text,
                                                         .Disabled = disabled || f.showBusy()});
                            // The look follows showBusy() while the write follows busy(). A select
                            // that still appears enabled therefore drops its change if a mutation
                            // is running, and picking the value already shown does not mark the
                            // page as changed.
                            if (r.Changed && !f.busy() && value != shown) {
                              key = value;
                              f.changed = true;
                            }
                          });
}

// A row whose switch (keyed `id` + "-switch") writes an explicit value.
void optionalSwitch(settingsFrame& f, std::string_view id, std::string_view label, std::string_view description,
                    std::optional<bool>& key, bool fallback, bool dim, bool disabled) {
  // The switch hides its own label because the row already draws this text, but it still receives
  // it as its label.
  const std::string& text = f.tr(label);
  f.ui.Key(std::string(id));
  desktopkit::SettingsRow(f.kit, f.ui, text, f.tr(description), dim, nullptr, [&] {
    // An unset key is drawn as the fallback and stays unset. With fallback true and no stored
    // value, the switch appears on; turning it off stores an explicit false, and turning it on
    // again stores an explicit true rather than going back to unset.
    bool shown = key.value_or(fallback);
    bool value = shown;
    f.ui.Key(std::string(id) + "-switch");
    auto st = revorir::Switch(f.kit.rv(), f.ui, &value,
                              {.Label = text, .HideLabel = true, .Disabled = disabled || f.showBusy()});
    // Comparing with `shown` rather than with `key` lets an unset optional take part: nothing is
    // written until the visible state really differs.
    if (st.changed && value != shown && !f.busy()) {
      key = value;
      f.changed = true;
    }
  });
}

// The group mixes two kinds of rows. The selects edit the page's copy and set f.changed, while the
// status, retry and preview rows talk to the host or room callbacks and leave the configuration
// alone.
void shortcutGroup(settingsFrame& f) {
  settingsGroup(f, "shortcut", "全局快捷键", [&] {
    auto& d = f.copy.desktop;
    f.ui.Key("shortcut-select");
    desktopkit::SettingsRow(
        f.kit, f.ui, f.tr("打开快捷面板"), f.tr("在常规模式运行时生效。切换后由托盘进程原子替换注册。"), false, nullptr,
        [&] {
          // A binding in the shortcut map takes precedence over quick_panel_shortcut. The select
          // is then not drawn at all, so this page cannot write a second, competing value.
          if (d.shortcuts.Contains("global.toggleQuickPanel")) {
            // Bound in the shortcut editor: that is where it is changed.
            f.ui.Key("shortcut-settings");
            if (desktopkit::Button(f.kit, f.ui, f.tr("编辑快捷键"),
                                   {.Variant = desktopkit::ButtonSecondary, .Size = desktopkit::SizeSmall})
                    .clicked) {
              *f.room->host.section = "shortcuts";
            }
            // Leaves only this row's body; the remaining rows of the group are still drawn.
            return;
          }
          // "Win+V" has no entry in the list below, so it is displayed as "Ctrl+Alt+V". Only the
          // displayed string is mapped; the copy is not touched here.
          std::string shown = d.quick_panel_shortcut == "Win+V" ? "Ctrl+Alt+V" : d.quick_panel_shortcut;
          std::string value = shown;
          auto r = desktopkit::Select(f.kit, f.ui,
                                      {.Items = {{"Ctrl+Alt+V", "Ctrl+Alt+V"},
                                                 {"Cmd+Ctrl+V", "Command+Ctrl+V"},
                                                 {"Ctrl+`", "Ctrl+`"},
                                                 {"CmdOrCtrl+Shift+Space", "Command/Ctrl+Shift+Space"},
                                                 {"", f.tr("关闭")}},
                                       .Value = &value,
                                       .Label = f.tr("全局快捷键"),
                                       .Disabled = f.showBusy()});
          // A stored "Win+V" stays until another option is picked.
          if (r.Changed && !f.busy() && value != shown) {
            // Reached only for an option other than the displayed one, so merely drawing the page
            // never rewrites the stored shortcut.
            d.quick_panel_shortcut = value;
            f.changed = true;
          }
        });
    // The field is passed twice: by reference as the target of the write, and by value as the text
    // to show. It needs no mapping between the two, unlike the shortcut above.
    stringSelectRow(f, "double-tap", "", "双击修饰键打开快捷面板", "", d.quick_panel_double_tap,
                    d.quick_panel_double_tap,
                    {{"", f.tr("关闭")}, {"alt", "Option / Alt"}, {"control", "Ctrl"}, {"meta", "Command / Win / Super"}},
                    false, false);
    settingsPagesState& s = f.room->state;
    // The status row exists only if the host supplies this callback. It is asked again on each
    // build, so the row shows the registration result of the moment and not the value chosen in
    // the select.
    if (f.room->host.quickShortcutStatus) {
      auto [chord, err] = f.room->host.quickShortcutStatus();
      f.ui.Key("shortcut-status");
      desktopkit::SettingsRow(
          f.kit, f.ui, f.tr("当前注册状态"), err.empty() ? f.tr("显示系统全局快捷键实际注册结果。") : err, false, nullptr,
          [&] {
            // The error is tested first because both values can be set at once: a failed change
            // may leave an earlier chord active. With an error and the chord "Ctrl+Alt+V", the
            // pill reports the conflict and names "Ctrl+Alt+V" as still in force. A chord alone
            // means registered, and neither means off.
            if (!err.empty()) {
              f.ui.Key("conflict-pill");
              settingsPill(f.ui, f.kit, chord.empty() ? f.tr("注册冲突") : f.tr("注册冲突 · 仍为 ") + chord,
                           desktopkit::StatusWarning, true, false);
              f.ui.Key("retry-shortcut");
              bool clicked = desktopkit::Button(f.kit, f.ui, f.tr("重试注册快捷键"),
                                                {.Variant = desktopkit::ButtonSecondary,
                                                 .Size = desktopkit::SizeSmall,
                                                 .Disabled = f.showBusy()})
                                 .clicked;
              // Retrying repeats the registration without editing the copy, so f.changed stays as
              // it is. It still waits for a running mutation to finish.
              if (clicked && !f.busy() && s.retryQuickShortcut) s.retryQuickShortcut();
            } else if (!chord.empty()) {
              f.ui.Key("active-pill");
              settingsPill(f.ui, f.kit, f.tr("已注册：") + chord, desktopkit::StatusSuccess, true, false);
            } else {
              f.ui.Key("off-pill");
              settingsPill(f.ui, f.kit, f.tr("已关闭"), desktopkit::StatusNeutral, true, false);
            }
          });
    }
    // Not a configuration change: never blocked by a save.
    settingsButtonRow(f.ui, f.kit,
                      {.rowKey = "preview-quick-panel",
                       .label = f.tr("预览快捷面板"),
                       .description = f.tr("立即打开快捷面板查看当前外观与键盘交互。"),
                       .buttonKey = "open-quick-panel",
                       .buttonText = f.tr("打开快捷面板"),
                       .button = {.Disabled = !s.openQuickPanel}},
                      [&] {
                        // Repeats the condition that disables the button, so an unset callback is
                        // never invoked.
                        if (s.openQuickPanel) s.openQuickPanel();
                      });
  });
}

void floatingStackGroup(settingsFrame& f) {
  settingsGroup(f, "floating-stack", "悬浮模式", [&] {
    auto& stack = f.copy.desktop.stack;
    // The selector edits a local string that starts from the resolved default. An unset mode is
    // therefore written only once the selector reports a change, not by being displayed.
    std::string mode = stack.DisplayModeOrDefault();
    // Both flags are handed over, since the selector needs the look (showBusy) and the refusal of
    // input (busy) separately.
    if (renderStackModeSelector(f, &mode, f.showBusy(), f.busy())) {
      stack.display_mode = mode;
      f.changed = true;
    }
  });
}

void actionCueGroup(settingsFrame& f) {
  settingsGroup(f, "action-cue", "动作轻提示", [&] {
    // A reference into the page's copy, so a write by the first switch is visible to the rows
    // built after it.
    auto& cue = f.copy.desktop.cue;
    optionalSwitch(f, "cue-enabled", "启用动作轻提示",
                   "匹配已启用的轻提示插件动作时，在屏幕下方弹出不抢占焦点的胶囊提示。", cue.enabled, true, false, false);
    const bool enabled = cue.EnabledOrDefault();  // after row 1: off disables the rest at once
    const std::string& label = f.tr("显示时长");
    f.ui.Key("cue-duration");
    desktopkit::SettingsRow(f.kit, f.ui, label, f.tr("未悬停时自动消失前的倒计时长度。"), false, nullptr, [&] {
      f.ui.Key("cue-duration-select");
      // The select works on strings, so the duration makes a round trip through decimal text. A
      // stored value that is not among the five options, such as 4000, gets no entry of its own
      // and stays stored until another option is picked.
      std::string shown = std::to_string(cue.DurationOrDefault());
      std::string value = shown;
      auto r = desktopkit::Select(f.kit, f.ui,
                                  {.Items = {{"3000", f.tr("3 秒")},
                                             {"5000", f.tr("5 秒")},
                                             {"8000", f.tr("8 秒")},
                                             {"10000", f.tr("10 秒")},
                                             {"15000", f.tr("15 秒")}},
                                   .Value = &value,
                                   .Label = label,
                                   .Disabled = f.showBusy() || !enabled});
      if (!r.Changed || f.busy() || value == shown) return;
      int64_t ms = 0;
      // The whole text must be a number: "5000" is consumed to its end and accepted, whereas
      // "5000x" would stop at the x and be dropped.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc() || end != value.data() + value.size()) return;
      // Holds the stored value to the limits the configuration defines, whatever the option list
      // above offers. Extending that list beyond them would make the new option have no effect.
      if (ms < localconfig::kCueMinDurationMS || ms > localconfig::kCueMaxDurationMS) return;
      cue.duration_ms = ms;
      f.changed = true;
    });
    // With the cue off, this row is disabled but not dimmed; the local-copy row below is both.
    stringSelectRow(f, "cue-shortcut", "cue-shortcut-select", "临时触发快捷键",
                    "仅在轻提示可见期间临时生效，消失后立即释放。", cue.shortcut, cue.shortcut,
                    {{"Space", "Space"}, {"Alt+Space", "Alt+Space"}, {"", f.tr("关闭")}}, false, !enabled);
    optionalSwitch(f, "cue-allow-local", "允许本机复制触发轻提示",
                   "默认仅对其他设备同步的内容弹出轻提示；开启后，声明支持本机复制的插件也会在复制时提示。",
                   cue.allow_local_copy, false, !enabled, !enabled);
  });
}

void quickOpenGroup(settingsFrame& f) {
  settingsGroup(f, "quick-open", "快捷打开", [&] {
    // Each prompt is an independent optional. The fallback passed to a row decides only how an
    // unset key is drawn: links, reveal and files appear on, while app links, path text and mail
    // addresses appear off.
    auto& q = f.copy.desktop.quick_open;
    optionalSwitch(f, "qo-url", "网页链接", "收到其他设备同步的网页链接时，提示在默认浏览器中打开。", q.url, true, false,
                   false);
    optionalSwitch(f, "qo-reveal", "在文件夹中显示", "收到文件或文件夹时，提示在系统文件管理器中定位。", q.reveal, true,
                   false, false);
    optionalSwitch(f, "qo-file", "打开文件", "收到安全类型的文件时，提示用系统默认应用直接打开。", q.file, true, false,
                   false);
    optionalSwitch(f, "qo-app", "应用深链", "收到白名单内的应用链接（如 VS Code、Obsidian）时提示打开。", q.app, false,
                   false, false);
    optionalSwitch(f, "qo-reveal-path", "本地路径文本", "收到本机存在的绝对路径文本时，提示在文件夹中显示。",
                   q.reveal_path, false, false, false);
    optionalSwitch(f, "qo-email", "邮件地址", "收到邮箱地址时，提示调用默认邮件客户端写信。", q.email, false, false,
                   false);
  });
}

}  // namespace

// The order of the calls is the order of the groups on the page. All of them share one frame, so
// any of them can set f.changed; nothing in these groups saves the copy itself.
void quickPanelSettingsGroups(settingsFrame& f) {
  shortcutGroup(f);
  floatingStackGroup(f);
  actionCueGroup(f);
  quickOpenGroup(f);
  shortcutPermissionSettings(f);
}

}  // namespace kivo::desktopui

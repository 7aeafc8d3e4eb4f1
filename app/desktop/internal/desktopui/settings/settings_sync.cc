// The sync page: the sync switches and the cross-network file limit.
#include <charconv>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_relay.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"

namespace kivo::desktopui {
namespace {

// Edits the page's working copy, f.copy, not the live configuration; only the clipboard check
// below asks the room's host.
void syncGroup(settingsFrame& f) {
  settingsGroup(f, "sync", "同步行为", [&] {
    auto& sync = f.copy.sync;
    const settingsHost& live = f.room->host;
    // An unbound hook counts as available: the note needs both a hook and a true answer from it.
    if (live.clipboardUnavailable && live.clipboardUnavailable()) {
      f.ui.Key("clipboard-unavailable");
      settingsNoteRow(f.ui, f.kit, f.tr("此桌面会话不支持后台剪贴板监听。仍可手动复制历史内容。"));
    }
    // This row comes before `off` is computed, so a change it makes to sync.enabled dims the rows
    // below in the same frame.
    settingsSwitchRow(f, "enabled", "启用同步", "控制所有同步后端的发送与接收。", sync.enabled, false, false);
    // Dimmed, not disabled: the switches below still save while sync is off.
    const bool off = !sync.enabled;
    settingsSwitchRow(f, "automatic", "自动同步", "复制内容后自动发送给已授权设备。", sync.automatic, off, false);
    settingsSwitchRow(f, "lan-direct", "局域网大文件直传", "在局域网内向已授权设备手动发送大文件。",
                      sync.lan_direct.enabled, off, false);
    settingsSwitchRow(f, "restore", "使用历史时同步", "再次应用本机历史条目后发送一次。", sync.on_restore, off, false);
    settingsSwitchRow(f, "files", "同步文件", "允许在设备之间发送和接收文件。", sync.files, off, false);
    settingsSwitchRow(f, "directoryAutomatic", "自动同步目录", "默认关闭。开启后，每次复制目录都会扫描并发送。",
                      sync.directories.automatic, off, false);
    f.ui.Key("dir-platform-note");
    settingsNoteRow(f.ui, f.kit, f.tr("此平台无法识别同一路径的重复复制。请使用主动发送。"));
  });
}

void limitsGroup(settingsFrame& f) {
  settingsGroup(f, "limits", "文件传输", [&] {
    int64_t& limit = f.copy.sync.cross_network_file_max_bytes;
    // Values are byte counts in decimal, e.g. 25 MiB = 25 * 1024 * 1024 = 26214400. They are
    // matched as text, so each must be spelled exactly as std::to_string would print it.
    std::vector<desktopkit::SelectItem> items{
        {"0", f.tr("禁用（0）")},
        {"10485760", fmt::format("{} MiB", 10)},
        {"26214400", fmt::format("{} MiB", 25)},
        {"52428800", fmt::format("{} MiB", 50)},
        {"104857600", f.tr("100 MiB（默认）")},
    };
    std::string value = std::to_string(limit);
    bool listed = false;
    for (const auto& i : items) listed = listed || i.Value == value;
    // A limit outside the presets gets its own entry, so the select can still show it: 5000000
    // adds "5000000 B".
    if (!listed) items.push_back({value, value + " B"});
    const std::string& label = f.tr("跨网文件同步上限");
    f.ui.Key("limit");
    desktopkit::SettingsRow(f.kit, f.ui, label, f.tr("超限文件不会自动同步。可在局域网内手动发送。"), false, nullptr,
                            [&] {
                              auto r = desktopkit::Select(
                                  f.kit, f.ui,
                                  {.Items = items, .Value = &value, .Label = label, .Disabled = f.showBusy()});
                              // The control is disabled on showBusy() but a pick is dropped on
                              // busy(), which covers a pick made while the control is still
                              // enabled. `value` is rebuilt from the limit in the next frame, so
                              // nothing has to be undone.
                              if (!r.Changed || f.busy()) return;
                              int64_t n = 0;
                              auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                              // The whole text must parse as an int64_t; trailing characters or
                              // overflow leave the limit alone. Picking the current value does not
                              // mark the page as changed.
                              if (ec != std::errc() || end != value.data() + value.size() || n == limit) return;
                              limit = n;
                              f.changed = true;
                            });
  });
}

}  // namespace

void syncSettingsGroups(settingsFrame& f) {
  syncGroup(f);
  limitsGroup(f);
  relaySettingsGroup(f);
}

}  // namespace kivo::desktopui

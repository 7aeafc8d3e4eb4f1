// What a settings page is given each frame, and the rows the pages share.
// Internal to the settings pages (settings_*.cc).
//
// A page draws its groups into the frame, edits only `copy` and sets
// `changed` when it did; it never clears the flag and never saves (the
// dispatcher does, once, after the page). A change is taken only while no
// mutation runs (`busy()`); controls are disabled while `showBusy()`.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/settings/settings_view.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

struct settingsFrame {
  ui::Ui& ui;
  desktopkit::Kit kit;
  localconfig::Config& copy;
  bool& changed;
  // The workspace's own view; the dispatcher sets it before a page runs.
  settingsView* room = nullptr;

  bool busy() const { return room->mirror.busy && room->mirror.busy(); }
  bool showBusy() const { return room->mirror.showBusy && room->mirror.showBusy(); }
  const std::string& tr(std::string_view text) const { return room->tr(text); }
  // The frame's time on the mirror's clock; zero without a mirror.
  runtime::TimePoint now() const { return room->mirror.configState != nullptr ? room->now() : runtime::TimePoint{}; }
};

// The user picked section `id` in the sidebar.
void settingsSectionPicked(const settingsView& s, const std::string& id);

// One of the dispatcher's own groups, keyed by `id`, titled with the
// translation of `title`.
void settingsGroup(settingsFrame& f, std::string_view id, std::string_view title, const std::function<void()>& body,
                   const std::function<void()>& accessory = nullptr);

// A row keyed `id` with a switch bound to `key`; the switch is disabled
// when `disabled` or while the busy indicator shows, and a flip is taken
// only while no mutation runs. Label and description are source texts.
void settingsSwitchRow(settingsFrame& f, std::string_view id, std::string_view label, std::string_view description,
                       bool& key, bool dim, bool disabled);
// The same for an optional switch: absent reads as `fallback`, and a flip
// writes the explicit value.
void settingsOptionalSwitchRow(settingsFrame& f, std::string_view id, std::string_view label,
                               std::string_view description, std::optional<bool>& key, bool fallback, bool dim,
                               bool disabled);
// A row keyed `id` choosing one of `options` for `key`: "无限制" for 0,
// else the number and the translated unit; a stored value outside the list
// shows as one more, last option.
void settingsNumberChoiceRow(settingsFrame& f, std::string_view id, std::string_view label,
                             std::string_view description, int64_t& key, std::string_view unit,
                             const std::vector<int64_t>& options, bool dim, bool disabled);

// The pages and groups drawn by the dispatcher (settings_<page>.cc).
void generalSettingsGroups(settingsFrame& f);
void syncSettingsGroups(settingsFrame& f);
void historyRetentionGroup(settingsFrame& f);
void quickPanelSettingsGroups(settingsFrame& f);
void notificationSettingsContent(settingsFrame& f);
void liveAppearanceContent(settingsFrame& f);
void storageSettingsGroups(settingsFrame& f);
void diagnosticsSettings(settingsFrame& f);
void cliInstallSettingsGroup(settingsFrame& f);
// The group's status read (manual: the refresh click's time, or zero) and
// its install or remove (settings_cli_install.cc).
void refreshCLIInstall(const settingsView& s, runtime::TimePoint first, runtime::TimePoint manual);
void mutateCLIInstall(const settingsView& s, runtime::TimePoint at, bool remove);
// The time left until `expiresMs` as "mm:ss" (minutes not capped).
std::string formatOverrideRemaining(int64_t expiresMs, int64_t nowMs);
// The storage page's two service actions (settings_storage.cc).
void refreshStorageUsage(settingsView& s);
void openStorageDirectory(settingsView& s);

// The tray icon styles the picker offers, in display order (labels are
// source texts).
struct trayIconOption {
  std::string id, label;
};
const std::vector<trayIconOption>& trayIconOptions();
// The configured style when the configuration accepts it, else "cat".
std::string resolvedTrayStyle(std::string_view configured);
bool trayIconPicker(settingsFrame& f, std::string& tray);

// Runs `hook` on a task of the mirror under `deadline` and hands its
// outcome to `done` on the UI thread, unless the window closed first.
void runSettingsHook(const settingsView& s, runtime::Duration deadline,
                     std::function<Status(const runtime::Context&)> hook,
                     std::function<void(settingsView&, Status)> done);
// The busy rule of hook actions: true once an active action has run for
// 120 ms; before that false, with a redraw asked for when 120 ms are up.
bool delayedActionBusy(ui::Ui& ui, runtime::TimePoint now, runtime::TimePoint start, bool active);

}  // namespace kivo::desktopui

// The helper's tray menu and tooltip for what the helper knows now: the
// pending device requests, whether the update check is shown, and the
// interface language. Picking an entry reports its id (kTray*).
//
// Thread-safety: the functions are pure; a TrayController belongs to the
// UI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/notifications/notifications.h"
#include "app/desktop/internal/trayicon/trayicon.h"
#include "app/desktop/internal/uigtk/tray.h"
#include "internal/base/error.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {

inline constexpr const char* kTrayPending = "pending";
inline constexpr const char* kTrayOpen = "open";
inline constexpr const char* kTrayQuickPanel = "quick-panel";
inline constexpr const char* kTrayCheckUpdates = "check-updates";
inline constexpr const char* kTrayQuit = "quit";

struct TrayMenuState {
  std::string language;       // the interface language
  int pending = 0;            // device requests waiting for approval
  std::string first_pending;  // the first one's id, when known
  std::string first_name;     // and its name
  bool update_check = false;  // updates are supported and a check can be asked for
  // How far a start's service has rebuilt an older history's search index
  // while the start waits for it (0..100); -1: no such wait.
  int rebuild_percent = -1;
};

std::vector<uigtk::TrayEntry> TrayMenuEntries(const TrayMenuState& s);
std::string TrayTooltip(const TrayMenuState& s);

// Where the pending entry opens the main window: "devices", or
// "devices:<id>" for the first request.
std::string TrayPendingTarget(const TrayMenuState& s);

// What picking the entry `id` asks of the helper: a helper command and the
// main window's action for "open-gui" (empty: its default page). Nothing
// for "quit", which is the toolkit's own, or for an id the menu never has.
struct TrayCommand {
  std::string command;
  std::string action;
  bool operator==(const TrayCommand&) const = default;
};
std::optional<TrayCommand> TrayPickCommand(const std::string& id, const TrayMenuState& s);

// What the tray needs of the toolkit (or of the helper's own bus tray),
// injected so that it can be built without a desktop.
struct TrayHost {
  std::function<Status(const std::string& png, bool template_icon)> set_icon;
  std::function<void(const std::vector<uigtk::TrayEntry>& menu)> set_menu;
  std::function<void(const std::string& tooltip)> set_tooltip;
  std::function<void(std::function<void()> click)> on_click;
  std::function<void()> destroy;
};

struct TrayOptions {
  std::string id;  // "kivo-desktop"
  std::string png;
  bool template_icon = false;
  std::string tooltip;
  std::vector<uigtk::TrayEntry> menu;
  uigtk::TrayPick pick;  // a menu entry's id, on the UI thread
};
using TrayConstructor = std::function<Result<TrayHost>(const TrayOptions&)>;

struct TrayHooks {
  // Registers a theme listener; returns its unsubscribe function.
  std::function<std::function<void()>(std::function<void()> changed)> on_theme_updated;
  // Follows the panel theme until the context ends (the KDE file poll).
  std::function<void(const runtime::Context& ctx, std::function<void()> changed)> watch_theme;
  std::function<void(std::function<void()> quitting)> on_will_quit;
  std::function<void(std::function<void()> work)> run_on_main;
  std::function<std::vector<std::string>()> preferred_languages;
  // Finds the glyph colour off the UI thread (it may read files and run
  // gsettings for a second) and hands it to `done` on any thread.
  std::function<void(std::function<void(trayicon::Rgba)> done)> detect_glyph_colour;
};

// What the menu's entries and the icon's click do; each returns at once.
struct TrayActions {
  std::function<void()> open_main_window;
  std::function<void(const std::string& route)> open_route;
  std::function<void()> open_quick_panel;
  std::function<void()> check_for_updates;  // empty: no update entry
  std::function<void()> quit;               // the toolkit's quit
};

// The tray after it is built: the helper pushes four kinds of change, and
// each rebuilds the menu (or the picture) only when something it shows
// changed. When the tray could not be built (an unknown style, no tray),
// the controller ignores every call.
//
// Thread-safety: the UI thread only. Theme changes may be reported on any
// thread; the controller posts them to the UI thread with `run_on_main`.
class TrayController : public std::enable_shared_from_this<TrayController> {
 public:
  static std::shared_ptr<TrayController> Setup(const runtime::Context& ctx, const TrayConstructor& make,
                                               const localconfig::Desktop& desktop, TrayHooks hooks,
                                               TrayActions actions);

  void UpdateConfig(const localconfig::Desktop& desktop);
  void UpdatePending(const notifications::PendingSummary& summary);
  void UpdateUpdateCheck(bool shown);
  // The tooltip says how far a start's search index rebuild got; none once
  // the start is over.
  void UpdateRebuild(std::optional<int> percent);

  bool Live() const { return host_.has_value(); }
  const TrayMenuState& State() const { return state_; }
  const std::string& ShownStyle() const { return icon_.Shown(); }
  trayicon::Rgba GlyphColour() const { return colour_; }

  // The tray's own handling of a picked entry (exposed for tests).
  void Pick(const std::string& id);

  TrayController(TrayHooks hooks, TrayActions actions);  // use Setup

 private:
  TrayMenuState Shown() const;
  void ShowMenu(bool tooltip_too);
  void ThemeChanged();
  void Quit();

  TrayHooks hooks_;
  TrayActions actions_;
  TrayMenuState state_;
  std::optional<TrayHost> host_;
  trayicon::Icon icon_;
  trayicon::Rgba colour_ = trayicon::kLightGlyph;
  std::pair<runtime::Context, runtime::CancelFunc> theme_ctx_;
  std::function<void()> unsubscribe_;
};

}  // namespace kivo::desktop

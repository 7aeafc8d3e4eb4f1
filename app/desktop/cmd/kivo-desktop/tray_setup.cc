/*
 * Builds the tray host that the controller drives and the hooks through which the controller
 * reaches the desktop. Start passes both to TrayController::Setup and keeps the controller it
 * returns. The hooks store listeners and the theme thread in the HelperTray itself, where
 * ThemeChanged and Quit later find them. Quit joins that thread, so it takes as long as the theme
 * watch needs to return.
 */
#include "app/desktop/cmd/kivo-desktop/tray_setup.h"

#include <cstdio>

#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/internal/trayicon/palette.h"
#include "app/desktop/internal/uigtk/bus_tray.h"

namespace kivo::desktop {

std::unique_ptr<HelperTray> HelperTray::Start(const runtime::Context& ctx, const localconfig::Desktop& desktop,
                                              bool has_display, std::vector<std::string> preferred,
                                              TrayActions actions) {
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<HelperTray> h(new HelperTray());
  // The hooks capture this raw pointer, since the unique_ptr moves to the caller while the object
  // keeps its address. They must not run once the HelperTray is gone.
  HelperTray* self = h.get();
  TrayConstructor make;
  if (has_display) {
    make = [](const TrayOptions& o) -> Result<TrayHost> {
      auto made = uigtk::BusTray::Create(o.id, "edit-paste", o.tooltip, o.pick);
      if (!made) return Fail(made.error());
      std::shared_ptr<uigtk::BusTray> tray = std::move(*made);
      tray->SetMenu(o.menu);
      // Holds the tray weakly: a strong reference here would keep it alive after destroy. Once it
      // is gone, setting an icon fails with "tray unavailable".
      auto set_icon = [weak = std::weak_ptr<uigtk::BusTray>(tray)](const std::string& png, bool) -> Status {
        auto t = weak.lock();
        if (!t) return Fail(Error::New("tray unavailable"));
        auto px = trayicon::DecodePng(png);
        if (!px) return Fail(px.error());
        t->SetPixmap(px->width, px->height, trayicon::ToArgb32(*px));
        return Ok();
      };
      // An icon that cannot be decoded fails the whole construction, so no host is returned
      // without one.
      if (auto st = set_icon(o.png, o.template_icon); !st) return Fail(st.error());
      // The host's functions hold the tray; destroy lets it go, and the
      // tray leaves the bus with the last of them.
      auto holder = std::make_shared<std::shared_ptr<uigtk::BusTray>>(tray);
      TrayHost host;
      host.set_icon = set_icon;
      host.set_menu = [holder](const std::vector<uigtk::TrayEntry>& m) {
        if (*holder) (*holder)->SetMenu(m);
      };
      host.set_tooltip = [holder](const std::string& t) {
        if (*holder) (*holder)->SetTitle(t);
      };
      host.on_click = [holder](std::function<void()> click) {
        if (*holder) (*holder)->OnActivate(std::move(click));
      };
      // Empties the slot shared with set_menu, set_tooltip and on_click, which then do nothing.
      host.destroy = [holder] { holder->reset(); };
      return host;
    };
  } else {
    std::fprintf(stderr, "helper: no display: running without a tray\n");
  }
  TrayHooks hooks;
  hooks.on_theme_updated = [self](std::function<void()> changed) {
    self->theme_listeners_.push_back(std::move(changed));
    return std::function<void()>([self] { self->theme_listeners_.clear(); });
  };
  hooks.watch_theme = [self](const runtime::Context& c, std::function<void()> changed) {
    // Must not run again before Quit has joined the thread: assigning over a joinable std::thread
    // terminates the process. `changed` is called from this thread, not the UI thread.
    self->theme_watch_ = std::thread([c, changed = std::move(changed)] {
      trayicon::WatchTheme(c, trayicon::LinuxDesktopEnv::Process(), changed);
    });
  };
  hooks.on_will_quit = [self](std::function<void()> quitting) { self->quit_listeners_.push_back(std::move(quitting)); };
  hooks.run_on_main = [](std::function<void()> work) { PostToUi(std::move(work)); };
  hooks.preferred_languages = [preferred] { return preferred; };
  // gsettings may take a second: never on the UI loop.
  hooks.detect_glyph_colour = [](std::function<void(trayicon::Rgba)> done) {
    NativeAsync([done](const runtime::Context&) -> Status {
      done(trayicon::DetectGlyphColour());
      return Ok();
    });
  };
  h->controller_ = TrayController::Setup(ctx, make, desktop, std::move(hooks), std::move(actions));
  return h;
}

void HelperTray::ThemeChanged() {
  for (const auto& f : theme_listeners_) f();
}

void HelperTray::Quit() {
  // The list is emptied before its functions run, so the destructor's call after an explicit Quit
  // finds no listeners left and no thread to join.
  for (const auto& f : std::exchange(quit_listeners_, {})) f();
  if (theme_watch_.joinable()) theme_watch_.join();
}

HelperTray::~HelperTray() { Quit(); }

}  // namespace kivo::desktop

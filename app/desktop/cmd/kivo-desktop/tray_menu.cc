/*
 * Turns the helper's state into tray entries and a tooltip, and keeps a live tray in step with
 * that state. Setup renders the first picture, builds the host from it and the first menu, then
 * ties clicks, theme changes and quitting to the controller. Later updates compare their input
 * with state_ or the shown style and push what differs to the host. A theme change takes a longer
 * way round: the colour is detected first, then posted with run_on_main, and colour_ changes only
 * there. An empty host_ means there is no tray, either because Setup could not build one or
 * because Quit ended it, and updates then leave state_ alone.
 */
#include "app/desktop/cmd/kivo-desktop/tray_menu.h"

#include <algorithm>

#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::desktop {
namespace {

std::string T(const TrayMenuState& s, std::string_view text) { return std::string(i18n::Translate(s.language, text)); }

// The translated text with its one "%d" replaced by `n`.
std::string WithCount(std::string text, int n) {
  // A translation without "%d" comes back unchanged, so the number is then simply not shown.
  if (auto at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(n));
  return text;
}

// The translated text with its "%d" replaced by `n` and its "%%" by "%".
std::string WithPercent(std::string text, int n) {
  // With n = 40, "(%d%%)" becomes "(40%%)" here and "(40%)" in the next step.
  text = WithCount(std::move(text), n);
  if (auto at = text.find("%%"); at != std::string::npos) text.replace(at, 2, "%");
  return text;
}

uigtk::TrayEntry Item(std::string id, std::string label) {
  uigtk::TrayEntry e;
  e.id = std::move(id);
  e.label = std::move(label);
  return e;
}

uigtk::TrayEntry Separator() {
  uigtk::TrayEntry e;
  e.separator = true;
  return e;
}

}  // namespace

std::vector<uigtk::TrayEntry> TrayMenuEntries(const TrayMenuState& s) {
  std::vector<uigtk::TrayEntry> out;
  // A count of 0 drops the entry together with its separator, so the menu never opens with a rule.
  if (s.pending > 0) {
    out.push_back(Item(kTrayPending, WithCount(T(s, "待批准设备请求 (%d)…"), s.pending)));
    out.push_back(Separator());
  }
  out.push_back(Item(kTrayOpen, T(s, "打开主窗口")));
  out.push_back(Item(kTrayQuickPanel, T(s, "快捷面板")));
  if (s.update_check) out.push_back(Item(kTrayCheckUpdates, T(s, "检查更新")));
  out.push_back(Separator());
  out.push_back(Item(kTrayQuit, T(s, "退出")));
  return out;
}

std::string TrayTooltip(const TrayMenuState& s) {
  std::string tip = "Kivo";
  // 0 is a real percentage and is shown; only a negative value hides this part. With 0 percent and
  // one pending request the tooltip has both parts, the rebuild first.
  if (s.rebuild_percent >= 0) tip += " · " + WithPercent(T(s, "正在重建历史记录的搜索索引（%d%%）…"), s.rebuild_percent);
  if (s.pending > 0) tip += " · " + WithCount(T(s, "待批准设备请求 (%d)"), s.pending);
  return tip;
}

std::string TrayPendingTarget(const TrayMenuState& s) {
  return s.first_pending.empty() ? "devices" : "devices:" + s.first_pending;
}

// Goes by the id alone and does not ask whether the menu shows that entry now: "check-updates"
// gives its command even when update_check is false.
std::optional<TrayCommand> TrayPickCommand(const std::string& id, const TrayMenuState& s) {
  if (id == kTrayOpen) return TrayCommand{"open-gui", ""};
  if (id == kTrayPending) return TrayCommand{"open-gui", TrayPendingTarget(s)};
  if (id == kTrayQuickPanel) return TrayCommand{"open-quick-panel", ""};
  if (id == kTrayCheckUpdates) return TrayCommand{"check-updates", ""};
  return std::nullopt;
}

TrayController::TrayController(TrayHooks hooks, TrayActions actions)
    : hooks_(std::move(hooks)),
      actions_(std::move(actions)),
      icon_([this](const std::string& png, bool template_icon) -> Status {
        // host_ is looked up at each call, so the icon gets an error, not a crash, before Setup
        // has stored the host and after Quit has emptied it.
        if (!host_ || !host_->set_icon) return Fail(Error::New("tray unavailable"));
        return host_->set_icon(png, template_icon);
      }),
      theme_ctx_(runtime::Context::WithCancel(runtime::Context::Background())) {}

namespace {
std::vector<std::string> Preferred(const TrayHooks& h) {
  return h.preferred_languages ? h.preferred_languages() : std::vector<std::string>{};
}
}  // namespace

// Returns a controller in every case; when no tray can be made, host_ stays empty and no hook but
// preferred_languages has been called.
std::shared_ptr<TrayController> TrayController::Setup(const runtime::Context& ctx, const TrayConstructor& make,
                                                      const localconfig::Desktop& desktop, TrayHooks hooks,
                                                      TrayActions actions) {
  auto t = std::make_shared<TrayController>(std::move(hooks), std::move(actions));
  // Must come before the tooltip and the menu are built, since both translate into
  // state_.language.
  t->state_.language = i18n::ResolveLanguage(desktop.language, Preferred(t->hooks_));
  const std::string style = desktop.tray_icon.empty() ? "cat" : desktop.tray_icon;
  auto first = trayicon::Render(style, t->colour_);
  if (!first || !make) return t;
  TrayOptions o;
  o.id = "kivo-desktop";
  o.png = first->png;
  o.template_icon = first->template_icon;
  o.tooltip = TrayTooltip(t->state_);
  o.menu = TrayMenuEntries(t->Shown());
  // The pointer is weak because the controller owns the host: a host that kept a strong one would
  // keep its own owner alive.
  o.pick = [weak = std::weak_ptr<TrayController>(t)](const std::string& id) {
    if (auto self = weak.lock()) self->Pick(id);
  };
  auto host = make(o);
  if (!host) return t;
  t->host_ = std::move(*host);
  if (t->host_->on_click) {
    t->host_->on_click([weak = std::weak_ptr<TrayController>(t)] {
      if (auto self = weak.lock(); self && self->actions_.open_main_window) self->actions_.open_main_window();
    });
  }
  (void)t->icon_.Put(style, t->colour_);  // a failure keeps the first picture
  // Takes the place of the constructor's background context, and has to do so before watch_theme
  // receives it and before the first detection starts.
  t->theme_ctx_ = runtime::Context::WithCancel(ctx);
  auto changed = [weak = std::weak_ptr<TrayController>(t)] {
    if (auto self = weak.lock()) self->ThemeChanged();
  };
  if (t->hooks_.on_theme_updated) t->unsubscribe_ = t->hooks_.on_theme_updated(changed);
  if (t->hooks_.watch_theme) t->hooks_.watch_theme(t->theme_ctx_.first, changed);
  if (t->hooks_.on_will_quit) {
    t->hooks_.on_will_quit([weak = std::weak_ptr<TrayController>(t)] {
      if (auto self = weak.lock()) self->Quit();
    });
  }
  // The panel's colour is learnt off this thread; the glyph is redrawn
  // when it comes.
  changed();
  return t;
}

// May run on any thread: the detection runs where the hook puts it, and
// the new picture is made on the UI thread, unless the tray ended first.
void TrayController::ThemeChanged() {
  // Without this hook there is no way back to the UI thread, so the colour stays as it is.
  if (!hooks_.run_on_main) return;
  auto weak = weak_from_this();
  auto apply = [weak](trayicon::Rgba colour) {
    auto self = weak.lock();
    if (!self) return;
    self->hooks_.run_on_main([weak, colour] {
      auto self = weak.lock();
      // Checked again here because Quit may have run, or the controller gone, while this work
      // waited in the queue.
      if (!self || !self->host_ || self->theme_ctx_.first.Done()) return;
      self->colour_ = colour;
      (void)self->icon_.Refresh(colour);  // a failure keeps the old picture
    });
  };
  if (hooks_.detect_glyph_colour) {
    hooks_.detect_glyph_colour(apply);
  } else {
    // With no detection the current colour is posted again, so the refresh still takes the same
    // path.
    apply(colour_);
  }
}

// The context is cancelled first, so colour work still in the queue finds it done. The exchange
// empties unsubscribe_ before the call, so a second Quit does not unsubscribe twice.
void TrayController::Quit() {
  theme_ctx_.second();
  if (unsubscribe_) std::exchange(unsubscribe_, nullptr)();
  if (host_ && host_->destroy) host_->destroy();
  host_.reset();
}

TrayMenuState TrayController::Shown() const {
  // A copy, so that state_.update_check keeps the flag as it was pushed, which UpdateUpdateCheck
  // compares with.
  TrayMenuState s = state_;
  // The update entry needs the helper's update check as well as the flag.
  s.update_check = s.update_check && static_cast<bool>(actions_.check_for_updates);
  return s;
}

void TrayController::ShowMenu(bool tooltip_too) {
  if (!host_) return;
  if (host_->set_menu) host_->set_menu(TrayMenuEntries(Shown()));
  if (tooltip_too && host_->set_tooltip) host_->set_tooltip(TrayTooltip(state_));
}

void TrayController::UpdateConfig(const localconfig::Desktop& desktop) {
  if (!host_) return;
  std::string language = i18n::ResolveLanguage(desktop.language, Preferred(hooks_));
  // The resolved languages are compared, not the settings, so a new setting that resolves to the
  // same language rebuilds nothing.
  if (language != state_.language) {
    state_.language = std::move(language);
    ShowMenu(true);
  }
  (void)icon_.SetStyle(desktop.tray_icon.empty() ? "cat" : desktop.tray_icon, colour_);
}

void TrayController::UpdatePending(const notifications::PendingSummary& s) {
  if (!host_) return;
  // A negative count is taken as 0, so -2 after 0 with the same first request is no change.
  const int count = s.count > 0 ? s.count : 0;
  if (count == state_.pending && s.first_id == state_.first_pending && s.first_name == state_.first_name) return;
  state_.pending = count;
  state_.first_pending = s.first_id;
  state_.first_name = s.first_name;
  ShowMenu(true);
}

void TrayController::UpdateUpdateCheck(bool shown) {
  if (!host_ || shown == state_.update_check) return;
  state_.update_check = shown;
  ShowMenu(false);
}

void TrayController::UpdateRebuild(std::optional<int> percent) {
  // 130 becomes 100 and -5 becomes 0; the clamp keeps a negative percent from being read as -1,
  // which stands for no rebuild.
  const int shown = percent ? std::clamp(*percent, 0, 100) : -1;
  if (!host_ || shown == state_.rebuild_percent) return;
  state_.rebuild_percent = shown;
  if (host_->set_tooltip) host_->set_tooltip(TrayTooltip(state_));
}

// Reads state_ at the moment of the pick, so the pending route names the first request known then.
// An unknown id or an action that is not set does nothing.
void TrayController::Pick(const std::string& id) {
  if (id == kTrayQuit) {
    if (actions_.quit) actions_.quit();
  } else if (id == kTrayOpen) {
    if (actions_.open_main_window) actions_.open_main_window();
  } else if (id == kTrayPending) {
    if (actions_.open_route) actions_.open_route(TrayPendingTarget(state_));
  } else if (id == kTrayQuickPanel) {
    if (actions_.open_quick_panel) actions_.open_quick_panel();
  } else if (id == kTrayCheckUpdates) {
    if (actions_.check_for_updates) actions_.check_for_updates();
  }
}

}  // namespace kivo::desktop

#include "app/desktop/cmd/kivo-desktop/helper_followers.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/notifications/bus_deliverer.h"

namespace kivo::desktop {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Context;

HelperFollowers::HelperFollowers(std::string profile, std::string socket, Hooks hooks)
    : profile_(std::move(profile)), socket_(std::move(socket)), hooks_(std::move(hooks)) {}

void HelperFollowers::SetUp() {
  client_ = std::make_unique<api::Client>(socket_);
  notifications::Service::Options o;
  o.deliverer = notifications::BusDeliverer::Create([this](const std::string& id) { notifier_->HandleClick(id); });
  o.config = [this] {
    auto cfg = hooks_.config();
    return cfg ? cfg->desktop : localconfig::Desktop{};
  };
  o.on_navigate = [profile = profile_](const std::string& route) {
    NativeAsync([profile, route](const Context& c) -> Status {
      return dp::Call(c, profile, dp::kRoleHelper, "open-gui", json(route));
    });
  };
  o.on_error = [](const Error& e) { std::fprintf(stderr, "helper: notification: %s\n", e.Text().c_str()); };
  // The Action Cue coordinator follows the events from here: the helper
  // follows the stream once.
  cuehelper::Deps cue = cuehelper::ServiceDeps(client_.get(), profile_, socket_, [this] {
    auto cfg = hooks_.config();
    return cfg ? cfg->desktop.cue : localconfig::DesktopCue{};
  });
  cue.post = [](std::function<void()> fn) { PostToUi(std::move(fn)); };
  cue.register_key = hooks_.grab;
  cue.unregister_key = hooks_.release;
  cue_ = std::make_unique<cuehelper::Coordinator>(std::move(cue));
  stack_history_ = stackhelper::ClientHistory(client_.get());
  stack_platform_ = quickpanel::NewNative();
  stack_clipboard_ = std::make_unique<quickpanel::ServiceClipboard>(
      client_.get(), nullptr, [](const std::string& m) { std::fprintf(stderr, "helper: %s\n", m.c_str()); });
  stackhelper::Options so;
  so.history = stack_history_.get();
  so.client = client_.get();
  so.clipboard = stack_clipboard_.get();
  so.platform = stack_platform_.get();
  so.run_on_main = [](std::function<void()> fn) { PostToUi(std::move(fn)); };
  so.display_mode = [this] {
    auto cfg = hooks_.config();
    return cfg ? cfg->desktop.stack.display_mode : std::string();
  };
  // The session keys are grabbed beside the helper's other chords.
  stack_keys_ = std::make_unique<StackShortcutRegistrar>(hooks_.grab, hooks_.release);
  so.registrar = stack_keys_.get();
  so.shortcuts = [this] {
    auto cfg = hooks_.config();
    return stackhelper::SessionShortcutsFromOverrides(
        StackShortcutOverrides(cfg ? cfg->desktop : localconfig::Desktop{}), stackhelper::IsWaylandSession());
  };
  so.intercept_paste = [this] {
    auto cfg = hooks_.config();
    return !cfg || cfg->desktop.stack.InterceptPasteOrDefault();
  };
  // The overlay follows the session (and a session it shows keeps the
  // Action Cue away: the synchroniser's task decides both).
  so.on_state_change = [this](const stackhelper::Snapshot& snap) { stack_snaps_.Put(snap); };
  stack_ = std::make_unique<stackhelper::Coordinator>(std::move(so));
  o.on_event = [this](const api::Event& e) {
    cue_->Observe(e);
    stack_->Observe(e);
  };
  // What happened while the stream was down reaches both still: the cue
  // looks for a slot that lives, a running session for the copies.
  o.on_stream_open = [this] {
    cue_->Wake();
    stack_->CatchUp();
  };
  notifier_ = std::make_unique<notifications::Service>(std::move(o));
}

void HelperFollowers::WatchNotices(const Context& ctx,
                                   std::function<void(const notifications::PendingSummary&)> pending,
                                   std::function<bool(const Context&)> serving) {
  notifier_->Watch(ctx, client_.get(), std::move(pending), std::move(serving));
}

void HelperFollowers::SyncStack(const Context& ctx) {
  while (auto snap = stack_snaps_.Take(ctx)) {
    const bool shown = SyncStackOverlay(ctx, profile_, socket_, *snap);
    cue_->SetSuppressed(cuehelper::kSuppressFloatingStack, snap->Active && shown);
  }
}

void HelperFollowers::CloseStackOverlay() {
  auto [c, cancel] = Context::WithTimeout(Context::Background(), 500ms);
  (void)SyncStackOverlay(c, profile_, socket_, stackhelper::Snapshot{});
  cancel();
}

}  // namespace kivo::desktop

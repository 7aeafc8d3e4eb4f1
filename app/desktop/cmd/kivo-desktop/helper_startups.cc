/*
 * Decides how a measured start ends from the window's reply: a claimed attempt is watched on its
 * own thread until it ends, a window already up finishes it as a resume, and anything else
 * discards it.
 */
#include "app/desktop/cmd/kivo-desktop/helper_startups.h"

#include <optional>
#include <thread>
#include <utility>
#include <nlohmann/json.hpp>

namespace kivo::desktop {

using runtime::Context;

HelperStartups::HelperStartups(const std::string& profile) : tracker_(profile, BeginStartupJournal) {}

// The detached watch threads use `this` and `tracker_`, so both must stay until the last one is
// done.
HelperStartups::~HelperStartups() { watches_.Wait(); }

void HelperStartups::HandOver(const Context& helper, const std::shared_ptr<DesktopStartup>& rec,
                              const nlohmann::ordered_json& reply, std::shared_ptr<desktopprocess::ExitSignal> exited) {
  const bool claimed = reply.is_object() && reply.value("claimed", false);
  const bool ready = reply.is_object() && reply.value("ready", false);
  if (claimed && exited) {
    // Counted before the thread exists, so the destructor cannot miss it.
    watches_.Add();
    // The window's exit ends the watch's context, so the watch sleeps
    // until something happens.
    auto [wctx, wcancel] = Context::WithCancel(helper);
    exited->OnFire(wcancel);
    std::thread([this, rec, exited = std::move(exited), wctx = std::move(wctx), wcancel = std::move(wcancel)] {
      tracker_.Watch(wctx, rec, [&exited] { return exited->Fired(); });
      wcancel();
      // Must come last: after it the destructor may return and `this` be gone.
      watches_.Done();
    }).detach();
    return;
  }
  if (!claimed && ready) {
    rec->ServiceReady(true);
    tracker_.End(rec, [](StartupAttempt& a) {
      a.Kind("resume");
      a.Finish(std::nullopt);
    });
    return;
  }
  // Also reached by a claimed attempt without an exit signal, and by a reply that is no object.
  tracker_.End(rec, [](StartupAttempt& a) { a.Discard(); });
}

std::function<void(bool)> ServiceReadyOf(const std::shared_ptr<DesktopStartup>& rec) {
  if (!rec) return nullptr;
  return [rec](bool reused) { rec->ServiceReady(reused); };
}

}  // namespace kivo::desktop

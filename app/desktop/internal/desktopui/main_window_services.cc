/*
 * Connects the main window's view state to work done outside it. bindMainWindowServices hands the
 * action host a client and a save dialog callback, and syncAnnouncements, called repeatedly,
 * queues a fetch whenever one is due and returns its answer as a continuation.
 */
#include "app/desktop/internal/desktopui/main_window_services.h"

#include <utility>

#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/history/export_action.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {

namespace {

// Yields an empty string when any level is missing or has the wrong type. Each key is tested
// before it is indexed, because operator[] on a const json must not be given an absent key.
std::string updateChannelSetting(const viewState& v) {
  if (!v.live) return "";
  const nlohmann::json& s = v.live->configState;
  if (!s.is_object() || !s.contains("config")) return "";
  const nlohmann::json& cfg = s["config"];
  if (!cfg.is_object() || !cfg.contains("desktop") || !cfg["desktop"].is_object()) return "";
  const nlohmann::json& desktop = cfg["desktop"];
  auto it = desktop.find("update_channel");
  return it != desktop.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void bindMainWindowServices(Desktop& d) {
  viewState& v = d.d();
  api::Client* client = d.live().core ? d.live().core->client : nullptr;
  bindExportServices(v.actionHost, client,
                     [&v](const std::string& title, const std::string& name, const std::string& mime)
                         -> Result<std::string> {
                       // Tested at each call, so a dialog set after binding is still found. The
                       // captured v must outlive the action host's use of this callback.
                       if (!v.saveExportFile) return Fail(Error::Coded("unavailable", "no save dialog"));
                       return v.saveExportFile(title, name, mime);
                     });
}

void syncAnnouncements(viewState& v) {
  announcementState& a = v.announcement;
  if (!a.fetchRemote || !v.live) return;
  liveState& s = *v.live;
  const std::string channel = announcementChannel(v.appVersion, updateChannelSetting(v));
  auto req = beginAnnouncementFetch(a, s.history.loaded, s.now(), v.appVersion, channel, v.currentLanguage());
  if (!req) return;
  // The job carries copies of the fetcher and the request, so the worker reads no view state; the
  // pointer is followed only in the continuation.
  announcementFetcher fetch = a.fetchRemote;
  announcementState* into = &a;  // the window outlives its mirror's queue
  // A job refused here never runs its continuation, so the in-flight mark has to be cleared below
  // by hand.
  const bool queued = s.enqueueWithin(
      [fetch, into, r = *req](const runtime::Context& ctx) -> Continuation {
        auto answer = fetch(ctx, r.version, r.channel, r.locale);
        return [into, r, answer = std::move(answer)] { finishAnnouncementFetch(*into, r, answer); };
      },
      kAnnouncementFetchLimit);
  // Not queued: tried again on a later frame, once the 300 s have passed.
  if (!queued) a.fetchInFlight = false;
}

}  // namespace kivo::desktopui

// The Quick Panel's own mirror: a live mirror (mirror/live.h) and the few
// rooms its loaders write, the size of what the panel shows rather than a
// main window's.
//
// The panel reads its mirror through its record (quickMirror,
// mirror/live_quick_mirror.h); panelMirror is that record over a mirror
// of its own. Beside the liveState it keeps quickMirrorRooms: the history
// rows the history window's and the details' loaders write (historyRows),
// the search it runs (the panel's query and filters, and the typed query
// the catalogue reads for), the words it names things with, and what the
// snapshot read with each window writes that the next projection reads
// again. The continuations its loaders post land in those rooms, and
// nothing else of a window exists.
//
// Each frame (poll) runs the mirror's continuations and signals, then the
// loaders in the order a main window runs them: operations, catalogue,
// counts, the history window, the details of the rows, and the next wake.
// The panel shows no audit, devices workspace or settings page, so what a
// main window's frame adds for those has nothing to do here.
//
// Ownership: a record made by newQuickMirror owns its liveState and closes
// it (ending its token and joining its tasks) on close or destruction,
// before the rooms its continuations point into go. A record over a
// borrowed mirror leaves it to its owner, who closes it first.
//
// Thread-safety: the panel's UI thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/account/account_state.h"
#include "app/desktop/internal/desktopui/history/search_model.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_quick_mirror.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/revorir/toast.h"

namespace kivo::desktopui {

// The rooms of the panel's mirror.
struct quickMirrorRooms {
  // --- the history rows (historyRows) ---
  std::vector<entry> entries;
  std::string selected;
  bool quickLook = false, detailOpen = false, inspector = false;
  bool scrollTop = false;
  std::string scrollToID;
  // A mutation's notice line (mutationWindow), which the panel does not
  // draw; a selection clears it, as a window's does.
  std::string notice;

  // --- the search ---
  // The query as typed, its caret at its end: the catalogue's words.
  historySearchState search;
  // The panel's query and filters; unset, the search of no conditions.
  std::optional<HistorySearchQuery> queryOverride;

  // --- the words ---
  std::string language;  // known before the configuration loads
  std::vector<std::string> preferredLanguages;
  std::vector<historyTag> tags;
  std::vector<device> devices;  // "local" first

  // --- what a snapshot writes and its next projection reads ---
  std::string deviceName, relayURLSynced, deviceTaskForID;
  // The settings that follow the configuration (configView).
  std::string theme = "system";
  relaySettingsState relay;

  // The link opener; unset, links go to xdg-open (action_result.h).
  std::function<Status(const std::string& url)> openExternalURL;
};

class panelMirror final : public quickMirror {
 public:
  // Over a mirror of its own, started or not.
  explicit panelMirror(std::unique_ptr<liveState> owned);
  // Over `live` (borrowed; none: no mirror), which must outlive the record.
  explicit panelMirror(liveState* live = nullptr);
  ~panelMirror() override;

  quickMirrorRooms& rooms() { return rooms_; }
  const quickMirrorRooms& rooms() const { return rooms_; }
  // What the rooms hand a loader or a mutation: the language, the
  // mirror's toasts and its clock.
  frameContext frame() const;
  // The record the mirror's history loaders write (history_window.h).
  historyRows historyRowsOf();

  liveState* live() const override { return live_; }
  void poll() override;
  void loadPage(bool more) override;
  void close() override;

  void setSearch(HistorySearchQuery q) override { rooms_.queryOverride = std::move(q); }
  void setSearchText(const std::string& text) override;
  HistorySearchQuery search(runtime::TimePoint now) const override;

  const std::vector<entry>& rows() const override { return rooms_.entries; }
  const std::string& selected() const override { return rooms_.selected; }
  void select(const std::string& id) override;

  std::string language() const override;
  const std::string& presetLanguage() const override { return rooms_.language; }
  const std::string& tr(std::string_view text) const override;
  const std::vector<historyTag>& tags() const override { return rooms_.tags; }
  const std::vector<device>& devices() const override { return rooms_.devices; }
  std::string tagLabel(const std::string& id) const override;
  std::string sourceName(std::string_view source) const override;
  std::string originLabel(std::string_view source, std::string_view fallback) const override;
  std::string filterLabel(std::string_view dimension, std::string_view value, std::string_view label) const override;

  void setPresetLanguage(std::string language) override { rooms_.language = std::move(language); }
  void setPreferredLanguages(std::vector<std::string> languages) override {
    rooms_.preferredLanguages = std::move(languages);
  }
  void setDevices(std::vector<device> devices) override { rooms_.devices = std::move(devices); }

  void deleteEntries(const std::vector<std::string>& ids) override;
  void toggleFavorites(const std::vector<std::string>& ids) override;
  void saveConfig(api::Json config) override;
  Status openLink(std::string_view link) const override;

 private:
  // The snapshot read with a window: the mirror's part, then the rooms'.
  void showSnapshot(liveState& s, std::shared_ptr<const liveSnapshot> snap);
  void wakeWhenDue(liveState& s);

  // Toasts of the mirror's mutations (frame's store); the panel draws
  // none of them.
  mutable revorir::ToastStore toasts_;
  quickMirrorRooms rooms_;
  liveState* live_ = nullptr;
  // Last: it goes first, and its queued continuations with it.
  std::unique_ptr<liveState> owned_;
};

// Puts the query as typed into `search` with the caret at its end, counted
// in code points as the search field counts it.
void setTypedQuery(historySearchState& search, const std::string& text);

// The rooms behind a record made here; null for any other record.
quickMirrorRooms* quickMirrorRoomsOf(quickMirror& m);

}  // namespace kivo::desktopui

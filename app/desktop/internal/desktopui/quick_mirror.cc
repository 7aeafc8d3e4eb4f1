/*
 * Runs the panel's live mirror over a small set of rooms instead of a window's state. A poll first
 * lands queued results, then lets the loaders start work, and ends by setting the next wake.
 * Loaders and mutations reach the rooms through records built on demand (historyRowsOf,
 * mutationsOf), so a row list, selection or snapshot they report lands in the fields the accessors
 * return. The mirror may be null: polling, paging, deleting and saving then do nothing, while the
 * search and the selection still work from the rooms.
 */
#include "app/desktop/internal/desktopui/quick_mirror.h"

#include <utility>

#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/history/favorite.h"
#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/mirror/live_wake.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::desktopui {

namespace {

// The values are positional and four of them are plain strings, so a swapped pair would still
// compile. Keep this order in step with the fields of snapshotRoomsRead.
snapshotRoomsRead roomsRead(const quickMirrorRooms& r) {
  return {r.devices, r.deviceName, r.relayURLSynced, r.deviceTaskForID, r.selected, r.entries};
}

}  // namespace

// live_ is set in the body because it is declared before owned_: a member initializer would read
// owned_ before it was constructed.
panelMirror::panelMirror(std::unique_ptr<liveState> owned) : owned_(std::move(owned)) { live_ = owned_.get(); }

// owned_ stays null here, which is what later tells close to leave the mirror alone.
panelMirror::panelMirror(liveState* live) : live_(live) {}

// Closes while rooms_ and toasts_ are still alive, since the mirror's callbacks point at them.
// After an explicit close this is a second call, so the mirror's close has to bear being repeated.
panelMirror::~panelMirror() { close(); }

frameContext panelMirror::frame() const {
  frameContext f;
  f.language = language();
  f.toasts = &toasts_;
  // The clock pointer aims into the mirror's core and the toast pointer into this object, so a
  // frame is meant for the moment and must not be kept longer than either. The clock is null while
  // there is no core.
  f.clock = live_ && live_->core ? &live_->core->clock : nullptr;
  return f;
}

historyRows panelMirror::historyRowsOf() {
  quickMirrorRooms& r = rooms_;
  // entries refers to the room itself and the callbacks capture this, so the record must not
  // outlive the panelMirror. overridden is worked out at this moment; reenter therefore builds a
  // new record when it is called, and a continuation that runs later sees the override as it is by
  // then.
  return historyRows{
      .entries = r.entries,
      .selected = r.selected,
      .quickLook = r.quickLook,
      .detailOpen = r.detailOpen,
      .inspector = r.inspector,
      .scrollTop = r.scrollTop,
      .scrollToID = r.scrollToID,
      .select = [this](const std::string& id) { select(id); },
      .search = [this](runtime::TimePoint now) { return search(now); },
      .nav = "all",
      .overridden = r.queryOverride.has_value(),
      .page = "history",
      .snapshotHolds = [this](const liveState& mirror) {
        // The rooms and the language are read when the question is asked, not when the record was
        // built, so a language changed in between counts.
        return shownSnapshotHolds(mirror, roomsRead(rooms_), language());
      },
      .showSnapshot = [this](liveState& mirror,
                             std::shared_ptr<const liveSnapshot> snap) { showSnapshot(mirror, std::move(snap)); },
      .reenter = [this](const std::function<void(const historyRows&)>& k) { k(historyRowsOf()); },
  };
}

void panelMirror::poll() {
  // With no mirror, or no core in it yet, the whole frame is skipped, the next wake included.
  if (!live_ || !live_->core) return;
  liveState& s = *live_;
  // The continuations and the signals (no clear-all runs from here); an
  // audit the signals ask to read again has no room here.
  const mirrorSignals signals = takeMirrorSignals(s, /*clearing=*/false);
  // The loaders that decide for themselves. The catalogue follows the
  // typed query; a changed catalogue has no search field to take again,
  // the panel builds its own suggestions from it.
  s.loadOperations();
  s.loadCatalogue(rooms_.search, nullptr);
  s.loadSidebarCounts(rooms_.tags);
  // The history window, then the details of its rows.
  const historyRows room = historyRowsOf();
  // signals.changed comes from the signals taken at the top of this same frame, so the history
  // window hears of an announced change without waiting for another poll.
  s.history.follow(s, room, signals.changed);
  s.details.pass(s, room);
  // No invitation is ever open here.
  wakeWhenDue(s);
}

// The mirror's own deadlines only: the workspaces whose deadlines a
// window adds (the cloud account, the audit, the invitation, the
// diagnostics) are none of the panel's.
void panelMirror::wakeWhenDue(liveState& s) {
  wakeDueSet due(s.now());
  mirrorWakeDue(s, due);
  const std::optional<wakeDue>& earliest = due.earliest();
  // Called even when nothing is due, with nullopt, so that each frame states its deadline anew
  // instead of leaving the earlier one standing.
  s.wakeAt(earliest ? std::optional<runtime::TimePoint>(earliest->at) : std::nullopt);
}

void panelMirror::loadPage(bool more) {
  if (live_) live_->history.load(*live_, historyRowsOf(), more);
}

void panelMirror::close() {
  // owned_ is closed but not reset, so live() still points at an existing object until the record
  // is destroyed.
  if (owned_) owned_->close();
}

void setTypedQuery(historySearchState& search, const std::string& text) {
  int n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per code
  // point: "报告 #工作" is 14 bytes and gives 6.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  search.buffer = text;
  search.start = search.end = n;
}

void panelMirror::setSearchText(const std::string& text) { setTypedQuery(rooms_.search, text); }

HistorySearchQuery panelMirror::search(runtime::TimePoint now) const {
  // The override wins as a whole: the extension and favorite filters in the search room are not
  // merged into it.
  if (rooms_.queryOverride) return *rooms_.queryOverride;
  // Only those two filters are taken from the search room. The typed buffer is left out, so typing
  // changes what the catalogue is asked and not which rows are searched.
  searchConditions none;
  none.nav = "all";
  none.extension = rooms_.search.extension;
  none.favorite = rooms_.search.favorite;
  return historySearchQuery(none, now);
}

void panelMirror::select(const std::string& id) {
  rooms_.selected = id;
  rooms_.notice.clear();
}

std::string panelMirror::language() const {
  return mirrorLanguage(live_, rooms_.language, rooms_.preferredLanguages);
}

const std::string& panelMirror::tr(std::string_view text) const { return i18n::TranslateText(language(), text); }

std::string panelMirror::tagLabel(const std::string& id) const { return historyTagLabel(rooms_.tags, id, language()); }

std::string panelMirror::sourceName(std::string_view source) const {
  return historySourceName(frame(), live_, rooms_.devices, source);
}

std::string panelMirror::originLabel(std::string_view source, std::string_view fallback) const {
  return historyOriginLabel(frame(), source, fallback);
}

std::string panelMirror::filterLabel(std::string_view dimension, std::string_view value,
                                     std::string_view label) const {
  return desktopui::filterLabel(frame(), rooms_.tags, dimension, value, label);
}

namespace {

// The frame is a callback, so language and clock are read when the mutation asks for them, which
// may be after it was started. It holds the record's address, so the record has to outlive its
// mutations. The rooms come as a separate argument because m is const here and the mutation writes
// notice and selection.
mutationWindow mutationsOf(const panelMirror& m, quickMirrorRooms& r) {
  const panelMirror* p = &m;
  return {.frame = [p] { return p->frame(); }, .notice = r.notice, .selected = r.selected};
}

}  // namespace

void panelMirror::deleteEntries(const std::vector<std::string>& ids) {
  if (live_) deleteLiveEntries(*live_, mutationsOf(*this, rooms_), ids);
}

void panelMirror::toggleFavorites(const std::vector<std::string>& ids) {
  // The shared helper decides on the operation and its texts; this adapter only adds the mirror
  // and the rooms. The null check sits inside because the helper is called with or without a
  // mirror.
  const auto mutate = [this](liveOperation op, std::string successText, runtime::Duration timeout,
                             std::function<void()> followUp) {
    if (live_) {
      mutateWithinOnSuccess(*live_, mutationsOf(*this, rooms_), std::move(op), std::move(successText), timeout,
                            std::move(followUp));
    }
  };
  // The qualification is needed: the member of the same name hides the free function.
  desktopui::toggleFavorites(live_, frame(), mutate, ids);
}

void panelMirror::saveConfig(api::Json config) {
  if (!live_) return;
  const configView settings{.theme = rooms_.theme, .relay = rooms_.relay};
  saveLiveConfigTOMLThen(*live_, mutationsOf(*this, rooms_), settings, false, nullptr, std::move(config));
}

Status panelMirror::openLink(std::string_view link) const { return openExternalURL(rooms_.openExternalURL, link); }

// The order is the point here. The projection reads the rooms as the last snapshot left them, its
// results are then written into the rooms, and shownAs finally records the rooms as they are now
// for the next projection. An optional field that is unset leaves its room as it was, while tags,
// devices and device name are replaced each time.
void panelMirror::showSnapshot(liveState& s, std::shared_ptr<const liveSnapshot> shared) {
  auto [p, clock] = takeProjectedSnapshot(s, *shared, roomsRead(rooms_), language());
  quickMirrorRooms& r = rooms_;
  // The rooms' part: what the panel reads (the tags and devices it names),
  // and what the next projection reads again. The devices workspace's
  // lists and the settings' drafts have no room here.
  if (p.theme) r.theme = *p.theme;
  if (p.relayURL) r.relayURLSynced = std::move(*p.relayURL);
  r.tags = projectedTags(&s, p.tags);
  r.devices = std::move(p.devices);
  r.deviceName = std::move(p.deviceName);
  // The id is cleared before the rooms are read again at the end, so the next projection starts
  // without it.
  if (p.pairedDeviceID) {
    r.deviceTaskForID.clear();
    s.snapshot.joinEnded();
  }
  // Goes through select rather than the field, so a notice left from the earlier selection is
  // cleared too.
  if (p.selectEntry) select(*p.selectEntry);
  // The key and the three view flags go together, so no view stays open on a detail that was
  // dropped.
  if (p.dropDetail) {
    s.details.key.clear();
    r.quickLook = r.detailOpen = r.inspector = false;
  }
  // shared is given up only here, because the projection above reads through it.
  s.snapshot.shownAs(std::move(shared), snapshotBeforeOf(s, roomsRead(r)), std::move(clock));
}

std::unique_ptr<quickMirror> newQuickMirror(const runtime::Context& ctx, api::Client* client, runtime::Clock& clock) {
  auto m = std::make_unique<panelMirror>(std::make_unique<liveState>());
  // The record already owns the mirror when it starts, so its destructor closes it whichever way
  // this function is left.
  m->live()->start(ctx, client, clock);
  return m;
}

quickMirrorRooms* quickMirrorRoomsOf(quickMirror& m) {
  auto* p = dynamic_cast<panelMirror*>(&m);
  return p ? &p->rooms() : nullptr;
}

}  // namespace kivo::desktopui

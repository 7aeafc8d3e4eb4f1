// quickMirror: the Quick Panel's record of its mirror, everything the panel
// and its bridge (live_quick.h) read and set of it, and nothing else.
//
// The panel searches the service's history through a mirror of its own. It
// reads the mirror's feeds (the history window's loader, the details'
// content, the catalogue and the counts, the busy state of a mutation, the
// configuration record), sets the search the mirror runs (the panel's
// query and filters), projects the rows the history loader wrote, names
// tags, sources and conditions in the interface language, and asks for the
// few changes a row action makes (delete, favourite, the stack's display
// mode, opening a link). Each of those is one method here; the panel never
// reaches a window behind it.
//
// The record is filled from a mirror of the panel's own size
// (newQuickMirror, quick_mirror.h: a live mirror and the few rooms its
// loaders write), never from a main window's state.
//
// Ownership: the panel's bridge owns its record; a record made by
// newQuickMirror owns its mirror, and close (or destruction) ends the
// mirror's token and joins its tasks.
//
// Thread-safety: the panel's UI thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/history/history_state.h"
#include "app/desktop/internal/desktopui/mirror/history_entry.h"
#include "app/desktop/internal/desktopui/mirror/live_search.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "internal/base/error.h"
#include "internal/localapi/client.h"
#include "internal/localapi/json_codec.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

struct liveState;

class quickMirror {
 public:
  quickMirror() = default;
  quickMirror(const quickMirror&) = delete;
  quickMirror& operator=(const quickMirror&) = delete;
  virtual ~quickMirror() = default;

  // --- the feeds ---
  // The mirror: its history window (`history`), details (`details`),
  // catalogue and counts (`catalogue`, requestCounts), busy state, its
  // configuration record (`configState`), clock, tasks and wake. Null when
  // the record has none.
  virtual liveState* live() const = 0;
  // The mirror's frame: its continuations, then its loads for the search
  // set last.
  virtual void poll() = 0;
  // Starts a load of the search set last (`more`: its next page).
  virtual void loadPage(bool more) = 0;
  // Ends the mirror and joins its tasks; idempotent, and nothing for a
  // mirror the record does not own.
  virtual void close() = 0;

  // --- the search it runs ---
  // The panel's query and filters, which the mirror searches instead of
  // conditions of its own.
  virtual void setSearch(HistorySearchQuery q) = 0;
  // The query as typed, the caret at its end: the words the mirror's
  // catalogue requests follow.
  virtual void setSearchText(const std::string& text) = 0;
  // The search the mirror runs at `now` (what a shown window is compared
  // with).
  virtual HistorySearchQuery search(runtime::TimePoint now) const = 0;

  // --- the rows it projects ---
  // The rows the history loader wrote, in order.
  virtual const std::vector<entry>& rows() const = 0;
  // The mirror's selected row (empty: none) and how it is moved, which
  // the details' reads follow.
  virtual const std::string& selected() const = 0;
  virtual void select(const std::string& id) = 0;

  // --- its words ---
  // The interface language resolved now (the configuration's, once read).
  virtual std::string language() const = 0;
  // The language the panel was opened in, before the configuration.
  virtual const std::string& presetLanguage() const = 0;
  // Allocates nothing for a text seen before (the catalogue keeps it).
  virtual const std::string& tr(std::string_view text) const = 0;
  // The known tags and devices, as the mirror's snapshot and the panel's
  // host gave them.
  virtual const std::vector<historyTag>& tags() const = 0;
  virtual const std::vector<device>& devices() const = 0;
  virtual std::string tagLabel(const std::string& id) const = 0;
  // A history source's display name ("local", "migration", a device...).
  virtual std::string sourceName(std::string_view source) const = 0;
  // The translated "本机" and "从旧版导入" for "local" and "migration",
  // else `fallback`.
  virtual std::string originLabel(std::string_view source, std::string_view fallback) const = 0;
  // A condition chip's label (filterLabel of i18n.h).
  virtual std::string filterLabel(std::string_view dimension, std::string_view value, std::string_view label) const = 0;

  // --- what the panel's host sets before the first frame ---
  virtual void setPresetLanguage(std::string language) = 0;
  virtual void setPreferredLanguages(std::vector<std::string> languages) = 0;
  virtual void setDevices(std::vector<device> devices) = 0;

  // --- the changes a row action makes ---
  virtual void deleteEntries(const std::vector<std::string>& ids) = 0;
  virtual void toggleFavorites(const std::vector<std::string>& ids) = 0;
  // Puts the configuration record into the mirror at once and saves it.
  virtual void saveConfig(api::Json config) = 0;
  // A web link in the user's browser (history/action_result.h's rules).
  virtual Status openLink(std::string_view link) const = 0;
};

// A record over a private mirror of its own on `client`. Contacts nothing
// until its first poll.
std::unique_ptr<quickMirror> newQuickMirror(const runtime::Context& ctx, api::Client* client, runtime::Clock& clock);

}  // namespace kivo::desktopui

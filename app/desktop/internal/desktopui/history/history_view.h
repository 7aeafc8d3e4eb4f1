// historyView: what the history workspace's views are handed by the frame
// for one call, instead of the whole window: the frame's context, the
// workspace's own state, the history fields of the window it reads and
// sets (the tag model, the tag editor and manager, the search conditions
// and the search field, the action dock's picker and copy mark, the
// detail's open flags, the loaded entries, the selection and the list),
// the last snapshot's devices, the window's mirror and the window's hooks
// it calls (historyHooks).
//
// The record borrows the window's fields and owns the rest (the frame
// context, copies of hooks), so an action the views hand out for later in
// the frame keeps a copy of it and never points into a record gone with
// the call. The search conditions, the entries, the selection and the tag
// model stay fields of the window because the mirror writes them.
//
// The mirror stays a pointer: the views read its items, counts,
// configuration and busy state, spread over the mirror.
//
// It converts to the frame context, so a function that only translates
// takes a `const frameContext&` and is called with either.
// Thread-safety: the window's UI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/list_common.h"
#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopui/history/history_state.h"
#include "app/desktop/internal/desktopui/history/search_model.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_actions.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/desktopui/roomkit/host_hooks.h"
#include "internal/base/error.h"
#include "internal/localapi/json_codec.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

// What the workspace asks of the window's mirror (live_mutations.h), whose
// changes report into the window. The frame sets every hook.
struct historyView;

struct historyHooks {
  // Runs one mutation of the mirror with its success toast, then
  // `followUp` (none: nothing) once it succeeded; nothing while one runs.
  std::function<void(std::function<Status(const runtime::Context&)> op, std::string successText,
                     runtime::Duration timeout, std::function<void()> followUp)>
      mutate;
  // Saves an entry's tags; the favourite mark is kept as it is.
  std::function<void(const std::string& id, std::vector<std::string> tags)> setEntryTags;
  // Puts `config` into the mirror at once and saves it; `applied` runs
  // once the service has stored and applied it.
  std::function<void(api::Json config, std::function<void()> applied)> saveConfig;
  // Hands the service's configuration state, as a save answered it, to
  // the mirror on the UI thread; callable from the mirror's worker.
  std::function<void(const runtime::Context& ctx, api::Json state)> configSaved;

  // The search model's operations on the window (search_model.h): one
  // condition set (the window's setSearchCondition), the field's text
  // and suggestions made again from the conditions, every condition
  // cleared, one condition chip removed.
  std::function<void(std::string_view field, std::string_view value)> setSearchCondition;
  std::function<void()> refreshSearch;
  std::function<void()> clearSearch;
  std::function<void(std::string_view field)> removeSearchBadge;
  // The display name of a history source (the window's sourceName).
  std::function<std::string(std::string_view source)> sourceName;

  // The frame's clearing of every history filter, and the devices
  // workspace and the storage settings shown instead of the history.
  std::function<void()> clearAllFilters;
  std::function<void()> openDevices;
  std::function<void()> openStorageSettings;
  // The window's opening of a link (openExternalURL, action_result.h).
  openWebLink openLink;
  // Shows the history item in the list and its detail (live_actions.h).
  std::function<void(const std::string& id)> focusItem;
  // Copies the selected entry back to the clipboard through the mirror
  // (useEntry, live_mutations.h), and runs the plug-in action `key` on an
  // item (runHistoryAction, live_actions.h).
  std::function<void()> copySelected;
  std::function<void(const std::string& id, const std::string& key)> runAction;
  // The preview cards' copy of `text` with the success toast `message`
  // (the window's copyPreviewText).
  std::function<void(const std::string& text, const std::string& message)> copyPreviewText;
  // Selects the history entry `id` (empty: none) in the window and its
  // list (the window's selectEntry), and asks the mirror for the next
  // page of the search (historyWindowLoader::load).
  std::function<void(const std::string& id)> selectEntry;
  std::function<void()> loadMore;
  // After the list is drawn: the mirror's detail prefetch around the rows
  // `first`..`last` of `rows` and its page loads for that range
  // (detailsLoader::prefetch, historyWindowLoader::browse), and the
  // selected detail's load (detailsLoader::passAgain).
  std::function<void(const std::vector<entry>& rows, int first, int last)> followListRange;
  std::function<void()> loadDetailAgain;
  // The search field's part of the window frame: the shortcut hint of a
  // command (empty: none), the mirror's follow of a query the field
  // changed (afterView), and the empty list's widening searches whose
  // counts the field asks for with its own (the window's
  // searchRelaxationQueries while a search or filter narrows the list and
  // the search is available; unset or empty: none).
  std::function<std::string(std::string_view command)> shortcutHint;
  std::function<void()> afterView;
  std::function<std::vector<HistorySearchQuery>()> emptySearchWidenings;
  // The window's announcement card in the sidebar (windowSidebarAnnouncement).
  std::function<desktopkit::NavAnnouncement(const desktopkit::Kit& kit, ui::Ui& ui)> sidebarAnnouncement;
  // The delivery section of an item (devices/delivery_section.h), in the
  // grid drawer's colours when `drawer`.
  std::function<void(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, const entry& e, bool drawer)>
      deliverySection;
  // Hands `k` the record of this window as it is when the mirror's queue
  // runs it, on its UI thread; callable from the mirror's worker. Nothing
  // once the mirror is gone.
  std::function<void(std::function<void(const historyView&)> k)> post;
};

struct historyView {
  frameContext frame;
  historyWorkspaceState& state;
  // The tag model (tag_manager.h), the tag editor and the manager sheet
  // with its open flag.
  std::vector<historyTag>& tags;
  tagEditorState& tagEditor;
  tagManagerState& tagManager;
  bool& tagsOpen;
  // The search conditions: the navigation value ("pinned" for
  // favourites), the type, the source, the tag filter (tag ids joined by
  // U+001F, or "all"), the time range and the search text; the field's
  // state holds the extension and the favourite; the filter popover's
  // open flag.
  std::string& nav;
  std::string& kind;
  std::string& source;
  std::string& tag;
  std::string& timeRange;
  std::string& query;
  historySearchState& search;
  bool& filterOpen;
  // The plug-in action's result dialog (live_actions.h).
  actionResultState& actionResult;
  // The action dock's target picker open flag, and the entry whose copy
  // it shows as done until when.
  bool& dockPickerOpen;
  const std::string& dockCopiedID;
  const runtime::TimePoint& dockCopiedUntil;
  // The detail's Quick Look, the list layout's detail and inspector open
  // flags (the grid drawer closes both).
  bool& quickLook;
  bool& detailOpen;
  bool& inspector;
  // The search the window follows instead of the conditions, when set.
  const std::optional<HistorySearchQuery>& queryOverride;
  // The loaded entries (their date texts are made again when the day
  // changes), the selected id, the list's state and the notice line the
  // selection clears; the layout ("list" or "grid") and the grid's card
  // size.
  std::vector<entry>& entries;
  std::string& selected;
  desktopkit::ListState& list;
  std::string& notice;
  std::string& layout;
  double& gridSize;
  // The window frame's part of the shell: the host controls' widths, the
  // zoom step, the compact layout and its hidden sidebar, the workspace
  // shown, the device requests waiting, the open device task and the
  // narrow toolbar's search takeover.
  const float& hostLeadingW;
  const float& hostTrailingW;
  const int& zoomStep;
  const bool& compact;
  bool& sidebarHidden;
  std::string& page;
  const std::vector<pendingDevice>& pending;
  const std::string& deviceTask;
  bool& narrowSearchOpen;
  // The last snapshot's devices ("local" first).
  const std::vector<device>& devices;
  liveState* live = nullptr;  // none: a window without a mirror
  historyHooks window;

  const std::string& tr(std::string_view text) const { return frame.tr(text); }
  const frameContext& context() const { return frame; }
  operator const frameContext&() const { return frame; }  // NOLINT(google-explicit-constructor)

  // A tag's display name: "已收藏" for the favourite, a built-in tag's
  // translated name, a custom tag's name; an id not in the model is its
  // own name.
  std::string tagLabel(const std::string& id) const;
  std::string tagLabel(const historyTag& t) const;
  // The translated "本机" and "从旧版导入" for "local" and "migration",
  // else `fallback`.
  std::string historyOriginLabel(std::string_view source, std::string_view fallback) const;
  std::string sourceName(std::string_view source) const { return window.sourceName(source); }
  // The plug-in that delivered the entry by name (the workspace's
  // syncPluginName), else the source's display name.
  std::string historySourceName(const entry& e) const;
  // The window's search: the override when set, else built from the
  // conditions.
  HistorySearchQuery searchQuery(runtime::TimePoint now) const;
  // A copy of what the search is built from, and the same put back.
  searchConditions searchConditionsNow() const;
  void storeSearchConditions(const searchConditions& c) const;
  // One for each active condition, each tag counted.
  int activeFilterCount() const { return desktopui::activeFilterCount(searchConditionsNow()); }
  // The mirror's clock (the epoch without a mirror).
  runtime::TimePoint now() const { return live ? live->now() : runtime::TimePoint{}; }
};

}  // namespace kivo::desktopui

// The Quick Panel's live bridge: the panel shows the same history as the
// main window through a mirror of its own.
//
// Each opening of the panel makes one quickPanelState with newLiveQuick;
// that state owns its bridge (quickLive), and the bridge owns the panel's
// record of its mirror (quickMirror, live_quick_mirror.h: the feeds it
// reads, the search it sets, the rows it projects, the changes it asks
// for), which owns a private mirror that searches with the panel's query
// and filters. Once per panel frame the bridge's poll runs the mirror and,
// only when the mirror's serials moved, projects the mirror's rows into the
// panel's rows (qpEntry), so rows keep their identity between frames.
// Destroying the state (the panel closed) ends the mirror's token and joins
// every task it started, a read or a merge in flight included.
//
// The panel's own view and its paste engine are built elsewhere; they enter
// here through small ports:
//   - quickPanelState is the panel's whole model; its operations live in
//     quick_panel_model.cc, quick_panel_multi.cc and
//     quick_panel_suggestions.cc. The hooks onSchedulePreview,
//     onBlurPending and onLiteralQuery, when set, take the place of those
//     operations (tests of the bridge use them).
//   - Controller is the paste engine: absent until the panel host sets
//     `system`, and then nothing is pasted or merged.
//   - deleteEntries and toggleFavorites of the bridge are the mirror's
//     mutations; empty, the row actions "delete" and "favorite" do nothing.
//   - reveal of the bridge shows a file in the desktop's file manager;
//     empty, the row action "open" shows no file.
//   - qpTelemetry's two hooks are the panel telemetry; empty, nothing is
//     recorded.
//
// Thread-safety: everything here belongs to the panel's UI thread. Work
// finished on other tasks enters only through the bridge's mergeDone queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopui/history/search_model.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_quick_mirror.h"
#include "app/desktop/internal/desktopui/mirror/live_search.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "app/desktop/internal/ui/element.h"
#include "app/desktop/internal/ui/motion.h"
#include "internal/desktopkeys/desktopkeys.h"
#include "internal/runtime/bounded_queue.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

struct quickPanelState;

// The panel's paste engine. Every method runs on the panel's UI thread, and
// the engine calls start's completion there too (from its own frame step).
class Controller {
 public:
  virtual ~Controller() = default;
  virtual bool Busy() const = 0;      // an action is running
  virtual bool CanPaste() const = 0;  // a paste target was captured
  virtual bool Sent() const = 0;      // the last action reached its target
  virtual std::string Message() const = 0;  // the last action's message
  // Copies (paste off) or pastes the history item; `merged`: the item is
  // committed merged content. Refuses while busy and without a history id.
  virtual Status start(const std::string& historyID, bool plain, bool paste, bool keepOpen, bool merged,
                       std::function<void(bool succeeded)> done) = 0;
};

// One filter chip of the panel.
struct qpFilter {
  std::string dimension;  // "tag", "time", "type", "source", "extension" or "favorite"
  std::string value;
  std::string label;    // the chip's text
  std::string matched;  // the query word it was suggested from, as typed
  int start = 0, end = 0;  // that word's code-point range in the query
  bool replace = false;    // accepting it first drops every chip of its dimension
  bool operator==(const qpFilter&) const = default;
};

// What a cached suggestion list was built for, and the list
// (quick_panel_suggestions.cc).
struct qpSuggestionKey {
  std::string query, kind, language;
  int start = 0, end = 0;
  bool favoriteOnly = false;
  uint64_t sourcesRevision = 0;
  const void* live = nullptr;
  bool operator==(const qpSuggestionKey&) const = default;
};
struct qpSuggestionCache {
  qpSuggestionKey key;
  std::vector<qpFilter> chips;
  std::vector<qpFilter> options;
  uint64_t version = 0;
};

// One row of the panel's action menu.
struct qpAction {
  std::string id, label, shortcut;
  bool enabled = false;
};

// One panel row, projected from a mirror row.
struct qpEntry {
  std::vector<std::pair<int64_t, int64_t>> highlights;
  std::string id;
  std::string title;
  std::string text;
  std::string kind;  // "文本", "代码", "图片", "文件", "文件夹" or "富文本"
  std::string source;
  std::string age;
  std::string sourceAppName;
  std::shared_ptr<ui::Bitmap> sourceAppIcon;
  std::string previewError;
  std::vector<std::string> tags;
  bool favorite = false;
  bool lost = false;  // the content could not be read
};

// A suggestion that widens an empty search by dropping one condition.
struct qpRelaxation {
  std::string dimension;
  std::string label;  // translated
  uint64_t count = 0;  // results the widened search gives
};

// One merge separator; the first row of a table is the default.
struct qpMergeSeparator {
  std::string id;
  std::string label;
  std::string value;
};

// The panel telemetry; empty hooks record nothing.
struct qpTelemetry {
  std::function<void(bool failed)> historyReady;
  std::function<void(std::string_view outcome)> searchEnd;
  std::function<void(std::string_view mode)> searchStart;
  std::function<void(bool inputReady, bool usedSearch, bool usedFilter)> frame;
  std::function<void(std::string_view id, std::string_view kind)> previewStart;
  std::function<void(std::string_view id)> previewReady;
  void onSearchStart(std::string_view mode) const {
    if (searchStart) searchStart(mode);
  }
  void onFrame(bool inputReady, bool usedSearch, bool usedFilter) const {
    if (frame) frame(inputReady, usedSearch, usedFilter);
  }
  void onPreviewStart(std::string_view id, std::string_view kind) const {
    if (previewStart) previewStart(id, kind);
  }
  void onPreviewReady(std::string_view id) const {
    if (previewReady) previewReady(id);
  }
  void onHistoryReady(bool failed) const {
    if (historyReady) historyReady(failed);
  }
  void onSearchEnd(std::string_view outcome) const {
    if (searchEnd) searchEnd(outcome);
  }
};

// A continuation of a merge task, run by the bridge's poll.
using quickContinuation = std::function<void(quickPanelState&)>;
inline constexpr size_t kMergeDoneQueue = 4;

// The bridge between the panel and its mirror.
struct quickLive {
  Controller* system = nullptr;  // set by the panel host; may be absent
  uint64_t seen = 0, contentSeen = 0;  // the mirror's serials at the last projection
  bool resetSelection = false;  // the next projection starts the selection afresh
  std::function<void(const std::string&)> root;  // the panel host's navigation
  std::shared_ptr<runtime::BoundedQueue<quickContinuation>> mergeDone;
  // The row actions' mutations (delete and favourite toggle of the given
  // ids), given the record they act through.
  std::function<void(quickMirror&, const std::vector<std::string>&)> deleteEntries, toggleFavorites;
  // Shows a file or folder of this machine in the desktop's file manager.
  // Runs on a task of the mirror (it may wait on the desktop's bus).
  std::function<Status(const std::string& path)> reveal;
  bool historyFailureReported = false;
  // The panel's record of its mirror; null in a bare bridge. Last, so it
  // (and a mirror it owns) goes first.
  std::unique_ptr<quickMirror> view;

  liveState* mirror() const { return view ? view->live() : nullptr; }
  // One panel frame: merge continuations, the mirror's poll, the projection
  // and the next page.
  void poll(quickPanelState& p);
  // Ends the mirror and joins its tasks; idempotent.
  void close();
};

// One text's extent as a window lays it out.
struct qpTextExtent {
  float width = 0, height = 0;
};

// Everything the satellite's size follows from; fields that do not apply
// to what it shows stay empty.
struct qpSatelliteSizeKey {
  int windowZoom = 0, textZoom = 0;
  std::string language;
  bool stableSatellite = false;
  std::string menu;
  int actionRows = 0;  // while a menu is open
  // The multi-select view (no menu open).
  bool multi = false;
  int multiCount = 0;
  bool multiCanMerge = false;
  std::string multiReason, multiPreview;
  // The entry under preview.
  std::string entryID, entryKind, entryAge, entrySrc, entryAppName, entryTitle, entryText;
  bool entryHasAppIcon = false, hasImage = false;
  bool operator==(const qpSatelliteSizeKey&) const = default;
};

// The panel's model, as far as the bridge and the merge touch it.
struct quickPanelState {
  quickLive* live = nullptr;
  std::string theme;
  bool visible = false;
  int hovered = -1;
  bool keyboard = false;
  qpTelemetry telemetry;

  // --- search ---
  std::string query;
  runtime::TimePoint queryDue{};  // zero when no query change waits
  std::string previewID;
  bool favoriteOnly = false;
  std::string kind;  // type label
  std::vector<qpFilter> chips;

  // --- rows ---
  std::vector<qpEntry> entries, rows;
  int selected = 0;
  float gridTop = 0;
  bool revealSelection = false;
  ui::Rect anchor;
  bool multiMode = false;
  bool listBrowsing = false;
  std::vector<std::string> multiIDs;  // ordered
  std::map<std::string, qpEntry> multiEntries;
  std::string menu;  // the open action menu; empty when none
  std::string pasteFailure;
  runtime::TimePoint now{};  // the current frame's time; zero when unknown

  // --- merge ---
  std::vector<qpMergeSeparator> mergeSeparators;
  std::string mergeSepID;
  std::string mergeReqKey;
  std::string mergeReqID;
  bool mergeReqUnconfirmed = false;
  std::string mergeCommittedID;
  bool mergeBusy = false;
  runtime::TimePoint mergeSince{};
  runtime::CancelFunc mergeCancel;
  uint64_t mergeGen = 0;
  // The merged preview as last built and what it was built from
  // (mergedPreviewText).
  mutable std::string mergePreviewKey, mergePreview;

  // --- the panel's own model (quick_panel_model.cc) ---
  int windowZoom = 0, textZoom = 0;
  int queryStart = 0, queryEnd = 0;  // caret selection in code points; 0 and 0 when unknown
  // The search field selects the query whole at its next frame (a query
  // resumed from the last session: typing then replaces it).
  bool selectQuery = false;
  bool suggestOpen = false, suggestFocused = false, suggestBelow = true;
  int suggestCursor = 0;
  int cursor = 0;       // focused row of the action menu
  int relaxCursor = 0;  // focused way to widen an empty search
  std::string pendingPreview, lastPreviewID;
  runtime::TimePoint previewDue{}, blurDue{};
  bool expanded = false;  // the preview satellite is open
  // The satellite is a popup that stays where it was mapped (Wayland): it
  // keeps one size and sits level with the panel's top.
  bool stableSatellite = false;
  // The satellite's size and the band of the panel it lines up beside, as
  // its window host was last told; zero while it is not wanted.
  int satelliteWidth = 0, satelliteHeight = 0;
  ui::Rect satelliteAnchor;
  float satelliteScroll = 0, satelliteScrollMax = 0;
  // A keyboard scroll of the preview gliding to its end; it starts at the
  // first frame after the key (zero `start`), so the key's own time needs
  // no clock.
  struct previewGlide {
    bool running = false;
    float from = 0, to = 0;
    runtime::TimePoint start{};
  } previewScrollGlide;
  bool reducedMotion = false;  // the desktop's setting, as of the last panel frame
  std::string commandLabelOverride;
  std::string outcome;  // how the session ended, for its telemetry
  qpSuggestionCache suggestionCache;
  // An Enter, Ctrl+C or Ctrl+digit typed while the search was pending: the
  // search runs at once and the action waits for its first rows.
  struct pendingAction {
    bool paste = false, plain = false, keepOpen = false;
    int row = 0;
    bool menu = false;  // open the action menu instead
  };
  std::optional<pendingAction> pendingRestore;
  std::function<bool()> nativeFocused;  // the panel window has the keyboard
  std::function<void()> panelInvalidate, satelliteInvalidate, suggestInvalidate;
  // Shows, moves or hides the suggestion flyout: its anchor in panel
  // coordinates and its height (0 hides it); set by the panel window.
  std::function<void(const ui::Rect& anchor, int height)> syncSuggestions;
  std::function<void(bool restoreFocus)> dismissEngine;  // the engine's Dismiss; empty: nothing
  std::function<void(const std::vector<std::string>&)> onStartStack;
  std::function<std::string()> favoriteHint;
  desktopkeys::shortcutSequence keySequence;  // a two-stroke binding's pending first stroke
  bool composing = false;          // an input method holds pre-edit text
  bool suppressSpaceText = false;  // the Space just pressed toggled a mark, not text
  std::string suppressSpaceQuery;  // the query from before that Space
  bool actualSize = false;         // the image preview at actual size
  std::string imageID;
  float imagePanX = 0, imagePanY = 0;
  // A drag of the image at actual size: where the press was, and the pan then.
  bool imageDragging = false;
  float imageDragStartX = 0, imageDragStartY = 0, imagePanStartX = 0, imagePanStartY = 0;
  // The extent of `text` in `font` ("" for the default) at `weight` (0 for
  // the default) and `size`, wrapped at `width` (0: one line). Set only
  // while the panel or the satellite draws a frame, with that window's
  // text; empty otherwise, and sizes are then estimated.
  std::function<qpTextExtent(std::string_view text, std::string_view font, int weight, float width, float size)>
      measureText;
  // The satellite's size as last measured in a frame, for the host asking
  // between frames; valid only while `satelliteMeasuredOK`.
  bool satelliteMeasuredOK = false;
  qpSatelliteSizeKey satelliteMeasuredKey;
  int satelliteMeasuredW = 0, satelliteMeasuredH = 0;
  ui::Rect searchInputBounds;  // the search field's text area, panel coordinates
  ui::Rect listViewport;       // the result area's bounds
  float pointerX = 0, pointerY = 0;
  bool pointerKnown = false;
  std::function<std::string()> targetName;  // the captured window's name  // the configured key hint of "quickPanel.favorite"

  // --- the view's hooks ---
  std::function<void()> onUpdate;         // empty: asks the mirror's window for a redraw
  std::function<void()> onSchedulePreview;  // empty: nothing
  std::function<bool()> onBlurPending;     // empty: no dismissal pending
  std::function<std::string()> onLiteralQuery;  // empty: `query` as typed

  // Owns `live` when made by newLiveQuick; last, so it goes first.
  std::unique_ptr<quickLive> owned;
  // Dropped with the state: completions that arrive later do nothing.
  std::shared_ptr<const int> alive = std::make_shared<const int>(0);

  const std::string& tr(std::string_view text) const;

  // The view's operations; a hook, when set, takes their place.
  std::string literalQuery() const;
  bool isBlurPending() const;
  void update();
  void schedulePreview();

  // The query model (quick_panel_model.cc).
  void tick(runtime::TimePoint frameTime);
  void advancePreviewScroll();  // to `now`
  void queryChanged();
  std::optional<searchWord> activePrefixWord() const;
  void normalizeFilters();
  void applySearch();
  void accept(const qpFilter& f);
  void clear();
  void tab(bool backwards);
  void selectRow(int index);
  void navigate(bool down);
  void pageNavigate(bool down);
  int activeIndex() const;
  const qpEntry* activeRow() const;
  const qpEntry* previewEntry() const;
  void togglePreviewNow();
  void scrollPreview(float distance);
  void stopPreviewScroll() { previewScrollGlide.running = false; }
  std::vector<qpAction> actions() const;
  bool toggleImageActualSize();
  void openActions();
  void runAction(const std::string& id);
  void escape();
  void relax(const std::string& dimension);
  void toggleFavoriteFilter();
  void setFavoriteFilter(bool on);
  void dismissBlur();
  bool inMultiSelect() const { return multiMode || !multiIDs.empty(); }
  std::string commandLabel() const { return commandLabelOverride.empty() ? "Ctrl+" : commandLabelOverride; }
  // The multi-selection (quick_panel_multi.cc); the merge itself is
  // liveMergeAndApply.
  std::vector<qpEntry> multiSelectedEntries() const;
  bool showMergeBusy() const;
  void clampGridTopForSelection();
  void toggleMultiSelect(const qpEntry& e);
  void addMultiEntry(const qpEntry& e);
  void extendMultiSelect(int step);
  void reorderMultiSelect(const std::string& id, int to);
  void removeMultiSelect(const std::string& id);
  void enterMultiSelect();
  void exitMultiSelect();
  void clearMultiSelection();
  void reverseMultiSelect();
  void setMergeSeparator(const std::string& id);
  void cycleMergeSeparator();
  std::pair<bool, std::string> mergeEligibility() const;
  // The start of what a merge would produce: at most four lines and 4 KiB,
  // ending in "…" when it goes on.
  std::string mergedPreviewText() const;
  void mergeAndApply(bool paste, bool keepOpen);
  void toggleStackDisplayMode();
  void startFloatingStack();

  // Suggestions (quick_panel_suggestions.cc).
  const std::vector<qpFilter>& suggestions();
  std::vector<qpFilter> buildSuggestions() const;
  void host(const std::string& target);
  // Puts the current row's item back through the paste controller; refuses
  // plain paste for rows that are neither text nor rich text.
  void restore(bool paste, bool plain, bool keepOpen);
  // The separator id and the ordered selected ids, joined by NUL bytes.
  std::string mergeSelectionKey() const;
  // Drops the pending merged text and the merge in flight; a new generation.
  void invalidateMerge();

  // The panel's search, the one its mirror runs (quickMirror::setSearch).
  HistorySearchQuery searchQuery(runtime::TimePoint now) const;
  // Image questions of the panel's preview and layout.
  std::pair<float, float> quickImageSize(const qpEntry& row) const;
  bool quickImageLoading(const qpEntry& row) const;
  bool quickHasImagePreview(const qpEntry& row) const;
  // The row's picture as the mirror holds it: the bitmap to draw and the
  // decoded history picture behind it (either may be null).
  std::pair<std::shared_ptr<ui::Bitmap>, std::shared_ptr<historyImage>> quickImage(const qpEntry& row) const;
  // Up to three ways to widen an empty search, as their counts arrive.
  std::vector<qpRelaxation> liveRelaxations();
  // Runs one row action chosen in the panel.
  void liveAction(std::string_view action);
  // Asks the service where the file or folder item is on this disk and
  // shows it there (bridge's reveal); a failure is the panel's failure line.
  void liveReveal(const std::string& historyID);

  // The merge of the selected items' text (live_quick_merge.cc).
  void liveMergeAndApply(bool paste, bool keepOpen);
  void startMergedApply(const std::string& historyID, bool paste, bool keepOpen, uint64_t generation);
};

// A new panel model with a private mirror on `client`, searching with the
// panel's query from its first frame. Contacts nothing until the first poll.
std::unique_ptr<quickPanelState> newLiveQuick(const runtime::Context& ctx, api::Client* client, runtime::Clock& clock,
                                              RedrawHandle redraw, std::string theme,
                                              std::function<void(const std::string&)> root);

// The panel row of a mirror row; `item` is its service record when known.
qpEntry quickEntry(const entry& e, const api::HistoryItem* item);
// The panel's ease-out curve.
inline constexpr ui::CubicBezier kQuickEaseOut{0, 0, 0.58, 1};
// How long a keyboard scroll of the preview glides.
inline constexpr runtime::Duration kPreviewScrollGlide = std::chrono::milliseconds(90);
// The kind labels of the rows.
inline constexpr std::string_view kQuickText = "文本", kQuickCode = "代码", kQuickImages = "图片",
                                  kQuickFiles = "文件", kQuickFolders = "文件夹", kQuickRichText = "富文本";
// The web link Ctrl+O opens for a row: a link row's text, or a text or rich
// text row whose whole trimmed text is one http or https link; else "".
std::string qpWebLink(const qpEntry& e);
// The failure lines of a file that cannot be shown in its folder: the
// service knows no place for it on this disk, or the folder did not open.
inline constexpr std::string_view kRevealNotOnDisk = "文件不在本机磁盘上，无法在文件夹中显示。",
                                  kRevealFailed = "无法打开文件夹。";

}  // namespace kivo::desktopui

// The audit workspace's vocabulary and its trace rows' texts.
//
// The audit trail speaks almost only in short codes (stage states, step
// types, reasons, origins, receipt stages, route outcomes). This file is
// the workspace's one dictionary for them: every code becomes the text a
// user reads (through the window's translation; a code the table does not
// know shows as itself, so new codes of the service stay readable) and
// every state one of the kit's five tones. It also cuts the trace list into
// local calendar days and words each row's title and subtitle.
//
// Everything here is a pure function of its inputs and the window's
// language; nothing is cached.
//
// Thread-safety: UI thread (the translations are the window's).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/desktopui/audit/audit.h"
#include "app/desktop/internal/desktopui/audit/audit_json_view.h"
#include "app/desktop/internal/desktopui/roomkit/audit_palette.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct auditView;

// The six stages, in their one order.
inline constexpr std::string_view kAuditStages[] = {"capture", "processing", "commit", "sync", "use", "end"};

// The translation of catalogue key `key` with its %s and %d placeholders
// filled in order (placeholders are filled after translation).
std::string auditFill(const auditView& v, std::string_view key, std::initializer_list<std::string_view> args);

// --- tones ---
auditTone stageStateTone(std::string_view state);
// As stageStateTone, but a live history item ("active") is accent.
auditTone stageMarkerTone(std::string_view state);
auditTone auditTransportPathTone(std::string_view path);
// The receipt stage decides first, the status second.
auditTone receiptTone(std::string_view receiptStage, std::string_view status);
auditTone routeOutcomeTone(std::string_view outcome);

// --- colours ---

// The palette and the tones' colours: roomkit/audit_palette.h.
// A stage's dot: its marker tone's dot, or the palette's skipDot.
ui::Color auditStageDotColor(const desktopkit::Kit& kit, std::string_view state, const auditPalette& p);
struct auditMarker {
  ui::Color fill, ring, glyph;
};
auditMarker auditMarkerColors(const desktopkit::Kit& kit, std::string_view state, const auditPalette& p);

// --- labels (translated) ---
std::string auditContentTypeLabel(const auditView& v, std::string_view code);
std::string auditOriginLabel(const auditView& v, std::string_view code);
std::string auditStageStateLabel(const auditView& v, std::string_view code);
std::string auditRouteOutcomeLabel(const auditView& v, std::string_view code);
std::string auditStepTypeLabel(const auditView& v, std::string_view code);
std::string auditReasonLabel(const auditView& v, std::string_view code);
std::string auditReceiptLabel(const auditView& v, std::string_view receiptStage, std::string_view status);

// The impact badge of a trace: its text and tone.
struct auditBadge {
  std::string text;
  auditTone tone = 0;
  bool operator==(const auditBadge&) const = default;
};
auditBadge auditImpactBadge(const auditView& v, std::string_view impact, std::string_view primaryReason);

// The phase text of a delivery target (untranslated: it names a mechanism).
std::string auditTargetPhaseTag(const AuditTarget& t);
// A target's display name: the source name the window knows, else the raw
// id (never the generic "removed device").
std::string auditTargetName(const auditView& v, std::string_view id);

// --- times ---
// Local time, 24-hour, zero padded; "" for 0 or less.
std::string formatAuditShortTime(int64_t ms);  // 09:05:03
std::string formatAuditFullTime(int64_t ms);   // 2025-03-07 09:05:03
// "%d ms" below a second, else "%.2f s".
std::string auditDuration(int64_t ms);

// --- the trace list ---
// created_ms, or updated_ms when created_ms is 0 or less.
int64_t auditTraceTimeMs(const AuditTraceSummary& t);

struct auditDayGroup {
  std::string label;                            // translated
  std::vector<const AuditTraceSummary*> items;  // into the list given, in its order
};
// Groups by local calendar date ("今天", "昨天", "YYYY-MM-DD", "未知日期"),
// groups in order of first appearance; `nowMs` is read once by the caller.
std::vector<auditDayGroup> groupAuditTracesByDay(const auditView& v, const std::vector<AuditTraceSummary>& traces,
                                                 int64_t nowMs);

// The day groups of the loaded traces, kept between frames: grouping reads
// the local date of every trace, which a long trail cannot afford at every
// frame. They are made again only when the traces (their revision, or the
// vector itself), the local date of `nowMs` or the language changed.
struct auditDayGroupCache {
  // Brings `groups` up to date; true when they were made again (the
  // pointers of the groups before are stale then).
  bool Refresh(const auditView& v, int64_t nowMs);

  std::vector<auditDayGroup> groups;

 private:
  bool made_ = false;
  uint64_t revision_ = 0;
  const AuditTraceSummary* data_ = nullptr;
  size_t size_ = 0;
  int64_t day_ = 0;
  std::string language_;
};

std::string auditTraceTitle(const auditView& v, const AuditTraceSummary& t);
// "" when the row has no second line.
std::string auditTraceSubtitle(const auditView& v, const AuditTraceSummary& t);

struct auditTileSpec {
  std::string icon, color;
  bool operator==(const auditTileSpec&) const = default;
};
auditTileSpec auditOriginTileSpec(const AuditTraceSummary& t);
// The states the row's stage bar shows: six for a copy trace, one for a
// system trace.
std::vector<std::string> auditMicroBarStates(const AuditTraceSummary& t);

// --- the workspace frame ---

// The sizes the workspace decides from the window width and the body
// column's measured width (0 before it was measured).
struct auditLayout {
  bool narrow = false;   // window above 0 and below 820: filters hidden, search as an icon
  bool compact = false;  // window above 0 and below 1020: no subtitle, 190-wide search
  float searchWidth = 240;
  float bodyWidth = 0;  // measured, or estimated before the first measure
  bool single = false;  // body above 0 and below 700: one pane
  float masterWidth = 368;
  float inspectorWidth = 360;
};
auditLayout auditLayoutFor(float windowWidth, float measuredBodyWidth);

// Title and subtitle of the split view for the current view.
struct auditHeading {
  std::string title, subtitle;
};
auditHeading auditWorkspaceHeading(const auditView& v, bool compact);

// The one banner above the split: its key ("err", "unavail", "gap"; "" for
// none), tone and translated text.
struct auditBanner {
  std::string key;
  auditTone tone = 0;
  std::string text;
};
auditBanner auditAvailabilityBanner(const auditView& v);

struct auditSelectItem {
  std::string value, label;
  bool operator==(const auditSelectItem&) const = default;
};
// "All devices and channels", the devices, the external channels, and a
// chosen device that has since gone (so the choice stays visible).
std::vector<auditSelectItem> auditTargetFilterItems(const auditView& v);
// Whether a filter differs from its default (the reset button shows).
bool auditFiltersChanged(const auditView& v);
// Back to the defaults (the entry "system" stays) and reload.
void resetAuditFilters(const auditView& v);

// The storage card's figures.
struct auditStorage {
  int64_t usedBytes = 0, limitBytes = 0, retentionDays = 0;
  double fill = 0;  // 0..1, at least 0.03 once anything is stored
};
auditStorage auditStorageFigures(const AuditAvailability& a);

// The short form of an audit id shown after "#": without its "hist_",
// "trc_" or "att_" prefix (when longer than it), at most 8 characters.
std::string compactAuditID(std::string_view id);

// --- received transfers ---

struct auditReceivePath {
  bool hasChunks = false;
  int64_t chunks = 0, bytes = 0;
  bool hasDuration = false;
  int64_t durationMs = 0;
  std::string transportPath;  // P2P only: "direct", "peer_relay", "derp", "unknown"
};
struct auditReceiveRecord {
  std::string route;  // "p2p", "relay", "hybrid", "lan_direct"
  std::string deliveryMode;
  std::optional<auditReceivePath> p2p, relay;
};
// The receive record of a step's metadata ("receive_transfer"), if any.
std::optional<auditReceiveRecord> auditReceiveRecordOf(const AuditStep& step);

struct auditReceiveStats {
  int64_t p2pChunks = 0, relayChunks = 0, p2pBytes = 0, relayBytes = 0;
  bool chunksKnown = false;
  int64_t totalBytes() const { return p2pBytes + relayBytes; }
  int64_t totalChunks() const { return p2pChunks + relayChunks; }
};
auditReceiveStats computeAuditReceiveStats(const std::optional<auditReceiveRecord>& r);
std::string auditReceiveRouteLabel(const auditView& v, const std::optional<auditReceiveRecord>& r);
// "0%", "<0.1%", "37.5%", "100%" (from 99.95 on, and above the total).
std::string auditReceiveByteShare(int64_t part, int64_t total);
// How the chunk row is drawn: one block per chunk up to the threshold (8
// narrow, 12 otherwise), else two segments sized by their counts.
struct auditChunkPlan {
  bool grouped = false;
  bool labelP2P = false, labelRelay = false;  // grouped segments wide enough for a label (share >= 0.18)
};
auditChunkPlan auditChunkBlocks(const auditReceiveStats& st, bool narrow);
// "—" without a path, its duration, or "未记录" when it has none.
std::string auditReceivePathDuration(const auditView& v, const std::optional<auditReceivePath>& p);

// --- the entry point ---

// The workspace as the main window frame lays it out: the split view's
// properties (the frame adds the window-wide ones: scale, rail, sidebar
// visibility), the content and the overlay builder. Called once per frame
// while the window's page is "audit"; it also starts the loads that are
// due. The builders hold references to `v`, `kit` and `ui`: run them in
// the same frame.
struct auditWorkspaceDescription {
  desktopkit::SplitViewProps props;
  desktopkit::Builder content, overlay;
};
auditWorkspaceDescription auditWorkspace(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui);

// What the frame does when the user switches to the workspace: the trail
// may have changed meanwhile, so the first page is read again.
void enterAuditWorkspace(const auditView& v);

}  // namespace kivo::desktopui

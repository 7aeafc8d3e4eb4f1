// The audit inspector: the right-hand pane that shows one trace.
//
// What it reads is the selected trace's detail as the workspace holds it
// (audit.h); what it shows is worked out here in two layers. The texts of
// the stage cards, step rows, key-value grids and route evidence are pure
// functions (below, tested as tables); the drawing builds, every frame,
// the header (back links, title, actions, meta line, stage ribbon) and the
// body (incomplete callout, view bar, then the JSON panel, the system
// timeline or the six stage cards with their attempts, targets, routes and
// received transfers) from those texts.
//
// Nothing here owns state: collapse choices, the highlight and the view
// mode live in the workspace state, which the clicks write.
//
// Thread-safety: UI thread (the translations are the window's).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/audit/audit.h"
#include "app/desktop/internal/desktopui/audit/audit_view.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct auditView;

// The inspector's layout by its width (0 or less counts as wide).
struct auditInspectorLayout {
  float sidePadding = 18;  // 14 below 540
  bool stacked = false;    // below 460: the actions under the title
  bool narrow = false;     // below 420: grids in one column, 8 chunk blocks
};
auditInspectorLayout auditInspectorLayoutFor(float width);

// A stage is faded (dimmed, collapsed until opened) when its state is
// empty, "skipped" or "unavailable".
bool isAuditStageSkipped(std::string_view state);

// The numbered title of a copy-timeline card (translated).
std::string auditStageTitle(const auditView& v, std::string_view stage, std::string_view origin);
// The short ribbon label of a stage (translated).
std::string auditStageRibbonLabel(const auditView& v, std::string_view stage);
// The rail marker's glyph of a state.
std::string_view auditStageGlyph(std::string_view state);
// The steps of the detail in stage `stage`, in their order.
std::vector<const AuditStep*> auditStageSteps(const AuditTraceDetail& d, std::string_view stage);
// The receive record of the first "receive.admitted" step that has one.
std::optional<auditReceiveRecord> auditReceiveTransferOf(const std::vector<const AuditStep*>& steps);

// The card header's summary ("" for none) and duration texts.
std::string auditStageSummary(const auditView& v, std::string_view stage, std::string_view state,
                              const AuditTraceDetail& d, const std::vector<const AuditStep*>& steps);
std::string auditStageDuration(const auditView& v, std::string_view stage, std::string_view state,
                               const std::vector<const AuditStep*>& steps);
// The text of a stage body with nothing else to show.
std::string auditStageEmptyMessage(const auditView& v, std::string_view state);

using auditKV = std::vector<std::pair<std::string, std::string>>;
// Key-value pairs of a stage card ("retentionDays" below 1 reads as 30).
auditKV auditStageKV(const auditView& v, std::string_view stage, const AuditTraceDetail& d,
                     const std::vector<const AuditStep*>& steps, int64_t retentionDays);
// Key-value pairs of a system step card.
auditKV auditStepKV(const auditView& v, const AuditStep& step);

// The phase word (untranslated), title and description of a step row.
struct auditSubRow {
  std::string phase, title, description;
  bool operator==(const auditSubRow&) const = default;
};
auditSubRow auditSubRowDetails(const auditView& v, const AuditStep& step);

// "UDP 直连", "对等中继", "DERP 中继", "路径未知" (translated); "" otherwise.
std::string auditTransportPathLabel(const auditView& v, std::string_view path);
// The heading of an attempt box, from its trigger.
std::string auditAttemptLabel(const auditView& v, std::string_view trigger);

// The route and transport path a target took, from the sync stage's steps:
// the first result step that names it wins, else the last route step.
struct auditRouteEvidence {
  std::string route, transportPath;
  bool operator==(const auditRouteEvidence&) const = default;
};
auditRouteEvidence auditTargetRoute(const std::vector<const AuditStep*>& steps, std::string_view attemptID,
                                    const AuditTarget& t);

// One route pill of a target row: title, value and tone.
struct auditRoutePillSpec {
  std::string key, title, value;
  auditTone tone = 0;
  bool operator==(const auditRoutePillSpec&) const = default;
};
std::vector<auditRoutePillSpec> auditTargetRoutePills(const auditView& v, const AuditTarget& t,
                                                      const auditRouteEvidence& ev);

// The inspector pane, keyed "detail": nothing selected, failed, loading,
// or the header and body of the detail on show. `width` is the pane's
// laid-out width of the last frame (0 before it is known); `showBack`
// gives the single-column layout its way back to the list.
void renderAuditInspector(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, bool showBack);

}  // namespace kivo::desktopui

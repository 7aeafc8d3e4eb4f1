#pragma once

// The trace list's row and the small pieces every audit view shares: the
// origin tile, the stage micro bar, the status pill and the neutral chip.

#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/audit/audit.h"
#include "app/desktop/internal/desktopui/audit/audit_view.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct auditView;

// One row of the trace list, keyed "row-" + trace id by the caller's
// order. A click selects the trace and opens its detail.
void renderAuditTraceRow(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                         const AuditTraceSummary& t, bool selected);
// The 28 x 28 tile whose icon and family follow auditOriginTileSpec.
void renderAuditOriginTile(const desktopkit::Kit& kit, ui::Ui& ui, const AuditTraceSummary& t);
// One 12 x 3.5 segment per state of auditMicroBarStates, keyed "seg-%d".
void renderAuditMicroBar(const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p, const AuditTraceSummary& t);
// A rounded pill: a 5 px dot and the label in the tone's colours.
void renderAuditStatusPill(const desktopkit::Kit& kit, ui::Ui& ui, std::string_view label, auditTone tone);
// A small inset chip holding a short text (ids, counts).
void renderAuditNeutralChip(const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p, std::string_view text);
// The status pill of a trace's impact with its primary reason.
void renderImpactBadge(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, std::string_view impact,
                       std::string_view primaryReason);

}  // namespace kivo::desktopui

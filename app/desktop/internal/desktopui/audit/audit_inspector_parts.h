// The inspector's building blocks shared by its two drawing files (the
// frame, header and timeline in audit_inspector_draw.cc; the evidence
// blocks in audit_evidence_draw.cc). Internal to the inspector.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/audit/audit.h"
#include "app/desktop/internal/desktopui/audit/audit_inspector.h"
#include "app/desktop/internal/desktopui/audit/audit_view.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct auditView;

// A text style: size, weight, colour, one line unless `wrap`.
ui::TextStyle auditText(ui::Color color, float size, int weight = 400, bool tnum = false, bool wrap = false);
// A row of children `gap` apart, aligned across by `align`.
ui::Style auditRow(float gap, ui::Align align = ui::Align::Center);
// A fixed-height row of children `gap` apart on `fill` inside a hairline
// border, keeping its width (the trace-id button, a stage pill).
ui::Style auditChipRow(const auditPalette& p, float gap, float height, float padX, float radius, ui::Color fill);
// The header row of an inset card (an attempt, a received transfer):
// padded, wrapping, on the inset background over a hairline.
ui::Style auditInsetHead(const auditPalette& p, float gap);
// The one-pixel line in `c` along the element's bottom (or top) edge.
ui::Shadow auditHairline(ui::Color c, bool top = false);
// An empty box of the given style under `key`.
void auditBox(ui::Ui& ui, std::string_view key, const ui::Style& s);

// A link-styled button; returns whether it was pressed this frame.
bool renderAuditLinkButton(const desktopkit::Kit& kit, ui::Ui& ui, std::string_view key, const std::string& label);
// A banner linking to another trace; following it remembers the way back.
void renderAuditLineageBanner(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                              std::string_view key, std::string message, std::string_view link, bool available,
                              const std::string& target);
// One sync attempt with a row per delivery target.
void renderAuditAttemptBox(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                           const AuditAttempt& a, const std::vector<const AuditStep*>& syncSteps);
// One step as a row: phase tag, title, description, status and duration.
void renderAuditSubRow(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                       const AuditStep& s);
// How a received item travelled: route, delivery, chunks and path cards.
void renderAuditReceiveTransferBox(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui, const auditPalette& p,
                                   const std::optional<auditReceiveRecord>& r, bool narrow);

}  // namespace kivo::desktopui

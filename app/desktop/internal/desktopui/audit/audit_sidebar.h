// The audit sidebar's footer: the storage card (used and allowed bytes,
// the retention, a click to change it) and the button that clears the
// trail. Thread-safety: UI thread.
#pragma once

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct auditView;

void renderAuditSidebarFooter(const auditView& v, const desktopkit::Kit& kit, ui::Ui& ui);

}  // namespace kivo::desktopui

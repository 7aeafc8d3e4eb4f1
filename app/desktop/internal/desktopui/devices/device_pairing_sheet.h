// The add-device sheet: this device invites (a six-digit code or a full
// ticket, each with its QR code and the code's countdown), or connects
// with what the other device shows, then waits for the approvals; a
// request that belongs to the open task is shown inline for approval. The
// mirror's poll fetches the codes and tickets; the sheet only shows them
// and starts the pairing actions (live_devices.h).
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct devicesView;

// Every frame on every page; draws only while a task is open.
void deviceTaskSheet(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors);
void pairingSheetBody(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors);
void approvalTask(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                  const pendingDevice& p);
void pairingQRFrame(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                    std::string_view payload, bool busy, float size, float margin);
void pairCodeBoxes(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view code);

// The seconds left until `expiresAtMs`, truncated, never below 0.
int64_t codeSecondsLeft(int64_t expiresAtMs, int64_t nowMs);

}  // namespace kivo::desktopui

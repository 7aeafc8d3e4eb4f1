// The fingerprint check panel: the user compares the pairing fingerprint
// shown on both devices as the pixel cat with its traits, as the
// verification QR code the other device scans, or as eight groups of four
// hex digits ticked off one by one. One panel state per panel key (the key
// holds the fingerprint, so another fingerprint starts afresh), kept as
// element-local state while the panel is rebuilt under that key.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/devices/fingerprint_cat.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::ui {
class Bitmap;
}

namespace kivo::desktopui {

struct devicesView;

inline constexpr std::string_view kFingerprintCopiedToast = "device-fingerprint-copied";

struct fingerprintPanelState {
  int tab = 0;          // 0 pixel cat, 1 verification QR, 2 full fingerprint
  uint8_t checked = 0;  // bit g: group g ticked
  int feature = -1;     // the pinned trait (0-4), -1 none
  std::array<std::shared_ptr<ui::Bitmap>, 5> highlighted;  // made on first use
  std::shared_ptr<ui::Bitmap> qr;                          // made on first use
  bool qrTried = false;                                    // (an encoding that failed is not retried)
};

// "已核对 %d/8 组" filled with the ticked groups.
std::string fingerprintCheckedText(const devicesView& v, uint8_t checked);

// The compact panel: the switch, then the body, under scope + ":" +
// fingerprint; an invalid fingerprint shows as its text, an empty one as
// nothing. `context` picks the cat's size and hint (0 approval, 1 waiting
// step, 2 trusted device).
void fingerprintVisualPanel(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                            const std::string& scope, const std::string& fingerprint, int context);
void fingerprintModeSwitcher(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                             fingerprintPanelState& s);
void fingerprintVisualBody(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                           const std::string& fingerprint, int context, fingerprintPanelState& s);
void fingerprintGrid(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                     const std::string& normalised, uint8_t& checked);
// Copies the fingerprint as the host holds it: "已复制设备指纹" as a
// success toast, or "复制失败" when the copy failed.
void fingerprintCopyButton(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                           const std::string& fingerprint);
// The copy itself, as the button does it.
void copyFingerprint(const devicesView& v, const std::string& fingerprint);

}  // namespace kivo::desktopui

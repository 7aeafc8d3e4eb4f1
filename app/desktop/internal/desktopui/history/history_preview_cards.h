// Rich-preview cards the detail pane and the grid drawer show in place of
// (or, for a QR code, below) an entry's plain content, once the preview
// loader has confirmed an annotation that agrees with the content: the
// colour card, the verification-code card and the QR card.
//
// The cards are rebuilt every frame from the entry and keep nothing; they
// never talk to the service. Their buttons take input only while the
// palette is interactive (not on a layer sliding out).
//
// Thread-safety: the window's UI thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_previews.h"
#include "app/desktop/internal/desktopui/roomkit/host_hooks.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/plugins/builtinpreview/text_previews.h"

namespace kivo::desktopui {

struct frameContext;

// The relative luminance of an sRGB colour, 0 to 1.
double colorLuminance(uint8_t r, uint8_t g, uint8_t b);
// The colour's HSL form as shown ("hsl(210°, 50%, 40%)", `degree`) or as
// copied (without the degree sign). A grey has hue 0.
std::string colorHSLText(const builtinpreview::RGBColor& c, bool degree);

// The cards translate through `v`, copy through `copy` and open a link
// (the QR card's) through `open`; a failed opening shows in `v`'s toasts.
void renderColorPreview(ui::Ui& ui, const desktopkit::Kit& kit, const frameContext& v, const copyToClipboard& copy,
                        const entry& e, const builtinpreview::RGBColor& c, const previewPalette& p);
void renderQRPreview(ui::Ui& ui, const desktopkit::Kit& kit, const frameContext& v, const copyToClipboard& copy,
                     const openWebLink& open, std::string_view text, const previewPalette& p);
void renderVerificationCode(ui::Ui& ui, const desktopkit::Kit& kit, const frameContext& v,
                            const copyToClipboard& copy, const std::vector<std::string>& terms, const entry& e,
                            const previewPalette& p);

}  // namespace kivo::desktopui

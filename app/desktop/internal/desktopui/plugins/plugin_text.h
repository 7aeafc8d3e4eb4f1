// The plug-in screens' text helpers: a text element in a named type style
// and colour token, and "%s" / "%d" filling of catalogue texts.
//
// Thread-safety: the window's UI thread (styledText); pure otherwise.
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

// A text element in `style` ("body-regular") and the colour token `color`;
// it is Current() afterwards.
ui::Interaction styledText(ui::Ui& ui, const desktopkit::Kit& kit, std::string text, std::string_view style,
                           std::string_view color, const ui::Style& box = {});
// `text` with its first "%s", "%d" or "%g" replaced by `value`.
std::string fillText(std::string text, std::string_view value);

}  // namespace kivo::desktopui

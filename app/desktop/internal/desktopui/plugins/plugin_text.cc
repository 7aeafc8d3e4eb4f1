/*
 * Draws a text element in a given style and colour, and fills the first placeholder of a text.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_text.h"

#include <algorithm>

namespace kivo::desktopui {

ui::Interaction styledText(ui::Ui& ui, const desktopkit::Kit& kit, std::string text, std::string_view style,
                           std::string_view color, const ui::Style& box) {
  ui::Interaction in = kit.rv().Text(ui, std::move(text), style, box);
  ui.Current().text_style.color = kit.Color(color);
  return in;
}

std::string fillText(std::string text, std::string_view value) {
  // npos is the largest size_t, so a missing mark never wins the min: "%d of %s" is filled at 0.
  size_t at = std::string::npos;
  for (std::string_view mark : {"%s", "%d", "%g"}) at = std::min(at, text.find(mark));
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace kivo::desktopui

// The SVG texts of the design system's icons: the five notification status
// icons and the six kit icons, drawn to the shapes the controls expect and
// filled (or, for the chevron, stroked) with the current colour, so the
// painter can tint them.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace kivo::revorir {

const std::vector<std::pair<std::string_view, std::string_view>>& NotificationIconTexts();
const std::vector<std::pair<std::string_view, std::string_view>>& KitIconTexts();

}  // namespace kivo::revorir

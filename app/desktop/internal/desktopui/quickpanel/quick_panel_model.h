// Helpers of the Quick Panel's model that its views and keys share: the
// session's timers, the text measures, the merge separators and the
// suggestion flyout's geometry. The model itself is quickPanelState
// (live_quick.h); its operations live in quick_panel_model.cc (query,
// selection, menu, escape), quick_panel_multi.cc (the multi-selection) and
// quick_panel_suggestions.cc (the suggestion list).
//
// Thread-safety: the panel's UI thread, like the state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live_quick.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

inline constexpr int kQuickGridColumns = 3;
inline constexpr int kQuickSuggestionRows = 5;

// Code points of `s`, and the byte offset of its code point `codePoint`
// (the size when beyond its end).
size_t qpCodePoints(std::string_view s);
size_t qpByteOffset(std::string_view s, size_t codePoint);

// The earliest of the session's deadlines (blur, search, preview, the
// merge's busy display); the view asks for a frame then.
std::optional<runtime::TimePoint> qpNextDeadline(const quickPanelState& p);

// When a loss of the panel window's focus at `lost` dismisses the panel
// whose window was made at `opened`: 100 ms after the loss, never before
// 300 ms after the window was made (a window manager that hands the focus
// around while it maps the window dismisses nothing).
runtime::TimePoint qpBlurDeadline(runtime::TimePoint opened, runtime::TimePoint lost);

// The six merge separators, "nl" first.
const std::vector<qpMergeSeparator>& qpMergeSeparatorTable();
// The chosen separator: the row whose id is `id`, else the first.
const qpMergeSeparator& qpResolveSeparator(std::string_view id);
// The Floating Stack's configured display mode, "cursor" when empty.
std::string qpStackDisplayMode(const quickPanelState& p);

// One suggestion candidate before ranking.
struct qpCandidate {
  qpFilter filter;
  std::string matchDim, matchValue, displayLabel, rawLabel;
};
std::vector<qpCandidate> tagSuggestionCandidates(const quickPanelState& p);
std::vector<qpCandidate> sourceSuggestionCandidates(const quickPanelState& p);

// The first of the five suggestion rows shown around the focused one.
int qpSuggestionWindowFirst(int count, int focused);
// The flyout's size; 0 by 0 when nothing is shown.
std::pair<int, int> suggestionFlyoutSize(quickPanelState& p);
// One line's width at `size` (15 when 0 or less): the view's measure when
// it installed one, else an estimate (wide scripts 1 × size, others 0.6).
float measureSingleLineWidth(const quickPanelState& p, std::string_view text, float size);
// Where, in panel coordinates, the flyout is placed against.
ui::Rect suggestionAnchorBounds(quickPanelState& p, int panelWidth, int flyoutWidth);

}  // namespace kivo::desktopui

/*
 * Computes the satellite's size and the band of the panel it lines up beside. satelliteSize
 * chooses between a fixed size, the multi-select height and a height estimated from the previewed
 * entry, then clamps the height to bounds that follow the window zoom. Text heights come from a
 * character count, not a real layout, so they are approximate. satelliteAnchorBounds is separate
 * and works from the bounds stored in the panel state.
 */
#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopui/quick_panel_model.h"
#include "app/desktop/internal/desktopui/quick_panel_view.h"

namespace kivo::desktopui {

// Counts lines by walking lead bytes: a one-byte character is 0.55 em wide, a longer one a full
// em. It breaks between characters, not words. "中文字" at width 25 and size 10 reaches 20 after two
// characters, so the third starts line two: 2 * 10 * 1.45 = 29. Empty text counts as one line.
float estimateWrappedTextHeight(std::string_view text, float width, float size) {
  width = std::max(1.0f, width);
  int lines = 1;
  float x = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    i += len;
    if (b == '\n') {
      ++lines;
      x = 0;
      continue;
    }
    const float w = size * (len == 1 ? 0.55f : 1.0f);
    // With x at 0 there is no break, so a character wider than the line takes one line and not
    // two.
    if (x + w > width && x > 0) {
      ++lines;
      x = 0;
    }
    x += w;
  }
  return static_cast<float>(lines) * size * 1.45f;
}

// Fills rows greedily with a gap of 4 between chips. At width 100, three chips of 46 take two
// rows: 46 + 4 + 46 = 96 fits, the third would need 146.
int measureSeparatorChipRows(const quickPanelState& p, float width, float scale) {
  int lines = 1;
  float x = 0;
  for (const auto& sep : qpMergeSeparatorTable()) {
    const float w = 16 + measureSingleLineWidth(p, p.tr(sep.label), 11 * scale);
    if (x > 0 && x + 4 + w > width) {
      ++lines;
      x = w;
    } else {
      x += (x > 0 ? 4 : 0) + w;
    }
  }
  return lines;
}

// Adds up the parts of the multi-select layout. At scale 1 with nothing chosen and one row of
// footer actions it is 172 + 40 + 70 = 282, before clamping.
int multiSatelliteHeight(const quickPanelState& p, float width, int minHeight, int maxHeight, float scale) {
  const auto chosen = p.multiSelectedEntries();
  const float d = static_cast<float>(chosen.size());
  const int g = multiFooterActionRows(p, static_cast<int>(chosen.size()), std::max(1.0f, width - 24), scale);
  const float footer = 16 + std::max(20.0f, 18 * scale) + 6 + 28 + 34 * static_cast<float>(std::max(g - 1, 0));
  const float head = 2 + std::max(38.0f, 18 + 20 * scale);
  double h;
  if (chosen.empty()) {
    h = 172 + head + footer;
  } else {
    const float list = 20 + d * std::max(32.0f, 12 + 20 * scale) + 4 * std::max(d - 1, 0.0f);
    const int r = measureSeparatorChipRows(p, std::max(1.0f, width - 30), scale);
    const float chips = static_cast<float>(r) * std::max(24.0f, 24 * scale) +
                        4 * static_cast<float>(std::max(r - 1, 0));
    const float textWidth = std::max(1.0f, width - 52);
    const auto [allowed, reason] = p.mergeEligibility();
    float t;
    if (allowed) {
      // At scale 1 the preview is capped at 4 * 17.4 = 69.6. A reason why merging is refused may
      // grow up to maxHeight.
      const float cap = 4 * std::max(17.0f, 1.45f * 12 * scale);
      // Only the first four lines show: a long merge stops being measured early.
      const std::string preview = p.mergedPreviewText();
      const std::string_view head4 = std::string_view(preview).substr(0, std::min<size_t>(preview.size(), 4096));
      t = std::min(cap, estimateWrappedTextHeight(head4, textWidth, 12 * scale));
    } else {
      t = std::min(static_cast<float>(maxHeight), estimateWrappedTextHeight(p.tr(reason), textWidth, 12 * scale));
    }
    h = list + head + 18 + footer + t + chips + 23 + std::max(18.0f, 18 * scale) + 7 + 7;
  }
  return std::clamp(static_cast<int>(std::ceil(h)), minHeight, maxHeight);
}

// The window zoom counts in tenths and scales the width and the bounds: at 5, 600 wide and at most
// 720 high. The text zoom changes the text estimates alone.
std::pair<int, int> satelliteSize(const quickPanelState& p) {
  const float s = 1.0f + static_cast<float>(p.windowZoom) / 10.0f;
  const float z = 1.0f + static_cast<float>(p.textZoom) / 10.0f;
  const int m = std::max(1, static_cast<int>(std::ceil(104 * s)));
  const int M = std::max(m, static_cast<int>(std::ceil(480 * s)));
  const int W = std::max(1, static_cast<int>(std::lround(400 * s)));
  auto clampH = [&](double h) { return std::clamp(static_cast<int>(std::ceil(h)), m, M); };
  // A popup that is mapped anew for every change of size would blink at
  // each new preview: it keeps one size.
  if (p.menu.empty() && p.stableSatellite) return {W, p.inMultiSelect() ? M : clampH(std::lround(366 * s))};
  if (p.menu.empty() && p.inMultiSelect()) return {W, multiSatelliteHeight(p, static_cast<float>(W), m, M, z)};
  const qpEntry* e = p.previewEntry();
  if (!e) return {W, clampH(std::lround(240 * s))};
  if (p.quickHasImagePreview(*e)) return {W, clampH(std::lround(310 * s))};
  // The text is narrower than the window by 34, so 366 at zoom 0.
  const float T = std::max(1.0f, static_cast<float>(W) - 34);
  float header;
  if (!e->sourceAppName.empty()) {
    header = 12 +
             std::max(16.0f, estimateWrappedTextHeight(
                                 e->sourceAppName + " · " + p.tr(e->kind) + " · " + e->age + " · " + e->source,
                                 std::max(1.0f, T - 22), 11.5f * z)) +
             8;
  } else {
    header = 12 + estimateWrappedTextHeight(p.tr(e->kind) + " · " + e->age + p.tr(" · 来自 ") + e->source, T, 11 * z) +
             8;
  }
  // The body as the satellite shows it: cut, and no taller than the bound.
  const std::string text = qpPreviewCut(e->text, kQuickPreviewBytes, kQuickPreviewLines);
  float body = 0;
  if (e->kind == kQuickFiles) {
    size_t start = 0;
    bool firstLine = true;
    // Each line is a row of at least 24 with gaps of 8: three short paths give 24 + 8 + 24 + 8 +
    // 24 = 88. Past the maximum the clamp decides, so the loop can stop.
    while (start <= text.size() && body < static_cast<float>(M)) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      body += (firstLine ? 0 : 8) +
              std::max(24.0f, estimateWrappedTextHeight(std::string_view(text).substr(start, end - start),
                                                        std::max(1.0f, T - 32), 13 * z));
      firstLine = false;
      start = end + 1;
    }
  } else {
    // Past the bound the rest does not matter: a long text stops early.
    const std::string_view head = std::string_view(text).substr(0, std::min<size_t>(text.size(), 16 * 1024));
    body = estimateWrappedTextHeight(head, T, (e->kind == kQuickCode ? 12 : 14) * z);
  }
  return {W, clampH(header + 2 + 20 + body)};
}

// Returns a band across the full width of the panel. A row partly outside the list is moved inside
// it: with a list from 48 to 332, a row 44 high at 320 gives a band at 288.
ui::Rect satelliteAnchorBounds(const quickPanelState& p, int width, int height) {
  const int h0 = std::max(1, height);
  const float w = static_cast<float>(width);
  if (p.stableSatellite || (p.menu.empty() && p.inMultiSelect())) return {0, 0, w, static_cast<float>(h0)};
  float a = 30, y = 54;  // where the first row lies below the search row
  if (p.anchor.h > 0) {
    a = p.anchor.h;
    y = p.anchor.y;
  }
  if (const float v = p.listViewport.h; v > 0) {
    a = std::min(a, v);
    y = std::max(p.listViewport.y, std::min(y, p.listViewport.y + v - a));
  }
  // The band is at least 1 high and no taller than the panel, and its top is kept so that the
  // whole band fits.
  const int band = std::max(1, std::min(static_cast<int>(std::lround(a)), h0));
  const int top = std::max(0, std::min(static_cast<int>(std::lround(y)), std::max(0, height - band)));
  return {0, static_cast<float>(top), w, static_cast<float>(band)};
}

}  // namespace kivo::desktopui

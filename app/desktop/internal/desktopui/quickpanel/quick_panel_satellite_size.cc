#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "internal/desktopkeys/desktopkeys.h"

namespace kivo::desktopui {

namespace {

float zoomScale(int step) { return 1.0f + static_cast<float>(step) / 10.0f; }

// The code point at `i` (a broken sequence counts as its first byte);
// `i` moves past it.
char32_t nextRune(std::string_view s, size_t& i) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t c = b & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// A character a whole em wide: Han, Hiragana, Katakana or Hangul from
// U+1100 upwards, the CJK symbols and punctuation, the full-width forms.
bool wideRune(char32_t c) {
  if (c < 0x1100) return false;
  return c <= 0x11FF ||                   // Hangul Jamo
         (c >= 0x2E80 && c <= 0x2FDF) ||  // Han radicals
         (c >= 0x3000 && c <= 0x303F) ||  // CJK symbols and punctuation
         (c >= 0x3040 && c <= 0x30FF) ||  // Hiragana, Katakana
         (c >= 0x3130 && c <= 0x318F) ||  // Hangul compatibility Jamo
         (c >= 0x31F0 && c <= 0x31FF) ||  // Katakana phonetic extensions
         (c >= 0x3400 && c <= 0x4DBF) ||  // Han extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||  // Han
         (c >= 0xA960 && c <= 0xA97F) ||  // Hangul Jamo extended A
         (c >= 0xAC00 && c <= 0xD7FF) ||  // Hangul syllables, Jamo extended B
         (c >= 0xF900 && c <= 0xFAFF) ||  // Han compatibility
         (c >= 0xFF00 && c <= 0xFFEF) ||  // half- and full-width forms
         (c >= 0x1B000 && c <= 0x1B16F) ||  // kana supplement and extension
         (c >= 0x20000 && c <= 0x3FFFF);    // Han extensions B and beyond
}

// Too long to lay out for a size: more than 12000 code points, or 80 line
// feeds or more. Stops counting as soon as it knows.
bool tooLongToMeasure(std::string_view text) {
  if (text.size() <= 80) return std::count(text.begin(), text.end(), '\n') >= 80;
  size_t runes = 0;
  int feeds = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80 && ++runes > 12000) return true;
    if (c == '\n' && ++feeds >= 80) return true;
  }
  return false;
}

}  // namespace

float estimateWrappedTextHeight(std::string_view text, float width, float size) {
  const double em = size <= 0 ? 14.0 : size;
  const double w = width <= 0 ? 1.0 : width;
  double lines = 0;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.empty()) {
      lines += 1;
    } else {
      // Counted apart and multiplied once: a line exactly as wide as the
      // width stays one line.
      double wide = 0, narrow = 0;
      for (size_t i = 0; i < line.size();) (wideRune(nextRune(line, i)) ? wide : narrow) += 1;
      lines += std::max(1.0, std::ceil((wide * em + narrow * 0.6 * em) / w));
    }
    if (end >= text.size()) break;
    start = end + 1;
  }
  return static_cast<float>(em * std::max(1.0, lines) * 1.45);
}

float measureTextHeight(const quickPanelState& p, std::string_view text, std::string_view font, int weight,
                        float width, float size, float limit) {
  if (text.empty()) return 0;
  if (tooLongToMeasure(text)) return limit;
  if (p.measureText) {
    if (const float h = p.measureText(text, font, weight, width, size).height; h > 0) return h;
  }
  return estimateWrappedTextHeight(text, width, size);
}

int measureSeparatorChipRows(const quickPanelState& p, float width, float scale) {
  int lines = 1;
  float x = 0;
  // The chosen chip's label is drawn bold, and the layout rounds every
  // label up to a whole pixel: measured lighter or unrounded, a row that
  // wraps was counted as one, and the queue above it lost the room of the
  // second line.
  const std::string& chosen = qpResolveSeparator(p.mergeSepID).id;
  for (const auto& sep : qpMergeSeparatorTable()) {
    const std::string label = p.tr(sep.label);
    float text = 0;
    if (p.measureText) text = p.measureText(label, "", sep.id == chosen ? 600 : 0, 0, 11 * scale).width;
    if (text <= 0) text = measureSingleLineWidth(p, label, 11 * scale);
    const float w = 16 + std::ceil(text);
    if (x > 0 && x + 4 + w > width) {
      ++lines;
      x = w;
    } else {
      x += (x > 0 ? 4 : 0) + w;
    }
  }
  return lines;
}

int multiSatelliteHeight(const quickPanelState& p, float width, int minHeight, int maxHeight, float scale) {
  const auto chosen = p.multiSelectedEntries();
  const float d = static_cast<float>(chosen.size());
  const int g = multiFooterActionRows(p, static_cast<int>(chosen.size()), std::max(1.0f, width - 24), scale);
  float footer = 16 + std::max(20.0f, 18 * scale) + 6 + 28 + 34 * static_cast<float>(std::max(g - 1, 0));
  // The count on a line of its own above the buttons, and the gap below it.
  const std::string hint = desktopkeys::shortcutHint({}, "quickPanel.actions");
  if (multiFooterTopLines(p, static_cast<int>(chosen.size()), std::max(1.0f, width - 24), scale, hint) > 1) {
    const std::string count = p.tr("已选 %d 项（按勾选顺序）");
    footer += std::ceil(measureTextHeight(p, count, "", 600, 100000, 11.5f * scale, static_cast<float>(maxHeight))) + 6;
  }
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
      // Only the first four lines show.
      const float cap = 4 * std::max(17.0f, 1.45f * 12 * scale);
      t = std::min(cap, measureTextHeight(p, p.mergedPreviewText(), "", 0, textWidth, 12 * scale, cap));
    } else {
      t = measureTextHeight(p, p.tr(reason), "", 0, textWidth, 12 * scale, static_cast<float>(maxHeight));
    }
    h = list + head + 18 + footer + t + chips + 23 + std::max(18.0f, 18 * scale) + 7 + 7;
  }
  return std::clamp(static_cast<int>(std::ceil(h)), minHeight, maxHeight);
}

qpSatelliteSizeKey satelliteSizeKey(const quickPanelState& p) {
  qpSatelliteSizeKey k;
  k.windowZoom = p.windowZoom;
  k.textZoom = p.textZoom;
  if (p.live && p.live->view) k.language = p.live->view->language();
  k.stableSatellite = p.stableSatellite;
  k.menu = p.menu;
  if (!p.menu.empty()) k.actionRows = static_cast<int>(p.actions().size());
  if (p.menu.empty() && p.inMultiSelect()) {
    k.multi = true;
    k.multiCount = static_cast<int>(p.multiSelectedEntries().size());
    if (k.multiCount > 0) {
      auto [allowed, reason] = p.mergeEligibility();
      k.multiCanMerge = allowed;
      if (allowed) k.multiPreview = p.mergedPreviewText();
      else k.multiReason = std::move(reason);
    }
    return k;
  }
  if (const qpEntry* e = p.previewEntry()) {
    k.entryID = e->id;
    k.entryKind = e->kind;
    k.entryAge = e->age;
    k.entrySrc = e->source;
    k.entryAppName = e->sourceAppName;
    k.entryTitle = e->title;
    k.entryText = e->text;
    k.entryHasAppIcon = e->sourceAppIcon != nullptr;
    k.hasImage = p.quickHasImagePreview(*e);
  }
  return k;
}

std::pair<int, int> computeSatelliteSize(const quickPanelState& p, int minHeight, int maxHeight, float scale) {
  const float z = zoomScale(p.textZoom);
  const float M = static_cast<float>(maxHeight);
  auto fit = [&](double h) { return std::clamp(static_cast<int>(std::ceil(h)), minHeight, maxHeight); };
  auto h = [&](std::string_view text, float width, float size, std::string_view font = "", int weight = 0) {
    return measureTextHeight(p, text, font, weight, width, size, M);
  };
  if (!p.menu.empty()) {
    // The menu's layout: the heading's padding, the rows of 30 two apart
    // inside a padding of 6, the hint's padding, and the outline.
    const int W = std::max(1, static_cast<int>(std::lround(380 * scale)));
    const float T = std::max(1.0f, static_cast<float>(W) - 26);
    const float n = static_cast<float>(p.actions().size());
    return {W, fit(24.0 + h(p.tr("操作"), T, 11 * z) + 2 + (30 * n + 2 * std::max(n - 1, 0.0f) + 12) + 20 +
                   h(p.tr("↑↓ 选择 · ⏎ 执行 · esc 返回"), T, 11 * z))};
  }
  const int W = std::max(1, static_cast<int>(std::lround(400 * scale)));
  if (p.inMultiSelect()) return {W, multiSatelliteHeight(p, static_cast<float>(W), minHeight, maxHeight, z)};
  const qpEntry* e = p.previewEntry();
  if (!e) return {W, fit(std::lround(240 * scale))};
  if (p.quickHasImagePreview(*e)) return {W, fit(std::lround(310 * scale))};
  const float T = std::max(1.0f, static_cast<float>(W) - 34);
  float header;
  if (!e->sourceAppName.empty()) {
    header = 12 +
             std::max(16.0f, h(e->sourceAppName + " · " + p.tr(e->kind) + " · " + e->age + " · " + e->source,
                               std::max(1.0f, T - 22), 11.5f * z, "", 600)) +
             8;
  } else {
    header = 12 + h(p.tr(e->kind) + " · " + e->age + p.tr(" · 来自 ") + e->source, T, 11 * z) + 8;
  }
  float body = 0;
  if (e->kind == kQuickFiles) {
    // A row a line, each at least as tall as its icon; past the bound the
    // rest does not matter.
    const std::string_view text = e->text;
    size_t start = 0;
    for (bool first = true; start <= text.size() && body < M; first = false) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      body += (first ? 0 : 8) + std::max(24.0f, h(text.substr(start, end - start), std::max(1.0f, T - 32), 13 * z));
      start = end + 1;
    }
  } else if (e->kind == kQuickCode) {
    body = h(e->text, T, 12 * z, "monospace");
  } else {
    body = h(e->text, T, 14 * z);
  }
  return {W, fit(header + 2 + 20 + body)};
}

std::pair<int, int> satelliteSize(quickPanelState& p) {
  const float s = zoomScale(p.windowZoom);
  const int m = std::max(1, static_cast<int>(std::ceil(104 * s)));
  const int M = std::max(m, static_cast<int>(std::ceil(480 * s)));
  // A popup that is mapped anew for every change of size would blink at
  // each new preview: it keeps one size.
  if (p.menu.empty() && p.stableSatellite) {
    const int W = std::max(1, static_cast<int>(std::lround(400 * s)));
    return {W, p.inMultiSelect() ? M : std::clamp(static_cast<int>(std::lround(366 * s)), m, M)};
  }
  qpSatelliteSizeKey key = satelliteSizeKey(p);
  if (!p.measureText) {
    // Between frames: what a frame measured for the same content, else an
    // estimate (kept out of the cache).
    if (p.satelliteMeasuredOK && key == p.satelliteMeasuredKey) return {p.satelliteMeasuredW, p.satelliteMeasuredH};
    return computeSatelliteSize(p, m, M, s);
  }
  const auto size = computeSatelliteSize(p, m, M, s);
  p.satelliteMeasuredKey = std::move(key);
  p.satelliteMeasuredW = size.first;
  p.satelliteMeasuredH = size.second;
  p.satelliteMeasuredOK = true;
  return size;
}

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
  const int band = std::max(1, std::min(static_cast<int>(std::lround(a)), h0));
  const int top = std::max(0, std::min(static_cast<int>(std::lround(y)), std::max(0, height - band)));
  return {0, static_cast<float>(top), w, static_cast<float>(band)};
}

}  // namespace kivo::desktopui

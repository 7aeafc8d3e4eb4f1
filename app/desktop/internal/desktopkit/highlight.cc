/*
 * Marks search terms in a text and draws an animated hairline and a shimmering box. Text is cut to
 * what its line limit can show, flattened if single-line, decoded, lower-cased and scanned; the
 * resulting runs become coloured spans. The element keeps its last runs, so a frame with the same
 * text and terms skips the scan. Both animations take their phase from the frame clock and ask for
 * another frame while they move.
 */
#include "app/desktop/internal/desktopkit/highlight.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "app/desktop/internal/desktopkit/shell_internal.h"
#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/revorir/kit.h"
#include "app/desktop/revorir/tokens.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopkit {
namespace {

// Tallies decoded code points of texts and terms alike. Relaxed order is enough because no other
// data is published through it.
std::atomic<uint64_t> g_scanned{0};

// Code points of s; each ill-formed byte is one U+FFFD.
std::vector<char32_t> Decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // ASCII, most of most texts, is its own code point.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = textutil::DecodeCodePoint(s, i, cp);
    if (n == 0) {
      cp = textutil::kReplacementChar;
      n = 1;
    }
    out.push_back(cp);
    i += n;
  }
  g_scanned.fetch_add(out.size(), std::memory_order_relaxed);
  return out;
}

// The simple (one for one) lower-case mapping; full case folding would
// change lengths and break the position mapping back onto the text.
void LowerInPlace(std::vector<char32_t>& cps) {
  for (char32_t& c : cps) {
    // ICU's mapping of ASCII, without a call per letter.
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else {
      c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    }
  }
}

// What HighlightedText keeps on its element between frames.
struct HighlightCache {
  // Needed because a fresh cache already equals an empty text with no terms, yet holds no runs.
  bool valid = false;
  std::string source;  // the shown (cut, flattened) text
  std::vector<std::string> terms;
  HighlightRuns runs;
};

}  // namespace

// Marks every match on the lower-cased copy, then cuts the original code points wherever the mark
// flips. Overlapping and touching matches merge: "ana" in "Banana" matches at 1 and 3, giving "B"
// unmarked and "anana" marked.
HighlightRuns highlightRuns(std::string_view text, const std::vector<std::string>& terms) {
  HighlightRuns out;
  std::vector<char32_t> cps;
  std::vector<char32_t> lower;
  std::vector<bool> marked;
  bool any = false;
  for (const std::string& term : terms) {
    if (term.empty()) continue;
    // Decodes the text once, at the first non-empty term; a search without terms costs no scan. An
    // empty text stays undecoded, so n is 0 below and each term is skipped.
    if (cps.empty() && !text.empty() && marked.empty()) {
      cps = Decode(text);
      lower = cps;
      LowerInPlace(lower);
      marked.assign(cps.size(), false);
    }
    std::vector<char32_t> t = Decode(term);
    LowerInPlace(t);
    const size_t n = lower.size(), m = t.size();
    // Also guards t[0] below, and the d + m bound keeps the comparison inside the text.
    if (m == 0 || m > n) continue;
    for (size_t d = 0; d + m <= n; ++d) {
      if (lower[d] != t[0]) continue;
      if (std::equal(t.begin(), t.end(), lower.begin() + static_cast<std::ptrdiff_t>(d))) {
        std::fill(marked.begin() + static_cast<std::ptrdiff_t>(d),
                  marked.begin() + static_cast<std::ptrdiff_t>(d + m), true);
        any = true;
      }
    }
  }
  // Without a match the bytes pass through unchanged as one unmarked run, even for an empty text.
  // Past this point marked has at least one entry, which marked[0] relies on.
  if (!any) {
    out.runs.emplace_back(text);
    out.marks.push_back(false);
    return out;
  }
  std::string run;
  bool mark = marked[0];
  for (size_t i = 0; i < cps.size(); ++i) {
    if (marked[i] != mark) {
      out.runs.push_back(std::move(run));
      out.marks.push_back(mark);
      run.clear();
      mark = marked[i];
    }
    if (cps[i] < 0x80) {
      run.push_back(static_cast<char>(cps[i]));
    } else {
      textutil::AppendCodePoint(run, cps[i]);
    }
  }
  out.runs.push_back(std::move(run));
  out.marks.push_back(mark);
  return out;
}

// Writes the digits backwards from the end of the buffer. The do loop makes 0 come out as "0", and
// the largest 64-bit value has 20 digits, so 24 bytes suffice.
std::string itoaPos(uint64_t n) {
  char buf[24];
  size_t i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  return std::string(buf + i, sizeof buf - i);
}

// Text that is nothing but white space keeps its flattened form instead of becoming empty.
std::string SingleLineText(std::string_view text) {
  std::string flat = flattenLineBreaks(text);
  std::string_view trimmed = textutil::TrimSpace(flat);
  if (trimmed.empty()) return flat;
  return std::string(trimmed);
}

// Cuts by code points without splitting one. The result is a view into text, so it is valid only
// as long as the caller's bytes are.
std::string_view ShownPrefix(std::string_view text, size_t max_code_points) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < max_code_points; ++count) {
    size_t ascii_end = textutil::AsciiRunEnd(text, i);
    if (ascii_end > i) {
      size_t take = std::min(ascii_end - i, max_code_points - count);
      i += take;
      // The loop's own ++count adds the last one. For "abcd" with a limit of 3, take is 3, count
      // goes to 2 and then 3, and "abc" is returned.
      count += take - 1;
      continue;
    }
    char32_t cp = 0;
    size_t n = textutil::DecodeCodePoint(text, i, cp);
    // An ill-formed byte counts as one code point, as in Decode.
    i += n == 0 ? 1 : n;
  }
  return text.substr(0, i);
}

uint64_t HighlightScannedCodePoints() { return g_scanned.load(std::memory_order_relaxed); }

// Multiplies the colour's own alpha rather than replacing it, so an already translucent colour
// gets fainter still.
ui::Color scaleAlpha(ui::Color c, double k) {
  c.a = revorir::AlphaOf(static_cast<float>(c.a / 255.0 * k));
  return c;
}

// The active state is tested first, so its colours ignore the theme's dark flag.
SearchHighlight SearchHighlightColors(const Kit& kit, bool active) {
  ui::Color accent = kit.Color("accent-500");
  if (active) return {scaleAlpha(accent, 0.32), ui::Color::Rgba(0xBF, 0xDB, 0xFE)};
  if (kit.Dark) return {scaleAlpha(accent, 0.24), accent};
  return {scaleAlpha(accent, 0.18), kit.Color("accent-600")};
}

ui::Interaction HighlightedText(const Kit& kit, ui::Ui& ui, std::string_view text,
                                const std::vector<std::string>& terms, const HighlightedTextProps& props,
                                const ui::Style& box) {
  // What can show: one line, or the line limit; an unlimited text shows
  // all of it.
  size_t lines = props.SingleLine ? 1 : (props.MaxLines > 0 ? static_cast<size_t>(props.MaxLines) : 0);
  std::string_view shown = lines > 0 ? ShownPrefix(text, lines * kHighlightShownPerLine) : text;

  ui::TextStyle ts;
  revorir::dressType(ts, "body-regular");
  ui::Color zero;
  // A default-constructed colour stands for "not set", so that exact value cannot be requested.
  ts.color = props.Color == zero ? kit.Color("text-primary") : props.Color;
  if (props.Size > 0) ts.size = props.Size;
  if (props.Weight > 0) ts.weight = props.Weight;
  if (props.Mono) ts.family = "monospace";
  if (props.SingleLine) {
    ts.single_line = true;
    ts.fits_room = props.FitsRoom;
  } else if (props.MaxLines > 0) {
    ts.max_lines = props.MaxLines;
  }

  // The text element is created empty because the cache lives on it; its text or spans are filled
  // in below, once the runs are known.
  ui::Interaction in = ui.Text(std::string(), ts, box);
  ui::Element& e = ui.Current();
  auto& cache = ui.State<HighlightCache>("desktopkit.highlight");
  // The flattening runs on the shown prefix only; compare before copying.
  std::string source = props.SingleLine ? SingleLineText(shown) : std::string(shown);
  // Colours are left out of the comparison: they are applied anew each frame, so a change of theme
  // or active state needs no rescan.
  if (!cache.valid || cache.source != source || cache.terms != terms) {
    cache.runs = highlightRuns(source, terms);
    cache.source = std::move(source);
    cache.terms = terms;
    cache.valid = true;
  }
  const HighlightRuns& r = cache.runs;
  // Plain text needs no spans. A single marked run, where the whole text matches, still goes on to
  // get its highlight.
  if (r.runs.size() == 1 && !r.marks[0]) {
    e.text = r.runs[0];
    return in;
  }
  SearchHighlight hl = SearchHighlightColors(kit, props.Active);
  e.spans.reserve(r.runs.size());
  for (size_t i = 0; i < r.runs.size(); ++i) {
    ui::Span s;
    s.text = r.runs[i];
    s.color = r.marks[i] ? hl.text : ts.color;
    if (r.marks[i]) {
      s.background = hl.background;
      s.radius = 3;
      s.pad_x = 1.5f;
    }
    e.spans.push_back(std::move(s));
  }
  return in;
}

void TopHairlineProgress(const Kit& kit, ui::Ui& ui, bool active) {
  ui::Style s;
  s.absolute = true;
  s.left = 0;
  s.right = 0;
  s.bottom = 0;
  s.height = 2;
  s.clip = true;
  s.z = 10;
  ui.Open(ui::Kind::Box, s);
  ui::Element& e = ui.Current();
  e.role = "presentation";
  // The box is opened even when inactive, so the fade-out can run. Once v falls to 0.01 nothing is
  // drawn and no further frame is requested here.
  double v = ui.Animate("hairline-a", active ? 1 : 0, 160, kEaseOutCubicCurve, true);
  if (v > 0.01) {
    ui::Color accent = kit.Color("accent-500");
    bool still = ui.reduced_motion();
    // The phase comes from the absolute frame time, so every hairline on
    // screen moves in step.
    double t_ns = std::fmod(ui.time_ms() * 1e6, 1.05e9);
    double t = t_ns / 1.05e9;
    double eased = kEaseHairline.At(t);
    // Opacity sits above the five digits of the phase, so the two cannot mix: v 0.5 and t 0.2 give
    // 50019999. Reduced motion drops the phase.
    e.paint_key = static_cast<uint64_t>(v * 1000) * 100000 + (still ? 0 : static_cast<uint64_t>(t * 99999));
    e.draw = [accent, v, still, eased](ui::Painter& p, const ui::Rect& r) {
      if (r.w <= 0 || r.h <= 0) return;
      if (still) {
        p.FillRect(r, ui::Corners::All(1), scaleAlpha(accent, 0.55 * v));
        return;
      }
      float b = 0.42f * r.w;
      // The band starts wholly left of the box and ends just past its right edge, so the jump at
      // the wrap is clipped away. With r.x 0 and width 100 it travels from -42 to 100.
      float bx = r.x - b + (r.w + b) * static_cast<float>(eased);
      p.Save();
      p.Clip(r, {});
      ui::Gradient g;
      g.angle = 90;
      g.from = scaleAlpha(accent, 0);
      g.to = scaleAlpha(accent, 0.92 * v);
      // A band bright in its middle: two halves meeting at 0.45 to 0.65.
      ui::Rect left{bx, r.y, b * 0.45f, r.h};
      ui::Rect mid{bx + b * 0.45f, r.y, b * 0.2f, r.h};
      ui::Rect right{bx + b * 0.65f, r.y, b * 0.35f, r.h};
      p.FillGradient(left, ui::Corners{r.h / 2, 0, 0, r.h / 2}, g);
      p.FillRect(mid, {}, g.to);
      ui::Gradient back = g;
      back.angle = 270;
      p.FillGradient(right, ui::Corners{0, r.h / 2, r.h / 2, 0}, back);
      p.Restore();
    };
    if (!still) ui.RequestFrameAfter(0);
  }
  ui.Close();
}

// Overrides the radius and clip of the caller's style, and closes the box before returning, so it
// takes no children from the caller.
ui::Interaction ShimmerBox(const Kit& kit, ui::Ui& ui, float radius, ui::Style box) {
  box.radius = ui::Corners::All(radius);
  box.clip = true;
  ui::Interaction in = ui.Open(ui::Kind::Box, box);
  ui::Element& e = ui.Current();
  e.role = "presentation";
  ui::Color base = kit.Dark ? ui::Color::Rgba(255, 255, 255, 0x0E) : kit.Color("background-tertiary-default");
  ui::Color band =
      kit.Dark ? ui::Color::Rgba(255, 255, 255, 0x1D) : scaleAlpha(kit.Color("background-primary-default"), 0.72);
  bool still = ui.reduced_motion();
  double t = std::fmod(ui.time_ms() * 1e6, 1.35e9) / 1.35e9;
  // Still boxes use 1 and moving ones start at 2, so switching reduced motion changes the key.
  e.paint_key = still ? 1 : 2 + static_cast<uint64_t>(t * 1e6);
  e.draw = [base, band, still, t, radius](ui::Painter& p, const ui::Rect& r) {
    if (r.w <= 0 || r.h <= 0) return;
    p.FillRect(r, ui::Corners::All(radius), base);
    if (still) return;
    float b = 0.65f * r.w;
    // Linear travel, without easing. With r.x 0 and width 200 the band is 130 wide; at t 0.5 it
    // starts at 35 and is centred on 100.
    float bx = r.x - b + (r.w + b) * static_cast<float>(t);
    p.Save();
    p.Clip(r, ui::Corners::All(radius));
    ui::Gradient g;
    g.angle = 90;
    g.from = scaleAlpha(band, 0);
    g.to = band;
    g.end = 1;
    p.FillGradient({bx, r.y, b / 2, r.h}, {}, g);
    ui::Gradient back = g;
    back.angle = 270;
    p.FillGradient({bx + b / 2, r.y, b / 2, r.h}, {}, back);
    p.Restore();
  };
  // Keeps the animation running for as long as the box is built each frame; with reduced motion it
  // requests nothing.
  if (!still) ui.RequestFrameAfter(0);
  ui.Close();
  return in;
}

}  // namespace kivo::desktopkit

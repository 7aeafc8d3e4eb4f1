/*
 * Supplies the pill's colours, its icons and an estimate of how wide it must be. An icon name is
 * first reduced to a known table name, which then finds a drawing parsed from the SVG texts below.
 * Widths come from the texts and state in a PillState, by fixed pixel amounts per character,
 * without measuring a font. The table of parsed icons is the only state kept between calls; it is
 * built on first use, so callers need no set-up and no order of calls.
 */
#include "app/desktop/internal/cue/look.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "app/desktop/internal/ui/painter.h"

namespace kivo::cue {
namespace {

// Takes the colour as 0xRRGGBBAA, alpha in the lowest byte; each cast keeps just the low eight
// bits after the shift. So 0x1E1E23E0 gives red 0x1E, green 0x1E, blue 0x23 and alpha 0xE0. An
// opaque colour has to end in FF.
constexpr ui::Color hex(uint32_t rgba) {
  return ui::Color::Rgba(static_cast<uint8_t>(rgba >> 24), static_cast<uint8_t>(rgba >> 16),
                         static_cast<uint8_t>(rgba >> 8), static_cast<uint8_t>(rgba));
}

// Outline drawings on a 24 x 24 box, stroked in the tint colour with round
// caps and joins.
#define KIVO_CUE_ICON(width, body)                                                                        \
  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" " \
  "stroke=\"#000\" stroke-width=\"" width "\" stroke-linecap=\"round\" stroke-linejoin=\"round\">" body "</svg>"

constexpr std::string_view kLink = KIVO_CUE_ICON(
    "2", "<path d=\"M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6\"/><path d=\"M15 3h6v6\"/>"
         "<path d=\"M10 14 21 3\"/>");

// Both views point at string literals, which live as long as the program; parsedIcons relies on
// that when it uses `name` as a map key without copying it.
struct IconText {
  std::string_view name, svg;
};
constexpr IconText kIcons[] = {
    {"link", kLink},
    {"external-link", kLink},
    {"globe", KIVO_CUE_ICON("2", "<circle cx=\"12\" cy=\"12\" r=\"10\"/><path d=\"M2 12h20\"/>"
                                 "<ellipse cx=\"12\" cy=\"12\" rx=\"4\" ry=\"10\"/>")},
    {"app-window", KIVO_CUE_ICON("2", "<rect x=\"2\" y=\"4\" width=\"20\" height=\"16\" rx=\"2\"/>"
                                      "<path d=\"M2 9h20\"/><path d=\"M6 6.5h.01\"/><path d=\"M9 6.5h.01\"/>")},
    {"folder", KIVO_CUE_ICON("2", "<path d=\"M20 20a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-7.9a2 2 0 0 1-1.69-.9L9.6 "
                                  "3.9A2 2 0 0 0 7.93 3H4a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2Z\"/>")},
    {"file", KIVO_CUE_ICON("2", "<path d=\"M15 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V7Z\"/>"
                                "<path d=\"M14 2v4a2 2 0 0 0 2 2h4\"/>")},
    {"mail", KIVO_CUE_ICON("2", "<rect x=\"2\" y=\"4\" width=\"20\" height=\"16\" rx=\"2\"/>"
                                "<path d=\"m22 7-10 6L2 7\"/>")},
    {"share", KIVO_CUE_ICON("2", "<path d=\"M4 12v8a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-8\"/>"
                                 "<path d=\"m16 6-4-4-4 4\"/><path d=\"M12 2v13\"/>")},
    {"qr", KIVO_CUE_ICON("2", "<rect x=\"3\" y=\"3\" width=\"5\" height=\"5\" rx=\"1\"/>"
                              "<rect x=\"16\" y=\"3\" width=\"5\" height=\"5\" rx=\"1\"/>"
                              "<rect x=\"3\" y=\"16\" width=\"5\" height=\"5\" rx=\"1\"/>"
                              "<path d=\"M21 16h-3a2 2 0 0 0-2 2v3\"/><path d=\"M21 21v.01\"/>"
                              "<path d=\"M12 7v3a2 2 0 0 1-2 2H7\"/><path d=\"M3 12h.01\"/><path d=\"M12 3h.01\"/>"
                              "<path d=\"M12 16v.01\"/><path d=\"M16 12h1\"/><path d=\"M21 12v.01\"/>"
                              "<path d=\"M12 21v-1\"/>")},
    {"text", KIVO_CUE_ICON("2", "<path d=\"M4 7V4h16v3\"/><path d=\"M9 20h6\"/><path d=\"M12 4v16\"/>")},
    {"code", KIVO_CUE_ICON("2", "<path d=\"m16 18 6-6-6-6\"/><path d=\"m8 6-6 6 6 6\"/>")},
    {"copy", KIVO_CUE_ICON("2", "<rect x=\"8\" y=\"8\" width=\"14\" height=\"14\" rx=\"2\"/>"
                                "<path d=\"M4 16c-1.1 0-2-.9-2-2V4c0-1.1.9-2 2-2h10c1.1 0 2 .9 2 2\"/>")},
    {"close", KIVO_CUE_ICON("2.2", "<path d=\"M18 6 6 18\"/><path d=\"m6 6 12 12\"/>")},
    {"download", KIVO_CUE_ICON("2.1", "<path d=\"M12 3v12\"/><path d=\"m7 10 5 5 5-5\"/><path d=\"M5 21h14\"/>")},
    {"check", KIVO_CUE_ICON("2.4", "<path d=\"M20 6 9 17l-5-5\"/>")},
    {"alert", KIVO_CUE_ICON("2.1", "<circle cx=\"12\" cy=\"12\" r=\"10\"/><path d=\"M12 8v4\"/>"
                                   "<path d=\"M12 16h.01\"/>")},
};
// Compares the counts only. The names in the two tables must be kept equal by hand, because
// actionIconName chooses from kIconNames while the drawings are found by the names in kIcons.
static_assert(std::size(kIcons) == std::size(kIconNames));

#undef KIVO_CUE_ICON

// Parses the whole table on the first call. Initialisation of a function-local static runs once
// even when threads race to it, and the map is only read afterwards, so lookups need no lock. The
// map is never deleted, so it stays usable while other static objects are destroyed at exit.
const std::map<std::string_view, std::shared_ptr<const ui::Icon>>& parsedIcons() {
  static const auto* table = [] {
    auto* t = new std::map<std::string_view, std::shared_ptr<const ui::Icon>>();
    for (const auto& i : kIcons) (*t)[i.name] = ui::Icon::Parse(i.svg);
    return t;
  }();
  return *table;
}

std::string_view trimSpace(std::string_view s) {
  // A fixed ASCII set, independent of the locale. Bytes of multi-byte UTF-8 characters match none
  // of these, so trimming cannot cut a character in half.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Code points at most 127 count `narrow` pixels, every other `wide`.
int textWidth(std::string_view s, int narrow, int wide) {
  int w = 0;
  size_t i = 0;
  // Steps through UTF-8 by lead byte without validating it: "Open" at 8 and 14 gives 32, "打开网页"
  // gives 56. A stray continuation byte counts as one wide character, and a sequence cut off at
  // the end moves `i` past the size, which ends the loop without reading further.
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if (c >= 0xF0) {
      n = 4;
    } else if (c >= 0xE0) {
      n = 3;
    } else if (c >= 0xC0) {
      n = 2;
    }
    w += c <= 127 ? narrow : wide;
    i += n;
  }
  return w;
}

// A slot without actions has nothing to draw as buttons, so the width is then chosen as if there
// were no slot.
bool countingSlot(const PillState& s) { return s.Slot && !s.Slot->actions.empty(); }

}  // namespace

Palette PaletteFor(bool dark) {
  if (dark) {
    return Palette{
        .CueBg = hex(0x1E1E23E0), .CueBorder = hex(0xFFFFFF1C), .CueHighlight = hex(0xFFFFFF12),
        .ShadowFar = hex(0x00000099), .ShadowFarY = 16, .ShadowFarBlur = 40,
        .ShadowNear = hex(0x0000005C), .ShadowNearY = 2, .ShadowNearBlur = 8,
        .Border = hex(0xFFFFFF14), .BorderStrong = hex(0xFFFFFF24), .TextPrimary = hex(0xF4F4F6FF),
        .TextSecondary = hex(0x9B9BA6FF), .SubtleHover = hex(0x303037FF), .Accent500 = hex(0x3392FFFF),
        .Accent600 = hex(0x1F74F5FF), .AccentSoft = hex(0x3392FF29), .AccentWashStart = hex(0x3392FF0D),
        .AccentWashEnd = hex(0x3392FF24), .TrackBg = hex(0xFFFFFF1F), .OkBg = hex(0x34D39929),
        .OkFg = hex(0x34D399FF), .OkWash = hex(0x34D3991F), .ErrBg = hex(0xF8717129), .ErrFg = hex(0xF87171FF),
        .KeycapBg = hex(0xFFFFFF33), .KeycapBorder = hex(0xFFFFFF42)};
  }
  return Palette{
      .CueBg = hex(0xFFFFFFE6), .CueBorder = hex(0x0A0A0E1A), .CueHighlight = hex(0xFFFFFFF2),
      .ShadowFar = hex(0x0000001C), .ShadowFarY = 12, .ShadowFarBlur = 32,
      .ShadowNear = hex(0x0000000F), .ShadowNearY = 2, .ShadowNearBlur = 6,
      .Border = hex(0x0A0A0E14), .BorderStrong = hex(0x0A0A0E24), .TextPrimary = hex(0x111115FF),
      .TextSecondary = hex(0x62626EFF), .SubtleHover = hex(0xE9E9EFFF), .Accent500 = hex(0x2B7FFFFF),
      .Accent600 = hex(0x155DFCFF), .AccentSoft = hex(0x2B7FFF1F), .AccentWashStart = hex(0x2B7FFF0A),
      .AccentWashEnd = hex(0x2B7FFF1C), .TrackBg = hex(0x0A0A0E17), .OkBg = hex(0x16A34A21),
      .OkFg = hex(0x15803DFF), .OkWash = hex(0x16A34A1A), .ErrBg = hex(0xDC26261F), .ErrFg = hex(0xDC2626FF),
      .KeycapBg = hex(0xFFFFFF33), .KeycapBorder = hex(0xFFFFFF42)};
}

// The result views a table entry or a literal, never the local `lower`, which is gone on return.
// Table names are tried before the aliases, and whatever matches neither becomes "link": "
// Folder-Open " gives "folder".
std::string_view actionIconName(std::string_view name) {
  std::string lower(trimSpace(name));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view n : kIconNames) {
    if (n == lower) return n;
  }
  if (lower == "app") return "app-window";
  if (lower == "file-text") return "file";
  if (lower == "folder-open") return "folder";
  return "link";
}

// Matches the exact table name, with no trimming, case folding or aliases; an unknown name gives
// an empty view.
std::string_view iconSVGText(std::string_view table_name) {
  for (const auto& i : kIcons) {
    if (i.name == table_name) return i.svg;
  }
  return {};
}

// Null is returned when the chosen name has no drawing in kIcons, so callers have to allow for it.
std::shared_ptr<const ui::Icon> actionIconSVG(std::string_view name) {
  const auto& t = parsedIcons();
  auto it = t.find(actionIconName(name));
  return it == t.end() ? nullptr : it->second;
}

std::string_view receiveStatusIconName(ReceivePhase phase) {
  if (phase == ReceivePhaseDone) return "check";
  if (phase == ReceivePhaseFailed) return "alert";
  return "download";
}

std::shared_ptr<const ui::Icon> receiveStatusIconSVG(ReceivePhase phase) {
  // at() throws for a missing key, so "check", "alert" and "download" must stay in kIcons.
  return parsedIcons().at(receiveStatusIconName(phase));
}

ui::Color withAlphaMul(ui::Color c, double factor) {
  // Written as a negated comparison because every comparison with NaN is false; `factor <= 0`
  // would let it through. With the factor held to 0..1 the rounded alpha fits a byte: alpha 41 at
  // 0.5 is 20.5, rounded to 21.
  if (!(factor > 0)) factor = 0;  // NaN too
  if (factor > 1) factor = 1;
  c.a = static_cast<uint8_t>(std::lround(static_cast<double>(c.a) * factor));
  return c;
}

// Only the word "space", in any case, is respelled; other shortcuts are just trimmed. A blank one
// gives an empty string, which estimateActionWidth takes as no keycap.
std::string formatShortcutBadge(std::string_view shortcut) {
  std::string s(trimSpace(shortcut));
  if (s.size() == 5) {
    std::string lower = s;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "space") return "Space";
  }
  return s;
}

// Adds up to three titles, each with its own fixed allowance; further actions add nothing. One
// action "Open" with the shortcut "space" gives 68 + 32 + 66 + 7 * 5 = 201. Without a shortcut it
// is 68 + 32 + 44 = 144, raised to the minimum of 180.
int estimateActionWidth(const api::CueSlot* slot, std::string_view shortcut) {
  if (!slot || slot->actions.empty()) return 180;
  int w = 68;
  const std::string badge = formatShortcutBadge(shortcut);
  const int first = textWidth(slot->actions[0].title, 8, 14);
  w += badge.empty() ? first + 44 : first + 66 + 7 * static_cast<int>(badge.size());
  if (slot->actions.size() > 1) w += textWidth(slot->actions[1].title, 8, 14) + 57;
  if (slot->actions.size() > 2) w += textWidth(slot->actions[2].title, 8, 14) + 46;
  return std::clamp(w, 180, 640);
}

int estimateReceiveWidth(std::string_view language, const ReceiveSnapshot* r) {
  if (!r) return 280;
  const int title = textWidth(formatReceiveTitle(language, r), 8, 13);
  const int badge = textWidth(formatReceiveBadgeText(language, r), 7, 12);
  const int bytes = textWidth(formatReceiveBytesText(language, r), 7, 11);
  // The title and badge share one row and the byte text has another, so the wider row decides. The
  // floor of 196 makes 303 the narrowest result for a transfer: rows of 172 and 174 both end
  // there.
  const int d = std::max(title + badge + 12, bytes + 104);
  return std::min(std::max(d, 196) + 107, 640);
}

int EstimatePillWidth(const PillState& s) {
  if (countingSlot(s)) {
    const int actions = estimateActionWidth(&*s.Slot, s.Shortcut);
    // While the transfer morphs into the slot both looks have to fit, so the wider one counts.
    // Once MorphT reaches 1 the width is that of the actions alone.
    if (s.PrevRecv && s.MorphT < 1) {
      return std::max(estimateReceiveWidth(s.Language, &*s.PrevRecv), actions);
    }
    return actions;
  }
  // Reached only without a slot that has actions; such a slot takes precedence even when an
  // outcome is still held in Receive.
  if (!s.Receive) return 180;
  return estimateReceiveWidth(s.Language, &*s.Receive);
}

}  // namespace kivo::cue

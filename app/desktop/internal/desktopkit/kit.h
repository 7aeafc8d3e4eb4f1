// Kit: the desktop program's widget kit, the value every window builds its
// element tree with. It sits on the design system (revorir) and the element
// layer: a Kit is the scheme flag and an optional colour override, passed by
// value and never changed; every colour is looked up afresh on each call,
// so a scheme change shows on the next frame without any invalidation.
//
// What lives here is the kit's spine: the window root (ScaledUiRoot), the
// surface colours, the text element with its roles and tones, the looks
// shared by popups and dialogs, the icon lookups (icons.cc) and the layout
// colour bundle (layout_tokens.h). The widgets built on it are free
// functions of their own headers taking `const Kit&` first, as the design
// system's controls are, so a new widget never edits this file.
//
// Lookups are strict: an unknown token, icon or glyph stops the program
// with a message naming it ("desktopkit: unknown icon trash").
//
// Thread-safety: lookups read tables made before the first window and may
// run on any thread; the glyph cache fills once behind a run-once guard.
// Operations taking a ui::Ui run on that window's UI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopkit {

using revorir::ColorTheme;

// Icon names by product meaning ("delete", "plugins"); icons.cc maps each
// onto a glyph.
using IconName = std::string_view;

enum TextRole : int { TextBody = 0, TextTitle = 1, TextHeadline = 2, TextSmall = 3, TextCaption = 4 };
enum TextTone : int { TonePrimary = 0, ToneSecondary = 1, ToneTertiary = 2, ToneSuccess = 3, ToneError = 4 };
enum SurfaceKind : int { SurfaceContent = 0, SurfaceSidebar = 1 };

// The zero value is primary body text.
struct TextOptions {
  int Role = TextBody;  // a TextRole; other values behave as TextBody without a strong form
  int Tone = TonePrimary;
  bool Strong = false;
  bool Mono = false;
  bool Display = false;
  bool SingleLine = false;
};

// The type style a TextOptions selects ("body-medium", "display-4-medium").
std::string_view TextStyleName(const TextOptions& o);

struct layTokens;

struct Kit {
  bool Dark = false;
  const ColorTheme* Colors = nullptr;

  // The design system's kit with the same two fields.
  revorir::Kit rv() const { return revorir::Kit{Dark, Colors}; }

  ui::Color Color(std::string_view name) const { return ColorTheme::Color(Colors, Dark, name); }

  // Registers the interface font (stopping the program when that fails) and
  // installs the design system's theme and menu presentation on the frame.
  void Apply(ui::Ui& ui) const;
  // The root of a window: Apply, then a column filling the window in the
  // kit's background. A scale other than 1 lays the column out in
  // width/scale x height/scale and draws it scaled from the top-left
  // corner, and clicks land where it shows; a scale that is not a positive
  // finite number counts as 1. Builds `children` inside.
  ui::Interaction ScaledUiRoot(ui::Ui& ui, const std::function<void()>& children, float scale) const;

  // Surface colours.
  ui::Color workspaceCanvas() const;
  ui::Color CardSurface() const;
  ui::Color SubtleCardSurface() const;
  ui::Color DrawerInnerSurface() const;
  // A column (min sizes 0) in the sidebar's or the content's background,
  // holding what `children` builds; `base` gives its other settings.
  ui::Interaction Surface(ui::Ui& ui, SurfaceKind kind, const std::function<void()>& children,
                          ui::Style base = {}) const;

  // The kit's text element; it is Current() afterwards.
  ui::Interaction Text(ui::Ui& ui, std::string text, TextOptions o = {}, const ui::Style& box = {}) const;
  ui::Color toneColor(int tone) const;

  // Adds the named shadow list, in order, inset entries as inset shadows.
  ui::Element& shadowed(ui::Element& e, std::string_view shadow) const;
  ui::Color scrim() const { return Color("dialog-backdrop"); }
  ui::Color dangerText() const { return Color("text-error-primary"); }
  ui::Color hoverFill() const { return Color("dropdown-item-hover-background"); }
  ui::Color dividerColor() const { return Color("separator-border"); }
  // Primary, secondary and tertiary text.
  std::tuple<ui::Color, ui::Color, ui::Color> fgTone() const;

  // The popup look (menus, context menus, toolbar icon menus, the action
  // dock) given to Current(): padding, radius, popover background, a
  // hairline border, min width 200, the "dropdown" shadows, and an
  // entrance from opacity 0 and scale 0.95 over "popover-ms" growing out of
  // its attachment point (origin as fractions of its box; the top centre by
  // default, for a popup that opens below its anchor).
  ui::Element& popupSurface(ui::Ui& ui, float origin_x = 0.5f, float origin_y = 0) const;
  // The dialog look (quick look) given to Current(): radius, popover
  // background, the "dropdown" shadows; no padding, no border.
  ui::Element& dialogSurface(ui::Ui& ui) const;

  // The layout colour bundle and the status colours (layout_tokens.h).
  layTokens layTok() const;
  ui::Color layStatusColor(int tone) const;

  // Icons (icons.cc). `Icon` draws an icon name at size x size in `tint`
  // (text-primary when absent: the element layer has no inherited text
  // colour, so the tint is the colour of the text the icon sits with); an
  // empty name gives a blank square. `glyph` draws a glyph by its own name.
  ui::Interaction Icon(ui::Ui& ui, IconName name, float size, std::optional<ui::Color> tint = {}) const;
  ui::Interaction glyph(ui::Ui& ui, std::string_view glyph_name, float size, std::optional<ui::Color> tint = {}) const;
  // The parsed glyph; all glyphs parse together on the first call.
  static std::shared_ptr<const ui::Icon> glyphSVG(std::string_view glyph_name);
};

// A kit of the given scheme with the built-in colours.
inline Kit For(bool dark) { return Kit{dark, nullptr}; }

// The kit's colour parser: "transparent", #rgb, #rgba, #rrggbb, #rrggbbaa,
// rgb()/rgba() with numbers or percentages (channels clamped to 0..255),
// surrounding white space trimmed. Bad text gives nullopt, never a stop.
std::optional<ui::Color> parseColor(std::string_view text);
// parseColor for text that begins with "#" (no trimming); anything else
// fails. Users' custom tag colours go through it, so they are hex only.
std::optional<ui::Color> parseCustomColor(std::string_view text);

// A check mark centred in the painter's rectangle.
std::function<void(ui::Painter&, const ui::Rect&)> drawCheck(float stroke_width, ui::Color color);

// Line feeds and carriage returns as spaces, for one-line labels.
std::string flattenLineBreaks(std::string_view text);

// The kit's easing curves, named after their first user.
inline constexpr ui::CubicBezier kEaseRail{0.22, 1, 0.36, 1};         // activity rail, detail switch
inline constexpr ui::CubicBezier kEaseDrawer{0.32, 0.72, 0, 1};       // split view drawer, sheets
inline constexpr ui::CubicBezier kEaseOverlayOpen{0.2, 0.9, 0.2, 1};  // overlay opening beside a rail
inline constexpr ui::CubicBezier kEaseOverlayClose{0.4, 0, 1, 1};     // overlay closing beside a rail
inline constexpr ui::CubicBezier kEasePopup{0, 0, 0.2, 1};            // popups, sheets
inline constexpr ui::CubicBezier kEaseSegmented{0.25, 0.1, 0.25, 1};  // toolbar segmented pill
inline constexpr ui::CubicBezier kEaseHairline{0.4, 0, 0.2, 1};       // hairline progress bar
inline constexpr ui::CubicBezier kEaseSearch{0.2, 0, 0, 1};           // token search field

// Stops the program with a message beginning "desktopkit: ".
[[noreturn]] void Fatal(std::string_view message);

}  // namespace kivo::desktopkit

/*
 * Supplies the shared pieces of the devices views: cards, chips, pills, buttons, tiles, avatars
 * and hero rows, each added to the element that is open when it is called. Some pieces close
 * themselves, while the cards, the hero openers and the action row stay open for the caller to
 * fill and close. Colours come mostly from the kit's tokens for the scheme, and the pill, the
 * badge and the danger button share one table of tones. Ui::Current() is the element just added,
 * so adjustments to a box, icon or text must directly follow the call that made it.
 */
#include "app/desktop/internal/desktopui/devices/device_surfaces.h"
#include "app/desktop/internal/desktopui/devices/devices_view.h"

#include <cairo.h>

#include "app/desktop/internal/desktopui/devices/device_cat_avatar.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/devices/device_vocabulary.h"
#include "app/desktop/internal/desktopui/devices/fingerprint_cat.h"
#include "app/desktop/internal/desktopui/plugins/plugin_lookup.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "internal/identity/cat_features.h"

namespace kivo::desktopui {

namespace {

// Text in an explicit size and weight rather than one of the kit's roles. It is kept to one line;
// a caller whose text may wrap clears `single_line` afterwards.
ui::TextStyle textOf(float size, int weight, ui::Color color) {
  ui::TextStyle t;
  t.size = size;
  t.weight = weight;
  t.color = color;
  t.single_line = true;
  return t;
}

// Packs the four channels into one number, red highest and alpha lowest: 62, 142, 34 with alpha
// 255 gives 0x3E8E22FF. Different colours thus never share a key.
uint64_t colorKey(ui::Color c) {
  return (static_cast<uint64_t>(c.r) << 24) | (static_cast<uint64_t>(c.g) << 16) | (static_cast<uint64_t>(c.b) << 8) |
         c.a;
}

// A dashed 1 px outline over the element's box, for the muted chips.
void dashedOutline(ui::Ui& ui, ui::Color c, float radius) {
  // Ties the key to the colour the painter below uses, so a changed colour also changes the key.
  ui.Current().paint_key = colorKey(c) ^ 0xDA5Eu;
  // The painter is stored and runs after this function has returned, so it holds copies of the
  // colour and radius, not references.
  ui.Current().draw_over = [c, radius](ui::Painter& p, const ui::Rect& r) {
    cairo_t* cr = p.cairo();
    cairo_save(cr);
    // A stroke straddles its path, so the path runs half a pixel inside the box. For a box 100
    // wide at x 0 it goes from 0.5 to 99.5, and the 1 px line fills exactly the first and last
    // pixel column.
    p.PathRounded(ui::Rect{r.x + 0.5f, r.y + 0.5f, r.w - 1, r.h - 1}, ui::Corners::All(radius));
    const double dashes[] = {3, 2};
    // Three units drawn, two left out. The save and restore around it keep the dash pattern from
    // reaching whatever is painted next.
    cairo_set_dash(cr, dashes, 2, 0);
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
    cairo_stroke(cr);
    cairo_restore(cr);
  };
}

// The common frame of the danger and approve buttons: 32 px high, never shrinking, named by its
// label. It returns with the button still open; the caller colours it, adds the content and closes
// it.
ui::ButtonState outlineButtonBase(ui::Ui& ui, float padX, std::string_view label, bool disabled) {
  ui::Style s = deviceRow(6);
  s.height = 32;
  s.padding = ui::Edges::XY(padX, 0);
  s.radius = ui::Corners::All(8);
  s.justify = ui::Align::Center;
  s.shrink = 0;
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", disabled);
  ui.Current().label = std::string(label);
  ui.Current().focus_ring_offset = 1;
  return b;
}

// The two cards: a bordered box of children `gap` apart.
ui::Style cardStyle(bool dark, const desktopkit::ColorTheme* colors, ui::Edges padding, float radius, float gap,
                    ui::Color background) {
  ui::Style s;
  s.padding = padding;
  s.radius = ui::Corners::All(radius);
  s.gap = gap;
  s.background = background;
  s.border_width = 1;
  s.border_color = deviceCardBorder(dark, colors);
  return s;
}

// The pill and the badge: a fixed-height row on the tone's fill, named
// for assistive technology by its label; pillLabel draws the label last
// and closes it.
void openPill(ui::Ui& ui, std::string_view label, ui::Color fill, float height, float padX, float radius,
              float gap) {
  ui.Open(ui::Kind::Box, ui::Style{.axis = ui::Axis::Row,
                                   .gap = gap,
                                   .padding = ui::Edges::XY(padX, 0),
                                   .height = height,
                                   .shrink = 0,
                                   .align_items = ui::Align::Center,
                                   .background = fill,
                                   .radius = ui::Corners::All(radius)});
  ui.Current().label = std::string(label);
}

// Draws the label and then closes the pill that openPill opened, so the two must be used as a
// pair, with anything else in the pill added between them.
void pillLabel(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view label, ui::Color color, bool strong) {
  deviceColoredLabel(ui, kit, "t", label, desktopkit::TextCaption, color, strong);
  ui.Close();
}

}  // namespace

void deviceSectionCard(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, float gap) {
  const desktopkit::Kit kit{dark, colors};
  ui::Style s = cardStyle(dark, colors, ui::Edges::XY(20, 18), 14, gap, kit.CardSurface());
  // Only the light scheme casts a shadow; in the dark one the border and the fill alone set the
  // card apart.
  if (!dark) s.shadows.push_back(ui::Shadow{0, 1, 2, 0, ui::Color::Rgba(15, 23, 42, 10)});
  ui.Open(ui::Kind::Box, s);
}

void deviceOpenDetail(ui::Ui& ui, std::string_view key) {
  ui::Style col;
  col.gap = 16;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, col);
}

// Two elements stay open, the card and the row inside it. The caller closes the row first, may add
// more to the card, and then closes the card.
void deviceOpenHero(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view heroKey,
                    std::string_view rowKey, bool wrap) {
  ui.Key(std::string(heroKey));
  deviceSectionCard(ui, dark, colors);
  ui.Key(std::string(rowKey));
  ui.Open(ui::Kind::Box, deviceRow(14, wrap));
}

// A lighter variant for use inside a pane: tighter padding, smaller corners, the subtle fill and
// no shadow in either scheme.
void deviceSubCard(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, float gap) {
  const desktopkit::Kit kit{dark, colors};
  ui.Open(ui::Kind::Box, cardStyle(dark, colors, ui::Edges::XY(16, 14), 12, gap, kit.SubtleCardSurface()));
}

// A title with an optional hint below it, and optional controls at the row's end. Unlike the
// cards, the header closes all it opens.
void deviceSectionHeader(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view title,
                         std::string_view hint, const std::function<void()>& trailing) {
  const desktopkit::Kit kit{dark, colors};
  ui::Style row = deviceRow(10, true);
  ui.Key("section-head");
  ui.Open(ui::Kind::Box, row);
  ui::Style col;
  col.grow = 1;
  col.min_width = 160;
  col.gap = 2;
  ui.Open(ui::Kind::Box, col);
  ui::TextStyle t = textOf(14, 650, kit.Color("text-primary"));
  // Undoes textOf's one-line setting, so a long section title wraps.
  t.single_line = false;
  ui.Key("title");
  ui.Text(std::string(title), t);
  if (!hint.empty()) {
    desktopkit::TextOptions o;
    o.Role = desktopkit::TextCaption;
    o.Tone = desktopkit::ToneSecondary;
    ui.Key("hint");
    kit.Text(ui, std::string(hint), o);
  }
  ui.Close();
  // The text column is closed first, so whatever `trailing` adds becomes its neighbour in the row.
  // The default empty function is skipped, since calling it would throw.
  if (trailing) trailing();
  ui.Close();
}

// An optional icon, an optional label and a value in a 22 px chip. A muted chip, used for unknown
// values, has a dashed outline in place of the solid border, tertiary text and a lighter weight.
void deviceSpecChip(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view icon,
                    std::string_view label, std::string_view value, bool muted) {
  const desktopkit::Kit kit{dark, colors};
  ui::Style s = deviceRow(4);
  s.height = 22;
  s.padding = ui::Edges::XY(8, 0);
  s.radius = ui::Corners::All(7);
  s.shrink = 0;
  s.background = kit.SubtleCardSurface();
  if (!muted) {
    s.border_width = 1;
    s.border_color = deviceCardBorder(dark, colors);
  }
  ui.Open(ui::Kind::Box, s);
  // Must come after Open, because the outline is attached to the current element, and before the
  // icon or text becomes current.
  if (muted) dashedOutline(ui, kit.Color("border-button-hover"), 7);
  // A chip without a label takes its value as its name, so it never goes unnamed while it has a
  // value: label "" and value "A" give the name "A", label "B" gives "B".
  ui.Current().label = std::string(label.empty() ? value : label);
  ui.Current().value = std::string(value);
  const ui::Color tertiary = kit.Color("text-tertiary");
  const ui::Color secondary = muted ? tertiary : kit.Color("text-secondary");
  const ui::Color primary = muted ? tertiary : kit.Color("text-primary");
  if (!icon.empty()) {
    ui.Key("icon");
    kit.Icon(ui, icon, 11, secondary);
    ui.Current().role = "presentation";
  }
  if (!label.empty()) {
    ui.Key("label");
    ui.Text(std::string(label), textOf(11.5f, 500, secondary));
  }
  ui.Key("value");
  ui.Text(std::string(value), textOf(11.5f, muted ? 400 : 600, primary));
  ui.Close();
}

// Returns the fill, text and dot colours of one tone. The two schemes take different tokens for
// some tones, so a new tone needs checking in both.
toneColors statusPillColors(bool dark, const desktopkit::ColorTheme* colors, int tone) {
  const desktopkit::Kit kit{dark, colors};
  switch (tone) {
    case desktopkit::StatusSuccess:
      return {kit.Color("notification-success-background"),
              kit.Color(dark ? "notification-success-foreground" : "state-success-text"),
              kit.Color("notification-success-foreground")};
    case desktopkit::StatusAccent:
      return {dark ? withAlphaTimes(kit.Color("accent-500"), 0.20) : kit.Color("badge-new-background"),
              kit.Color(dark ? "accent-300" : "badge-new-text"), kit.Color("accent-500")};
    case desktopkit::StatusWarning:
      // The light warning fill is blended with the page background; the dark scheme takes the
      // yellow token unchanged.
      return {dark ? kit.Color("status-yellow-background")
                   : oklabMix(kit.Color("background-primary-default"), kit.Color("status-yellow-background"), 0.55),
              kit.Color("status-yellow-text"), kit.Color("status-yellow-text")};
    case desktopkit::StatusError:
      return {kit.Color("notification-error-background"), kit.Color("notification-error-foreground"),
              kit.Color("notification-error-foreground")};
    default: return {kit.Color("background-tertiary-default"), kit.Color("text-secondary"), kit.Color("text-tertiary")};
  }
}

void statusPill(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view label, int tone) {
  const desktopkit::Kit kit{dark, colors};
  const toneColors c = statusPillColors(dark, colors, tone);
  // The radius of 11 is half the height of 22, which makes the ends fully round; likewise the 6 px
  // dot with radius 3 is a circle.
  openPill(ui, label, c.fill, 22, 8, 11, 5);
  ui::Style dot;
  dot.width = dot.height = 6;
  dot.radius = ui::Corners::All(3);
  dot.shrink = 0;
  dot.background = c.dot;
  ui.Key("dot");
  ui.Open(ui::Kind::Box, dot);
  ui.Close();
  pillLabel(ui, kit, label, c.text, false);
}

// The squarer, 19 px sibling of the pill: no dot, hence a gap of 0, and strong text. It takes the
// same tone colours.
void inlineBadge(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view label, int tone) {
  const desktopkit::Kit kit{dark, colors};
  const toneColors c = statusPillColors(dark, colors, tone);
  openPill(ui, label, c.fill, 19, 6, 5, 0);
  pillLabel(ui, kit, label, c.text, true);
}

ui::ButtonState deviceOutlineDangerButton(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                                          std::string_view label, std::string_view icon, bool disabled) {
  const desktopkit::Kit kit{dark, colors};
  const toneColors err = statusPillColors(dark, colors, desktopkit::StatusError);
  ui::ButtonState b = outlineButtonBase(ui, 12, label, disabled);
  // The button is the current element only until its icon or label is added, so all of its own
  // styling is done first.
  ui::Element& e = ui.Current();
  e.style.border_width = 1;
  e.style.border_color = withAlphaTimes(err.text, 0.32);
  e.focus_ring_color = kit.Color("border-focus-ring");
  // Hover fills the button only while it is enabled; a disabled one keeps its plain look at half
  // opacity.
  if (b.hovered && !disabled) e.style.background = err.fill;
  if (disabled) e.style.opacity = 0.5f;
  if (!icon.empty()) {
    ui.Key("icon");
    kit.Icon(ui, icon, 13, err.text);
    ui.Current().role = "presentation";
  }
  deviceColoredLabel(ui, kit, "t", label, desktopkit::TextSmall, err.text, true);
  ui.Close();
  return b;
}

ui::ButtonState deviceApproveButton(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view label,
                                    bool disabled) {
  const desktopkit::Kit kit{dark, colors};
  ui::ButtonState b = outlineButtonBase(ui, 14, label, disabled);
  ui::Element& e = ui.Current();
  const ui::Color green = dark ? kApproveGreenDark : kApproveGreenLight;
  // Hover lightens the green with a little white. A disabled button stays on the plain green even
  // under the pointer.
  e.style.background = b.hovered && !disabled ? oklabMix(green, ui::Color::Rgba(255, 255, 255), 0.08) : green;
  e.focus_ring_color = kit.Color("border-focus-ring");
  if (disabled) e.style.opacity = 0.5f;
  deviceColoredLabel(ui, kit, "t", label, desktopkit::TextSmall, ui::Color::Rgba(255, 255, 255), true);
  ui.Close();
  return b;
}

void deviceIconTile(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view icon, bool accent,
                    bool raised, float size) {
  const desktopkit::Kit kit{dark, colors};
  ui::Style s;
  s.width = s.height = size;
  // Corners and icon scale with the tile: at size 54 the radius is 14.04 and the icon 27 px.
  s.radius = ui::Corners::All(0.26f * size);
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.shrink = 0;
  s.border_width = 1;
  // An accented tile takes the accent surface whatever `raised` says; the flag matters only to the
  // neutral tile.
  if (accent) {
    s.background = deviceAccentSurface(dark, colors).fill;
    s.border_color = kit.Color("accent-400");
  } else {
    s.background = deviceInsetBg(dark, colors, raised);
    s.border_color = deviceCardBorder(dark, colors);
  }
  // The key is fixed, so two tiles under one parent would share it. Callers give a tile a box of
  // its own, as deviceHeroIdentity does with "ic".
  ui.Key("tile");
  ui.Open(ui::Kind::Box, s);
  ui.Key("icon");
  kit.Icon(ui, icon, 0.5f * size, kit.Color(accent ? "accent-500" : "text-primary"));
  ui.Current().role = "presentation";
  ui.Close();
}

void externalChannelIconTile(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                             const std::string& backendID, bool raised, float size) {
  std::shared_ptr<ui::Bitmap> image = v.window.pluginImage(backendID);
  // Without a picture the fallback tile takes the same size and surface, so the layout around it
  // does not shift.
  if (!image) {
    deviceIconTile(ui, dark, colors, "chat", false, raised, size);
    return;
  }
  ui::Style s;
  s.width = s.height = size;
  s.radius = ui::Corners::All(0.26f * size);
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.shrink = 0;
  s.background = deviceInsetBg(dark, colors, raised);
  s.border_width = 1;
  s.border_color = deviceCardBorder(dark, colors);
  ui.Key("tile");
  ui.Open(ui::Kind::Box, s);
  ui::Style img;
  // The picture fills 0.7 of the tile, 37.8 px at size 54, and is fitted inside that square rather
  // than cropped.
  img.width = img.height = 0.7f * size;
  ui.Key("img");
  ui.Open(ui::Kind::Image, img);
  ui.Current().image = image->surface();
  ui.Current().image_contain = true;
  ui.Current().role = "presentation";
  ui.Close();
  ui.Close();
}

std::pair<std::string, std::string> deviceKindAndOS(const device& d) {
  if (!d.deviceInfo) {
    if (d.id == "local") return {"computer", "linux"};
    return {"unknown", "unknown"};
  }
  const std::string& k = d.deviceInfo->kind;
  const std::string& o = d.deviceInfo->os;
  // Kind and system are checked separately, so one odd value does not spoil the other: a report of
  // "phone" with system "other" gives "phone" and "unknown".
  const bool kindKnown = k == "phone" || k == "tablet" || k == "unknown" || k == "computer";
  const bool osKnown = o == "ios" || o == "linux" || o == "macos" || o == "android" || o == "unknown" || o == "windows";
  return {kindKnown ? k : "unknown", osKnown ? o : "unknown"};
}

// A kind of "computer" maps to the icon "desktop". The result "unknown" also tells
// renderDeviceAvatar to look for another icon.
std::string_view deviceKindIcon(std::string_view kind) {
  if (kind == "phone") return "phone";
  if (kind == "tablet") return "tablet";
  if (kind == "computer") return "desktop";
  return "unknown";
}

std::string_view deviceOSIcon(std::string_view os) {
  if (os == "ios") return "osIOS";
  if (os == "linux") return "osLinux";
  if (os == "macos") return "osMacOS";
  if (os == "android") return "osAndroid";
  if (os == "windows") return "osWindows";
  return "unknown";
}

// Chooses the picture in order: the own device's cat, the cat of a valid fingerprint, then an icon
// tile. Each branch returns, so exactly one is drawn.
void renderDeviceAvatar(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, float size,
                        const device& d, ui::Color ring) {
  if (d.id == "local") {
    auto [features, ok] = localAvatarCatFeatures(d.deviceID, d.fingerprint);
    // When the own id and fingerprint give no features, fixed inputs do, so the own device shows
    // the same cat on every frame. The success flag of this second call is not consulted.
    if (!ok) features = localAvatarCatFeatures("local", "").first;
    // Without a report the own device counts as a Linux computer, matching what deviceKindAndOS
    // returns for it.
    const std::optional<deviceInfo> info = d.deviceInfo ? d.deviceInfo : deviceInfo{"computer", "linux"};
    deviceCatAvatar(ui, dark, colors, features, size, v.tr("本机头像"), info, true, false, ring);
    return;
  }
  if (auto f = identity::CatFeaturesFromFingerprint(d.fingerprint)) {
    deviceCatAvatar(ui, dark, colors, *f, size, catAccessibilityLabel(v.context(), *f), d.deviceInfo, true, false,
                    ring);
    return;
  }
  std::string_view icon = deviceKindIcon(deviceKindAndOS(d).first);
  // A known kind decides the icon; failing that the device's own icon name, and "desktop" when
  // that is empty.
  if (icon == "unknown") icon = d.icon.empty() ? std::string_view("desktop") : std::string_view(d.icon);
  deviceIconTile(ui, dark, colors, icon, false, size >= 48, size);
}

// A request carries no device report here, so the cat is drawn without one and without a ring. If
// the fingerprint yields no features, the request's icon appears on an accented tile instead.
void renderPendingAvatar(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, float size,
                         const pendingDevice& p) {
  if (auto f = identity::CatFeaturesFromFingerprint(p.fingerprint)) {
    deviceCatAvatar(ui, dark, colors, *f, size, catAccessibilityLabel(v.context(), *f), std::nullopt, false, true,
                    ui::Color{});
    return;
  }
  deviceIconTile(ui, dark, colors, p.icon, true, size >= 48, size);
}

void heroDeviceSpecs(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                     const std::vector<std::function<void()>>& extra, const device& d) {
  ui::Style row = deviceRow(7, true);
  ui.Key("specs");
  ui.Open(ui::Kind::Box, row);
  auto [kind, os] = deviceKindAndOS(d);
  ui.Key("kind");
  // The chip is shown even for an unknown kind, only muted, so the row keeps its category and
  // system chips for every device.
  deviceSpecChip(ui, dark, colors, deviceKindIcon(kind), v.tr("类别"), deviceCategoryLabel(v.context(), kind),
                 kind.empty() || kind == "unknown");
  ui.Key("os");
  deviceSpecChip(ui, dark, colors, deviceOSIcon(os), v.tr("系统"), deviceOSLabel(v.context(), os),
                 os.empty() || os == "unknown");
  for (const auto& b : extra) {
    // Builders run while the row is open, so their chips follow the two fixed ones. An empty
    // builder is skipped, which lets a caller pass an optional chip.
    if (b) b();
  }
  ui.Close();
}

void copyDeviceText(const devicesView& v, const std::string& text, std::string_view note) {
  if (!v.window.copy(text)) {
    // An earlier copy's note is cleared too, or it would still report success beside the failure
    // toast.
    v.deviceActions.deviceNote.clear();
    // The toast needs both a toast host and a non-empty text; without either, the failure only
    // clears the note.
    if (const std::string& failed = v.tr(kCopyFailed); v.frame.toasts && !failed.empty()) {
      revorir::ToastOptions o;
      o.Status = "error";
      v.frame.toasts->Show(failed, std::move(o));
    }
    return;
  }
  v.deviceActions.deviceNote = std::string(note);
}

desktopkit::TextOptions deviceText(int role, int tone, bool strong, bool single) {
  desktopkit::TextOptions o;
  o.Role = role;
  o.Tone = tone;
  o.Strong = strong;
  o.SingleLine = single;
  return o;
}

// Works on its own copy of `s` and replaces only the corners, fill and border, so the layout the
// caller set up is kept.
ui::Style deviceFilled(ui::Style s, float radius, ui::Color fill, ui::Color border, float width) {
  s.radius = ui::Corners::All(radius);
  s.background = fill;
  s.border_width = width;
  s.border_color = border;
  return s;
}

void deviceColoredLabel(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view key, std::string_view text, int role,
                        ui::Color color, bool strong) {
  ui.Key(std::string(key));
  kit.Text(ui, std::string(text), deviceText(role, desktopkit::TonePrimary, strong, true));
  // The kit draws the text in the primary tone; the colour is replaced right after, while the
  // label is still the current element.
  ui.Current().text_style.color = color;
}

ui::Style deviceRow(float gap, bool wrap) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.gap = gap;
  s.wrap = wrap;
  s.align_items = ui::Align::Center;
  return s;
}

// The " 12 34\n" of a typed code becomes "12 34": only the ends are cut, inner spaces stay. Text
// of nothing but white space returns empty early, so the second search below always finds a
// character.
std::string deviceTrimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

void deviceHeroIdentity(ui::Ui& ui, const desktopkit::Kit& kit, const std::string& name,
                        const std::function<void()>& icon) {
  ui::Style left = deviceRow(14);
  left.grow = 1;
  left.min_width = 220;
  ui.Key("left");
  ui.Open(ui::Kind::Box, left);
  ui.Key("ic");
  ui.Open(ui::Kind::Box, ui::Style{});
  // The callback draws inside a box of its own and must close whatever it opens, or the Close
  // after it would end the wrong element.
  icon();
  ui.Close();
  deviceHeroName(ui, kit, name);
}

// The name row is the innermost open element on return, so the caller's first Close ends it and
// the second ends the meta column.
void deviceOpenHeroMeta(ui::Ui& ui, float gap) {
  ui::Style meta;
  meta.gap = gap;
  meta.grow = 1;
  meta.min_width = 0;
  ui.Key("meta");
  ui.Open(ui::Kind::Box, meta);
  ui.Key("name-row");
  ui.Open(ui::Kind::Box, deviceRow(8, true));
}

void deviceHeroName(ui::Ui& ui, const desktopkit::Kit& kit, const std::string& name) {
  deviceOpenHeroMeta(ui, 6);
  ui::Style min0;
  min0.min_width = 0;
  ui.Key("name");
  kit.Text(ui, name, deviceText(desktopkit::TextTitle, desktopkit::TonePrimary, true, true), min0);
}

bool deviceRenameButton(const devicesView& v, ui::Ui& ui, const desktopkit::Kit& kit) {
  ui::Style s;
  s.width = s.height = 26;
  s.radius = ui::Corners::All(7);
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.shrink = 0;
  ui.Key("rename");
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  // The button shows only an icon, so its name and its tooltip both come from this one text.
  ui.Current().label = ui.Current().tooltip = v.tr("重命名");
  if (b.hovered) ui.Current().style.background = kit.Color("background-secondary-hover");
  ui.Key("ic");
  kit.Icon(ui, "edit", 13, kit.Color("foreground-icon-secondary"));
  ui.Current().role = "presentation";
  ui.Close();
  // The rename field is drawn from state this press sets after the frame
  // was built, and nothing else redraws an idle window: ask for the frame
  // that shows it.
  if (b.activated) ui.RequestRedraw();
  return b.activated;
}

// Complete in itself: the image element is closed here, and the caller has nothing left to close.
void devicePluginPicture(ui::Ui& ui, std::string_view key, ui::Bitmap& img, float size) {
  ui::Style is;
  is.width = is.height = size;
  is.shrink = 0;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Image, is);
  ui.Current().image = img.surface();
  ui.Current().image_contain = true;
  ui.Current().role = "presentation";
  ui.Close();
}

void deviceActionsRow(ui::Ui& ui, std::string_view key, float gap) {
  ui::Style acts = deviceRow(gap);
  acts.shrink = 0;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, acts);
}

}  // namespace kivo::desktopui

// The building blocks every devices view is made of: the section card,
// the sub-card and the section header; the spec chip, the status pill and
// the inline badge; the outline danger and the approve button; the icon
// tiles and the two avatars; the hero's spec row; and the copy of a device
// value. Each block is a pure function of its arguments and the scheme,
// adding elements to the frame being built; none keeps state between
// frames except the note the copy leaves (devicesView::deviceActions).
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::ui {
class Bitmap;
}

namespace kivo::desktopui {

struct devicesView;

// The approve button's greens: fixed colours, not tokens, so the accept
// action reads the same in every theme.
inline constexpr ui::Color kApproveGreenLight = ui::Color::Rgba(62, 142, 34);
inline constexpr ui::Color kApproveGreenDark = ui::Color::Rgba(47, 125, 24);

// The text options and the centred row every devices view is laid out
// with.
desktopkit::TextOptions deviceText(int role, int tone, bool strong = false, bool single = false);
ui::Style deviceRow(float gap, bool wrap = false);
// The one-line label `text` under `key` in text role `role`, drawn in
// `color` rather than a tone's.
void deviceColoredLabel(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view key, std::string_view text, int role,
                        ui::Color color, bool strong);
// `s` with corners `radius` round, on `fill` inside a `width` px border in
// `border` (the banners, the chips and the approval boxes).
ui::Style deviceFilled(ui::Style s, float radius, ui::Color fill, ui::Color border, float width = 1);
// `s` without the ASCII white space at either end (names and codes typed
// into the devices views).
std::string deviceTrimmed(std::string_view s);

// The hero's identity: a growing left column with the 54 px icon `icon`
// draws, then the meta column opened on its name row, which starts with
// the title. Left open for the caller: the name row (its badges follow,
// then the caller closes it), the meta column and the left column.
void deviceHeroIdentity(ui::Ui& ui, const desktopkit::Kit& kit, const std::string& name,
                        const std::function<void()>& icon);
// The hero's meta column (children `gap` apart) opened under "meta", and
// in it the name row opened under "name-row"; both left open.
void deviceOpenHeroMeta(ui::Ui& ui, float gap);
// deviceOpenHeroMeta with the hero's gap, then the title `name` in the
// name row.
void deviceHeroName(ui::Ui& ui, const desktopkit::Kit& kit, const std::string& name);

// The 26 x 26 rename control of the detail heroes (element key "rename"):
// true when it was clicked.
bool deviceRenameButton(const devicesView& v, ui::Ui& ui, const desktopkit::Kit& kit);

// Opens, under `key`, the row of buttons that ends a hero or a card: it
// keeps its width (no shrinking); the caller adds the buttons and closes it.
void deviceActionsRow(ui::Ui& ui, std::string_view key, float gap = 8);

// Opens, under `key`, a detail pane's column of cards, 16 px apart; the
// caller closes it.
void deviceOpenDetail(ui::Ui& ui, std::string_view key);
// Opens the hero's section card under `heroKey` and in it the hero row
// under `rowKey` (wrapping when `wrap`); both left open.
void deviceOpenHero(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view heroKey,
                    std::string_view rowKey, bool wrap);

// The section card is opened and left open: the caller adds its children
// and closes it (likewise the sub-card).
void deviceSectionCard(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, float gap = 14);
void deviceSubCard(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, float gap = 12);
void deviceSectionHeader(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view title,
                         std::string_view hint, const std::function<void()>& trailing = {});
void deviceSpecChip(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view icon,
                    std::string_view label, std::string_view value, bool muted);
ui::ButtonState deviceOutlineDangerButton(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                                          std::string_view label, std::string_view icon, bool disabled);
ui::ButtonState deviceApproveButton(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view label,
                                    bool disabled);

struct toneColors {
  ui::Color fill, text, dot;
};
// Any tone outside 1-4 is neutral.
toneColors statusPillColors(bool dark, const desktopkit::ColorTheme* colors, int tone);
void statusPill(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view label, int tone);
void inlineBadge(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view label, int tone);
void deviceIconTile(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view icon, bool accent,
                    bool raised, float size);
// A plug-in's picture, `size` px square, fitted and decorative, under `key`.
void devicePluginPicture(ui::Ui& ui, std::string_view key, ui::Bitmap& img, float size);
// The plug-in's picture for the channel, else the plain "chat" tile.
void externalChannelIconTile(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                             const std::string& backendID, bool raised, float size);

// A device's kind ("phone", "tablet", "computer", "unknown") and system
// ("ios", "linux", "macos", "android", "windows", "unknown"): anything else
// reported counts as unknown; without a report the own device is a Linux
// computer and any other device unknown.
std::pair<std::string, std::string> deviceKindAndOS(const device& d);
std::string_view deviceKindIcon(std::string_view kind);
std::string_view deviceOSIcon(std::string_view os);

// The own device is always a cat; another device is its fingerprint's cat
// when that is valid, else an icon tile.
void renderDeviceAvatar(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, float size,
                        const device& d, ui::Color ring);
void renderPendingAvatar(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, float size,
                         const pendingDevice& p);
// The category and system chips, then what each extra builder adds.
void heroDeviceSpecs(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                     const std::vector<std::function<void()>>& extra, const device& d);

// Copies `text` through the window's copy hook (else the system
// clipboard) and leaves `note` (a source text) in deviceNote; a copy the
// hook refuses shows the toast "复制失败" instead of the note, since the
// note would claim a copy that did not happen.
void copyDeviceText(const devicesView& v, const std::string& text, std::string_view note);

}  // namespace kivo::desktopui

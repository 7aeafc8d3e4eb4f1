// The About page, last section of the settings workspace: who the program
// is and which version runs (the identity card, whose "复制版本" copies a
// one-line diagnostic version), how it is updated (the update radar, the
// update preferences and the page's two dialogs: the switch-to-alpha
// confirmation and the manual-update instructions for installations whose
// updates someone else owns), and where it comes from (resource tiles and
// the sponsors fetched from the maker's feed).
//
// The update owner lives in the GUI session and its resident helper; the
// page reaches it only through the hooks of aboutState. Until the session
// installs them the page reads the default status and a check reports that
// in-app updates are not available here: never a pretended success.
//
// Sponsors: one list fetch per window (8 s, 1 MiB, at most 64 entries,
// redirects only onto allowed URLs and at most five), avatars of at most
// 2 MiB decoded off the UI thread by the bounded image decoders, scaled to
// 48 x 48, at most four downloads at once.
//
// Thread-safety: the window's UI thread, except the fetch functions, which
// run on tasks and touch no window state.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopui/settings/settings_about_state.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_view.h"

namespace kivo::desktopui {

// The program's version constants as this build was stamped (or as `a`
// overrides them).
std::pair<std::string, std::string> aboutVersionParts(const aboutState& a);
std::string aboutDisplayVersion(const aboutState& a);
std::string aboutDiagnosticVersion(const aboutState& a);
// The same, from given parts (for the tests and the announcements feed).
std::string aboutDisplayVersionOf(std::string_view version, std::string_view build);
std::string aboutDiagnosticVersionOf(std::string_view display, std::string_view revision);
// "stable", "alpha", "beta", "rc" or "dev".
std::string parseAboutChannel(std::string_view version, std::string_view configured);
std::string ownerDisplayName(std::string_view owner);
struct manualUpdateText {
  std::string title, body, command;  // title and body: source texts; command: as it stands
};
manualUpdateText manualUpdateDetails(std::string_view owner);

// The status through the session's hook, else the default.
UpdateStatus aboutUpdateStatus(const aboutState& a);

// The end of an update check the session ran (error: how it failed).
// The functions below that take the settings view act on its host's
// `about` record.
void CompleteUpdateCheck(const settingsView& s, std::string_view owner, bool supported, Status err);
// Saves `channel` ("stable" or "alpha"); with `check`, starts a check once
// the service has stored it.
void commitUpdateChannel(const settingsView& s, std::string_view channel, bool check);
// The radar's button.
void triggerAboutUpdateCheck(const settingsView& s, const UpdateStatus& status, bool managed);
void copyAboutText(const settingsView& s, const std::string& text);
// Opens one of the page's web links through the window; the page shows no
// failure to open.
void openAboutLink(const settingsView& s, std::string_view url);

// The radar's state for a status.
struct radarLook {
  std::string icon, title, subtitle;  // title and subtitle translated
  std::string_view tileBackground, iconColor;
  bool blue = false;
};
radarLook aboutRadarLook(const frameContext& f, const UpdateStatus& status, bool managed);

// The page, and its two dialogs (drawn by the window frame every frame).
void aboutContent(settingsFrame& f);
void aboutDialogs(const settingsView& s, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);
bool aboutDialogsOpen(const aboutState& a);

// Sponsors (settings_about_sponsors.cc).
bool allowedSponsorURL(std::string_view text);
bool allowedExternalURL(std::string_view text);
std::string sponsorInitials(std::string_view name);
Result<std::vector<Sponsor>> parseSponsorsJSON(std::string_view bytes);
Result<std::vector<Sponsor>> fetchSponsorsHTTP(const runtime::Context& ctx);
Result<std::string> fetchSponsorAvatarHTTP(const runtime::Context& ctx, const std::string& url);
// A bounded decode of avatar bytes into a 48 x 48 picture, turned upright
// by its EXIF orientation: PNG, JPEG, GIF, BMP, TIFF and WebP, else an SVG
// document drawn without loading anything it references.
Result<std::shared_ptr<ui::Bitmap>> decodeSponsorAvatar(const runtime::Context& ctx, std::string_view bytes);
void ensureSponsorsLoaded(const settingsView& s);
void startSponsorAvatarLoads(const settingsView& s);
void aboutResourceTilesCard(settingsFrame& f);
void aboutSponsorsSection(settingsFrame& f);

}  // namespace kivo::desktopui

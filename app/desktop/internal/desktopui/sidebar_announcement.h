// The maker's announcements in the sidebar of the main window.
//
// The feed is fetched in the background at most once per 300 s for a
// language and release channel (a change of either fetches at once); the
// window shows the most pressing announcement that the user has not
// dismissed as a card, and its full text, stripped of Markdown, in a detail
// sheet. Dismissals are kept for the window's lifetime and handed to the
// session, which persists them.
//
// The policy lives here apart from drawing and threads: the frame passes
// in the clock's time and the current language and channel, and acts on
// what these functions decide (start a fetch, show a card).
//
// stripAnnouncementMarkdown is a linear hand scan: feed content is outside
// input of any length, and a backtracking regex engine recurses per
// character on it.
//
// Thread-safety: announcementState belongs to the UI thread; the strip,
// summary and date functions are pure and may run anywhere.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/base/error.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

// One record of the feed, already trimmed and checked by it.
struct announcement {
  std::string ID;
  std::string Severity;  // "info", "warning" or "critical"
  std::string Title;
  std::string Content;    // Markdown
  std::string ActionURL;  // HTTPS or empty
  bool RequireAcknowledgement = false;
  std::string PublishedAt;  // RFC 3339
  std::string EndsAt;       // RFC 3339 or empty
  bool operator==(const announcement&) const = default;
};

using announcementFetcher = std::function<Result<std::vector<announcement>>(
    const runtime::Context&, const std::string& version, const std::string& channel, const std::string& locale)>;

// Feeds are asked again after this long (or at once on a new language or
// channel); a failed fetch waits just as long.
inline constexpr runtime::Duration kAnnouncementRefetch = std::chrono::seconds(300);

struct announcementState {
  std::vector<announcement> remote;  // the feed's last good answer, in order
  bool remoteLoaded = false;
  std::optional<std::set<std::string>> dismissedIDs;
  std::function<void(const std::string& id)> onDismissRemote;
  announcementFetcher fetchRemote;
  bool fetchInFlight = false;
  std::string fetchLocale, fetchChannel;
  runtime::TimePoint lastFetch{};
  bool displayed = false;
  announcement displayedItem;
  // The card's summary and the content it was made of.
  std::string displayedSummary, displayedSummaryOf;
  bool cardOpen = false;
  bool detailOpen = false;
  announcement detailItem;
  // The sheet's plain text and the content it was made of.
  std::string detailPlain, detailPlainOf;
};

// What one fetch asks the feed for.
struct announcementRequest {
  std::string version, channel, locale;
};

// Replaces the dismissed ids (trimmed, empty ones left out) and the
// callback that persists new ones.
void setDismissedAnnouncements(announcementState& s, const std::vector<std::string>& ids,
                               std::function<void(const std::string&)> onDismiss);
// Records one dismissal; calls the callback for a new id only.
void persistRemoteAnnouncementDismissed(announcementState& s, std::string_view id);
bool announcementDismissed(const announcementState& s, std::string_view id);

// The release channel asked for: "alpha", "beta", "rc" or "dev" when the
// version says so, else the setting ("alpha" or "stable"; anything else is
// "stable").
std::string announcementChannel(std::string_view version, std::string_view updateChannel);

// Whether a fetch is due; when it is, marks it started (in flight, with
// its language, channel and time) and returns what to ask for. Nothing
// before the mirror has loaded, nor while a fetch runs.
std::optional<announcementRequest> beginAnnouncementFetch(announcementState& s, bool mirrorLoaded,
                                                          runtime::TimePoint now, const std::string& version,
                                                          const std::string& channel, const std::string& locale);
// The fetch's answer, on the UI thread. An answer for a language or channel
// that is no longer current is dropped; a failure keeps the old list.
void finishAnnouncementFetch(announcementState& s, const announcementRequest& req,
                             const Result<std::vector<announcement>>& answer);

// Binds the card to an announcement or lets it go (the choice of each
// frame): a displayed one follows its feed record and closes when it is
// dismissed or gone; otherwise the first undismissed "critical" or
// "warning" item, else the first undismissed item.
void chooseSidebarAnnouncement(announcementState& s);
// The card has finished hiding: the next frame may choose another.
void announcementCardHidden(announcementState& s);

// What the card shows of the displayed item.
struct announcementCard {
  bool visible = false;
  std::string title, body;
  bool warningIcon = false;
  std::string actionLabel;  // "" for no action
};
announcementCard sidebarAnnouncementCard(const announcementState& s);

// What the card reported this frame.
struct announcementCardInput {
  bool action = false;    // its action button
  bool dismissed = false; // its close button
  bool hidden = false;    // it has finished hiding
};

// The window services the card's and the sheet's input reaches.
struct announcementActions {
  // Opens an HTTP or HTTPS link (the window's link opener).
  std::function<Status(const std::string& url)> openURL;
  // Sets the window notice and shows the text as an error toast.
  std::function<void(const std::string& text)> showError;
  std::function<void()> redraw;
};

// Acts on the card's input: a link is opened and, once open, the item is
// dismissed; content without a link opens the detail sheet (no
// dismissal); closing dismisses; a hidden card lets the item go.
void handleAnnouncementCard(announcementState& s, const announcementCardInput& in, const announcementActions& act);
// The detail sheet's "不再显示": dismisses its item, closes the card when
// it shows the same one, and closes the sheet.
void dismissAnnouncementDetail(announcementState& s, const announcementActions& act);
// The sheet has finished closing.
void announcementDetailClosed(announcementState& s);

// The texts of the card and the sheet, translated (the window's `tr`).
using announcementTr = std::function<std::string(std::string_view)>;

// The card of a workspace sidebar, each frame: chooses the item, draws the
// kit's announcement card (nothing shows when none is chosen) and acts on
// its input.
ui::Interaction sidebarAnnouncement(const desktopkit::Kit& kit, ui::Ui& ui, announcementState& s,
                                    const announcementActions& act, const announcementTr& tr);
// The detail sheet, each frame (one of the root view's overlays).
void announcementDetailSheet(const desktopkit::Kit& kit, ui::Ui& ui, announcementState& s,
                             const announcementActions& act, const announcementTr& tr);

// Shown when an announcement's link cannot be opened.
inline constexpr std::string_view kAnnouncementLinkFailed = "无法打开链接。";

// The detail sheet's severity tag: its text and colour.
struct announcementTag {
  std::string_view text, colour;
};
announcementTag announcementSeverityTag(std::string_view severity);

// Plain text of Markdown: links become their text, block markers at line
// starts go, "**", "__", "`" and "*" go, and the ends are trimmed.
std::string stripAnnouncementMarkdown(std::string_view text);
// The plain text on one line, at most 84 code points ("…" when cut).
std::string announcementSummary(std::string_view text);
// The local date ("2026-05-01") of an RFC 3339 time, or "" when it is not one.
std::string formatAnnouncementDate(std::string_view rfc3339);

}  // namespace kivo::desktopui

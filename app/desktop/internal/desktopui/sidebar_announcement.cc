/*
 * Picks one announcement from the fetched feed for the sidebar card, shows its details in a sheet
 * and remembers which ones were dismissed. beginAnnouncementFetch and finishAnnouncementFetch
 * bracket each fetch and fill the list; on each draw sidebarAnnouncement chooses an item, draws
 * the card and then applies the clicks. A displayed item stays in the state while its card closes
 * and is cleared only when the card reports that it is hidden, after which the next one can be
 * chosen. The text helpers turn Markdown into the plain text and the short summary that the sheet
 * and the card show.
 */
#include "app/desktop/internal/desktopui/sidebar_announcement.h"

#include <ctime>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/panes.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "internal/runtime/rfc3339.h"

namespace kivo::desktopui {
namespace {

// The white space of the line-marker rule: RE2's \s.
bool reSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Decodes the code point at `i` (a lone invalid byte counts as itself);
// sets `n` to its length.
uint32_t decodeAt(std::string_view s, size_t i, size_t& n) {
  unsigned char c = s[i];
  // The lead byte's high bits give the length: 110 means two bytes, 1110 three, 11110 four. For
  // example E3 80 80 has length 3, starts from 0x03 and, after two shifts by six, yields 0x3000.
  // The index must lie inside `s`.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is read as one byte, which keeps the loop below in
  // bounds.
  if (i + len > s.size()) len = 1;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xc0) != 0x80) {
      len = 1;
      cp = c;
      break;
    }
    cp = (cp << 6) | (d & 0x3f);
  }
  n = len;
  return cp;
}

bool unicodeSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// The length of the white space that ends `s` (code points, as bytes).
size_t trailingSpace(std::string_view s) {
  // Walks backwards: from the last byte it steps over continuation bytes, at most four bytes in
  // all, to a possible lead byte and decodes from there.
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && end - start < 4) --start;
    size_t n = 0;
    uint32_t cp = decodeAt(s, start, n);
    // The decoded character must end exactly at `end`; otherwise the tail is malformed and is kept
    // rather than cut in the middle.
    if (start + n != end || !unicodeSpace(cp)) break;
    end = start;
  }
  return s.size() - end;
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = 0;
    if (!unicodeSpace(decodeAt(s, 0, n))) break;
    s.remove_prefix(n);
  }
  s.remove_suffix(trailingSpace(s));
  return s;
}

// Step 2: "[text](target)" becomes "text". Both parts are at least one
// character; the text ends at the first "]", the target at the first ")".
// The next "]" and ")" are remembered so that input full of unclosed
// brackets stays linear.
std::string stripLinks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  struct nextOf {
    char c;
    size_t at = std::string_view::npos;
    bool searched = false;
    // The first `c` at or after `p`; `p` never decreases between calls.
    size_t from(std::string_view s, size_t p) {
      // A remembered position is good until `p` passes it, and npos stays final because a later
      // start cannot find more.
      if (!searched || (at != std::string_view::npos && at < p)) {
        at = s.find(c, p);
        searched = true;
      }
      return at;
    }
  } nextClose{']'}, nextParen{')'};
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '[') {
      size_t next = s.find('[', i);
      if (next == std::string_view::npos) next = s.size();
      out.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    size_t close = nextClose.from(s, i + 1);
    if (close == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    // For "[a](b)" with i = 0, close is 2 and paren is 5, so "a" is kept and reading goes on at 6.
    // "[a]()" has paren equal to close + 2, an empty target, and stays as written. "[a[b](c)"
    // gives "a[b", since an inner "[" is part of the text.
    bool link = close > i + 1 && close + 1 < s.size() && s[close + 1] == '(';
    size_t paren = std::string_view::npos;
    if (link) {
      paren = nextParen.from(s, close + 2);
      link = paren != std::string_view::npos && paren > close + 2;
    }
    if (!link) {
      // Every "[" before `close` meets the same "]" and fails the same way.
      out.append(s.substr(i, close - i));
      // Resuming at the "]" itself copies it with the plain text that follows.
      i = close;
      continue;
    }
    out.append(s.substr(i + 1, close - i - 1));
    i = paren + 1;
  }
  return out;
}

// The block marker at `p` and the white space after it; its end or npos.
size_t markerEnd(std::string_view s, size_t p) {
  if (p >= s.size()) return std::string_view::npos;
  size_t q = p;
  char c = s[p];
  if (c == '#') {
    while (q < s.size() && s[q] == '#') ++q;
    // One to six "#" form a heading marker; a longer run is ordinary text.
    if (q - p > 6) return std::string_view::npos;
  } else if (c == '-' || c == '*' || c == '+' || c == '>') {
    ++q;
  } else if (c >= '0' && c <= '9') {
    while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q;
    if (q >= s.size() || s[q] != '.') return std::string_view::npos;
    ++q;
  } else {
    return std::string_view::npos;
  }
  // White space must follow, so "#tag", "-5" and "3.14" are left alone, and so is a marker that
  // ends the text.
  if (q >= s.size() || !reSpace(s[q])) return std::string_view::npos;
  while (q < s.size() && reSpace(s[q])) ++q;
  return q;
}

// Step 3: at each line start, up to three white-space characters (line
// breaks included) and a block marker with the white space after it go.
std::string stripLineMarkers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Taken from the byte before `i`, so it is tested afresh after a marker is removed. In "- # x"
    // the text resumes after a blank, not a line break, and "# x" stays; if the white space after
    // the marker ran over a line break, the next line's marker is tried too.
    bool lineStart = i == 0 || s[i - 1] == '\n';
    if (lineStart) {
      size_t lead = 0;
      while (lead < 3 && i + lead < s.size() && reSpace(s[i + lead])) ++lead;
      size_t end = std::string_view::npos;
      // Tries the longest lead first. With four blanks before a "-", the byte after the three
      // allowed is still a blank, so no marker is found and the line is kept.
      for (size_t k = lead + 1; k-- > 0 && end == std::string_view::npos;) end = markerEnd(s, i + k);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    // The rest of the line, its break included, is kept as it is.
    size_t nl = s.find('\n', i);
    size_t next = nl == std::string_view::npos ? s.size() : nl + 1;
    out.append(s.substr(i, next - i));
    i = next;
  }
  return out;
}

}  // namespace

// Line breaks are made uniform first, then links go, then line markers, then emphasis. Line
// markers must go before emphasis: otherwise the "*" of "* item" would be dropped alone and leave
// its blank behind.
std::string stripAnnouncementMarkdown(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t cr = text.find('\r', i);
    if (cr == std::string_view::npos) cr = text.size();
    lf.append(text.substr(i, cr - i));
    // Of a CR LF pair only the LF is kept, copied by the next round; a lone CR stays in the text.
    if (cr + 1 < text.size() && text[cr + 1] == '\n') {
      i = cr + 1;
    } else {
      if (cr < text.size()) lf.push_back('\r');
      i = cr + 1;
    }
  }
  std::string marked = stripLineMarkers(stripLinks(lf));
  // Emphasis and code marks: written in place, the text only shrinks.
  char* w = marked.data();
  const char* r = marked.data();
  const char* end = r + marked.size();
  while (r < end) {
    char c = *r;
    if (c == '*' || c == '`') {
      ++r;
      continue;
    }
    // Only a pair of underscores is a mark: "__name__" becomes "name", while "snake_case" keeps
    // its single one.
    if (c == '_' && r + 1 < end && r[1] == '_') {
      r += 2;
      continue;
    }
    *w++ = c;
    ++r;
  }
  marked.resize(static_cast<size_t>(w - marked.data()));
  return std::string(trimSpace(marked));
}

// Runs of white space become one blank, and the result is at most 84 code points. A text of
// exactly 84 is returned whole; a longer one is cut to 83 plus the ellipsis.
std::string announcementSummary(std::string_view text) {
  std::string plain = stripAnnouncementMarkdown(text);
  std::string line;
  line.reserve(plain.size());
  size_t points = 0, cut = std::string::npos;
  bool space = false;
  // Stops at the 85th code point: only whether there are more matters.
  for (size_t i = 0; i < plain.size() && points <= 84;) {
    size_t n = 0;
    uint32_t cp = decodeAt(plain, i, n);
    if (unicodeSpace(cp)) {
      space = true;
    } else {
      // The blank is written only when another character follows, so leading and trailing white
      // space never count towards the limit.
      if (space && !line.empty()) {
        // cut is the byte length before the 84th code point is added, whether that is this blank
        // or the character below, so the cut cannot split a character.
        if (++points == 84) cut = line.size();
        line.push_back(' ');
      }
      space = false;
      if (++points == 84) cut = line.size();
      line.append(plain, i, n);
    }
    i += n;
  }
  if (points <= 84) return line;
  line.resize(cut);  // the first 83 code points
  // If the 83rd code point was a blank, it goes too, so the ellipsis touches the last word.
  line.resize(line.size() - trailingSpace(line));
  return line + "\u2026";
}

std::string formatAnnouncementDate(std::string_view rfc3339) {
  // A leap second is refused, as the feed's own check of these times
  // (announcements::IsRFC3339) refuses it.
  auto parsed = runtime::ParseRfc3339(trimSpace(rfc3339));
  if (!parsed || parsed->second == 60) return "";
  const time_t t = static_cast<time_t>(parsed->UnixSeconds());
  std::tm local{};
  // The date is in the machine's time zone, so a time late in the UTC day can show as the next
  // day. An unreadable time gives an empty string, and the sheet then leaves the date out.
  if (!::localtime_r(&t, &local)) return "";
  return fmt::format("{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

void setDismissedAnnouncements(announcementState& s, const std::vector<std::string>& ids,
                               std::function<void(const std::string&)> onDismiss) {
  std::set<std::string> set;
  for (const std::string& id : ids) {
    std::string_view t = trimSpace(id);
    if (!t.empty()) set.emplace(t);
  }
  // Replaces the whole set, and the callback is not called for the ids loaded here.
  s.dismissedIDs = std::move(set);
  s.onDismissRemote = std::move(onDismiss);
}

void persistRemoteAnnouncementDismissed(announcementState& s, std::string_view id) {
  std::string t(trimSpace(id));
  if (t.empty()) return;
  if (!s.dismissedIDs) s.dismissedIDs.emplace();
  // A repeated dismissal stops here, so the callback runs once for an id that was not yet in the
  // set.
  if (!s.dismissedIDs->insert(t).second) return;
  if (s.onDismissRemote) s.onDismissRemote(t);
}

bool announcementDismissed(const announcementState& s, std::string_view id) {
  return s.dismissedIDs && s.dismissedIDs->contains(std::string(id));
}

std::string announcementChannel(std::string_view version, std::string_view updateChannel) {
  std::string v(version);
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool alpha = updateChannel == "alpha";
  // A suffix in the version outranks the chosen update channel: "1.2.0-RC1" gives "rc" even when
  // updateChannel is "alpha".
  if (v.find("-alpha") != std::string::npos) return "alpha";
  if (v.find("-beta") != std::string::npos) return "beta";
  if (v.find("-rc") != std::string::npos) return "rc";
  if (v == "dev") return alpha ? "alpha" : "dev";
  return alpha ? "alpha" : "stable";
}

// A returned request must be answered through finishAnnouncementFetch, even on failure:
// fetchInFlight stays set until then and blocks further fetches. A new locale or channel fetches
// at once, whatever the interval.
std::optional<announcementRequest> beginAnnouncementFetch(announcementState& s, bool mirrorLoaded,
                                                          runtime::TimePoint now, const std::string& version,
                                                          const std::string& channel, const std::string& locale) {
  if (!mirrorLoaded || s.fetchInFlight) return std::nullopt;
  // A clock stepped back counts as time passed, so the feed is not held
  // off for as long as the step.
  bool recent = now >= s.lastFetch && now - s.lastFetch < kAnnouncementRefetch;
  if (s.remoteLoaded && locale == s.fetchLocale && channel == s.fetchChannel && recent) return std::nullopt;
  s.fetchInFlight = true;
  s.fetchLocale = locale;
  s.fetchChannel = channel;
  s.lastFetch = now;
  return announcementRequest{version, channel, locale};
}

void finishAnnouncementFetch(announcementState& s, const announcementRequest& req,
                             const Result<std::vector<announcement>>& answer) {
  s.fetchInFlight = false;
  // An answer for another locale or channel than the one last recorded is dropped, but the flag
  // above is already cleared, so a new fetch can start.
  if (s.fetchLocale != req.locale || s.fetchChannel != req.channel) return;
  // Set on failure as well, so a failed fetch also waits out the interval; the earlier list stays
  // in place.
  s.remoteLoaded = true;
  if (answer) s.remote = *answer;
}

namespace {

// The card is drawn every frame; its summary is made again only when the
// displayed content changes.
void refreshSummary(announcementState& s) {
  if (s.displayedSummaryOf == s.displayedItem.Content) return;
  s.displayedSummary = announcementSummary(s.displayedItem.Content);
  s.displayedSummaryOf = s.displayedItem.Content;
}

}  // namespace

void chooseSidebarAnnouncement(announcementState& s) {
  // The current item holds its place until its card is hidden, even if a more severe one arrives.
  // Dismissed or gone from the feed, it is only closed here; displayed stays true, so the card
  // keeps its text while it leaves.
  if (s.displayed) {
    if (announcementDismissed(s, s.displayedItem.ID)) {
      s.cardOpen = false;
      return;
    }
    for (const announcement& a : s.remote) {
      if (a.ID == s.displayedItem.ID) {
        // The feed may have edited the item under the same ID, so the open card takes over the new
        // text.
        if (!(a == s.displayedItem)) s.displayedItem = a;
        refreshSummary(s);
        return;
      }
    }
    s.cardOpen = false;
    return;
  }
  const announcement* pick = nullptr;
  for (const announcement& a : s.remote) {
    if (announcementDismissed(s, a.ID)) continue;
    // Warning and critical rank alike and the first in feed order wins: from an ordinary A, a
    // warning B and a critical C, B is picked. Without either, the first item not dismissed is
    // used.
    if (a.Severity == "critical" || a.Severity == "warning") {
      pick = &a;
      break;
    }
    if (!pick) pick = &a;
  }
  if (!pick) return;
  s.displayed = true;
  s.displayedItem = *pick;
  s.cardOpen = true;
  refreshSummary(s);
}

void announcementCardHidden(announcementState& s) {
  s.displayed = false;
  s.displayedItem = {};
  s.displayedSummary.clear();
  s.displayedSummaryOf.clear();
}

announcementCard sidebarAnnouncementCard(const announcementState& s) {
  announcementCard c;
  if (!s.displayed) return c;
  const announcement& a = s.displayedItem;
  c.visible = s.cardOpen;
  c.title = a.Title;
  // The stored summary is used only if it was made from this very content; otherwise it is worked
  // out here, as the state is const.
  c.body = s.displayedSummaryOf == a.Content ? s.displayedSummary : announcementSummary(a.Content);
  c.warningIcon = a.Severity == "critical" || a.Severity == "warning";
  if (!a.ActionURL.empty() || !trimSpace(a.Content).empty()) c.actionLabel = "查看详情";
  return c;
}

void handleAnnouncementCard(announcementState& s, const announcementCardInput& in, const announcementActions& act) {
  // Handled first, since clearing the item leaves nothing for a click in the same frame to act on.
  if (in.hidden) {
    announcementCardHidden(s);
    if (act.redraw) act.redraw();
    return;
  }
  if (!s.displayed) return;
  const announcement& a = s.displayedItem;
  // A link takes precedence over the detail sheet. If it cannot be opened, the item is neither
  // dismissed nor closed, so the user can try again.
  if (in.action && !a.ActionURL.empty()) {
    Status st = act.openURL ? act.openURL(a.ActionURL) : Status(Fail(Error::Coded("unavailable", "no link opener")));
    if (!st) {
      if (act.showError) act.showError(std::string(kAnnouncementLinkFailed));
      return;
    }
    persistRemoteAnnouncementDismissed(s, a.ID);
    s.cardOpen = false;
    if (act.redraw) act.redraw();
    return;
  }
  if (in.action && !trimSpace(a.Content).empty()) {
    // A copy, so the sheet keeps its item when the card moves on to another.
    s.detailItem = a;
    s.detailOpen = true;
    if (act.redraw) act.redraw();
    return;
  }
  // cardOpen is not touched here; the next chooseSidebarAnnouncement finds the id in the set and
  // closes the card.
  if (in.dismissed) persistRemoteAnnouncementDismissed(s, a.ID);
}

void dismissAnnouncementDetail(announcementState& s, const announcementActions& act) {
  std::string id(trimSpace(s.detailItem.ID));
  if (!id.empty()) {
    persistRemoteAnnouncementDismissed(s, id);
    // The card may by now show a different announcement, which must stay open.
    if (s.displayed && trimSpace(s.displayedItem.ID) == id) s.cardOpen = false;
  }
  // detailItem is left filled so that the closing sheet still has its text;
  // announcementDetailClosed empties it afterwards.
  s.detailOpen = false;
  if (act.redraw) act.redraw();
}

void announcementDetailClosed(announcementState& s) {
  s.detailItem = {};
  s.detailPlain.clear();
  s.detailPlainOf.clear();
}

announcementTag announcementSeverityTag(std::string_view severity) {
  if (severity == "warning") return {"注意事项", "orange"};
  if (severity == "critical") return {"重要公告", "red"};
  // Any other severity, an empty one included, is shown as an ordinary release notice.
  return {"发布公告", "blue"};
}

ui::Interaction sidebarAnnouncement(const desktopkit::Kit& kit, ui::Ui& ui, announcementState& s,
                                    const announcementActions& act, const announcementTr& tr) {
  chooseSidebarAnnouncement(s);
  announcementCard card = sidebarAnnouncementCard(s);
  // With nothing chosen the card is still drawn, closed, so that the exit
  // of the last one can play.
  bool closed = false;
  desktopkit::AnnouncementProps p;
  p.Open = s.displayed ? &s.cardOpen : &closed;
  p.Title = card.title;
  p.Description = card.body;
  if (card.warningIcon) p.Icon = "warning";
  if (!card.actionLabel.empty()) p.ActionLabel = tr(card.actionLabel);
  p.Dismissible = true;
  p.DismissLabel = tr("关闭");
  p.Delay = std::chrono::milliseconds(300);
  revorir::AnnouncementResult r = desktopkit::Announcement(kit, ui, p);
  // A card can report its close when nothing is displayed, and that report is still passed on.
  if (s.displayed || r.Closed) {
    handleAnnouncementCard(s, {.action = r.ActionClicked, .dismissed = r.Dismissed, .hidden = r.Closed}, act);
  }
  return r.Element;
}

void announcementDetailSheet(const desktopkit::Kit& kit, ui::Ui& ui, announcementState& s,
                             const announcementActions& act, const announcementTr& tr) {
  // A copy, because OnClosed empties s.detailItem and the callbacks below read the item while the
  // sheet is drawn.
  const announcement item = s.detailItem;
  bool dismiss = false;
  desktopkit::SheetProps p;
  p.Size = desktopkit::SheetNarrow;
  p.Open = &s.detailOpen;
  p.Title = item.Title;
  p.DoneLabel = tr("完成");
  // Without an id a dismissal could not be recorded, so the button is not offered.
  if (!trimSpace(item.ID).empty()) {
    p.Footer = [&] {
      ui.Key("dismiss");
      if (desktopkit::Button(kit, ui, tr("不再显示"), {.Variant = desktopkit::ButtonQuiet}).activated) dismiss = true;
    };
  }
  p.OnClosed = [&s] { announcementDetailClosed(s); };
  bool done = desktopkit::Sheet(
      kit, ui,
      [&] {
        ui::Style body;
        body.gap = 12;
        body.align_items = ui::Align::Stretch;
        ui.Key("body");
        ui.Open(ui::Kind::Box, body);
        ui::Style meta;
        meta.axis = ui::Axis::Row;
        meta.gap = 8;
        meta.align_items = ui::Align::Center;
        ui.Key("meta");
        ui.Open(ui::Kind::Box, meta);
        announcementTag tag = announcementSeverityTag(item.Severity);
        ui.Key("severity");
        desktopkit::Tag(kit, ui, tr(tag.text), {.Color = std::string(tag.colour)});
        if (std::string date = formatAnnouncementDate(item.PublishedAt); !date.empty()) {
          ui.Key("date");
          kit.Text(ui, date, {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
        }
        ui.Close();
        if (!trimSpace(item.Content).empty()) {
          // Stripped once per content, not every frame the sheet shows.
          if (s.detailPlainOf != item.Content || s.detailPlain.empty()) {
            s.detailPlain = stripAnnouncementMarkdown(item.Content);
            s.detailPlainOf = item.Content;
          }
          ui.Key("content");
          kit.Text(ui, s.detailPlain);
        }
        ui.Close();
      },
      p);
  // The footer only notes the click, and the state changes here, once the sheet has been drawn.
  // Dismissing wins over done, as it closes the sheet too.
  if (dismiss) {
    dismissAnnouncementDetail(s, act);
  } else if (done) {
    s.detailOpen = false;
    if (act.redraw) act.redraw();
  }
}

}  // namespace kivo::desktopui

/*
 * Runs the announcement functions on hand-built states and made-up times, with no network and no
 * waiting. The strip, summary, channel and date functions go through tables of input and expected
 * output. The state tests follow the path of the data: a begun fetch is finished with a chosen
 * answer, that answer becomes the remote list, chooseSidebarAnnouncement binds the card to one
 * record, and card input or a dismissal changes what the next choice yields. The order matters
 * there, because a bound record stays until the card is reported hidden. The last two tests draw
 * the sheet and the card over several frames through the test harness.
 */
#include "app/desktop/internal/desktopui/sidebar_announcement.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

TEST(AnnouncementStrip, MarkdownBecomesPlainText) {
  // The bracket cases fix the link grammar: text runs to the first "]" and may hold a "[", the
  // target runs to the first ")", and neither may be empty. So "[x](a(b)c)" ends its target at
  // "a(b" and leaves "c)" behind. A heading takes at most six "#", and a marker counts only with
  // white space after it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"A **bold** word and [the docs](https://example.com/docs).", "A bold word and the docs."},
      {"# Heading\nbody", "Heading\nbody"},
      {"###### six\n####### seven", "six\n####### seven"},
      {"  - one\r\n* two\r\n+ three\n12. twelve\n> quote", "one\ntwo\nthree\ntwelve\nquote"},
      {"    - four spaces stay a list item's text", "- four spaces stay a list item's text"},
      {"-no space\n#tag\n1.5 kg", "-no space\n#tag\n1.5 kg"},
      {"\n\n# after blank lines", "after blank lines"},
      {"x\n- \n- y", "x\ny"},  // a marker's white space runs over the line break
      {"`code` and __under__ and *em* and ***both***", "code and under and em and both"},
      {"snake_case_name", "snake_case_name"},
      {"[]()", "[]()"},
      {"[text]()", "[text]()"},
      {"[](target)", "[](target)"},
      {"[a[b](c)", "a[b"},
      {"[a]b](c)", "[a]b](c)"},
      {"[one](x) [two](y)", "one two"},
      {"[multi\nline](x)", "multi\nline"},
      {"[unclosed](never", "[unclosed](never"},
      {"[[[[", "[[[["},
      {"[x](a(b)c)", "xc)"},
      {"[**bold link**](u)", "bold link"},
      {"# [linked heading](u)", "linked heading"},
      {"  \u3000 text \u00a0 ", "text"},
      {"", ""},
      {"\xff\xfe broken [utf](8)", "\xff\xfe broken utf"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(stripAnnouncementMarkdown(in), want) << in;
}

// No time limit is asserted. A scan that ran to the end from each "[" of 1 MiB would need about
// 2^39 steps, so it would show as a test that does not finish, and deep recursion as a stack
// overflow.
TEST(AnnouncementStrip, LongHostileInputStaysLinear) {
  // Shapes that make a backtracking matcher recurse or rescan: unclosed
  // brackets, links without a closing parenthesis, runs of markers.
  const std::string unit[] = {"[", "[a](", "*", "# ", "\n", "[x]", "](", "_"};
  for (const std::string& u : unit) {
    std::string big;
    while (big.size() < (1u << 20)) big += u;
    std::string out = stripAnnouncementMarkdown(big);
    // Only the size is checked, since the right text differs from unit to unit; stripping may
    // remove bytes but never add them.
    EXPECT_LE(out.size(), big.size()) << u;
  }
  std::string links;
  while (links.size() < (1u << 20)) links += "see [the site](https://example.com) **now**\n";
  std::string out = stripAnnouncementMarkdown(links);
  EXPECT_TRUE(out.starts_with("see the site now\nsee the site now")) << out.substr(0, 80);
  EXPECT_EQ(out.find_first_of("[]*"), std::string::npos);
}

// The limit counts the ellipsis: 84 code points stay whole, while 85 are cut to 83 plus "…", which
// is 84 again.
TEST(AnnouncementSummary, OneLineOfAtMost84CodePoints) {
  std::string s84(84, 'a'), s85(85, 'b');
  std::string cjk85;
  // This character takes three bytes in UTF-8, so a limit counted in bytes would cut far too early
  // or split a character.
  for (int i = 0; i < 85; ++i) cjk85 += "你";
  std::string cjk83;
  for (int i = 0; i < 83; ++i) cjk83 += "你";
  // In the case of 82 "c", a space and "dddd", the first 83 code points end in the space; it is
  // dropped, so the result has 83 code points with the ellipsis. The last case is 88 characters
  // long as written but 84 once stripped, so the count must come after the strip.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  **  ", ""},
      {s84, s84},
      {s85, std::string(83, 'b') + "…"},
      {cjk85, cjk83 + "…"},
      {"line one\n\n  line\ttwo", "line one line two"},
      // The cut falls after a space: the space goes before the ellipsis.
      {std::string(82, 'c') + " dddd", std::string(82, 'c') + "…"},
      {"**" + std::string(84, 'e') + "**", std::string(84, 'e')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(announcementSummary(in), want) << in;
}

// The result depends on the process's time zone, so the test pins one and puts the old one back at
// the end. The checks are EXPECT, not ASSERT, so that a failed case cannot skip the restoring.
TEST(AnnouncementDate, LocalDateOfRFC3339) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned; afterwards the pointer
  // serves only to tell whether TZ was set.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // Offsets are applied before the date is taken: 01:00 at +09:00 is 16:00 UTC the day before,
  // which is exactly 00:00 on 2026-05-01 in Shanghai. Days that don't exist, a missing offset and
  // an offset without a colon all give "".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2026-05-01T10:00:00Z", "2026-05-01"},
      {" 2026-04-30T20:00:00Z ", "2026-05-01"},  // +8 h crosses midnight
      {"2026-05-01T01:00:00+09:00", "2026-05-01"},
      {"2026-05-01T00:30:00.123456-07:00", "2026-05-01"},
      {"2024-02-29T12:00:00Z", "2024-02-29"},
      {"2025-02-29T12:00:00Z", ""},
      {"2026-05-01", ""},
      {"2026-05-01 10:00:00Z", ""},
      {"2026-13-01T10:00:00Z", ""},
      {"2026-05-01T24:00:00Z", ""},
      {"2026-05-01T10:00:00", ""},
      {"2026-05-01T10:00:00.Z", ""},
      {"2026-05-01T10:00:00+0800", ""},
      {"yesterday", ""},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(formatAnnouncementDate(in), want) << in;
  // An unset TZ and an empty one mean different things to the C library, so an unset one is
  // removed again and not set to "".
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

announcement item(std::string id, std::string severity, std::string content = "", std::string url = "") {
  return announcement{.ID = std::move(id), .Severity = std::move(severity), .Title = "t", .Content = std::move(content),
                      .ActionURL = std::move(url)};
}

TEST(AnnouncementFetch, DueOncePer300sOrOnANewLanguageOrChannel) {
  announcementState s;
  runtime::TimePoint t0{std::chrono::seconds(1'800'000'000)};
  // A refused call must leave no mark: the next line asks with the same time, language and channel
  // and has to succeed.
  EXPECT_FALSE(beginAnnouncementFetch(s, false, t0, "2.4.0", "stable", "zh-CN")) << "mirror not loaded";
  auto req = beginAnnouncementFetch(s, true, t0, "2.4.0", "stable", "zh-CN");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->version, "2.4.0");
  // 400 s is past the interval, so only the fetch in flight can hold this one back.
  EXPECT_FALSE(beginAnnouncementFetch(s, true, t0 + 400s, "2.4.0", "stable", "zh-CN")) << "one in flight";
  finishAnnouncementFetch(s, *req, std::vector<announcement>{item("a", "info")});
  EXPECT_EQ(s.remote.size(), 1u);
  // The interval runs from the start of the last fetch, t0: 299 s is too early and 300 s, below,
  // is due.
  EXPECT_FALSE(beginAnnouncementFetch(s, true, t0 + 299s, "2.4.0", "stable", "zh-CN"));

  // A failure keeps the list and waits the same 300 s.
  auto again = beginAnnouncementFetch(s, true, t0 + 300s, "2.4.0", "stable", "zh-CN");
  ASSERT_TRUE(again);
  finishAnnouncementFetch(s, *again, Fail(Error::New("feed down")));
  EXPECT_EQ(s.remote.size(), 1u);
  // The failed fetch began at t0 + 300 s, so this is 299 s after it.
  EXPECT_FALSE(beginAnnouncementFetch(s, true, t0 + 599s, "2.4.0", "stable", "zh-CN"));

  // A new language fetches at once; the old language's late answer is dropped.
  auto en = beginAnnouncementFetch(s, true, t0 + 301s, "2.4.0", "stable", "en");
  ASSERT_TRUE(en);
  EXPECT_EQ(en->locale, "en");
  // Beginning is refused while the flag is set, so two overlapping requests can only be staged by
  // clearing it by hand.
  s.fetchInFlight = false;  // the old request's answer arrives while the new one runs
  auto de = beginAnnouncementFetch(s, true, t0 + 302s, "2.4.0", "stable", "de");
  ASSERT_TRUE(de);
  // The late answer is an empty list on purpose: had it been applied, the one record kept from
  // before would be gone.
  finishAnnouncementFetch(s, *en, std::vector<announcement>{});
  EXPECT_EQ(s.remote.size(), 1u) << "stale answer applied";
  // Even a dropped answer clears the flag; while it is set no further fetch can begin.
  EXPECT_FALSE(s.fetchInFlight);
  EXPECT_TRUE(beginAnnouncementFetch(s, true, t0 + 303s, "2.4.0", "alpha", "de")) << "new channel";
  // The request is rebuilt by hand with the language and channel just begun; with others the
  // answer would be dropped as stale.
  finishAnnouncementFetch(s, announcementRequest{"2.4.0", "alpha", "de"}, std::vector<announcement>{});
  EXPECT_TRUE(s.remote.empty()) << "an empty answer empties the list";
  // A clock stepped back does not hold the feed off.
  EXPECT_TRUE(beginAnnouncementFetch(s, true, t0 - 3600s, "2.4.0", "alpha", "de"));
}

TEST(AnnouncementFetch, ChannelFollowsVersionThenSetting) {
  // The version is matched without regard to case. A beta version wins over the "alpha" setting,
  // but a "dev" version gives way to it.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"2.5.0-Alpha.1", "stable", "alpha"}, {"2.5.0-beta", "alpha", "beta"}, {"2.5.0-rc.2", "stable", "rc"},
      {"dev", "stable", "dev"},              {"dev", "alpha", "alpha"},      {"2.4.0", "alpha", "alpha"},
      {"2.4.0", "nightly", "stable"},        {"2.4.0", "", "stable"},
  };
  for (auto [v, setting, want] : cases) EXPECT_EQ(announcementChannel(v, setting), want) << v << " " << setting;
}

TEST(AnnouncementCard, WarningFirstThenTheRestAfterDismissal) {
  announcementState s;
  std::vector<std::string> persisted;
  setDismissedAnnouncements(s, {"  old  ", "", " "}, [&](const std::string& id) { persisted.push_back(id); });
  EXPECT_TRUE(announcementDismissed(s, "old"));
  EXPECT_EQ(s.dismissedIDs->size(), 1u);
  // The order is chosen to mislead: the critical record comes first but is dismissed, and the info
  // record stands before the warning, so a plain first match would pick the wrong one.
  s.remote = {item("old", "critical"), item("i1", "info", "**hi** there"), item("w1", "warning", "", "https://x")};

  chooseSidebarAnnouncement(s);
  ASSERT_TRUE(s.displayed);
  EXPECT_EQ(s.displayedItem.ID, "w1");
  announcementCard c = sidebarAnnouncementCard(s);
  EXPECT_TRUE(c.visible);
  EXPECT_TRUE(c.warningIcon);
  EXPECT_EQ(c.actionLabel, "查看详情");

  persistRemoteAnnouncementDismissed(s, " w1 ");
  persistRemoteAnnouncementDismissed(s, "w1");
  persistRemoteAnnouncementDismissed(s, "  ");
  // Three calls, one callback: the id arrives trimmed, the repeat is no longer new, and the blank
  // one is ignored.
  EXPECT_EQ(persisted, std::vector<std::string>{"w1"});
  chooseSidebarAnnouncement(s);
  EXPECT_FALSE(s.cardOpen);
  EXPECT_EQ(s.displayedItem.ID, "w1") << "stays bound until the card has hidden";
  announcementCardHidden(s);
  chooseSidebarAnnouncement(s);
  EXPECT_EQ(s.displayedItem.ID, "i1");
  c = sidebarAnnouncementCard(s);
  EXPECT_FALSE(c.warningIcon);
  EXPECT_EQ(c.body, "hi there");
  EXPECT_EQ(c.actionLabel, "查看详情");

  // An edited record updates the card in place; a vanished one closes it.
  s.remote[1].Title = "edited";
  chooseSidebarAnnouncement(s);
  EXPECT_EQ(s.displayedItem.Title, "edited");
  EXPECT_TRUE(s.cardOpen);
  // Removes "i1", the bound record; "old" and "w1" remain, both dismissed.
  s.remote.erase(s.remote.begin() + 1);
  chooseSidebarAnnouncement(s);
  EXPECT_FALSE(s.cardOpen);
  announcementCardHidden(s);
  chooseSidebarAnnouncement(s);
  EXPECT_FALSE(s.displayed) << "only dismissed items are left";
  EXPECT_FALSE(sidebarAnnouncementCard(s).visible);
}

TEST(AnnouncementCard, ActionOnlyWithLinkOrContent) {
  announcementState s;
  s.remote = {item("bare", "info", "   \n ")};
  chooseSidebarAnnouncement(s);
  EXPECT_EQ(sidebarAnnouncementCard(s).actionLabel, "");
  // Without the session's list, a dismissal is kept in memory only.
  persistRemoteAnnouncementDismissed(s, "bare");
  // The callback was never set here, and calling an empty std::function throws, so the dismissal
  // has to check for it first.
  EXPECT_TRUE(announcementDismissed(s, "bare"));

  EXPECT_EQ(announcementSeverityTag("warning").text, "注意事项");
  EXPECT_EQ(announcementSeverityTag("critical").colour, "red");
  EXPECT_EQ(announcementSeverityTag("info").text, "发布公告");
  EXPECT_EQ(announcementSeverityTag("odd").colour, "blue");
}

// A state with services that record their calls. The lambdas capture this, so an instance must
// stay where it was built: a copy's callbacks would still write to the first one.
struct cardWindow {
  announcementState s;
  std::vector<std::string> opened, errors, persisted;
  int redraws = 0;
  bool linkWorks = true;
  announcementActions act{
      .openURL =
          [this](const std::string& url) -> Status {
        // Recorded before the outcome is known, so opened counts attempts, failed ones too.
        opened.push_back(url);
        if (!linkWorks) return Fail(Error::New("no browser"));
        return Ok();
      },
      .showError = [this](const std::string& t) { errors.push_back(t); },
      .redraw = [this] { ++redraws; },
  };
  cardWindow() {
    setDismissedAnnouncements(s, {}, [this](const std::string& id) { persisted.push_back(id); });
  }
};

TEST(AnnouncementCard, ALinkDismissesOnlyOnceItOpened) {
  cardWindow w;
  w.s.remote = {item("w", "warning", "", "https://example.com/notes")};
  chooseSidebarAnnouncement(w.s);
  w.linkWorks = false;
  handleAnnouncementCard(w.s, {.action = true}, w.act);
  EXPECT_EQ(w.errors, std::vector<std::string>{"无法打开链接。"});
  EXPECT_TRUE(w.s.cardOpen);
  EXPECT_TRUE(w.persisted.empty());

  w.linkWorks = true;
  handleAnnouncementCard(w.s, {.action = true}, w.act);
  EXPECT_EQ(w.opened.size(), 2u);
  EXPECT_EQ(w.persisted, std::vector<std::string>{"w"});
  // After a link has opened, the card closes at once, without waiting for the next choice.
  EXPECT_FALSE(w.s.cardOpen);
  EXPECT_FALSE(w.s.detailOpen);
  handleAnnouncementCard(w.s, {.hidden = true}, w.act);
  EXPECT_FALSE(w.s.displayed);
}

TEST(AnnouncementCard, ContentOpensTheSheetWhoseDismissalClosesBoth) {
  cardWindow w;
  w.s.remote = {item("i", "info", "# Notes\nRead **this**."), item("j", "info")};
  chooseSidebarAnnouncement(w.s);
  handleAnnouncementCard(w.s, {.action = true}, w.act);
  EXPECT_TRUE(w.s.detailOpen);
  EXPECT_EQ(w.s.detailItem.ID, "i");
  EXPECT_TRUE(w.s.cardOpen) << "opening the sheet is no dismissal";
  EXPECT_TRUE(w.persisted.empty());
  EXPECT_TRUE(w.opened.empty());

  dismissAnnouncementDetail(w.s, w.act);
  EXPECT_FALSE(w.s.detailOpen);
  EXPECT_FALSE(w.s.cardOpen);
  EXPECT_EQ(w.persisted, std::vector<std::string>{"i"});
  // The item is cleared only when the sheet reports that it has closed, so its text is still there
  // while it closes.
  announcementDetailClosed(w.s);
  EXPECT_EQ(w.s.detailItem, announcement{});
  handleAnnouncementCard(w.s, {.hidden = true}, w.act);
  chooseSidebarAnnouncement(w.s);
  EXPECT_EQ(w.s.displayedItem.ID, "j");

  // The close button dismisses; the next frame's choice closes the card.
  handleAnnouncementCard(w.s, {.dismissed = true}, w.act);
  EXPECT_EQ(w.persisted, (std::vector<std::string>{"i", "j"}));
  chooseSidebarAnnouncement(w.s);
  EXPECT_FALSE(w.s.cardOpen);
}

// Stands in for the translator and returns the text unchanged.
std::string identity(std::string_view t) { return std::string(t); }

TEST(AnnouncementSheet, MetaRowContentAndDismissButton) {
  struct sheetCase {
    announcement a;
    bool date, content, dismiss;
  };
  announcement dated = item("w", "warning", "**Read** [this](https://x)");
  dated.PublishedAt = "2026-05-01T12:00:00Z";
  // With no id, no content and an unreadable date, the sheet should show the severity tag alone,
  // without a dismiss button.
  announcement undated = item("", "info");
  undated.PublishedAt = "not a date";
  const sheetCase cases[] = {{dated, true, true, true}, {undated, false, false, false}};
  for (const sheetCase& c : cases) {
    // A new harness for each case, so that elements drawn for the first sheet cannot be found in
    // the second.
    desktopkit::testutil::Harness h(false, 800, 600);
    cardWindow w;
    w.s.detailItem = c.a;
    w.s.detailOpen = true;
    for (int i = 0; i < 30; ++i) {
      h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) { announcementDetailSheet(kit, ui, w.s, w.act, identity); });
      h.Step(20);
    }
    // The sheet has a "content" of its own: look inside the body.
    const ui::Element& body = h.At({"sheet-panel", "body"});
    EXPECT_NE(h.Child(body, "severity"), nullptr) << c.a.ID;
    EXPECT_EQ(h.Child(body, "date") != nullptr, c.date) << c.a.ID;
    EXPECT_EQ(h.Child(body, "content") != nullptr, c.content) << c.a.ID;
    EXPECT_EQ(h.ui().Find("dismiss") != nullptr, c.dismiss) << c.a.ID;
    if (c.content) {
      // Nothing in the test sets detailPlain; drawing the sheet fills it from the item's Markdown.
      EXPECT_EQ(w.s.detailPlain, "Read this");
    }
  }
}

TEST(AnnouncementCard, DrawnCardFollowsTheChoice) {
  desktopkit::testutil::Harness h(false, 400, 600);
  cardWindow w;
  w.s.remote = {item("i", "info", "hello")};
  auto frame = [&] {
    h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) { sidebarAnnouncement(kit, ui, w.s, w.act, identity); });
    h.Step(50);
  };
  for (int i = 0; i < 12; ++i) frame();
  EXPECT_TRUE(w.s.displayed);
  EXPECT_TRUE(w.s.cardOpen);
  EXPECT_EQ(w.s.displayedSummary, "hello");
  // Dismissed directly in the state and not through the card's input, so the next drawn frame has
  // to notice it by itself.
  persistRemoteAnnouncementDismissed(w.s, "i");
  // The card closes, plays its exit and reports it: the item is let go.
  for (int i = 0; i < 40 && w.s.displayed; ++i) frame();
  EXPECT_FALSE(w.s.cardOpen);
  // The loop above gives up after 40 frames, so a card that never reports its exit fails here and
  // does not hang the test.
  EXPECT_FALSE(w.s.displayed);
}

}  // namespace
}  // namespace kivo::desktopui

/*
 * Exercises the empty states from the parts up to the whole window. The palette and the drawing
 * blocks come first, laid out in a headless window and read back as elements and pixels. Next come
 * the constraint chips and widening candidates, computed from a plain view with counts put into
 * the mirror's table by hand. The last group runs a desktop shell against a scripted service: a
 * test prepares the answers, starts the shell, runs frames until the background work it depends on
 * has landed, and then reads the drawn tree. Changes made directly on the view show up in a later
 * frame, so most checks follow a frame, a settle or a wait.
 */
#include "app/desktop/internal/desktopui/history/history_empty_states.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/history/history_empty.h"
#include "app/desktop/internal/desktopui/history/history_relax.h"
#include "app/desktop/internal/desktopui/history/history_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/encoding/encoding.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using testing::findUnder;
using testing::textOf;
using ui::Color;

// --- the palette and the building blocks ---

TEST(HistoryEmptyBlocks, PaletteSlotsFollowTheScheme) {
  // Both palettes are built without a theme, so the literals below are the schemes' own colours.
  const emptyPalette light = emptyPaletteFor(false, nullptr), dark = emptyPaletteFor(true, nullptr);
  struct row {
    // A reference, so the two palettes must outlive the table; they are locals of the same test.
    const emptyPalette& p;
    int slot;
    Color want;
  } rows[] = {
      {dark, kEmptyDivider, Color::Rgba(255, 255, 255, 20)},
      {dark, kEmptyFrontShadow, Color::Rgba(0, 0, 0, 97)},
      {light, kEmptyFrontShadow, Color::Rgba(0x11, 0x11, 0x14, 15)},
      {light, kEmptySurface, Color::Rgba(255, 255, 255)},
      {dark, kEmptySurface, Color::Rgba(0x24, 0x24, 0x28)},
      {light, kEmptyAccentText, Color::Rgba(0x15, 0x5d, 0xfc)},
      {dark, kEmptyAccentTint, Color::Rgba(0x2b, 0x7f, 0xff, 36)},
      {light, kEmptyLiveGreen, Color::Rgba(0x5e, 0xa5, 0x00)},
  };
  for (const row& r : rows) EXPECT_EQ(r.p[r.slot].Hex(), r.want.Hex()) << "slot " << r.slot << " dark " << r.p.dark;
  // The canvas is compared with the kit's own value and not a literal, so the empty states keep
  // blending into the workspace if that colour changes.
  EXPECT_EQ(light[kEmptyCanvas], (desktopkit::Kit{false, nullptr}.workspaceCanvas()));
  EXPECT_EQ(dark[kEmptyCanvas], (desktopkit::Kit{true, nullptr}.workspaceCanvas()));
  // The first argument wins: with both set the style is primary. The second matters once the first
  // is false, where it chooses between quiet and standard.
  EXPECT_EQ(emptyButtonStyleOf(true, true), emptyButtonStyle::primary);
  EXPECT_EQ(emptyButtonStyleOf(false, true), emptyButtonStyle::quiet);
  EXPECT_EQ(emptyButtonStyleOf(false, false), emptyButtonStyle::standard);
}

TEST(HistoryEmptyBlocks, ButtonsBadgesAndRowsHaveTheirPartsAndLook) {
  runtime::FakeClock clock;
  for (bool dark : {false, true}) {
    // Each scheme gets its own window, so no element of the light pass can answer a lookup in the
    // dark one.
    ui::HeadlessWindow win{clock, 600, 400};
    const emptyPalette p = emptyPaletteFor(dark, nullptr);
    win.Frame([&](ui::Ui& ui) {
      desktopkit::Kit{dark, nullptr}.ScaledUiRoot(
          ui,
          [&] {
            // Each key names the block drawn right after it; the lookups below find the blocks by
            // these keys, so a key and its call have to stay together.
            ui.Key("std");
            emptyActionButton(ui, dark, nullptr, "Standard", "", "", p, emptyButtonStyle::standard);
            ui.Key("pri");
            emptyActionButton(ui, dark, nullptr, "Primary", "copy", "Esc", p, emptyButtonStyle::primary);
            ui.Key("quiet");
            emptyActionButton(ui, dark, nullptr, "Quiet", "", "Esc", p, emptyButtonStyle::quiet);
            ui.Key("plain-badge");
            emptySquircleBadge(ui, dark, nullptr, "search", std::nullopt, p,
                               {p[kEmptySubtleSurface], p[kEmptyBorder], p[kEmptySecondaryText]});
            ui.Key("dot-badge");
            emptySquircleBadge(ui, dark, nullptr, "tag", Color::Rgba(255, 0, 0), p,
                               {p[kEmptyWarningTint], p[kEmptyWarningTintBorder], p[kEmptyWarningText]});
            ui.Key("guide");
            emptyGuideStaticRow(ui, dark, nullptr, "copy", "Title", "Subtitle", p, "");
            ui.Key("title");
            emptyTitleText(ui, "A title long enough to wrap onto a second line inside its box of 420", p);
            ui.Key("desc");
            emptyDescText(ui, "A description", p);
          },
          1);
    });
    // The finished frame's tree stays readable after `Frame` returns, so all checks run outside
    // the drawing callback.
    const ui::Ui& ui = win.ui();
    const ui::Element* std = ui.Find("std");
    ASSERT_NE(std, nullptr);
    EXPECT_EQ(std->children.size(), 1u) << "no icon, no keycap: the label alone";
    EXPECT_EQ(std->style.shadows.empty(), dark) << "a standard button has a shadow in the light scheme only";
    EXPECT_EQ(std->label, "Standard");
    EXPECT_EQ(std->role, "button");
    const ui::Element* pri = ui.Find("pri");
    EXPECT_TRUE(pri->style.shadows.empty());
    ASSERT_NE(findUnder(ui, pri, "ic"), nullptr);
    const ui::Element* kbd = findUnder(ui, pri, "kbd");
    ASSERT_NE(kbd, nullptr);
    // Alpha 51 of 255 is one fifth, which lets the primary fill show through the keycap; the quiet
    // button's keycap takes its fill from the palette instead.
    EXPECT_EQ(kbd->style.background, Color::Rgba(255, 255, 255, 51)) << "a primary keycap is translucent white";
    const ui::Element* qkbd = findUnder(ui, ui.Find("quiet"), "kbd");
    ASSERT_NE(qkbd, nullptr);
    EXPECT_EQ(qkbd->style.background, p[kEmptyKeycapFill]);
    EXPECT_TRUE(ui.Find("quiet")->style.shadows.empty());
    // A badge drawn with `std::nullopt` for its dot colour has no pip at all, not an invisible
    // one.
    EXPECT_EQ(findUnder(ui, ui.Find("plain-badge"), "pip"), nullptr);
    const ui::Element* pip = findUnder(ui, ui.Find("dot-badge"), "pip");
    ASSERT_NE(pip, nullptr);
    EXPECT_EQ(pip->style.background, p[kEmptyCanvas]) << "the ring matches the workspace behind the badge";
    // The guide row was given an empty keycap text, which leaves the keycap element out.
    EXPECT_EQ(findUnder(ui, ui.Find("guide"), "kbd"), nullptr);
    // Wrapped lines stay centred under the badge.
    for (const char* key : {"title", "desc"}) {
      const ui::Element* text = findUnder(ui, ui.Find(key), "text");
      ASSERT_NE(text, nullptr) << key;
      EXPECT_EQ(text->text_style.halign, ui::TextStyle::HAlign::Center) << key;
    }
    // Decoration is kept from assistive technology, never from the picture.
    for (const ui::Element* e : {ui.Find("dot-badge"), findUnder(ui, ui.Find("guide"), "ic"), findUnder(ui, pri, "ic"),
                                 kbd, qkbd}) {
      // The list is built from lookups that can come back null, so each entry is asserted before
      // it is read.
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->role, "presentation") << e->key;
      EXPECT_FALSE(e->hidden) << e->key;
    }
    // The badge tile is drawn in the tone's fill (a point clear of the icon).
    const ui::Element* tile = findUnder(ui, ui.Find("dot-badge"), "tile");
    ASSERT_NE(tile, nullptr);
    // The root is drawn at scale 1, so the tile's layout rectangle can be used directly as pixel
    // coordinates: 6 in from its left edge, halfway down.
    const Color px = win.Pixel(tile->rect.x + 6, tile->rect.y + tile->rect.h / 2);
    if (!dark) {
      EXPECT_EQ(px.Hex(), p[kEmptyWarningTint].Hex());
    }
  }
}

// --- the conditions: chips and widening candidates ---

struct Conditions : testing::Window {
  // The language is fixed before any label is built, so labels and the `tr` comparisons agree on
  // it.
  Conditions() : testing::Window(false) { view.language = "en"; }
  // Gives the candidate `id` a count in the mirror's search count table.
  void Count(const std::string& id, uint64_t n) {
    // The table is keyed by the candidate's query, not its id, so the candidates are rebuilt from
    // the view as it is now. Set the conditions first: a count entered before a condition changes
    // belongs to the earlier query. An id that is no candidate stores nothing.
    for (const historyRelaxation& r : buildRelaxationCandidates(historyViewOf(view))) {
      if (r.id == id) live.catalogue.countsForTesting()[r.query] = n;
    }
  }
  // Reduces candidates to their ids, so that membership and order are compared in one expression.
  std::vector<std::string> ids(const std::vector<historyRelaxation>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.id);
    return out;
  }
};

TEST(HistoryRelax, ATagScopeWithASecondTagOffersEachSideAlone) {
  Conditions w;
  w.view.nav = "tag:A";
  // Tags are joined by the unit separator 0x1f. The literal is split in two because B is a hex
  // digit: written together, the escape would swallow it and read as 0x1fB.
  w.view.tag =
      "A\x1f"
      "B";
  EXPECT_TRUE(hasExtraTagFilter(historyViewOf(w.view)));
  const auto chips = activeConstraintChips(w.view);
  // A fatal check, because the lines below index both chips.
  ASSERT_EQ(chips.size(), 2u);
  EXPECT_EQ(chips[0].id, "scope");
  EXPECT_EQ(chips[0].value, "A");
  EXPECT_EQ(chips[0].kind, 1);
  EXPECT_EQ(chips[1].id, "tag");
  EXPECT_EQ(chips[1].value, "B");
  const auto c = buildRelaxationCandidates(historyViewOf(w.view));
  ASSERT_EQ(w.ids(c), (std::vector<std::string>{"scope", "tag"}));
  EXPECT_EQ(c[0].query.tags, (std::vector<std::string>{"B"})) << "leaving the scope keeps the other tag";
  EXPECT_EQ(c[1].query.tags, (std::vector<std::string>{"A"})) << "dropping the extra tag keeps the scope";
  // The candidate was built from a view handle, yet applying it changes the test's own view: "A"
  // and "B" under the scope tag:A become the plain tag filter "B" under "all".
  c[0].apply();
  EXPECT_EQ(w.view.nav, "all");
  EXPECT_EQ(w.view.tag, "B");
}

TEST(HistoryRelax, CandidatesCountOnlyWhatTheCountTableAnsweredAndAtMostFour) {
  Conditions w;
  // Five conditions are set, one more than may be shown, so that the limit of four can be seen to
  // drop one.
  w.view.nav = "pinned";
  w.view.timeRange = "today";
  w.view.kind = "图片";
  w.view.search.extension = "png";
  w.view.query = w.view.search.buffer = "holiday photos of 2024";
  w.view.entries.resize(3);  // loaded entries never count
  EXPECT_EQ(w.ids(buildRelaxationCandidates(historyViewOf(w.view))),
            (std::vector<std::string>{"scope", "time", "type", "extension", "query"}));
  EXPECT_TRUE(activeRelaxations(w.view).empty()) << "no count answered yet";
  // The queries to ask for are not filtered by count. If they were, a candidate without an answer
  // would never be asked about and could never appear.
  EXPECT_EQ(searchRelaxationQueries(w.view).size(), 5u) << "every candidate is asked for, whatever its count";
  // "time" is left without an entry here; a candidate missing from the table is treated like one
  // with a count of zero.
  w.Count("scope", 7);
  w.Count("type", 3);
  w.Count("extension", 1);
  w.Count("query", 9);
  auto active = activeRelaxations(w.view);
  EXPECT_EQ(w.ids(active), (std::vector<std::string>{"scope", "type", "extension", "query"}))
      << "a zero count between them is skipped and takes no place";
  EXPECT_EQ(active[0].count, 7u);
  // Now all five have a count. The first four in candidate order stay and "query" drops out,
  // although its 9 is the highest count: the order is fixed and not ranked by count.
  w.Count("time", 2);
  EXPECT_EQ(w.ids(activeRelaxations(w.view)), (std::vector<std::string>{"scope", "time", "type", "extension"}));
  // The query candidate's label cuts a long text to 15 characters.
  const auto c = buildRelaxationCandidates(historyViewOf(w.view));
  // The 15 characters include the space after "photos" (7 + 1 + 6 + 1), which is why a space
  // stands before the ellipsis.
  EXPECT_NE(c.back().label.find("holiday photos …"), std::string::npos) << c.back().label;
  // The text is held twice, as the query and as the search buffer, and the candidate has to clear
  // both.
  c.back().apply();
  EXPECT_TRUE(w.view.query.empty());
  EXPECT_TRUE(w.view.search.buffer.empty());
  EXPECT_EQ(w.view.kind, "图片") << "the filters stay";
}

TEST(HistoryRelax, EdgeCasesOfTheConditions) {
  {
    Conditions w;  // nothing narrows the view
    EXPECT_TRUE(activeConstraintChips(w.view).empty());
    EXPECT_TRUE(buildRelaxationCandidates(historyViewOf(w.view)).empty());
    EXPECT_TRUE(searchRelaxationQueries(w.view).empty());
  }
  {
    Conditions w;  // the favourites scope with the favourite condition: no extra filter
    w.view.nav = "pinned";
    w.view.search.favorite = true;
    // The favourites scope already says what the favourite condition says, so the two fold into
    // one chip and one candidate; a second one would offer to drop a condition that changes
    // nothing.
    const auto chips = activeConstraintChips(w.view);
    ASSERT_EQ(chips.size(), 1u);
    EXPECT_EQ(chips[0].value, w.view.tr("已收藏")) << "no star";
    EXPECT_EQ(w.ids(buildRelaxationCandidates(historyViewOf(w.view))), (std::vector<std::string>{"scope"}));
  }
  {
    Conditions w;  // a device scope with another source
    w.view.nav = "device:D1";
    // A source other than the scope's own device counts as an extra filter and so becomes a
    // candidate of its own.
    w.view.source = "D2";
    const auto c = buildRelaxationCandidates(historyViewOf(w.view));
    ASSERT_EQ(w.ids(c), (std::vector<std::string>{"scope", "source"}));
    c[0].apply();
    EXPECT_EQ(w.view.source, "D2") << "leaving the scope keeps the other source";
  }
  {
    Conditions w;  // a text of exactly 16 characters with a time outside the table
    // Sixteen characters are shown whole. The 22 characters of the earlier test became 15 plus the
    // ellipsis, which is sixteen again, so a cut label is no longer than the longest uncut one.
    w.view.query = w.view.search.buffer = "abcdefghijklmnop";
    w.view.timeRange = "someday";
    const auto c = buildRelaxationCandidates(historyViewOf(w.view));
    ASSERT_EQ(w.ids(c), (std::vector<std::string>{"time", "query"}));
    // A time range without a label of its own appears under its raw value instead of vanishing
    // from the candidate.
    EXPECT_NE(c[0].label.find("someday"), std::string::npos);
    EXPECT_NE(c[1].label.find("abcdefghijklmnop"), std::string::npos);
    EXPECT_EQ(c[1].label.find("…"), std::string::npos);
  }
  {
    Conditions w;  // a type the service cannot search
    w.view.kind = "代码";
    w.view.query = "x";
    EXPECT_TRUE(isSearchUnavailableState(w.view));
    // Two conditions are set, yet no counts are requested: the type rules the search out, whatever
    // the text says.
    EXPECT_TRUE(searchRelaxationQueries(w.view).empty());
  }
}

// --- the states in the window ---

struct Shell : testing::DesktopShell {
  Shell() : DesktopShell(1100, 720) {}
  // Kept apart from the constructor so that a test can script, hold or replace service answers
  // before the first load reads them.
  void Start() {
    StartDesktop();
    installMainWindow(*desktop);
    // The view holds a plain pointer to the fixture's store, through which the tests read the
    // toasts that the window raises.
    v().toasts = &toasts;
  }
  // Frames until the reload a change started has settled and the motion
  // of the results has ended.
  void Settle() {
    // The clock moves 50 ms with each poll. Both conditions are needed: the foreground load may be
    // over while another task is still running.
    ASSERT_TRUE(FramesUntil([&] {
      clock.Advance(50ms);
      return !desktop->live().history.foregroundLoading && desktop->live().runningTasks() == 0;
    }));
    // Jumps a full second at once, so that animations are over before elements are looked up or
    // clicked.
    clock.Advance(1s);
    Frame();
    Frame();
  }
  // No task of the window runs and nothing they posted waits for a frame.
  bool Idle() { return desktop->live().runningTasks() == 0 && desktop->live().core->results.size() == 0; }
  // Short keys such as "t", "s", "kbd" or "cnt" name a part inside a block, so they are looked up
  // beneath a parent and not in the whole window.
  const ui::Element* In(std::string_view parent, std::string_view key) {
    return findUnder(win.ui(), Find(parent), key);
  }
  // The text under `key` inside the empty state.
  std::string Text(std::string_view key) { return textOf(win.ui(), In("empty-shell", key)); }

  revorir::ToastStore toasts;
};

TEST(HistoryEmptyStates, AnEmptyHistoryShowsTheFirstRunWithThePairingRowAndTheImport) {
  Shell s;
  s.Start();
  // The first load shows its page (here the empty state) before it reads
  // the service's snapshot, the devices among it: the load has ended once
  // the window is idle. (Devices set while it still read would be replaced
  // by those it had read before the service's answer below changed.)
  ASSERT_TRUE(s.FramesUntil([&] { return s.Find("empty-shell") != nullptr && s.Idle(); }));
  ASSERT_NE(s.Find("canvas-emblem"), nullptr);
  EXPECT_EQ(s.Find("canvas-emblem")->role, "presentation") << "the emblem is decoration";
  ASSERT_NE(s.Find("dot-halo"), nullptr);
  EXPECT_EQ(s.Find("dot-halo")->role, "presentation");
  EXPECT_NE(s.In("cat", "mark"), nullptr) << "the product mark";
  ASSERT_NE(s.Find("listen-pill"), nullptr);
  EXPECT_EQ(s.Text("title"), s.v().tr("还没有剪贴板历史"));
  EXPECT_EQ(textOf(s.win.ui(), s.In("row-devices", "t")), s.v().tr("关联其他设备"));
  EXPECT_NE(s.Find("import-v1"), nullptr);
  EXPECT_EQ(s.In("row-copy", "kbd") != nullptr, true);

  // Two paired devices, one online: the sync-ready row and no import. The
  // service says so too, so a reload in between brings the same devices.
  s.service->Answer("/v1/status", {{"id", "inst-1"},
                                   {"name", "fake"},
                                   {"peers", nlohmann::json::array({{{"id", "d1"}, {"name", "a"}, {"connected", true}},
                                                                    {{"id", "d2"}, {"name", "b"}}})},
                                   {"pending", nlohmann::json::array()}});
  device d1, d2;
  d1.id = "d1";
  d1.online = true;
  d2.id = "d2";
  s.v().devices.push_back(d1);
  s.v().devices.push_back(d2);
  std::string sub = s.v().tr("已关联 %d 台设备（%d 台在线），复制后自动同步");
  // Each replacement fills the first placeholder still left, so the order matters: first the
  // total, then the number online. A translation without two placeholders would make `replace`
  // throw, as `find` would return npos.
  sub.replace(sub.find("%d"), 2, "2");
  sub.replace(sub.find("%d"), 2, "1");
  EXPECT_TRUE(s.FramesUntil([&] { return textOf(s.win.ui(), s.In("row-devices", "s")) == sub; }))
      << textOf(s.win.ui(), s.In("row-devices", "s"));
  EXPECT_EQ(textOf(s.win.ui(), s.In("row-devices", "act")), s.v().tr("管理"));
  EXPECT_EQ(s.Find("import-v1"), nullptr);
  s.ClickOn("row-devices");
  EXPECT_EQ(s.v().page, "devices");
}

// The card names the chord the helper opens the Quick Panel with, read
// from the same settings: the panel's own shortcut ("Win+V" as the
// "Ctrl+Alt+V" it takes effect as), the user's chords for the toggle
// action before it, nothing when nothing is bound.
TEST(HistoryEmptyStates, TheQuickPanelRowShowsTheChordTheHelperRegisters) {
  struct Case {
    const char* name;
    nlohmann::json desktop;
    const char* chord;  // "" : no keycap
  } cases[] = {
      {"the defaults", nlohmann::json::object(), "Ctrl+Alt+V"},
      {"the panel's setting", {{"quick_panel_shortcut", "Ctrl+`"}}, "Ctrl+`"},
      {"Win+V", {{"quick_panel_shortcut", "Win+V"}}, "Ctrl+Alt+V"},
      {"the user's chords",
       {{"quick_panel_shortcut", "Ctrl+Alt+V"}, {"shortcuts", {{"global.toggleQuickPanel", {"Ctrl+Shift+K", "Alt+Q"}}}}},
       "Ctrl+Shift+K / Alt+Q"},
      {"unbound", {{"quick_panel_shortcut", ""}}, ""},
  };
  for (const Case& c : cases) {
    Shell s;
    // The case is const, so the language is added to a copy.
    nlohmann::json desktop = c.desktop;
    desktop["language"] = "en";
    s.service->Answer("/v1/config", {{"revision", "3"}, {"config", {{"desktop", desktop}}}});
    s.Start();
    // The row can be on screen before the configuration has arrived. Reading the keycap at that
    // point could find a chord that does not come from this case's settings.
    ASSERT_TRUE(s.FramesUntil([&] {
      return s.Find("row-quick") != nullptr && s.v().live && s.v().live->configState.is_object() &&
             s.v().live->configState.contains("config");
    })) << c.name;
    // The tree that ended the wait may have been drawn before the configuration was taken in; one
    // more frame draws the row from it.
    s.Frame();
    const ui::Element* kbd = s.In("row-quick", "kbd");
    if (std::string(c.chord).empty()) {
      EXPECT_EQ(kbd, nullptr) << c.name;
      // With nothing bound the missing keycap is the whole expectation, and the checks below would
      // read a null element.
      continue;
    }
    ASSERT_NE(kbd, nullptr) << c.name;
    // Several user chords for the action are shown in their configured order, joined by " / ", and
    // the panel's own shortcut is then left out.
    EXPECT_EQ(textOf(s.win.ui(), kbd), c.chord) << c.name;
  }
}

TEST(HistoryEmptyStates, TheSampleClipIsOneLocalSubmissionAndSelectsTheNewItem) {
  Shell s;
  // Atomic, because the request runs as a background task and the handler may be called away from
  // the test's thread.
  std::atomic<int> calls{0};
  s.service->Script("POST /v1/submissions", [&](const nlohmann::json&) {
    ++calls;
    return std::pair{200, nlohmann::json{{"stage", "stored"}, {"phase", "committed"}, {"history_id", "i9"}}};
  });
  s.Start();
  // Idle: the first load's snapshot (with the configuration's language,
  // which the sample text is written in) has landed too.
  ASSERT_TRUE(
      s.FramesUntil([&] { return s.Find("sample-copy") != nullptr && s.desktop->live().history.loaded && s.Idle(); }));
  s.v().query = s.v().search.buffer = "";
  trySampleCopy(s.v());
  // No frame runs between the two calls, so the first must mark the mirror busy before it returns.
  // If the mark came with the reply, two submissions would go out.
  trySampleCopy(s.v());  // a second click while the first runs does nothing
  // `busy` holds until the reply has been handled, so the selection and the toasts can be checked
  // once it is clear.
  ASSERT_TRUE(s.FramesUntil([&] { return !s.desktop->live().busy; }));
  EXPECT_EQ(calls.load(), 1);
  const auto bodies = s.service->Bodies("POST /v1/submissions");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["local_only"], true) << "the sample stays on this device";
  EXPECT_EQ(bodies[0]["request_id"].get<std::string>().size(), 32u);
  EXPECT_FALSE(bodies[0].contains("device_ids"));
  // The part's bytes travel as base64 text, so they are decoded before being compared with the
  // sample sentence.
  const std::string data = bodies[0]["snapshot"]["Parts"][0]["Data"];
  auto decoded = encoding::Base64StdDecode(data);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), s.v().tr("让每一次复制更有用 — Kivo 示例文本"));
  EXPECT_EQ(bodies[0]["snapshot"]["Parts"][0]["Format"], "text/plain");
  // The id comes from the reply's `history_id`. It is kept as pending because the new item is not
  // necessarily listed yet when the reply arrives.
  EXPECT_EQ(s.desktop->live().history.pendingSelectID, "i9");
  EXPECT_TRUE(s.toasts.items().empty());
}

TEST(HistoryEmptyStates, ASampleClipTakenBeforeTheConfigurationLandsIsInTheWindowsLanguage) {
  Shell s;
  s.service->Script("POST /v1/submissions", [](const nlohmann::json&) {
    return std::pair{200, nlohmann::json{{"stage", "stored"}, {"phase", "committed"}, {"history_id", "i9"}}};
  });
  // The first window goes up; the configuration read behind it waits.
  s.service->Hold("GET /v1/config");
  s.Start();
  // Set after the start and with the configuration held, so this value is the one language the
  // window can go by.
  s.v().language = "en";
  ASSERT_TRUE(s.FramesUntil([&] { return s.Find("sample-copy") != nullptr && s.desktop->live().history.loaded; }));
  // Guards the premise: had the configuration already landed, the checks below would pass without
  // showing anything about the time before it.
  ASSERT_TRUE(s.desktop->live().history.configPending) << "the configuration is still held";
  EXPECT_EQ(s.v().currentLanguage(), "en");
  // The expected text is translated with an explicit "en" and not through the view's `tr`, so it
  // does not depend on the language lookup being tested.
  EXPECT_EQ(s.Text("title"), i18n::TranslateText("en", "还没有剪贴板历史"));
  trySampleCopy(s.v());
  ASSERT_TRUE(s.FramesUntil([&] { return !s.desktop->live().busy; }));
  const auto bodies = s.service->Bodies("POST /v1/submissions");
  ASSERT_EQ(bodies.size(), 1u);
  auto decoded = encoding::Base64StdDecode(bodies[0]["snapshot"]["Parts"][0]["Data"].get<std::string>());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()),
            i18n::TranslateText("en", "让每一次复制更有用 — Kivo 示例文本"));
  // Releases the held answer. The pending flag can clear only now, and the language must be the
  // same once the configuration is in.
  s.service->Open();
  EXPECT_TRUE(s.FramesUntil([&] { return !s.desktop->live().history.configPending; }));
  EXPECT_EQ(s.v().currentLanguage(), "en");
}

TEST(HistoryEmptyStates, ASampleClipThatFailedDespiteA200ShowsTheErrorToast) {
  Shell s;
  // The transport succeeds and the body reports the failure. The HTTP status alone therefore
  // cannot decide success; the stage and phase have to be read too.
  s.service->Script("POST /v1/submissions", [](const nlohmann::json&) {
    return std::pair{
        200, nlohmann::json{
                 {"stage", "rejected"}, {"phase", "failed"}, {"error", {{"code", "internal"}, {"message", "no"}}}}};
  });
  s.Start();
  ASSERT_TRUE(s.FramesUntil([&] { return s.desktop->live().history.loaded && s.Idle(); }));
  trySampleCopy(s.v());
  ASSERT_TRUE(s.FramesUntil([&] { return !s.desktop->live().busy; }));
  ASSERT_EQ(s.toasts.items().size(), 1u);
  EXPECT_EQ(s.toasts.items()[0].status, "error");
  // The toast carries the app's own translated sentence, not the message "no" from the reply.
  EXPECT_EQ(s.toasts.items()[0].title, s.v().tr("无法创建示例内容，请稍后重试。"));
  EXPECT_TRUE(s.desktop->live().history.pendingSelectID.empty());
}

TEST(HistoryEmptyStates, ScopesAndUnavailableSearchPickTheirStates) {
  Shell s;
  s.Start();
  ASSERT_TRUE(
      s.FramesUntil([&] { return s.desktop->live().history.loaded && s.Find("empty-shell") != nullptr && s.Idle(); }));

  // The steps share one window and build on each other: each sets its conditions, settles, and
  // leaves a view that the next one adjusts.
  s.v().kind = "代码";
  s.Settle();
  EXPECT_EQ(s.Text("title"), s.v().tr("此搜索条件暂不可用"));
  EXPECT_NE(s.Find("browse-all"), nullptr);
  // The type itself is what cannot be searched, so the state offers a way out of the filter and no
  // retry.
  EXPECT_EQ(s.Find("retry"), nullptr);
  // The warning badge in its tint (a point clear of the icon).
  const ui::Element* tile = s.In("empty-shell", "tile");
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(s.win.Pixel(tile->rect.x + 6, tile->rect.y + tile->rect.h / 2).Hex(),
            emptyPaletteFor(false, nullptr)[kEmptyWarningTint].Hex());
  s.ClickOn("browse-all");
  EXPECT_TRUE(s.v().kind.empty());

  s.v().nav = "device:gone";
  // The source has to match the scope's device. A different one would count as an extra filter,
  // and the no-results view comes before the device state.
  s.v().source = "gone";
  s.Settle();
  std::string desc = s.v().tr("%s 当前离线。设备重新连线后，新复制的内容会自动同步到这里。");
  // The name is taken from the same lookup that the window uses, so the check does not pin down
  // what an unknown device is called.
  desc.replace(desc.find("%s"), 2, s.v().sourceName("gone"));
  EXPECT_EQ(s.Text("desc"), desc) << "a device not in the list is offline";
  EXPECT_EQ(findUnder(s.win.ui(), s.In("empty-shell", "pip"), "dot")->style.background,
            emptyPaletteFor(false, nullptr)[kEmptyTertiaryText]);
  EXPECT_NE(s.Find("device-status"), nullptr);

  s.v().nav = "pinned";
  // The device's source would otherwise linger as a filter on the favourites and bring up the
  // no-results view.
  s.v().source.clear();
  s.Settle();
  EXPECT_EQ(s.Text("title"), s.v().tr("还没有收藏的内容"));
  // An empty history, known from the service's count: the sample, no way back.
  ASSERT_TRUE(s.FramesUntil([&] { return totalHistoryCount(s.v()).known; }));
  // Draws the state again with the count known to be zero. Whether a way back to all items is
  // offered depends on that count.
  s.Frame();
  EXPECT_NE(s.Find("sample-copy"), nullptr);
  EXPECT_EQ(s.Find("go-all"), nullptr);

  s.v().nav = "tag:work";
  // The tag repeats the scope's own, so it adds no filter and the tag state is reached.
  s.v().tag = "work";
  s.Settle();
  EXPECT_EQ(s.Find("go-all"), nullptr) << "nothing to go back to";
  EXPECT_NE(s.Find("manage-tags"), nullptr);
  s.ClickOn("manage-tags");
  EXPECT_TRUE(s.v().tagsOpen);
}

TEST(HistoryEmptyStates, NoResultsWidensWithCountsFromTheServiceCountRoute) {
  Shell s;
  s.service->Add(620);  // more than one window of entries
  s.Start();
  ASSERT_TRUE(s.FramesUntil([&] { return !s.v().entries.empty(); }));
  // The added clips match the text but do not carry the tag: the list is empty, and leaving the
  // scope would bring back all 620.
  s.v().nav = "tag:A";
  s.v().tag = "A";
  s.v().query = s.v().search.buffer = "clip";
  // The row doubles as the signal that the counts have arrived, since a candidate without a count
  // is not shown.
  ASSERT_TRUE(s.FramesUntil([&] { return s.Find("rel-scope") != nullptr; }));
  EXPECT_GT(s.service->Count("POST /v1/history/search/counts"), 0u);
  std::string want = s.v().tr("%d 条");
  want.replace(want.find("%d"), 2, "620");
  EXPECT_EQ(textOf(s.win.ui(), s.In("rel-scope", "cnt")), want) << "the whole result, not the loaded window";
  EXPECT_NE(s.Find("echo-scope"), nullptr);
  EXPECT_EQ(s.Find("syntax"), nullptr) << "a chip is shown: no examples";
  ASSERT_NE(s.Find("title-row"), nullptr);
  EXPECT_EQ(textOf(s.win.ui(), s.In("q-pill", "q")), "clip");
  std::string expand = s.v().tr("在全部项目中搜索 (%d)");
  expand.replace(expand.find("%d"), 2, "620");
  EXPECT_EQ(s.Find("expand-scope")->label, expand);
  EXPECT_EQ(s.Find("clear-all")->label, s.v().tr("清除全部筛选"));
  // The click applies the scope candidate: the navigation returns to "all", and the tag goes with
  // it because it was the scope's own.
  s.ClickOn("expand-scope");
  EXPECT_EQ(s.v().nav, "all");
  EXPECT_TRUE(s.v().tag.empty());
  EXPECT_EQ(s.v().query, "clip") << "the text stays";
}

TEST(HistoryEmptyStates, APlainTextSearchOffersExamplesAndClearsOnlyTheText) {
  Shell s;
  s.service->Add(3);
  s.Start();
  ASSERT_TRUE(s.FramesUntil([&] { return !s.v().entries.empty(); }));
  // Thirty characters, long enough to be cut: the pill and the title keep the first 27 and add an
  // ellipsis. The candidates' labels use a shorter limit.
  const std::string longText(30, 'z');
  s.v().query = s.v().search.buffer = longText;
  ASSERT_TRUE(s.FramesUntil([&] { return s.Find("title-row") != nullptr; }));
  s.Settle();
  EXPECT_EQ(s.Find("syn-dev"), nullptr) << "only this device: no device example";
  EXPECT_NE(s.Find("syn-today"), nullptr);
  device d;
  d.id = "d1";
  d.name = "A very long phone name";
  s.v().devices.push_back(d);
  // One frame is enough here: the examples are built from the view's devices as they stand when
  // the state is drawn.
  s.Frame();
  EXPECT_EQ(s.Find("echo"), nullptr);
  // Text alone sets no filter, so there are neither chips to echo nor a widening card.
  EXPECT_EQ(s.Find("relax-card"), nullptr);
  EXPECT_EQ(textOf(s.win.ui(), s.In("q-pill", "q")), std::string(27, 'z') + "…");
  EXPECT_NE(s.Find("title-row")->label.find(std::string(27, 'z') + "…"), std::string::npos);
  // The same button is named after what it will clear: the search text here, all filters in the
  // test above, where a scope was active.
  EXPECT_EQ(s.Find("clear-all")->label, s.v().tr("清除搜索词"));
  ASSERT_NE(s.Find("syn-dev"), nullptr);
  // The device name is cut after 11 characters, "A very long", and the ellipsis follows directly.
  EXPECT_EQ(s.Find("syn-dev")->label, "@A very long…");
  s.ClickOn("syn-img");
  EXPECT_TRUE(s.v().query.empty()) << "the example replaces the text search";
  EXPECT_EQ(s.v().kind, "图片");
}

}  // namespace
}  // namespace kivo::desktopui

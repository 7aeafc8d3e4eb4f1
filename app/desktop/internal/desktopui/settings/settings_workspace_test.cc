/*
 * Drives the settings pages in a headless window and checks what they draw, what they save and
 * what ends up in the configuration file. The usual path is to set `viewState::settings` to a page
 * id, draw frames, look an element up by key path and role, queue a click or key, and draw the
 * frame that takes it. A test then waits for the save or background read to end and draws again
 * before it looks at the result. The service is a fake that can hold, refuse or answer requests,
 * and the window's clock is advanced by hand, so delays can be checked at their exact limits.
 * Elements are looked up again after new frames rather than kept across them.
 */
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_clear_history.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_testutil_test.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "internal/localconfig/parse.h"
#include "internal/localconfig/validate.h"

namespace kivo::desktopui {
namespace {

using testing::At;
using testing::WithRole;

// The sidebar's sections as the window's settings view gives them.
settingsSections sidebarOf(viewState& v) {
  // The settings view exists for the length of the callback, so the sections are computed inside
  // it and handed out by value. They reflect the state at the call: a test that changes the state
  // has to call again.
  return withSettingsView(v, [](settingsView& s) { return settingsSidebarSections(s); });
}

using namespace std::chrono_literals;
using nlohmann::json;

// The language is "en" so that labels can be compared in English. Several tests search or replace
// exact pieces of this text, such as "automatic = false" and "enabled = true", and count on each
// standing here once; a second one earlier in the text would be edited in its place.
constexpr std::string_view kSettingsText =
    "device_name = \"desk\"\n"
    "\n"
    "[desktop]\n"
    "language = \"en\"\n"
    "mode = \"normal\"\n"
    "\n"
    "[sync]\n"
    "enabled = true\n"
    "automatic = false\n"
    "files = true\n"
    "cross_network_file_max_bytes = 5000000\n";

// The workspace in a headless window on the configuration stand-in.
struct Settings : testing::SettingsWindow {
  // Tests that work with rows far down a long page pass a greater height, 2200 or 3000 instead of
  // 1400.
  explicit Settings(std::string_view text = kSettingsText, int height = 1400)
      : SettingsWindow(text, "general", 1100, height) {}
  // A click alone: these tests draw the frames after it themselves.
  void Click(const ui::Element* e) {
    // A failed ASSERT leaves this helper, not the test, so a missing element is reported here
    // without a null access and the test goes on with its next line.
    ASSERT_NE(e, nullptr);
    // The click lands in the middle of the rectangle from the last layout: x 100 and width 40 give
    // 120. At least one frame must have been drawn before, and the page sees the click in the next
    // one.
    win.Click(e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2);
  }
  // Flips the switch of row `row` of group `group`.
  void Flip(std::string_view group, std::string_view row) {
    // This queues the click and draws nothing. A caller that skips the frame after it finds
    // neither a changed switch nor a save.
    Click(WithRole(ui(), At(ui(), {group, row}), "switch"));
  }
  // Reads the state the last frame drew, which can be ahead of the file while a save runs. A
  // missing switch reads as off but fails the test as well, so an EXPECT_FALSE on the result
  // cannot pass because the row is gone.
  bool SwitchOn(std::string_view group, std::string_view row) {
    const ui::Element* s = WithRole(ui(), At(ui(), {group, row}), "switch");
    EXPECT_NE(s, nullptr) << row;
    return s && s->checked;
  }
};

TEST(SettingsWorkspace, SectionsTitlesAndTheUnavailablePages) {
  Settings s;
  settingsSections sec = sidebarOf(s.v());
  std::vector<std::string> ids;
  for (const auto& g : sec.sections) {
    for (const auto& i : g.Items) ids.push_back(g.ID + "/" + i.ID);
  }
  // The order counts beyond this test: others reach notifications as sections[0].Items[4], storage
  // as sections[1].Items[3] and diagnostics as sections[2].Items[0]. Moving a section means
  // changing those indexes too.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "general-experience/general", "general-experience/appearance", "general-experience/shortcuts",
                     "general-experience/quickPanel", "general-experience/notifications", "sync-data/cloud",
                     "sync-data/sync", "sync-data/external-api", "sync-data/storage",
                     "diagnostics-system/diagnostics", "diagnostics-system/about"}));
  EXPECT_EQ(sec.sections[1].Title, "Sync & Data");  // translated under "en"

  // An empty id and "plugins" are replaced by "general" in the view state itself. An unknown id is
  // kept as it is: the pane then has the title "General" and draws the "unavailable" element.
  struct Case {
    std::string section, wantSection, title;
    bool unavailable;
  } cases[] = {
      {"", "general", "General", false},
      {"plugins", "general", "General", false},
      {"sync", "sync", "Sync", false},
      {"cloud", "cloud", "Cloud Services", false},
      {"no-such-section", "no-such-section", "General", true},
  };
  for (const auto& c : cases) {
    s.v().settings = c.section;
    // The selected id is rewritten while a frame is built, so it can be compared only after
    // drawing.
    s.Frames();
    EXPECT_EQ(s.v().settings, c.wantSection) << c.section;
    EXPECT_EQ(s.title, c.title) << c.section;
    EXPECT_EQ(s.ui().Find("unavailable") != nullptr, c.unavailable) << c.section;
  }
  EXPECT_EQ(s.live().message, "");
  EXPECT_EQ(s.m.fake().Count("PUT /v1/config"), 0u);  // drawing alone never saves
}

// The window is built by hand here because the `Settings` fixture supplies a configuration, and
// this test needs a live state that has none. The text comes out in Chinese, where tests with
// language "en" get English, and no control of the general page is drawn.
TEST(SettingsWorkspace, LoadingTextUntilTheConfigurationArrives) {
  runtime::FakeClock clock;
  liveState live;
  viewState v;
  v.live = &live;
  ui::HeadlessWindow win(clock, 900, 600);
  win.Frame([&](ui::Ui& ui) { liveSettingsContent(v, ui, false, nullptr); });
  ASSERT_NE(win.ui().Find("loading"), nullptr);
  EXPECT_EQ(win.ui().Find("loading")->text, "正在读取设置…");
  EXPECT_EQ(win.ui().Find("language-device"), nullptr);
}

TEST(SettingsWorkspace, IndicatorsFollowThePagesStates) {
  Settings s;
  // Returns the indicator's value, -1 for a section without one and -2 for an id that is not in
  // the sidebar. The two differ so that a misspelt or removed id fails the -1 checks instead of
  // passing as "no indicator".
  auto indicator = [&](std::string_view id) -> int {
    for (const auto& g : sidebarOf(s.v()).sections) {
      for (const auto& i : g.Items) {
        if (i.ID == id) return i.Indicator ? static_cast<int>(*i.Indicator) : -1;
      }
    }
    return -2;
  };
  for (const char* id : {"quickPanel", "storage", "diagnostics", "notifications", "cloud"}) EXPECT_EQ(indicator(id), -1);
  // One piece of state is set for each of the five sections: a storage message, a denied
  // permission, a cloud sign-in that must be renewed, a message beside the quick panel's shortcut,
  // and an expiry of the remote log level. No frame is drawn in between, so the indicators are
  // shown to follow from the state alone.
  s.v().settingsPages.storage.message = "disk full";
  s.v().settingsPages.notifications.status = "denied";
  s.v().settingsPages.cloudReauthRequired = true;
  s.v().quickShortcutStatus = [] { return std::pair<std::string, std::string>{"ctrl+alt+v", "taken"}; };
  s.v().diagnostics.loaded = true;
  s.v().diagnostics.remoteLevelExpiresMs = 123;
  for (const char* id : {"quickPanel", "storage", "diagnostics", "notifications", "cloud"}) {
    EXPECT_EQ(indicator(id), desktopkit::StatusWarning) << id;
  }
  s.v().diagnostics.loaded = false;  // an expiry only counts once the page has read the levels
  EXPECT_EQ(indicator("diagnostics"), -1);
}

TEST(SettingsWorkspace, PickingASectionClosesTheEditorAndFoldsACompactSidebar) {
  Settings s;
  s.Frames();
  // Both editors are marked open by hand, so the checks below can tell that the pick closed them
  // and not that they were never open.
  s.v().settingsPages.shortcutEditor.id = "nav.audit";
  s.v().settingsPages.waylandSheetOpen = true;
  int folded = 0;
  s.v().settingsPages.foldSidebarIfCompact = [&] { ++folded; };
  // Calls the handler of a pick directly, without a click in the sidebar. The frames drawn
  // afterwards must not fold the sidebar a second time, hence the exact count of 1 below.
  settingsSectionPicked(s.v(), "sync");
  s.Frames();
  EXPECT_EQ(s.v().settings, "sync");
  EXPECT_EQ(s.title, "Sync");
  EXPECT_NE(s.ui().Find("limits"), nullptr);
  EXPECT_EQ(s.v().settingsPages.shortcutEditor.id, "");
  EXPECT_FALSE(s.v().settingsPages.waylandSheetOpen);
  EXPECT_EQ(folded, 1);
}

TEST(SettingsSave, ASwitchIsWrittenAfterItsFrameAndShownAtOnce) {
  Settings s;
  s.v().settings = "sync";
  s.Frames();
  ASSERT_FALSE(s.SwitchOn("sync", "automatic"));
  // The whole file is kept, not just the one line, so that the comparison at the end also notices
  // a key that was reordered, reformatted or added.
  const std::string before = s.File();
  s.Flip("sync", "automatic");
  s.Frame();
  // Optimistic: shown before the service answered.
  EXPECT_TRUE(s.live().busy);
  // The frame that takes the click was built from the old settings and starts the save at its end.
  // The new value can therefore be seen from this second frame on.
  s.Frame();
  EXPECT_TRUE(s.SwitchOn("sync", "automatic"));
  ASSERT_TRUE(s.m.Done());
  EXPECT_EQ(s.live().message, "");
  std::string want = before;
  // 17 is the length of "automatic = false". If the text were missing, find would give npos and
  // replace would throw, so the test cannot go on with an unchanged expectation.
  want.replace(want.find("automatic = false"), 17, "automatic = true");
  EXPECT_EQ(s.File(), want);  // only that key changed
  EXPECT_EQ(s.m.fake().Count("PUT /v1/config"), 1u);
}

// With sync off the switches below it are dimmed, not disabled: each still
// saves its own key and leaves sync off. The session's clipboard note shows
// only while the session says it cannot watch the clipboard.
TEST(SettingsSync, WithSyncOffTheRowsBelowAreDimmedYetEachStillSaves) {
  std::string off(kSettingsText);
  // 14 is the length of "enabled = true", and [sync] holds the only such line of the text, so this
  // turns the master switch off and nothing else.
  off.replace(off.find("enabled = true"), 14, "enabled = false");
  struct Case {
    const char* row;
    bool (*read)(const localconfig::Config&);
  } cases[] = {
      {"automatic", [](const localconfig::Config& c) { return c.sync.automatic; }},
      {"lan-direct", [](const localconfig::Config& c) { return c.sync.lan_direct.enabled; }},
      {"restore", [](const localconfig::Config& c) { return c.sync.on_restore; }},
      {"files", [](const localconfig::Config& c) { return c.sync.files; }},
      {"directoryAutomatic", [](const localconfig::Config& c) { return c.sync.directories.automatic; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    // A fresh window and file for each row keep the rows independent. The count of one PUT below
    // would not hold if the cases shared a service.
    Settings s(off);
    s.v().settings = "sync";
    s.Frames();
    const ui::Element* master = At(s.ui(), {"sync", "enabled"});
    const ui::Element* row = At(s.ui(), {"sync", c.row});
    ASSERT_NE(master, nullptr);
    ASSERT_NE(row, nullptr);
    EXPECT_FLOAT_EQ(master->style.opacity, 1.f);
    EXPECT_LT(row->style.opacity, 1.f);
    const ui::Element* sw = WithRole(s.ui(), row, "switch");
    ASSERT_NE(sw, nullptr);
    EXPECT_FALSE(sw->disabled);
    auto before = localconfig::Parse(s.File());
    ASSERT_TRUE(before);
    // The value before the flip is read from the parsed file and not assumed, because rows such as
    // "lan-direct" and "restore" have no key in the text and start from the parser's default. The
    // test then asks for the opposite of whatever that was.
    const bool was = c.read(*before);
    s.Flip("sync", c.row);
    s.Frame();
    ASSERT_TRUE(s.m.Done());
    s.Frames();
    auto after = localconfig::Parse(s.File());
    ASSERT_TRUE(after);
    EXPECT_EQ(c.read(*after), !was);
    // Saving a row below must not turn the master switch on as a side effect, although the row's
    // own key has changed.
    EXPECT_FALSE(after->sync.enabled);
    EXPECT_EQ(s.m.fake().Count("PUT /v1/config"), 1u);
  }

  Settings s;  // sync on: nothing dimmed
  s.v().settings = "sync";
  s.Frames();
  for (const Case& c : cases) EXPECT_FLOAT_EQ(At(s.ui(), {"sync", c.row})->style.opacity, 1.f) << c.row;
  EXPECT_EQ(At(s.ui(), {"sync", "clipboard-unavailable"}), nullptr);
  EXPECT_NE(At(s.ui(), {"sync", "dir-platform-note"}), nullptr);
  // The hook is replaced in each pass and captures its answer by value, since it stays installed
  // after the loop variable is gone. The directory note is checked in both passes: the clipboard
  // note is added beside it and does not take its place.
  for (bool unavailable : {false, true}) {
    s.live().clipboardUnavailable = [unavailable] { return unavailable; };
    s.Frames();
    EXPECT_EQ(At(s.ui(), {"sync", "clipboard-unavailable"}) != nullptr, unavailable);
    EXPECT_NE(At(s.ui(), {"sync", "dir-platform-note"}), nullptr);
  }
}

TEST(SettingsSave, ChangesWhileASaveRunsAreIgnored) {
  Settings s;
  s.v().settings = "sync";
  s.Frames();
  // Holding the PUT keeps the save out for as long as the test needs, so `busy` stays set while
  // the second flip is tried.
  s.m.fake().Hold("PUT /v1/config");
  s.Flip("sync", "automatic");
  s.Frame();
  // This waits in real time until the request has reached the fake service. The window's clock is
  // a separate one that the test moves itself, so a slow machine does not use up the 120 ms.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return s.m.fake().Waiting() == 1; }, 10s));
  // Within 120 ms the switches stay enabled, but a flip is not taken.
  s.Frame();
  EXPECT_FALSE(WithRole(s.ui(), At(s.ui(), {"sync", "files"}), "switch")->disabled);
  s.Flip("sync", "files");
  // The first frame takes the click and drops the change. The second is drawn from the settings
  // again, and its switch is the one to look at.
  s.Frame();
  s.Frame();
  EXPECT_TRUE(s.SwitchOn("sync", "files"));
  // Once the busy indicator is due, the switches are disabled.
  s.m.win.clock.Advance(120ms);
  s.Frame();
  EXPECT_TRUE(WithRole(s.ui(), At(s.ui(), {"sync", "files"}), "switch")->disabled);
  // The held request has to be released before waiting for the save, which could not end
  // otherwise.
  s.m.fake().Open();
  ASSERT_TRUE(s.m.Done());
  // One PUT for two flips: the ignored change was neither sent nor queued until the first save
  // ended. The file agrees, with "automatic" changed and "files" as it was.
  EXPECT_EQ(s.m.fake().Count("PUT /v1/config"), 1u);
  EXPECT_NE(s.File().find("files = true"), std::string::npos);
  EXPECT_NE(s.File().find("automatic = true"), std::string::npos);
}

// Opens the sync page and turns "automatic" on while the service refuses
// the save with `status` and `reason`; returns once the save has ended.
void flipAutomaticRefused(Settings& s, int status, const std::string& reason) {
  s.v().settings = "sync";
  s.Frames();
  // The refusal is set up before the flip, so it already stands when the frame below sends the
  // save.
  s.m.fake().Refuse("PUT /v1/config", status, reason);
  s.Flip("sync", "automatic");
  s.Frame();
  // A fatal failure here ends only this helper. Callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // so that they stop too and do not check the result of a save that never ended.
  ASSERT_TRUE(s.m.Done());
}

TEST(SettingsSave, ARefusedSavePutsThePreviousSettingsBack) {
  Settings s;
  ASSERT_NO_FATAL_FAILURE(flipAutomaticRefused(s, 500, "internal"));
  s.Frames();
  // The switch had shown "on" ahead of the answer, so reading "off" here proves the rollback. The
  // file check below shows that the refused change was not written either.
  EXPECT_FALSE(s.SwitchOn("sync", "automatic"));
  ASSERT_NE(s.m.Toast("live-message"), nullptr);
  EXPECT_EQ(s.File().find("automatic = true"), std::string::npos);
}

TEST(SettingsSave, AStaleRevisionIsReportedAsAConflict) {
  Settings s;
  // The service's answer to a stale revision: 409 without a reason.
  ASSERT_NO_FATAL_FAILURE(flipAutomaticRefused(s, 409, ""));
  // The message is compared as the live state holds it, which is in Chinese although the window's
  // language is "en".
  EXPECT_EQ(s.live().message, "数据已变化。请刷新后重试。");
  s.Frames();
  EXPECT_FALSE(s.SwitchOn("sync", "automatic"));
}

// The stored limit of 5000000 bytes is about 4.77 MiB and matches none of the offered sizes, so
// the list shows it as an extra entry in plain bytes. Choosing 25 MiB then writes 25 * 1048576 =
// 26214400.
TEST(SettingsSave, NumberChoiceShowsAValueSetElsewhereAndReplacesIt) {
  Settings s;
  s.v().settings = "sync";
  s.Frames();
  const ui::Element* select = WithRole(s.ui(), At(s.ui(), {"limits", "limit"}), "combobox");
  ASSERT_NE(select, nullptr);
  EXPECT_NE(select->label.find("Cross-network"), std::string::npos);
  s.Click(select);
  s.Frames();
  const ui::Element* extra = nullptr;
  const ui::Element* mib25 = nullptr;
  // The options are found by their text once the list is open. Taking each element by reference
  // matters, because the addresses kept here must point into the window's own list and not at a
  // copy that ends with the loop pass.
  for (const auto& e : s.ui().elements()) {
    if (e.text == "5000000 B") extra = &e;
    if (e.text == "25 MiB") mib25 = &e;
  }
  EXPECT_NE(extra, nullptr);
  s.Click(mib25);
  s.Frame();
  ASSERT_TRUE(s.m.Done());
  EXPECT_NE(s.File().find("cross_network_file_max_bytes = 26214400"), std::string::npos);
}

// A field or choice in a settings row is named by the row's title: that
// name is not shown again above it, and stays the field's accessible name.
TEST(SettingsWorkspace, NoRowShowsItsTitleAgainInItsControl) {
  // The added table turns the relay on with a URL, so that the server URL and access key rows are
  // on the page for the checks further down.
  Settings s(std::string(kSettingsText) + "\n[sync.relay]\nenabled = true\nurl = \"https://relay.example\"\n", 3000);
  s.Frames();
  for (const char* page : {"general", "appearance", "shortcuts", "quickPanel", "notifications", "cloud", "sync",
                           "external-api", "storage", "diagnostics", "about"}) {
    s.v().settings = page;
    s.v().settingsPages.relay.editingKey = true;  // the access key's field shows
    s.Frames(3);
    // Comparing with an empty list, and not just its size, makes a failure print the rows that
    // repeat their title.
    EXPECT_EQ(testing::RowsNamedTwice(s.ui()), std::vector<std::string>{}) << page;
  }
  struct Field {
    const char* page;
    std::initializer_list<std::string_view> at;
    const char* name;
  } fields[] = {
      {"general", {"device-name", "control"}, "Device name"},
      {"sync", {"relay-url", "relay-url-field"}, "Server URL"},
      {"sync", {"relay-access-key", "relay-key-field"}, "Access key"},
  };
  for (const Field& f : fields) {
    s.v().settings = f.page;
    s.Frames(2);
    // The label is read from the text box itself, so removing the visible title above a field
    // cannot also take away its accessible name without failing here.
    const ui::Element* box = WithRole(s.ui(), At(s.ui(), f.at), "textbox");
    ASSERT_NE(box, nullptr) << f.name;
    EXPECT_EQ(box->label, f.name);
  }
}

// A field saved with Enter shows the saved text in every frame after the
// one that took the key, while the save goes through and after it: an
// idle window draws only the frames it is woken for, so a frame that
// showed the old text last would keep it on screen until the pointer moved.
TEST(SettingsWorkspace, ASavedFieldShowsTheSavedTextInEveryFrameAfterTheKey) {
  // `typed` goes in, `shown` is what the field must display and `stored` what the file must hold.
  // The URL case is brought to a standard form: lower-case scheme and host, without the default
  // port 443 and the closing slash. The port case changes only the port and keeps the address
  // 127.0.0.1.
  struct Case {
    const char* page;
    std::initializer_list<std::string_view> field;
    std::string typed, shown, stored;
  } cases[] = {
      {"general", {"device-name"}, "studio", "studio", "device_name = \"studio\""},
      {"sync", {"relay-url", "relay-url-field"}, "HTTPS://Other.Example:443/", "https://other.example",
       "url = \"https://other.example\""},
      {"external-api", {"listen-port", "port-input"}, "8080", "8080", "listen = \"127.0.0.1:8080\""},
  };
  for (const Case& c : cases) {
    Settings s(std::string(kSettingsText) +
                   "\n[sync.relay]\nenabled = true\nurl = \"https://relay.example\"\n"
                   "\n[external_api]\nenabled = true\nlisten = \"127.0.0.1:17420\"\n",
               3000);
    s.v().settings = c.page;
    s.Frames(3);
    // A lambda, so that the field is looked up anew after each frame and an old element is not
    // read by mistake.
    auto field = [&] { return WithRole(s.ui(), At(s.ui(), c.field), "textbox"); };
    ASSERT_NE(field(), nullptr) << c.page;
    s.Click(field());
    s.Frame();
    s.win.Key("End");
    for (int i = 0; i < 40; ++i) s.win.Key("Backspace");
    s.win.Type(c.typed);
    s.Frame();
    s.win.Key("Enter");
    s.Frame();  // takes the key
    EXPECT_TRUE(s.ui().NextFrameAt().has_value()) << c.page << ": the frame that took the key asks for the next";
    std::vector<std::string> shown;
    for (int i = 0; i < 8; ++i) {
      // While the save is out, the next frame is the one its answer wakes.
      const int woken = s.m.win.redraw->count();
      if (s.live().busy) {
        (void)base::testing::WaitUntil([&] { return s.m.win.redraw->count() != woken; }, 5s);
      }
      s.Frame();
      ASSERT_NE(field(), nullptr) << c.page;
      shown.push_back(field()->value);
    }
    EXPECT_FALSE(s.live().busy) << c.page;
    // The expected list repeats the same text once for each recorded frame. A single frame that
    // fell back to the old value fails the test, and the printed lists show which one it was.
    EXPECT_EQ(shown, std::vector<std::string>(shown.size(), c.shown)) << c.page;
    EXPECT_NE(s.File().find(c.stored), std::string::npos) << c.page << "\n" << s.File();
  }
}

TEST(SettingsGeneral, DeviceNameSavesTrimmedOnEnterOnly) {
  Settings s;
  s.Frames();
  const ui::Element* field = WithRole(s.ui(), At(s.ui(), {"language-device", "device-name"}), "textbox");
  s.Click(field);
  s.Frame();
  // The name is put straight into the view's text with blanks on both sides. The click before has
  // focused the field, so Enter goes to it, and what reaches the file is "studio" without the
  // blanks.
  s.v().deviceName = "  studio  ";
  s.Frame();
  EXPECT_EQ(s.m.fake().Count("PUT /v1/config"), 0u);  // typing alone saves nothing
  s.win.Key("Enter");
  s.Frame();
  ASSERT_TRUE(s.m.Done());
  EXPECT_NE(s.File().find("device_name = \"studio\""), std::string::npos);
  // A blank name is never saved.
  s.v().deviceName = "   ";
  s.win.Key("Enter");
  s.Frame();
  s.Frame();
  EXPECT_FALSE(s.live().busy);
  // The count is still the 1 of the first save: the blank name became empty after trimming and
  // sent no request at all.
  EXPECT_EQ(s.m.fake().Count("PUT /v1/config"), 1u);
}

TEST(SettingsGeneral, LightweightModeDimsBackgroundStartAndHooksShowTheirRows) {
  Settings s("[desktop]\nlanguage = \"en\"\nmode = \"lightweight\"\n");
  s.Frames();
  const ui::Element* bg = WithRole(s.ui(), At(s.ui(), {"startup", "background"}), "switch");
  ASSERT_NE(bg, nullptr);
  EXPECT_TRUE(bg->disabled);
  // Without the session's hooks: no pill, no footer, no stop row.
  EXPECT_EQ(At(s.ui(), {"startup", "login-pill"}), nullptr);
  EXPECT_EQ(At(s.ui(), {"startup", "stop-service"}), nullptr);

  int retried = 0;
  // The hook reports that launch at login is not registered, with no error text. The saved
  // preference is off as well, as the file has no key for it, so there is nothing to re-apply yet.
  s.live().loginStatus = [] { return std::pair<bool, std::string>{false, ""}; };
  s.live().retryLogin = [&] { ++retried; };
  s.live().stopServiceAndQuit = [](liveState::Completion) {};
  s.Frames();
  EXPECT_NE(At(s.ui(), {"startup", "login-pill"}), nullptr);
  EXPECT_NE(At(s.ui(), {"startup", "stop-service"}), nullptr);
  EXPECT_EQ(At(s.ui(), {"startup", "login-retry"}), nullptr);  // the states agree
  // The flip saves the preference as on while the hook goes on answering false. That disagreement
  // is what brings up the retry row.
  s.Flip("startup", "startup");
  s.Frame();
  ASSERT_TRUE(s.m.Done());
  s.Frames();
  const ui::Element* msg = At(s.ui(), {"startup", "login-retry", "msg"});
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->text, "OS login startup state differs from your saved preference. You can re-apply it.");
  s.Click(At(s.ui(), {"login-retry", "retry-login"}));
  s.Frame();
  EXPECT_EQ(retried, 1);

  // The helper's reason for a failed registration speaks the window's language too.
  s.live().loginStatus = [] { return std::pair<bool, std::string>{false, "登录启动设置未生效。请检查系统登录项权限。"}; };
  s.Frames();
  msg = At(s.ui(), {"startup", "login-retry", "msg"});
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->text, "Launch at login did not take effect. Check the system's permissions for login items.");
}

TEST(SettingsNotifications, WithoutHooksTheEnvironmentIsUnsupported) {
  Settings s;
  s.v().settings = "notifications";
  s.Frames();
  const ui::Element* pill = At(s.ui(), {"notification-permissions", "status-pill", "text"});
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->text, "Unavailable in This Environment");
  EXPECT_TRUE(WithRole(s.ui(), At(s.ui(), {"notif-open-settings", "open-settings"}), "button")->disabled);
  EXPECT_TRUE(WithRole(s.ui(), At(s.ui(), {"notif-send-test", "test"}), "button")->disabled);
  EXPECT_TRUE(WithRole(s.ui(), At(s.ui(), {"notification-permissions", "refresh"}), "button")->disabled);
  // No task may be running either: without the hooks the page has nothing to read and must not
  // start a read in the background.
  EXPECT_EQ(s.live().runningTasks(), 0u);
}

TEST(SettingsNotifications, StatusReadsEveryFiveSecondsAndATestRereadsAtOnce) {
  Settings s;
  // Atomic because the read runs as a background task while the test compares the count on its own
  // thread.
  std::atomic<int> reads{0};
  auto& n = s.v().settingsPages.notifications;
  n.generation = 1;
  n.read = [&](const runtime::Context&) -> Result<std::string> {
    ++reads;
    // The first read answers "denied" and later ones "supported", so the status shown tells which
    // read was taken in last.
    return std::string(reads == 1 ? "denied" : "supported");
  };
  n.sendTest = [](const runtime::Context&) -> Status { return Fail(Error::Of(kUnsupportedOperation)); };
  s.v().settings = "notifications";
  s.Frame();
  ASSERT_TRUE(s.m.win.FramesUntil([&] { return n.loaded; }));
  s.Frames();
  EXPECT_EQ(n.status, "denied");
  EXPECT_EQ(At(s.ui(), {"status-pill", "text"})->text, "Not granted");
  EXPECT_EQ(sidebarOf(s.v()).sections[0].Items[4].Indicator != nullptr, true);
  // No new read before 5 s have passed since the last one was taken in.
  s.m.win.clock.Advance(4s);
  s.Frames();
  EXPECT_EQ(reads, 1);
  // 4 s and 1 s make exactly the 5 s after which a read is due. The frame below is needed as well,
  // since it is the page being drawn that notices the time and starts the read.
  s.m.win.clock.Advance(1s);
  s.Frame();
  // The counter goes up at the start of the read, before its answer reaches the page. Waiting for
  // `loading` to clear as well keeps the status check from running too early.
  ASSERT_TRUE(s.m.win.FramesUntil([&] { return reads == 2 && !n.loading; }));
  EXPECT_EQ(n.status, "supported");
  // The unsupported error of a test has its own text; the status is read again.
  s.Frame();
  s.Click(WithRole(s.ui(), At(s.ui(), {"notif-send-test", "test"}), "button"));
  s.Frame();
  ASSERT_TRUE(s.m.win.FramesUntil([&] { return !n.testing; }));
  ASSERT_NE(s.m.Toast("notif-test"), nullptr);
  EXPECT_EQ(s.m.Toast("notif-test")->title, "System notifications are not supported in this environment.");
  s.Frame();
  // The clock was not advanced again after the second read, so the third one comes from the
  // finished test and not from the 5 s interval.
  ASSERT_TRUE(s.m.win.FramesUntil([&] { return reads == 3; }));
}

TEST(SettingsNotifications, SwitchesWriteExplicitValuesAndDimThePairingRow) {
  Settings s;
  s.v().settings = "notifications";
  s.Frames();
  ASSERT_TRUE(s.SwitchOn("notification-switches", "notif-enabled"));  // absent reads as on
  ASSERT_TRUE(s.SwitchOn("notification-switches", "notif-device-pairing"));
  s.Flip("notification-switches", "notif-enabled");
  s.Frame();
  ASSERT_TRUE(s.m.Done());
  s.Frames();
  EXPECT_TRUE(WithRole(s.ui(), At(s.ui(), {"notif-device-pairing"}), "switch")->disabled);
  const std::string file = s.File();
  // The starting text has no "enabled = false", since sync is on there, so a match can only come
  // from the notification switch. Its key was absent before and is now written out.
  EXPECT_NE(file.find("enabled = false"), std::string::npos);
  EXPECT_EQ(file.find("device_pairing"), std::string::npos);  // untouched stays absent
}

TEST(SettingsAppearance, TilesWriteOnlyANewChoice) {
  Settings s("[desktop]\nlanguage = \"en\"\ncolor_mode = \"dark\"\ntray_icon = \"glyph\"\n");
  s.v().settings = "appearance";
  s.Frames();
  EXPECT_TRUE(At(s.ui(), {"theme-grid", "mode-dark"})->selected);
  EXPECT_NE(At(s.ui(), {"mode-dark", "preview", "full"}), nullptr);
  EXPECT_NE(At(s.ui(), {"mode-system", "preview", "right"}), nullptr);
  // "glyph" is accepted but not offered: no tile is selected.
  for (const auto& o : trayIconOptions()) {
    const std::string key = "opt-" + o.id;
    EXPECT_FALSE(At(s.ui(), {"grid", key})->selected) << o.id;
  }
  EXPECT_EQ(At(s.ui(), {"active-pill", "label"})->text, "Stacked cards");
  s.Click(At(s.ui(), {"theme-grid", "mode-dark"}));  // already selected: nothing
  s.Frame();
  // A click on the tile that is already selected must not start a save. `busy` would be set after
  // this frame if it had.
  EXPECT_FALSE(s.live().busy);
  s.Click(At(s.ui(), {"theme-grid", "mode-light"}));
  s.Frame();
  ASSERT_TRUE(s.m.Done());
  EXPECT_NE(s.File().find("color_mode = \"light\""), std::string::npos);
  EXPECT_EQ(s.v().theme, "light");  // the window follows the saved mode

  // The reopen pill compares the switch with the frame the window opened with.
  s.Frames();
  EXPECT_EQ(At(s.ui(), {"system-window-frame", "restart-pill"}), nullptr);
  // The saved switch is off and the window is now said to have opened with the system frame. The
  // two differ, so the pill appears without any save.
  s.v().windowFrame = true;
  s.Frames();
  EXPECT_NE(At(s.ui(), {"system-window-frame", "restart-pill"}), nullptr);
  // An empty style and an unknown one both resolve to "cat", so a caller gets a usable style for
  // each.
  EXPECT_EQ(resolvedTrayStyle(""), "cat");
  EXPECT_EQ(resolvedTrayStyle("nope"), "cat");
}

// What the pages draw as decoration (a colour dot, a check, a pill, a
// miniature, the stack cards' pictures and texts) is painted and only kept
// from assistive technology: an element marked hidden is not painted.
TEST(SettingsWorkspace, DecorationIsPaintedAndKeptFromAssistiveTechnology) {
  using Path = std::vector<std::string_view>;
  struct Case {
    std::string_view page, config;
    std::vector<Path> decoration;
  } cases[] = {
      {"appearance",
       "[desktop]\nlanguage = \"en\"\n",
       {{"mode-dark", "preview"}, {"mode-system", "preview"}, {"tray-icon-group", "active-pill"}}},
      {"storage",
       "[desktop]\nlanguage = \"en\"\n\n[history]\nexcluded_tags = [\"work\"]\n",
       {{"tag-work", "dot"}, {"tag-work", "chk"}, {"tag-home", "dot"}}},
      {"quickPanel",
       "[desktop]\nlanguage = \"en\"\n",
       {{"active-pill", "dot"},
        {"card-cursor", "stage"},
        {"card-cursor", "title-row"},
        {"card-cue", "title-row"},
        {"card-cue", "description"}}},
  };
  for (const Case& c : cases) {
    Settings s(c.config, 3000);
    s.v().settings = std::string(c.page);
    // Only "work" is in excluded_tags, so its pill carries a check as well as the dot, while for
    // "home" just the dot is looked for.
    s.v().tags = {historyTag{.id = "work", .name = "work", .color = "blue"},
                  historyTag{.id = "home", .name = "home", .color = "green"}};
    s.v().quickShortcutStatus = [] { return std::pair<std::string, std::string>{"Ctrl+Alt+P", ""}; };
    s.win.SetReducedMotion(true);  // the stack cards' pictures stand still
    s.Frames();
    for (const Path& path : c.decoration) {
      // Both checks are needed: the first would miss decoration that is read out by assistive
      // technology, the second decoration that has the right role but is not painted.
      EXPECT_TRUE(s.Shows(path)) << c.page << ": " << path.back();
      const ui::Element* e = At(s.ui(), path);
      ASSERT_NE(e, nullptr) << path.back();
      EXPECT_EQ(e->role, "presentation") << c.page << ": " << path.back();
    }
  }
}

TEST(SettingsQuickPanel, QuickOpenDefaultsAndAnEditorBinding) {
  Settings s(kSettingsText, 2200);  // the Floating Stack cards come before the quick-open group
  s.v().settings = "quickPanel";
  s.Frames();
  std::vector<bool> shown;
  for (const char* id : {"qo-url", "qo-reveal", "qo-file", "qo-app", "qo-reveal-path", "qo-email"}) {
    shown.push_back(s.SwitchOn("quick-open", id));
  }
  // The text has no quick-open table, so these are the defaults: the first three switches are on
  // and the last three off.
  EXPECT_EQ(shown, (std::vector<bool>{true, true, true, false, false, false}));
  const std::string before = s.File();
  s.Flip("quick-open", "qo-email");
  s.Frame();
  ASSERT_TRUE(s.m.Done());
  // Comparing the whole file shows that the new table goes to the end after a blank line and holds
  // just the flipped key. The five other switches keep following their defaults, which are not
  // written out.
  EXPECT_EQ(s.File(), before + "\n[desktop.quick_open]\nemail = true\n");
  // No hooks: no status row, the preview disabled.
  s.Frames();
  EXPECT_EQ(At(s.ui(), {"shortcut", "shortcut-status"}), nullptr);
  EXPECT_TRUE(WithRole(s.ui(), At(s.ui(), {"preview-quick-panel", "open-quick-panel"}), "button")->disabled);
  // Switching the cue off disables its other rows in the same frame.
  s.Click(WithRole(s.ui(), At(s.ui(), {"action-cue", "cue-enabled"}), "switch"));
  s.Frame();
  // The rows are disabled by the cue's own switch and not by the running save: controls are
  // disabled for a save only after 120 ms, and the clock has not moved since the click.
  EXPECT_TRUE(WithRole(s.ui(), At(s.ui(), {"cue-allow-local"}), "switch")->disabled);
  ASSERT_TRUE(s.m.Done());
}

TEST(SettingsQuickPanel, ABoundPanelActionIsEditedOnTheShortcutPage) {
  // The service's check of desktop.shortcuts, as kivod installs it.
  localconfig::SetShortcutsCheck([](const localconfig::OrderedMap<std::vector<std::string>>& m, std::string_view q) {
    desktopkeys::Overrides o;
    for (const auto& [k, v] : m) o[k] = v;
    return desktopkeys::Validate(o, q);
  });
  Settings s("[desktop]\nlanguage = \"en\"\n\n[desktop.shortcuts]\n\"global.toggleQuickPanel\" = [\"ctrl+alt+p\"]\n");
  s.v().settings = "quickPanel";
  s.v().quickShortcutStatus = [] { return std::pair<std::string, std::string>{"Ctrl+Alt+P", ""}; };
  s.Frames();
  EXPECT_EQ(At(s.ui(), {"active-pill", "text"})->text, "Registered: Ctrl+Alt+P");
  s.Click(WithRole(s.ui(), At(s.ui(), {"shortcut-select", "shortcut-settings"}), "button"));
  s.Frame();
  EXPECT_EQ(s.v().settings, "shortcuts");
}

TEST(SettingsRetention, CleanupOffMakesTheLimitsInertButNotClearing) {
  // The tag list holds "work" twice and "gone", which matches no tag of the window, to try
  // duplicates and leftovers in one click further down.
  Settings s("[desktop]\nlanguage = \"en\"\n\n[history]\nauto_cleanup = false\nretention_days = 14\n"
             "excluded_tags = [\"work\", \"gone\", \"work\"]\n");
  s.v().tags = {{"work", true}, {"home", false}};
  s.v().settings = "storage";
  s.Frames();
  EXPECT_TRUE(WithRole(s.ui(), At(s.ui(), {"history", "days"}), "combobox")->disabled);
  EXPECT_TRUE(At(s.ui(), {"tag-pills", "tag-work"})->disabled);
  // A disabled pill still shows that its tag is excluded: the limits are out of use while cleanup
  // is off, but their values are kept and shown.
  EXPECT_TRUE(At(s.ui(), {"tag-pills", "tag-work"})->selected);
  // Without the window's confirmation the clear button cannot ask.
  EXPECT_TRUE(WithRole(s.ui(), At(s.ui(), {"clear-history", "clear"}), "button")->disabled);
  std::vector<settingsConfirmRequest> asked;
  s.v().settingsPages.requestConfirm = [&](const settingsConfirmRequest& r) { asked.push_back(r); };
  s.Flip("history", "cleanup");
  s.Frame();
  ASSERT_TRUE(s.m.Done());
  s.Frames();
  EXPECT_FALSE(At(s.ui(), {"tag-pills", "tag-work"})->disabled);
  // Both copies of a tag go; an id without a pill stays.
  s.Click(At(s.ui(), {"tag-pills", "tag-work"}));
  s.Frame();
  ASSERT_TRUE(s.m.Done());
  EXPECT_NE(s.File().find("excluded_tags = [ \"gone\" ]"), std::string::npos) << s.File();
  s.Frames();
  s.Click(WithRole(s.ui(), At(s.ui(), {"clear-history", "clear"}), "button"));
  s.Frame();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id, "history:clear-all");
  EXPECT_EQ(asked[0].label, "确认清空");
}

TEST(SettingsStorage, CacheFiguresAreReadOnceAndAFailureKeepsThem) {
  // 3221225472 is 3 GiB. It is not among the offered limits, so the choice shows it in plain
  // bytes.
  Settings s("[desktop]\nlanguage = \"en\"\n\n[storage]\nmax_bytes = 3221225472\n");
  // The answer leads to the three figures below: 2048 bytes are shown as "2.0 KB", the list has 2
  // files, and 1 of them is held.
  s.m.fake().Answer("/v1/file-cache",
                    json{{"scope", "local"},
                         {"stored_bytes", 2048},
                         {"reserved_bytes", 0},
                         {"files", json::array({{{"id", "a"}, {"held", true}}, {{"id", "b"}, {"held", false}}})}});
  s.v().settings = "storage";
  s.Frame();
  ASSERT_TRUE(s.m.win.FramesUntil([&] { return s.v().settingsPages.storage.loaded; }));
  s.Frames(3);
  EXPECT_EQ(s.m.fake().Count("GET /v1/file-cache"), 1u);  // redrawing reads nothing more
  EXPECT_EQ(At(s.ui(), {"facts", "stored", "value"})->text, "2.0 KB");
  EXPECT_EQ(At(s.ui(), {"facts", "files", "value"})->text, "2");
  EXPECT_EQ(At(s.ui(), {"facts", "held", "value"})->text, "1");
  // A limit set by hand is a fifth, selected option.
  EXPECT_NE(WithRole(s.ui(), At(s.ui(), {"app-storage", "quota"}), "combobox")->value.find("3221225472 B"),
            std::string::npos);
  // A failed refresh keeps the figures and says so.
  s.m.fake().Refuse("GET /v1/file-cache", 500, "internal");
  s.Click(WithRole(s.ui(), At(s.ui(), {"storage-usage", "refresh-storage"}), "button"));
  // The frame takes the click and starts the refresh. Without it `loading` would still be false
  // from the first read and the wait below would end at once.
  s.Frame();
  ASSERT_TRUE(s.m.win.FramesUntil([&] { return !s.v().settingsPages.storage.loading; }));
  s.Frames();
  ASSERT_NE(s.m.Toast("storage-usage"), nullptr);
  EXPECT_EQ(s.m.Toast("storage-usage")->title,
            "Cannot refresh cache usage. Try again. The last successfully read usage is shown below.");
  EXPECT_NE(At(s.ui(), {"facts", "stored"}), nullptr);
  // The failure also leaves its mark in the sidebar, on the storage section.
  EXPECT_EQ(sidebarOf(s.v()).sections[1].Items[3].Indicator != nullptr, true);
}

// A clear-all runs beside the window's worker: the storage page counts what
// it deleted and can stop it, and another page's change saves meanwhile.
TEST(SettingsStorage, AClearAllShowsItsCountLetsOtherChangesSaveAndStops) {
  Settings s(kSettingsText, 3000);
  s.m.fake().Add(40);
  // An empty confirmation is enough to enable the clear button. The test does not go through it
  // and calls `clearAllHistory` itself below.
  s.v().settingsPages.requestConfirm = [](const settingsConfirmRequest&) {};
  s.v().settings = "storage";
  s.Frames();
  EXPECT_FALSE(WithRole(s.ui(), At(s.ui(), {"clear-history", "clear"}), "button")->disabled);
  s.m.fake().Hold("DELETE /v1/history/");
  clearAllHistory(s.v());
  // With each DELETE held, the count stops at the number the run sends at the same time, which is
  // 8. None has been answered, so the progress text says 0 deleted.
  ASSERT_TRUE(s.m.win.FramesUntil([&] { return s.m.fake().Count("DELETE /v1/history/") == 8; }));
  s.Frames();
  const ui::Element* count = At(s.ui(), {"clear-history", "clear-progress"});
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->text, "Clearing history: 0 deleted");
  EXPECT_TRUE(WithRole(s.ui(), At(s.ui(), {"clear-history", "clear"}), "button")->disabled);

  s.v().settings = "sync";
  s.Frames();
  s.Flip("sync", "automatic");
  s.Frame();
  // The settings save ends while the eight deletions are still held, which it could not do if it
  // had to wait for the clearing to finish.
  ASSERT_TRUE(s.m.Done());
  EXPECT_EQ(s.live().message, "");
  EXPECT_NE(s.File().find("automatic = true"), std::string::npos);
  EXPECT_TRUE(s.v().settingsPages.storage.clearing);

  s.v().settings = "storage";
  s.Frames();
  s.Click(WithRole(s.ui(), At(s.ui(), {"clear-history", "clear-cancel"}), "button"));
  s.Frame();
  // The stop takes effect while the service still holds the deletions; they are released only
  // further down. Stopping therefore does not depend on their answers.
  ASSERT_TRUE(s.m.win.FramesUntil([&] { return !s.v().settingsPages.storage.clearing; }));
  s.Frames();
  EXPECT_EQ(At(s.ui(), {"clear-history", "clear-progress"}), nullptr);
  EXPECT_FALSE(WithRole(s.ui(), At(s.ui(), {"clear-history", "clear"}), "button")->disabled);
  s.m.fake().Open();
  EXPECT_EQ(s.m.fake().Count("DELETE /v1/history/"), 8u);  // none sent after the stop
  // The run's end reloads the list; the reload lands on a later frame.
  ASSERT_TRUE(s.m.win.FramesUntil([&] { return !s.live().history.historyInvalid && !s.live().history.loading; }));
  // Of 40 entries, at most the 8 already sent can have been deleted, so 32 or more remain. The
  // exact number depends on what became of those 8, hence the lower bound.
  EXPECT_GE(s.m.win.ids().size(), 32u);  // what the stop reached stays
}

TEST(SettingsDiagnostics, ServiceStateBesideTheSwitchesAndTheOverrideCountdown) {
  Settings s("[desktop]\nlanguage = \"en\"\n\n[telemetry]\nenabled = false\n");
  // Before a read: unavailable everywhere, overrides disabled.
  s.m.fake().Refuse("GET /v1/diagnostics", 503, "unavailable");
  s.v().settings = "diagnostics";
  s.Frame();
  ASSERT_TRUE(s.m.win.FramesUntil([&] { return !s.v().diagnostics.busy; }));
  s.Frames();
  EXPECT_EQ(At(s.ui(), {"tel-state", "text"})->text, "Diagnostics unavailable");
  EXPECT_NE(At(s.ui(), {"diagnostic-levels", "levels-unavail"}), nullptr);
  EXPECT_TRUE(WithRole(s.ui(), At(s.ui(), {"remote-log-level", "debug-remote"}), "button")->disabled);
  EXPECT_NE(At(s.ui(), {"diagnostic-signals", "master-off"}), nullptr);

  // The page does not ask again at once after a failed read; the 5 s moved here make the next one
  // due. The time for the expiry is taken after the move, so the remaining time below is counted
  // from the moment of the read.
  s.m.win.clock.Advance(5s);
  const int64_t now = runtime::ToUnixMs(s.m.win.clock.Now());
  s.m.fake().ClearRefusals();
  s.m.fake().Answer("/v1/diagnostics/log-level",
                    json{{"local", {{"effective_level", "info"}}},
                         {"remote", {{"effective_level", "debug"}, {"expires_at_ms", now + 899'500}}}});
  s.m.fake().Answer("/v1/diagnostics/telemetry",
                    json{{"effective_enabled", false}, {"logs", {{"state", "active"}, {"dropped_records", 0}}}});
  s.Frame();
  ASSERT_TRUE(s.m.win.FramesUntil([&] { return s.v().diagnostics.loaded; }));
  s.Frames();
  EXPECT_EQ(At(s.ui(), {"tel-state", "text"})->text, "Upload: Off");
  EXPECT_EQ(At(s.ui(), {"upload-logs", "st", "text"})->text, "active · 0 dropped");
  // 899500 ms are left, and the countdown drops the half second: 899 s are 14 minutes and 59
  // seconds. The local level has no expiry and is shown simply as effective.
  EXPECT_EQ(At(s.ui(), {"remote-log-level", "eff", "text"})->text, "Temporary debug debug · left 14:59");
  EXPECT_EQ(At(s.ui(), {"local-log-level", "eff", "text"})->text, "Effective: info");
  EXPECT_NE(At(s.ui(), {"remote-log-level", "reset-remote"}), nullptr);
  EXPECT_NE(sidebarOf(s.v()).sections[2].Items[0].Indicator, nullptr);
  EXPECT_EQ(formatOverrideRemaining(900'000, 0), "15:00");
  // The first argument is the expiry and the second the current time. An expiry that has passed
  // gives 00:00 and not a negative time.
  EXPECT_EQ(formatOverrideRemaining(0, 5), "00:00");
}

TEST(SettingsDiagnostics, AStoppedServiceIsSaidToBeNotRunning) {
  Settings s("[desktop]\nlanguage = \"en\"\n");
  s.m.fake().SetDown(true);
  s.v().settings = "diagnostics";
  s.Frame();
  ASSERT_TRUE(s.m.win.FramesUntil([&] { return !s.v().diagnostics.busy; }));
  s.Frames();
  ASSERT_NE(s.m.Toast("diagnostics-feedback"), nullptr);
  EXPECT_EQ(s.m.Toast("diagnostics-feedback")->title, "The Kivo service is not running.");
  EXPECT_EQ(At(s.ui(), {"tel-state", "text"})->text, "Diagnostics unavailable");

  // A service that stops between the read and an override says the same.
  s.m.fake().SetDown(false);
  // Another 5 s make the next read due now that the service answers again. It has to succeed,
  // because without known levels the override button is disabled and the click below would do
  // nothing.
  s.m.win.clock.Advance(5s);
  s.m.fake().Answer("/v1/diagnostics/log-level",
                    json{{"local", {{"effective_level", "info"}}}, {"remote", {{"effective_level", "info"}}}});
  s.m.fake().Answer("/v1/diagnostics/telemetry",
                    json{{"effective_enabled", false}, {"logs", {{"state", "active"}, {"dropped_records", 0}}}});
  s.Frame();
  ASSERT_TRUE(s.m.win.FramesUntil([&] { return s.v().diagnostics.loaded; }));
  s.Frames();
  // The service goes down after the levels were read, so the button is still enabled and it is the
  // override request itself that fails.
  s.m.fake().SetDown(true);
  s.Click(WithRole(s.ui(), At(s.ui(), {"remote-log-level", "debug-remote"}), "button"));
  s.Frame();
  ASSERT_TRUE(s.m.win.FramesUntil([&] { return !s.v().diagnostics.busy; }));
  s.Frames();
  ASSERT_NE(s.m.Toast("diagnostics-feedback"), nullptr);
  EXPECT_EQ(s.m.Toast("diagnostics-feedback")->title, "The Kivo service is not running.");
}

TEST(SettingsCLIInstall, StatesOfTheInstallation) {
  Settings s;
  auto& c = s.v().settingsPages.cli;
  std::atomic<int> reads{0};
  // The read runs on another thread while the test replaces `next`, so both take this lock. The
  // test holds it in a small block that ends before the click, so the read it starts does not find
  // it taken.
  std::mutex mu;
  cliInstallResult next;  // what the read answers
  next.err = Fail(Error::New("permission denied"));  // a first read that fails
  c.generation = 1;
  // The apostrophe in the path is there to try the quoting of the manual command.
  c.programDir = "/opt/Kivo's";
  c.read = [&](const runtime::Context&) {
    ++reads;
    std::lock_guard l(mu);
    return next;
  };
  c.install = [&](const runtime::Context&) {
    cliInstallResult r;
    r.err = Fail(Error::New("EACCES"));
    return r;
  };
  // The first frame takes a click or starts the first read, the wait lets the work end, and the
  // last frames show its result. Waiting before that first frame could end at once, with nothing
  // started yet.
  auto settle = [&] {
    s.Frame();
    ASSERT_TRUE(s.m.win.FramesUntil([&] { return !c.loading && !c.mutating; }));
    s.Frames();
  };
  settle();
  EXPECT_EQ(reads, 1);
  // A failed first read is not "Not installed": nothing is known yet.
  EXPECT_EQ(At(s.ui(), {"cli-install", "status-pill", "text"})->text, "Unknown");
  ASSERT_NE(s.m.Toast("cli-install"), nullptr);

  // An install refused by the file system: the links can be made by hand.
  s.Click(WithRole(s.ui(), At(s.ui(), {"cli-commands", "install"}), "button"));
  settle();
  EXPECT_TRUE(c.writeFailed);
  const ui::Element* cmd = At(s.ui(), {"manual-install", "cmd-box", "cmd"});
  ASSERT_NE(cmd, nullptr);
  // Inside single quotes a shell cannot escape an apostrophe, so the command closes the quote,
  // adds an escaped one and opens it again. Both command names link to the same program.
  EXPECT_EQ(cmd->text, "mkdir -p ~/.local/bin && ln -sf '/opt/Kivo'\\''s/kivo' ~/.local/bin/kivo && "
                       "ln -sf '/opt/Kivo'\\''s/kivo' ~/.local/bin/kivlet");
  EXPECT_EQ(s.m.Toast("cli-install")->title, "Command-line setup failed. Check directory permissions and try again.");

  // Installed: the success pill, Remove and no Install.
  {
    std::lock_guard l(mu);
    next = {};
    next.status = {"/home/u/.local/bin", true, true};
  }
  s.Click(WithRole(s.ui(), At(s.ui(), {"cli-install", "refresh"}), "button"));
  settle();
  EXPECT_EQ(At(s.ui(), {"cli-install", "status-pill", "text"})->text, "Installed");
  EXPECT_NE(At(s.ui(), {"cli-commands", "remove"}), nullptr);
  EXPECT_EQ(At(s.ui(), {"cli-commands", "install"}), nullptr);
  EXPECT_EQ(At(s.ui(), {"manual-install"}), nullptr);

  // A conflict names the command that stays.
  {
    std::lock_guard l(mu);
    next = {};
    next.status = {"/home/u/.local/bin", false, false};
    next.err = Fail(Error::New("existing CLI command"));
    next.problem = "conflict";
    next.detail = "/usr/bin/kivo";
  }
  s.Click(WithRole(s.ui(), At(s.ui(), {"cli-install", "refresh"}), "button"));
  settle();
  EXPECT_EQ(At(s.ui(), {"cli-install", "status-pill", "text"})->text, "Command conflict");
  EXPECT_NE(At(s.ui(), {"conflict-note", "msg"})->text.find("/usr/bin/kivo"), std::string::npos);
  // The three reads are the first one and the two refreshes. The failed install in between did not
  // cause another.
  EXPECT_EQ(reads, 3);
  // A failed operation keeps the status the last read gave (not "Unknown").
  s.Click(WithRole(s.ui(), At(s.ui(), {"cli-commands", "install"}), "button"));
  settle();
  // The last read reported a conflict with neither command installed. The failed install replaces
  // the conflict, and the pill falls back to that status.
  EXPECT_EQ(At(s.ui(), {"cli-install", "status-pill", "text"})->text, "Not installed");
}

TEST(SettingsWidgets, PillTonesAndFooterWarning) {
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 400, 200);
  desktopkit::Kit kit = desktopkit::For(false);
  // Tones 9 and -1 lie outside the known range and must look like the neutral tone 0, so an
  // unexpected value still gives a readable pill.
  struct Case {
    int tone;
    std::string_view background, label;
  } cases[] = {
      {0, "background-tertiary-default", "text-secondary"},
      {1, "status-lime-background", "status-lime-text"},
      {3, "status-yellow-background", "status-yellow-text"},
      {4, "background-tertiary-error", "text-error-primary"},
      {9, "background-tertiary-default", "text-secondary"},
      {-1, "background-tertiary-default", "text-secondary"},
  };
  for (const auto& c : cases) {
    win.Frame([&](ui::Ui& ui) {
      ui.Key("pill");
      settingsPill(ui, kit, "", c.tone, true, false);
    });
    const ui::Element* pill = win.ui().Find("pill");
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->style.background, kit.Color(c.background)) << c.tone;
    EXPECT_EQ(win.ui().Find("text")->text_style.color, kit.Color(c.label)) << c.tone;
    EXPECT_NE(win.ui().Find("dot"), nullptr);  // an empty label still draws the capsule and dot
  }
  // The warning flag changes the colour of the text and leaves the bar's background alone. Passing
  // null for the actions draws no "actions" element, not even an empty one.
  for (bool warning : {false, true}) {
    win.Frame([&](ui::Ui& ui) {
      ui.Key("bar");
      settingsFooterBar(ui, kit, "note", warning, nullptr);
    });
    EXPECT_EQ(win.ui().Find("msg")->text_style.color, kit.Color(warning ? "status-yellow-text" : "text-secondary"));
    EXPECT_EQ(win.ui().Find("bar")->style.background, kit.SubtleCardSurface());
    EXPECT_EQ(win.ui().Find("actions"), nullptr);
  }
}

}  // namespace
}  // namespace kivo::desktopui

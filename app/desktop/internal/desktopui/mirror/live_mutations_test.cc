/*
 * Drives a window's changes against a fake service and checks both the requests that reach it and
 * what the window then shows. A test prepares the service first (hold, refuse or answer a
 * request), starts a change on the test's own thread, lets it end with Done or Settle, and then
 * reads the request log, the message, the notice, the toast and the mirrored state. The fixture's
 * window clock is advanced by hand, so waits and expiries can be checked to the millisecond, while
 * WaitUntil covers work on the worker. The configuration tests also compare the file on disk, and
 * a few plain tests call the helpers without the fixture.
 */
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"

#include <gtest/gtest.h>

#include <set>

#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_wake.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "internal/localapi/errors.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::MutationWindow;

// The reason code, not the HTTP status, picks the text: two rows carry status 429, yet
// "rate-limited" gets its own text while "rate_limited" falls to the general one, like an unknown
// reason or an error that has none.
TEST(LiveErrorMessage, ReasonsMapToTheirTexts) {
  const std::pair<Error, std::string_view> cases[] = {
      {api::MakeRefusal("x", "expired", 410), "配对码或票据已过期，请让对方刷新后重试。"},
      {api::MakeRefusal("x", "conflict", 409), "数据已变化。请刷新后重试。"},
      {api::MakeRefusal("x", "rate-limited", 429), "尝试次数过多，请稍后再试。"},
      {api::MakeRefusal("x", "rate_limited", 429), "操作未能确认完成。请刷新数据后检查结果。"},
      {api::EngineError("identity_mismatch", "bad fingerprint"), "设备身份校验不匹配，请核对指纹或重新配对。"},
      {api::MakeRefusal("x", "config_apply_failed", 0), "设置已保存，但未能生效。请检查设置后重试。"},
      {api::MakeRefusal("x", "something_new", 500), "操作未能确认完成。请刷新数据后检查结果。"},
      {Error::New("no reason at all"), "操作未能确认完成。请刷新数据后检查结果。"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(liveErrorMessage(err), want) << err.Text();
}

TEST(RequestID, SixteenBytesAsLowerHexAndAFailingSourceRefuses) {
  auto fixed = newRequestID([](std::span<uint8_t> b) {
    // Byte i holds i * 17, so byte 1 is 0x11 and byte 15 is 255, or 0xff. The largest value still
    // fits a byte, and the expected text shows the bytes in their order.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 17);
    return Ok();
  });
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, "00112233445566778899aabbccddeeff");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = newRequestID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*id);
  }
  // Two equal ids among 50 draws of 128 random bits are practically impossible, so a smaller set
  // would mean that the source repeats itself.
  EXPECT_EQ(seen.size(), 50u);
  // The source's error must come back as the result; an id made from the unfilled buffer would not
  // be unique.
  EXPECT_FALSE(newRequestID([](std::span<uint8_t>) -> Status { return Fail(Error::New("no entropy")); }));
}

struct Mutations : ::testing::Test {
  MutationWindow w;
  void SetUp() override {
    // The items are named i1 to i3 in the order they were added and the window lists them newest
    // first, which is the order the assertion below expects.
    w.fake().Add(3, {"work"});
    w.win.Settle();
    ASSERT_EQ(w.win.ids(), (std::vector<std::string>{"i3", "i2", "i1"}));
    // Drops the requests of the window's start, so the counts in a test cover its own requests.
    w.fake().ClearLog();
  }
  void Select(const std::string& id) { w.view().selectEntry(id); }
  // Settles the window, and any change it started on the worker.
  void Settle() {
    // A settled frame can itself start a change, as the invitation's upkeep does, and the end of
    // that change calls for more frames. The loop leaves at the first settle that finds the window
    // idle and gives up after ten rounds. A failed assertion here returns from this helper, not
    // from the test that called it.
    for (int i = 0; i < 10; ++i) {
      w.win.Settle();
      if (!w.live().busy) return;
      ASSERT_TRUE(w.Done());
    }
  }
  // The devices page with the add-device sheet inviting over a running
  // LAN backend.
  void OpenInvitation() {
    w.fake().Answer("/v1/sync-backends", json::array({{{"id", "builtin.lan"}, {"pairing", true}, {"state", "running"}}}));
    // Set directly so that the next frame already finds a backend that can pair. The answer given
    // above keeps it there when the snapshot is read again. No code is asked for until the test
    // runs a frame.
    w.live().snapshot.partsForTesting().pairingBackend = "builtin.lan";
    w.view().page = "devices";
    w.view().deviceTask = "invite";
  }
  // The codes asked for once the clock has moved on by `by` and the window
  // settled.
  size_t CodesAfter(runtime::Duration by) {
    // The result is the total since the log was last cleared, not the number of new requests: a
    // step that falls within a wait returns the same number as the step before it.
    w.win.clock.Advance(by);
    Settle();
    return w.fake().Count("POST /v1/code");
  }
};

TEST_F(Mutations, OneAtATimeBusyShowsOnlyAfter120msAndACopyMarksTheDock) {
  Select("i2");
  // The hold must stand before the copy starts; otherwise the answer could arrive while the checks
  // on the busy state still run.
  w.fake().Hold("POST /v1/history/i2/use");
  useEntry(w.live(), historyCopyWindowOf(w.view()));
  ASSERT_TRUE(w.live().busy);
  EXPECT_EQ(w.live().busyText, "正在处理…");
  // One redraw is due at the moment the indicator appears.
  auto due = wakeDueMoment(w.live(), w.view(), w.live().now());
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, w.live().busyAt + 120ms);
  EXPECT_FALSE(w.live().showBusy());
  // The limit itself counts as due: at 119 ms the indicator is hidden, and one millisecond later,
  // at exactly 120 ms, it shows.
  w.win.clock.Advance(119ms);
  EXPECT_FALSE(w.live().showBusy());
  w.win.clock.Advance(1ms);
  EXPECT_TRUE(w.live().showBusy());

  // Another change meanwhile is dropped without a word.
  setEntryTags(w.live(), mutationWindowOf(w.view()), "i1", {"x"});
  deleteLiveEntries(w.live(), mutationWindowOf(w.view()), {"i1"});
  EXPECT_EQ(w.live().message, "");
  // The request is sent from the worker, so its arrival is awaited in real time. The window's
  // clock stands still meanwhile.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.fake().Waiting() == 1; }, 10s));
  w.fake().Open();
  ASSERT_TRUE(w.Done());
  // Checked after the copy has ended: the two changes made while it ran were dropped, not kept
  // back to run later.
  EXPECT_EQ(w.fake().Count("PATCH"), 0u);
  EXPECT_EQ(w.fake().Count("DELETE"), 0u);
  EXPECT_FALSE(w.live().showBusy());
  EXPECT_EQ(w.view().notice, "已复制");
  EXPECT_EQ(w.view().dockCopiedID, "i2");
  // Exact equality works because the clock has not moved since the copy was marked, so now() is
  // still the moment the 1500 ms were counted from.
  EXPECT_EQ(w.view().dockCopiedUntil, w.live().now() + 1500ms);
  auto bodies = w.fake().Bodies("POST /v1/history/i2/use");
  ASSERT_EQ(bodies.size(), 1u);
  std::string rid = bodies[0].value("request_id", "");
  // 8 characters of "desktop-" and 32 hexadecimal digits make 40. A body without the field reads
  // as an empty string and fails here.
  EXPECT_TRUE(rid.starts_with("desktop-") && rid.size() == 40) << rid;
}

TEST_F(Mutations, ACopyTheServiceDidNotApplyIsNotReportedAsCopied) {
  Select("i1");
  // The request itself still succeeds; the answer merely says that the clipboard was not written.
  // copyHistory has to turn that into an error, or the success path would report a copy and mark
  // the dock.
  w.service->SetLocalApplied(false);
  useEntry(w.live(), historyCopyWindowOf(w.view()));
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(w.live().message, "未能复制到剪贴板。");
  EXPECT_EQ(w.view().notice, "操作失败");
  // The dock's mark belongs to the follow-up, which a failed change does not run.
  EXPECT_EQ(w.view().dockCopiedID, "");
  const auto* t = w.Toast("live-message");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->status, "error");
  // Shown in the window's language.
  EXPECT_EQ(t->title, "Could not copy to the clipboard.");
}

TEST_F(Mutations, WithoutTheServiceClipboardTheFallbackCopiesAndTheDockIsMarked) {
  Select("i3");
  std::vector<std::string> copied;
  w.live().clipboardUnavailable = [] { return true; };
  // This runs on the worker and writes a local of the test by reference, so the list may be read
  // only after Done.
  w.live().copyFallback = [&](const runtime::Context&, const std::string& id) -> Status {
    copied.push_back(id);
    return Ok();
  };
  useEntry(w.live(), historyCopyWindowOf(w.view()));
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(copied, (std::vector<std::string>{"i3"}));
  EXPECT_EQ(w.fake().Count("POST /v1/history/i3/use"), 0u);
  EXPECT_EQ(w.view().notice, "已复制");
  EXPECT_EQ(w.view().dockCopiedID, "i3");
}

TEST_F(Mutations, AFailingRandomSourceRefusesTheCopyBeforeAnythingIsSent) {
  Select("i1");
  w.live().randomBytes = [](std::span<uint8_t>) -> Status { return Fail(Error::New("getrandom failed")); };
  useEntry(w.live(), historyCopyWindowOf(w.view()));
  // The request id is drawn before the change begins. Without one the window never becomes busy,
  // so there is nothing to wait for and the message is there as soon as the call returns.
  EXPECT_FALSE(w.live().busy);
  EXPECT_EQ(w.live().message, "无法开始操作。请重试。");
  w.win.Settle();
  EXPECT_EQ(w.fake().Count("POST /v1/history/i1/use"), 0u);
}

TEST_F(Mutations, TagEditsKeepTheFavouriteMarkAsItIs) {
  w.fake().Edit("i2", [](testing::FakeItem& i) { i.tags = {"work", "favorite"}; });
  w.fake().Push({"history"});
  // setEntryTags takes the favourite mark from the mirrored item, not from the caller's list. The
  // edit must therefore have reached the mirror before the change starts, or i2 would still count
  // as unmarked.
  ASSERT_TRUE(w.win.FramesUntil([&] {
    auto it = w.live().history.items.find("i2");
    return it != w.live().history.items.end() && it->second.tags.size() == 2;
  }));
  w.win.Settle();
  w.fake().ClearLog();
  // The item carries the mark, so it is kept but moved to the end: home, favorite, work is sent as
  // home, work, favorite.
  setEntryTags(w.live(), mutationWindowOf(w.view()), "i2", {"home", "favorite", "work"});
  ASSERT_TRUE(w.Done());
  // Here the item has no mark, and the one in the list is left out: favorite, home is sent as home
  // alone. A tag edit can neither set nor remove the mark.
  setEntryTags(w.live(), mutationWindowOf(w.view()), "i1", {"favorite", "home"});
  ASSERT_TRUE(w.Done());
  setEntryTags(w.live(), mutationWindowOf(w.view()), "gone", {"home"});  // not loaded: nothing
  EXPECT_FALSE(w.live().busy);
  auto b2 = w.fake().Bodies("PATCH /v1/history/i2");
  auto b1 = w.fake().Bodies("PATCH /v1/history/i1");
  ASSERT_EQ(b2.size(), 1u);
  ASSERT_EQ(b1.size(), 1u);
  EXPECT_EQ(b2[0]["tags"], json::array({"home", "work", "favorite"}));
  EXPECT_EQ(b1[0]["tags"], json::array({"home"}));
  // An edit of tags leaves the expiry out of the request altogether and sends the revision the
  // window holds, by which the service can notice a conflicting change.
  EXPECT_FALSE(b1[0].contains("expires_at_ms"));
  EXPECT_EQ(b1[0]["revision"], 1);
  EXPECT_EQ(w.view().notice, "标签已保存");
  EXPECT_EQ(w.fake().Count("PATCH /v1/history/gone"), 0u);
}

TEST_F(Mutations, DeletesStopAtTheFirstFailureAndAMissingRecordStopsThemAll) {
  // The records are looked up before anything is sent. Although i3 exists and comes first, the
  // missing second id stops the whole change, so the user never gets half of a deletion that was
  // stale from the start.
  deleteLiveEntries(w.live(), mutationWindowOf(w.view()), {"i3", "nope"});
  EXPECT_FALSE(w.live().busy);
  EXPECT_EQ(w.live().message, "历史已变化。请刷新后重试。");
  ASSERT_NE(w.Toast("live-message"), nullptr);
  EXPECT_EQ(w.Toast("live-message")->status, "warning");
  EXPECT_EQ(w.fake().Count("DELETE"), 0u);

  // Now all three are known and the failure comes from the service: i3 is deleted, i2 is refused,
  // and i1 is not tried. What was already deleted stays deleted, so the list afterwards holds i2
  // and i1.
  w.fake().Refuse("DELETE /v1/history/i2", 409, "conflict");
  deleteLiveEntries(w.live(), mutationWindowOf(w.view()), {"i3", "i2", "i1"});
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(w.fake().Count("DELETE /v1/history/i3?revision=1"), 1u);
  EXPECT_EQ(w.fake().Count("DELETE /v1/history/i2?revision=1"), 1u);
  EXPECT_EQ(w.fake().Count("DELETE /v1/history/i1"), 0u);
  EXPECT_EQ(w.live().message, "数据已变化。请刷新后重试。");
  EXPECT_EQ(w.view().notice, "操作失败");
  // The window is read again at once.
  w.win.Settle();
  EXPECT_EQ(w.win.ids(), (std::vector<std::string>{"i2", "i1"}));
}

// --- the configuration ---

json withLanguage(const liveState& s, const std::string& lang) {
  // Changes a copy, because the save finds the keys to rewrite by comparing the new record with
  // the mirrored one. Editing the mirror in place would leave no difference between them.
  json c = s.configState["config"];
  c["desktop"]["language"] = lang;
  return c;
}

TEST_F(Mutations, ASettingsSaveEditsOnlyTheChangedKeyInTheFile) {
  const std::string before = fsutil::testing::ReadFile(w.path);
  ASSERT_EQ(w.live().config.Config.Desktop.Language, "en");
  int followed = 0;
  saveLiveConfigTOMLThen(
      w.live(), mutationWindowOf(w.view()), configViewOf(w.view()), false, [&] { ++followed; },
      withLanguage(w.live(), "de"));
  // Shown at once.
  EXPECT_EQ(w.live().config.Config.Desktop.Language, "de");
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(w.live().message, "");
  EXPECT_EQ(w.view().notice, "设置已保存");
  EXPECT_EQ(followed, 1);
  auto puts = w.fake().Bodies("PUT /v1/config");
  ASSERT_EQ(puts.size(), 1u);
  std::string want = before;
  // The 15 characters are the whole of language = "en", key and quotes included. The rest of the
  // expected text is the old file byte for byte.
  want.replace(want.find("language = \"en\""), 15, "language = \"de\"");
  // Comments, layout and the relay key the service never sends back stay.
  EXPECT_EQ(puts[0]["toml"], want);
  EXPECT_EQ(fsutil::testing::ReadFile(w.path), want);
  // The revision is the SHA-256 of the file's text in hexadecimal, so this shows that the mirror
  // took over the state after the save and that the next save will be checked against the new
  // text.
  EXPECT_EQ(w.live().configState["revision"], cryptoutil::Sha256Hex(want));
}

TEST_F(Mutations, ClearingTheRelayKeyWritesItEmpty) {
  const std::string before = fsutil::testing::ReadFile(w.path);
  // The configuration is passed unchanged, so the flag alone has to cause the edit: the records
  // never carry the key, and comparing them could not show that it should go.
  saveLiveConfigTOMLThen(w.live(), mutationWindowOf(w.view()), configViewOf(w.view()), true, nullptr,
                         w.live().configState["config"]);
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(w.live().message, "");
  std::string want = before;
  // The 12 characters are the ten of the value and its two quotes. The key stays in the file with
  // an empty string.
  want.replace(want.find("\"secret-key\""), 12, "\"\"");
  EXPECT_EQ(fsutil::testing::ReadFile(w.path), want);
}

TEST_F(Mutations, AFailedSaveRollsBackUnlessANewerConfigurationArrived) {
  // Refused by the service: the previous settings come back.
  w.fake().Refuse("PUT /v1/config", 500, "internal");
  saveLiveConfigTOMLThen(w.live(), mutationWindowOf(w.view()), configViewOf(w.view()), false, nullptr,
                         withLanguage(w.live(), "ja"));
  EXPECT_EQ(w.live().config.Config.Desktop.Language, "ja");
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(w.live().config.Config.Desktop.Language, "en");
  EXPECT_EQ(w.live().message, "操作未能确认完成。请刷新数据后检查结果。");

  // A newer configuration read meanwhile is not rolled back.
  w.fake().Hold("PUT /v1/config");
  // The refusal set above still stands, so this save fails as well once it is let go. Holding it
  // gives the test time to change the mirror between the start of the save and its failure.
  saveLiveConfigTOMLThen(w.live(), mutationWindowOf(w.view()), configViewOf(w.view()), false, nullptr,
                         withLanguage(w.live(), "ru"));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.fake().Waiting() == 1; }, 10s));
  // Stands in for a configuration that arrives during the save. The revision no longer matches the
  // one the save began from, which tells the rollback to leave the mirror alone. The record and
  // the decoded settings hold the same configuration in two forms, so both are changed.
  w.live().configState["revision"] = "newer";
  w.live().configState["config"]["desktop"]["language"] = "pt-BR";
  w.live().config.Config.Desktop.Language = "pt-BR";
  w.fake().Open();
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(w.live().config.Config.Desktop.Language, "pt-BR");
}

TEST_F(Mutations, AFileChangedSinceItWasReadIsNotEdited) {
  const std::string edited = std::string(testing::kConfigText) + "\n[history]\nmax_items = 7\n";
  // The file now differs from the text behind the revision the window saw. The save has to notice
  // this on reading the file and stop before the PUT, since its edit would be based on settings
  // the user has since changed elsewhere. The user reads the same text as for a conflict reported
  // by the service.
  fsutil::testing::WriteFile(w.path, edited);
  saveLiveConfigTOMLThen(w.live(), mutationWindowOf(w.view()), configViewOf(w.view()), false, nullptr,
                         withLanguage(w.live(), "de"));
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(w.fake().Count("PUT /v1/config"), 0u);
  EXPECT_EQ(w.live().message, "数据已变化。请刷新后重试。");
  EXPECT_EQ(w.live().config.Config.Desktop.Language, "en");
  EXPECT_EQ(fsutil::testing::ReadFile(w.path), edited);
}

TEST_F(Mutations, SavedButNotAppliedKeepsTheSavedStateAndSkipsTheFollowUp) {
  // The service writes the file and then fails to put it into effect. Rolling back would make the
  // window show "en" while the file says "de", so the error is reported and the saved state stays.
  // The follow-up is skipped because it runs on full success.
  w.service->SetApplyError("listener failed");
  int followed = 0;
  saveLiveConfigTOMLThen(
      w.live(), mutationWindowOf(w.view()), configViewOf(w.view()), false, [&] { ++followed; },
      withLanguage(w.live(), "de"));
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(w.live().config.Config.Desktop.Language, "de");
  EXPECT_EQ(w.live().message, "设置已保存，但未能生效。请检查设置后重试。");
  EXPECT_EQ(followed, 0);
}

TEST(ConfigSave, ARefusedSubmissionPutsThePreviousSettingsBackAtOnce) {
  liveState live;  // never started: nothing can be queued
  viewState v;
  // The view borrows the state through this pointer; live is declared first and so outlives it.
  v.live = &live;
  live.configState = json{
      {"revision", "r1"}, {"path", "/nonexistent"}, {"config", {{"desktop", {{"language", "en"}}}}}};
  live.config.Config.Desktop.Language = "en";
  saveLiveConfigTOMLThen(live, mutationWindowOf(v), configViewOf(v), false, nullptr,
                         json{{"desktop", {{"language", "de"}}}});
  // No Done is needed: nothing was queued, so the rollback happens within the call. The decoded
  // settings and the record must both be back, since the new value had been put into the mirror
  // before the submission.
  EXPECT_FALSE(live.busy);
  EXPECT_EQ(live.config.Config.Desktop.Language, "en");
  EXPECT_EQ(live.configState["config"]["desktop"]["language"], "en");
}

TEST(ConfigSave, EditedTextChangesOnlyWhatDiffers) {
  const std::string file =
      "# note\n[desktop]\nlanguage = \"en\"  # mine\n\n[history]\nexcluded_tags = [\n  \"a\",  # private\n]\n";
  auto cfg = localconfig::Parse(file);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  json from = localconfig::ToJson(*cfg);
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string want;
  };
  // Each expected text is the whole file, so an edit that touches an unrelated comment or blank
  // line fails too. A key the file does not have yet is placed directly under its table's header,
  // above the keys already there.
  const Case cases[] = {
      {"nothing", [](json&) {}, file},
      {"a value kept with its comment", [](json& c) { c["desktop"]["language"] = "ja"; },
       "# note\n[desktop]\nlanguage = \"ja\"  # mine\n\n[history]\nexcluded_tags = [\n  \"a\",  # private\n]\n"},
      {"a key not written yet joins its table", [](json& c) { c["desktop"]["color_mode"] = "dark"; },
       "# note\n[desktop]\ncolor_mode = \"dark\"\nlanguage = \"en\"  # mine\n\n[history]\nexcluded_tags = [\n  \"a\",  "
       "# "
       "private\n]\n"},
      {"a list spanning lines",
       [](json& c) {
         // A list counts as one value and is written anew as a whole. Going from one element to
         // two, it ends up on a single line, and the comment that stood between its brackets goes
         // with the old lines.
         c["history"]["excluded_tags"] = json::array({"a", "b"});
       },
       "# note\n[desktop]\nlanguage = \"en\"  # mine\n\n[history]\nexcluded_tags = [ \"a\", \"b\" ]\n"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the changes do not add up.
    json to = from;
    c.change(to);
    auto text = editedConfigText(file, from, to, false);
    ASSERT_TRUE(text) << c.name << ": " << text.error().Text();
    EXPECT_EQ(*text, c.want) << c.name;
  }
  // The table header is not closed, so the file does not read. It is refused even though the two
  // records are equal and there is nothing to change.
  EXPECT_FALSE(editedConfigText("[desktop\n", from, from, false));
}

// A relay address is written into a file that has no relay table yet, and
// into one that has.
TEST(ConfigSave, TheRelaysAddressIsWritten) {
  // The first file needs the table itself added, the second only a key in the table it already
  // has.
  for (const std::string& file :
       {std::string("[desktop]\nlanguage = \"en\"\n"), std::string("[sync.relay]\nenabled = true\n")}) {
    auto cfg = localconfig::Parse(file);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    json from = localconfig::ToJson(*cfg);
    json to = from;
    to["sync"]["relay"]["url"] = "https://relay.example.com";
    auto text = editedConfigText(file, from, to, false);
    ASSERT_TRUE(text) << file << ": " << text.error().Text();
    // The result is parsed instead of compared as text, so the test fixes the value that arrives
    // and leaves the placement open.
    auto back = localconfig::Parse(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(back->sync.relay.url, "https://relay.example.com") << *text;
  }
}

// --- invitations ---

TEST_F(Mutations, AnExpiredCodeWhoseRenewalFailsIsAskedForAfterAGrowingWait) {
  const int64_t expiry = runtime::ToUnixMs(w.live().now() + 5s);
  w.service->SetCodeExpiry(expiry);
  OpenInvitation();
  Settle();
  ASSERT_EQ(w.fake().Count("POST /v1/code"), 1u);
  // The rendezvous goes down; the code expires.
  w.fake().Refuse("POST /v1/code", 503, "unavailable");
  // The clock now stands at the expiry, so the upkeep asks a second time and is refused. That
  // starts a wait of 2 s, and the next failure one of 4 s: requests come 2 s and then 6 s after
  // this one, which the steps of 2 s below find as 3, 3 and 4.
  ASSERT_EQ(CodesAfter(5s), 2u);
  const revorir::toastRecord* told = w.Toast("live-message");
  ASSERT_NE(told, nullptr) << "the streak's first failure is told";
  // A toast shown again would get a new revision. Keeping the first one lets the test tell a toast
  // that merely stays from one that was repeated.
  const uint64_t toldAt = told->revision;
  Settle();
  Settle();
  EXPECT_EQ(w.fake().Count("POST /v1/code"), 2u) << "no second request within the wait";
  // With nothing else to redraw the window sleeps, so the end of the wait has to be its next
  // wake-up; otherwise the retry would depend on the user moving something.
  EXPECT_EQ(w.live().core->wake->due(), w.live().invitation.renewal().At()) << "the window wakes when the wait ends";
  EXPECT_EQ(CodesAfter(2s), 3u);
  EXPECT_EQ(CodesAfter(2s), 3u) << "the second wait is 4 s";
  EXPECT_EQ(CodesAfter(2s), 4u);
  ASSERT_NE(w.Toast("live-message"), nullptr);
  EXPECT_EQ(w.Toast("live-message")->revision, toldAt) << "one toast per failing streak";
  EXPECT_NE(w.view().notice, "配对码已生成");
  // "刷新" asks at once, whatever the wait.
  newLiveCode(w.live(), invitationWindowOf(w.view()));
  // Only the arrival of the request is awaited. Its answer is still a refusal, and the clock has
  // not moved, so the running wait cannot have caused it.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.fake().Count("POST /v1/code") == 5u; }, 10s));
}

// A code the service hands out already expired is no code to show: it is
// asked for again after the same growing wait as a failed renewal, not in
// every frame, and the first good code ends the wait.
TEST_F(Mutations, ACodeThatArrivesExpiredIsAskedForAgainOnlyAfterTheWait) {
  w.service->SetCodeExpiry(runtime::ToUnixMs(w.live().now() - 1s));
  OpenInvitation();
  Settle();
  Settle();
  EXPECT_EQ(w.fake().Count("POST /v1/code"), 1u) << "no second request within the wait";
  EXPECT_EQ(w.live().core->wake->due(), w.live().invitation.renewal().At()) << "the window wakes when the wait ends";
  EXPECT_EQ(CodesAfter(2s), 2u);
  EXPECT_EQ(CodesAfter(2s), 2u) << "the second wait is 4 s";
  // 30 s leaves room for the steps below: 2 s end the second wait and bring this code, and 20 s
  // more make 22, so it is still good at the last check.
  const int64_t good = runtime::ToUnixMs(w.live().now() + 30s);
  w.service->SetCodeExpiry(good);
  EXPECT_EQ(CodesAfter(2s), 3u);
  EXPECT_EQ(w.live().invitation.code().expires_at_ms, good);
  // A zero time point means that no wait is running.
  EXPECT_EQ(w.live().invitation.renewal().At(), runtime::TimePoint{});
  // The good code is renewed at its expiry, not at the end of a wait.
  EXPECT_EQ(CodesAfter(20s), 3u);
  EXPECT_EQ(w.live().core->wake->due(), runtime::FromUnixMs(good));
}

TEST_F(Mutations, AnOpenInvitationGetsOneCodeAndANewOneOnlyOnceItExpired) {
  const int64_t expiry = runtime::ToUnixMs(w.live().now() + 20s);
  w.service->SetCodeExpiry(expiry);
  // The backend that makes invitations, as the window's snapshot has it
  // now and as every later snapshot read names it.
  w.fake().Answer("/v1/sync-backends", json::array({{{"id", "builtin.lan"}, {"pairing", true}, {"state", "running"}}}));
  w.live().snapshot.partsForTesting().pairingBackend = "builtin.lan";
  w.view().page = "devices";
  w.view().deviceTask = "invite";
  Settle();
  ASSERT_EQ(w.fake().Count("POST /v1/code"), 1u);
  EXPECT_EQ(w.fake().Bodies("POST /v1/code")[0]["backend_id"], "builtin.lan");
  EXPECT_EQ(w.view().inviteCode, "123-456") << w.live().message;
  EXPECT_EQ(w.live().invitation.code().expires_at_ms, expiry);
  // The window wakes at the expiry, and only then asks again.
  EXPECT_EQ(w.live().core->wake->due(), runtime::FromUnixMs(expiry));
  w.win.clock.Advance(19s);
  Settle();
  EXPECT_EQ(w.fake().Count("POST /v1/code"), 1u);
  // Set before the clock reaches the first expiry. The renewal would otherwise receive a code that
  // has already expired and go into the growing wait.
  w.service->SetCodeExpiry(expiry + 20'000);
  w.win.clock.Advance(1s);
  Settle();
  EXPECT_EQ(w.fake().Count("POST /v1/code"), 2u);
  EXPECT_EQ(w.live().invitation.code().expires_at_ms, expiry + 20'000);

  // A ticket is asked once, even when that fails.
  w.view().inviteMode = "ticket";
  // Unlike a code, a ticket has no retry after a wait: the attempt is remembered whether or not it
  // succeeded, so the second settle sends nothing.
  w.fake().Refuse("POST /v1/pairing-ticket", 503, "unavailable");
  Settle();
  Settle();
  EXPECT_EQ(w.fake().Count("POST /v1/pairing-ticket"), 1u);
  EXPECT_EQ(w.live().message, "对应同步渠道当前不可用，请检查插件运行状态。");
  EXPECT_TRUE(w.live().invitation.ticketAttempted());
}

TEST_F(Mutations, APendingDeviceTheTaskKnowsAtItsRevisionDoesNotAnswerTheInvitation) {
  w.service->SetCodeExpiry(runtime::ToUnixMs(w.live().now() + 20s));
  w.fake().Answer("/v1/sync-backends", json::array({{{"id", "builtin.lan"}, {"pairing", true}, {"state", "running"}}}));
  w.fake().Answer(
      "/v1/status",
      json{{"id", "me"},
           {"name", "this"},
           {"peers", json::array()},
           {"pending",
            json::array(
                {{{"id", "p1"}, {"name", "phone"}, {"by_code", true}, {"revision", 3}, {"paths", json::array()}}})}});
  w.live().snapshot.partsForTesting().pairingBackend = "builtin.lan";
  // Known at revision 3: an old request, not the answer to this invitation.
  w.live().taskKnownPending["p1"] = 3;
  w.view().page = "devices";
  w.view().deviceTask = "invite";
  Settle();
  // Makes sure the device has reached the view; without it, the count below would say nothing
  // about known devices.
  ASSERT_EQ(w.view().pending.size(), 1u);
  EXPECT_EQ(w.fake().Count("POST /v1/code"), 1u) << "the known device leaves the invitation open";
  // The same device at a newer revision is new to the task: it answers the
  // invitation, so an expired code is not renewed.
  w.live().taskKnownPending["p1"] = 2;
  // One millisecond after the epoch is long past, so the next frame would ask for a new code if
  // the invitation still counted as open. The count staying at 1 therefore shows that the device
  // at revision 3, newer than the known 2, has answered it.
  w.live().invitation.codeForTesting().expires_at_ms = 1;
  Settle();
  EXPECT_EQ(w.fake().Count("POST /v1/code"), 1u);
}

}  // namespace
}  // namespace kivo::desktopui

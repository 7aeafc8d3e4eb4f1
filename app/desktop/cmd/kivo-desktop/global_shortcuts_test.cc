// The helper's global shortcuts against a grabber of the test's own: which
// chords are held, the one-step replacement with its rollback, and the
// presses, sequences included, on a fake clock.
#include "app/desktop/cmd/kivo-desktop/global_shortcuts.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/helper_shortcuts.h"
#include "app/desktop/internal/quickpanel/platform.h"
#include "internal/base/base_testutil_test.h"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;

// Holds what it is asked to, refuses the chords in `taken` (another
// program's), and logs every request, as a display would see them.
class FakeGrabber final : public KeyGrabber {
 public:
  Status Grab(const std::string& chord, std::function<void()> press) override {
    log.push_back("+" + chord);
    if (taken.contains(chord) || held.contains(chord)) {
      return Fail(Error::New(chord + ": already taken by another program"));
    }
    held[chord] = std::move(press);
    return Ok();
  }
  void Release(const std::string& chord) override {
    log.push_back("-" + chord);
    EXPECT_EQ(held.erase(chord), 1u) << "released a chord not held: " << chord;
  }
  // A key press as the display delivers it: only a held chord arrives.
  bool Press(const std::string& chord) {
    auto it = held.find(chord);
    if (it == held.end()) return false;
    auto press = it->second;
    press();
    return true;
  }
  std::set<std::string> Held() const {
    std::set<std::string> out;
    for (const auto& [c, _] : held) out.insert(c);
    return out;
  }
  std::vector<std::string> TakeLog() { return std::exchange(log, {}); }

  std::set<std::string> taken;
  std::map<std::string, std::function<void()>> held;
  std::vector<std::string> log;
};

struct Fixture {
  Fixture() {
    for (const char* id : {"global.toggleQuickPanel", "global.showMainWindow", "global.showFavoritePanel",
                           "global.toggleFloatingStack"}) {
      handlers[id] = [this, id] { ran.push_back(id); };
    }
  }
  GlobalShortcuts::Deps Deps() {
    return {&keys, &clock, [this](runtime::Duration d, std::function<void()> fn) -> std::function<void()> {
              auto t = clock.AfterFunc(d, std::move(fn));
              return [t] { t->Stop(); };
            }};
  }
  FakeGrabber keys;
  runtime::FakeClock clock;
  GlobalShortcuts::Handlers handlers;
  std::vector<std::string> ran;
};

localconfig::Desktop Settings(std::string quick_panel,
                              std::vector<std::pair<std::string, std::vector<std::string>>> shortcuts = {},
                              std::string double_tap = "") {
  localconfig::Desktop d;
  d.quick_panel_shortcut = std::move(quick_panel);
  d.quick_panel_double_tap = std::move(double_tap);
  for (auto& [id, chords] : shortcuts) d.shortcuts.Set(id, chords);
  return d;
}

TEST(GlobalShortcuts, SettingsBecomeOneGrabPerFirstChord) {
  struct Case {
    const char* name;
    localconfig::Desktop settings;
    std::vector<std::string> without;  // actions that have no handler
    bool paused;
    std::set<std::string> held;
    std::vector<GlobalBind> commands;
  } cases[] = {
      {"Win+V is the quick panel's ctrl+alt+v, beside the stack's default", Settings("Win+V"), {}, false,
       {"ctrl+alt+c", "ctrl+alt+v"},
       {{"global.toggleQuickPanel", "ctrl+alt+v", ""}, {"global.toggleFloatingStack", "ctrl+alt+c", ""}}},
      {"an empty list removes the quick panel's chord despite its setting",
       Settings("Ctrl+Alt+V", {{"global.toggleQuickPanel", {}}}), {}, false, {"ctrl+alt+c"},
       {{"global.toggleFloatingStack", "ctrl+alt+c", ""}}},
      {"two actions on one chord hold it once",
       Settings("", {{"global.showMainWindow", {"Ctrl+Alt+M"}}, {"global.showFavoritePanel", {"ctrl+alt+m"}},
                     {"global.toggleFloatingStack", {}}}),
       {}, false, {"ctrl+alt+m"},
       {{"global.showMainWindow", "ctrl+alt+m", ""}, {"global.showFavoritePanel", "ctrl+alt+m", ""}}},
      {"a sequence holds its first chord only",
       Settings("", {{"global.showMainWindow", {"ctrl+k ctrl+c", "mod+k mod+m"}}, {"global.toggleFloatingStack", {}}}),
       {}, false, {"ctrl+k"},
       {{"global.showMainWindow", "ctrl+k", "ctrl+c"}, {"global.showMainWindow", "ctrl+k", "ctrl+m"}}},
      {"an action without a handler takes no key", Settings("Ctrl+Alt+V"), {"global.toggleFloatingStack"}, false,
       {"ctrl+alt+v"}, {{"global.toggleQuickPanel", "ctrl+alt+v", ""}}},
      {"paused: nothing at all", Settings("Ctrl+Alt+V"), {}, true, {}, {}},
  };
  for (Case& c : cases) {
    Fixture f;
    for (const std::string& id : c.without) f.handlers.erase(id);
    GlobalShortcuts s(f.Deps());
    ASSERT_TRUE(s.Apply(c.paused, f.handlers, c.settings)) << c.name;
    EXPECT_EQ(f.keys.Held(), c.held) << c.name;
    EXPECT_EQ(s.held(), c.held) << c.name;
    EXPECT_EQ(s.commands(), c.commands) << c.name;
    EXPECT_EQ(f.keys.log.size(), c.held.size()) << c.name << ": one request per chord";
  }
}

TEST(GlobalShortcuts, AChordThatDoesNotReadChangesNothing) {
  struct Case {
    std::string chord, error;
  } cases[] = {
      {"ctrl+nosuchkey", "unsupported shortcut key \"nosuchkey\""},
      {"hyper+k", "unsupported shortcut modifier \"hyper\""},
      {"ctrl+ctrl+k", "repeated shortcut modifier \"ctrl\""},
      {"ctrl+a ctrl+b ctrl+c", "shortcut requires one or two key combinations"},
  };
  for (const Case& c : cases) {
    Fixture f;
    GlobalShortcuts s(f.Deps());
    ASSERT_TRUE(s.Apply(false, f.handlers, Settings("Ctrl+Alt+V")));
    f.keys.TakeLog();
    Status st = s.Apply(false, f.handlers, Settings("", {{"global.showMainWindow", {"ctrl+alt+m", c.chord}}}));
    ASSERT_FALSE(st) << c.chord;
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_TRUE(f.keys.TakeLog().empty()) << c.chord << ": nothing asked of the display";
    EXPECT_EQ(s.held(), (std::set<std::string>{"ctrl+alt+c", "ctrl+alt+v"}));
  }
}

// Each step applies new settings to the same shortcuts and shows exactly
// which requests the display got, and what is held after.
TEST(GlobalShortcuts, ReplacementKeepsWhatStaysAndRollsBackARefusal) {
  Fixture f;
  GlobalShortcuts s(f.Deps());
  auto apply = [&](const localconfig::Desktop& d) { return s.Apply(false, f.handlers, d); };
  const auto start = Settings("Ctrl+Alt+V", {{"global.showFavoritePanel", {"ctrl+alt+f"}}});
  ASSERT_TRUE(apply(start));
  EXPECT_EQ(f.keys.TakeLog(), (std::vector<std::string>{"+ctrl+alt+c", "+ctrl+alt+f", "+ctrl+alt+v"}));

  ASSERT_TRUE(apply(start));
  EXPECT_TRUE(f.keys.TakeLog().empty()) << "the same settings again ask nothing";

  // The stack shares the panel's chord, then gives it up: the key stays.
  ASSERT_TRUE(apply(Settings("Ctrl+Alt+V", {{"global.showFavoritePanel", {"ctrl+alt+f"}},
                                            {"global.toggleFloatingStack", {"ctrl+alt+v"}}})));
  EXPECT_EQ(f.keys.TakeLog(), (std::vector<std::string>{"-ctrl+alt+c"}));
  ASSERT_TRUE(apply(start));
  EXPECT_EQ(f.keys.TakeLog(), (std::vector<std::string>{"+ctrl+alt+c"}));

  // Three new chords, the third held by another program: the two made in
  // this call go again and the old set keeps working.
  f.keys.taken = {"ctrl+alt+3"};
  Status st = apply(Settings("Ctrl+Alt+V", {{"global.showMainWindow", {"ctrl+alt+1", "ctrl+alt+2", "ctrl+alt+3"}},
                                            {"global.showFavoritePanel", {}}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "ctrl+alt+3: already taken by another program");
  EXPECT_EQ(f.keys.TakeLog(), (std::vector<std::string>{"+ctrl+alt+1", "+ctrl+alt+2", "+ctrl+alt+3", "-ctrl+alt+1",
                                                        "-ctrl+alt+2"}));
  EXPECT_EQ(f.keys.Held(), (std::set<std::string>{"ctrl+alt+c", "ctrl+alt+f", "ctrl+alt+v"}));
  ASSERT_TRUE(f.keys.Press("ctrl+alt+f"));
  EXPECT_EQ(f.ran, (std::vector<std::string>{"global.showFavoritePanel"})) << "the old commands still run";

  // Paused, then the quit's empty apply: every chord goes, no command is left.
  ASSERT_TRUE(s.Apply(true, f.handlers, start));
  EXPECT_TRUE(f.keys.Held().empty());
  EXPECT_TRUE(s.commands().empty());
  ASSERT_TRUE(s.Apply(true, {}, localconfig::Desktop{}));
  EXPECT_EQ(f.keys.TakeLog(), (std::vector<std::string>{"-ctrl+alt+c", "-ctrl+alt+f", "-ctrl+alt+v"}));
}

TEST(GlobalShortcuts, SequencesGrabTheirSecondChordOnlyWhileArmed) {
  Fixture f;
  GlobalShortcuts s(f.Deps());
  // ctrl+k then ctrl+c opens the main window; ctrl+k then ctrl+alt+v opens
  // the favourites although ctrl+alt+v alone is the quick panel.
  ASSERT_TRUE(s.Apply(false, f.handlers,
                      Settings("Ctrl+Alt+V", {{"global.showMainWindow", {"ctrl+k ctrl+c"}},
                                              {"global.showFavoritePanel", {"ctrl+k ctrl+alt+v"}},
                                              {"global.toggleFloatingStack", {}}})));
  EXPECT_EQ(f.keys.Held(), (std::set<std::string>{"ctrl+alt+v", "ctrl+k"}));
  EXPECT_FALSE(f.keys.Press("ctrl+c")) << "ctrl+c stays with the other programs";

  ASSERT_TRUE(f.keys.Press("ctrl+k"));
  EXPECT_EQ(s.leader(), "ctrl+k");
  EXPECT_EQ(f.keys.Held(), (std::set<std::string>{"ctrl+alt+v", "ctrl+c", "ctrl+k"}));
  f.clock.Advance(999ms);
  ASSERT_TRUE(f.keys.Press("ctrl+c"));
  EXPECT_EQ(f.ran, (std::vector<std::string>{"global.showMainWindow"}));
  EXPECT_EQ(f.keys.Held(), (std::set<std::string>{"ctrl+alt+v", "ctrl+k"})) << "let go once completed";

  // Within a second of the sequence, a one-chord shortcut is itself.
  ASSERT_TRUE(f.keys.Press("ctrl+alt+v"));
  EXPECT_EQ(f.ran.back(), "global.toggleQuickPanel");
  ASSERT_TRUE(f.keys.Press("ctrl+k"));
  ASSERT_TRUE(f.keys.Press("ctrl+alt+v"));
  EXPECT_EQ(f.ran.back(), "global.showFavoritePanel") << "armed, the held chord completes the sequence";

  // The window ends: the second chord goes, and the first is a first again.
  ASSERT_TRUE(f.keys.Press("ctrl+k"));
  f.clock.Advance(1s);
  EXPECT_EQ(s.leader(), "");
  EXPECT_FALSE(f.keys.Press("ctrl+c"));
  ASSERT_TRUE(f.keys.Press("ctrl+alt+v"));
  EXPECT_EQ(f.ran.back(), "global.toggleQuickPanel");
  EXPECT_EQ(f.ran.size(), 4u);

  // Pressing the first chord twice arms it again, with a fresh second.
  ASSERT_TRUE(f.keys.Press("ctrl+k"));
  f.clock.Advance(600ms);
  ASSERT_TRUE(f.keys.Press("ctrl+k"));
  f.clock.Advance(600ms);
  EXPECT_EQ(s.leader(), "ctrl+k");
  ASSERT_TRUE(f.keys.Press("ctrl+c"));
  EXPECT_EQ(f.ran.back(), "global.showMainWindow");

  // A press the timer did not see yet, past the window, is a first chord.
  GlobalShortcuts::Deps untimed = f.Deps();
  untimed.after = nullptr;
  ASSERT_TRUE(s.Apply(true, f.handlers, localconfig::Desktop{}));
  GlobalShortcuts late(untimed);
  ASSERT_TRUE(late.Apply(false, f.handlers, Settings("", {{"global.showMainWindow", {"ctrl+k ctrl+c"}}})));
  ASSERT_TRUE(f.keys.Press("ctrl+k"));
  f.clock.Advance(1001ms);
  size_t before = f.ran.size();
  ASSERT_TRUE(f.keys.Press("ctrl+c"));
  EXPECT_EQ(f.ran.size(), before);
  EXPECT_FALSE(f.keys.held.contains("ctrl+c"));
}

TEST(GlobalShortcuts, TheFirstCommandInOrderDecidesASharedFirstChord) {
  struct Case {
    const char* name;
    localconfig::Desktop settings;
    std::string armed;     // after pressing ctrl+k
    std::string ran;       // what ctrl+k ran at once
  } cases[] = {
      {"the complete shortcut comes first",
       Settings("", {{"global.showMainWindow", {"ctrl+k"}}, {"global.showFavoritePanel", {"ctrl+k ctrl+f"}}}), "",
       "global.showMainWindow"},
      {"the sequence comes first",
       Settings("", {{"global.showMainWindow", {"ctrl+k ctrl+f"}}, {"global.showFavoritePanel", {"ctrl+k"}}}),
       "ctrl+k", ""},
  };
  for (Case& c : cases) {
    Fixture f;
    GlobalShortcuts s(f.Deps());
    ASSERT_TRUE(s.Apply(false, f.handlers, c.settings)) << c.name;
    EXPECT_EQ(f.keys.Held().count("ctrl+k"), 1u) << c.name;
    ASSERT_TRUE(f.keys.Press("ctrl+k"));
    EXPECT_EQ(s.leader(), c.armed) << c.name;
    EXPECT_EQ(f.ran.empty() ? "" : f.ran.front(), c.ran) << c.name;
  }
}

TEST(GlobalShortcuts, AnArmedSequenceGivesWayToAnApplyAndToAnotherProgramsChord) {
  Fixture f;
  GlobalShortcuts s(f.Deps());
  const auto settings = Settings("", {{"global.showMainWindow", {"ctrl+k ctrl+c"}},
                                      {"global.showFavoritePanel", {"ctrl+k ctrl+f"}}});
  f.keys.taken = {"ctrl+c"};
  ASSERT_TRUE(s.Apply(false, f.handlers, settings));
  ASSERT_TRUE(f.keys.Press("ctrl+k"));
  EXPECT_EQ(s.armed(), (std::set<std::string>{"ctrl+f"})) << "the sequence whose second is free still works";
  ASSERT_TRUE(f.keys.Press("ctrl+f"));
  EXPECT_EQ(f.ran, (std::vector<std::string>{"global.showFavoritePanel"}));

  // An apply while armed lets the armed chord go, even when it is now a
  // first chord of the new set (held for good from then on).
  ASSERT_TRUE(f.keys.Press("ctrl+k"));
  ASSERT_TRUE(s.Apply(false, f.handlers, Settings("", {{"global.showMainWindow", {"ctrl+f"}}})));
  EXPECT_EQ(s.leader(), "");
  EXPECT_TRUE(s.armed().empty());
  EXPECT_EQ(f.keys.Held(), (std::set<std::string>{"ctrl+alt+c", "ctrl+f"}));
  EXPECT_EQ(f.clock.PendingTimers(), 0u) << "no timer outlives its sequence";
}

TEST(HelperShortcuts, TheStatusFollowsEachApply) {
  Fixture f;
  HelperShortcuts h;
  h.StartWith(&f.keys, &f.clock);
  EXPECT_EQ(h.Apply(false, f.handlers, Settings("Win+V")), (ShortcutStatus{"Ctrl+Alt+V", "Ctrl+Alt+V", ""}));
  // A refused chord: the error, and the chord in force stays the old one.
  f.keys.taken = {"ctrl+alt+s"};
  EXPECT_EQ(h.Apply(false, f.handlers, Settings("Ctrl+Alt+V", {{"global.toggleQuickPanel", {"ctrl+alt+q", "ctrl+k ctrl+q"}},
                                                               {"global.toggleFloatingStack", {"ctrl+alt+s"}}})),
            (ShortcutStatus{"ctrl+alt+q / ctrl+k ctrl+q", "Ctrl+Alt+V", kShortcutFailedText}));
  EXPECT_TRUE(f.keys.Held().contains("ctrl+alt+v"));
  f.keys.taken.clear();
  EXPECT_EQ(h.Apply(true, f.handlers, Settings("Ctrl+Alt+V")), (ShortcutStatus{"Ctrl+Alt+V", "", ""}));
  EXPECT_EQ(h.Current().Json().dump(), R"({"requested":"Ctrl+Alt+V","effective":"","error":""})");
  // The cue's chord shares the grabber: a chord held by the shortcuts is
  // not grabbed twice.
  ASSERT_TRUE(h.Apply(false, f.handlers, Settings("Ctrl+Alt+V")).error.empty());
  EXPECT_FALSE(h.Grab("ctrl+alt+v", [] {}));
  EXPECT_TRUE(h.Grab("alt+space", [] {}));
  h.Release("alt+space");
  h.Stop();
  EXPECT_FALSE(h.Grab("alt+space", [] {}));
  EXPECT_EQ(h.Apply(false, f.handlers, Settings("Ctrl+Alt+V")).error, kShortcutFailedText);
}


// The helper's own timer runs on the GLib loop: the armed second chord goes
// when the second is over, and a completed sequence stops it first.
TEST(HelperShortcuts, TheLoopsTimerLetsAnArmedChordGo) {
  Fixture f;
  HelperShortcuts h;
  h.StartWith(&f.keys, nullptr);
  ASSERT_TRUE(h.Apply(false, f.handlers, Settings("", {{"global.showMainWindow", {"ctrl+alt+k ctrl+c"}}})).error.empty());
  ASSERT_TRUE(f.keys.Press("ctrl+alt+k"));
  EXPECT_TRUE(f.keys.held.contains("ctrl+c"));
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        g_main_context_iteration(nullptr, FALSE);
        return !f.keys.held.contains("ctrl+c");
      },
      30s));
  ASSERT_TRUE(f.keys.Press("ctrl+alt+k"));
  ASSERT_TRUE(f.keys.Press("ctrl+c"));
  EXPECT_EQ(f.ran, (std::vector<std::string>{"global.showMainWindow"}));
  // The stopped timer never fires into the shortcuts.
  ASSERT_TRUE(f.keys.Press("ctrl+alt+k"));
  h.Stop();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(f.keys.held.empty());
}

// A session that can watch "control" and "alt": each sampler plays one
// double tap (down, up, down, up) and then stays idle; `samples` counts
// what the watchers read.
struct TapPlatform final : quickpanel::Platform, quickpanel::ModifierReader {
  Status Activate(const quickpanel::Target&) override { return Ok(); }
  Result<quickpanel::Target> Capture() override { return quickpanel::Target{}; }
  Status Check(const quickpanel::Target&) override { return Ok(); }
  bool OwnsForeground() override { return false; }
  Status Paste(const quickpanel::Target&) override { return Ok(); }
  Result<bool> Ready(const quickpanel::Target&) override { return true; }
  quickpanel::ModifierSampler ModifierSnapshot(const std::string& name) override {
    if (name != "control" && name != "alt") return nullptr;
    auto step = std::make_shared<int>(0);
    return [this, step]() -> std::pair<bool, bool> {
      ++samples;
      int s = (*step)++;
      return {s == 1 || s == 3, false};
    };
  }
  std::atomic<int> samples{0};
};

// The helper's shortcuts started with a double tap watched on `tap`;
// each tap it sees counts an opening of the panel.
struct WatchedTaps {
  Fixture f;
  TapPlatform tap;
  HelperShortcuts h;
  std::atomic<int> opened{0};
  WatchedTaps() {
    h.StartWith(&f.keys, &f.clock);
    h.SetDoubleTap(&tap, runtime::Context::Background(), [this] { ++opened; });
  }
};

// Which modifier is watched and what the status says, for each session
// and setting; the chords are registered whatever becomes of the tap.
TEST(HelperShortcuts, TheDoubleTapIsWatchedWhereTheSessionCanAndSaysSoWhereNot) {
  TapPlatform tap;
  quickpanel::UnsupportedPlatform none;
  struct Case {
    const char* name;
    quickpanel::Platform* platform;
    bool paused;
    const char* modifier;
    const char* watched;
    const char* error;
  } cases[] = {
      {"a modifier the session can watch", &tap, false, "control", "control", ""},
      {"off", &tap, false, "", "", ""},
      {"paused", &tap, true, "control", "", ""},
      {"a modifier the keyboard lacks", &tap, false, "meta", "", kDoubleTapFailedText},
      {"a session without modifier reading (Wayland)", &none, false, "alt", "", kDoubleTapFailedText},
      {"no platform", nullptr, false, "alt", "", kDoubleTapFailedText},
  };
  for (const Case& c : cases) {
    Fixture f;
    HelperShortcuts h;
    h.StartWith(&f.keys, &f.clock);
    h.SetDoubleTap(c.platform, runtime::Context::Background(), [] {});
    ShortcutStatus st = h.Apply(c.paused, f.handlers, Settings("Ctrl+Alt+V", {}, c.modifier));
    EXPECT_EQ(h.WatchedModifier(), c.watched) << c.name;
    EXPECT_EQ(st.error, c.error) << c.name;
    EXPECT_EQ(st.effective, c.paused ? "" : "Ctrl+Alt+V") << c.name;
    EXPECT_EQ(f.keys.Held().contains("ctrl+alt+v"), !c.paused) << c.name;
  }
}

// A double tap runs the opening from the watcher's thread; a changed
// modifier starts a new watcher, a pause and the end of the shortcuts stop
// it (nothing samples afterwards), and a refused chord still says so.
TEST(HelperShortcuts, TheWatcherOpensThePanelAndFollowsEachApply) {
  WatchedTaps rig;
  auto& [f, tap, h, opened] = rig;
  ASSERT_TRUE(h.Apply(false, f.handlers, Settings("Ctrl+Alt+V", {}, "control")).error.empty());
  EXPECT_TRUE(base::testing::WaitUntil([&] { return opened.load() == 1; }, 10s));
  ASSERT_TRUE(h.Apply(false, f.handlers, Settings("Ctrl+Alt+V", {}, "control")).error.empty());
  EXPECT_TRUE(base::testing::WaitUntil([&] { return tap.samples.load() > 8; }, 10s));
  EXPECT_EQ(opened.load(), 1) << "an unchanged setting keeps its watcher (and its played tap)";
  ASSERT_TRUE(h.Apply(false, f.handlers, Settings("Ctrl+Alt+V", {}, "alt")).error.empty());
  EXPECT_EQ(h.WatchedModifier(), "alt");
  EXPECT_TRUE(base::testing::WaitUntil([&] { return opened.load() == 2; }, 10s)) << "the new watcher's tap";
  // Paused: the watcher stops with the chords.
  EXPECT_EQ(h.Apply(true, f.handlers, Settings("Ctrl+Alt+V", {}, "alt")), (ShortcutStatus{"Ctrl+Alt+V", "", ""}));
  EXPECT_EQ(h.WatchedModifier(), "");
  int samples = tap.samples.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tap.samples.load(), samples) << "a paused helper samples nothing";
  // A refused chord wins the status over a watched tap.
  f.keys.taken = {"ctrl+alt+q"};
  EXPECT_EQ(h.Apply(false, f.handlers, Settings("Ctrl+Alt+Q", {}, "control")).error, kShortcutFailedText);
  EXPECT_EQ(h.WatchedModifier(), "control");
  EXPECT_TRUE(base::testing::WaitUntil([&] { return opened.load() == 3; }, 10s));
  h.Stop();
  EXPECT_EQ(h.WatchedModifier(), "");
  samples = tap.samples.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tap.samples.load(), samples) << "the watcher ended with the shortcuts";
}

// The user's retry restarts a running watcher (a watcher that went deaf
// comes back); without it an unchanged modifier keeps its watcher, and a
// retry with nothing to watch or while paused starts none.
TEST(HelperShortcuts, ARetryStartsTheWatchedModifiersWatcherAfresh) {
  WatchedTaps rig;
  auto& [f, tap, h, opened] = rig;
  ASSERT_TRUE(h.Apply(false, f.handlers, Settings("Ctrl+Alt+V", {}, "control")).error.empty());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return opened.load() == 1; }, 10s));
  ASSERT_TRUE(h.Apply(false, f.handlers, Settings("Ctrl+Alt+V", {}, "control"), true).error.empty());
  EXPECT_EQ(h.WatchedModifier(), "control");
  EXPECT_TRUE(base::testing::WaitUntil([&] { return opened.load() == 2; }, 10s)) << "a new watcher plays its tap";
  ASSERT_TRUE(h.Apply(false, f.handlers, Settings("Ctrl+Alt+V", {}, "control")).error.empty());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opened.load(), 2) << "no retry: the watcher stays";
  for (const bool paused : {true, false}) {
    const auto st = h.Apply(paused, f.handlers, Settings("Ctrl+Alt+V", {}, paused ? "control" : ""), true);
    EXPECT_EQ(h.WatchedModifier(), "") << paused;
    EXPECT_EQ(st.error, "") << paused;
  }
  const int samples = tap.samples.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tap.samples.load(), samples);
  EXPECT_EQ(opened.load(), 2);
  h.Stop();
}

}  // namespace
}  // namespace kivo::desktop

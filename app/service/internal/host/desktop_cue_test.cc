/*
 * Drives CueSlot through its public methods over a fake clock and checks both the state returned
 * and the events sent. The Cues fixture stands in for the service: its callbacks record events and
 * executed actions, and its configuration can be edited between calls. Most tests publish through
 * OnCueMatch, move the clock, then read back with Cue or Keys. Since reading can itself clear an
 * expired slot, the order of reads and clock steps matters in the expiry tests.
 */
#include "app/service/internal/host/desktop_cue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/localapi/errors.h"

namespace kivo::host {
namespace {

using runtime::Context;
namespace fs = std::filesystem;

// A slot over a fake clock, with what it announced and ran.
struct Cues {
  runtime::FakeClock clock;
  localconfig::Config config;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::pair<std::string, std::string>> ran;  // history id, key
  // Declared last so that it is destroyed first: its callbacks and timer use the clock, the
  // configuration and the vectors above.
  std::unique_ptr<CueSlot> slot;
  Cues() {
    CueOptions o;
    o.clock = &clock;
    // Read on each call, so a test may change `config` after the slot was built.
    o.config = [this] { return config; };
    o.emit = [this](const std::string& k, const std::string& info) { events.emplace_back(k, info); };
    o.execute = [this](const Context&, const std::string& id, const std::string& key, const api::ActionInput& in)
        -> Result<nlohmann::json> {
      // Checked for every action that runs. The request id must be filled in even when the caller
      // of Trigger passed none.
      EXPECT_TRUE(in.cancel_on_context);
      EXPECT_FALSE(in.apply);
      EXPECT_FALSE(in.request_id.empty());
      ran.emplace_back(id, key);
      // The one key whose action fails, for the test that a failure still consumes the slot.
      if (key == "p/fails") return Fail(api::MakeRefusal("the action failed", "internal", 500));
      return nlohmann::json{{"ran", key}};
    };
    // Any text becomes the item "dev-item", and the tags below always name a link, so the
    // developer trigger matches the same way whatever text it is given.
    o.commit_text = [](const Context&, const std::string&) -> Result<std::string> { return std::string("dev-item"); };
    o.item_tags = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"builtin:link"};
    };
    slot = std::make_unique<CueSlot>(std::move(o));
  }
  // The defaults describe a received text without tags, which gets no host action, so only the
  // given plug-in actions remain.
  static engine::CueMatch Match(std::vector<engine::CueAction> actions, std::string origin = "remote_device",
                                std::string type = "text", std::vector<std::string> tags = {}) {
    return {"h1", std::move(origin), std::move(type), std::move(tags), std::move(actions)};
  }
  // Goes through Cue, so it clears a slot whose time has passed and may add an event.
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    auto s = slot->Cue();
    if (s.slot)
      for (const auto& a : s.slot->actions) out.push_back(a.key);
    return out;
  }
};

engine::CueAction Plugin(std::string key, int64_t priority, std::string plugin = "p") {
  return {std::move(key), std::move(plugin), "title", "icon", priority};
}

TEST(CueSlot, RanksPluginAndHostActionsAndKeepsTheBestThree) {
  Cues c;
  // The two plug-ins of priority 90 are passed as b, then a, so the expected order shows the tie
  // being broken by key and not by arrival.
  c.slot->OnCueMatch(Cues::Match({Plugin("p/low", 50), Plugin("p/b", 90), Plugin("p/a", 90)}, "remote_device",
                                 "files"));
  // The host's reveal (90) ranks after plug-ins of equal priority, the
  // priority-50 action drops out; host file (85) would be fourth.
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"p/a", "p/b", "host.open/reveal"}));
  auto s = c.slot->Cue();
  ASSERT_TRUE(s.slot);
  // Twelve random bytes written as hex make 24 characters.
  EXPECT_EQ(s.slot->cue_id.size(), 24u);
  EXPECT_EQ(s.slot->actions[2].kind, "host_open");
  EXPECT_EQ(s.slot->actions[0].kind, "plugin_action");
  // The clock has not moved since publication, so the difference is the full default life of 5000
  // ms.
  EXPECT_EQ(s.slot->expires_at_ms, c.clock.NowMs() + 5000);
  EXPECT_EQ(c.events.back(), (std::pair<std::string, std::string>{"cue.updated", s.slot->cue_id}));
}

TEST(CueSlot, ConfigurationDecidesWhatIsOffered) {
  struct Case {
    const char* name;
    std::function<void(localconfig::Config&)> edit;
    std::string origin;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"a copy made here offers no plug-in actions by default", [](auto&) {}, "local_system", {}},
      {"unless the desktop allows it", [](auto& c) { c.desktop.cue.allow_local_copy = true; }, "local_system",
       {"p/a"}},
      {"or the plug-in instance does",
       [](auto& c) {
         // Only the local-copy permission is set; `enabled` stays unset and must still count as
         // enabled.
         localconfig::Instance in;
         in.cue_allow_local_copy = true;
         c.plugins.instances.Set("p", in);
       },
       "local_system", {"p/a"}},
      {"a disabled instance offers nothing",
       [](auto& c) {
         // The plug-in's action goes, but the host's link action does not depend on any instance
         // and stays.
         localconfig::Instance in;
         in.enabled = false;
         c.plugins.instances.Set("p", in);
       },
       "remote_device", {"host.open/url"}},
      {"received text with a link", [](auto&) {}, "remote_device", {"p/a", "host.open/url"}},
      {"switched off", [](auto& c) { c.desktop.quick_open.url = false; }, "remote_device", {"p/a"}},
  };
  for (const auto& k : cases) {
    Cues c;
    k.edit(c.config);
    // All cases carry the link tag and one plug-in action, so the differences in the keys come
    // from the configuration and the origin alone.
    c.slot->OnCueMatch(Cues::Match({Plugin("p/a", 120)}, k.origin, "text", {"builtin:link"}));
    EXPECT_EQ(c.Keys(), k.keys) << k.name;
  }
  Cues off;
  off.config.desktop.cue.enabled = false;
  off.slot->OnCueMatch(Cues::Match({Plugin("p/a", 1)}));
  EXPECT_FALSE(off.slot->Cue().slot);
}

TEST(CueSlot, LifeComesFromTheSettingWithinItsBounds) {
  // Pairs of setting and resulting life. 2000 and 15000 are taken as they are; 0, 1000 and 20000
  // lie outside the range and give the default 5000, not the nearest bound.
  for (auto [setting, life] : std::vector<std::pair<int64_t, int64_t>>{
           {1000, 5000}, {20000, 5000}, {2000, 2000}, {15000, 15000}, {0, 5000}}) {
    Cues c;
    c.config.desktop.cue.duration_ms = setting;
    c.slot->OnCueMatch(Cues::Match({Plugin("p/a", 1)}));
    auto s = c.slot->Cue();
    ASSERT_TRUE(s.slot);
    EXPECT_EQ(s.slot->expires_at_ms - c.clock.NowMs(), life) << setting;
  }
}

TEST(CueSlot, ANewItemWithoutCandidatesLeavesTheSlotAndTheTimerClearsIt) {
  Cues c;
  c.slot->OnCueMatch(Cues::Match({Plugin("p/a", 1)}));
  auto first = c.slot->Cue();
  // A local copy without actions yields no candidate, so neither the id nor the expiry of the
  // running slot may change.
  c.slot->OnCueMatch(Cues::Match({}, "local_system"));
  auto same = c.slot->Cue();
  ASSERT_TRUE(same.slot);
  EXPECT_EQ(same.slot->cue_id, first.slot->cue_id);
  EXPECT_EQ(same.slot->expires_at_ms, first.slot->expires_at_ms);
  // Exactly the life of the slot: the expiry instant itself already counts as expired.
  c.clock.Advance(std::chrono::milliseconds(5000));
  EXPECT_FALSE(c.slot->Cue().slot);
  EXPECT_EQ(c.events.back(), (std::pair<std::string, std::string>{"cue.cleared", first.slot->cue_id}));
  // A replaced slot's timer does nothing to its successor.
  c.slot->OnCueMatch(Cues::Match({Plugin("p/a", 1)}));
  // The first slot would end at 5000 ms. It is replaced at 4000, so the successor lives until 9000
  // and must still be there at 5500, after the first one's time.
  c.clock.Advance(std::chrono::milliseconds(4000));
  c.slot->OnCueMatch(Cues::Match({Plugin("p/b", 1)}));
  c.clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(c.Keys(), std::vector<std::string>{"p/b"});
}

TEST(CueSlot, KeepAlivesExtendTheSlotToThirtySecondsAfterPublicationAndNoFurther) {
  Cues c;
  c.slot->OnCueMatch(Cues::Match({Plugin("p/a", 1)}));
  const std::string id = c.slot->Cue().slot->cue_id;
  const int64_t published = c.clock.NowMs();
  int64_t last = 0;
  // One keep-alive per second with a 5 s life: the expiry moves from 6 s up to 30 s at the 25th
  // call, and the calls at 26 to 29 s cannot push it further.
  for (int i = 0; i < 29; ++i) {
    c.clock.Advance(std::chrono::seconds(1));
    auto s = c.slot->KeepAlive(id);
    ASSERT_TRUE(s.slot) << i;
    last = s.slot->expires_at_ms;
  }
  EXPECT_EQ(last, published + 30000);
  // Now 30 s after publication, where the slot ends and the same id can no longer be extended.
  c.clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(c.slot->KeepAlive(id).slot);
  EXPECT_FALSE(c.slot->Cue().slot);
  EXPECT_FALSE(c.slot->KeepAlive("").slot);
  EXPECT_FALSE(c.slot->KeepAlive("unknown").slot);
  // Cleared once, by whichever came first.
  EXPECT_EQ(std::count(c.events.begin(), c.events.end(), std::pair<std::string, std::string>{"cue.cleared", id}),
            1);
}

TEST(CueSlot, ReadingAnExpiredSlotClearsItOnce) {
  Cues c;
  c.slot->OnCueMatch(Cues::Match({Plugin("p/a", 1)}));
  const std::string id = c.slot->Cue().slot->cue_id;
  // The clock moves past the expiry without firing the timer.
  c.clock.Set(c.clock.Now() + std::chrono::seconds(6));
  EXPECT_FALSE(c.slot->Cue().slot);
  // Gives a timer left over from the cleared slot the chance to fire; the count below shows that
  // it adds no second event.
  c.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(std::count(c.events.begin(), c.events.end(), std::pair<std::string, std::string>{"cue.cleared", id}),
            1);
}

TEST(CueSlot, TriggerRunsTheChosenActionOnceAndRefusesWhatIsNotInTheSlot) {
  Cues c;
  c.slot->OnCueMatch(Cues::Match({Plugin("p/a", 2), Plugin("p/b", 1)}));
  const std::string id = c.slot->Cue().slot->cue_id;
  // One character over the limit of 128, refused before the slot is looked at.
  auto too_long = c.slot->Trigger(Context::Background(), "", "", std::string(129, 'r'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Text(), "request_id too long");
  auto unknown = c.slot->Trigger(Context::Background(), "", "p/zzz", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(api::AsRefusal(unknown.error())->status, 400);
  EXPECT_TRUE(c.slot->Cue().slot);  // the slot stays
  // A cue id that is not current is a normal answer with "triggered" false, while an unknown
  // action key is a refusal. Neither consumes the slot.
  auto other = c.slot->Trigger(Context::Background(), "another-cue", "", "");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["triggered"], false);
  // No key given, so the first action runs: p/a, with priority 2 against 1.
  auto ran = c.slot->Trigger(Context::Background(), id, "", "req");
  ASSERT_TRUE(ran);
  EXPECT_EQ((*ran)["triggered"], true);
  EXPECT_EQ((*ran)["result"]["ran"], "p/a");
  EXPECT_EQ(c.ran, (std::vector<std::pair<std::string, std::string>>{{"h1", "p/a"}}));
  // The slot was consumed by the run before, so a repeat finds nothing and runs nothing.
  auto again = c.slot->Trigger(Context::Background(), "", "", "");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["triggered"], false);
  // A failing action leaves the slot consumed.
  c.slot->OnCueMatch(Cues::Match({Plugin("p/fails", 1)}));
  EXPECT_FALSE(c.slot->Trigger(Context::Background(), "", "", ""));
  EXPECT_FALSE(c.slot->Cue().slot);
}

TEST(CueSlot, DismissAndCloseEndTheSlot) {
  Cues c;
  c.slot->OnCueMatch(Cues::Match({Plugin("p/a", 1)}));
  const std::string id = c.slot->Cue().slot->cue_id;
  // A stale id must not dismiss the slot that is current now.
  c.slot->Dismiss("unknown");
  EXPECT_TRUE(c.slot->Cue().slot);
  c.slot->Dismiss(id);
  EXPECT_FALSE(c.slot->Cue().slot);
  EXPECT_EQ(c.events.back(), (std::pair<std::string, std::string>{"cue.cleared", id}));
  c.slot->OnCueMatch(Cues::Match({Plugin("p/a", 1)}));
  // Counted before Close, so the final comparison covers both Close itself and the match after it:
  // neither may send an event.
  const size_t before = c.events.size();
  c.slot->Close();
  c.slot->OnCueMatch(Cues::Match({Plugin("p/a", 1)}));
  EXPECT_FALSE(c.slot->Cue().slot);
  EXPECT_EQ(c.events.size(), before);
}

TEST(CueSlot, DeveloperTriggerPublishesGivenActionsOrMatchesTheText) {
  Cues c;
  // Five equal items, more than the ranking would let through, show that given actions are
  // published as they are.
  std::vector<api::CueActionItem> many(5, api::CueActionItem{"k", "plugin_action", "p", "t", "i"});
  auto s = c.slot->DevTrigger(Context::Background(), "", many);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->slot);
  EXPECT_EQ(s->slot->actions.size(), 5u);  // no limit for the developer
  EXPECT_EQ(s->slot->history_id, "dev-item");
  // Without given actions, and with no `match` callback in the fixture, the host's link action is
  // the only candidate.
  auto matched = c.slot->DevTrigger(Context::Background(), "see https://example.org", {});
  ASSERT_TRUE(matched);
  EXPECT_EQ(c.Keys(), std::vector<std::string>{"host.open/url"});
  c.config.desktop.quick_open.url = false;
  // Empties the slot left by the call before. With the link action switched off as well, nothing
  // matches and the trigger must refuse.
  c.slot->Close();
  auto none = c.slot->DevTrigger(Context::Background(), "text", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no cue actions matched");
}

}  // namespace
}  // namespace kivo::host

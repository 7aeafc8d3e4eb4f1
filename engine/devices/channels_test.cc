// External channels over a fake channel backend.
#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "internal/identity/identity.h"

#include "engine/devices/devices.h"
#include "engine/engine.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/store/store.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::devices {
namespace {

using fsutil::testing::TestDir;
runtime::Context Bg() { return runtime::Context::Background(); }
// The one id the fixture's resolver knows; any other id, such as "acme.other" in the tests below,
// finds no backend.
constexpr std::string_view kBackend = "acme.groups";

// Both channel calls record their argument before they decide to fail, so the lists count attempts
// and not successes. The fields have no lock: a test changes them between engine calls.
class FakeChannels final : public plugin::Plugin, public plugin::ChannelPairer, public plugin::ChannelLeaver {
 public:
  Status Close(const plugin::Context&) override { return Ok(); }
  Status Init(const plugin::Context&, plugin::Host&, const plugin::Config&) override { return Ok(); }
  plugin::Spec GetSpec() const override { return {}; }
  Status Start(const plugin::Context&) override { return Ok(); }
  // The answer is the same remote context and name whatever the code, so two pairings with
  // different codes must end at one channel.
  Result<plugin::PairedChannel> PairChannel(const plugin::Context&, const std::string& code) override {
    codes.push_back(code);
    if (pair_err) return Fail(*pair_err);
    return plugin::PairedChannel{{'g', '1'}, "Family"};
  }
  Status LeaveChannel(const plugin::Context&, const std::string& id) override {
    left.push_back(id);
    if (leave_fails) return Fail(rpc::RpcError("unavailable"));
    return Ok();
  }
  std::vector<std::string> codes, left;
  // Stays in force for each later pairing until it is reset.
  std::optional<Error> pair_err;
  bool leave_fails = false;
};

// Set clock before Open, which reads it once; remote_revocation is read again at each backend
// look-up. The engine is declared last and so is destroyed first, while the plug-in and the
// directory its data lies in still exist.
struct Fixture {
  TestDir tmp;
  // Borrowed: null until Open, then owned by the engine through its device slot, so it must not be
  // used once e is gone.
  Devices* dev = nullptr;
  std::shared_ptr<FakeChannels> plugin = std::make_shared<FakeChannels>();
  bool remote_revocation = false;
  runtime::FakeClock* clock = nullptr;  // the system clock when null
  std::unique_ptr<Engine> e;

  // The assertion in here returns from Open alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Open() {
    Options o;
    o.data_dir = tmp / "d";
    NewSeams s;
    auto d = NewDevices();
    // Taken before the move into the slots below, which leaves d empty.
    dev = d.get();
    // Captures the fixture itself, so the fixture must stay where it is while the engine lives.
    // The null third member means that the backend never counts as changing versions.
    d->SetChannelBackends([this](std::string_view id) -> std::optional<Devices::ChannelBackendRef> {
      if (id != kBackend) return std::nullopt;
      return Devices::ChannelBackendRef{plugin, remote_revocation, nullptr};
    });
    s.slots.devices = std::move(d);
    if (clock) s.clock = clock;
    auto made = Engine::New(Bg(), std::move(o), std::move(s));
    ASSERT_TRUE(made) << made.error().Text();
    e = std::move(*made);
  }
  // Counts matching steps over the system traces, not traces: each comparison adds 0 or 1. A trace
  // that cannot be read adds nothing. It does not flush the trail, so a caller waits for a count
  // before relying on it.
  int Audits(std::string_view type) {
    audit::ListQuery q;
    q.Kind = "system";
    auto [list, st] = e->audit().ListTraces(Bg(), q);
    int n = 0;
    for (const auto& t : list.Traces) {
      auto tr = e->audit().GetTrace(Bg(), t.TraceID);
      if (tr && *tr)
        for (const auto& step : (*tr)->Steps) n += step.Type == type;
    }
    return n;
  }
};

// The same bytes that FakeChannels pairs with, so adding and pairing would name the same remote
// group.
const std::vector<uint8_t> kGroup{'g', '1'};

TEST(Channels, AddingIsOncePerRemoteContextAndRemovalBlocksOnlyTheDefault) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  // Subscribed before the first add, so that its event is not missed.
  auto sub = f.e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub);
  auto a = f.e->AddChannel(Bg(), kBackend, kGroup, "Family");
  ASSERT_TRUE(a) << a.error().Text();
  auto b = f.e->AddChannel(Bg(), kBackend, kGroup, "Family");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->id, b->id);
  EXPECT_TRUE(a->id.starts_with(f.e->instance_id() + "-"));
  // The id is the instance id, a hyphen and 16 more characters: 1 + 16 = 17.
  EXPECT_EQ(a->id.size(), f.e->instance_id().size() + 17);
  EXPECT_TRUE(a->enabled);
  EXPECT_TRUE(a->auto_apply);
  EXPECT_EQ(a->revision, 1);
  // Two events are expected although the second add made no new channel; both name the one that
  // exists.
  for (int i = 0; i < 2; ++i) {
    auto ev = (*sub)->Next(Bg());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, "devices");
    ASSERT_EQ(ev->objects.size(), 1u);
    EXPECT_EQ(ev->objects[0], (ObjectRef{"channel", a->id}));
  }
  // Unlike the events, the trail holds a single entry: adding a known remote context again is not
  // recorded as another addition.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return f.Audits("channel.added") == 1; }, std::chrono::seconds(10)));

  struct Bad {
    std::string backend;
    std::vector<uint8_t> ctx;
    std::string name, code, message;
  };
  // In turn: an unknown backend, an empty context, a context one byte over the limit of 256, and a
  // name with a leading space.
  for (const auto& c : std::vector<Bad>{
           {"acme.other", kGroup, "", "not_found", "no such external-channel backend"},
           {std::string(kBackend), {}, "", "invalid_argument", "invalid remote context or name"},
           {std::string(kBackend), std::vector<uint8_t>(257, 1), "", "invalid_argument",
            "invalid remote context or name"},
           {std::string(kBackend), kGroup, " padded", "invalid_argument", "invalid remote context or name"},
       }) {
    auto got = f.e->AddChannel(Bg(), c.backend, c.ctx, c.name);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
  }
  // 256 bytes is the longest context accepted, and an empty name is allowed. This second channel
  // stays until the end and is the one entry counted in the list below.
  EXPECT_TRUE(f.e->AddChannel(Bg(), kBackend, std::vector<uint8_t>(256, 1), ""));

  // The revision from the first add still holds, so the repeated add did not raise it.
  ASSERT_TRUE(f.e->RemoveChannel(Bg(), a->id, a->revision));
  // Succeeds without making a channel: a pair the user removed is skipped silently and is not an
  // error.
  ASSERT_TRUE(f.dev->EnsureDefaultChannel(kBackend, kGroup, "Family"));
  auto list = f.e->ListChannels(Bg());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u) << "the removed default is not brought back";
  // An explicit add is not held back by the earlier removal, but it makes a new channel with a new
  // id.
  auto again = f.e->AddChannel(Bg(), kBackend, kGroup, "Family");
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, a->id);
}

TEST(Channels, ChangesUnderRevisionsAndTheAdmissionCheck) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  auto c = f.e->AddChannel(Bg(), kBackend, kGroup, "Family");
  ASSERT_TRUE(c);
  EXPECT_TRUE(*f.dev->ChannelAllowed(kBackend, c->id));
  EXPECT_FALSE(*f.dev->ChannelAllowed("acme.other", c->id)) << "another backend's channel";
  EXPECT_FALSE(*f.dev->ChannelAllowed(kBackend, "nope")) << "unknown channel";

  // 65 characters is one over the limit, and the second name breaks the one-line rule. Neither
  // refusal raises the revision, since c->revision is still accepted by the rename that follows.
  for (const std::string& bad : {std::string(65, 'x'), std::string("two\nlines")}) {
    auto got = f.e->RenameChannel(Bg(), c->id, c->revision, bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "name: at most 64 characters, one line");
  }
  auto named = f.e->RenameChannel(Bg(), c->id, c->revision, "Ours");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "Ours");
  // An empty name is valid and clears only the user's own name; the name reported by the backend
  // is kept beside it.
  auto cleared = f.e->RenameChannel(Bg(), c->id, named->revision, "");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->name, "");
  EXPECT_EQ(cleared->reported_name, "Family");
  // Clearing the name raised the revision past named->revision, so this change is refused as a
  // conflict and the channel stays enabled.
  auto stale = f.e->SetChannelEnabled(Bg(), c->id, named->revision, false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), kConflict);
  EXPECT_EQ(stale.error().message(), "the channel changed; reload it");
  auto off = f.e->SetChannelEnabled(Bg(), c->id, cleared->revision, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*f.dev->ChannelAllowed(kBackend, c->id)) << "a disabled channel admits nothing";
  EXPECT_TRUE(f.dev->EnabledChannels(kBackend).empty());
  // A disabled channel can still be changed, as long as the revision is the one that disabling
  // returned.
  auto manual = f.e->SetChannelAutoApply(Bg(), c->id, off->revision, false);
  ASSERT_TRUE(manual);
  EXPECT_FALSE(manual->auto_apply);
  auto missing = f.e->GetChannel(Bg(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such channel");
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return f.Audits("channel.disabled") == 1 && f.Audits("channel.auto_apply_disabled") == 1; },
      std::chrono::seconds(10)));
  // One for "Ours" and one for the cleared name; the two refused names left no entry.
  EXPECT_EQ(f.Audits("channel.updated"), 2);
}

TEST(Channels, RemovalLeavesTheRemoteGroupAndKeepsTheChannelWhenThatFails) {
  Fixture f;
  // Makes removal ask the plug-in to leave the remote group first, which is where leave_fails
  // takes effect.
  f.remote_revocation = true;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  auto c = f.e->AddChannel(Bg(), kBackend, kGroup, "Family");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->remote_revocation);
  f.plugin->leave_fails = true;
  // The channel is disabled before the backend is asked to leave, so a failed removal keeps it in
  // the list but no longer enabled, with the reason in last_error.
  auto failed = f.e->RemoveChannel(Bg(), c->id, c->revision);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), kUnavailable);
  EXPECT_EQ(failed.error().message(), "the backend could not leave the remote group");
  EXPECT_TRUE(failed.error().retryable());
  auto kept = f.e->GetChannel(Bg(), c->id);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->enabled);
  EXPECT_EQ(kept->last_error, "remove_failed");
  // The retry needs the raised revision.
  f.plugin->leave_fails = false;
  auto old = f.e->RemoveChannel(Bg(), c->id, c->revision);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().code(), kConflict);
  ASSERT_TRUE(f.e->RemoveChannel(Bg(), c->id, kept->revision));
  // Three removals but two leave calls: the one with the stale revision was refused before it
  // reached the plug-in.
  EXPECT_EQ(f.plugin->left, (std::vector<std::string>{c->id, c->id}));
  EXPECT_TRUE(f.e->ListChannels(Bg())->empty());
}

TEST(Channels, PairingThroughTheBackendAndItsRefusals) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  // Five digits, seven digits, six full-width digits and a letter among digits. The third looks
  // like 123456 but is not ASCII, so a check for digits in the Unicode sense would wrongly let it
  // through.
  for (const char* bad : {"12345", "1234567", "\uff11\uff12\uff13\uff14\uff15\uff16", "12a456"}) {
    auto got = f.e->PairChannel(Bg(), kBackend, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "channel pairing requires six ASCII digits");
  }
  EXPECT_TRUE(f.plugin->codes.empty()) << "refused before the backend";
  // An empty code is not a malformed one: it reaches the backend as it is and asks it to resume a
  // pairing.
  auto resumed = f.e->PairChannel(Bg(), kBackend, "");
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(resumed->reported_name, "Family");
  auto paired = f.e->PairChannel(Bg(), kBackend, "123456");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->id, resumed->id) << "the same remote group";
  EXPECT_EQ(f.plugin->codes, (std::vector<std::string>{"", "123456"}));

  struct Refusal {
    std::string plugin_code, code, message;
  };
  // The first four plug-in codes keep their code and get a fixed message; "timeout" is reported as
  // "unavailable".
  for (const auto& r : std::vector<Refusal>{
           {"conflict", "conflict", "the backend already has a pairing or pairing is in progress"},
           {"unsupported", "unsupported", "this backend does not support channel pairing"},
           {"invalid_state", "invalid_state", "the backend has no pairing to resume"},
           {"invalid_argument", "invalid_argument", "the provider rejected channel pairing"},
           {"timeout", "unavailable", "channel pairing could not complete"},
       }) {
    f.plugin->pair_err = rpc::RpcError(r.plugin_code);
    auto got = f.e->PairChannel(Bg(), kBackend, "123456");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), r.code) << r.plugin_code;
    EXPECT_EQ(got.error().message(), r.message) << r.plugin_code;
  }
  // A caller that gave up learns so, even when the backend answered.
  f.plugin->pair_err.reset();
  auto [gone, cancel] = runtime::Context::WithCancel(Bg());
  cancel();
  // The fake ignores its context and would answer with success, so the cancellation has to be
  // noticed by the component itself.
  auto late = f.dev->PairChannel(gone, kBackend, "654321");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), kCancelled);
  auto none = f.e->PairChannel(Bg(), "acme.other", "123456");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), kNotFound);
}

TEST(Channels, PeersAreTheDevicesThenTheChannels) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  auto empty = f.e->ListPeers(Bg());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Added before the device on purpose for the check below: the device still comes first, so the
  // order goes by kind and not by time.
  auto ch = f.e->AddChannel(Bg(), kBackend, kGroup, "Family");
  ASSERT_TRUE(ch);
  std::vector<uint8_t> key(32, 0);
  key[0] = 7;
  // Nobody approves this device, yet it is listed: pending devices count as peers too.
  auto peer = f.dev->RecordPeer("builtin.nettrell", identity::Identity::FromSeed(key)->Public(), "phone", "", {},
                                PairMethod::none);
  ASSERT_TRUE(peer);
  auto peers = f.e->ListPeers(Bg());
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[0].kind, "device");
  ASSERT_TRUE((*peers)[0].device);
  EXPECT_FALSE((*peers)[0].channel);
  EXPECT_EQ((*peers)[0].device->id, peer->device.id);
  EXPECT_EQ((*peers)[1].kind, "channel");
  ASSERT_TRUE((*peers)[1].channel);
  EXPECT_FALSE((*peers)[1].device);
  EXPECT_EQ((*peers)[1].channel->id, ch->id);
}

TEST(Channels, EveryChangeOfAChannelIsOneSystemTraceInOrder) {
  // Declared before the fixture so that it outlives the engine, which holds a pointer to it.
  runtime::FakeClock clock;
  Fixture f;
  f.clock = &clock;
  f.remote_revocation = true;  // so that removing it first disables it
  ASSERT_NO_FATAL_FAILURE(f.Open());
  // One millisecond between changes, so that the trail's order is theirs.
  const auto step = [&] { clock.Advance(std::chrono::milliseconds(1)); };
  auto c = f.e->AddChannel(Bg(), kBackend, kGroup, "Family");
  ASSERT_TRUE(c);
  step();
  auto named = f.e->RenameChannel(Bg(), c->id, c->revision, "Ours");
  ASSERT_TRUE(named);
  step();
  auto off = f.e->SetChannelEnabled(Bg(), c->id, named->revision, false);
  ASSERT_TRUE(off);
  step();
  auto on = f.e->SetChannelEnabled(Bg(), c->id, off->revision, true);
  ASSERT_TRUE(on);
  step();
  auto manual = f.e->SetChannelAutoApply(Bg(), c->id, on->revision, false);
  ASSERT_TRUE(manual);
  step();
  auto automatic = f.e->SetChannelAutoApply(Bg(), c->id, manual->revision, true);
  ASSERT_TRUE(automatic);
  step();
  // A refused change (a stale revision) leaves no trace.
  ASSERT_FALSE(f.e->SetChannelEnabled(Bg(), c->id, c->revision, false));
  ASSERT_TRUE(f.e->RemoveChannel(Bg(), c->id, automatic->revision));
  // Eight entries for seven accepted changes: the final removal writes both "channel.disabled" and
  // "channel.removed", because the channel was enabled and its backend has to be left.
  const std::vector<std::string> want = {
      "channel.added",         "channel.updated",       "channel.disabled",           "channel.enabled",
      "channel.auto_apply_disabled", "channel.auto_apply_enabled", "channel.disabled", "channel.removed"};
  std::vector<std::string> seen;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        // Entries may still be on their way to the store; a failed flush only means another try
        // until the time limit.
        if (!f.e->audit().Flush(Bg())) return false;
        audit::ListQuery q;
        q.Kind = "system";
        auto [list, st] = f.e->audit().ListTraces(Bg(), q);
        // At least, not exactly: a surplus trace also ends the wait and then fails the size check
        // below, rather than running into the time limit.
        return st && list.Traces.size() >= want.size();
      },
      std::chrono::seconds(10)));
  audit::ListQuery q;
  q.Kind = "system";
  auto [list, st] = f.e->audit().ListTraces(Bg(), q);
  ASSERT_TRUE(st);
  // The list comes newest first, so it is walked backwards to match the order of the changes.
  for (auto it = list.Traces.rbegin(); it != list.Traces.rend(); ++it) {  // oldest first
    auto tr = f.e->audit().GetTrace(Bg(), it->TraceID);
    ASSERT_TRUE(tr && *tr) << it->TraceID;
    ASSERT_EQ((*tr)->Steps.size(), 1u) << it->TraceID;
    const auto& s = (*tr)->Steps[0];
    seen.push_back(s.Type);
    EXPECT_EQ(s.Stage, "system") << s.Type;
    EXPECT_EQ(s.Status, "ok") << s.Type;
    // A channel's change names the channel as its actor as well as its target.
    EXPECT_EQ(s.ActorID, c->id) << s.Type;
    ASSERT_TRUE(s.Meta) << s.Type;
    EXPECT_EQ(s.Meta->TargetID, c->id) << s.Type;
    EXPECT_EQ(s.Meta->TargetKind, "channel") << s.Type;
    EXPECT_EQ(s.Meta->BackendID, kBackend) << s.Type;
  }
  // Removing disables first within the same millisecond, and the trail
  // orders traces of one millisecond by their random ids: those two are
  // compared without their order.
  ASSERT_EQ(seen.size(), want.size());
  // Of the eight entries the first six are compared in order, each a millisecond apart.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end() - 2),
            std::vector<std::string>(want.begin(), want.end() - 2));
  std::multiset<std::string> last(seen.end() - 2, seen.end());
  EXPECT_EQ(last, (std::multiset<std::string>{"channel.disabled", "channel.removed"}));
}

}  // namespace
}  // namespace kivo::engine::devices

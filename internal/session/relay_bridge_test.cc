// Relay profiles between two devices on the loopback carrier: each side's
// profile reaches the other's engine when the session starts and again on
// a push, nothing is written for a provider without a profile, the signed
// (multi-origin) form is used only when both ends can, and a received
// message is taken only within its limits.
#include <gtest/gtest.h>

#include "internal/session/fixture_testutil_test.h"
#include "internal/session/session.h"

namespace kivo::session::testing {
namespace {

using base::testing::WaitUntil;
using std::chrono::seconds;

const std::string kMailbox(32, 'm');
const std::string kToken(16, 't');

wire::RelayProfile Message() {
  wire::RelayProfile m;
  m.v = 1;
  m.relay_origin = "https://relay.example";
  m.mailbox_id = kMailbox;
  m.delivery_token = kToken;
  m.max_bytes = 1024;
  m.epoch = 9;
  return m;
}

TEST(RelayProfileMessage, IsTakenOnlyWithinItsLimits) {
  struct Case {
    std::string name;
    std::function<void(wire::RelayProfile&)> change;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"as sent", [](wire::RelayProfile&) {}, true},
      {"version 2", [](wire::RelayProfile& m) { m.v = 2; }, false},
      {"no origin", [](wire::RelayProfile& m) { m.relay_origin.clear(); }, false},
      {"origin of 512 bytes", [](wire::RelayProfile& m) { m.relay_origin.assign(512, 'o'); }, true},
      {"origin of 513 bytes", [](wire::RelayProfile& m) { m.relay_origin.assign(513, 'o'); }, false},
      {"mailbox id of 31 bytes", [](wire::RelayProfile& m) { m.mailbox_id.pop_back(); }, false},
      {"mailbox id of 33 bytes", [](wire::RelayProfile& m) { m.mailbox_id += "m"; }, false},
      {"token of 15 bytes", [](wire::RelayProfile& m) { m.delivery_token.pop_back(); }, false},
      {"token of 256 bytes", [](wire::RelayProfile& m) { m.delivery_token.assign(256, 't'); }, true},
      {"token of 257 bytes", [](wire::RelayProfile& m) { m.delivery_token.assign(257, 't'); }, false},
      {"no size limit", [](wire::RelayProfile& m) { m.max_bytes = 0; }, true},
      {"a negative size limit", [](wire::RelayProfile& m) { m.max_bytes = -1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::RelayProfile m = Message();
    c.change(m);
    // Through the wire text, as the receive loop sees it.
    auto parsed = wire::RelayProfile::Parse(m.ToJson().dump());
    ASSERT_TRUE(parsed);
    auto p = RelayProfileOf(*parsed, false, false);
    ASSERT_EQ(p.has_value(), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(p->relay_origin, m.relay_origin);
    EXPECT_EQ(p->mailbox_id, m.mailbox_id);
    EXPECT_EQ(p->delivery_token, m.delivery_token);
    EXPECT_EQ(p->max_bytes, m.max_bytes);
    EXPECT_EQ(p->epoch, 9u);
  }
}

TEST(RelayProfileMessage, ImageFlagsAreTheSessionsAndSignaturesCrossAsBytes) {
  for (auto [oi, oi2] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
    auto p = RelayProfileOf(Message(), oi, oi2);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->original_images, oi);
    EXPECT_EQ(p->original_images_v2, oi2);
    EXPECT_TRUE(p->signature.empty());
  }

  plugin::RelayProfile mine{"https://relay.example", kMailbox, kToken, 0, 3, true, true, "AAEC_w"};
  auto m = RelayProfileMessage(mine);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->signature, (wire::ByteString{0, 1, 2, 255}));
  // No size limit and no image flags on the wire.
  EXPECT_EQ(m->ToJson().dump(),
            R"({"t":"relay_profile","v":1,"relay_origin":"https://relay.example","mailbox_id":")" + kMailbox +
                R"(","delivery_token":")" + kToken + R"(","epoch":3,"signature":"AAEC/w=="})");
  auto back = RelayProfileOf(*wire::RelayProfile::Parse(m->ToJson().dump()), false, false);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->signature, "AAEC_w");

  for (auto clear : {&plugin::RelayProfile::relay_origin, &plugin::RelayProfile::mailbox_id,
                     &plugin::RelayProfile::delivery_token}) {
    plugin::RelayProfile p = mine;
    (p.*clear).clear();
    EXPECT_FALSE(RelayProfileMessage(p));
  }
}

// One device's relay profile callbacks and what reached them.
struct Profiles {
  std::mutex mu;
  bool have = true;
  uint64_t epoch = 1;
  std::string origin;
  std::vector<std::tuple<std::string, plugin::RelayProfile, bool>> got;
  std::vector<std::pair<std::string, bool>> asked;

  plugin::RelayProfile Mine() {
    return plugin::RelayProfile{origin, kMailbox, kToken, 0, epoch, false, false, ""};
  }
  Backend::RelayProvide Provide() {
    return [this](const std::string& peer) {
      std::lock_guard<std::mutex> g(mu);
      asked.emplace_back(peer, false);
      return std::pair{Mine(), have};
    };
  }
  Backend::RelayAccept Accept() {
    return [this](const std::string& peer, const plugin::RelayProfile& p) {
      std::lock_guard<std::mutex> g(mu);
      got.emplace_back(peer, p, false);
    };
  }
  Backend::RelayFleetProvide FleetProvide() {
    return [this](const std::string& peer, bool multi) {
      std::lock_guard<std::mutex> g(mu);
      asked.emplace_back(peer, multi);
      return std::pair{Mine(), have};
    };
  }
  Backend::RelayFleetAccept FleetAccept() {
    return [this](const std::string& peer, const plugin::RelayProfile& p, bool multi) {
      std::lock_guard<std::mutex> g(mu);
      got.emplace_back(peer, p, multi);
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return got.size();
  }
};

struct Pair {
  // The callbacks outlive the devices whose sessions call them.
  Profiles pa, pb;
  runtime::FakeClock clock;
  LoopNet net{clock};
  Device a{net, "a", 1, clock}, b{net, "b", 2, clock};
  Pair() {
    pa.origin = "https://a.example";
    pb.origin = "https://b.example";
  }
  void Connect() { ASSERT_NO_FATAL_FAILURE(ConnectBoth(a, b)); }
};

TEST(RelayProfiles, EachSideGetsTheOthersOnStartAndOnEveryPush) {
  Pair p;
  p.a.b.SetRelayCallbacks(p.pa.Provide(), p.pa.Accept());
  p.b.b.SetRelayCallbacks(p.pb.Provide(), p.pb.Accept());
  ASSERT_NO_FATAL_FAILURE(p.Connect());
  // A session that lost a simultaneous dial may have carried one too.
  ASSERT_TRUE(WaitUntil([&] { return p.pa.size() >= 1 && p.pb.size() >= 1; }, seconds(10)));
  const size_t a_before = p.pa.size();
  p.b.b.PushRelayProfiles();
  ASSERT_TRUE(WaitUntil([&] { return p.pa.size() > a_before; }, seconds(10)));

  std::lock_guard<std::mutex> g(p.pa.mu);
  const auto& [peer, prof, multi] = p.pa.got.back();
  EXPECT_EQ(peer, p.b.id());
  EXPECT_EQ(prof.relay_origin, "https://b.example");
  EXPECT_EQ(prof.mailbox_id, kMailbox);
  EXPECT_EQ(prof.delivery_token, kToken);
  EXPECT_EQ(prof.epoch, 1u);
  // Both ends announce original images (v2 too), so the stored flags say so.
  EXPECT_TRUE(prof.original_images);
  EXPECT_TRUE(prof.original_images_v2);
  EXPECT_FALSE(multi);
  std::lock_guard<std::mutex> gb(p.pb.mu);
  EXPECT_EQ(std::get<0>(p.pb.got.back()), p.a.id());
  EXPECT_EQ(std::get<1>(p.pb.got.back()).relay_origin, "https://a.example");
}

TEST(RelayProfiles, NothingIsWrittenWithoutAProfileOrWithoutTheCapability) {
  {
    SCOPED_TRACE("the provider has no profile until later");
    Pair p;
    p.a.b.SetRelayCallbacks(p.pa.Provide(), p.pa.Accept());
    p.b.b.SetRelayCallbacks(p.pb.Provide(), p.pb.Accept());
    p.pb.have = false;
    ASSERT_NO_FATAL_FAILURE(p.Connect());
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard<std::mutex> g(p.pb.mu);
          return !p.pb.asked.empty();
        },
        seconds(10)));
    {
      std::lock_guard<std::mutex> g(p.pb.mu);
      p.pb.have = true;
      p.pb.epoch = 2;
    }
    p.b.b.PushRelayProfiles();
    ASSERT_TRUE(WaitUntil([&] { return p.pa.size() >= 1; }, seconds(10)));
    // Whatever A got was given after the provider had one: nothing of the
    // first epoch was written.
    std::lock_guard<std::mutex> g(p.pa.mu);
    for (const auto& [peer, prof, multi] : p.pa.got) EXPECT_EQ(prof.epoch, 2u);
  }
  {
    SCOPED_TRACE("the peer announced no relay profiles");
    Pair p;
    p.a.b.SetRelayCallbacks(p.pa.Provide(), p.pa.Accept());
    ASSERT_NO_FATAL_FAILURE(p.Connect());
    EXPECT_EQ(p.a.b.RelayProfileCaps(p.b.id()), (std::pair{false, false}));
    EXPECT_EQ(p.b.b.RelayProfileCaps(p.a.id()), (std::pair{false, false}));
    // A's session does not carry them, so a push does not ask the provider.
    p.a.b.PushRelayProfiles();
    std::lock_guard<std::mutex> g(p.pa.mu);
    EXPECT_TRUE(p.pa.asked.empty());
    EXPECT_TRUE(p.pb.got.empty());
  }
}

TEST(RelayProfiles, SignedProfilesOnlyWhenBothEndsHaveTheFleetCallbacks) {
  struct Case {
    std::string name;
    bool a_fleet, b_fleet, multi;
  };
  for (const auto& c : std::vector<Case>{{"both", true, true, true}, {"only A", true, false, false}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.a_fleet) {
      p.a.b.SetRelayFleetCallbacks(p.pa.FleetProvide(), p.pa.FleetAccept());
    } else {
      p.a.b.SetRelayCallbacks(p.pa.Provide(), p.pa.Accept());
    }
    if (c.b_fleet) {
      p.b.b.SetRelayFleetCallbacks(p.pb.FleetProvide(), p.pb.FleetAccept());
    } else {
      p.b.b.SetRelayCallbacks(p.pb.Provide(), p.pb.Accept());
    }
    ASSERT_NO_FATAL_FAILURE(p.Connect());
    EXPECT_EQ(p.a.b.RelayProfileCaps(p.b.id()), (std::pair{true, c.multi}));
    ASSERT_TRUE(WaitUntil([&] { return p.pa.size() >= 1 && p.pb.size() >= 1; }, seconds(10)));
    std::lock_guard<std::mutex> g(p.pa.mu);
    for (const auto& [peer, multi] : p.pa.asked) EXPECT_EQ(multi, c.multi);
    for (const auto& [peer, prof, multi] : p.pa.got) EXPECT_EQ(multi, c.multi);
  }
}

}  // namespace
}  // namespace kivo::session::testing

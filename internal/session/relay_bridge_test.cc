// Relay profiles between two devices on the loopback carrier: each side's
// profile reaches the other's engine when the session starts and again on
// a push, nothing is written for a provider without a profile, the signed
// (multi-origin) form is used only when both ends can, and a received
// message is taken only within its limits.
#include <gtest/gtest.h>

#include <future>

#include "internal/session/clip_testutil_test.h"
#include "internal/session/fixture_testutil_test.h"
#include "internal/session/scripted_peer_testutil_test.h"
#include "internal/session/session.h"
#include "plugin/rpc/errors.h"

namespace kivo::session::testing {
namespace {

using base::testing::WaitUntil;
using std::chrono::seconds;

// Exactly the required 32 bytes, so one byte more or less is out of bounds.
const std::string kMailbox(32, 'm');
// The shortest token allowed, so a single pop_back takes it to 15 bytes and out of bounds.
const std::string kToken(16, 't');

// A message that passes every check in RelayProfileOf. The cases below change one field each, so a
// refusal can be put down to that field.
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
  // Limits are tried on both sides: 512 and 513 bytes of origin, 31 and 33 of mailbox id, 256 and
  // 257 of token. The smallest token, 16 bytes, is covered by the unchanged message.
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
    // Parsing must succeed for the refused cases too; this way the refusal is known to come from
    // RelayProfileOf and not from the parser.
    ASSERT_TRUE(parsed);
    auto p = RelayProfileOf(*parsed, false, false);
    ASSERT_EQ(p.has_value(), c.taken);
    // A refused profile has no value, so the field checks below must not run.
    if (!c.taken) continue;
    EXPECT_EQ(p->relay_origin, m.relay_origin);
    EXPECT_EQ(p->mailbox_id, m.mailbox_id);
    EXPECT_EQ(p->delivery_token, m.delivery_token);
    EXPECT_EQ(p->max_bytes, m.max_bytes);
    // Spelled as a number because the epoch is copied without a check of its own; the 9 is the one
    // set in Message().
    EXPECT_EQ(p->epoch, 9u);
  }
}

TEST(RelayProfileMessage, ImageFlagsAreTheSessionsAndSignaturesCrossAsBytes) {
  // Message() is the same in all three rounds, so a difference in the flags can only come from the
  // arguments.
  for (auto [oi, oi2] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
    auto p = RelayProfileOf(Message(), oi, oi2);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->original_images, oi);
    EXPECT_EQ(p->original_images_v2, oi2);
    EXPECT_TRUE(p->signature.empty());
  }

  // In field order: size limit 0, epoch 3, both image flags on and a signature in the engine's
  // text form. The flags are set here to show that they do not get onto the wire.
  plugin::RelayProfile mine{"https://relay.example", kMailbox, kToken, 0, 3, true, true, "AAEC_w"};
  auto m = RelayProfileMessage(mine);
  ASSERT_TRUE(m);
  // "AAEC" decodes to 0, 1, 2 and "_w" to 255. The last byte needs the character in which the
  // URL-safe and the standard alphabets differ.
  EXPECT_EQ(m->signature, (wire::ByteString{0, 1, 2, 255}));
  // No size limit and no image flags on the wire.
  EXPECT_EQ(m->ToJson().dump(),
            R"({"t":"relay_profile","v":1,"relay_origin":"https://relay.example","mailbox_id":")" + kMailbox +
                R"(","delivery_token":")" + kToken + R"(","epoch":3,"signature":"AAEC/w=="})");
  // Sent back through the receiving side with both flags false, although the sender's profile had
  // them true.
  auto back = RelayProfileOf(*wire::RelayProfile::Parse(m->ToJson().dump()), false, false);
  ASSERT_TRUE(back);
  // The wire text was "AAEC/w==", so the alphabet has been changed back and the padding removed.
  EXPECT_EQ(back->signature, "AAEC_w");

  // Goes through the three required fields by pointer to member and empties one at a time in a
  // fresh copy, so each is shown to be required by itself.
  for (auto clear : {&plugin::RelayProfile::relay_origin, &plugin::RelayProfile::mailbox_id,
                     &plugin::RelayProfile::delivery_token}) {
    plugin::RelayProfile p = mine;
    (p.*clear).clear();
    EXPECT_FALSE(RelayProfileMessage(p));
  }
}

// One device's relay profile callbacks and what reached them.
struct Profiles {
  // The callbacks run on the device's threads while the test reads the same fields, so the fields
  // are touched with this held once a device is connected.
  std::mutex mu;
  // Handed back as the second half of the provider's answer; false means there is no profile to
  // send now, whatever Mine() holds.
  bool have = true;
  uint64_t epoch = 1;
  std::string origin;
  // What this device's engine was given: the peer, the profile and the multi-origin flag. The
  // plain callback has no such flag and stores false.
  std::vector<std::tuple<std::string, plugin::RelayProfile, bool>> got;
  // Every question to the provider is noted, also when it has no profile, so a test can tell
  // "asked and had none" from "never asked".
  std::vector<std::pair<std::string, bool>> asked;

  // Reads origin and epoch without locking; the providers call it with mu already held.
  plugin::RelayProfile Mine() {
    return plugin::RelayProfile{origin, kMailbox, kToken, 0, epoch, false, false, ""};
  }
  // The returned function keeps a bare pointer to this object, which therefore has to outlive the
  // device that calls it.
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
  // Like Provide, but it also records whether the session asked for the multi-origin form.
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
  // Takes the lock itself, and std::mutex is not recursive, so it must not be called while the
  // test holds mu.
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return got.size();
  }
};

struct Pair {
  // The callbacks outlive the devices whose sessions call them.
  Profiles pa, pb;
  // Members are destroyed in reverse order: the devices first, then the net, then the clock they
  // were built on, and the profiles last.
  runtime::FakeClock clock;
  LoopNet net{clock};
  // Inside a Device, b is its backend, so p.a.b is the backend of device a and p.b.b that of
  // device b.
  Device a{net, "a", 1, clock}, b{net, "b", 2, clock};
  Pair() {
    // The two origins differ so that a received profile shows which side it came from.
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
  // Starting up may have delivered more than one profile, so the test waits for growth past this
  // count and not for a fixed number.
  const size_t a_before = p.pa.size();
  p.b.b.PushRelayProfiles();
  ASSERT_TRUE(WaitUntil([&] { return p.pa.size() > a_before; }, seconds(10)));

  std::lock_guard<std::mutex> g(p.pa.mu);
  // The newest entry is looked at. It stays in place while the lock is held, so binding references
  // to it is fine.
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
  // Both locks are held at once here. This cannot deadlock, because a callback takes only the lock
  // of its own Profiles.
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
    // Set before the devices connect, so the question asked at session start already finds no
    // profile.
    p.pb.have = false;
    ASSERT_NO_FATAL_FAILURE(p.Connect());
    // Waits until B's provider has been asked and has said no. Without this the change below could
    // come first, and the test would not cover a provider without a profile.
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard<std::mutex> g(p.pb.mu);
          return !p.pb.asked.empty();
        },
        seconds(10)));
    {
      std::lock_guard<std::mutex> g(p.pb.mu);
      p.pb.have = true;
      // A new epoch marks the profiles given from now on, so one written too early would show up
      // as epoch 1.
      p.pb.epoch = 2;
    }
    p.b.b.PushRelayProfiles();
    ASSERT_TRUE(WaitUntil([&] { return p.pa.size() >= 1; }, seconds(10)));
    // Whatever A got was given after the provider had one: nothing of the
    // first epoch was written.
    std::lock_guard<std::mutex> g(p.pa.mu);
    // All entries are checked and not just the last, since an early profile would sit at the
    // front.
    for (const auto& [peer, prof, multi] : p.pa.got) EXPECT_EQ(prof.epoch, 2u);
  }
  {
    SCOPED_TRACE("the peer announced no relay profiles");
    Pair p;
    // Only A gets callbacks. B therefore announces no relay profiles, and the capability is off at
    // both ends, as the two checks below show.
    p.a.b.SetRelayCallbacks(p.pa.Provide(), p.pa.Accept());
    ASSERT_NO_FATAL_FAILURE(p.Connect());
    EXPECT_EQ(p.a.b.RelayProfileCaps(p.b.id()), (std::pair{false, false}));
    EXPECT_EQ(p.b.b.RelayProfileCaps(p.a.id()), (std::pair{false, false}));
    // A's session does not carry them, so a push does not ask the provider.
    p.a.b.PushRelayProfiles();
    std::lock_guard<std::mutex> g(p.pa.mu);
    // PushRelayProfiles passes over sessions without the capability, so A's provider is not even
    // asked, and B receives nothing.
    EXPECT_TRUE(p.pa.asked.empty());
    EXPECT_TRUE(p.pb.got.empty());
  }
}

TEST(RelayProfiles, SignedProfilesOnlyWhenBothEndsHaveTheFleetCallbacks) {
  struct Case {
    std::string name;
    bool a_fleet, b_fleet, multi;
  };
  // Two fleet sides give the multi-origin form. With one, profiles still flow, but the flag is
  // false at both ends.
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
    // The first value says that profiles are carried at all and holds in both cases; only the
    // second depends on both ends having fleet callbacks.
    EXPECT_EQ(p.a.b.RelayProfileCaps(p.b.id()), (std::pair{true, c.multi}));
    ASSERT_TRUE(WaitUntil([&] { return p.pa.size() >= 1 && p.pb.size() >= 1; }, seconds(10)));
    std::lock_guard<std::mutex> g(p.pa.mu);
    // In the "only A" case A's fleet provider is still the one called, now with false:
    // SendRelayProfile picks the callback by what is set here and passes on what the session
    // negotiated.
    for (const auto& [peer, multi] : p.pa.asked) EXPECT_EQ(multi, c.multi);
    for (const auto& [peer, prof, multi] : p.pa.got) EXPECT_EQ(multi, c.multi);
  }
}

// ---- the relay hand-off ----

const std::string kTransfer(32, 'a');

// The wire forms through their text, as the receive loop sees them.
template <typename M>
M Reparsed(const M& m) {
  // Writes the message as JSON text and reads it back, so defaults, left-out keys and base64 take
  // part as they do in a real exchange.
  auto parsed = M::Parse(m.ToJson().dump());
  EXPECT_TRUE(parsed);
  // A failed parse has already been counted by the EXPECT; an empty message is returned because a
  // function with a result cannot use ASSERT.
  return parsed ? *parsed : M{};
}

TEST(HandoffMessages, AreTakenOnlyWithinTheirLimits) {
  struct Case {
    std::string name;
    std::function<bool()> taken;
    bool want;
  };
  // Each of these helpers returns a function that starts from a valid message, applies one change
  // and reports whether it was taken. The work is done when the loop below calls it, so a failure
  // carries the name of its case.
  auto offer = [](std::function<void(wire::RelayHandoffOffer&)> change) {
    return [change] {
      wire::RelayHandoffOffer m;
      m.v = 1;
      m.transfer_id = kTransfer;
      m.envelope = wire::OJson::parse(R"({"transfer_id":"x"})");
      change(m);
      return HandoffOfferOf(Reparsed(m)).has_value();
    };
  };
  auto answer = [](std::function<void(wire::RelayHandoffAck&)> change) {
    return [change] {
      wire::RelayHandoffAck m;
      m.v = 1;
      m.transfer_id = kTransfer;
      change(m);
      return HandoffAckOf(Reparsed(m)).has_value();
    };
  };
  // The index is left at its default and the size is 1, the smallest chunk allowed.
  auto header = [](std::function<void(wire::RelayChunkData&)> change) {
    return [change] {
      wire::RelayChunkData m;
      m.v = 1;
      m.transfer_id = kTransfer;
      m.size = 1;
      change(m);
      auto st = CheckRelayChunkHeader(Reparsed(m));
      if (!st) {
        // Every refused header must give this code, whichever of its fields was wrong.
        EXPECT_EQ(rpc::CodeOf(st.error()), "invalid_argument");
      }
      return st.has_value();
    };
  };
  // The capability is a parameter because it decides whether the same "progress" message is taken
  // or refused.
  auto ack = [](bool progress_cap, std::function<void(wire::RelayChunkAck&)> change) {
    return [progress_cap, change] {
      wire::RelayChunkAck m;
      m.v = 1;
      m.transfer_id = kTransfer;
      m.status = "recorded";
      change(m);
      return ChunkAckOf(Reparsed(m), progress_cap).has_value();
    };
  };
  // Works out to 4194368 bytes. It is written out instead of using wire::kMaxRelayChunk, so a
  // change of that constant makes the boundary cases fail.
  const int64_t kMax = (int64_t{4} << 20) + 64;
  // The index runs from 0 to 4095 and the size from 1 to kMax; the first value outside is tried at
  // either end.
  const std::vector<Case> cases = {
      {"offer as sent", offer([](auto&) {}), true},
      {"offer version 2", offer([](auto& m) { m.v = 2; }), false},
      {"offer transfer id of 31 bytes", offer([](auto& m) { m.transfer_id.pop_back(); }), false},
      {"offer transfer id of 33 bytes", offer([](auto& m) { m.transfer_id += "a"; }), false},
      {"offer without envelope", offer([](auto& m) { m.envelope = nullptr; }), false},
      {"offer with an empty envelope", offer([](auto& m) { m.envelope = wire::OJson::object(); }), false},
      {"answer as sent", answer([](auto&) {}), true},
      {"answer version 0", answer([](auto& m) { m.v = 0; }), false},
      {"answer transfer id of 31 bytes", answer([](auto& m) { m.transfer_id.pop_back(); }), false},
      {"chunk of 1 byte", header([](auto&) {}), true},
      {"chunk of 4 MiB + 64", header([&](auto& m) { m.size = kMax; }), true},
      {"chunk of 4 MiB + 65", header([&](auto& m) { m.size = kMax + 1; }), false},
      {"chunk of 0 bytes", header([](auto& m) { m.size = 0; }), false},
      {"chunk index 4095", header([](auto& m) { m.index = 4095; }), true},
      {"chunk index 4096", header([](auto& m) { m.index = 4096; }), false},
      {"chunk index -1", header([](auto& m) { m.index = -1; }), false},
      {"chunk version 2", header([](auto& m) { m.v = 2; }), false},
      {"chunk transfer id of 31 bytes", header([](auto& m) { m.transfer_id.pop_back(); }), false},
      {"chunk ack recorded", ack(false, [](auto&) {}), true},
      {"chunk ack version 2", ack(false, [](auto& m) { m.v = 2; }), false},
      {"chunk ack index 4096", ack(false, [](auto& m) { m.index = 4096; }), false},
      {"chunk ack transfer id of 33 bytes", ack(false, [](auto& m) { m.transfer_id += "a"; }), false},
      {"chunk ack completed with a byte count",
       ack(false,
           [](auto& m) {
             // The count would be fine in a progress message; it is the final status that makes it
             // wrong.
             m.status = "completed";
             m.bytes_received = 1;
           }),
       false},
      {"chunk ack duplicate", ack(false, [](auto& m) { m.status = "duplicate"; }), true},
      {"chunk ack of an unknown status", ack(false, [](auto& m) { m.status = "stored"; }), false},
      {"progress",
       ack(true,
           [](auto& m) {
             m.status = "progress";
             m.bytes_received = 10;
           }),
       true},
      {"progress without its capability",
       ack(false,
           [](auto& m) {
             // The same message as in the case before, now without the capability.
             m.status = "progress";
             m.bytes_received = 10;
           }),
       false},
      {"progress of a transfer id that is not lower-case hex",
       ack(true,
           [](auto& m) {
             m.status = "progress";
             // Still 32 bytes and still hex, so only the lower-case rule can refuse it.
             m.transfer_id = std::string(32, 'A');
             m.bytes_received = 10;
           }),
       false},
      {"progress with a bitmap",
       ack(true,
           [](auto& m) {
             m.status = "progress";
             // A single byte is enough, since any bitmap at all is refused in a progress message.
             m.have_bitmap = {1};
             m.bytes_received = 10;
           }),
       false},
      {"progress of no bytes", ack(true, [](auto& m) { m.status = "progress"; }), false},
      {"progress of 4 MiB + 64 bytes",
       ack(true,
           [&](auto& m) {
             m.status = "progress";
             m.bytes_received = kMax;
           }),
       true},
      {"progress of 4 MiB + 65 bytes",
       ack(true,
           [&](auto& m) {
             // One byte more than the largest chunk could hold, so no honest receiver can have
             // read that many.
             m.status = "progress";
             m.bytes_received = kMax + 1;
           }),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.taken(), c.want);
  }
}

// The engine speaks bitmaps as URL-safe base64 text without padding, the
// wire as byte strings (standard base64 with padding in the JSON text):
// each crossing converts, so a peer reads the bytes the engine meant.
TEST(HandoffMessages, BitmapsCrossAsBytesAndReachTheEngineAsItsText) {
  // 0xfb 0xff: the two alphabets differ ("-_" against "+/").
  plugin::RelayHandoffOffer o{"ignored", R"({"b":1,"a":2})", "-_8"};
  // The id must be 32 bytes for the return trip through HandoffOfferOf; HandoffOfferMessage itself
  // does not look at its length.
  o.transfer_id = kTransfer;
  auto m = HandoffOfferMessage(o);
  ASSERT_TRUE(m);
  // "-", "_" and "8" stand for 62, 63 and 60, in bits 111110 111111 111100. The first sixteen bits
  // are fb ff, and the two left over are zero.
  EXPECT_EQ(m->relay_uploaded_bitmap, (wire::ByteString{0xfb, 0xff}));
  // The wire has the same two bytes as "+/8=", and b still comes before a in the envelope.
  EXPECT_EQ(m->ToJson().dump(), R"({"t":"relay_handoff_offer","v":1,"transfer_id":")" + kTransfer +
                                    R"(","envelope":{"b":1,"a":2},"relay_uploaded_bitmap":"+/8="})");
  auto back = HandoffOfferOf(Reparsed(*m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->relay_uploaded_bitmap, "-_8");
  // The envelope is compared as text, so a change in the order of its keys would fail here.
  EXPECT_EQ(back->envelope_json, R"({"b":1,"a":2})");

  // Standard base64 from the engine is not its form: the bitmap travels
  // empty (the offer still always carries the key); an envelope that is
  // not JSON is not offered.
  o.relay_uploaded_bitmap = "+/8=";
  // None of "+", "/" and "=" belongs to the engine's form, so decoding fails and BitmapBytes gives
  // no bytes, while the offer itself is still made.
  EXPECT_TRUE(HandoffOfferMessage(o)->relay_uploaded_bitmap.empty());
  EXPECT_NE(HandoffOfferMessage(o)->ToJson().dump().find(R"("relay_uploaded_bitmap":"")"), std::string::npos);
  o.envelope_json = "{";
  // A bad envelope stops the offer where a bad bitmap did not: without an envelope there is
  // nothing to hand over.
  EXPECT_FALSE(HandoffOfferMessage(o));

  // The answer carries the offer's transfer id, not the engine's.
  plugin::RelayHandoffAck a{"other", true, "", "AQ", "Ag"};
  auto am = Reparsed(HandoffAckMessage(kTransfer, a));
  // The engine's answer said "other"; the id passed as the argument wins.
  EXPECT_EQ(am.transfer_id, kTransfer);
  EXPECT_EQ(am.have_bitmap, (wire::ByteString{1}));
  EXPECT_EQ(am.want_p2p_bitmap, (wire::ByteString{2}));
  auto ab = HandoffAckOf(am);
  ASSERT_TRUE(ab);
  EXPECT_TRUE(ab->accept);
  EXPECT_EQ(ab->have_bitmap, "AQ");
  EXPECT_EQ(ab->want_p2p_bitmap, "Ag");
  // A refusal leaves the empty keys out.
  EXPECT_EQ(HandoffAckMessage(kTransfer, plugin::RelayHandoffAck{"", false, "unsupported", "", ""}).ToJson().dump(),
            R"({"t":"relay_handoff_ack","v":1,"transfer_id":")" + kTransfer +
                R"(","accept":false,"reason":"unsupported"})");

  // A chunk acknowledgement never carries a byte count of the engine's.
  plugin::RelayChunkAck c{"other", 9, "recorded", "_w", 77};
  auto cm = Reparsed(ChunkAckMessage(kTransfer, 3, c));
  // Taken from the argument 3, not from the engine's 9.
  EXPECT_EQ(cm.index, 3);
  // With 77 here the peer's ChunkAckOf would refuse the acknowledgement, because "recorded" must
  // come without a count.
  EXPECT_EQ(cm.bytes_received, 0);
  EXPECT_EQ(cm.have_bitmap, (wire::ByteString{0xff}));
  auto cb = ChunkAckOf(cm, false);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->have_bitmap, "_w");
}

// A device and one session to a scripted peer that dialled it and
// announced `caps`.
struct ScriptedSession {
  // Declared first because the net and the device are built on it; time in these tests moves only
  // when a test advances it.
  runtime::FakeClock clock;
  LoopNet net{clock};
  // The scripted peer's own end of the net. Its fault settings let a test delay or stall what
  // passes between the two.
  LoopTransport side{net, "loop-s"};
  Device d{net, "d", 1, clock};
  // Empty until Connect has dialled.
  std::unique_ptr<ScriptedPeer> peer;
  // The hello the device sent, from which tests read the capabilities it announced.
  wire::Hello theirs;
  ~ScriptedSession() {
    // Ends the connection while the device and the net still exist. Connect may have failed before
    // there was a peer, hence the check.
    if (peer) (void)peer->conn().Close();
  }
  std::string peer_id() { return IdentityFor(9).DeviceID(); }
  // Callbacks have to be set on the device before this call, because the capabilities it announces
  // in the handshake depend on them.
  void Connect(std::vector<std::string> caps) {
    rpc::StatePeer p;
    p.id = peer_id();
    p.trust_revision = rpc::U64{1};
    // The device is brought up with this peer already in its state.
    ASSERT_NO_FATAL_FAILURE(d.Up({p}));
    ASSERT_TRUE(side.Start());
    // Starts as a failure, so the result is defined before the first dial.
    Result<std::unique_ptr<Conn>> c = Fail(Error::New("not dialled"));
    ASSERT_TRUE(WaitUntil(
        [&] {
          // Dialled again until it succeeds, as the device may not be listening yet right after
          // Up.
          c = side.Dial(runtime::Context::Background(), d.addr());
          return c.has_value();
        },
        seconds(10)));
    const std::string binding = "binding:" + d.addr();
    peer = std::make_unique<ScriptedPeer>(std::move(*c), clock, IdentityFor(9), true,
                                          std::vector<uint8_t>(binding.begin(), binding.end()));
    auto h = peer->Handshake(true, peer->MyHello(1, caps));
    ASSERT_TRUE(h);
    theirs = *h;
    // The handshake can finish at the peer before the device has listed the session. Waiting for
    // it lets tests use the backend as soon as Connect returns.
    ASSERT_TRUE(WaitUntil([&] { return !d.b.SessionOf(peer_id()).empty(); }, seconds(10)));
  }
  // The frames the device writes up to its next relay profile: the writer
  // loop writes what was queued before a pushed profile, so a message
  // queued before the push is among them. The scripted peer announced
  // "relay_profile" and the device's provider has one.
  std::vector<std::string> FramesBeforeProfile(bool push = true) {
    // Pass false to read up to the profile that is written at session start; true asks for a new
    // one, which then serves as an end mark.
    if (push) d.b.PushRelayProfiles();
    std::vector<std::string> seen;
    for (;;) {
      auto f = NextFrame(*peer);
      if (!f) {
        // Gives back what was read so far, with the failure recorded, so the caller's comparison
        // still shows which frames had arrived.
        ADD_FAILURE() << f.error().message();
        return seen;
      }
      if (f->first == "relay_profile") return seen;
      seen.push_back(f->second);
    }
  }
};

void SetHandoff(Backend& b) {
  // Gives the least that makes the device announce the hand-off and chunk acknowledgements. The
  // default answers refuse an offer and, with their empty status, acknowledge no chunk.
  b.SetRelayHandoffCallbacks(
      [](const std::string&, const plugin::RelayHandoffOffer&) { return plugin::RelayHandoffAck{}; },
      [](const std::string&, const std::string&, int64_t, std::span<const uint8_t>) { return plugin::RelayChunkAck{}; },
      nullptr, nullptr);
}

bool Announces(const wire::Hello& h, std::string_view word) {
  return std::find(h.caps.begin(), h.caps.end(), std::string(word)) != h.caps.end();
}

TEST(RelayHandoff, CapabilitiesNeedTheCallbacksHereAndTheWordsThere) {
  // The full set of words; the cases leave some out to see which capability goes with them.
  const std::vector<std::string> all = {"clip_ack", "relay_handoff", "relay_chunk_ack", "relay_chunk_progress"};
  struct Case {
    std::string name;
    bool callbacks;
    std::vector<std::string> peer_caps;
    plugin::HandoffCaps want;
  };
  // The wanted values are, in order, live, hand-off, clip acknowledgements and chunk
  // acknowledgements. Without callbacks here the clip acknowledgements remain, since they do not
  // hang on the hand-off.
  const std::vector<Case> cases = {
      {"both ends", true, all, {true, true, true, true}},
      {"no callbacks here", false, all, {true, false, true, false}},
      {"the peer has no hand-off", true, {"clip_ack", "relay_chunk_ack"}, {true, false, true, false}},
      {"the peer has no chunk acknowledgements", true, {"relay_handoff"}, {true, true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession s;
    if (c.callbacks) SetHandoff(s.d.b);
    // There is no session yet, so nothing is live.
    EXPECT_EQ(s.d.b.PeerHandoffCaps(s.peer_id()).live, false);
    ASSERT_NO_FATAL_FAILURE(s.Connect(c.peer_caps));
    // What the device announces follows its own callbacks alone; what the peer announced shows
    // only in PeerHandoffCaps below.
    EXPECT_EQ(Announces(s.theirs, "relay_handoff"), c.callbacks);
    EXPECT_EQ(Announces(s.theirs, "relay_chunk_ack"), c.callbacks);
    EXPECT_EQ(Announces(s.theirs, "relay_chunk_progress"), c.callbacks);
    const auto got = s.d.b.PeerHandoffCaps(s.peer_id());
    EXPECT_EQ(got.live, c.want.live);
    EXPECT_EQ(got.relay_handoff, c.want.relay_handoff);
    EXPECT_EQ(got.clip_acks, c.want.clip_acks);
    EXPECT_EQ(got.chunk_acks, c.want.chunk_acks);
    // An unknown peer gives the same empty answer as one without a session.
    EXPECT_FALSE(s.d.b.PeerHandoffCaps("nobody").live);
  }
}

TEST(RelayHandoff, ClipAcksOfRelayedTransfersGoOnlyWhereTheyWereNegotiated) {
  struct Case {
    std::string name;
    std::vector<std::string> peer_caps;
    bool sent;
  };
  // "relay_profile" is announced in both cases because FramesBeforeProfile needs a profile to stop
  // at.
  for (const auto& c : std::vector<Case>{{"negotiated", {"clip_ack", "relay_profile"}, true},
                                         {"the peer takes no clip acknowledgements", {"relay_profile"}, false}}) {
    SCOPED_TRACE(c.name);
    Profiles mine;
    mine.origin = "https://d.example";
    ScriptedSession s;
    s.d.b.SetRelayCallbacks(mine.Provide(), mine.Accept());
    ASSERT_NO_FATAL_FAILURE(s.Connect(c.peer_caps));
    // The profile written as the session started.
    ASSERT_TRUE(s.FramesBeforeProfile(/*push=*/false).empty());
    // An empty transfer id is refused even where the acknowledgement was negotiated.
    EXPECT_FALSE(s.d.b.SendRelayClipAck(s.peer_id(), "", "received"));
    EXPECT_FALSE(s.d.b.SendRelayClipAck("nobody", kTransfer, "received"));
    // The return value has to agree with what the peer sees: true in the case where the frame is
    // written, false where it is not.
    EXPECT_EQ(s.d.b.SendRelayClipAck(s.peer_id(), kTransfer, "discarded"), c.sent);
    std::vector<std::string> want;
    if (c.sent) want.push_back(R"({"t":"clip_ack","id":")" + kTransfer + R"(","status":"discarded"})");
    // Compares the complete list, so the two refused calls above are shown to have written nothing
    // as well.
    EXPECT_EQ(s.FramesBeforeProfile(), want);
  }
}

// A valid offer; its bitmap "AQ" is the single byte 1, which read_offer looks for on the wire.
plugin::RelayHandoffOffer OfferOf(std::string id = kTransfer) {
  return plugin::RelayHandoffOffer{std::move(id), R"({"transfer_id":"x"})", "AQ"};
}

TEST(RelayHandoff, AnOfferGetsThePeersAnswerWithinFiveSeconds) {
  ScriptedSession s;
  SetHandoff(s.d.b);
  ASSERT_NO_FATAL_FAILURE(s.Connect({"clip_ack", "relay_handoff"}));
  auto offer = [&](runtime::Context ctx) {
    // The call blocks until it is answered, so it runs on its own thread. ctx is captured by copy,
    // since the parameter is gone once this lambda returns.
    return std::async(std::launch::async, [&, ctx] { return s.d.b.SendRelayHandoffOffer(ctx, s.peer_id(), OfferOf()); });
  };
  auto read_offer = [&] {
    // Reading the offer first proves that it was written, so an answer, a cancel or a clock step
    // that follows meets a call already past its write.
    auto f = NextFrame(*s.peer);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->first, "relay_handoff_offer");
    auto m = wire::RelayHandoffOffer::Parse(f->second);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->relay_uploaded_bitmap, (wire::ByteString{1}));
  };
  auto answer = [&](bool accept) {
    wire::RelayHandoffAck a;
    a.v = 1;
    a.transfer_id = kTransfer;
    a.accept = accept;
    a.reason = accept ? "" : "policy";
    // The byte 2, which the engine sees as "Ag".
    a.want_p2p_bitmap = {2};
    ASSERT_TRUE(s.peer->Send(a.ToJson()));
  };
  {
    SCOPED_TRACE("answered");
    // A refusal comes back as a result with its reason and not as an error. The second round also
    // shows that the same transfer can be offered again.
    for (bool accept : {true, false}) {
      auto call = offer(runtime::Context::Background());
      ASSERT_NO_FATAL_FAILURE(read_offer());
      ASSERT_NO_FATAL_FAILURE(answer(accept));
      auto got = call.get();
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->accept, accept);
      EXPECT_EQ(got->reason, accept ? "" : "policy");
      EXPECT_EQ(got->want_p2p_bitmap, "Ag");
    }
  }
  {
    SCOPED_TRACE("no answer: timeout, and a late answer is ignored");
    auto call = offer(runtime::Context::Background());
    ASSERT_NO_FATAL_FAILURE(read_offer());
    // One millisecond short of the limit. The clock has stood still since the offer began, so the
    // limit is exactly 5000 ms away from the start.
    s.clock.Advance(std::chrono::milliseconds(4999));
    // A real wait of 50 ms, which gives a call that ended too early the chance to show it.
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    s.clock.Advance(std::chrono::milliseconds(1));
    auto got = call.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(rpc::CodeOf(got.error()), "timeout");
    // The call has removed its waiter on the way out, so HandleRelayHandoffAck finds none and
    // drops this.
    ASSERT_NO_FATAL_FAILURE(answer(true));
    // The receive loop answers a ping only after the late answer before it.
    wire::Ping ping;
    ping.id = "sync";
    ASSERT_TRUE(s.peer->Send(ping.ToJson()));
    auto f = NextFrame(*s.peer);
    ASSERT_TRUE(f);
    // The pong is the next frame, so the late answer caused neither a reply nor the end of the
    // session.
    EXPECT_EQ(f->first, "pong");
    EXPECT_TRUE(s.d.b.PeerHandoffCaps(s.peer_id()).live);
  }
  {
    SCOPED_TRACE("the caller cancels");
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    auto call = offer(ctx);
    ASSERT_NO_FATAL_FAILURE(read_offer());
    // The clock is not moved, so the call can end only through the cancel and not through its
    // limit.
    cancel();
    auto got = call.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(rpc::CodeOf(got.error()), "cancelled");
  }
  {
    SCOPED_TRACE("the session ends while the offer waits");
    auto call = offer(runtime::Context::Background());
    ASSERT_NO_FATAL_FAILURE(read_offer());
    (void)s.peer->conn().Close();
    // The session's end wakes the wait at once; no time has passed, so the error is not a timeout.
    auto got = call.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(rpc::CodeOf(got.error()), "unavailable");
  }
}

TEST(RelayHandoff, NoOfferIsWrittenWithoutTheHandoff) {
  Profiles mine;
  mine.origin = "https://d.example";
  ScriptedSession s;
  // The hand-off is set up on this side, so it is the peer's missing word that prevents the offer.
  SetHandoff(s.d.b);
  s.d.b.SetRelayCallbacks(mine.Provide(), mine.Accept());
  ASSERT_NO_FATAL_FAILURE(s.Connect({"clip_ack", "relay_profile"}));
  ASSERT_TRUE(s.FramesBeforeProfile(/*push=*/false).empty());
  for (const std::string& peer : {s.peer_id(), std::string("nobody")}) {
    auto got = s.d.b.SendRelayHandoffOffer(runtime::Context::Background(), peer, OfferOf());
    ASSERT_FALSE(got);
    // A peer without the hand-off and a peer without a session give the same code, so a caller
    // need not tell them apart.
    EXPECT_EQ(rpc::CodeOf(got.error()), "unavailable");
  }
  // Reads up to a newly pushed profile; an offer written by mistake would come before it.
  EXPECT_TRUE(s.FramesBeforeProfile().empty());
}

TEST(RelayHandoff, AReceivedOfferIsAnsweredByTheEngineOrRefusedWithoutOne) {
  for (bool handler : {true, false}) {
    SCOPED_TRACE(handler ? "the engine answers" : "no offer handler");
    ScriptedSession s;
    std::mutex mu;
    std::vector<std::pair<std::string, plugin::RelayHandoffOffer>> seen;
    if (handler) {
      s.d.b.SetRelayHandoffCallbacks(
          [&](const std::string& peer, const plugin::RelayHandoffOffer& o) {
            std::lock_guard<std::mutex> g(mu);
            seen.emplace_back(peer, o);
            // The wrong id and the two bitmaps are there to be checked on the wire: "_w" is the
            // byte 255 and "AQ" the byte 1.
            return plugin::RelayHandoffAck{"not-the-offers", true, "", "_w", "AQ"};
          },
          nullptr, nullptr, nullptr);
    } else {
      // Only a chunk receiver: the hand-off is still negotiated.
      s.d.b.SetRelayHandoffCallbacks(
          nullptr,
          [](const std::string&, const std::string&, int64_t, std::span<const uint8_t>) { return plugin::RelayChunkAck{}; },
          nullptr, nullptr);
    }
    ASSERT_NO_FATAL_FAILURE(s.Connect({"relay_handoff"}));
    // Ignored: out of its limits.
    auto bad = *HandoffOfferMessage(OfferOf());
    // Leaves 31 bytes. It is sent ahead of the good offer, so an answer to it would be the first
    // frame read below.
    bad.transfer_id.pop_back();
    ASSERT_TRUE(s.peer->Send(bad.ToJson()));
    ASSERT_TRUE(s.peer->Send(HandoffOfferMessage(OfferOf())->ToJson()));
    auto f = NextFrame(*s.peer);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->first, "relay_handoff_ack") << f->second;
    if (handler) {
      // The answer has the offer's id and standard base64, and no reason, because that was empty.
      EXPECT_EQ(f->second, R"({"t":"relay_handoff_ack","v":1,"transfer_id":")" + kTransfer +
                               R"(","accept":true,"have_bitmap":"/w==","want_p2p_bitmap":"AQ=="})");
      std::lock_guard<std::mutex> g(mu);
      // One entry means the short id never reached the engine.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].first, s.peer_id());
      EXPECT_EQ(seen[0].second.transfer_id, kTransfer);
      EXPECT_EQ(seen[0].second.envelope_json, R"({"transfer_id":"x"})");
      // The bitmap came over the wire as "AQ==" and is handed over without its padding.
      EXPECT_EQ(seen[0].second.relay_uploaded_bitmap, "AQ");
    } else {
      // The refusal is the session's own, made without any engine code.
      EXPECT_EQ(f->second, R"({"t":"relay_handoff_ack","v":1,"transfer_id":")" + kTransfer +
                               R"(","accept":false,"reason":"unsupported"})");
    }
  }
}

TEST(RelayHandoff, ChunkAcknowledgementsReachTheirTransfersWaiterWithinTheirRules) {
  {
    SCOPED_TRACE("the peer takes no chunk acknowledgements");
    ScriptedSession s;
    SetHandoff(s.d.b);
    ASSERT_NO_FATAL_FAILURE(s.Connect({"relay_handoff"}));
    auto w = s.d.b.RegisterRelayChunkAckWaiter(s.peer_id(), kTransfer);
    EXPECT_FALSE(w.ok);
    EXPECT_FALSE(w.acks);
    // A refused waiter still has a cancel that can be called, so callers need not check ok before
    // cleaning up.
    w.cancel();
  }
  ScriptedSession s;
  SetHandoff(s.d.b);
  ASSERT_NO_FATAL_FAILURE(s.Connect({"relay_handoff", "relay_chunk_ack", "relay_chunk_progress"}));
  EXPECT_FALSE(s.d.b.RegisterRelayChunkAckWaiter("nobody", kTransfer).ok);
  auto w = s.d.b.RegisterRelayChunkAckWaiter(s.peer_id(), kTransfer);
  ASSERT_TRUE(w.ok);
  // The signal belongs to the session and not to the waiter: it must be unset while the session
  // lives.
  EXPECT_FALSE(w.session_done.Done());
  auto send = [&](std::string status, int64_t bytes, wire::ByteString bitmap = {}, std::string id = kTransfer) {
    wire::RelayChunkAck m;
    m.v = 1;
    m.transfer_id = std::move(id);
    // Fixed, so the tests below can recognise the acknowledgement by its index.
    m.index = 2;
    m.status = std::move(status);
    m.bytes_received = bytes;
    m.have_bitmap = std::move(bitmap);
    ASSERT_TRUE(s.peer->Send(m.ToJson()));
  };
  // Every message before a pong has been read. One pong goes out at a
  // time, from a thread of its own, and a ping arriving before that thread
  // is done gets none: the next sync waits for this pong's record.
  auto sync = [&] {
    // Taken before the ping, so the wait at the end is for this pong's record and not for an older
    // one.
    const size_t pongs = s.d.obs.Logs("probe_pong_send").size();
    wire::Ping ping;
    ping.id = "sync";
    ASSERT_TRUE(s.peer->Send(ping.ToJson()));
    auto f = NextFrame(*s.peer);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->first, "pong");
    ASSERT_TRUE(WaitUntil([&] { return s.d.obs.Logs("probe_pong_send").size() > pongs; }, seconds(10)));
  };
  send("stored", 0);                               // unknown status
  send("completed", 5);                            // a byte count outside progress
  send("recorded", 0, {}, std::string(32, 'b'));   // another transfer's
  send("recorded", 0, {1});
  send("progress", 10);                            // dropped: the waiter has one waiting
  // Five messages have been sent and read by now, of which one should be waiting in the queue.
  ASSERT_NO_FATAL_FAILURE(sync());
  auto first = w.acks->TryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "recorded");
  EXPECT_EQ(first->index, 2);
  EXPECT_EQ(first->have_bitmap, "AQ");
  // Nothing is behind it: the unknown status, the misplaced count, the other transfer and the
  // progress were all dropped.
  EXPECT_FALSE(w.acks->TryPop());
  // The same message as the one just dropped. The queue is empty this time, so it is taken.
  send("progress", 10);
  ASSERT_NO_FATAL_FAILURE(sync());
  auto progress = w.acks->TryPop();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->bytes_received, 10);
  // Cancelled: nothing more reaches it.
  w.cancel();
  send("completed", 0);
  ASSERT_NO_FATAL_FAILURE(sync());
  // The cancel took the queue out of the session's table, so the message, though valid, finds no
  // waiter.
  EXPECT_FALSE(w.acks->TryPop());
  (void)s.peer->conn().Close();
  // Cancelling the waiter does not end this signal; it still reports when the session goes.
  EXPECT_TRUE(WaitUntil([&] { return w.session_done.Done(); }, seconds(10)));
}

// What a device's chunk receiver was handed.
struct Chunks {
  std::mutex mu;
  struct Got {
    std::string peer, transfer;
    int64_t index = 0;
    // The bytes are handed over as a view that ends with the call, so the size and the two end
    // bytes are copied instead of the view.
    size_t size = 0;
    uint8_t first = 0, last = 0;
    Duration took{0};
  };
  std::vector<Got> got;
  // The empty id and the index 0 are never seen by the peer, because the device fills in those of
  // the chunk. "Aw" is the byte 3.
  plugin::RelayChunkAck answer{"", 0, "recorded", "Aw", 0};

  Backend::HandoffChunk Receiver() {
    return [this](const std::string& peer, const std::string& transfer, int64_t index, std::span<const uint8_t> b,
                  Duration took) {
      std::lock_guard<std::mutex> g(mu);
      // An empty span has no first or last element to read.
      got.push_back({peer, transfer, index, b.size(), b.empty() ? uint8_t{0} : b.front(),
                     b.empty() ? uint8_t{0} : b.back(), took});
      return answer;
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return got.size();
  }
};

// Builds the header without checking it, so the tests can send sizes and indexes out of bounds.
wire::RelayChunkData ChunkHeader(int64_t index, int64_t size, std::string id = kTransfer) {
  wire::RelayChunkData h;
  h.v = 1;
  h.transfer_id = std::move(id);
  h.index = index;
  h.size = size;
  return h;
}

Status WriteBytes(ScriptedPeer& peer, size_t n, uint8_t first = 1) {
  std::vector<uint8_t> b(n, 0x5a);
  // The two ends get values of their own, first and first + 1, so a chunk that lost or shifted
  // bytes is noticed. With n of 1 the second assignment stands.
  if (n > 0) b.front() = first, b.back() = static_cast<uint8_t>(first + 1);
  // Written raw, with no frame around the bytes: the header sent before tells the device how many
  // to read.
  return peer.w().writer().Write(b);
}

// The next relay chunk acknowledgement the device writes.
Result<std::string> NextChunkAck(ScriptedPeer& peer) {
  // Other frames are skipped, so a test that counts them must not use this.
  for (;;) {
    auto f = NextFrame(peer);
    if (!f) return Fail(f.error());
    if (f->first == "relay_chunk_ack") return f->second;
  }
}

TEST(RelayChunkData, AHeaderOutOfItsLimitsOrAShortBodyEndsTheSession) {
  struct Case {
    std::string name;
    wire::RelayChunkData header;
    size_t bytes;  // written after the header
    bool close_after = false;
    bool kept;     // the session goes on and the receiver has the chunk
  };
  // One case is kept, with the largest index and the largest size together. Each of the others
  // breaks a single rule.
  const std::vector<Case> cases = {
      {"the largest chunk", ChunkHeader(4095, wire::kMaxRelayChunk), size_t(wire::kMaxRelayChunk), false, true},
      {"index 4096", ChunkHeader(4096, 10), 10, false, false},
      {"a negative index", ChunkHeader(-1, 10), 10, false, false},
      {"size 0", ChunkHeader(0, 0), 0, false, false},
      {"one byte over the largest", ChunkHeader(0, wire::kMaxRelayChunk + 1), 16, false, false},
      {"a 31-byte transfer id", ChunkHeader(0, 10, std::string(31, 'a')), 10, false, false},
      {"version 2", [] { auto h = ChunkHeader(0, 10); h.v = 2; return h; }(), 10, false, false},
      {"the bytes end early", ChunkHeader(0, 10), 9, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession s;
    Chunks chunks;
    SetHandoff(s.d.b);
    // Set after SetHandoff, which would otherwise replace it.
    s.d.b.SetTimedRelayHandoffChunkReceiver(chunks.Receiver());
    ASSERT_NO_FATAL_FAILURE(s.Connect({"relay_handoff", "relay_chunk_ack"}));
    ASSERT_TRUE(s.peer->Send(c.header.ToJson()));
    // A header out of its limits may end the session before its bytes are
    // written, so only a kept chunk's bytes must all go out.
    const bool wrote = WriteBytes(*s.peer, c.bytes).has_value();
    if (c.kept) {
      ASSERT_TRUE(wrote);
    }
    // With 9 of 10 bytes sent the device is waiting for the last one; closing here turns that wait
    // into an early end.
    if (c.close_after) (void)s.peer->conn().Close();
    if (c.kept) {
      auto ack = NextChunkAck(*s.peer);
      ASSERT_TRUE(ack) << ack.error().Text();
      // The bitmap "Aw==" is the receiver's "Aw" in the wire's form, and the index is the
      // header's.
      EXPECT_EQ(*ack, R"({"t":"relay_chunk_ack","v":1,"transfer_id":")" + kTransfer +
                          R"(","index":4095,"status":"recorded","have_bitmap":"Aw=="})");
      std::lock_guard<std::mutex> g(chunks.mu);
      ASSERT_EQ(chunks.got.size(), 1u);
      EXPECT_EQ(chunks.got[0].peer, s.peer_id());
      EXPECT_EQ(chunks.got[0].size, size_t(wire::kMaxRelayChunk));
      EXPECT_EQ(chunks.got[0].first, 1);
      // The last byte is the first plus one, so the buffer was filled right to its end.
      EXPECT_EQ(chunks.got[0].last, 2);
      EXPECT_FALSE(s.d.b.SessionOf(s.peer_id()).empty());
    } else {
      // The device drops the session by itself, without the test closing it, except in the
      // short-body case.
      EXPECT_TRUE(WaitUntil([&] { return s.d.b.SessionOf(s.peer_id()).empty(); }, seconds(10)));
      // A partial or refused chunk must not reach the engine.
      EXPECT_EQ(chunks.Count(), 0u);
    }
  }
}

TEST(RelayChunkData, TheEngineAnswersEachChunkWhereAcknowledgementsWereNegotiated) {
  struct Case {
    std::string name;
    std::vector<std::string> peer_caps;
    bool receiver;
    std::string status;       // the receiver's answer
    std::string want;         // the acknowledgement written, "" for none
    bool delivered;
  };
  // The common start of the expected text; the cases add the status and what follows it.
  const std::string pre = R"({"t":"relay_chunk_ack","v":1,"transfer_id":")" + kTransfer + R"(","index":7,"status":")";
  const std::vector<Case> cases = {
      {"answered", {"relay_handoff", "relay_chunk_ack"}, true, "duplicate", pre + R"(duplicate","have_bitmap":"Aw=="})",
       true},
      {"the engine answers nothing", {"relay_handoff", "relay_chunk_ack"}, true, "", "", true},
      {"no chunk receiver", {"relay_handoff", "relay_chunk_ack"}, false, "", pre + R"(rejected"})", false},
      {"no chunk acknowledgements", {"relay_handoff"}, true, "recorded", "", true},
      // The bytes are read and dropped: the stream stays in step.
      {"no hand-off", {"clip_ack"}, true, "recorded", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession s;
    Chunks chunks;
    // Set before the connection, while no other thread reads it.
    chunks.answer.status = c.status;
    if (c.receiver) {
      SetHandoff(s.d.b);
      s.d.b.SetTimedRelayHandoffChunkReceiver(chunks.Receiver());
    } else {
      // With an offer handler alone the hand-off is still negotiated, so the chunk is answered
      // with "rejected" and not ignored.
      s.d.b.SetRelayHandoffCallbacks(
          [](const std::string&, const plugin::RelayHandoffOffer&) { return plugin::RelayHandoffAck{}; }, nullptr,
          nullptr, nullptr);
    }
    ASSERT_NO_FATAL_FAILURE(s.Connect(c.peer_caps));
    ASSERT_TRUE(s.peer->Send(ChunkHeader(7, 3000).ToJson()));
    ASSERT_TRUE(WriteBytes(*s.peer, 3000, 9));
    wire::Ping ping;
    ping.id = "sync";
    // Sent right behind the chunk. A pong shows that the device read exactly 3000 bytes and found
    // the next frame where it should be.
    ASSERT_TRUE(s.peer->Send(ping.ToJson()));
    std::vector<std::string> acks;
    for (;;) {
      auto f = NextFrame(*s.peer);
      ASSERT_TRUE(f) << f.error().Text();
      if (f->first == "pong") break;
      if (f->first == "relay_chunk_ack") acks.push_back(f->second);
    }
    // The writer loop may write the acknowledgement after the pong.
    if (!c.want.empty() && acks.empty()) {
      auto ack = NextChunkAck(*s.peer);
      ASSERT_TRUE(ack);
      acks.push_back(*ack);
    }
    EXPECT_EQ(acks, c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want});
    std::lock_guard<std::mutex> g(chunks.mu);
    // Delivery and acknowledgement are separate: the engine gets the chunk also where it answers
    // nothing or the peer takes no acknowledgements.
    ASSERT_EQ(chunks.got.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(chunks.got[0].transfer, kTransfer);
      EXPECT_EQ(chunks.got[0].index, 7);
      EXPECT_EQ(chunks.got[0].size, 3000u);
      EXPECT_EQ(chunks.got[0].first, 9);
      // The piece was written with 9 as its first byte, so the last is 10.
      EXPECT_EQ(chunks.got[0].last, 10);
    }
    // None of these cases is an error of the stream, so the session goes on in all of them.
    EXPECT_FALSE(s.d.b.SessionOf(s.peer_id()).empty());
  }
}

TEST(RelayChunkData, ASlowChunkReportsProgressAtMostEvery200ms) {
  ScriptedSession s;
  Chunks chunks;
  SetHandoff(s.d.b);
  s.d.b.SetTimedRelayHandoffChunkReceiver(chunks.Receiver());
  ASSERT_NO_FATAL_FAILURE(s.Connect({"relay_handoff", "relay_chunk_ack", "relay_chunk_progress"}));
  // Lower-case hex, without which the device would send no progress at all.
  const std::string hex(32, 'c');
  // Seven pieces of 100 bytes, the k-th readable at k * 100 ms: the chunk
  // takes 700 ms to arrive.
  ASSERT_TRUE(s.peer->Send(ChunkHeader(1, 700, hex).ToJson()));
  for (int k = 1; k <= 7; ++k) {
    // The delay is counted from the same unmoved clock for all pieces, so growing delays put them
    // 100 ms apart.
    s.side.conn_faults->delay_ns = std::chrono::nanoseconds(std::chrono::milliseconds(100 * k)).count();
    ASSERT_TRUE(WriteBytes(*s.peer, 100, static_cast<uint8_t>(k)));
  }
  s.side.conn_faults->delay_ns = 0;
  // Time moves only once the device waits for the next piece, so each
  // piece is read at its own time (the receive loop reads frames without a
  // deadline; a chunk's bytes are read with one).
  auto& dev = *s.side.remote_faults;
  auto next_ack = [&] {
    auto ack = NextChunkAck(*s.peer);
    EXPECT_TRUE(ack);
    auto m = wire::RelayChunkAck::Parse(ack ? *ack : "");
    EXPECT_TRUE(m);
    if (!m) return std::pair<std::string, int64_t>{};
    EXPECT_EQ(m->transfer_id, hex);
    EXPECT_EQ(m->index, 1);
    return std::pair{m->status, m->bytes_received};
  };
  // Makes sure the device has read the header and waits for bytes before time starts to move.
  ASSERT_TRUE(WaitUntil([&] { return dev.deadline_waits.load() > 0; }, seconds(10)));
  for (int k = 1; k <= 7; ++k) {
    // Read before the clock moves, so the wait that follows can be told from the one the device is
    // already in.
    const int entered = dev.deadline_wait_entries.load();
    s.clock.Advance(std::chrono::milliseconds(100));
    // The seventh piece completes the chunk, so there is no further wait to look for.
    if (k == 7) break;
    ASSERT_TRUE(WaitUntil([&] { return dev.deadline_wait_entries.load() > entered && dev.deadline_waits.load() > 0; },
                          seconds(10)));
    // A progress acknowledgement waits while an earlier one is unwritten:
    // the next is taken only once this one is read.
    if (k % 2 == 0) {
      // At 100 ms less than 200 ms have passed, so nothing is sent. At 200 ms the first report
      // says 200 bytes, at 300 ms only 100 ms have passed since, and so on: reports come at 200,
      // 400 and 600 ms.
      EXPECT_EQ(next_ack(), (std::pair<std::string, int64_t>{"progress", 100 * k}));
    }
  }
  // None at 700 ms, when the chunk is whole.
  EXPECT_EQ(next_ack(), (std::pair<std::string, int64_t>{"recorded", 0}));
  ASSERT_TRUE(WaitUntil([&] { return chunks.Count() == 1; }, seconds(10)));
  std::lock_guard<std::mutex> g(chunks.mu);
  // Counted from the end of the header to the last byte, on the device's clock.
  EXPECT_EQ(chunks.got[0].took, std::chrono::milliseconds(700));
  EXPECT_EQ(chunks.got[0].first, 1);
  // The chunk's last byte comes from the seventh piece, which ends in 7 + 1.
  EXPECT_EQ(chunks.got[0].last, 8);
}

TEST(RelayChunkData, ProgressNeedsItsCapabilityAndAHexTransferID) {
  // Each round lacks one condition: the first has no progress capability, the second an id in
  // upper case.
  for (auto [caps, id] : {std::pair{std::vector<std::string>{"relay_handoff", "relay_chunk_ack"}, std::string(32, 'c')},
                          std::pair{std::vector<std::string>{"relay_handoff", "relay_chunk_ack", "relay_chunk_progress"},
                                    std::string(32, 'C')}}) {
    SCOPED_TRACE(id);
    ScriptedSession s;
    Chunks chunks;
    SetHandoff(s.d.b);
    s.d.b.SetTimedRelayHandoffChunkReceiver(chunks.Receiver());
    ASSERT_NO_FATAL_FAILURE(s.Connect(caps));
    ASSERT_TRUE(s.peer->Send(ChunkHeader(1, 200, id).ToJson()));
    for (int k = 1; k <= 2; ++k) {
      // The pieces come 300 ms apart, more than the 200 ms between reports, so a report would be
      // due after the first piece if it were allowed.
      s.side.conn_faults->delay_ns = std::chrono::nanoseconds(std::chrono::milliseconds(300 * k)).count();
      ASSERT_TRUE(WriteBytes(*s.peer, 100));
    }
    auto& dev = *s.side.remote_faults;
    ASSERT_TRUE(WaitUntil([&] { return dev.deadline_waits.load() > 0; }, seconds(10)));
    for (int k = 1; k <= 2; ++k) {
      const int entered = dev.deadline_wait_entries.load();
      s.clock.Advance(std::chrono::milliseconds(300));
      if (k < 2) {
        ASSERT_TRUE(WaitUntil(
            [&] { return dev.deadline_wait_entries.load() > entered && dev.deadline_waits.load() > 0; }, seconds(10)));
      }
    }
    auto ack = NextChunkAck(*s.peer);
    ASSERT_TRUE(ack);
    // The first acknowledgement written is already the final one, so no progress went before it.
    EXPECT_EQ(wire::RelayChunkAck::Parse(*ack)->status, "recorded");
  }
}

TEST(RelayChunkSend, AChunkGoesOnlyToTheBoundSessionWithTheHandoff) {
  ScriptedSession s;
  SetHandoff(s.d.b);
  ASSERT_NO_FATAL_FAILURE(s.Connect({"relay_handoff", "relay_chunk_ack", "clip_ack"}));
  const std::vector<uint8_t> bytes = {1, 2, 3, 4};
  auto w = s.d.b.RegisterRelayChunkAckWaiter(s.peer_id(), kTransfer);
  ASSERT_TRUE(w.ok);
  // The waiter names the session it was registered on; this is the value that goes into the bound
  // context.
  EXPECT_EQ(w.session, s.d.b.SessionOf(s.peer_id()));
  auto bound = plugin::kRelaySessionKey.With(runtime::Context::Background(), std::make_shared<std::string>(w.session));
  // Stands for a caller whose waiters belong to a session that has since been replaced.
  auto other = plugin::kRelaySessionKey.With(runtime::Context::Background(), std::make_shared<std::string>("older"));
  {
    SCOPED_TRACE("refused before anything is written");
    // The first pair fails on the binding although the peer is right, the second on the peer
    // although the binding is right.
    for (auto [ctx, peer] : {std::pair{other, s.peer_id()}, std::pair{bound, std::string("nobody")}}) {
      auto st = s.d.b.SendRelayChunk(ctx, peer, kTransfer, 0, bytes);
      ASSERT_FALSE(st);
      EXPECT_EQ(rpc::CodeOf(st.error()), "unavailable");
    }
    auto offer = s.d.b.SendRelayHandoffOffer(other, s.peer_id(), OfferOf());
    ASSERT_FALSE(offer);
    EXPECT_EQ(rpc::CodeOf(offer.error()), "unavailable");
    // Derived from the bound context, so the binding matches and the cancel is the only thing left
    // to refuse it.
    auto [done, cancel] = runtime::Context::WithCancel(bound);
    cancel();
    auto st = s.d.b.SendRelayChunk(done, s.peer_id(), kTransfer, 0, bytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(rpc::CodeOf(st.error()), "cancelled");
    // The index is refused by the writer before the header goes out. The session has to survive
    // this, as the next block goes on using it.
    st = s.d.b.SendRelayChunk(bound, s.peer_id(), kTransfer, 4096, bytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(rpc::CodeOf(st.error()), "invalid_argument");
  }
  {
    SCOPED_TRACE("written: the header and exactly the bytes, bound or not");
    for (const auto& ctx : {bound, runtime::Context::Background()}) {
      ASSERT_TRUE(s.d.b.SendRelayChunk(ctx, s.peer_id(), kTransfer, 5, bytes));
      auto f = NextFrame(*s.peer);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->second, R"({"t":"relay_chunk_data","v":1,"transfer_id":")" + kTransfer +
                               R"(","index":5,"size":4})");
      auto m = wire::RelayChunkData::Parse(f->second);
      ASSERT_TRUE(m);
      // The body follows its header directly and has to be read here, or NextFrame would take its
      // bytes for a frame.
      auto got = s.peer->w().ReadRelayChunk(*m);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, bytes);
    }
    // The stream is in step: the next frame is a pong.
    wire::Ping ping;
    ping.id = "sync";
    ASSERT_TRUE(s.peer->Send(ping.ToJson()));
    auto f = NextFrame(*s.peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, "pong");
  }
  {
    SCOPED_TRACE("a write that fails closes the session");
    // From here on the device's writes do not finish, which leaves the chunk stuck on its way out.
    s.side.remote_faults->stall = true;
    auto [ctx, cancel] = runtime::Context::WithCancel(bound);
    auto call = std::async(std::launch::async, [&, ctx = ctx] {
      return s.d.b.SendRelayChunk(ctx, s.peer_id(), kTransfer, 6, bytes);
    });
    // Nothing sets a deadline on a stalled body write but its own 30 s.
    ASSERT_TRUE(WaitUntil([&] { return s.side.remote_faults->deadline_waits.load() > 0; }, seconds(10)));
    // Cancelling closes the session, since a chunk that has been started cannot be taken back;
    // that is what frees the blocked write.
    cancel();
    auto st = call.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(rpc::CodeOf(st.error()), "cancelled");
    EXPECT_TRUE(WaitUntil([&] { return w.session_done.Done(); }, seconds(10)));
    // The reason tells a caller's cancel from a broken connection in the records.
    EXPECT_TRUE(WaitUntil([&] { return s.d.obs.Saw("session_end", "closed", "cancellation"); }, seconds(10)));
    // The bound context is still good, but its session is gone, so later chunks of the transfer
    // are refused.
    auto late = s.d.b.SendRelayChunk(bound, s.peer_id(), kTransfer, 7, bytes);
    ASSERT_FALSE(late);
    EXPECT_EQ(rpc::CodeOf(late.error()), "unavailable");
  }
}

TEST(RelayClipAckWaiter, TakesTheOffersWaiterAndItsEarlyAcknowledgement) {
  {
    SCOPED_TRACE("no clip acknowledgements negotiated");
    ScriptedSession s;
    SetHandoff(s.d.b);
    ASSERT_NO_FATAL_FAILURE(s.Connect({"relay_handoff"}));
    auto w = s.d.b.RegisterRelayClipAckWaiter(s.peer_id(), kTransfer);
    EXPECT_FALSE(w.ok);
    EXPECT_FALSE(w.acks);
    // As with chunk acknowledgements, a waiter that was refused can still be cancelled.
    w.cancel();
    EXPECT_FALSE(s.d.b.RegisterRelayClipAckWaiter("nobody", kTransfer).ok);
  }
  ScriptedSession s;
  SetHandoff(s.d.b);
  ASSERT_NO_FATAL_FAILURE(s.Connect({"relay_handoff", "clip_ack"}));
  auto clip_ack = [&](std::string id, std::string status) {
    wire::ClipAck a;
    a.id = std::move(id);
    a.status = std::move(status);
    ASSERT_TRUE(s.peer->Send(a.ToJson()));
  };
  {
    SCOPED_TRACE("the acknowledgement of an accepted offer that came before the waiter");
    auto call = std::async(std::launch::async, [&] {
      return s.d.b.SendRelayHandoffOffer(runtime::Context::Background(), s.peer_id(), OfferOf());
    });
    auto f = NextFrame(*s.peer);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->first, "relay_handoff_offer");
    // The peer holds the whole transfer: it says so before it answers.
    ASSERT_NO_FATAL_FAILURE(clip_ack(kTransfer, "received"));
    wire::RelayHandoffAck a;
    a.v = 1;
    a.transfer_id = kTransfer;
    a.accept = true;
    ASSERT_TRUE(s.peer->Send(a.ToJson()));
    // Accepted, so the offer leaves that waiter in place on return instead of releasing it.
    ASSERT_TRUE(call.get());
    auto w = s.d.b.RegisterRelayClipAckWaiter(s.peer_id(), kTransfer);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.session, s.d.b.SessionOf(s.peer_id()));
    // The status is passed on by a separate task, so it may appear a moment after the
    // registration.
    ASSERT_TRUE(WaitUntil([&] { return w.acks->size() == 1; }, seconds(10)));
    auto got = w.acks->TryPop();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "received");
    w.cancel();
    // The second call must do nothing: the release runs once, however often the caller cancels.
    w.cancel();
  }
  {
    SCOPED_TRACE("one that arrives later; a cancelled waiter gets nothing");
    const std::string other(32, 'd');
    // The first block released this transfer's waiter, so the id can be registered again and
    // starts without an old status.
    auto w = s.d.b.RegisterRelayClipAckWaiter(s.peer_id(), kTransfer);
    auto gone = s.d.b.RegisterRelayClipAckWaiter(s.peer_id(), other);
    ASSERT_TRUE(w.ok && gone.ok);
    gone.cancel();
    // Sent before the one that is waited for, so by the time "discarded" has arrived this one has
    // been read too.
    ASSERT_NO_FATAL_FAILURE(clip_ack(other, "received"));
    ASSERT_NO_FATAL_FAILURE(clip_ack(kTransfer, "discarded"));
    ASSERT_TRUE(WaitUntil([&] { return w.acks->size() == 1; }, seconds(10)));
    EXPECT_EQ(*w.acks->TryPop(), "discarded");
    // The task behind it ended with the cancel and had nothing to pass on.
    EXPECT_EQ(gone.acks->size(), 0u);
    w.cancel();
    (void)s.peer->conn().Close();
    EXPECT_TRUE(WaitUntil([&] { return w.session_done.Done(); }, seconds(10)));
  }
}

TEST(RelayHandoff, TheEngineHearsOfAPeersSessionComingUpAndOfItsLastEnding) {
  std::mutex mu;
  std::vector<std::string> seen;
  ScriptedSession s;
  s.d.b.SetRelayHandoffCallbacks(
      [](const std::string&, const plugin::RelayHandoffOffer&) { return plugin::RelayHandoffAck{}; }, nullptr,
      [&](const std::string& peer, bool handoff, bool clip) {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back("up " + peer + (handoff ? " handoff" : "") + (clip ? " clip_ack" : ""));
      },
      [&](const std::string& peer) {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back("down " + peer);
      });
  auto count = [&] {
    std::lock_guard<std::mutex> g(mu);
    return seen.size();
  };
  ASSERT_NO_FATAL_FAILURE(s.Connect({"relay_handoff", "clip_ack"}));
  // Waits for the start to be reported before closing, so the two events cannot be mixed up.
  ASSERT_TRUE(WaitUntil([&] { return count() == 1; }, seconds(10)));
  (void)s.peer->conn().Close();
  ASSERT_TRUE(WaitUntil([&] { return count() == 2; }, seconds(10)));
  std::lock_guard<std::mutex> g(mu);
  // Comparing the whole list checks the order as well, and that neither event was reported twice
  // up to this point.
  EXPECT_EQ(seen, (std::vector<std::string>{"up " + s.peer_id() + " handoff clip_ack", "down " + s.peer_id()}));
}

}  // namespace
}  // namespace kivo::session::testing

/*
 * Runs the hello, prove and check steps of a peer backend against a fixture host whose clock the
 * tests move by hand, with RemoteSide playing the other device. Most results are read as an error
 * code or as the sizes of the backend's tables. Within a test the steps build on each other: a
 * connection id, an attempt or a nonce left by one call decides what the next one gets. Fresh
 * connection ids and key numbers therefore mark the places where no earlier state should matter.
 */
#include "engine/peer/peer_testutil_test.h"
#include <gtest/gtest.h>

namespace kivo::engine::peer {
namespace {

using namespace testing;

std::string Conn(int n) { return "conn-" + std::to_string(n); }

// Eight handshakes fill the table, so the ninth is refused. The repeated Conn(0) gets "conflict"
// even while the table is full, because the id is checked before the size.
TEST(PeerAuthTest, HandshakePlacesAreBoundedAndAgeOut) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(f.B()->IdentityHello(f.HelloReq(Conn(i)))) << i;
  EXPECT_EQ(CodeOf(f.B()->IdentityHello(f.HelloReq(Conn(8)))), "resource_exhausted");
  EXPECT_EQ(CodeOf(f.B()->IdentityHello(f.HelloReq(Conn(0)))), "conflict");  // one handshake per connection
  // The next hello sweeps the table before it counts, which frees all eight places at once.
  f.host.clock.Advance(std::chrono::seconds(61));
  EXPECT_TRUE(f.B()->IdentityHello(f.HelloReq(Conn(8))));
}

// Connections that end before their check (closed, timed out, refused by
// the peer) give their handshake place back at once: eight idle
// connections a minute must not lock every new session out.
TEST(PeerAuthTest, EndedHandshakesFreeTheirPlaceAtOnce) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  std::shared_ptr<plugin::PeerAuthority> auth;
  {
    base::MutexLock l(f.plug->mu);
    auth = f.plug->authority;
  }
  // The tracker is a second interface of the authority object, reached by a cast.
  auto* tracker = dynamic_cast<plugin::PeerHandshakeTracker*>(auth.get());
  ASSERT_NE(tracker, nullptr);
  RemoteSide proved(20);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(auth->IdentityHello(Bg(), f.HelloReq(Conn(i))));
  // Some ended right after the hello, one after its prove.
  ASSERT_TRUE(f.B()->IdentityProve(rpc::IdentityProve{Conn(0), proved.HelloText()}));
  for (int i = 0; i < 8; ++i) tracker->HandshakeEnded(Conn(i));
  EXPECT_EQ(f.B()->TableCounts().handshakes, 0u);
  // Eight new ids fill the table exactly, so a single place still held by the ended ones would
  // make the last hello fail.
  for (int i = 8; i < 16; ++i) EXPECT_TRUE(auth->IdentityHello(Bg(), f.HelloReq(Conn(i)))) << i;
  tracker->HandshakeEnded("never-seen");  // harmless
}

TEST(PeerAuthTest, AttemptsAreClaimedOnceByOutgoingConnections) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  auto a = f.B()->NewAttempt("addr", "", {});
  ASSERT_TRUE(a);
  EXPECT_TRUE(encoding::IsLowerHex(*a, 64));
  // Another id of the same form (its first digit changed, never to itself).
  const std::string other = std::string(a->front() == '0' ? "1" : "0") + a->substr(1);
  EXPECT_EQ(CodeOf(f.B()->IdentityHello(f.HelloReq(Conn(1), "outgoing", other))), "not_found");
  // Neither this refusal nor the one before it claims the attempt or stores a handshake, which is
  // why the next line succeeds with the same connection and attempt.
  EXPECT_EQ(CodeOf(f.B()->IdentityHello(f.HelloReq(Conn(1), "incoming", *a))), "invalid_argument");
  EXPECT_TRUE(f.B()->IdentityHello(f.HelloReq(Conn(1), "outgoing", *a)));
  EXPECT_EQ(CodeOf(f.B()->IdentityHello(f.HelloReq(Conn(2), "outgoing", *a))), "conflict");
  // Starts at 1 because the attempt made above already counts: 15 more make 16, the limit.
  for (int i = 1; i < 16; ++i) ASSERT_TRUE(f.B()->NewAttempt("addr", "", {}));
  EXPECT_EQ(CodeOf(f.B()->NewAttempt("addr", "", {})), "resource_exhausted");
  // A claimed attempt can be ended too, and its place is free for the next one at once.
  f.B()->EndAttempt(*a);
  EXPECT_TRUE(f.B()->NewAttempt("addr", "", {}));
  // The extra second matters: the sweep keeps an attempt whose expiry equals the present time.
  f.host.clock.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_EQ(f.B()->TableCounts().attempts, 0u);
}

TEST(PeerAuthTest, MalformedPeerHellosEndTheHandshake) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  RemoteSide remote(20);
  std::vector<uint8_t> first_zero = remote.enc;
  // The first byte is the number of versions, so this hello lists none.
  first_zero[0] = 0;
  struct Case {
    std::string name;
    std::vector<uint8_t> hello;
  } cases[] = {
      {"65 bytes", std::vector<uint8_t>(remote.enc.begin(), remote.enc.begin() + 65)},
      {"129 bytes", std::vector<uint8_t>(129, 1)},
      {"no versions", first_zero},
      {"length off by one", [&] {
         auto v = remote.enc;
         v.push_back(0);
         return v;
       }()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conn = Conn(n++);
    ASSERT_TRUE(f.B()->IdentityHello(f.HelloReq(conn)));
    EXPECT_EQ(CodeOf(f.B()->IdentityProve(rpc::IdentityProve{conn, encoding::Base64UrlEncode(c.hello)})),
              "invalid_argument");
    // A good hello on the same connection now finds nothing, which shows that the malformed one
    // ended the handshake and did not merely fail.
    EXPECT_EQ(CodeOf(f.B()->IdentityProve(rpc::IdentityProve{conn, remote.HelloText()})), "not_found");
  }
  // Text that is not base64url changes nothing.
  ASSERT_TRUE(f.B()->IdentityHello(f.HelloReq("kept")));
  // This text fails to decode before the handshake is looked up, so the next prove on "kept" still
  // works. Once it has, a further prove is a conflict.
  EXPECT_EQ(CodeOf(f.B()->IdentityProve(rpc::IdentityProve{"kept", "+/=="})), "invalid_argument");
  EXPECT_TRUE(f.B()->IdentityProve(rpc::IdentityProve{"kept", remote.HelloText()}));
  EXPECT_EQ(CodeOf(f.B()->IdentityProve(rpc::IdentityProve{"kept", remote.HelloText()})), "conflict");
  // The binding is decoded first, so this hello is refused before any table is looked at.
  EXPECT_EQ(CodeOf(f.B()->IdentityHello(rpc::IdentityHello{"bad-binding", "incoming", std::nullopt, "***"})),
            "invalid_argument");
}

TEST(PeerAuthTest, ProveRefusals) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  // A peer speaking only version 3.
  RemoteSide v3(21);
  // The byte after the count is the first version listed.
  v3.enc[1] = 3;
  EXPECT_EQ(CodeOf(f.Prove(Conn(1), v3)), "protocol_mismatch");
  // A connection to ourselves: our key, or our own hello echoed back.
  RemoteSide me(1);
  EXPECT_EQ(CodeOf(f.Prove(Conn(2), me)), "identity_mismatch");
  auto ours = f.B()->IdentityHello(f.HelloReq(Conn(3)));
  ASSERT_TRUE(ours);
  auto echoed = encoding::Base64UrlDecode(ours->hello);
  RemoteSide other(22);
  // The key stays that of device 22, so the check for our own key passes and only the comparison
  // of nonces can refuse. The nonce is the last 32 bytes of this hello.
  std::copy(echoed->end() - 32, echoed->end(), other.enc.end() - 32);  // our nonce under its key
  EXPECT_EQ(CodeOf(f.B()->IdentityProve(rpc::IdentityProve{Conn(3), other.HelloText()})), "replay");
  // An attempt that expects another device.
  RemoteSide wrong(23);
  // The attempt names the device of key 24 while key 23 answers.
  auto a = f.B()->NewAttempt("addr", KeyOf(24).DeviceID(), {});
  ASSERT_TRUE(a);
  EXPECT_EQ(CodeOf(f.Prove(Conn(4), wrong, "outgoing", *a)), "identity_mismatch");
  EXPECT_EQ(f.B()->TableCounts().attempts, 0u);  // the refusal took the attempt with it
  EXPECT_EQ(f.B()->TableCounts().handshakes, 0u);
}

TEST(PeerAuthTest, VersionTwoIsNegotiatedAndTheTranscriptCarriesVersionOne) {
  Fixture f;
  {
    base::MutexLock l(f.host.mu);
    // Set before loading; 7 is our generation and 9 below is the peer's, so a mix-up of the two
    // would show.
    f.host.run_gen = 7;
  }
  ASSERT_TRUE(f.Load());
  f.host.AddPeer(KeyOf(30), Fixture::kInstance, true);
  RemoteSide remote(30, /*generation=*/9);
  auto got = f.Handshake(Conn(1), remote);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->decision.decision, "allow");
  EXPECT_EQ(got->peer_runtime_generation, 9u);
  auto ours = f.B()->IdentityHelloWithRuntime(f.HelloReq(Conn(2)));
  ASSERT_TRUE(ours);
  auto dec = encoding::Base64UrlDecode(ours->hello);
  auto h = identity::DecodeHello(*dec);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Versions, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(h->RuntimeGeneration(2), 7u);
  // Without a started run there is no hello with a generation.
  {
    base::MutexLock l(f.host.mu);
    f.host.net_up = false;
  }
  EXPECT_EQ(CodeOf(f.B()->IdentityHelloWithRuntime(f.HelloReq(Conn(3)))), "unavailable");
  // The plain hello does not ask about the run, so it works while the network is down. Conn(3) is
  // still free because the refused hello stored nothing.
  EXPECT_TRUE(f.B()->IdentityHello(f.HelloReq(Conn(3))));
}

TEST(PeerAuthTest, PairProofOnlyOnOutgoingHandshakesWithASecret) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  const std::vector<uint8_t> secret(32, 0x42);
  RemoteSide remote(31);
  auto a = f.B()->NewAttempt("addr", remote.key.DeviceID(), secret);
  ASSERT_TRUE(a);
  auto h = f.B()->IdentityHello(f.HelloReq(Conn(1), "outgoing", *a));
  ASSERT_TRUE(h);
  auto p = f.B()->IdentityProve(rpc::IdentityProve{Conn(1), remote.HelloText()});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->pair_proof);
  auto mine = encoding::Base64UrlDecode(h->hello);
  // Our hello comes first because this connection is outgoing. The pair proof and the signature
  // are both checked against this one transcript.
  auto tr = identity::Transcript(1, Binding(), *mine, remote.enc);
  auto pair = encoding::Base64UrlDecode(*p->pair_proof);
  EXPECT_TRUE(identity::VerifyPairProof(secret, *pair, *tr));
  auto sig = encoding::Base64UrlDecode(p->proof);
  EXPECT_TRUE(identity::VerifyProof(f.host.self.Public(), identity::Role::kInitiator, *sig, *tr));
  // An incoming hello carries no attempt, so there is no secret to make a pair proof from.
  auto in = f.B()->IdentityHello(f.HelloReq(Conn(2)));
  ASSERT_TRUE(in);
  RemoteSide other(32);
  auto pin = f.B()->IdentityProve(rpc::IdentityProve{Conn(2), other.HelloText()});
  ASSERT_TRUE(pin);
  EXPECT_FALSE(pin->pair_proof);
}

// A nonce is remembered only once the proof that goes with it verifies:
// proofs that fail must not fill the table, and a genuine peer whose
// earlier attempt failed can prove the same hello again.
TEST(PeerAuthTest, NoncesCountOnlyAfterTheirProofVerifies) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  f.host.AddPeer(KeyOf(40), Fixture::kInstance, true);
  RemoteSide remote(40);
  auto ours = f.Prove(Conn(1), remote);
  ASSERT_TRUE(ours);
  auto bogus = f.CheckReq(Conn(1), remote, *ours);
  // This decodes well as base64url, so it is the verification that fails and not the parsing.
  bogus.peer_proof = encoding::Base64UrlEncode(std::vector<uint8_t>(64, 9));
  EXPECT_EQ(CodeOf(f.B()->CheckPeer(Bg(), bogus)), "bad_proof");
  EXPECT_EQ(f.B()->TableCounts().nonces, 0u);
  // The same hello again, this time with its real proof.
  auto again = f.Prove(Conn(2), remote);
  // Prove accepts the repeated hello only because the failed check left its nonce out of the
  // table.
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(f.B()->CheckPeer(Bg(), f.CheckReq(Conn(2), remote, *again)));
  EXPECT_EQ(f.B()->TableCounts().nonces, 1u);
  // Now it is a replay on any connection, for 600 s.
  EXPECT_EQ(CodeOf(f.Prove(Conn(3), remote)), "replay");
  // One second past the 600 s, since a nonce of exactly that age is still kept. The same hello can
  // then be proved once more.
  f.host.clock.Advance(std::chrono::seconds(601));
  EXPECT_TRUE(f.Prove(Conn(4), remote));
}

TEST(PeerAuthTest, ProofsVerifyBothWays) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  for (std::string dir : {"incoming", "outgoing"}) {
    SCOPED_TRACE(dir);
    // Each direction gets a device of its own, so the first round's remembered nonce cannot turn
    // the second into a replay.
    RemoteSide remote(dir == "incoming" ? 50 : 51);
    f.host.AddPeer(remote.key, Fixture::kInstance, true);
    const std::string conn = "c-" + dir;
    auto h = f.B()->IdentityHello(f.HelloReq(conn, dir));
    ASSERT_TRUE(h);
    auto p = f.B()->IdentityProve(rpc::IdentityProve{conn, remote.HelloText()});
    ASSERT_TRUE(p);
    auto mine = encoding::Base64UrlDecode(h->hello);
    const bool out = dir == "outgoing";
    // The hello of the dialling side leads, so the order of the two turns round with the
    // direction.
    auto tr = out ? identity::Transcript(1, Binding(), *mine, remote.enc)
                  : identity::Transcript(1, Binding(), remote.enc, *mine);
    auto sig = encoding::Base64UrlDecode(p->proof);
    EXPECT_TRUE(identity::VerifyProof(f.host.self.Public(),
                                      out ? identity::Role::kInitiator : identity::Role::kResponder, *sig, *tr));
    // The lines above verified our proof as the peer would; this check has the backend verify the
    // peer's proof, which completes the other way.
    auto d = f.B()->CheckPeer(Bg(), f.CheckReq(conn, remote, h->hello, dir));
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->decision, "allow");
  }
}

}  // namespace
}  // namespace kivo::engine::peer

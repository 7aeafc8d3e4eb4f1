/*
 * Exercises the record rules by building or decoding a record, validating it and comparing the
 * resulting code. Many cases start from a valid record and alter one field, so that a refusal
 * points to a single rule. Others decode JSON to cover what a struct literal cannot show, such as
 * an absent key against a null one. The tests share only a helper and a constant token, so they
 * can run in any order.
 */
#include "plugin/rpc/sync_records.h"

#include <gtest/gtest.h>

namespace kivo::rpc {
namespace {

// Turns a Status into one comparable word, so a failed expectation prints the code it got instead
// of a bare false.
std::string Code(const Status& st) { return st ? "ok" : CodeOf(st.error()); }
// Satisfies the 64-digit lower-case hex rule, so it serves wherever a token, hash, binding id,
// grant id or receive id is needed.
const std::string kTok(64, 'a');

TEST(SyncRecords, ChannelsAndIntroductions) {
  EXPECT_EQ(Code(ChannelPair{""}.Validate()), "ok");
  EXPECT_EQ(Code(ChannelPair{"123456"}.Validate()), "ok");
  EXPECT_EQ(Code(ChannelPair{"12345"}.Validate()), "invalid_argument");
  // Six digits to the eye, but 18 bytes in UTF-8, so the length test refuses it before the digit
  // loop runs.
  EXPECT_EQ(Code(ChannelPair{"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96"}.Validate()),
            "invalid_argument");  // full-width digits
  Introduce in;
  // Decoding succeeds without the key; it is Validate that refuses the record. The next two cases
  // show null refused as well and an empty list accepted.
  ASSERT_TRUE(Decode(R"({"connection_id":"c1","session_token":")" + kTok + R"("})", in));
  EXPECT_EQ(Code(in.Validate()), "invalid_argument");
  ASSERT_TRUE(Decode(R"({"connection_id":"c1","session_token":")" + kTok + R"(","candidates":null})", in));
  EXPECT_EQ(Code(in.Validate()), "invalid_argument");
  ASSERT_TRUE(Decode(R"({"connection_id":"c1","session_token":")" + kTok + R"(","candidates":[]})", in));
  EXPECT_EQ(Code(in.Validate()), "ok");
  // Bytes travel as standard base64.
  ChannelContext cc;
  ASSERT_TRUE(Decode(R"({"remote_context":"AAEC"})", cc));
  EXPECT_EQ(cc.remote_context.v, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(Encode(cc), R"({"remote_context":"AAEC"})");
  // A key the record does not declare makes decoding itself fail.
  EXPECT_FALSE(Decode(R"({"remote_context":"AAEC","x":1})", cc));
}

TEST(SyncRecords, SyncStateRulesAndCanonicalForm) {
  SyncState s;
  s.backend_id = "peer";
  s.binding_id = kTok;
  s.runtime = "active";
  s.peers = std::vector<StatePeer>{{"p1", "Laptop", "10.0.0.2:7000", U64{3}}};
  s.rejected = std::vector<StateRejected>{};
  EXPECT_EQ(Code(s.Validate()), "ok");
  auto t = s;
  // A peer that only connects to this side has no address to dial.
  (*t.peers)[0].address.clear();
  EXPECT_EQ(Code(t.Validate()), "ok");
  (*t.peers)[0].address.assign(8193, 'a');
  EXPECT_EQ(Code(t.Validate()), "invalid_argument");
  t = s;
  t.peers.reset();
  EXPECT_EQ(Code(t.Validate()), "invalid_argument");
  t = s;
  // The entries also have a malformed id, so checking them before the count would give
  // "invalid_argument" instead.
  t.peers->assign(4097, StatePeer{"bad id", "", "", U64{}});
  EXPECT_EQ(Code(t.Validate()), "resource_exhausted");  // the count wins
  t = s;
  // "p1" is already among the peers, and an id may not stand in both lists.
  t.rejected = std::vector<StateRejected>{{"p1", U64{1}}};
  EXPECT_EQ(Code(t.Validate()), "invalid_argument");
  SyncState a, b;
  ASSERT_TRUE(Decode(Encode(s), a));
  std::string with_false = Encode(s);
  // Encode leaves out a false introduce, so the key is put in by hand. Both texts must then decode
  // to states that compare equal.
  with_false.insert(with_false.find(R"("policy")"), R"("introduce":false,)");
  ASSERT_TRUE(Decode(with_false, b));
  EXPECT_TRUE(Equal(a, b));
}

TEST(SyncRecords, SubmitSizes) {
  // Gives the part and its stream the same size, so a case fails on that rule only when it changes
  // one of them.
  auto part = [](uint64_t n) { return SubmitPart{"text/plain", U64{n}, StreamDesc{U64{1}, U64{n}, "sync_part"}}; };
  Submit s;
  s.transfer_id = "t";
  s.targets = {"a", "b"};
  // Adds up to 16777216, exactly the limit; the next case goes one byte over although neither part
  // is too large alone.
  s.parts = {part(8388608), part(8388608)};
  EXPECT_EQ(Code(s.Validate()), "ok");
  s.parts[1] = part(8388609);
  EXPECT_EQ(Code(s.Validate()), "invalid_argument");
  s.parts[1] = part(1);
  // The stream still says 1, so the two sizes disagree.
  s.parts[1].size = U64{2};
  EXPECT_EQ(Code(s.Validate()), "invalid_argument");
  s.parts[1] = part(1);
  s.targets = {"a", "a"};
  EXPECT_EQ(Code(s.Validate()), "invalid_argument");
}

TEST(SyncRecords, ClipsReceivesAndSends) {
  ReceiveOpen r;
  r.connection_id = "c";
  r.session_token = kTok;
  r.clip.wire_id = "w";
  r.clip.origin = "o";
  r.clip.hash = kTok;
  // 100 MiB lies between the ordinary 64 MiB cap and the 128 MiB cap for original images, so the
  // two checks must give different answers.
  r.clip.parts = {ClipPart{0, "representation", "image/jpeg", "", U64{100u << 20}}};
  EXPECT_EQ(Code(r.Validate()), "invalid_argument");
  EXPECT_EQ(Code(r.ValidateOriginalImages()), "ok");
  // PNG is not among the types with the raised cap, so the same size is now refused.
  r.clip.parts[0].mime = "image/png";
  EXPECT_EQ(Code(r.ValidateOriginalImages()), "invalid_argument");
  r.clip.parts[0] = ClipPart{1, "file", "", "f", U64{1}};
  EXPECT_EQ(Code(r.Validate()), "invalid_argument");  // index must equal the position

  // The "1" and the "a" keep the ids from being all zeros. The lengths add up to 3 + 32 + 1 + 16 +
  // 1 + 2 = 55.
  std::string tp = "00-" + std::string(31, '0') + "1-" + std::string(15, '0') + "a-01";
  EXPECT_TRUE(ValidTraceParent(tp));
  EXPECT_FALSE(ValidTraceParent("00-" + std::string(32, '0') + "-" + std::string(15, '0') + "a-01"));
  std::string upper = tp;
  // Offsets 33 and 34 are the last two digits of the trace id. Length and dashes stay right, so
  // only the upper case can cause the refusal.
  upper[34] = 'A';
  upper[33] = 'B';
  EXPECT_FALSE(ValidTraceParent(upper));

  EXPECT_EQ(Code(SendResult{"failed", "", ""}.Validate()), "invalid_argument");
  EXPECT_EQ(Code(SendResult{"sent", "remote_discarded", "limit_exceeded"}.Validate()), "ok");
  EXPECT_EQ(Code(SendResult{"sent", "remote_received", "limit_exceeded"}.Validate()), "invalid_argument");
  // A receiver's other refusals travel with their own word; anything else
  // is refused.
  EXPECT_EQ(Code(SendResult{"sent", "remote_discarded", "direction_refused"}.Validate()), "ok");
  // Near misses: "direction" is just the start of "direction_refused", which shows that reasons
  // are matched whole.
  for (const char* bad : {"Direction", "two words", "_x", "x-y", "direction"}) {
    EXPECT_EQ(Code(SendResult{"sent", "remote_discarded", bad}.Validate()), "invalid_argument") << bad;
    EXPECT_EQ(Code(ReceiveGrant{"discard", std::nullopt, bad}.Validate()), "invalid_argument") << bad;
  }
  EXPECT_EQ(Code(SendResult{"sent", "remote_discarded", std::string(65, 'a')}.Validate()), "invalid_argument");
  EXPECT_EQ(Code(ReceiveGrant{"discard", std::nullopt, "sync_paused"}.Validate()), "ok");
  EXPECT_EQ(Code(PeerDecision{"p", "allow", std::nullopt, U64{}}.Validate()), "invalid_argument");
  EXPECT_EQ(Code(PeerDecision{"p", "reject", kTok, U64{}}.Validate()), "invalid_argument");
  EXPECT_EQ(Code(PeerDecision{"p", "allow", kTok, U64{}}.Validate()), "ok");
  EXPECT_EQ(Code(ReceiveGrant{"accept", kTok, ""}.Validate()), "ok");
  EXPECT_EQ(Code(ReceiveGrant{"discard", std::nullopt, "limit_exceeded"}.Validate()), "ok");
  EXPECT_EQ(Code(ReceiveGrant{"discard", kTok, ""}.Validate()), "invalid_argument");
  // A receiver's refusal says why; the sender's result carries the same word.
  for (std::string_view why : {kReceiveReasonDirection, kReceiveReasonPaused, kReceiveReasonDuplicate}) {
    EXPECT_EQ(Code(ReceiveGrant{"discard", std::nullopt, std::string(why)}.Validate()), "ok") << why;
    EXPECT_EQ(Code(ReceiveGrant{"accept", kTok, std::string(why)}.Validate()), "invalid_argument") << why;
    EXPECT_EQ(Code(SendResult{"sent", "remote_discarded", std::string(why)}.Validate()), "ok") << why;
  }
  EXPECT_EQ(Code(ReceiveGrant{"discard", std::nullopt, "because"}.Validate()), "invalid_argument");
  // One of two bytes sent is too early to wait for a receipt.
  EXPECT_EQ(Code(SendProgress{kTok, "awaiting_receipt", U64{1}, U64{2}, std::nullopt}.Validate()),
            "invalid_argument");
  EXPECT_EQ(Code(PeerEvent{"c", kTok, U64{1}, "connected", false}.Validate()), "invalid_argument");
  EXPECT_EQ(Code(Bind{kTok, "me", "", 1, "peer", "peer_sessions"}.Validate()), "ok");
  EXPECT_EQ(Code(Bind{kTok, "me", "", 2, "peer", "peer_sessions"}.Validate()), "invalid_argument");
}

TEST(SyncRecords, IdentityLengths) {
  // Encoded from 66 raw bytes, the shortest hello allowed; the 65-byte case below falls just under
  // it.
  std::string hello66 = encoding::Base64UrlEncode(std::string(66, 'h'));
  std::string proof64 = encoding::Base64UrlEncode(std::string(64, 'p'));
  EXPECT_EQ(Code(IdentityProve{"conn:1", hello66}.Validate()), "ok");
  // Differs from the accepted id only in having a space where the colon was.
  EXPECT_EQ(Code(IdentityProve{"conn 1", hello66}.Validate()), "invalid_argument");
  EXPECT_EQ(Code(IdentityProve{"c", encoding::Base64UrlEncode(std::string(65, 'h'))}.Validate()), "invalid_argument");
  EXPECT_EQ(Code(IdentityProveResult{proof64, std::nullopt}.Validate()), "ok");
  // The first proof is valid, so the refusal comes from the second, which holds 64 bytes where 32
  // are required.
  EXPECT_EQ(Code(IdentityProveResult{proof64, proof64}.Validate()), "invalid_argument");
  // "AA" stands for one byte, the minimum for the binding, which leaves the direction as the
  // faulty field.
  EXPECT_EQ(Code(IdentityHello{"c", "sideways", std::nullopt, "AA"}.Validate()), "invalid_argument");
}

}  // namespace
}  // namespace kivo::rpc

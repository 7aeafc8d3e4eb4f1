/*
 * Tests the validity rules, the JSON text and the name and address checks of the control records.
 * The helpers build records that are valid or lack just one field, and most table cases change one
 * thing, so a failure points at the rule its name gives. Limits are tested on both sides, for
 * instance 16 addresses against 17. The serialisation tests compare exact text, which makes key
 * order and left-out keys part of what is checked.
 */
#include "internal/wire/control_records.h"

#include <gtest/gtest.h>

#include <functional>

namespace kivo::wire {
namespace {

// The view is in lower case and the nonce in upper case, so the valid query also shows that both
// hex cases are accepted.
const std::string kView(64, 'a');
const std::string kNonce(32, 'B');
const std::string kSecret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";  // 32 bytes
// Mixes digits and lower-case letters, so that its upper-case spelling is a different string for
// the transfer id case below.
const std::string kTransfer = "0123456789abcdef0123456789abcdef";

TEST(HedgeControl, Validity) {
  // t keeps its default and id is a fixed valid value, which leaves state, view, nonce and
  // consumed as the only causes of a result in the table.
  auto make = [](std::string state, std::string view, std::string nonce, int64_t consumed) {
    HedgeControl h;
    h.id = "clip";
    h.state = std::move(state);
    h.view = std::move(view);
    h.nonce = std::move(nonce);
    h.consumed = consumed;
    return h;
  };
  // The progress rows bracket the accepted range of 1 to 32768 from both ends, and the short view
  // has 63 characters, one too few.
  struct Case {
    const char* name;
    HedgeControl h;
    bool valid;
  } cases[] = {
      {"query", make("query", kView, kNonce, 0), true},
      {"query without nonce", make("query", kView, "", 0), false},
      {"pending consumed", make("pending", kView, kNonce, 1), false},
      {"unknown short view", make("unknown", kView.substr(1), kNonce, 0), false},
      {"progress 32768", make("progress", "", "", 32768), true},
      {"progress 32769", make("progress", "", "", 32769), false},
      {"progress 0", make("progress", "", "", 0), false},
      {"progress with view", make("progress", kView, "", 5), false},
      {"committed without nonce", make("committed", kView, "", 0), true},
      {"discarded with nonce", make("discarded", kView, kNonce, 0), true},
      {"committed non-hex view", make("committed", std::string(64, 'g'), "", 0), false},
      {"other state", make("done", kView, kNonce, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.h.Valid(), c.valid) << c.name;

  HedgeControl h = make("query", kView, kNonce, 0);
  // 96 bytes is the longest id accepted. The three checks start from a valid query, so only the id
  // can decide them.
  h.id = std::string(96, 'i');
  EXPECT_TRUE(h.Valid());
  h.id = std::string(97, 'i');
  EXPECT_FALSE(h.Valid());
  h.id = "";
  EXPECT_FALSE(h.Valid());
  // Rebuilt because the id is empty by now; otherwise the record would fail for its id and the
  // check of t would prove nothing.
  h = make("query", kView, kNonce, 0);
  h.t = "relay_hedgehog";
  EXPECT_FALSE(h.Valid());

  // The empty view and nonce must leave no keys behind. The record read back is valid only if "t"
  // came from the text, since Parse clears the default.
  HedgeControl p = make("progress", "", "", 12);
  auto text = jsonfields::Dump(p.ToJson());
  EXPECT_EQ(*text, R"({"t":"relay_hedge","id":"clip","state":"progress","consumed":12})");
  auto back = HedgeControl::Parse(*text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Valid());
}

// A complete offer that passes Valid(). The table below leans on its numbers: 2 entries fail
// because there are 3 files, and the empty directory with bytes fails because total_bytes stays at
// 1000. Keep those relations when changing a value.
LANControl Offer() {
  LANControl c;
  c.t = "lan_offer";
  c.v = 1;
  c.transfer_id = kTransfer;
  c.root_name = "Photos";
  c.is_dir = true;
  c.file_count = 3;
  c.entry_count = 4;
  c.total_bytes = 1000;
  c.chunk_size = kLANChunkSize;
  c.small_file_threshold = kLANChunkSize;
  // One address of each family, so both forms go through the list check and the serialised text.
  c.sender_addrs = {"192.168.1.20:40000", "[fd12:3456::1]:40001"};
  c.sender_cert_fp = kSecret;
  c.session_token = kSecret;
  c.expires_at_ms = 1700000000000;
  return c;
}

// The two kinds exclude each other: acceptance carries addresses and a pin with no reason, refusal
// carries only a reason.
LANControl Answer(bool accept) {
  LANControl c;
  c.t = "lan_accept";
  c.v = 1;
  c.transfer_id = kTransfer;
  c.accept = accept;
  if (accept) {
    c.receiver_addrs = {"10.0.0.5:5000"};
    c.receiver_cert_fp = kSecret;
  } else {
    c.reason = "busy";
  }
  return c;
}

// As built, only "lan_dial_fallback" is valid. A cancel still needs a reason and a completion
// still needs its status.
LANControl Bare(std::string t) {
  LANControl c;
  c.t = std::move(t);
  c.v = 1;
  c.transfer_id = kTransfer;
  return c;
}

// Reasons are tried on both sides: "clock_skew" passes in a refusal and fails in a cancel,
// "receive_failed" the other way round. The case with trailing bits replaces only the last
// character of the secret, so its length stays 43 and the decoder has to refuse it.
TEST(LANControl, Validity) {
  using Edit = std::function<void(LANControl&)>;
  struct Case {
    const char* name;
    LANControl base;
    Edit edit;
    bool valid;
  } cases[] = {
      {"offer", Offer(), [](LANControl&) {}, true},
      {"offer chunk 1 MiB", Offer(), [](LANControl& c) { c.chunk_size = 1 << 20; }, false},
      {"offer threshold 1 MiB", Offer(), [](LANControl& c) { c.small_file_threshold = 1 << 20; }, false},
      {"upper-case transfer id", Offer(), [](LANControl& c) { c.transfer_id = "0123456789ABCDEF0123456789ABCDEF"; }, false},
      {"short transfer id", Offer(), [](LANControl& c) { c.transfer_id.pop_back(); }, false},
      {"version 2", Offer(), [](LANControl& c) { c.v = 2; }, false},
      {"empty directory", Offer(), [](LANControl& c) { c.file_count = 0; c.entry_count = 1; c.total_bytes = 0; }, true},
      {"empty directory with bytes", Offer(), [](LANControl& c) { c.file_count = 0; c.entry_count = 1; }, false},
      {"file offer without files", Offer(), [](LANControl& c) { c.is_dir = false; c.file_count = 0; }, false},
      {"entries below files", Offer(), [](LANControl& c) { c.entry_count = 2; }, false},
      {"entries over 32 bits", Offer(), [](LANControl& c) { c.entry_count = 4294967296; }, false},
      {"negative bytes", Offer(), [](LANControl& c) { c.total_bytes = -1; }, false},
      {"no expiry", Offer(), [](LANControl& c) { c.expires_at_ms = 0; }, false},
      {"bad root name", Offer(), [](LANControl& c) { c.root_name = "a/b"; }, false},
      {"reserved root name", Offer(), [](LANControl& c) { c.root_name = "com1.txt"; }, false},
      {"offer with answer field", Offer(), [](LANControl& c) { c.receiver_cert_fp = kSecret; }, false},
      {"offer with status", Offer(), [](LANControl& c) { c.status = "received"; }, false},
      {"44-char secret", Offer(), [](LANControl& c) { c.session_token = kSecret + "A"; }, false},
      {"secret with trailing bits", Offer(), [](LANControl& c) { c.session_token.back() = '9'; }, false},
      {"accept", Answer(true), [](LANControl&) {}, true},
      {"refusal busy", Answer(false), [](LANControl&) {}, true},
      {"refusal with cancel reason", Answer(false), [](LANControl& c) { c.reason = "user_cancelled"; }, false},
      {"refusal with pin", Answer(false), [](LANControl& c) { c.receiver_cert_fp = kSecret; }, false},
      {"accept with reason", Answer(true), [](LANControl& c) { c.reason = "busy"; }, false},
      {"accept with offer field", Answer(true), [](LANControl& c) { c.root_name = "x"; }, false},
      {"cancel", Bare("lan_cancel"), [](LANControl& c) { c.reason = "disk_full"; }, true},
      {"cancel with expiry", Bare("lan_cancel"), [](LANControl& c) { c.reason = "disk_full"; c.expires_at_ms = 5; }, false},
      {"cancel with refusal reason", Bare("lan_cancel"), [](LANControl& c) { c.reason = "busy"; }, false},
      {"refusal for a skewed clock", Answer(false), [](LANControl& c) { c.reason = "clock_skew"; }, true},
      {"cancel for a skewed clock", Bare("lan_cancel"), [](LANControl& c) { c.reason = "clock_skew"; }, false},
      {"cancel after a failed keep", Bare("lan_cancel"), [](LANControl& c) { c.reason = "receive_failed"; }, true},
      {"refusal after a failed keep", Answer(false), [](LANControl& c) { c.reason = "receive_failed"; }, false},
      {"complete", Bare("lan_complete"), [](LANControl& c) { c.status = "received"; }, true},
      {"complete other status", Bare("lan_complete"), [](LANControl& c) { c.status = "done"; }, false},
      {"dial fallback", Bare("lan_dial_fallback"), [](LANControl&) {}, true},
      {"dial fallback with accept", Bare("lan_dial_fallback"), [](LANControl& c) { c.accept = true; }, false},
      {"unknown step", Bare("lan_start"), [](LANControl&) {}, false},
  };
  for (auto& c : cases) {
    // The edit works on a copy, leaving the base in the table as it was built.
    LANControl rec = c.base;
    c.edit(rec);
    EXPECT_EQ(rec.Valid(), c.valid) << c.name;
  }
}

TEST(LANControl, AddressLists) {
  // The list is checked inside an otherwise valid offer, so a refusal can only come from the
  // addresses.
  auto with = [](std::vector<std::string> addrs) {
    LANControl c = Offer();
    c.sender_addrs = std::move(addrs);
    return c.Valid();
  };
  EXPECT_TRUE(with({"192.168.0.1:1"}));
  EXPECT_TRUE(with({"[fc00::1]:443"}));
  EXPECT_TRUE(with({"172.31.255.255:80", "10.1.2.3:80"}));
  EXPECT_FALSE(with({}));
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("10.0.0." + std::to_string(i + 1) + ":1");
  EXPECT_FALSE(with(seventeen));
  seventeen.pop_back();
  EXPECT_TRUE(with(seventeen));
  for (const char* bad : {"192.168.0.1:0", "8.8.8.8:53", "172.32.0.1:80", "[::ffff:192.168.0.1]:80",
                          "[fe80::1%eth0]:80", "[fd00::1%1]:80", "192.168.0.1", "192.168.0.1:65536",
                          "fd00::1:80", "[192.168.0.1]:80", "192.168.0.1:-1", "192.168.00.1:80", "[2001:db8::1]:80"}) {
    EXPECT_FALSE(with({bad})) << bad;
  }
  // Equal once parsed, though spelled differently.
  EXPECT_FALSE(with({"[fd00::1]:80", "[fd00:0::1]:80"}));
  // "080" passes the digit check and gives 80, so the second entry collides with the first.
  EXPECT_FALSE(with({"10.0.0.1:80", "10.0.0.1:080"}));
  // The port is a separate argument here, so the IPv6 text is given without brackets.
  EXPECT_TRUE(ValidLANAddress("fd00::1", 1));
  EXPECT_FALSE(ValidLANAddress("fd00::1", 0));
}

TEST(LANControl, SerialisedForm) {
  LANControl offer = Offer();
  // With is_dir false, the text below shows that an offer writes the key even when it holds the
  // default.
  offer.is_dir = false;
  offer.file_count = 1;
  offer.entry_count = 1;
  auto text = offer.MarshalJSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"t":"lan_offer","v":1,"transfer_id":"0123456789abcdef0123456789abcdef","root_name":"Photos",)"
            R"("is_dir":false,"file_count":1,"entry_count":1,"total_bytes":1000,"chunk_size":4194304,)"
            R"("small_file_threshold":4194304,"sender_addrs":["192.168.1.20:40000","[fd12:3456::1]:40001"],)"
            R"("sender_cert_fp":")" + kSecret + R"(","session_token":")" + kSecret +
                R"(","expires_at_ms":1700000000000})");
  auto back = LANControl::Parse(*text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Valid());

  // A refusal must still write accept as false, while its empty address list and pin leave no
  // keys.
  EXPECT_EQ(*Answer(false).MarshalJSON(),
            R"({"t":"lan_accept","v":1,"transfer_id":"0123456789abcdef0123456789abcdef","accept":false,"reason":"busy"})");

  LANControl done = Bare("lan_complete");
  done.status = "received";
  done.accept = true;  // never written for this step
  // Both flags make this record invalid, yet it is still written: ToJson chooses keys by step and
  // does not consult Valid().
  done.is_dir = true;
  EXPECT_EQ(*done.MarshalJSON(),
            R"({"t":"lan_complete","v":1,"transfer_id":"0123456789abcdef0123456789abcdef","status":"received"})");
}

TEST(ValidName, Rules) {
  // "conference" only begins with a reserved word, "...a" has an empty stem, and "COM10" has one
  // character too many for a device name.
  for (const char* ok : {"a", "Photos 2024", "ré sumé.txt", "...a", "conference", "COM10", "LPT", "a.b.c"}) {
    EXPECT_TRUE(ValidName(ok)) << ok;
  }
  // "\xff" can never occur in UTF-8 and "\xc0\xaf" is an overlong form of '/', so decoding must
  // refuse both. "a\xc2\x85" is well formed but holds the control character U+0085.
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string(256, 'a'),
                                 std::string("a "), std::string("a."), std::string("a\x01"), std::string("a\x7f"),
                                 std::string("a\xc2\x85"), std::string("\xff"), std::string("\xc0\xaf"),
                                 std::string("a:b"), std::string("a*"), std::string("a?"), std::string("a\"b"),
                                 std::string("a<b"), std::string("a>b"), std::string("a|b"), std::string("a\\b"),
                                 std::string("con"), std::string("Nul.txt"), std::string("lpt9.tar.gz"),
                                 std::string("AUX"), std::string("prn.x"), std::string("com0")}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
  // The longest accepted name, one byte shorter than the 256 refused above.
  EXPECT_TRUE(ValidName(std::string(255, 'a')));
}

}  // namespace
}  // namespace kivo::wire

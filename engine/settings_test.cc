/*
 * Pins how a settings document is written, read, checked, normalised and stripped of its secret.
 * Most tests start from DefaultSettings(), change a few fields and compare the exact JSON text,
 * record or error message that comes back. Reading and checking are tested apart: SettingsFromJson
 * refuses wrong types but lets out-of-range numbers through, and Validate then refuses those.
 * NormalizeSettings and NormalizeTags are tested for the form that is stored. The expected texts
 * are literal, so a change to a key, its order, a bound or a message has to be made here too.
 */
#include "engine/settings.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/tags.h"

namespace kivo::engine {
namespace {

using Json = nlohmann::json;

// Keys in the order of the record's fields.
constexpr std::string_view kDefaultDocument =
    R"({"storage":{"max_bytes":4294967296},)"
    R"("history":{"auto_cleanup":true,"retention_days":180,"max_items":0,"excluded_tags":["favorite"]},)"
    R"("file_cache":{"max_bytes":0},"device_name":"","rendezvous_url":"",)"
    R"("limits":{"max_file_bytes":1073741824,"max_total_bytes":4294967296},)"
    R"("sync":{"cross_network_file_max_bytes":104857600,"lan_direct":{"enabled":true},)"
    R"("directories":{"automatic":false},"relay":{"enabled":false},"enabled":true,"automatic":true,)"
    R"("on_restore":false,"files":true,"introductions":true},"backend_policies":{}})";

// The text is compared as a string, so a reordered, added or dropped key fails even when the
// values still match. A new settings field therefore needs its place in kDefaultDocument as well.
TEST(SettingsTest, DefaultDocumentRoundTripsByteForByte) {
  std::string text = SettingsToJson(DefaultSettings()).dump();
  EXPECT_EQ(text, kDefaultDocument);
  auto back = SettingsFromJson(Json::parse(text));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, DefaultSettings());

  // Backend policies are a map: identifiers sorted, each policy in field order.
  Settings s = DefaultSettings();
  // Added in reverse alphabetical order on purpose: if the writer kept insertion order, "zeta"
  // would come out first and the search below would fail.
  s.backend_policies["zeta"] = DefaultBackendPolicy();
  // The designated initialiser leaves images and files at false, so the expected text also shows
  // that false members are written out rather than left out.
  s.backend_policies["alpha"] = BackendSyncPolicy{.text = true, .auto_file_max_bytes = 5};
  std::string with_policies = SettingsToJson(s).dump();
  // The three closing braces at the end of the searched text close the "zeta" policy, the policy
  // map and the document, so the match also proves that "backend_policies" is the last key.
  EXPECT_NE(with_policies.find(
                R"("backend_policies":{"alpha":{"text":true,"images":false,"files":false,)"
                R"("auto_file_max_bytes":5},"zeta":{"text":true,"images":true,"files":true,)"
                R"("auto_file_max_bytes":0}}})"),
            std::string::npos)
      << with_policies;
  // `back` was read from a Json value, which keeps its keys sorted and not in field order. Getting
  // the same text again shows that the order comes from the writer and not from the document that
  // was read.
  EXPECT_EQ(SettingsToJson(*back).dump(), text);
  EXPECT_TRUE(DefaultSettings().Validate().has_value());
}

TEST(SettingsTest, ZeroRecord) {
  EXPECT_TRUE(Settings{}.IsZero());
  EXPECT_FALSE(DefaultSettings().IsZero());
  Settings s;
  s.history.excluded_tags = {"x"};
  EXPECT_FALSE(s.IsZero());
  // Starts again from the zero record; otherwise the tag set above would already make IsZero false
  // and the policy check would prove nothing.
  s = Settings{};
  // All fields of this policy are zero, yet the record no longer counts as zero: the presence of a
  // map entry decides, not its content.
  s.backend_policies["a.b"] = BackendSyncPolicy{};
  EXPECT_FALSE(s.IsZero());
}

// Gives n equal entries, which reach the limit on tags given while holding just one distinct tag.
std::vector<std::string> Repeat(const std::string& s, size_t n) { return std::vector<std::string>(n, s); }

// Gives "t0" to "t(n-1)", all different, so dropping repeats removes none of them and the limit on
// distinct tags is what gets tested.
std::vector<std::string> Distinct(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(fmt::format("t{}", i));
  return out;
}

// Repeats a whole character, which may take several bytes in UTF-8. Times("é", 64) is 128 bytes
// but 64 code points and passes as a tag, since tags are counted in code points; Times("€", 22) is
// 66 bytes and fails as a device name, since names are counted in bytes.
std::string Times(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Each bound just inside and just outside, starting from the default
// document. An empty `want` means the document is valid.
TEST(SettingsTest, ValidationBounds) {
  // These texts are compared with the whole error message, not searched for in it, so a changed
  // wording in Validate must be repeated here.
  const std::string kStorage = "storage.max_bytes: must be 0 or between 1GiB and 8GiB";
  const std::string kHistory = "history: invalid count or retention";
  const std::string kCross = "sync.cross_network_file_max_bytes: must be between 0 and 100MiB";
  const std::string kName = "device_name: at most 64 characters, one line";
  const std::string kRendezvous = "rendezvous_url: must be an http(s) URL";
  const std::string kRelayURL = "sync.relay.url: must be a valid http(s) origin";
  // Used when the URL is well formed but plain http points at a host that is not loopback; a bad
  // scheme such as ws gets kRelayURL even on 127.0.0.1. The default document has the relay
  // switched off, so the cases also show that the URL is checked while the relay is disabled.
  const std::string kRelayClear = "sync.relay.url: must use https (http only for a loopback host)";
  const std::string kRelayMax = "sync.relay.max_bytes: must be between 0 and 100MiB";
  const std::string kKey = "sync.relay.access_key: invalid access key";
  const std::string kAuto = "auto_file_max_bytes: must be between 0 and 4294967296 bytes (4GiB)";
  // Zero is allowed here, where it means no separate limit, but not for the total below, whose
  // range starts at 1.
  const std::string kFile =
      "limits.max_file_bytes: must be between 0 (no separate limit) and 4294967296 bytes (4GiB)";
  const std::string kTotal =
      "limits.max_total_bytes: must be between 1 byte and 4294967296 bytes (4GiB)";
  // One message serves three faults: an empty tag, a tag of more than 64 code points and a tag
  // that is not valid UTF-8.
  const std::string kTagLen = "a tag must be 1..64 Unicode characters";

  struct Case {
    std::string name;
    // Changes a fresh copy of the default document in place, so a case states just what differs
    // from a valid document.
    std::function<void(Settings&)> edit;
    std::string want;
  };
  // Tags have two limits. 4001 copies of "a" fail with "too many tags" although they hold one
  // distinct tag, so the number given is checked by itself; 1001 distinct tags are under 4000 and
  // fail on the second limit instead. Strings holding a NUL are built with an explicit length,
  // because the plain literal would end at the NUL: "lap\0top" would become the valid name "lap".
  // Indexing backend_policies with "a.b" creates a zero policy first, so the size is its one
  // unusual field.
  const std::vector<Case> cases = {
      {"storage 0", [](Settings& s) { s.storage.max_bytes = 0; }, ""},
      {"storage 1GiB-1", [](Settings& s) { s.storage.max_bytes = 1073741823; }, kStorage},
      {"storage 1GiB", [](Settings& s) { s.storage.max_bytes = 1073741824; }, ""},
      {"storage 8GiB", [](Settings& s) { s.storage.max_bytes = 8589934592; }, ""},
      {"storage 8GiB+1", [](Settings& s) { s.storage.max_bytes = 8589934593; }, kStorage},
      {"storage -1", [](Settings& s) { s.storage.max_bytes = -1; }, kStorage},

      {"retention 36500", [](Settings& s) { s.history.retention_days = 36500; }, ""},
      {"retention 36501", [](Settings& s) { s.history.retention_days = 36501; }, kHistory},
      {"retention -1", [](Settings& s) { s.history.retention_days = -1; }, kHistory},
      {"max items 1000000", [](Settings& s) { s.history.max_items = 1000000; }, ""},
      {"max items 1000001", [](Settings& s) { s.history.max_items = 1000001; }, kHistory},
      {"max items -1", [](Settings& s) { s.history.max_items = -1; }, kHistory},

      {"4000 tags given", [](Settings& s) { s.history.excluded_tags = Repeat("a", 4000); }, ""},
      {"4001 tags given", [](Settings& s) { s.history.excluded_tags = Repeat("a", 4001); },
       "too many tags"},
      {"1000 distinct tags", [](Settings& s) { s.history.excluded_tags = Distinct(1000); }, ""},
      {"1001 distinct tags", [](Settings& s) { s.history.excluded_tags = Distinct(1001); },
       "at most 1000 tags"},
      {"empty tag", [](Settings& s) { s.history.excluded_tags = {"ok", ""}; }, kTagLen},
      {"64 code point tag", [](Settings& s) { s.history.excluded_tags = {Times("é", 64)}; }, ""},
      {"65 code point tag", [](Settings& s) { s.history.excluded_tags = {Times("é", 65)}; },
       kTagLen},
      {"invalid UTF-8 tag", [](Settings& s) { s.history.excluded_tags = {"a\xff"}; }, kTagLen},
      {"no tags", [](Settings& s) { s.history.excluded_tags.clear(); }, ""},

      {"cross network 100MiB",
       [](Settings& s) { s.sync.cross_network_file_max_bytes = 104857600; }, ""},
      {"cross network 100MiB+1",
       [](Settings& s) { s.sync.cross_network_file_max_bytes = 104857601; }, kCross},
      {"cross network -1", [](Settings& s) { s.sync.cross_network_file_max_bytes = -1; }, kCross},

      {"name 64 with blanks",
       [](Settings& s) { s.device_name = "  " + std::string(64, 'n') + "\t "; }, ""},
      {"name 65", [](Settings& s) { s.device_name = std::string(65, 'n'); }, kName},
      {"name 21 euro signs (63 bytes)", [](Settings& s) { s.device_name = Times("€", 21); }, ""},
      {"name 22 euro signs (66 bytes)", [](Settings& s) { s.device_name = Times("€", 22); },
       kName},
      {"name ideographic spaces trimmed",
       [](Settings& s) { s.device_name = "\u3000" + std::string(64, 'n') + "\u3000"; }, ""},
      {"name trailing line feed trimmed", [](Settings& s) { s.device_name = "laptop\n"; }, ""},
      {"name inner line feed", [](Settings& s) { s.device_name = "lap\ntop"; }, kName},
      {"name carriage return", [](Settings& s) { s.device_name = "lap\rtop"; }, kName},
      {"name NUL", [](Settings& s) { s.device_name = std::string("lap\0top", 7); }, kName},

      {"rendezvous https no host", [](Settings& s) { s.rendezvous_url = "https://"; }, kRendezvous},
      {"rendezvous https empty host path",
       [](Settings& s) { s.rendezvous_url = "https:///pair"; }, kRendezvous},
      {"rendezvous plain http over a network",
       [](Settings& s) { s.rendezvous_url = "http://pair.example/"; },
       "rendezvous_url: must be https (plain http only on loopback)"},
      {"rendezvous http on loopback, slash",
       [](Settings& s) { s.rendezvous_url = "http://127.0.0.1:8080/"; }, ""},
      {"rendezvous http on localhost", [](Settings& s) { s.rendezvous_url = "http://localhost:9"; }, ""},
      {"rendezvous upper-case scheme, slashes",
       [](Settings& s) { s.rendezvous_url = "HTTPS://pair.example:8443/v1//"; }, ""},
      {"rendezvous ftp", [](Settings& s) { s.rendezvous_url = "ftp://pair.example"; },
       kRendezvous},
      {"rendezvous no scheme", [](Settings& s) { s.rendezvous_url = "pair.example"; },
       kRendezvous},
      {"rendezvous space", [](Settings& s) { s.rendezvous_url = "https://pair example"; },
       kRendezvous},
      {"rendezvous only slashes", [](Settings& s) { s.rendezvous_url = "//"; }, ""},

      {"relay origin with blanks",
       [](Settings& s) { s.sync.relay.url = "  https://relay.example  "; }, ""},
      {"relay blank only", [](Settings& s) { s.sync.relay.url = " \t "; }, ""},
      {"relay with path", [](Settings& s) { s.sync.relay.url = "https://relay.example/x"; }, ""},
      {"relay with query", [](Settings& s) { s.sync.relay.url = "https://relay.example/?x"; },
       kRelayURL},
      {"relay with user", [](Settings& s) { s.sync.relay.url = "https://u@relay.example"; },
       kRelayURL},
      {"relay ftp", [](Settings& s) { s.sync.relay.url = "ftp://relay.example"; }, kRelayURL},
      // Plain http would carry the access key, owner signatures and delivery
      // tokens in clear: only a relay on this machine may use it.
      {"relay https port", [](Settings& s) { s.sync.relay.url = "https://relay.example:8443"; }, ""},
      {"relay http 127.0.0.1", [](Settings& s) { s.sync.relay.url = "http://127.0.0.1:8080"; }, ""},
      {"relay http 127/8", [](Settings& s) { s.sync.relay.url = "http://127.3.2.1"; }, ""},
      {"relay http ::1", [](Settings& s) { s.sync.relay.url = "http://[::1]:8080"; }, ""},
      {"relay http localhost", [](Settings& s) { s.sync.relay.url = "HTTP://LocalHost:8080/r"; }, ""},
      {"relay http public host", [](Settings& s) { s.sync.relay.url = "http://relay.example"; },
       kRelayClear},
      {"relay http public IP", [](Settings& s) { s.sync.relay.url = "http://8.8.8.8:80"; }, kRelayClear},
      {"relay http private IP", [](Settings& s) { s.sync.relay.url = "http://192.168.1.5"; },
       kRelayClear},
      {"relay http 0.0.0.0", [](Settings& s) { s.sync.relay.url = "http://0.0.0.0:8080"; }, kRelayClear},
      {"relay http localhost lookalike",
       [](Settings& s) { s.sync.relay.url = "http://localhost.relay.example"; }, kRelayClear},
      {"relay http 127 name", [](Settings& s) { s.sync.relay.url = "http://127.0.0.1.nip.io"; },
       kRelayClear},
      {"relay ws", [](Settings& s) { s.sync.relay.url = "ws://127.0.0.1"; }, kRelayURL},
      {"relay no scheme", [](Settings& s) { s.sync.relay.url = "relay.example"; }, kRelayURL},

      {"relay max 100MiB", [](Settings& s) { s.sync.relay.max_bytes = 104857600; }, ""},
      {"relay max 100MiB+1", [](Settings& s) { s.sync.relay.max_bytes = 104857601; }, kRelayMax},
      {"relay max -1", [](Settings& s) { s.sync.relay.max_bytes = -1; }, kRelayMax},

      {"key 512", [](Settings& s) { s.sync.relay.access_key = std::string(512, 'k'); }, ""},
      {"key 513", [](Settings& s) { s.sync.relay.access_key = std::string(513, 'k'); }, kKey},
      {"key line feed", [](Settings& s) { s.sync.relay.access_key = "k\n"; }, kKey},
      {"key NUL", [](Settings& s) { s.sync.relay.access_key = std::string("k\0", 2); }, kKey},

      {"auto file 4GiB",
       [](Settings& s) { s.backend_policies["a.b"].auto_file_max_bytes = 4294967296; }, ""},
      {"auto file 4GiB+1",
       [](Settings& s) { s.backend_policies["a.b"].auto_file_max_bytes = 4294967297; }, kAuto},
      {"auto file -1", [](Settings& s) { s.backend_policies["a.b"].auto_file_max_bytes = -1; },
       kAuto},

      {"file 0", [](Settings& s) { s.limits.max_file_bytes = 0; }, ""},
      {"file 4GiB", [](Settings& s) { s.limits.max_file_bytes = 4294967296; }, ""},
      {"file 4GiB+1", [](Settings& s) { s.limits.max_file_bytes = 4294967297; }, kFile},
      {"file -1", [](Settings& s) { s.limits.max_file_bytes = -1; }, kFile},

      {"total 0", [](Settings& s) { s.limits.max_total_bytes = 0; }, kTotal},
      {"total 1", [](Settings& s) { s.limits.max_total_bytes = 1; }, ""},
      {"total 4GiB", [](Settings& s) { s.limits.max_total_bytes = 4294967296; }, ""},
      {"total 4GiB+1", [](Settings& s) { s.limits.max_total_bytes = 4294967297; }, kTotal},
      {"total -1", [](Settings& s) { s.limits.max_total_bytes = -1; }, kTotal},

      // The first fault in check order wins.
      {"history before total",
       [](Settings& s) {
         // A total of 0 is a fault of its own and would give kTotal. Getting kHistory shows that
         // history is checked before the limits, whatever order the fields were set in.
         s.limits.max_total_bytes = 0;
         s.history.retention_days = -1;
       },
       kHistory},
      {"storage before name",
       [](Settings& s) {
         // 100 bytes exceed the 64 allowed, and a storage limit of 1 lies between the permitted 0
         // and 1 GiB. Either would fail alone; the storage fault must be the one reported.
         s.device_name = std::string(100, 'x');
         s.storage.max_bytes = 1;
       },
       kStorage},
      {"access key before policies",
       [](Settings& s) {
         // Alone this would give kAuto; the carriage return in the key must be reported first.
         s.backend_policies["a.b"].auto_file_max_bytes = -1;
         s.sync.relay.access_key = "\r";
       },
       kKey},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure below; without it the shared checks in the loop would not
    // tell which row failed.
    SCOPED_TRACE(c.name);
    // A new default document for each case keeps one edit from leaking into the next.
    Settings s = DefaultSettings();
    c.edit(s);
    // Copied after the edit and before the check. The comparison covers every field, the access
    // key included, so a Validate that trimmed a name or dropped repeated tags in place would be
    // caught.
    const Settings before = s;
    Status st = s.Validate();
    EXPECT_EQ(s, before) << "validation must not change the document";
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      // An ASSERT because the lines below read the error, which exists just for a failed status.
      // It leaves the whole test, so the cases after a wrongly accepted one do not run.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().code(), kInvalidArgument);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(SettingsTest, AccessKeyNeverWritten) {
  Settings s = DefaultSettings();
  s.sync.relay.enabled = true;
  s.sync.relay.url = "https://relay.example";
  // An unusual value, so that finding "sekrit" anywhere in the output can only mean that the key
  // leaked.
  s.sync.relay.access_key = "sekrit-relay-key";
  s.sync.relay.max_bytes = 1024;
  std::string text = SettingsToJson(s).dump();
  EXPECT_EQ(text.find("sekrit"), std::string::npos);
  // This search would also match inside "has_access_key". It holds because the flag is false in
  // `s`, and a false flag is left out; Redacted sets it below.
  EXPECT_EQ(text.find("access_key"), std::string::npos);
  // The closing brace is part of the searched text, so "max_bytes" must be the last relay member
  // and nothing about the key may follow it.
  EXPECT_NE(text.find(R"("relay":{"enabled":true,"url":"https://relay.example","max_bytes":1024})"),
            std::string::npos)
      << text;

  Settings out = s.Redacted();
  EXPECT_TRUE(out.sync.relay.access_key.empty());
  // The key is gone but the flag records that there was one, which is how a reader of the copy can
  // tell a configured key from none.
  EXPECT_TRUE(out.sync.relay.has_access_key);
  EXPECT_NE(SettingsToJson(out).dump().find(R"("has_access_key":true)"), std::string::npos);
  // The default document has no key, so redacting it must not raise the flag.
  EXPECT_FALSE(DefaultSettings().Redacted().sync.relay.has_access_key);

  // A document that carries a key member does not set the key.
  Json doc = SettingsToJson(DefaultSettings());
  doc["sync"]["relay"]["access_key"] = "injected";
  auto read = SettingsFromJson(doc);
  // The extra member is ignored like an unknown one: the document must still be read, and just the
  // key stays empty.
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->sync.relay.access_key.empty());
}

TEST(SettingsTest, JsonReading) {
  // Missing members keep the zero value; values out of bounds are read as
  // they are and left to Validate.
  auto partial = SettingsFromJson(Json::parse(
      R"({"history":{"retention_days":-1,"excluded_tags":["b","a"]},"future_key":1,
          "backend_policies":{"peer.session":{"text":true,"auto_file_max_bytes":5}}})"));
  ASSERT_TRUE(partial.has_value()) << partial.error().Text();
  // -1 is below the permitted range of 0 to 36500, yet it is read unchanged; a caller that skips
  // Validate would work with it.
  EXPECT_EQ(partial->history.retention_days, -1);
  // Order is kept as given. Sorting and dropping repeats happen in NormalizeTags, not while
  // reading.
  EXPECT_EQ(partial->history.excluded_tags, (std::vector<std::string>{"b", "a"}));
  // The default document has sync enabled, so false here proves that a missing member takes the
  // zero value and not the default.
  EXPECT_FALSE(partial->sync.enabled);
  EXPECT_EQ(partial->backend_policies.at("peer.session"),
            (BackendSyncPolicy{.text = true, .auto_file_max_bytes = 5}));

  // All entries are well-formed JSON with one value of the wrong kind. 1.5 must not be cut to 1,
  // and 9223372036854775808 is 2^63, one more than int64_t can hold, so it must be refused rather
  // than wrap to a negative number.
  const char* bad[] = {
      R"([])",
      R"({"storage":{"max_bytes":"1"}})",
      R"({"storage":{"max_bytes":1.5}})",
      R"({"storage":{"max_bytes":9223372036854775808}})",
      R"({"storage":7})",
      R"({"history":{"excluded_tags":["a",1]}})",
      R"({"sync":{"relay":{"url":5}}})",
      R"({"sync":{"lan_direct":{"enabled":"yes"}}})",
      R"({"device_name":false})",
      R"({"backend_policies":{"a.b":[]}})",
  };
  // Json::parse throws on malformed text, so a new entry must be valid JSON; otherwise the parser
  // fails before SettingsFromJson is reached.
  for (const char* doc : bad) EXPECT_FALSE(SettingsFromJson(Json::parse(doc)).has_value()) << doc;

  auto typed = SettingsFromJson(Json::parse(R"({"sync":{"relay":{"max_bytes":"x"}}})"));
  ASSERT_FALSE(typed.has_value());
  // The message names the full dotted path, so the nested readers have to pass their parent's path
  // down.
  EXPECT_EQ(typed.error().Text(), R"(json: field "sync.relay.max_bytes" must be a 64-bit integer)");
}

TEST(SettingsTest, SettingsStateJson) {
  // 2^64-1 is the largest revision. Written as a JSON number it would lose digits in readers that
  // use doubles, which are exact just up to 2^53; the string keeps them all.
  SettingsState st{.revision = 18446744073709551615u, .value = DefaultSettings()};
  Json j = SettingsStateToJson(st);
  EXPECT_EQ(j["revision"], "18446744073709551615");
  auto back = SettingsStateFromJson(j);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, st);

  // Just the plain decimal form is accepted: no sign, blank, leading zero or trailing text.
  // 18446744073709551616 is 2^64, one past the largest value, and must be refused rather than wrap
  // to 0.
  for (const char* rev : {"", "01", "-1", "+1", " 1", "18446744073709551616", "1x"}) {
    // An empty object is a readable settings value, since missing members stay zero, so the
    // refusal can come from the revision alone.
    Json doc{{"revision", rev}, {"value", Json::object()}};
    EXPECT_FALSE(SettingsStateFromJson(doc).has_value()) << rev;
  }
  // The members inside the settings may be missing, but "value" itself may not.
  EXPECT_FALSE(SettingsStateFromJson(Json{{"revision", "1"}}).has_value());
}

TEST(TagsTest, NormalizeSortsAndDropsRepeats) {
  auto tags = NormalizeTags({"work", "Work", "favorite", "work", "é"});
  ASSERT_TRUE(tags.has_value());
  // The order is by bytes and case matters: "W" (0x57) comes before "f" (0x66) and "w" (0x77), and
  // "é" starts with 0xC3 and comes last. "Work" and "work" are two tags.
  EXPECT_EQ(*tags, (std::vector<std::string>{"Work", "favorite", "work", "é"}));
  // 1001 given but only 1000 distinct is fine.
  std::vector<std::string> many = Distinct(1000);
  many.push_back("t0");
  EXPECT_TRUE(NormalizeTags(many).has_value());
}

}  // namespace
}  // namespace kivo::engine

namespace kivo::engine {
namespace {

TEST(SettingsTest, NormalizeForStorage) {
  Settings s = DefaultSettings();
  s.storage.max_bytes = 0;
  s.device_name = "  my laptop\u3000";
  s.rendezvous_url = "https://pair.example//";
  s.history.excluded_tags = {"work", "favorite", "work"};
  auto n = NormalizeSettings(s);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(n->storage.max_bytes, 4294967296);
  // White space is removed at both ends, the ideographic space U+3000 included, while the blank
  // inside the name stays.
  EXPECT_EQ(n->device_name, "my laptop");
  EXPECT_EQ(n->rendezvous_url, "https://pair.example");
  EXPECT_EQ(n->history.excluded_tags, (std::vector<std::string>{"favorite", "work"}));

  // NormalizeSettings takes its argument by value, so `s` still holds the edits above. Validate is
  // not called here; the refusal of the empty tag comes from the tag normalisation itself.
  s.history.excluded_tags = {""};
  EXPECT_FALSE(NormalizeSettings(s).has_value());
}

}  // namespace
}  // namespace kivo::engine

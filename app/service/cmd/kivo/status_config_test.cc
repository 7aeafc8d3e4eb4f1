// kivo status (stopped and running forms, the peer table, waiting
// requests) and kivo config (view, set, apply, path) against a fake
// service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

#include "app/service/cmd/kivo/data_cmd.h"
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/fake_service_test.h"
#include "app/service/cmd/kivo/peers.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localconfig/config.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/parse.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::cli {
namespace {

using nlohmann::json;
using testing::FakeStand;

// Builds a PeerStatus from JSON written in a test. It checks with EXPECT, not ASSERT, since ASSERT
// needs a function that returns void; after a failed decode the caller therefore goes on with
// whatever p holds and fails its own comparison too.
api::PeerStatus Peer(json j) {
  api::PeerStatus p;
  EXPECT_TRUE(api::DecodeValue(j, p).has_value());
  return p;
}

// The first case joins two bindings: the path comes from the second and 35ms from the first, so
// "unknown" and a latency of 0 count as not known. A pending binding does not make a peer online
// by itself, but a top-level connected does. For an external peer the enabled flag decides, and
// connected without it still reads "disabled".
TEST(PeerTable, StateSummaries) {
  struct Case {
    const char* peer;
    const char* want;
  } cases[] = {
      {R"({"bindings":[{"state":"authorized","connection":"connected","connection_path":"unknown","latency_ms":35},
                      {"state":"authorized","connection":"connected","connection_path":"direct","latency_ms":0}]})",
       "online (direct, 35ms)"},
      {R"({"bindings":[{"state":"pending","connection":"connected","connection_path":"direct"}]})", "offline"},
      {R"({"connected":true,"bindings":[{"state":"pending","connection":"connected"}]})", "online"},
      {R"({"bindings":[{"state":"authorized","connection":"connected","connection_path":"derp"}]})", "online (relay)"},
      {R"({"bindings":[{"state":"authorized","connection":"connected","latency_ms":40}]})", "online (40ms)"},
      {R"({"bindings":[{"state":"authorized","connection":"connected","connection_path":"peer_relay"}]})",
       "online (peer-relay)"},
      {R"({"bindings":[{"state":"authorized","connection":"connecting"}]})", "reconnecting"},
      {R"({"kind":"external","enabled":true})", "enabled"},
      {R"({"kind":"external","connected":true})", "disabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerStateSummary(Peer(json::parse(c.peer))), c.want) << c.peer;
}

// A copy whose automatic send held a file back for the size cap is named
// in the status with the command that sends it anyway; it used to be kept
// without a word.
TEST(StatusNotes, ACopyHeldBackForTheSizeCapIsNamed) {
  // The expected command is built with KivoCommandPrefix() rather than a fixed "kivo", because
  // hints carry the selected profile, as in `kivo -p work`.
  const std::string prefix = KivoCommandPrefix();
  struct Case {
    const char* page;
    std::string want;
  } cases[] = {
      {R"({"items":[{"id":"h1","backends":[{"backend_id":"builtin.nettrell","state":"not_requested",
                                             "disposition":"auto_file_too_large"}]}]})",
       "\nnot sent  the latest copy (h1) holds a file over the automatic size limit; send it with `" + prefix +
           " send --resend h1`\n"},
      {R"({"items":[{"id":"h2","backends":[{"backend_id":"builtin.nettrell","state":"sent","disposition":"queued"}]}]})",
       ""},
      {R"({"items":[]})", ""},
      {R"({"items":[{"id":"h3"}]})", ""},
      {R"([])", ""},
  };
  // Items without backends, and a page that is an array instead of an object, must give empty
  // text. An exception from the JSON library would fail the test here.
  for (const auto& c : cases) EXPECT_EQ(HeldBackText(json::parse(c.page), false), c.want) << c.page;
}

// LastSeenText takes the last-seen time in seconds but the current time in milliseconds. Here
// 1'700'000'000'000 ms is 1'700'000'000 s, so 3605 s earlier reads "1h0m5s ago", with the zero
// minutes kept. A time of 0 means never seen, and a time ahead of now gives a negative age.
TEST(PeerTable, RowsLabelsAndLastSeen) {
  const int64_t now = 1'700'000'000'000;
  EXPECT_EQ(LastSeenText(0, now), "never");
  EXPECT_EQ(LastSeenText(1'700'000'000 - 3605, now), "1h0m5s ago");
  EXPECT_EQ(LastSeenText(1'700'000'000 - 125, now), "2m5s ago");
  EXPECT_EQ(LastSeenText(1'700'000'000, now), "0s ago");
  EXPECT_EQ(LastSeenText(1'700'000'000 + 45, now), "-45s ago");
  EXPECT_EQ(PeersText({}, now, false),
            "no paired devices (run `kivo device add <address>` with the other device's `kivo device addr`)\n");
  auto text = PeersText({Peer(json::parse(R"({"id":"A","name":"pho\u001bne","device_info":{"kind":"phone","os":"ios"},
                                               "last_seen":1699999940})")),
                         Peer(json::parse(R"({"id":"CH","name":"chan","kind":"external","enabled":true})")),
                         Peer(json::parse(R"({"id":"B","name":"box"})"))},
                        now, true);
  // The bytes EF BF BD are the UTF-8 replacement character, which stands in for the escape byte
  // and takes one column: the name is 6 columns wide, so names are padded to 8. The \xBD escape
  // ends at "n"; a letter from a to f there would be read as part of it.
  EXPECT_EQ(text,
            "ID  NAME    STATE    DEVICE             LAST SEEN\n"
            "A   pho\xEF\xBF\xBDne  offline  Phone · iOS        1m0s ago\n"
            "CH  chan    enabled  -                  never\n"
            "B   box     offline  Unknown · Unknown  never\n");
}

TEST(PeerTable, PendingRequestsNameTheProfileInTheirHints) {
  api::PendingPeer a, b, c;
  // Both by_code and via are set on this request, and the row must say "used the pairing code", so
  // by_code wins over the introducer.
  a.id = "P1", a.name = "ann", a.by_code = true, a.via = "X", a.fingerprint = "f1";
  b.id = "P2", b.name = "bob", b.via = "laptop", b.fingerprint = "f2";
  c.id = "P3", c.name = "cy", c.fingerprint = "f3";
  EXPECT_EQ(PendingText({}, false), "");
  // The profile is state of the whole process. The text is taken and the profile set back before
  // the comparison below, so later tests do not get `-p work` in their hints.
  ASSERT_TRUE(localpaths::SetProfile("work").has_value());
  std::string text = PendingText({a, b, c}, false);
  (void)localpaths::SetProfile("");
  EXPECT_EQ(text,
            "\nWaiting for your approval:\n"
            "ID  NAME  FROM                   FINGERPRINT\n"
            "P1  ann   used the pairing code  f1\n"
            "P2  bob   introduced by laptop   f2\n"
            "P3  cy    connected directly     f3\n"
            "Compare the fingerprints on both devices. Approve here with `kivo -p work device approve <id> '<verified "
            "fingerprint>'`.\n"
            "Dismiss a request with `kivo -p work device reject <id>`.\n");
}

// The origin of a request as the listing words it. A service that does
// not say how the ticket was held (an older one) meant the pairing code.
TEST(PeerTable, PendingOriginSaysHowTheRequestCame) {
  // The fields are tried in order: by_code first, then pair_method to tell a ticket from a code,
  // and via only when by_code is false. The third case shows a ticket winning over "laptop".
  struct Case {
    bool by_code;
    const char* pair_method;
    const char* via;
    const char* want;
  };
  const Case cases[] = {
      {true, "code", "", "used the pairing code"},
      {true, "ticket", "", "used a pairing ticket"},
      {true, "ticket", "laptop", "used a pairing ticket"},
      {true, "", "", "used the pairing code"},
      {false, "", "laptop", "introduced by laptop"},
      {false, "", "", "connected directly"},
  };
  for (const Case& c : cases) {
    api::PendingPeer p;
    p.id = "P1", p.name = "ann", p.by_code = c.by_code, p.pair_method = c.pair_method, p.via = c.via;
    p.fingerprint = "f1";
    const std::string text = PendingText({p}, false);
    // Searching from the newline before the row to the one after it pins the whole row. "ann" is
    // padded to the 4 columns of NAME plus 2, and each origin is longer than the heading FROM, so
    // exactly two spaces come before "f1".
    EXPECT_NE(text.find("\nP1  ann   " + std::string(c.want) + "  f1\n"), std::string::npos) << text;
  }
}

// Ties the status command to a temporary state directory and the fake service's socket. Googletest
// makes a new fixture for each test, so changes to stand_ do not carry over, while the environment
// variables do and are cleared in TearDown.
class StatusCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KIVO_HOME", dir_.path().c_str(), 1);
    setenv("KIVO_SOCK", stand_.server.path().c_str(), 1);
    (void)localpaths::SetProfile("");
    // Read after KIVO_HOME is set, so that it names the temporary directory. The fake must report
    // this same directory, or status refuses it as the service of a different state directory.
    canonical_ = *localpaths::CanonicalDir();
    stand_.fake.instance["directory"] = canonical_;
    // 125'000 ms is 125 s, which the running form prints as "up 2m5s".
    stand_.fake.instance["started_at_ms"] = NowUnixMs() - 125'000;
  }
  void TearDown() override {
    // The environment outlives the fixture; left set, these would point later tests at a directory
    // and a socket that belong to a finished test.
    unsetenv("KIVO_HOME");
    unsetenv("KIVO_SOCK");
  }
  fsutil::testing::TestDir dir_;
  FakeStand stand_;
  std::string canonical_;
};

TEST_F(StatusCmd, StoppedServiceIsNotAFailure) {
  // Nothing listens at this path, so the command finds no service. The exit code is still 0, and
  // the advice goes to stderr so that stdout holds the report alone.
  setenv("KIVO_SOCK", (dir_.path() + "/none.sock").c_str(), 1);
  auto r = stand_.Run("status", {});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "profile   custom (" + canonical_ + ")\ndaemon    stopped\n");
  EXPECT_EQ(r.err, "run `kivo daemon start` for continuous background sync\n");
  auto j = stand_.Run("status", {"--json"});
  // The output can be compared as text because nlohmann::json keeps object keys sorted: daemon,
  // directory, profile. The JSON form also leaves out the advice on stderr.
  json want{{"daemon", {{"running", false}}}, {"directory", canonical_}, {"profile", "custom"}};
  EXPECT_EQ(j.out, want.dump() + "\n");
  EXPECT_EQ(j.err, "");
}

TEST_F(StatusCmd, RunningFormWithPeers) {
  // This peer has no bindings, so its "online" comes from the top-level connected flag, with no
  // path or latency in brackets. With no device_info both halves of the device column read
  // "Unknown".
  stand_.fake.status["peers"] = json::parse(R"([{"id":"A","name":"laptop","connected":true}])");
  auto r = stand_.Run("status", {});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "profile   custom (" + canonical_ +
                       ")\n"
                       "daemon    running (standalone, pid 4242, up 2m5s)\n"
                       "device    desk (DEV1)\n"
                       "clipboard available (observe + apply)\n"
                       "\n"
                       "ID  NAME    STATE   DEVICE             LAST SEEN\n"
                       "A   laptop  online  Unknown · Unknown  never\n");
  // Passing true as the third argument selects the JSON output without the word --json in the
  // arguments.
  auto j = json::parse(stand_.Run("status", {}, true).out);
  EXPECT_EQ(j["daemon"]["running"], true);
  EXPECT_EQ(j["daemon"]["pid"], 4242);
  EXPECT_EQ(j["clipboard"]["summary"], "available (observe + apply)");
  EXPECT_EQ(j["peers"][0]["name"], "laptop");
  EXPECT_EQ(j["id"], "DEV1");
}

TEST_F(StatusCmd, CapabilitiesAreOptional) {
  // The hook sees each request first: a reply takes the place of the fake's own answer, and
  // nullopt lets the request through. Only the capabilities request fails here, and status must
  // drop the clipboard part in both forms and still succeed.
  stand_.fake.before = [](const auto&, const testing::Target& t) -> std::optional<api::testing::Reply> {
    if (t.path == "/v1/capabilities") return testing::Refuse(500, "boom", "internal");
    return std::nullopt;
  };
  auto r = stand_.Run("status", {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find("clipboard"), std::string::npos);
  EXPECT_FALSE(json::parse(stand_.Run("status", {"--json"}).out).contains("clipboard"));
}

TEST_F(StatusCmd, RefusesAnotherProfilesServiceAndExtraWords) {
  stand_.fake.instance["directory"] = "/elsewhere";
  auto r = stand_.Run("status", {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: socket belongs to a different state directory\n");
  // The fake still reports the wrong directory, yet the usage error appears, so the arguments are
  // checked before the directory is compared. Wrong usage exits with 2, a failed command with 1.
  auto extra = stand_.Run("status", {"now"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "error: usage: kivo status [--json]\n");
  // When the service cannot describe itself there is no directory to compare, so the error names
  // the failed inspection and carries the service's own message.
  stand_.fake.before = [](const auto&, const testing::Target& t) -> std::optional<api::testing::Reply> {
    if (t.path == "/v1/service") return testing::Refuse(500, "broken", "internal");
    return std::nullopt;
  };
  EXPECT_EQ(stand_.Run("status", {}).err, "error: inspect existing kivod: broken\n");
}

// The service as it starts, before the desktop program turns its
// clipboard on.
const char* kClipboardOff = R"({"host":{"observe":"unavailable","apply":"unavailable"},
                                "effective":{"observe":"unavailable","apply":"unavailable"}})";

// With a display in the session, a service whose clipboard is off gets a
// note naming the desktop program; the report itself stays as it was, and
// without a display there is no note.
TEST_F(StatusCmd, ClipboardOffWithADisplayNamesTheDesktopProgram) {
  stand_.fake.capabilities = json::parse(kClipboardOff);
  const std::string report = "profile   custom (" + canonical_ +
                             ")\n"
                             "daemon    running (standalone, pid 4242, up 2m5s)\n"
                             "device    desk (DEV1)\n"
                             "clipboard unavailable (headless)\n"
                             "\n"
                             "no paired devices (run `kivo device add <address>` with the other device's `kivo "
                             "device addr`)\n";
  // Each round sets one display variable and clears the other, which shows that either X11 or
  // Wayland alone is enough for the note.
  for (auto [x11, wayland] : {std::pair<const char*, const char*>{":0", nullptr}, {nullptr, "wayland-0"}}) {
    testing::ScopedEnv x("DISPLAY", x11 ? std::optional<std::string>(x11) : std::nullopt);
    testing::ScopedEnv w("WAYLAND_DISPLAY", wayland ? std::optional<std::string>(wayland) : std::nullopt);
    auto r = stand_.Run("status", {});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, report);
    // The note goes to stderr, so stdout can be compared with the same report in all three
    // situations. The JSON form gives no note.
    EXPECT_EQ(r.err,
              "the service's clipboard is off; run `kivo-desktop --background` to turn it on for this display\n");
    auto j = stand_.Run("status", {"--json"});
    EXPECT_EQ(j.err, "");
    EXPECT_EQ(json::parse(j.out)["clipboard"]["summary"], "unavailable (headless)");
  }
  testing::ScopedEnv x("DISPLAY", std::nullopt), w("WAYLAND_DISPLAY", std::nullopt);
  auto headless = stand_.Run("status", {});
  EXPECT_EQ(headless.out, report);
  EXPECT_EQ(headless.err, "");
}

// --- doctor ---

class DoctorCmd : public StatusCmd {
 protected:
  // Runs doctor in this process and collects its exit code and output. Report is called while the
  // capture is active, so the error text lands in c.err. Googletest allows one capture per stream
  // at a time, so this must not be called inside another capture.
  testing::Captured Doctor(const std::vector<std::string>& args) {
    testing::Captured c;
    // Flushing before the capture keeps text already buffered out of the result; the second flush
    // pushes out what the command wrote before the capture is read.
    std::fflush(stdout);
    std::fflush(stderr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto st = RunDoctor(runtime::Context::Background(), args, false);
    c.code = st ? 0 : Report(args, st.error());
    std::fflush(stdout);
    std::fflush(stderr);
    c.out = ::testing::internal::GetCapturedStdout();
    c.err = ::testing::internal::GetCapturedStderr();
    return c;
  }
  // Returns a copy of the first check with this name, or JSON null, so that an absent check shows
  // up as a failed comparison. The report must have a "checks" entry, since operator[] on a const
  // json does not add one.
  static json Check(const json& report, const std::string& name) {
    for (const auto& c : report["checks"]) {
      if (c["name"] == name) return c;
    }
    return nullptr;
  }
};

// The clipboard check warns, with the way to turn the clipboard on, when
// the session has a display but the service's clipboard is off; without a
// display that service is as it should be.
TEST_F(DoctorCmd, ClipboardOffWarnsOnlyWithADisplay) {
  stand_.fake.capabilities = json::parse(kClipboardOff);
  const std::string hint =
      "the service's clipboard is off; run `kivo-desktop --background` to turn it on for this display";
  {
    testing::ScopedEnv x("DISPLAY", ":0"), w("WAYLAND_DISPLAY", std::nullopt);
    auto r = Doctor({});
    // The searched text runs on into the peers line, so it also proves that the hint sits directly
    // under its own check and that the warning does not spread to the next one.
    EXPECT_NE(r.out.find("  [WARN]  clipboard       unavailable (headless)\n"
                         "                       -> " + hint + "\n"
                         "  [OK]    peers           device desk (DEV1); 0 paired (0 online), 0 pending\n"),
              std::string::npos)
        << r.out;
    auto j = json::parse(Doctor({"--json"}).out);
    EXPECT_EQ(Check(j, "clipboard"),
              (json{{"name", "clipboard"}, {"status", "warn"}, {"detail", "unavailable (headless)"}, {"hint", hint}}));
  }
  testing::ScopedEnv x("DISPLAY", std::nullopt), w("WAYLAND_DISPLAY", std::nullopt);
  auto r = Doctor({});
  EXPECT_NE(r.out.find("  [OK]    clipboard       unavailable (headless)\n"
                       "  [OK]    peers           device desk (DEV1)"),
            std::string::npos)
      << r.out;
  auto j = json::parse(Doctor({"--json"}).out);
  // Comparing the whole object also proves that an "ok" check carries no "hint" key.
  EXPECT_EQ(Check(j, "clipboard"), (json{{"name", "clipboard"}, {"status", "ok"}, {"detail", "unavailable (headless)"}}));

  // A clipboard that is on is fine with or without a display.
  stand_.fake.capabilities = json::parse(R"({"effective":{"observe":"available","apply":"available"}})");
  // This guard sits on top of x, which still holds DISPLAY unset. Destructors run in reverse
  // order, so this one is undone first and x then restores the original value.
  testing::ScopedEnv shown("DISPLAY", ":0");
  EXPECT_EQ(Check(json::parse(Doctor({"--json"}).out), "clipboard"),
            (json{{"name", "clipboard"}, {"status", "ok"}, {"detail", "available (observe + apply)"}}));
}

// --- config ---

class ConfigCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    localconfig::Config c = localconfig::Default();
    c.device_name = "desk";
    state_ = {{"scope", "profile"},
              {"revision", "abc"},
              {"path", "/p/config.toml"},
              {"config", localconfig::ToJson(c)},
              {"restart_required", json::array()}};
    // The hook captures this, not a copy of state_, so a test can change state_ after SetUp and
    // the next GET serves it.
    stand_.fake.before = [this](const auto& r, const testing::Target& t) -> std::optional<api::testing::Reply> {
      if (t.path != "/v1/config") return std::nullopt;
      if (r.method == "GET") return testing::JsonR(200, state_);
      // Any method other than GET is taken as a write. Its body is kept for the test, and the
      // reply carries revision "def", but state_ stays as it is, so a later read gives "abc"
      // again.
      put_body_ = json::parse(r.body);
      json next = state_;
      next["revision"] = "def";
      return testing::JsonR(200, next);
    };
  }
  FakeStand stand_;
  json state_;
  json put_body_;
};

TEST_F(ConfigCmd, ViewWritesTheCommentBlockThenTheSettings) {
  state_["error"] = "bad value";
  // A braced list of plain strings becomes a JSON array, here ["old key"].
  state_["deprecation_warnings"] = {"old key"};
  state_["restart_required"] = {"a.b", "c"};
  auto r = stand_.Run("config", {});
  ASSERT_EQ(r.code, 0) << r.err;
  // Matching from the start of the output fixes the order: file, error, deprecated keys, then the
  // restart line with its keys joined by commas. Unlike apply_error, an "error" in the state still
  // prints the settings and exits with 0.
  EXPECT_TRUE(r.out.starts_with("# file: /p/config.toml  (edit and save; it applies at once)\n"
                                "# ERROR, last edit not applied (the settings below are the previous ones):\n"
                                "#   bad value\n"
                                "# deprecated: old key\n"
                                "# run `kivo daemon restart` to apply: a.b, c\n"))
      << r.out;
  EXPECT_NE(r.out.find("device_name = 'desk'"), std::string::npos) << r.out;
  auto j = stand_.Run("config", {"--json"});
  EXPECT_EQ(json::parse(j.out)["revision"], "abc");
}

TEST_F(ConfigCmd, ApplyErrorFailsTheTextFormOnly) {
  state_["apply_error"] = "could not apply";
  auto r = stand_.Run("config", {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: could not apply\n");
  // The JSON form succeeds in the same state.
  EXPECT_EQ(stand_.Run("config", {}, true).code, 0);
}

TEST_F(ConfigCmd, SetSendsTheReadRevisionAndANewFile) {
  // The inner single quotes are part of the argument and make it a TOML string. A bare Box is not
  // a TOML value and fails with 1, not the usage code 2. The write must carry revision "abc" from
  // the read before it.
  auto r = stand_.Run("config", {"set", "device_name", "'Box'"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(put_body_["revision"], "abc");
  EXPECT_NE(put_body_["toml"].get<std::string>().find("device_name = 'Box'"), std::string::npos);
  auto unquoted = stand_.Run("config", {"set", "device_name", "Box"});
  EXPECT_EQ(unquoted.code, 1);
  EXPECT_EQ(unquoted.err, "error: value must use TOML syntax; quote strings\n");
  // device_name holds a string, so no key can lie below it.
  auto below = stand_.Run("config", {"set", "device_name.x", "1"});
  EXPECT_EQ(below.err, "error: unknown configuration key\n");
}

TEST_F(ConfigCmd, UsageErrorsMakeNoRequest) {
  for (auto args : std::vector<std::vector<std::string>>{{"--json", "set", "a", "b"}, {"set", "a"}, {"apply"}, {"x"}}) {
    auto r = stand_.Run("config", args);
    EXPECT_EQ(r.code, 2);
    // The list that starts with --json is checked for its exit code alone. Each list needs at
    // least one word, because args[0] is read here.
    if (args[0] != "--json") {
      EXPECT_EQ(r.err, "error: usage: kivo config [--json|set <key> <TOML-value>|apply <file>] | kivo config path\n");
    }
  }
  // An empty request log proves that the arguments are refused before the service is contacted.
  EXPECT_TRUE(stand_.server.Requests().empty());
  EXPECT_EQ(stand_.Run("config path", {"x"}).err, "error: usage: kivo config path\n");
}

TEST_F(ConfigCmd, ApplySendsTheFileAsItIs) {
  fsutil::testing::TestDir dir;
  // The unnamed stream is destroyed at the end of this statement, which closes the file, so its
  // content is on disk before the command reads it.
  std::ofstream(dir.path() + "/new.toml") << "device_name = \"x\"\n# note\n";
  auto r = stand_.Run("config", {"apply", dir.path() + "/new.toml"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The double quotes and the comment line must arrive unchanged; view, by contrast, writes the
  // settings out anew with single quotes.
  EXPECT_EQ(put_body_["toml"], "device_name = \"x\"\n# note\n");
  auto missing = stand_.Run("config", {"apply", dir.path() + "/none.toml"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: open " + dir.path() + "/none.toml: No such file or directory\n");
}

}  // namespace
}  // namespace kivo::cli

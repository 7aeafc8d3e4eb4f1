// The data commands run as processes against the real kivod on a
// temporary, initialised profile.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/run_process_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::cli {
namespace {

using nlohmann::json;
using fsutil::testing::TestDir;

// The request and history ids of a result line "request_id=ID
// history_id=H phase=committed sync=no_targets send=none" (neither empty),
// or two empty ids for any other output.
std::pair<std::string, std::string> CommittedIDs(const std::string& out) {
  constexpr std::string_view kHead = "request_id=";
  constexpr std::string_view kTail = " phase=committed sync=no_targets send=none\n";
  if (!out.starts_with(kHead) || !out.ends_with(kTail)) return {};
  const std::string mid = out.substr(kHead.size(), out.size() - kHead.size() - kTail.size());
  constexpr std::string_view kSep = " history_id=";
  const auto sep = mid.find(kSep);
  if (sep == 0 || sep == std::string::npos || mid.find_first_of(" \n") != sep) return {};
  const std::string history = mid.substr(sep + kSep.size());
  if (history.empty() || history.find_first_of(" \n") != std::string::npos) return {};
  return {mid.substr(0, sep), history};
}

class RealService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(profile_);
    fsutil::testing::WriteFile(profile_ + "/cli-migration.json", R"({"status":"complete","outcome":"fresh"})");
  }
  void Start() {
    kivod_ = std::make_unique<kivod::testing::Kivod>(home_, std::vector<std::string>{});
    ASSERT_TRUE(kivod::testing::WaitForFile(profile_ + "/kivo.sock")) << kivod_->Stderr();
  }
  void TearDown() override {
    if (kivod_) {
      kivod_->Signal(SIGTERM);
      EXPECT_EQ(kivod_->Wait(), 0) << kivod_->Stderr();
    }
  }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", home_.path()},
            {"XDG_CONFIG_HOME", home_ / ".config"},
            {"XDG_DATA_HOME", home_ / ".local/share"},
            {"XDG_STATE_HOME", home_ / ".local/state"},
            {"KIVO_HOME", ""},
            {"KIVO_SOCK", ""},
            {"KIVO_PROFILE", ""},
            {"NO_COLOR", "1"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
  testing::ProcessResult Kivo(const std::vector<std::string>& args, const std::string& input = "") {
    return testing::RunProgram(KIVO_CLI_BINARY, args, Env(), input);
  }
  // The newest history entry's content, and the number of entries.
  std::string Newest() { return Kivo({"history", "show"}).out; }
  size_t Entries() { return json::parse(Kivo({"history", "list", "--json", "-n", "200"}).out).size(); }
  TestDir home_;
  std::string profile_ = home_ / (".config/" + localpaths::BaseDirName());
  std::unique_ptr<kivod::testing::Kivod> kivod_;
};

TEST_F(RealService, StatusWithoutAServiceStartsNone) {
  auto r = Kivo({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "profile   default (" + profile_ + ")\ndaemon    stopped\n");
  EXPECT_FALSE(kivod::testing::Exists(profile_ + "/kivo.sock"));
  auto j = json::parse(Kivo({"--json", "status"}).out);
  EXPECT_EQ(j["daemon"]["running"], false);
  EXPECT_EQ(Kivo({"status", "extra"}).code, 2);
}

TEST_F(RealService, StatusAndConfigOfARunningService) {
  Start();
  auto r = Kivo({"status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("daemon    running (standalone, pid " + std::to_string(kivod_->pid()) + ", up "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nno paired devices (run `kivo device add <address>`"), std::string::npos) << r.out;
  auto j = json::parse(Kivo({"status", "--json"}).out);
  EXPECT_EQ(j["daemon"]["mode"], "standalone");
  EXPECT_EQ(j["directory"], profile_);

  auto devices = Kivo({"device", "list"});
  EXPECT_EQ(devices.code, 0) << devices.err;
  EXPECT_EQ(devices.out,
            "no paired devices (run `kivo device add <address>` with the other device's `kivo device addr`)\n");
  EXPECT_EQ(json::parse(Kivo({"device", "list", "--json"}).out)["id"], j["id"]);

  auto view = Kivo({"config"});
  ASSERT_EQ(view.code, 0) << view.err;
  EXPECT_TRUE(view.out.starts_with("# file: " + profile_ + "/config.toml  (edit and save; it applies at once)\n"))
      << view.out;
  auto set = Kivo({"config", "set", "device_name", "'Proc Box'"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_NE(set.out.find("device_name = 'Proc Box'"), std::string::npos) << set.out;
  EXPECT_NE(fsutil::testing::ReadFile(profile_ + "/config.toml").find("Proc Box"), std::string::npos);
  auto bad = Kivo({"config", "set", "device_name", "Box"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "error: value must use TOML syntax; quote strings\n");
}

// A relay reached over plain http would get the access key and owner
// signatures in clear: the running service refuses such a relay off this
// machine and leaves the file as it was, but takes one on loopback.
TEST_F(RealService, ConfigSetRefusesAPlainHttpRelayOffThisMachine) {
  Start();
  const std::string before = fsutil::testing::ReadFile(profile_ + "/config.toml");
  for (const char* url : {"'http://relay.example'", "'http://192.168.1.5:8080'"}) {
    auto bad = Kivo({"config", "set", "sync.relay.url", url});
    EXPECT_EQ(bad.code, 1) << url;
    EXPECT_EQ(bad.err, "error: invalid_argument: sync.relay.url: must use https (http only for a loopback host)\n")
        << url;
  }
  EXPECT_EQ(fsutil::testing::ReadFile(profile_ + "/config.toml"), before);

  for (const char* url : {"'http://127.0.0.1:9'", "'https://relay.example'"}) {
    auto ok = Kivo({"config", "set", "sync.relay.url", url});
    EXPECT_EQ(ok.code, 0) << url << ": " << ok.err;
  }
  EXPECT_NE(fsutil::testing::ReadFile(profile_ + "/config.toml").find("https://relay.example"), std::string::npos);
}

// A flag error of a history sub-command writes the parser's message and
// the flag summary of its set, then the reported error; no service starts.
TEST_F(RealService, HistoryFlagErrorsPrintTheFlagSummary) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"history", "list", "--limit", "x"},
       2,
       "invalid value \"x\" for flag -limit: parse error\n"
       "Usage of history list:\n"
       "  -json\n    \tprint JSON\n"
       "  -limit int\n    \thow many entries (default 20)\n"
       "  -n int\n    \thow many entries (default 20)\n"
       "  -origin string\n    \torigins, comma separated\n"
       "  -tag string\n    \tonly entries with this tag\n"
       "  -type string\n    \ttext,image,files\n"
       "error: invalid value \"x\" for flag -limit: parse error\n"},
      {{"history", "rm", "--nope", "@1"},
       1,
       "flag provided but not defined: -nope\n"
       "Usage of history delete:\n"
       "  -y\tdo not ask\n"
       "  -yes\n    \tdo not ask\n"
       "error: flag provided but not defined: -nope\n"},
      {{"--json", "history", "show", "--part"},
       2,
       "flag needs an argument: -part\n"
       "Usage of history show:\n"
       "  -json\n    \tprint the entry's details (default true)\n"
       "  -part int\n    \tpart index (default -1)\n"},
  };
  for (const auto& c : cases) {
    auto r = Kivo(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  EXPECT_FALSE(kivod::testing::Exists(profile_ + "/kivo.sock"));
}

TEST_F(RealService, HistoryListOnAnEmptyProfile) {
  Start();
  auto probe = Kivo({"history", "list", "--json"});
  if (probe.code == 1 && json::parse(probe.err).value("reason", "") == "unsupported") {
    GTEST_SKIP() << "this kivod does not serve history yet: " << probe.err;
  }
  auto r = Kivo({"history", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no entries\n");
  EXPECT_EQ(Kivo({"history", "ls", "--json"}).out, "[]\n");
  auto show = Kivo({"history", "show"});
  EXPECT_EQ(show.code, 1);
  EXPECT_EQ(show.err, "error: @1: the history has only 0 entries\n");
}

// `kivo send --to all` with no paired device commits to the local history
// and reports the submission: the request id on standard error, the result
// line on standard output, exit 0.
TEST_F(RealService, SendToAllCommitsToTheLocalHistory) {
  Start();
  fsutil::testing::WriteFile(home_ / "f1", "one\n");
  fsutil::testing::WriteFile(home_ / "f2", "two\n");
  struct Case {
    std::vector<std::string> args;
    std::string input, stored;
  } cases[] = {
      {{}, "a\r\n", "a"},                // CR LF at the end goes
      {{}, "b\n\n", "b\n"},               // of two line feeds one stays
      {{"nothing"}, "", "nothing"},       // not path-like and absent: text
      {{"--text", home_ / "f1"}, "", home_ / "f1"},
      {{home_ / "f1", home_ / "f2"}, "", home_ / "f1" + " " + home_ / "f2"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"send", "--to", "all"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Kivo(args, c.input);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto [id, history_id] = CommittedIDs(r.out);
    ASSERT_FALSE(id.empty()) << r.out;
    EXPECT_EQ(r.err, "request_id=" + id + "\n");
    EXPECT_EQ(Newest(), c.stored);
    // The history id printed is the item the send made.
    EXPECT_EQ(history_id, json::parse(Kivo({"history", "list", "--json", "-n", "1"}).out).at(0)["id"]) << r.out;
  }

  // JSON mode: one line on standard output, the request id still on
  // standard error.
  auto j = Kivo({"--json", "send", "--to", "all"}, "json text\n");
  ASSERT_EQ(j.code, 0) << j.err;
  ASSERT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 1) << j.out;
  auto report = json::parse(j.out);
  EXPECT_EQ(report["send"]["outcome"], "none");
  EXPECT_EQ(report["submission"]["phase"], "committed");
  EXPECT_FALSE(report["submission"].value("item_id", "").empty()) << j.out;
  EXPECT_EQ(report["submission"]["history_id"], json::parse(Kivo({"history", "list", "--json", "-n", "1"}).out).at(0)["id"])
      << j.out;
  EXPECT_EQ(j.err, "request_id=" + report["submission"]["request_id"].get<std::string>() + "\n");
  EXPECT_EQ(Newest(), "json text");

  // A device the service does not know: nothing is submitted.
  const size_t before = Entries();
  auto unknown = Kivo({"send", "--to", "nobody", "hi"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_TRUE(unknown.err.ends_with("error: no paired device \"nobody\" (see `kivo device list`)\n")) << unknown.err;
  EXPECT_EQ(Entries(), before);
}

// Input and command-line mistakes of send and recv are refused before any
// request: no service is started for them.
TEST_F(RealService, SendAndRecvRefuseMistakesWithoutStartingTheService) {
  std::filesystem::create_directories(home_ / "dir");
  fsutil::testing::WriteFile(home_ / "dir/x", "x");
  fsutil::testing::WriteFile(home_ / "p.png", "not a png");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
  } cases[] = {
      {{"send", "--to", "all"}, "\n", 1, "error: empty input — nothing to send\n"},
      {{"send", "./nothing"}, "", 1, "error: path does not exist: ./nothing (use --text to send it as literal text)\n"},
      {{"send", home_ / "dir"}, "", 1, "error: directory send requires --to all or a paired device\n"},
      {{"send", "--to", "all,laptop", "x"}, "", 2, "error: --to all cannot be combined with specific devices\n"},
      {{"send", "--to", "all", "--to", "laptop", "x"}, "", 2,
       "error: --to all cannot be combined with specific devices\n"},
      {{"send", "--png", home_ / "p.png", "--text"}, "", 2,
       "error: use either --png, -f/--file, --text, or --resend\n"},
      {{"send", "--to", "all", "--connect-timeout", "-1", "x"}, "", 2,
       "error: invalid --connect-timeout \"-1\": must be >= 0\n"},
      {{"send", "--request-id", "k", "x"}, "", 2, "error: --request-id applies only with --to or --resend\n"},
      {{"recv", "--", "-w"}, "", 1, "error: expected a 6-digit code or a transfer link\n"},
      {{"recv", "kivo-pair:abc"}, "", 1, "error: this is a pairing ticket; use `kivo device add`\n"},
      {{"recv", "123456", "--copy"}, "", 1, "error: cannot copy because stderr is not connected to a terminal\n"},
      {{"recv", "show"}, "", 2, "error: usage: kivo recv show ID [PART]\n"},
      {{"recv", "show", "abc", "-1"}, "", 2, "error: invalid part\n"},
      {{"recv", "--wait", "--timeout", "0"}, "", 2, "error: invalid --timeout \"0\": must be > 0\n"},
  };
  for (const auto& c : cases) {
    auto r = Kivo(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(kivod::testing::Exists(profile_ + "/kivo.sock"));
}

TEST_F(RealService, RecvListsAndWaits) {
  Start();
  // Every list form, into a pipe: JSON even without --json.
  for (std::vector<std::string> args : {std::vector<std::string>{"recv"},
                                        {"recv", "--json"},
                                        {"recv", "list", "--json", "--json"},
                                        {"r", "list"}}) {
    auto r = Kivo(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n") << args.size();
  }
  // A wait whose limit passes is incomplete (exit 4); in JSON mode the
  // error object is the only thing on standard error.
  auto timed = Kivo({"recv", "--wait", "--timeout", "200ms"});
  EXPECT_EQ(timed.code, 4);
  EXPECT_EQ(timed.out, "");
  EXPECT_EQ(timed.err,
            "Waiting for incoming clipboard (Ctrl-C to stop)...\nerror: timed out waiting for incoming clipboard\n");
  auto timed_json = Kivo({"--json", "recv", "-w", "--timeout", "200ms"});
  EXPECT_EQ(timed_json.code, 4);
  EXPECT_EQ(json::parse(timed_json.err)["error"], "timed out waiting for incoming clipboard");

  // Content copied on this device never ends the wait: the wait runs out
  // its limit although new local items keep arriving while it listens.
  testing::BackgroundProgram wait(KIVO_CLI_BINARY, {"recv", "wait", "--type", "text", "--timeout", "2s"}, Env(),
                                  home_.path());
  ASSERT_TRUE(wait.started());
  ASSERT_TRUE(wait.WaitForErr("Waiting for incoming text (Ctrl-C to stop)...\n")) << wait.Err();
  int sent = 0;
  while (wait.Running() && sent < 50) {
    ASSERT_EQ(Kivo({"send", "--to", "all", "local text " + std::to_string(++sent)}).code, 0);
  }
  auto local = wait.Wait();
  EXPECT_EQ(local.code, 4) << local.err;
  EXPECT_EQ(local.out, "");
  EXPECT_TRUE(local.err.ends_with("error: timed out waiting for incoming clipboard\n")) << local.err;
  EXPECT_EQ(Newest(), "local text " + std::to_string(sent));

  // Ctrl+C while waiting stops quietly with exit 0.
  testing::BackgroundProgram stop(KIVO_CLI_BINARY, {"recv", "-w"}, Env(), home_.path());
  ASSERT_TRUE(stop.WaitForErr("(Ctrl-C to stop)...\n")) << stop.Err();
  stop.Signal(SIGINT);
  auto stopped = stop.Wait();
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "Waiting for incoming clipboard (Ctrl-C to stop)...\nStopped\n");
  EXPECT_EQ(stopped.out, "");
}

// The service starts with its clipboard off, so restoring an entry is
// refused; the refusal says why and what turns the clipboard on, for a
// standalone service and for the temporary one a command starts.
TEST_F(RealService, HistoryUseSaysWhyTheClipboardIsOff) {
  Start();
  ASSERT_EQ(Kivo({"send", "--to", "all", "one"}).code, 0);
  const std::string standalone =
      "the host cannot write the clipboard now: the service's clipboard is off until the desktop program enables it "
      "(or a client sends POST /v1/desktop/clipboard/enable to the service); try again once it is on";
  auto running = Kivo({"history", "use", "@1"});
  EXPECT_EQ(running.code, 1);
  EXPECT_EQ(running.out, "");
  EXPECT_EQ(running.err, "error: " + standalone + "\n");
  auto as_json = Kivo({"--json", "history", "use", "@1"});
  EXPECT_EQ(as_json.code, 1);
  EXPECT_EQ(json::parse(as_json.err, nullptr, false), (json{{"error", standalone}, {"reason", "unavailable"}}))
      << as_json.err;
  kivod_->Signal(SIGTERM);
  ASSERT_EQ(kivod_->Wait(), 0) << kivod_->Stderr();
  kivod_.reset();

  auto temporary = Kivo({"history", "use", "@1"});
  EXPECT_EQ(temporary.code, 1);
  EXPECT_EQ(temporary.out, "");
  EXPECT_EQ(temporary.err,
            "error: the host cannot write the clipboard now: kivo started a temporary service for this command, and "
            "a temporary service never turns its clipboard on; start the desktop program, or run `kivo daemon "
            "start` and enable its clipboard (POST /v1/desktop/clipboard/enable), then try again\n");
  // The temporary service goes with the command (its socket file last).
  base::testing::WaitUntil([&] { return !kivod::testing::Exists(profile_ + "/kivo.sock"); }, std::chrono::seconds(30));
  EXPECT_FALSE(kivod::testing::Exists(profile_ + "/kivo.sock"));
}

// A service starts with its clipboard off; in a session with a display,
// doctor warns about it and status notes it, both naming the desktop
// program that turns it on.
TEST_F(RealService, DoctorAndStatusNameTheDesktopProgramWhileTheClipboardIsOff) {
  Start();
  const std::string hint =
      "the service's clipboard is off; run `kivo-desktop --background` to turn it on for this display";
  auto env = Env();
  env["DISPLAY"] = ":99";
  env["WAYLAND_DISPLAY"] = "";
  auto doctor = testing::RunProgram(KIVO_CLI_BINARY, {"doctor"}, env);
  EXPECT_EQ(doctor.code, 0) << doctor.out;
  EXPECT_NE(doctor.out.find("  [WARN]  clipboard       unavailable (headless)\n"
                            "                       -> " + hint + "\n"),
            std::string::npos)
      << doctor.out;
  auto status = testing::RunProgram(KIVO_CLI_BINARY, {"status"}, env);
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("\nclipboard unavailable (headless)\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.err, hint + "\n");
}

// config apply sends the file's bytes as they are: bytes that are not
// UTF-8 are refused by the service and the saved file stays as it was,
// never rewritten with replacement characters.
TEST_F(RealService, ConfigApplyOfTextThatIsNotUtf8ChangesNothing) {
  Start();
  ASSERT_EQ(Kivo({"config", "set", "device_name", "'Desk'"}).code, 0);
  const std::string before = fsutil::testing::ReadFile(profile_ + "/config.toml");
  fsutil::testing::WriteFile(home_ / "latin1.toml", "device_name = \"Caf\xe9\"\n");
  auto r = Kivo({"config", "apply", home_ / "latin1.toml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: invalid configuration request\n");
  EXPECT_EQ(fsutil::testing::ReadFile(profile_ + "/config.toml"), before);
  // The same file as UTF-8 is applied.
  fsutil::testing::WriteFile(home_ / "utf8.toml", "device_name = \"Caf\xc3\xa9\"\n");
  auto ok = Kivo({"config", "apply", home_ / "utf8.toml"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(fsutil::testing::ReadFile(profile_ + "/config.toml"), "device_name = \"Caf\xc3\xa9\"\n");
}

}  // namespace
}  // namespace kivo::cli

#include "app/desktop/cmd/kivo-desktop/cue_role.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopprocess/ipc.h"
#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/displaytest/x11_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/client.h"
#include "internal/localapi/testserver/test_server.h"

// Last: Xlib's macros (None, True, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "internal/displaytest/x_errors_testutil_test.h"
#undef Status

namespace kivo::desktop {
namespace {

using api::testing::JsonReply;
using api::testing::RecordedRequest;
using api::testing::Reply;
using api::testing::TestServer;
using namespace std::chrono_literals;

// KIVO_HOME and KIVO_SOCK for one test, put back afterwards.
struct Env {
  std::optional<std::string> home, sock;
  Env(const std::string& h, const std::string& s) {
    if (const char* v = std::getenv("KIVO_HOME")) home = v;
    if (const char* v = std::getenv("KIVO_SOCK")) sock = v;
    ::setenv("KIVO_HOME", h.c_str(), 1);
    ::setenv("KIVO_SOCK", s.c_str(), 1);
  }
  ~Env() {
    if (home) ::setenv("KIVO_HOME", home->c_str(), 1);
    else ::unsetenv("KIVO_HOME");
    if (sock) ::setenv("KIVO_SOCK", sock->c_str(), 1);
    else ::unsetenv("KIVO_SOCK");
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CueEntry, OnlyAServiceOfThisProfileThatStaysMayShowTheCue) {
  fsutil::testing::TestDir dir;
  const std::string profile = std::filesystem::canonical(dir.path()).string();
  std::string service = R"({"id":"s","directory":")" + profile + R"(","mode":"desktop","retiring":false})";
  TestServer server([&](const RecordedRequest& r) -> Reply {
    if (r.Line() == "GET /v1/service") return JsonReply(200, service);
    return JsonReply(404, R"({"error":"not found"})");
  });
  Env env(dir.path() + "/./", server.path());
  auto ok = ResolveRunningCueService();
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->first, profile);
  EXPECT_EQ(ok->second, server.path());

  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"directory":"/elsewhere","mode":"desktop"})", "kivod socket belongs to a different profile"},
      {R"({"directory":")" + profile + R"(","mode":"cli-temporary"})", "current kivod service is unavailable for Cue"},
      {R"({"directory":")" + profile + R"(","mode":"desktop","retiring":true})",
       "current kivod service is unavailable for Cue"},
  };
  for (const auto& c : cases) {
    service = c.body;
    auto r = ResolveRunningCueService();
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Text(), c.want) << c.body;
  }
}

TEST(CueEntry, AMissingProfileOrServiceIsSaidSo) {
  fsutil::testing::TestDir dir;
  {
    Env env(dir.path() + "/missing", dir.path() + "/none.sock");
    auto r = ResolveRunningCueService();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "profile is not initialized and kivod is not running");
  }
  {
    std::ofstream(dir.path() + "/file") << "x";
    Env env(dir.path() + "/file", dir.path() + "/none.sock");
    auto r = ResolveRunningCueService();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid profile directory");
  }
  {
    Env env(dir.path(), dir.path() + "/none.sock");
    auto r = ResolveRunningCueService();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("kivod is not running or unavailable: ")) << r.error().Text();
  }
}

TEST(CueEntry, TheInitialStateTakesTheSlotAndTheFirstLargeReceiveWithItsSendersName) {
  TestServer server([&](const RecordedRequest& r) -> Reply {
    if (r.Line() == "GET /v1/cue") {
      // The service titles its own actions in the source texts.
      return JsonReply(200, R"({"slot":{"cue_id":"c1","history_id":"h","actions":[{"key":"open","title":"打开网页"}],)"
                            R"("expires_at_ms":99999999999999}})");
    }
    if (r.target.starts_with("/v1/operations")) {
      return JsonReply(200, R"([{"id":"small","kind":"receive","receive":{"state":"receiving","content_kind":"text",)"
                            R"("progress":{"total_bytes":1000}}},)"
                            R"({"id":"big","kind":"receive","receive":{"peer_id":"dev-9","state":"receiving",)"
                            R"("content_kind":"file","file_count":1,"progress":{"bytes_received":5,"total_bytes":10}}}])");
    }
    if (r.Line() == "GET /v1/status") {
      return JsonReply(200, R"({"id":"me","peers":[{"id":"dev-1","name":"Other"},)"
                            R"({"id":"dev-9","name":"","user_name":"Laptop"}]})");
    }
    return JsonReply(404, R"({"error":"not found"})");
  });
  api::Client client(server.path());
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 10s);
  InitialCueState st = FetchInitialCueState(ctx, client);
  cancel();
  ASSERT_TRUE(st.slot);
  EXPECT_EQ(st.slot->cue_id, "c1");
  ASSERT_TRUE(st.receive);
  EXPECT_EQ(st.receive->OperationID, "big");
  EXPECT_EQ(st.receive->PeerName, "Laptop");
  EXPECT_FLOAT_EQ(st.receive->Fraction, 0.5f);
  bool active_only = false;
  for (const auto& r : server.Requests()) {
    if (r.target.starts_with("/v1/operations")) active_only = r.target.find("active=true") != std::string::npos;
  }
  EXPECT_TRUE(active_only);
}

// --cue-trigger runs the current cue's default action at the service (a
// request id alone: no cue id, no action key) and carries out what the
// action asks to open, refusing what the open checks refuse; a service
// that ran nothing is no failure.
TEST(CueEntry, TheTriggerEntryRunsTheDefaultActionAndOpensWhatItAsks) {
  fsutil::testing::TestDir dir;
  const std::string profile = std::filesystem::canonical(dir.path()).string();
  const std::string bin = dir.path() + "/bin", opened = dir.path() + "/opened";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened << "'\n";
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  struct Case {
    const char* name;
    Reply trigger;
    std::string error;   // empty: the entry succeeds
    std::string opened;  // what xdg-open was asked to open
  };
  const Case cases[] = {
      {"a link", JsonReply(200, R"({"triggered":true,"result":{"host_open":{"target":"uri","value":"https://example.com/a"}}})"),
       "", "https://example.com/a\n"},
      {"nothing ran", JsonReply(200, R"({"triggered":false})"), "", ""},
      {"a refused link", JsonReply(200, R"j({"triggered":true,"result":{"host_open":{"target":"uri","value":"javascript:alert(1)"}}})j"),
       "unsupported or invalid URI", ""},
      {"the service fails", JsonReply(500, R"({"error":"plug-in crashed"})"), "plug-in crashed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(opened);
    TestServer server([&](const RecordedRequest& r) -> Reply {
      if (r.Line() == "GET /v1/service") {
        return JsonReply(200, R"({"id":"s","directory":")" + profile + R"(","mode":"desktop","retiring":false})");
      }
      if (r.Line() == "POST /v1/cue/trigger") return c.trigger;
      return JsonReply(404, R"({"error":"not found"})");
    });
    Env env(profile, server.path());
    Status st = RunCueTriggerEntry();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    }
    std::string body;
    for (const auto& r : server.Requests()) {
      if (r.Line() == "POST /v1/cue/trigger") body = r.body;
    }
    const nlohmann::json sent = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(sent.is_object()) << body;
    EXPECT_EQ(sent.size(), 1u) << body;
    const std::string id = sent.value("request_id", "");
    EXPECT_TRUE(id.size() == 12 + 24 && id.starts_with("cue-trigger-") &&
                id.find_first_not_of("0123456789abcdef", 12) == std::string::npos)
        << id;
    if (!c.opened.empty()) {
      EXPECT_TRUE(base::testing::WaitUntil([&] { return slurp(opened) == c.opened; }, 10s)) << slurp(opened);
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(slurp(opened), "");
    }
  }
  ::setenv("PATH", path.c_str(), 1);
}

// --cue while a cue role runs: the running role is asked to refresh
// itself (no payload: whatever is current), and the entry ends at once
// with success, opening nothing of its own.
TEST(CueEntry, TheCueEntryRefreshesARunningCueRole) {
  fsutil::testing::TestDir dir;
  const std::string profile = std::filesystem::canonical(dir.path()).string();
  TestServer server([&](const RecordedRequest& r) -> Reply {
    if (r.Line() == "GET /v1/service") {
      return JsonReply(200, R"({"id":"s","directory":")" + profile + R"(","mode":"desktop","retiring":false})");
    }
    return JsonReply(404, R"({"error":"not found"})");
  });
  Env env(profile, server.path());
  std::vector<std::pair<std::string, std::string>> asked;
  base::Mutex mu;
  desktopprocess::Handler h = [&](const runtime::Context&, const std::string& command,
                                  const nlohmann::json& payload) -> Result<desktopprocess::HandlerReply> {
    base::MutexLock l(mu);
    asked.emplace_back(command, payload.dump());
    return desktopprocess::HandlerReply{nlohmann::json{{"cue_id", "c1"}}, nullptr};
  };
  auto owner = desktopprocess::Acquire(runtime::Context::Background(), profile, desktopprocess::kRoleCue, h);
  ASSERT_TRUE(owner) << owner.error().Text();
  Status st = RunCueEntry();
  EXPECT_TRUE(st) << st.error().Text();
  (void)(*owner)->Close();
  base::MutexLock l(mu);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "refresh");
  EXPECT_EQ(asked[0].second, "null");
}

// The top-level windows of the X server by name (and their children,
// where a window manager would have put its frames).
std::vector<std::pair<std::string, Window>> namedWindows(::Display* x, Window w, int depth = 0) {
  std::vector<std::pair<std::string, Window>> out;
  char* name = nullptr;
  if (XFetchName(x, w, &name) && name) {
    out.emplace_back(name, w);
    XFree(name);
  }
  Window root, parent, *kids = nullptr;
  unsigned int n = 0;
  if (depth < 3 && XQueryTree(x, w, &root, &parent, &kids, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      for (auto& s : namedWindows(x, kids[i], depth + 1)) out.push_back(s);
    }
  }
  if (kids) XFree(kids);
  return out;
}

// The cue role's service: one slot with one action until `expires`, no
// transfers, an event stream that stays open; `first` answers before it
// when it has an answer.
using Answer = std::function<std::optional<Reply>(const RecordedRequest&)>;
Reply cueService(const RecordedRequest& r, int64_t expires, const Answer& first = nullptr) {
  if (first) {
    if (std::optional<Reply> a = first(r)) return *a;
  }
  if (r.Line() == "GET /v1/cue") {
    // The service titles its own actions in the source texts.
    return JsonReply(200, R"({"slot":{"cue_id":"c1","history_id":"h","actions":[{"key":"open","title":"打开网页"}],)"
                          R"("expires_at_ms":)" + std::to_string(expires) + "}}");
  }
  if (r.target.starts_with("/v1/operations")) return JsonReply(200, "[]");
  if (r.Line() == "GET /v1/status") return JsonReply(200, R"({"id":"me","peers":[]})");
  if (r.Line() == "POST /v1/audit/perf/process") return api::testing::EmptyReply(204);
  if (r.Line() == "GET /v1/events") {
    Reply stream;
    stream.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    stream.after = Reply::After::kStall;
    return stream;
  }
  return JsonReply(404, R"({"error":"not found"})");
}

// The element keyed `key` in the last frame of an element dump; null when
// it is not there.
nlohmann::json dumped(const std::string& dump, const std::string& key) {
  std::ifstream in(dump);
  std::string line;
  nlohmann::json found;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("key", "") == key) found = j;
  }
  return found;
}

// The cue role of this program on its own (the service and profile from
// the environment, as Env sets them) for an English desktop, writing its
// frames to `dump` and its log to `log`.
pid_t startRole(const std::string& profile, const std::string& dump, const std::string& log) {
  std::ofstream(profile + "/config.toml") << "[desktop]\nlanguage = \"en\"\n";
  ::setenv("KIVO_UI_DUMP", dump.c_str(), 1);
  ::setenv("KIVO_TEST_STDERR", log.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  const pid_t pid = displaytest::Spawn({KIVO_DESKTOP_PATH, "--role", "cue"});
  ::unsetenv("KIVO_UI_DUMP");
  ::unsetenv("KIVO_TEST_STDERR");
  return pid;
}

// Presses the pill's element keyed `key` as a hand would: the pointer goes
// over it, and the button comes once a frame has drawn it hovered.
void pressInPill(const std::string& display, const std::string& dump, const std::string& key) {
  nlohmann::json e;
  ASSERT_TRUE(base::testing::WaitUntil([&] { return (e = dumped(dump, key)).is_object(); }, 30s)) << slurp(dump);
  ::Display* x = XOpenDisplay(display.c_str());
  ASSERT_TRUE(x);
  Window cue = 0;
  for (const auto& [name, w] : namedWindows(x, DefaultRootWindow(x))) {
    if (name == "Kivo Cue") cue = w;
  }
  int wx = 0, wy = 0;
  Window child;
  if (cue) XTranslateCoordinates(x, cue, DefaultRootWindow(x), 0, 0, &wx, &wy, &child);
  const std::string resting = e.value("background", "");
  XTestFakeMotionEvent(x, -1, wx + static_cast<int>(e.value("x", 0.f) + e.value("w", 0.f) / 2),
                       wy + static_cast<int>(e.value("y", 0.f) + e.value("h", 0.f) / 2), CurrentTime);
  XSync(x, False);
  const bool hovered =
      base::testing::WaitUntil([&] { return dumped(dump, key).value("background", "") != resting; }, 30s);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XSync(x, False);
  XCloseDisplay(x);
  EXPECT_NE(cue, 0u) << "no Kivo Cue window";
  EXPECT_TRUE(hovered) << "the pill never drew " << key << " hovered";
}

int requestsTo(const TestServer& server, const std::string& line) {
  int n = 0;
  for (const auto& r : server.Requests()) n += r.Line() == line ? 1 : 0;
  return n;
}

TEST(CueRole, ShowsKivoCueAnswersItsCommandsAndEndsWhenTheSlotExpires) {
  displaytest::Xvfb xvfb("800x600x24");
  if (!xvfb.ok()) GTEST_SKIP() << xvfb.reason();
  fsutil::testing::TestDir dir;
  const std::string profile = std::filesystem::canonical(dir.path()).string();
  // Long enough for a loaded machine to ask all its questions first.
  const int64_t expires = runtime::SystemClock().NowMs() + 15000;
  TestServer server([&](const RecordedRequest& r) { return cueService(r, expires); });
  Env env(profile, server.path());
  // An English desktop: the pill the role starts with already speaks it.
  const std::string dump = dir.path() + "/dump";
  const pid_t pid = startRole(profile, dump, dir.path() + "/role.log");
  ASSERT_GT(pid, 0);
  // Commands go through the program itself: the role answers only a
  // caller of its own build.
  const std::string errors = dir.path() + "/stderr.log";
  ::setenv("KIVO_TEST_STDERR", errors.c_str(), 1);
  auto call = [&](const std::string& command, const std::string& payload) {
    return displaytest::RunTool({KIVO_DESKTOP_PATH, "--command", command, "--role", "cue", "--payload", payload});
  };
  auto cueId = [](const std::optional<std::string>& out) {
    if (!out) return std::string("<failed>");
    auto j = nlohmann::json::parse(*out, nullptr, false);
    return j.is_object() && j.contains("cue_id") && j["cue_id"].is_string() ? j["cue_id"].get<std::string>()
                                                                            : std::string("<none>");
  };
  // Visible once its pill was laid out.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return cueId(call("status", "null")) == "c1"; }, 30s));
  ::Display* x = XOpenDisplay(xvfb.display().c_str());
  ASSERT_TRUE(x);
  auto windows = namedWindows(x, DefaultRootWindow(x));
  XCloseDisplay(x);
  EXPECT_TRUE(std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w.first == "Kivo Cue"; }));
  {
    std::ifstream shown(dump);
    const std::string text((std::istreambuf_iterator<char>(shown)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"cue-pill-c1\""), std::string::npos) << text;
    EXPECT_NE(text.find("Open web page"), std::string::npos) << text;
    EXPECT_EQ(text.find("打开网页"), std::string::npos) << "the first pill showed the source text";
  }

  EXPECT_EQ(cueId(call("refresh", R"({"cue_id":"c1"})")), "c1");
  EXPECT_EQ(cueId(call("refresh", "null")), "c1");
  for (const auto& [command, payload] : std::vector<std::pair<std::string, std::string>>{
           {"clear", "null"}, {"refresh", "\"x\""}, {"bogus", "null"}}) {
    EXPECT_FALSE(call(command, payload)) << command;
  }
  std::ifstream in(errors);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* want : {"clear requires a cue id", "invalid cue command payload", "unknown cue command"}) {
    EXPECT_NE(said.find(want), std::string::npos) << want << " in: " << said;
  }
  ::unsetenv("KIVO_TEST_STDERR");

  // Nothing left to show once the slot has expired: the role ends itself.
  int status = -1;
  ASSERT_TRUE(base::testing::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  int registered = 0, unregistered = 0;
  for (const auto& r : server.Requests()) {
    if (r.Line() != "POST /v1/audit/perf/process") continue;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.value("role", "") != "cue") continue;
    if (body.value("pid", -1) == pid) ++registered;
    if (body.value("pid", -1) == 0 && body.value("expected_pid", -1) == pid) ++unregistered;
  }
  EXPECT_GE(registered, 1);
  EXPECT_EQ(unregistered, 1);
}

// One cue role on a fresh profile against a service of its own (`first`
// answering before the usual answers of `cueService`, whose slot lives
// 15 s), its frames and log at hand; the role goes with it.
struct RoleRun {
  fsutil::testing::TestDir dir;
  const std::string profile = std::filesystem::canonical(dir.path()).string();
  const std::string dump = dir.path() + "/dump", log = dir.path() + "/stderr.log";
  TestServer server;
  Env env;
  displaytest::Reaped role;
  explicit RoleRun(Answer first)
      : server([expires = runtime::SystemClock().NowMs() + 15000, first = std::move(first)](
                   const RecordedRequest& r) { return cueService(r, expires, first); }),
        env(profile, server.path()),
        role{startRole(profile, dump, log)} {}
  // The role's exit status once it ended by itself, -1 when it did not
  // within 30 s.
  int Ended() {
    int status = -1;
    if (!base::testing::WaitUntil([&] { return ::waitpid(role.pid, &status, WNOHANG) == role.pid; }, 30s)) {
      return -1;
    }
    role.pid = -1;
    return status;
  }
};

// A pressed action the service did not carry out (its request failed, or
// it ran nothing because the cue was no longer there) is never taken for
// done: the pill shows its failed look, the role's log says why, and the
// role ends once the look has had its time.
TEST(CueRole, AnActionThatDoesNotGoThroughShowsTheFailedLookAndSaysWhy) {
  displaytest::Xvfb xvfb("800x600x24");
  if (!xvfb.ok()) GTEST_SKIP() << xvfb.reason();
  struct Case {
    const char* name;
    Reply trigger;
  };
  const Case cases[] = {
      {"the request fails", JsonReply(500, R"({"error":"plug-in crashed"})")},
      {"nothing ran", JsonReply(200, R"({"triggered":false})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoleRun run([&](const RecordedRequest& q) -> std::optional<Reply> {
      if (q.Line() == "POST /v1/cue/trigger") return c.trigger;
      return std::nullopt;
    });
    ASSERT_GT(run.role.pid, 0);
    ASSERT_NO_FATAL_FAILURE(pressInPill(xvfb.display(), run.dump, "cue-primary-open"));
    EXPECT_TRUE(base::testing::WaitUntil(
        [&] { return slurp(run.dump).find("The action did not go through") != std::string::npos; }, 30s))
        << slurp(run.dump);
    EXPECT_EQ(::waitpid(run.role.pid, nullptr, WNOHANG), 0) << "the role ended before its failed look had its time";
    EXPECT_NE(slurp(run.log).find("cue: trigger failed: "), std::string::npos) << slurp(run.log);
    EXPECT_EQ(requestsTo(run.server, "POST /v1/cue/trigger"), 1);
    const int status = run.Ended();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// The pill's close button: on a cue it dismisses the cue at the service,
// on a large file arriving (its progress in the pill) it drops the
// transfer there; either way the role then ends.
TEST(CueRole, TheCloseButtonDismissesTheCueOrDropsTheArrivingFile) {
  displaytest::Xvfb xvfb("800x600x24");
  if (!xvfb.ok()) GTEST_SKIP() << xvfb.reason();
  struct Case {
    const char* name;
    bool receiving;
    const char* pill;     // the pill's key once it shows
    const char* request;  // what the close button asks of the service
  };
  const Case cases[] = {
      {"a cue", false, "cue-pill-c1", "POST /v1/cue/c1/dismiss"},
      {"an arriving file", true, "cue-pill-recv-big", "POST /v1/operations/big/discard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoleRun run([&](const RecordedRequest& q) -> std::optional<Reply> {
      if (q.Line() == c.request) return JsonReply(200, "{}");
      if (!c.receiving) return std::nullopt;
      if (q.Line() == "GET /v1/cue") return JsonReply(200, R"({"slot":null})");
      if (q.target.starts_with("/v1/operations")) {
        return JsonReply(200, R"([{"id":"big","kind":"receive","receive":{"peer_id":"dev-9","state":"receiving",)"
                              R"("content_kind":"file","file_count":1,)"
                              R"("progress":{"bytes_received":1048576,"total_bytes":8388608}}}])");
      }
      if (q.Line() == "GET /v1/status") {
        return JsonReply(200, R"({"id":"me","peers":[{"id":"dev-9","name":"Laptop"}]})");
      }
      return std::nullopt;
    });
    ASSERT_GT(run.role.pid, 0);
    ASSERT_TRUE(base::testing::WaitUntil([&] { return dumped(run.dump, c.pill).is_object(); }, 30s))
        << slurp(run.dump);
    if (c.receiving) {
      EXPECT_NE(slurp(run.dump).find("Laptop"), std::string::npos) << slurp(run.dump);
    }
    ASSERT_NO_FATAL_FAILURE(pressInPill(xvfb.display(), run.dump, "cue-dismiss"));
    const int status = run.Ended();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << slurp(run.log);
    EXPECT_EQ(requestsTo(run.server, c.request), 1) << slurp(run.log);
    EXPECT_EQ(slurp(run.log).find(" failed: "), std::string::npos) << slurp(run.log);
  }
}

}  // namespace
}  // namespace kivo::desktop

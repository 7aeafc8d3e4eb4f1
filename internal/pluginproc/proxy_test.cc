#include "internal/pluginproc/proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/base/base_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"
#include "plugin/rpc/records.h"

namespace kivo::pluginproc {
namespace {

using namespace std::chrono_literals;
using runtime::Context;
using rpc::CodeOf;

std::string FileDigest(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return cryptoutil::Sha256Hex(data);
}

ProcSpec TestSpec(const std::string& mode) {
  ProcSpec s;
  s.path = KIVO_TEST_PLUGIN;
  s.sha256 = FileDigest(s.path);
  s.args = {mode};
  s.expected.id = "demo";
  s.expected.version = "1.0";
  s.expected.api_version = 1;
  s.expected.capabilities = {"processor"};
  return s;
}

class NullHost : public plugin::Host {
 public:
  void Notify(const Context&, const std::string&) override {}
};

// Waits (in real time, bounded) for a state the proxy reaches on its own
// threads; the clock that drives back-off is fake.
bool WaitStatus(Proxy& p, const std::string& want) {
  return base::testing::WaitUntil([&] { return p.RuntimeStatus() == want; }, 10s);
}

TEST(Options, Defaults) {
  Options o = Fill({});
  EXPECT_EQ(o.process_timeout, 200ms);
  EXPECT_EQ(o.send_timeout, 10min);
  EXPECT_EQ(o.action_timeout, 10s);
  EXPECT_EQ(o.stop_timeout, 5s);
  EXPECT_EQ(o.cancel_grace, 1s);
  EXPECT_EQ(o.start_timeout, 5s);
  EXPECT_EQ(o.backoff, (std::vector<Duration>{1s, 2s, 4s}));
  EXPECT_EQ(o.max_restarts, 3);
  EXPECT_EQ(o.restart_window, 60s);
  EXPECT_EQ(o.max_action_bytes, 64 << 20);
  Options big;
  big.max_action_bytes = 100 << 20;
  EXPECT_EQ(Fill(big).max_action_bytes, 64 << 20);
  Options one;
  one.max_action_bytes = 1;
  one.backoff = {30s};
  EXPECT_EQ(Fill(one).max_action_bytes, 1);
  EXPECT_EQ(Fill(one).backoff, (std::vector<Duration>{30s}));
}

TEST(Stage, DigestNameAndCleanUp) {
  fsutil::testing::TestDir dir;
  std::string exe = dir / "tool.bin";
  fsutil::testing::WriteFile(exe, "#!/bin/true\n");
  ProcSpec s;
  s.path = exe;
  s.expected.id = "demo";
  std::string digest = FileDigest(exe);
  for (auto& c : digest) c = static_cast<char>(std::toupper(c));
  s.sha256 = digest;
  auto st = StageExecutable(s);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(std::filesystem::path(st->path).filename(), "kivo-plugin-demo.bin");
  struct stat info;
  ASSERT_EQ(::stat(st->dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  RemoveStaged(*st);
  EXPECT_FALSE(std::filesystem::exists(st->dir));

  // A refused copy leaves nothing behind. Staging goes to a private TMPDIR
  // here so that other tests creating files in /tmp cannot disturb the count.
  digest[0] = digest[0] == 'A' ? 'B' : 'A';
  s.sha256 = digest;
  {
    fsutil::testing::TestDir stage_root;
    const char* old_tmp = std::getenv("TMPDIR");
    std::string saved = old_tmp != nullptr ? old_tmp : "";
    ::setenv("TMPDIR", stage_root.path().c_str(), 1);
    EXPECT_EQ(StageExecutable(s).error().Text(), "pluginproc: executable digest mismatch");
    EXPECT_TRUE(std::filesystem::is_empty(stage_root.path()));
    if (old_tmp != nullptr) {
      ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  s.sha256 = "abc";
  EXPECT_EQ(StageExecutable(s).error().Text(), "pluginproc: SHA256 must be 64 hex digits");
  s.sha256 = std::string(64, 'a');
  s.path = dir / "missing";
  EXPECT_EQ(StageExecutable(s).error().Text(), "pluginproc: cannot open the plugin executable");
}

TEST(Stage, EnvironmentAllowList) {
  ProcSpec s;
  s.env = {"EMPTY=", "KIVO_PLUGIN_PROTOCOL=9", "https_proxy=http://override", "noequals", "=x"};
  auto env = BuildEnv({"PATH=/usr/bin", "HOME=/root", "https_proxy=http://p", "HTTP_PROXY=", "TMPDIR=/t"}, s);
  EXPECT_EQ(env, (std::vector<std::string>{"https_proxy=http://override", "TMPDIR=/t", "EMPTY=",
                                           "KIVO_PLUGIN_PROTOCOL=1"}));
  s.dir = "/data/p";
  EXPECT_EQ(BuildEnv({}, s).back(), "KIVO_PLUGIN_DIR=/data/p");
}

TEST(Proxy, RunsAProcessAndStopsItInOrder) {
  Proxy p(TestSpec("ok"), {});
  NullHost host;
  EXPECT_EQ(p.ProcessPID(), 0);
  ASSERT_TRUE(p.Init(Context::Background(), host, plugin::Config::object()));
  ASSERT_TRUE(p.Start(Context::Background()));
  EXPECT_EQ(p.RuntimeStatus(), "running");
  pid_t pid = p.ProcessPID();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getpgid(pid), pid);  // its own process group

  // A processing round trip with the text on a stream.
  auto s = p.Current();
  std::string text(100000, 't');
  std::unique_ptr<rpc::SendStream> send;
  std::thread writer;
  rpc::CallOptions o{"plugin.process"};
  o.build = [&](uint64_t id) -> Result<std::string> {
    auto ns = s->conn->NewSend(Context::Background(), id, "process_text", text.size());
    if (!ns) return Fail(ns.error());
    send = std::move(ns->stream);
    rpc::Process req;
    req.event = "clipboard.captured";
    req.generation = rpc::U64{9};
    req.item.id = "i";
    req.item.type = "text";
    req.item.origin.kind = "local_system";
    req.item.text = ns->desc;
    return rpc::Encode(req);
  };
  o.sent = [&](uint64_t) {
    writer = std::thread([&] {
      EXPECT_TRUE(send->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
      EXPECT_TRUE(send->Close());
    });
  };
  rpc::Patch patch;
  uint64_t id = 0;
  ASSERT_TRUE(s->conn->CallInto(Context::Background(), o, &patch, &id));
  writer.join();
  s->conn->ReleaseRoot(id);
  EXPECT_EQ(patch.generation.v, 9u);
  ASSERT_TRUE(patch.tags.has_value());
  EXPECT_EQ((*patch.tags)[0], "len-100000");

  EXPECT_EQ(CodeOf(p.Restart(Context::Background()).error()), "invalid_state");
  EXPECT_TRUE(p.Close(Context::Background()));
  EXPECT_TRUE(p.Close(Context::Background()));
  EXPECT_EQ(p.RuntimeStatus(), "stopped");
  EXPECT_EQ(p.ProcessPID(), 0);
  EXPECT_TRUE(s->exited.WaitFor(5s));
  EXPECT_EQ(CodeOf(p.Start(Context::Background()).error()), "unavailable");
}

std::string CodeOrDetail(const Error& e) {
  std::string c = rpc::CodeOf(e);
  return c.empty() ? e.Text() : c;
}

TEST(Proxy, HandshakeMisbehavioursLeaveNothingRunning) {
  struct Case {
    std::string mode, want;
  };
  std::vector<Case> cases = {
      {"wrong-nonce", "rpc: protocol error: nonce mismatch"},
      {"changed-spec", "identity_mismatch"},
      {"limits-high", "rpc: protocol error: limits not acceptable"},
      {"silent", "timeout"},
  };
  for (const auto& c : cases) {
    Options o;
    o.start_timeout = 300ms;
    Proxy p(TestSpec(c.mode), o);
    NullHost host;
    auto st = p.Init(Context::Background(), host, {});
    ASSERT_FALSE(st) << c.mode;
    EXPECT_EQ(CodeOrDetail(st.error()), c.want) << c.mode;
    EXPECT_EQ(p.RuntimeStatus(), "stopped") << c.mode;
    EXPECT_EQ(p.ProcessPID(), 0);
  }
}

TEST(Proxy, CrashesBackOffThenUnavailableThenManualRestart) {
  runtime::FakeClock clock;
  Options o;
  o.clock = &clock;
  Proxy p(TestSpec("crash-after-start"), o);
  NullHost host;
  ASSERT_TRUE(p.Init(Context::Background(), host, {}));
  ASSERT_TRUE(p.Start(Context::Background()));
  // Crash 1, 2, 3: restarting after 1 s, 2 s, 4 s of (fake) back-off.
  for (auto delay : {1s, 2s, 4s}) {
    ASSERT_TRUE(WaitStatus(p, "restarting"));
    EXPECT_EQ(p.ProcessPID(), 0);
    EXPECT_EQ(CodeOf(p.Start(Context::Background()).error()), "unavailable");
    while (clock.PendingTimers() == 0) std::this_thread::yield();
    clock.Advance(delay - 1ms);
    EXPECT_EQ(p.RuntimeStatus(), "restarting");
    clock.Advance(1ms);
    // The relaunched plug-in starts and crashes again.
  }
  // The fourth crash inside the window.
  ASSERT_TRUE(WaitStatus(p, "unavailable"));
  EXPECT_TRUE(p.Unavailable());
  EXPECT_EQ(CodeOf(p.Start(Context::Background()).error()), "unavailable");
  ASSERT_TRUE(p.Restart(Context::Background()));
  EXPECT_TRUE(p.RuntimeStatus() == "running" || p.RuntimeStatus() == "restarting");
  EXPECT_TRUE(p.Close(Context::Background()));
  EXPECT_EQ(p.RuntimeStatus(), "stopped");
}

TEST(Proxy, CrashesOutsideTheWindowNeverMakeItUnavailable) {
  runtime::FakeClock clock;
  Options o;
  o.clock = &clock;
  Proxy p(TestSpec("crash-after-start"), o);
  NullHost host;
  ASSERT_TRUE(p.Init(Context::Background(), host, {}));
  ASSERT_TRUE(p.Start(Context::Background()));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(WaitStatus(p, "restarting")) << i;
    while (clock.PendingTimers() == 0) std::this_thread::yield();
    clock.Advance(61s);  // every earlier crash leaves the window
  }
  EXPECT_FALSE(p.Unavailable());
  EXPECT_TRUE(p.Close(Context::Background()));
}

// Brings a "relaunch-silent" plug-in to a relaunch stuck in its handshake
// (the back-off runs on `clock`) and gives the relaunched process's id.
pid_t RelaunchInProgress(Proxy& p, runtime::FakeClock& clock, const std::string& dir) {
  NullHost host;
  EXPECT_TRUE(p.Init(Context::Background(), host, {}));
  EXPECT_TRUE(p.Start(Context::Background()));
  EXPECT_TRUE(WaitStatus(p, "restarting"));
  while (clock.PendingTimers() == 0) std::this_thread::yield();
  clock.Advance(1s);
  // The relaunched process writes its id once it runs; wait for that (in
  // real time, bounded).
  std::string file = dir + "/relaunched";
  base::testing::WaitUntil([&] { return std::filesystem::exists(file); }, 20s);
  std::string pid = fsutil::testing::ReadFile(file);
  EXPECT_FALSE(pid.empty());
  return pid.empty() ? 0 : std::stoi(pid);
}

// Close ends a relaunch in progress and returns only once it is over: no
// process of it is left, and no restart comes after.
TEST(Proxy, CloseWaitsForARelaunchInProgress) {
  fsutil::testing::TestDir dir;
  runtime::FakeClock clock;
  Options o;
  o.clock = &clock;
  o.start_timeout = 1h;  // only Close can end the relaunch's handshake
  auto spec = TestSpec("relaunch-silent");
  spec.dir = dir.path();
  Proxy p(spec, o);
  pid_t pid = RelaunchInProgress(p, clock, dir.path());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, 0), 0);
  auto closed = std::async(std::launch::async, [&] { return p.Close(Context::Background()); });
  if (closed.wait_for(30s) != std::future_status::ready) {
    ::kill(-pid, SIGKILL);  // unblock the relaunch so the test can end
    FAIL() << "Close did not end the relaunch";
  }
  EXPECT_TRUE(closed.get());
  EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped before Close returned
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(p.RuntimeStatus(), "stopped");
  EXPECT_EQ(clock.PendingTimers(), 0u);  // no restart armed again
  EXPECT_EQ(p.ProcessPID(), 0);
}

// A relaunch that cannot end (its process survives SIGKILL) holds Close
// back only for the restart wait, measured on the options' clock, and
// Close says so.
TEST(Proxy, CloseWaitsForARelaunchOnlyBoundedly) {
  fsutil::testing::TestDir dir;
  runtime::FakeClock clock;
  Options o;
  o.clock = &clock;
  o.start_timeout = 1h;
  o.kill_wait = 1h;
  o.kill_tree = [](int) {};
  auto spec = TestSpec("relaunch-silent");
  spec.dir = dir.path();
  Proxy p(spec, o);
  pid_t pid = RelaunchInProgress(p, clock, dir.path());
  ASSERT_GT(pid, 0);
  auto closed = std::async(std::launch::async, [&] { return p.Close(Context::Background()); });
  // Close arms its bound; nothing else is pending on the clock now.
  base::testing::WaitUntil([&] { return clock.PendingTimers() != 0; }, 10s);
  ASSERT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(3h + 1h - 1ms);  // three start time-outs and the kill wait
  EXPECT_EQ(closed.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ms);
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  auto st = closed.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "pluginproc: a restart of the plugin did not end in time");
  EXPECT_EQ(p.RuntimeStatus(), "stopped");
  // The process finally ends; the relaunch then finishes and the
  // destructor's wait for it returns.
  ::kill(-pid, SIGKILL);
}

TEST(Proxy, StopKillsAPluginThatIgnoresClose) {
  Options o;
  o.stop_timeout = 300ms;
  Proxy p(TestSpec("ignore-close"), o);
  NullHost host;
  ASSERT_TRUE(p.Init(Context::Background(), host, {}));
  auto s = p.Current();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(p.Close(Context::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(s->exited.WaitFor(2s));
  EXPECT_EQ(::kill(s->pid, 0), -1);  // reaped: no such process
}

TEST(Proxy, StopReportsAProcessThatSurvivesKill) {
  Options o;
  o.stop_timeout = 200ms;
  o.kill_wait = 200ms;
  o.kill_tree = [](int) {};  // plays a process that SIGKILL cannot end
  Proxy p(TestSpec("ignore-close"), o);
  NullHost host;
  ASSERT_TRUE(p.Init(Context::Background(), host, {}));
  auto s = p.Current();
  auto st = p.Close(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("did not exit after SIGKILL"), std::string::npos);
  EXPECT_EQ(p.RuntimeStatus(), "stopped");
  ::kill(-s->pid, SIGKILL);
  EXPECT_TRUE(s->exited.WaitFor(5s));
}

TEST(Proxy, NotificationsAreRateLimitedAndBadStreamsCountAsCrashes) {
  runtime::FakeClock clock;
  std::vector<std::string> got;
  base::Mutex mu;
  Options o;
  o.clock = &clock;
  o.notify = [&](const std::string& m) {
    base::MutexLock l(mu);
    got.push_back(m);
  };
  for (std::string mode : {"notify", "bad-stream"}) {
    Proxy p(TestSpec(mode), o);
    NullHost host;
    ASSERT_TRUE(p.Init(Context::Background(), host, {}));
    auto s = p.Current();
    rpc::Process req;
    req.event = "clipboard.captured";
    req.item.id = "i";
    req.item.type = "text";
    req.item.origin.kind = "local_system";
    rpc::Patch patch;
    auto st = s->conn->CallInto(Context::Background(), rpc::CallOptions{"plugin.process", 0, 5s, rpc::Encode(req)},
                                &patch);
    if (mode == "notify") {
      EXPECT_TRUE(st);
      base::MutexLock l(mu);
      EXPECT_EQ(got.size(), 5u);  // the sixth and seventh are dropped
    } else {
      EXPECT_EQ(CodeOf(st.error()), "unavailable");
      EXPECT_NE(s->conn->Err()->Text().find("data for unknown stream"), std::string::npos);
      ASSERT_TRUE(WaitStatus(p, "restarting"));
    }
    EXPECT_TRUE(p.Close(Context::Background()));
  }
}

}  // namespace
}  // namespace kivo::pluginproc

#include "app/desktop/internal/desktopprocess/ipc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::desktopprocess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fsutil::testing::TestDir;
using runtime::Context;

// Every test gets its own profile and its own socket directory, so nothing
// here touches the sockets of a desktop that really runs on this machine.
class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sockets_ / "");
    ::chmod(sockets_.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", sockets_.path().c_str(), 1);
    profile_ = profile_dir_ / "profile";
    fs::create_directories(profile_);
  }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  std::string SocketPath(const std::string& role) {
    auto canon = internal::CanonicalProfile(profile_);
    if (!canon) ADD_FAILURE() << canon.error().Text();
    auto p = internal::Endpoint(internal::RuntimeDir(canon.value_or("")), role, false);
    if (!p) ADD_FAILURE() << p.error().Text();
    return p.value_or("");
  }

  TestDir sockets_;
  TestDir profile_dir_;
  std::string profile_;
  Context ctx_ = Context::Background();
};

Handler Echo(std::atomic<int>* calls = nullptr) {
  return [calls](const Context&, const std::string& command, const nlohmann::json& payload)
             -> Result<HandlerReply> {
    if (calls) ++*calls;
    if (command == "fail") return Fail(Error::New("it broke"));
    if (command == "busy") return Fail(WrapKind(kErrUnavailable, "not now").Wrap("busy"));
    if (command == "nothing") return HandlerReply{};
    return HandlerReply{nlohmann::json{{"command", command}, {"payload", payload}}, nullptr};
  };
}

TEST_F(IpcTest, CallReachesTheHandlerAndBringsItsResult) {
  auto owner = Acquire(ctx_, profile_, "gui", Echo());
  ASSERT_TRUE(owner) << owner.error().Text();
  nlohmann::ordered_json got;
  ASSERT_TRUE(Call(ctx_, profile_, "gui", "open", nlohmann::json{{"a", 1}}, &got));
  EXPECT_EQ(nlohmann::json(got), (nlohmann::json{{"command", "open"}, {"payload", {{"a", 1}}}}));
  ASSERT_TRUE(Call(ctx_, profile_, "gui", "open", std::nullopt, &got));
  EXPECT_TRUE(got["payload"].is_null());
  got = 5;
  ASSERT_TRUE(Call(ctx_, profile_, "gui", "nothing", std::nullopt, &got));
  EXPECT_EQ(got, 5) << "a null result leaves the target alone";
}

TEST_F(IpcTest, HandlerErrorsReachTheCaller) {
  auto owner = Acquire(ctx_, profile_, "stack", Echo());
  ASSERT_TRUE(owner);
  auto failed = Call(ctx_, profile_, "stack", "fail", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "it broke");
  EXPECT_FALSE(failed.error().Is(kErrUnavailable));
  auto busy = Call(ctx_, profile_, "stack", "busy", std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(kErrUnavailable));
  EXPECT_EQ(busy.error().Text(), "desktop role unavailable: busy: desktop role unavailable: not now");
}

TEST_F(IpcTest, ProbeIsAnsweredWithoutAHandlerAndNeverReachesOne) {
  std::atomic<int> calls{0};
  auto with = Acquire(ctx_, profile_, "cue", Echo(&calls));
  auto without = Acquire(ctx_, profile_, "update", nullptr);
  ASSERT_TRUE(with && without);
  auto info = Probe(ctx_, profile_, "cue");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(*info, (*with)->info());
  EXPECT_EQ(info->pid, ::getpid());
  EXPECT_EQ(info->profile, fs::canonical(profile_).string());
  EXPECT_EQ(info->binary_sha256.size(), 64u);
  EXPECT_TRUE(info->started_at.ends_with("Z"));
  EXPECT_EQ(calls.load(), 0);
  ASSERT_TRUE(Probe(ctx_, profile_, "update"));
  auto cmd = Call(ctx_, profile_, "update", "open", std::nullopt);
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().Text(), "desktop role command unavailable");
}

TEST_F(IpcTest, NoOwnerIsUnavailable) {
  // No socket directory at all.
  auto none = Call(ctx_, profile_, "gui", "x", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrUnavailable)) << none.error().Text();
  EXPECT_TRUE(none.error().Text().starts_with("desktop role unavailable: ")) << none.error().Text();
  // A stale socket file that nobody listens on.
  ::mkdir(fs::path(SocketPath("gui")).parent_path().c_str(), 0700);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, SocketPath("gui").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto stale = Probe(ctx_, profile_, "gui");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(kErrUnavailable));
  // The next owner removes the stale file and listens.
  auto owner = Acquire(ctx_, profile_, "gui", nullptr);
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_TRUE(Probe(ctx_, profile_, "gui"));
}

TEST_F(IpcTest, PayloadLimitIsExactAndNothingIsSentPastIt) {
  std::atomic<int> calls{0};
  auto owner = Acquire(ctx_, profile_, "gui", Echo(&calls));
  ASSERT_TRUE(owner);
  // A JSON string encodes as its text between two quotes.
  std::string fits(kMaxPayloadBytes - 2, 'x');
  ASSERT_TRUE(Call(ctx_, profile_, "gui", "big", nlohmann::json(fits)));
  EXPECT_EQ(calls.load(), 1);
  auto over = Call(ctx_, profile_, "gui", "big", nlohmann::json(fits + "x"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "desktop IPC payload too large");
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(IpcTest, HelperLocksTrayLockAndListensOnItsOwnName) {
  auto owner = Acquire(ctx_, profile_, "helper", nullptr);
  ASSERT_TRUE(owner);
  std::string rdir = fs::canonical(profile_).string() + "/desktop-runtime";
  EXPECT_TRUE(fs::exists(rdir + "/tray.lock"));
  EXPECT_FALSE(fs::exists(rdir + "/helper.lock"));
  std::string sock = SocketPath("helper");
  EXPECT_TRUE(sock.ends_with("-helper.sock"));
  // With XDG_RUNTIME_DIR set, the sockets live in the session's own
  // directory, which no other user can have made first.
  EXPECT_EQ(fs::path(sock).parent_path(), fs::path(sockets_.path()) / "kivo-desktop");
  struct stat st;
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(rdir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto held = internal::Lock(rdir + "/tray.lock");
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(kErrAlreadyRunning));
  // Close frees both the lock and the socket file.
  ASSERT_TRUE((*owner)->Close());
  EXPECT_TRUE((*owner)->Close()) << "a second Close does nothing";
  EXPECT_FALSE(fs::exists(sock));
  auto again = internal::Lock(rdir + "/tray.lock");
  ASSERT_TRUE(again);
  internal::Unlock(*again);
}

TEST_F(IpcTest, SecondAcquireOfARunningRoleIsAlreadyRunning) {
  auto first = Acquire(ctx_, profile_, "quick-panel", nullptr);
  ASSERT_TRUE(first);
  auto second = Acquire(ctx_, profile_, "quick-panel", nullptr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrAlreadyRunning));
  EXPECT_EQ(second.error().Text(), "desktop role already running");
}

TEST_F(IpcTest, EndedContextStopsServingButKeepsTheLock) {
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  auto owner = Acquire(ctx, profile_, "gui", nullptr);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(Probe(ctx_, profile_, "gui"));
  cancel();
  auto after = Probe(ctx_, profile_, "gui");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kErrUnavailable));
  auto held = internal::Lock(fs::canonical(profile_).string() + "/desktop-runtime/gui.lock");
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(kErrAlreadyRunning));
}

// A window retired for a replaced build: its socket is gone while it still
// holds the lock on its way out. The next owner takes the role once the
// lock is let go rather than waiting for an answer that never comes.
TEST_F(IpcTest, AnOwnerOnItsWayOutLeavesTheRoleToTheNextOnceItsLockIsFree) {
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  auto leaving = Acquire(ctx, profile_, "gui", nullptr);
  ASSERT_TRUE(leaving);
  cancel();
  ASSERT_FALSE(Probe(ctx_, profile_, "gui"));
  Result<std::unique_ptr<Owner>> next = Fail(Error::New("not run"));
  std::thread t([&] { next = Acquire(ctx_, profile_, "gui", Echo()); });
  // The next owner is waiting by now on an unloaded machine; on a loaded
  // one it may find the lock already free, which it takes as well.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE((*leaving)->Close());
  t.join();
  ASSERT_TRUE(next) << next.error().Text();
  auto info = Probe(ctx_, profile_, "gui");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->pid, ::getpid());
  nlohmann::ordered_json got;
  ASSERT_TRUE(Call(ctx_, profile_, "gui", "hello", nlohmann::json(1), &got));
  EXPECT_EQ(got["command"], "hello");
}

// A caller whose context ends (a short bound on a loaded machine) hears
// that, not the broken pipe its shut connection gives next.
TEST_F(IpcTest, ACallWhoseContextHasEndedSaysSoAndReachesNoHandler) {
  std::atomic<int> calls{0};
  auto owner = Acquire(ctx_, profile_, "helper", Echo(&calls));
  ASSERT_TRUE(owner);
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  cancel();
  auto st = Call(ctx, profile_, "helper", "status", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(runtime::kCanceled)) << st.error().Text();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(Call(ctx_, profile_, "helper", "status", std::nullopt)) << "the owner still serves";
}

TEST_F(IpcTest, ReplyAfterRunsOnlyOnceTheReplyIsDelivered) {
  std::atomic<bool> ran{false}, told{false}, delivered{true};
  Handler h = [&](const Context&, const std::string& command, const nlohmann::json&) -> Result<HandlerReply> {
    if (command == "quit") return ReplyAfter(nlohmann::json("bye"), [&] { ran = true; });
    return ReplyWithCompletion(std::nullopt, [&](bool d) {
      delivered = d;
      told = true;
    });
  };
  auto owner = Acquire(ctx_, profile_, "gui", h);
  ASSERT_TRUE(owner);
  nlohmann::ordered_json got;
  ASSERT_TRUE(Call(ctx_, profile_, "gui", "quit", std::nullopt, &got));
  EXPECT_EQ(got, "bye");
  EXPECT_TRUE(base::testing::WaitUntil([&] { return ran.load(); }, 10s));
  // A caller that goes away before reading: the reply may not be delivered.
  ASSERT_TRUE(Call(ctx_, profile_, "gui", "other", std::nullopt));
  EXPECT_TRUE(base::testing::WaitUntil([&] { return told.load(); }, 10s));
  EXPECT_TRUE(delivered.load());
}

// Callers one after another are served by the threads already there (a
// window asks every 2 s: a thread made per question wakes the machine
// for nothing), and a command that takes long still leaves one waiting
// for the next caller.
TEST_F(IpcTest, ConnectionThreadsStayForTheNextCallerAndALongCommandHoldsNobodyUp) {
  std::mutex mu;
  std::set<pid_t> tids;
  std::atomic<bool> release{false}, slow_entered{false};
  auto owner = Acquire(ctx_, profile_, "gui",
                       [&](const Context&, const std::string& command, const nlohmann::json&) -> Result<HandlerReply> {
                         if (command == "slow") {
                           slow_entered = true;
                           while (!release) std::this_thread::sleep_for(1ms);
                         }
                         std::lock_guard l(mu);
                         tids.insert(static_cast<pid_t>(::gettid()));
                         return HandlerReply{};
                       });
  ASSERT_TRUE(owner) << owner.error().Text();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Call(ctx_, profile_, "gui", "status", std::nullopt));
  {
    std::lock_guard l(mu);
    // A thread a caller would be 20; one that has answered may not be
    // waiting again yet when the next caller comes (a loaded machine, the
    // thread sanitizer), so a few more are made then.
    EXPECT_LT(tids.size(), 10u) << "20 callers one after another";
  }
  std::thread slow([&] { EXPECT_TRUE(Call(ctx_, profile_, "gui", "slow", std::nullopt)); });
  while (!slow_entered) std::this_thread::sleep_for(1ms);
  auto [c, cancel] = Context::WithTimeout(ctx_, 5s);
  EXPECT_TRUE(Call(c, profile_, "gui", "status", std::nullopt)) << "answered while the slow command runs";
  cancel();
  release = true;
  slow.join();
  EXPECT_TRUE((*owner)->Close());
}

TEST_F(IpcTest, PublicRuntimeDirectoryIsRefusedAndLeftAsIs) {
  std::string rdir = fs::canonical(profile_).string() + "/desktop-runtime";
  ASSERT_EQ(::mkdir(rdir.c_str(), 0755), 0);
  ::chmod(rdir.c_str(), 0755);
  auto owner = Acquire(ctx_, profile_, "gui", nullptr);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().Text(), "desktop runtime directory must be private and not a symlink");
  auto call = Call(ctx_, profile_, "gui", "x", std::nullopt);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().Text(), "desktop runtime directory must be private and not a symlink");
  struct stat st;
  ASSERT_EQ(::stat(rdir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(IpcTest, InvalidRoleAndNonSocketEndpointAreRefused) {
  for (const char* role : {"tray", "", "Helper", "panel"}) {
    auto r = Acquire(ctx_, profile_, role, nullptr);
    ASSERT_FALSE(r) << role;
    EXPECT_EQ(r.error().Text(), "invalid desktop role");
  }
  auto bad = Call(ctx_, profile_, "nobody", "x", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid desktop role");
  std::string sock = SocketPath("gui");
  ::mkdir(fs::path(sock).parent_path().c_str(), 0700);
  fsutil::testing::WriteFile(sock, "not a socket");
  auto r = Acquire(ctx_, profile_, "gui", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "desktop role endpoint is not a socket");
  // The lock was released with the failure.
  EXPECT_TRUE(fs::remove(sock));
  EXPECT_TRUE(Acquire(ctx_, profile_, "gui", nullptr));
}

// A socket directory that someone else made first must not deny the
// desktop: it is skipped for the next private one.
TEST(SocketDir, ForeignOrPublicDirectoriesAreSkipped) {
  TestDir d;
  std::string theirs = d / "a", open = d / "b", fresh = d / "c";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ::chmod(open.c_str(), 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
  } else {
    ::chmod(theirs.c_str(), 0711);  // no other user to hand it to: make it public
  }
  auto client = internal::PickSocketDir({theirs, open, fresh}, false);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(*client, fresh);
  EXPECT_FALSE(fs::exists(fresh)) << "a client never creates the directory";
  auto owner = internal::PickSocketDir({theirs, open, fresh}, true);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, fresh);
  struct stat st;
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*internal::PickSocketDir({theirs, open, fresh}, false), fresh);
  auto only_bad = internal::PickSocketDir({theirs}, true);
  ASSERT_FALSE(only_bad);
  EXPECT_EQ(only_bad.error().Text(), ::geteuid() == 0 ? "desktop runtime directory belongs to another user"
                                                      : "desktop runtime directory must be private and not a symlink");
}

}  // namespace
}  // namespace kivo::desktopprocess

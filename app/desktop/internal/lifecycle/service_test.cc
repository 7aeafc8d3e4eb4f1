#include "app/desktop/internal/lifecycle/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/fsutil/test_dir.h"
#include "internal/localapi/client.h"
#include "internal/localapi/testserver/test_server.h"

namespace kivo::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::testing::JsonReply;
using api::testing::TestServer;
using fsutil::testing::TestDir;
using runtime::Context;

// A "kivod" that only records that it was started.
std::string MarkingKivod(const TestDir& d) {
  std::string path = d / "kivod";
  fsutil::testing::WriteFile(path, "#!/bin/sh\ntouch \"$0.started\"\nexit 1\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string InstanceJson(const std::string& dir, const std::string& mode, bool retiring) {
  nlohmann::json j{{"id", std::string(32, 'a')}, {"pid", 4242}, {"directory", dir}, {"mode", mode},
                   {"started_at_ms", 1}, {"leases", 0}, {"retiring", retiring}};
  return j.dump();
}

TEST(AcquireService, DecidesOnTheServiceThatAnswers) {
  TestDir d;
  std::string profile = fs::canonical(d.path()).string();
  std::string kivod = MarkingKivod(d);
  struct Case {
    std::string dir, mode;
    bool retiring;
    std::string want;  // "" for reuse
  } cases[] = {
      {profile, "standalone", false, ""},
      {profile, "desktop", false, "a desktop already owns this service; retry after it exits"},
      {profile, "cli-temporary", false, "a kivo command is using a temporary service; retry after it finishes"},
      {profile, "cli-temporary", true, "a kivo command is using a temporary service; retry after it finishes"},
      {"/elsewhere", "standalone", false, "socket belongs to a different state directory"},
      {profile, "shared", false, "unrecognized service ownership mode"},
  };
  for (const Case& c : cases) {
    std::string body = InstanceJson(c.dir, c.mode, c.retiring);
    TestServer server([&](const api::testing::RecordedRequest&) { return JsonReply(200, body); });
    int ready_calls = 0;
    bool reused = false;
    auto got = AcquireService(Context::Background(), profile, server.path(), kivod, nullptr, [&](bool r) {
      ++ready_calls;
      reused = r;
    });
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, nullptr) << "a reused service is not the desktop's";
      EXPECT_EQ(ready_calls, 1);
      EXPECT_TRUE(reused);
    } else {
      ASSERT_FALSE(got) << c.mode;
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_EQ(ready_calls, 0);
    }
    EXPECT_EQ(server.Requests().at(0).Line(), "GET /v1/service");
  }
  EXPECT_FALSE(fs::exists(kivod + ".started")) << "no case may start a service";
}

TEST(AcquireService, WaitsOutARetiringServiceWithinItsBudget) {
  TestDir d;
  std::string profile = fs::canonical(d.path()).string();
  std::string body = InstanceJson(profile, "desktop", true);
  TestServer server([&](const api::testing::RecordedRequest&) { return JsonReply(200, body); });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 350ms);
  auto got = AcquireService(ctx, profile, server.path(), MarkingKivod(d));
  cancel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "wait for service retirement: context deadline exceeded");
  EXPECT_GE(server.Requests().size(), 2u) << "probed again after 100 ms";
}

TEST(AcquireService, RefusesAProgramThatIsNotExecutableAndHonoursAdmission) {
  TestDir d;
  fsutil::testing::WriteFile(d / "kivod", "");
  auto got = AcquireService(Context::Background(), d.path(), d / "kivo.sock", d / "kivod");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "kivod is not an executable file");
  auto refused = AcquireService(Context::Background(), d.path(), d / "kivo.sock", MarkingKivod(d),
                                [](const std::string&) -> Status { return Fail(Error::New("setup required")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "setup required");
}

TEST(AcquireService, AStartThatFailsLeavesNothingRunning) {
  TestDir d;
  std::string profile = fs::canonical(d.path()).string();
  std::string kivod = MarkingKivod(d);
  auto got = AcquireService(Context::Background(), profile, profile + "/custom.sock", kivod);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "kivod exited before readiness: exit status 1; see desktop-daemon.log");
  EXPECT_TRUE(fs::exists(kivod + ".started"));
}

#ifdef KIVOD_PATH
// The real service, started desktop-owned on a fresh profile.
class OwnedService : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = fs::canonical(dir_.path()).string() + "/p";
    fs::create_directories(profile_);
    ::chmod(profile_.c_str(), 0700);
    socket_ = profile_ + "/custom.sock";  // never the login-started one
  }
  Result<std::unique_ptr<Process>> Start() {
    bool reused = true;
    auto p = AcquireService(Context::Background(), profile_, socket_, KIVOD_PATH, nullptr,
                            [&](bool r) { reused = r; });
    EXPECT_FALSE(reused);
    return p;
  }
  TestDir dir_;
  std::string profile_, socket_;
};

TEST_F(OwnedService, StartsDesktopOwnedAndStopsWhenThePipeCloses) {
  auto p = Start();
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_NE(*p, nullptr);
  EXPECT_EQ((*p)->instance().mode, "desktop");
  EXPECT_EQ((*p)->instance().directory, profile_);
  EXPECT_EQ((*p)->instance().pid, (*p)->pid());
  // A second desktop is refused while this one owns the service.
  auto second = AcquireService(Context::Background(), profile_, socket_, KIVOD_PATH);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "a desktop already owns this service; retry after it exits");
  EXPECT_TRUE((*p)->Stop()) << "a clean retirement";
  EXPECT_TRUE((*p)->Done().Fired());
}

TEST_F(OwnedService, DetachLeavesAStandaloneServiceThatStopNoLongerTouches) {
  auto p = Start();
  ASSERT_TRUE(p && *p) << (p ? "" : p.error().Text());
  ASSERT_TRUE((*p)->Detach(Context::Background()));
  EXPECT_TRUE((*p)->Stop()) << "detached: nothing to do";
  api::Client client(socket_);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto j = client.Service(ctx);
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ((*j)["mode"], "standalone");
  EXPECT_EQ((*j)["pid"], (*p)->pid());
  // Now it is the user's: a new acquisition reuses it.
  auto again = AcquireService(ctx, profile_, socket_, KIVOD_PATH);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, nullptr);
  ASSERT_TRUE(client.StopService(ctx, (*j)["id"].get<std::string>()));
  cancel();
  EXPECT_TRUE((*p)->Done().WaitFor(20s));
}

// A service that died before the hand-over: the release line finds no
// reader, and that is a failed detach, not the end of the helper.
TEST_F(OwnedService, DetachOfAServiceThatDiedFailsWithoutEndingTheCaller) {
  auto p = Start();
  ASSERT_TRUE(p && *p) << (p ? "" : p.error().Text());
  ASSERT_EQ(::kill((*p)->pid(), SIGKILL), 0);
  ASSERT_TRUE((*p)->Done().WaitFor(20s));
  auto st = (*p)->Detach(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("owned service exited before release confirmation"), std::string::npos)
      << st.error().Text();
  EXPECT_NE(st.error().Text().find("write release line"), std::string::npos) << st.error().Text();
}
#endif

TEST(Reused, OnlyARegularFileWithExactlyTheId) {
  TestDir d;
  EXPECT_FALSE(Reused(d.path(), "abc"));
  fsutil::testing::WriteFile(d / "kivod-login-instance", "abc");
  EXPECT_TRUE(Reused(d.path(), "abc"));
  EXPECT_FALSE(Reused(d.path(), "ab"));
  fsutil::testing::WriteFile(d / "kivod-login-instance", "abc\n");
  EXPECT_FALSE(Reused(d.path(), "abc"));
  fs::remove(d / "kivod-login-instance");
  fsutil::testing::WriteFile(d / "target", "abc");
  fs::create_symlink(d / "target", d / "kivod-login-instance");
  EXPECT_FALSE(Reused(d.path(), "abc"));
}

}  // namespace
}  // namespace kivo::lifecycle

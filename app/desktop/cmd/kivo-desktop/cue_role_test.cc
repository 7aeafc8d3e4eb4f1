#include "app/desktop/cmd/kivo-desktop/cue_role.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/fsutil/test_dir.h"
#include "internal/localapi/client.h"
#include "internal/localapi/testserver/test_server.h"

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
      return JsonReply(200, R"({"slot":{"cue_id":"c1","history_id":"h","actions":[{"key":"open","title":"Open"}],)"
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

}  // namespace
}  // namespace kivo::desktop

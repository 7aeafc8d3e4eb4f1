// The external API served by the running kivod: the configuration turns it
// on, the token file guards it, a write lands in the real history, and
// SIGTERM takes it down with the service.
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/external_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/localapi/client.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::FreePort;
using testing::Kivod;
using testing::Local;
using testing::RequestOnce;
using testing::WaitForFile;

TEST(KivodExternalTest, TheConfiguredExternalAPIAnswersOnlyItsTokenAndStopsWithTheService) {
  TestDir home;
  std::string profile = home / ".config/kivo";
  ASSERT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0);
  int port = FreePort();
  fsutil::testing::WriteFile(profile + "/config.toml", "[external_api]\nenabled = true\nlisten = \"127.0.0.1:" +
                                                           std::to_string(port) + "\"\n");
  Kivod k(home, {});
  ASSERT_TRUE(WaitForFile(profile + "/kivo.sock")) << k.Stderr();
  ASSERT_TRUE(WaitForFile(profile + "/external-api.token")) << k.Stderr();
  std::string token = fsutil::testing::ReadFile(profile + "/external-api.token");
  ASSERT_EQ(token.size(), 53u) << token;
  token.pop_back();  // the line feed
  struct stat st{};
  ASSERT_EQ(::stat((profile + "/external-api.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Refused: no token, a wrong token, and a method the API does not serve.
  std::string wrong = token;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  struct Refusal {
    std::string method, token;
    int status;
  } refusals[] = {{"GET", "", 401}, {"GET", wrong, 401}, {"POST", token, 405}};
  for (const auto& r : refusals) {
    auto got = RequestOnce(port, r.method, "/ext/v1/clipboard", r.token);
    EXPECT_EQ(got.status, r.status) << r.method << " " << got.head << got.body;
    auto j = nlohmann::json::parse(got.body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j["reason"].is_string()) << got.body;
  }

  // An authenticated write goes through the engine into the history.
  auto put = RequestOnce(port, "PUT", "/ext/v1/clipboard", token,
                         "Content-Type: text/plain; charset=utf-8\r\n", "from an integration");
  ASSERT_EQ(put.status, 200) << put.head << put.body << k.Stderr();
  auto w = nlohmann::json::parse(put.body, nullptr, false);
  ASSERT_TRUE(w.is_object()) << put.body;
  EXPECT_EQ(w["ok"], true);
  EXPECT_EQ(w["mode"], "sync");  // no desktop clipboard in this build
  EXPECT_TRUE(w["client_write_id"].get<std::string>().starts_with("ext-")) << put.body;
  EXPECT_TRUE(w["sync_disposition"].is_string()) << put.body;

  // Authenticated reads: the health route says what this service offers,
  // and without a desktop clipboard the clipboard view is the received one,
  // empty here (204).
  auto health = RequestOnce(port, "GET", "/ext/v1/health", token);
  ASSERT_EQ(health.status, 200) << health.head << health.body;
  auto hj = nlohmann::json::parse(health.body, nullptr, false);
  ASSERT_TRUE(hj.is_object()) << health.body;
  EXPECT_EQ(hj["capabilities"]["read"], true);
  EXPECT_EQ(hj["capabilities"]["write"], true);
  EXPECT_EQ(hj["capabilities"]["system_clipboard"], false);
  auto get = RequestOnce(port, "GET", "/ext/v1/clipboard?source=auto", token, "Accept: application/json\r\n");
  EXPECT_EQ(get.status, 204) << get.head << get.body;
  EXPECT_EQ(get.body, "");

  // The write is the newest history item, with the bytes the client sent.
  std::string sock = profile + "/kivo.sock";
  auto local = [&](const std::string& target) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
    testing::HttpReply r;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        testing::SendText(fd, "GET " + target + " HTTP/1.1\r\nHost: kivo\r\n\r\n"))
      r = testing::ReadReply(fd);
    ::close(fd);
    return r;
  };
  auto hist = local("/v1/history?limit=1");
  ASSERT_EQ(hist.status, 200) << hist.head << hist.body;
  auto items = nlohmann::json::parse(hist.body, nullptr, false);
  ASSERT_TRUE(items.is_object() && items["items"].size() == 1u) << hist.body;
  EXPECT_EQ(items["items"][0]["kind"], "text");
  auto content = local("/v1/history/" + items["items"][0]["id"].get<std::string>() + "/content");
  EXPECT_EQ(content.status, 200) << content.head;
  EXPECT_EQ(content.body, "from an integration");

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  EXPECT_EQ(testing::DialLoopback(port), -1);
  EXPECT_FALSE(testing::Exists(profile + "/external-api-staging"));
}

TEST(KivodExternalTest, EveryInterfaceWarnsInStatusAndTheSocketRotatesTheToken) {
  TestDir home;
  std::string profile = home / ".config/kivo";
  ASSERT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0);
  int port = FreePort();
  fsutil::testing::WriteFile(profile + "/config.toml", "[external_api]\nenabled = true\nlisten = \"0.0.0.0:" +
                                                           std::to_string(port) + "\"\n");
  Kivod k(home, {});
  std::string sock = profile + "/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  ASSERT_TRUE(WaitForFile(profile + "/external-api.token")) << k.Stderr();

  // The warning is in the configuration state and was logged at start.
  auto cfg = Local(sock, "GET", "/v1/config");
  ASSERT_EQ(cfg.status, 200) << cfg.head << cfg.body;
  auto state = nlohmann::json::parse(cfg.body, nullptr, false);
  ASSERT_TRUE(state.is_object()) << cfg.body;
  const auto& ext = state["config"]["external_api"];
  EXPECT_EQ(ext.value("listening", false), true) << ext.dump();
  std::string warning = ext.value("listen_warning", "");
  EXPECT_NE(warning.find("unencrypted"), std::string::npos) << ext.dump();
  EXPECT_NE(k.Stderr().find(warning), std::string::npos) << k.Stderr();

  // The token routes on the socket: the stored token, then a rotation that
  // ends an open event stream and refuses the old token.
  auto shown = Local(sock, "GET", "/v1/external-api/token");
  ASSERT_EQ(shown.status, 200) << shown.head << shown.body;
  std::string token = nlohmann::json::parse(shown.body)["token"];
  std::string file = fsutil::testing::ReadFile(profile + "/external-api.token");
  EXPECT_EQ(token + "\n", file);
  int fd = testing::DialLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendText(fd, "GET /ext/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
  std::string got;
  testing::ReadUntil(fd, got, [](const std::string& s) { return s.find("event: ready") != std::string::npos; });
  ASSERT_NE(got.find("event: ready"), std::string::npos) << got;
  // The command line's client drives the rotation.
  api::Client client(sock);
  auto rotated = client.RotateExternalAPIToken(runtime::Context::Background());
  ASSERT_TRUE(rotated) << rotated.error().Text();
  std::string fresh = *rotated;
  EXPECT_NE(fresh, token);
  EXPECT_EQ(fresh + "\n", fsutil::testing::ReadFile(profile + "/external-api.token"));
  EXPECT_FALSE(testing::ReadUntil(fd, got, [](const std::string&) { return false; })) << "the stream stayed open";
  ::close(fd);
  EXPECT_EQ(RequestOnce(port, "GET", "/ext/v1/health", token).status, 401);
  EXPECT_EQ(RequestOnce(port, "GET", "/ext/v1/health", fresh).status, 200);

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

}  // namespace
}  // namespace kivo::kivod

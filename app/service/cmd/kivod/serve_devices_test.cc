// kivod's pairing, device, channel, binding, received-content, action and
// clipboard routes, answered by the real node on a fresh profile. The
// device roster, the clipboard bridge and the plug-in registry are not
// installed in this build: every answer is an empty list or their own
// refusal, never a made-up success; requests the node checks itself are
// refused with their texts.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/peer_process_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/encoding/encoding.h"
#include "internal/rendezvous/fake_service_test.h"
#include "internal/rendezvous/rendezvous.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Call;
using testing::Kivod;
using testing::PeerPair;
using testing::Reply;
using testing::WaitForFile;

TEST(KivodDevicesTest, RoutesAnswerFromTheNodeWithTheirLeastFormsAndRefusals) {
  TestDir home;
  // Without the built-in peer plug-in, so that pairing answers its least
  // forms.
  testing::WriteProfileConfig(home, "[plugins.instances.\"builtin.nettrell\"]\nenabled = false\n");
  Kivod k(home, {});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();

  // Empty lists where there is nothing to list.
  struct List {
    std::string path;
    nlohmann::json want;
  };
  for (const List& l : std::vector<List>{{"/v1/pending", nlohmann::json::array()},
                                         {"/v1/candidates", nlohmann::json::array()},
                                         {"/v1/sync-backends", nlohmann::json::array()},
                                         {"/v1/received", nlohmann::json::array()},
                                         // the built-in image export action only
                                         {"/v1/actions", nlohmann::json::parse(
                                              R"({"actions":[{"accepts":["image"],"icon":"download",)"
                                              R"("key":"builtin.export/export_image","placements":)"
                                              R"(["history.context_menu","history.actionbar_more"],)"
                                              R"("plugin_id":"builtin.export","post_actions":["notify"],)"
                                              R"("title":"导出图片"}]})")}}) {
    Reply r = Call(sock, "GET", l.path);
    EXPECT_EQ(r.status, 200) << l.path << "\n" << r.raw;
    EXPECT_EQ(r.body, l.want) << l.path;
  }
  Reply caps = Call(sock, "GET", "/v1/capabilities");
  EXPECT_EQ(caps.status, 200) << caps.raw;
  EXPECT_TRUE(caps.body.contains("host")) << caps.raw;

  // Refusals, each with its status, reason and text.
  struct Refused {
    std::string method, path, body;
    int status;
    std::string reason, error;
  };
  const std::vector<Refused> cases = {
      {"GET", "/v1/code", "", 404, "", "no pairing code is being shown"},
      {"POST", "/v1/join", R"({"code":7})", 400, "", "body must contain a pairing code and optional backend_id"},
      {"POST", "/v1/join", R"({"code":"12345"})", 400, "incomplete", "enter all 6 digits of the code"},
      {"POST", "/v1/join", R"({"code":"123456"})", 501, "unsupported", "no peer-to-peer backend is installed"},
      {"POST", "/v1/code", "", 501, "unsupported", "that sync backend cannot pair devices"},
      {"DELETE", "/v1/peers/nobody", "", 404, "not_found", "no such device or binding"},
      {"PATCH", "/v1/channels/c1", R"({"revision":1})", 400, "", "nothing to change"},
      {"PATCH", "/v1/channels/c1", R"({"revision":1,"enabled":true})", 404, "not_found", "no such channel"},
      {"PATCH", "/v1/bindings/b1", R"({"revision":1,"enabled":false})", 404, "not_found",
       "no such device or binding"},
      {"GET", "/v1/received/r1/content", "", 404, "not_found", "receipt expired or absent"},
      {"GET", "/v1/clipboard", "", 503, "unavailable", "the desktop clipboard bridge is not installed"},
      {"PUT", "/v1/clipboard", "{}", 400, "", "nothing to set"},
      {"PUT", "/v1/clipboard", R"({"files":["/"]})", 400, "", "/ is not a regular file"},
      {"POST", "/v1/history/h1/actions/p/a", "{}", 404, "not_found", "no such action"},
      {"POST", "/v1/operations/nope/discard", "", 410, "resource_expired", "the operation belongs to an earlier instance"},
      {"POST", "/v1/transfers", R"({"snapshot":{"Parts":[]}})", 400, "invalid_argument", "nothing to send"},
      // A temporary transfer starts on its own one-off overlay endpoint.
      {"POST", "/v1/transfers", R"({"snapshot":{"Parts":[{"Format":"text/plain","Data":"aGk="}]}})", 200, "", ""},
      {"GET", "/v1/transfers/t1", "", 404, "not_found", "no such transfer"},
      {"DELETE", "/v1/transfers/t1", "", 404, "not_found", "no such transfer"},
      {"POST", "/v1/receive", R"({"source":" 123456 "})", 503, "unavailable", "the code service is unavailable"},
      {"GET", "/v1/operations/nope", "", 410, "resource_expired", "the operation belongs to an earlier instance"},
      {"POST", "/v1/transfers", R"({"snap":1})", 400, "invalid_argument", "invalid transfer"},
  };
  for (const Refused& c : cases) {
    Reply r = Call(sock, c.method, c.path, c.body);
    const std::string what = c.method + " " + c.path + " " + c.body;
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.raw;
    ASSERT_TRUE(r.body.is_object()) << what << "\n" << r.raw;
    EXPECT_EQ(r.body.value("error", ""), c.error) << what;
    EXPECT_EQ(r.body.value("reason", ""), c.reason) << what;
  }

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// Pairing through the built kivod and kivo, with the rendezvous service of
// the profile's settings on loopback. The profile turns the built-in peer
// plug-in off, so no peer sync backend runs: a code cannot be made (no
// backend offers a pairing address), joins stop before anything is sent,
// each in its own words, and the code service is never asked.
TEST(KivodPairingTest, CodesAndJoinsAnswerFromTheEngineWithoutAPeerBackend) {
  TestDir home;
  {
    Kivod init(home, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  {
    std::ofstream cfg(home / ".config/kivo/config.toml", std::ios::app);
    cfg << "\n[plugins.instances.\"builtin.nettrell\"]\nenabled = false\n";
  }
  rendezvous::testing::FakeRendezvous rv(runtime::SystemClock());
  const std::map<std::string, std::string> env = {{"KIVO_RENDEZVOUS_URL", rv.URL()}};
  Kivod k(home, {}, env);
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();

  rendezvous::Ticket t{"peer_sessions", "builtin.nettrell", std::vector<uint8_t>(32, 3), {'a', 'd', 'd', 'r'},
                       std::vector<uint8_t>(16, 5)};
  struct Case {
    std::string what, method, path, body;
    int status;
    std::string reason, error;
  };
  const std::vector<Case> cases = {
      {"no code at first", "GET", "/v1/code", "", 404, "", "no pairing code is being shown"},
      {"create a code", "POST", "/v1/code", "", 501, "unsupported", "that sync backend cannot pair devices"},
      {"still no code", "GET", "/v1/code", "", 404, "", "no pairing code is being shown"},
      {"export a ticket", "POST", "/v1/pairing-ticket", "", 501, "unsupported",
       "that sync backend cannot pair devices"},
      {"join by code", "POST", "/v1/join", R"({"code":"123 456"})", 501, "unsupported",
       "no peer-to-peer backend is installed"},
      {"join by a five-digit code", "POST", "/v1/join", R"({"code":"12-345"})", 400, "incomplete",
       "enter all 6 digits of the code"},
      {"join by ticket", "POST", "/v1/peers", nlohmann::json{{"addr", t.Text()}}.dump(), 501, "unsupported",
       "no peer-to-peer backend is installed"},
      {"join by a broken ticket", "POST", "/v1/peers", R"({"addr":"kivo-pair:AAAA"})", 400, "invalid_argument",
       "that is not a valid pairing ticket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Call(sock, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    ASSERT_TRUE(r.body.is_object()) << r.raw;
    EXPECT_EQ(r.body.value("error", ""), c.error);
    EXPECT_EQ(r.body.value("reason", ""), c.reason);
  }
  // Cancelling with nothing live succeeds.
  Reply cancel = Call(sock, "DELETE", "/v1/code");
  EXPECT_LT(cancel.status, 300) << cancel.raw;

  // The command line shows the same answers.
  {
    Kivod join(home, {"pair", "123-456"}, env, false, KIVO_CLI_PATH);
    EXPECT_NE(join.Wait(), 0);
    EXPECT_NE((join.Stderr() + join.Stdout()).find("no peer-to-peer backend is installed"), std::string::npos)
        << join.Stderr() << join.Stdout();
  }
  {
    Kivod offer(home, {"pair", "--no-qr"}, env, true, KIVO_CLI_PATH);
    offer.CloseStdin();
    EXPECT_NE(offer.Wait(), 0);
    EXPECT_NE((offer.Stderr() + offer.Stdout()).find("that sync backend cannot pair devices"), std::string::npos)
        << offer.Stderr() << offer.Stdout();
  }
  // Nothing reached the code service: no request carried a code or ticket.
  EXPECT_TRUE(rv.Requests().empty());

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// Two built kivod on their own profiles pair over the overlay on this
// machine's own addresses: a ticket from one, a join on the other, an
// approval on each side, and then each lists the other as connected and
// a text copied on one reaches the other.
TEST(KivodPeerProcessTest, TwoServicesPairConnectAndSyncATextOverTheOverlay) {
  PeerPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  const std::string &sa = pair.sa, &sb = pair.sb, &idb = pair.idb;
  // A text committed on one device arrives in the other's history, once,
  // and the sender's target reports the receiver's receipt.
  const std::string text = "copied on a, pasted on b";
  auto submission = testing::TextSubmission;
  Reply sub = Call(sa, "POST", "/v1/submissions", submission("req-a-1", text));
  ASSERT_EQ(sub.status, 200) << sub.raw << pair.a->Stderr();
  Reply page;
  auto arrived = [&] {
    page = Call(sb, "GET", "/v1/history");
    return page.status == 200 && page.body.is_object() && page.body["items"].size() == 1;
  };
  ASSERT_TRUE(base::testing::WaitUntil(arrived, std::chrono::seconds(30))) << page.raw << pair.b->Stderr();
  const std::string item = page.body["items"][0].value("id", "");
  Reply content = Call(sb, "GET", "/v1/history/" + item + "/content?part=0");
  EXPECT_NE(content.raw.find(text), std::string::npos) << content.raw;
  // The sender's item names B as its target with the receiver's receipt,
  // and nothing travels back: A still holds its one item.
  Reply back;
  auto receipted = [&] {
    back = Call(sa, "GET", "/v1/history");
    if (back.status != 200 || !back.body.is_object() || back.body["items"].size() != 1) return false;
    const auto& targets = back.body["items"][0]["sync_targets"];
    return targets.is_array() && targets.size() == 1 && targets[0].value("peer_id", "") == idb &&
           targets[0].value("state", "") == "sent" && targets[0].value("receipt_stage", "") == "remote_received" &&
           targets[0].value("transport_route", "") == "p2p";
  };
  EXPECT_TRUE(base::testing::WaitUntil(receipted, std::chrono::seconds(30))) << back.raw;
  // And the other way.
  ASSERT_EQ(Call(sb, "POST", "/v1/submissions", submission("req-b-1", "copied on b")).status, 200) << pair.b->Stderr();
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        back = Call(sa, "GET", "/v1/history");
        return back.status == 200 && back.body.is_object() && back.body["items"].size() == 2;
      },
      std::chrono::seconds(30)))
      << back.raw << pair.a->Stderr();
  pair.Stop();
}

// Both sides of a session show its link: the side that dialled and the
// side that only accepted (it has no address of the other to dial), in
// the status record and in `kivo device list`.
TEST(KivodPeerProcessTest, BothSidesListTheLinkOfTheirSession) {
  PeerPair pair;
  pair.init = true;
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  for (const auto& [home, sock] : {std::pair{&pair.home_a, pair.sa}, std::pair{&pair.home_b, pair.sb}}) {
    SCOPED_TRACE(sock);
    Reply status;
    EXPECT_TRUE(base::testing::WaitUntil(
        [&] {
          status = Call(sock, "GET", "/v1/status");
          const auto& peers = status.body.is_object() ? status.body["peers"] : nlohmann::json();
          return peers.is_array() && peers.size() == 1 &&
                 !peers[0]["bindings"][0].value("connection_path", "").empty();
        },
        std::chrono::seconds(30)))
        << status.raw;
    Kivod list(*home, {"device", "list", "--refresh"}, {}, false, KIVO_CLI_PATH);
    ASSERT_EQ(list.Wait(), 0) << list.Stderr();
    const std::string out = list.Stdout();
    EXPECT_NE(out.find("STATE"), std::string::npos) << out;
    // "online (direct, 1ms)" and the like: the path (and latency) in brackets.
    EXPECT_NE(out.find("online ("), std::string::npos) << out;
  }
  pair.Stop();
}

// The session layer reports to the service's diagnostics: with the local
// log at debug, both ends of the connection leave their "sync.connection"
// lines, each one the protocol's own words and no device content.
TEST(KivodPeerProcessTest, ADebugLogCarriesTheSessionsConnectionLines) {
  const std::string debug = "[logging]\nlevel = \"debug\"\n";
  PeerPair pair(debug, debug);
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  pair.Stop();
  for (const auto* home : {&pair.home_a, &pair.home_b}) {
    SCOPED_TRACE(home->path());
    const auto lines = testing::LocalLogLines(*home / ".config/kivo", "sync.connection");
    ASSERT_FALSE(lines.empty()) << "no connection line in the local log";
    bool handshake = false;
    for (const auto& j : lines) {
      ASSERT_TRUE(j.is_object()) << j.dump();
      EXPECT_EQ(j.value("msg", ""), "sync.connection") << j.dump();
      EXPECT_EQ(j.value("level", ""), "DEBUG") << j.dump();
      EXPECT_FALSE(j.value("phase", "").empty()) << j.dump();
      EXPECT_FALSE(j.value("result", "").empty()) << j.dump();
      handshake = handshake || j.value("phase", "") == "identity_handshake";
    }
    EXPECT_TRUE(handshake) << "no handshake line among " << lines.size();
  }
}

}  // namespace
}  // namespace kivo::kivod

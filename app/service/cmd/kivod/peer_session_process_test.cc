// Two built kivod on their own profiles over the overlay on this machine:
// pairing by a code through a rendezvous service on loopback, revoking a
// paired device, pausing and resuming the sync path to it, and switching
// sync off and on, and sending to the paired device, each driven through
// the built kivo as a user would.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "app/service/cmd/kivod/peer_process_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/rendezvous/fake_service_test.h"
#include "internal/runtime/clock.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Call;
using testing::Kivod;
using testing::PeerPair;
using testing::Reply;

struct CliRun {
  int code;
  std::string out, err;
};

// The built kivo on `home`'s profile, standard input from /dev/null.
CliRun Cli(const TestDir& home, const std::vector<std::string>& args) {
  Kivod k(home, args, {}, false, KIVO_CLI_PATH);
  int code = k.Wait().value_or(-1);
  return {code, k.Stdout(), k.Stderr()};
}

// `sock`'s one listed peer (null when it lists none or several).
nlohmann::json OnlyPeer(const std::string& sock) {
  Reply st = Call(sock, "GET", "/v1/status");
  const auto& peers = st.body.is_object() ? st.body["peers"] : nlohmann::json();
  return peers.is_array() && peers.size() == 1 ? peers[0] : nlohmann::json();
}

// `n` once `sock`'s history holds exactly `n` items; -1 when it did not
// within the bound.
int WaitForHistorySize(const std::string& sock, size_t n) {
  Reply page;
  bool ok = base::testing::WaitUntil(
      [&] {
        page = Call(sock, "GET", "/v1/history");
        return page.status == 200 && page.body.is_object() && page.body["items"].size() == n;
      },
      std::chrono::seconds(30));
  return ok ? static_cast<int>(n) : -1;
}

// A shows a code with `kivo pair` (no terminal: it prints the code and,
// with a standing service, returns); B joins with the code; the code
// service hands A's ticket over once and the code is used up. Both then
// wait for their user's approval and, approved, connect.
TEST(KivodPeerProcessTest, TwoServicesPairByACodeThroughTheRendezvousService) {
  rendezvous::testing::FakeRendezvous rv(runtime::SystemClock());
  PeerPair pair;
  pair.init = true;
  pair.env_a = pair.env_b = {{"KIVO_RENDEZVOUS_URL", rv.URL()}};
  ASSERT_NO_FATAL_FAILURE(pair.StartServices());

  CliRun offer = Cli(pair.home_a, {"pair", "--no-qr"});
  ASSERT_EQ(offer.code, 0) << offer.err << offer.out;
  // The fake service hands out 123-456 first.
  const RE2 shown(
      "123 456\n\nOn the other device, enter this code in the app or run `kivo device add 123456`\\.\n"
      "Valid until [0-2][0-9]:[0-5][0-9]:[0-5][0-9], for one device\\. After it joins, run `kivo device list` on "
      "this device to find its request\\.\nCompare the fingerprints and approve on both devices\\.\n");
  EXPECT_TRUE(RE2::FullMatch(offer.out, shown)) << offer.out;
  EXPECT_EQ(offer.err, "");
  ASSERT_FALSE(rv.TicketOf("123-456").empty());
  Reply code = Call(pair.sa, "GET", "/v1/code");
  EXPECT_EQ(code.status, 200) << code.raw;
  EXPECT_EQ(code.body.value("code", ""), "123-456") << code.raw;

  CliRun join = Cli(pair.home_b, {"pair", "123", "456"});
  ASSERT_EQ(join.code, 0) << join.err << join.out << pair.b->Stderr();
  // B's join waits for A's answer, so A's request is recorded by now.
  const nlohmann::json a_as_b_sees = PeerPair::WaitForPending(pair.sb);
  const nlohmann::json b_as_a_sees = PeerPair::WaitForPending(pair.sa);
  ASSERT_TRUE(a_as_b_sees.is_object() && b_as_a_sees.is_object());
  EXPECT_EQ(a_as_b_sees.value("id", ""), pair.ida);
  EXPECT_EQ(b_as_a_sees.value("id", ""), pair.idb);
  // The request on A came in by its code; B's, by the ticket it resolved.
  EXPECT_TRUE(b_as_a_sees.value("by_code", false)) << b_as_a_sees.dump();
  const std::string name_a = a_as_b_sees.value("name", ""), name_b = b_as_a_sees.value("name", "");
  const std::string want = "Pairing with " + name_a + " (" + pair.ida + ") is pending.\nFingerprint: " +
                           a_as_b_sees.value("fingerprint", "") +
                           "  (compare it with the fingerprint on the other device)\n"
                           "Compare the fingerprints on both devices before running either approval command.\n"
                           "On " + name_a + ", approve the request from " + name_b + ".\n  kivo device approve " +
                           pair.idb + " '<fingerprint you compared>'\n"
                           "On this device, approve the request from " + name_a + ".\n  kivo device approve " +
                           pair.ida + " '<fingerprint you compared>'\n";
  EXPECT_EQ(join.out, want);
  EXPECT_EQ(join.err, "");

  // The code was resolved and used up once; A shows none any more.
  EXPECT_EQ(rv.Consumed(), std::vector<std::string>{"123-456"});
  EXPECT_TRUE(rv.TicketOf("123-456").empty());
  code = Call(pair.sa, "GET", "/v1/code");
  EXPECT_EQ(code.status, 404) << code.raw;
  EXPECT_EQ(code.body.value("error", ""), "no pairing code is being shown") << code.raw;
  // A used code joins nothing more.
  CliRun again = Cli(pair.home_b, {"pair", "123-456"});
  EXPECT_EQ(again.code, 1) << again.out;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "error: this code has expired or was already used; ask for a new one\n");

  ASSERT_NO_FATAL_FAILURE(pair.ApproveBoth());
  ASSERT_NO_FATAL_FAILURE(pair.WaitConnected());
  pair.Stop();
}

// A removes B: their session ends, B keeps dialling and finds itself a
// new request on A, never a session, until A's user approves it again.
TEST(KivodPeerProcessTest, ARemovedDeviceLosesItsSessionAndComesBackAsARequest) {
  PeerPair pair;
  pair.init = true;
  ASSERT_NO_FATAL_FAILURE(pair.Start());

  CliRun removed = Cli(pair.home_a, {"device", "remove", pair.idb});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed\n");
  EXPECT_EQ(removed.err, "");

  // B still trusts A and dials it again; A records it as a new request.
  const nlohmann::json again = PeerPair::WaitForPending(pair.sa);
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again.value("id", ""), pair.idb);
  // Neither side holds a session meanwhile.
  Reply status;
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        const nlohmann::json pb = OnlyPeer(pair.sb);
        return pb.is_object() && pb.value("id", "") == pair.ida && !pb.value("connected", false);
      },
      std::chrono::seconds(30)));
  // A lists B only as that request: no paired peer, its path pending and
  // disconnected.
  status = Call(pair.sa, "GET", "/v1/status");
  ASSERT_TRUE(status.body.is_object()) << status.raw;
  EXPECT_EQ(status.body["peers"], nlohmann::json::array()) << status.raw;
  ASSERT_EQ(status.body["pending"].size(), 1u) << status.raw;
  const auto& paths = status.body["pending"][0]["paths"];
  ASSERT_EQ(paths.size(), 1u) << status.raw;
  EXPECT_EQ(paths[0].value("state", ""), "pending") << status.raw;
  EXPECT_EQ(paths[0].value("connection", ""), "disconnected") << status.raw;
  EXPECT_FALSE(PeerPair::Connected(pair.sa, pair.idb, &status)) << status.raw;
  // A text copied on B finds no way to A: no session, so no target.
  Reply sub = Call(pair.sb, "POST", "/v1/submissions", testing::TextSubmission("req-b-1", "after removal"));
  ASSERT_EQ(sub.status, 200) << sub.raw;
  EXPECT_EQ(sub.body.value("sync_disposition", ""), "no_targets") << sub.raw;
  EXPECT_FALSE(sub.body.contains("operation_id")) << sub.raw;

  // Approved again on A, B connects again, and a new text travels.
  ASSERT_NO_FATAL_FAILURE(PeerPair::Approve(pair.sa));
  ASSERT_NO_FATAL_FAILURE(pair.WaitConnected());
  sub = Call(pair.sb, "POST", "/v1/submissions", testing::TextSubmission("req-b-2", "approved again"));
  ASSERT_EQ(sub.status, 200) << sub.raw;
  const auto items = PeerPair::WaitForItems(pair.sa, 1);
  ASSERT_EQ(items.size(), 1u) << Call(pair.sa, "GET", "/v1/history").raw;
  const std::string item = items[0].value("id", "");
  EXPECT_NE(Call(pair.sa, "GET", "/v1/history/" + item + "/content?part=0").raw.find("approved again"),
            std::string::npos);
  pair.Stop();
}

// `kivo send` to a paired device names the device on its result line, by
// the name the service lists it under.
TEST(KivodPeerProcessTest, KivoSendNamesTheDeviceOnItsResultLine) {
  PeerPair pair;
  pair.init = true;
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  const nlohmann::json peer = OnlyPeer(pair.sa);
  ASSERT_TRUE(peer.is_object());
  const std::string name = peer.value("name", "");
  ASSERT_FALSE(name.empty()) << peer.dump();

  CliRun sent = Cli(pair.home_a, {"send", "--to", pair.idb, "--connect-timeout", "0", "to b by the cli"});
  EXPECT_EQ(sent.code, 0) << sent.err << sent.out;
  EXPECT_TRUE(RE2::FullMatch(sent.out, "request_id=\\S+ history_id=\\S+ phase=committed sync=queued send=success\n"))
      << sent.out;
  EXPECT_TRUE(
      RE2::FullMatch(sent.err, "request_id=\\S+\n  · " + RE2::QuoteMeta(name) + " -> sent, p2p, remote_received\n"))
      << sent.err;
  EXPECT_EQ(WaitForHistorySize(pair.sb, 1), 1);
  pair.Stop();
}

// A pauses its sync path to B: nothing travels either way while it is
// paused; resumed, texts travel both ways again.
TEST(KivodPeerProcessTest, APausedPathCarriesNothingUntilItIsResumed) {
  PeerPair pair;
  pair.init = true;
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  const nlohmann::json peer = OnlyPeer(pair.sa);
  ASSERT_TRUE(peer.is_object());
  const std::string binding = peer["bindings"][0].value("id", "");
  const int64_t rev = peer["bindings"][0].value("revision", int64_t{0});
  ASSERT_FALSE(binding.empty());

  CliRun pause = Cli(pair.home_a, {"device", "path", "pause", binding, std::to_string(rev)});
  ASSERT_EQ(pause.code, 0) << pause.err;
  EXPECT_EQ(pause.err, "");
  auto paused = nlohmann::json::parse(pause.out, nullptr, false);
  ASSERT_TRUE(paused.is_object()) << pause.out;
  EXPECT_EQ(paused.value("id", ""), binding);
  EXPECT_EQ(paused.value("sync_enabled", true), false) << pause.out;
  const int64_t paused_rev = paused.value("revision", int64_t{0});
  EXPECT_GT(paused_rev, rev);

  Reply sub = Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("req-a-1", "paused on a"));
  EXPECT_EQ(sub.status, 200) << sub.raw;
  Reply op;
  // A's own path refuses to carry it: the target fails in the user's words.
  auto target = PeerPair::WaitForFinalTarget(pair.sa, sub.body.value("operation_id", ""), pair.idb, &op);
  EXPECT_EQ(target.value("state", ""), "failed") << op.raw;
  EXPECT_EQ(target["error"], (nlohmann::json{{"code", "sync_disabled"},
                                             {"message", "local sync policy did not allow this transfer"}}))
      << op.raw;
  EXPECT_EQ(target["progress"].value("bytes_sent", -1), 0) << op.raw;
  sub = Call(pair.sb, "POST", "/v1/submissions", testing::TextSubmission("req-b-1", "sent to a paused a"));
  EXPECT_EQ(sub.status, 200) << sub.raw;
  // B does not know of A's pause: its text reaches A, which drops it.
  target = PeerPair::WaitForFinalTarget(pair.sb, sub.body.value("operation_id", ""), pair.ida, &op);
  EXPECT_EQ(target.value("state", ""), "discarded") << op.raw;
  EXPECT_EQ(target.value("receipt_stage", ""), "remote_discarded") << op.raw;
  EXPECT_EQ(WaitForHistorySize(pair.sa, 1), 1);
  EXPECT_EQ(WaitForHistorySize(pair.sb, 1), 1);

  CliRun resume = Cli(pair.home_a, {"device", "path", "resume", binding, std::to_string(paused_rev)});
  ASSERT_EQ(resume.code, 0) << resume.err;
  auto resumed = nlohmann::json::parse(resume.out, nullptr, false);
  ASSERT_TRUE(resumed.is_object()) << resume.out;
  EXPECT_EQ(resumed.value("sync_enabled", false), true) << resume.out;
  ASSERT_NO_FATAL_FAILURE(pair.WaitConnected());
  ASSERT_EQ(Call(pair.sb, "POST", "/v1/submissions", testing::TextSubmission("req-b-2", "resumed")).status, 200);
  EXPECT_EQ(WaitForHistorySize(pair.sa, 2), 2);
  ASSERT_EQ(Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("req-a-2", "resumed too")).status, 200);
  EXPECT_EQ(WaitForHistorySize(pair.sb, 3), 3);
  pair.Stop();
}

// Sync switched off on A (the configuration saved by `kivo config set`)
// pauses it both ways while the devices stay connected: A sends nothing,
// and what B sends A drops; switched on again, texts travel both ways.
TEST(KivodPeerProcessTest, SyncSwitchedOffOnOneSideCarriesNothingUntilSwitchedOn) {
  PeerPair pair;
  pair.init = true;
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  // The [sync] table of what `kivo config set` printed.
  auto sync_table = [](const std::string& out) {
    auto at = out.find("\n[sync]\n");
    if (at == std::string::npos) return std::string();
    return out.substr(at + 1, out.find("\n[", at + 1) - at);
  };
  CliRun off = Cli(pair.home_a, {"config", "set", "sync.enabled", "false"});
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_NE(sync_table(off.out).find("\nenabled = false\n"), std::string::npos) << off.out;
  EXPECT_EQ(off.err, "");
  // The service took the change at once.
  Reply cfg = Call(pair.sa, "GET", "/v1/config");
  ASSERT_TRUE(cfg.body.is_object()) << cfg.raw;
  EXPECT_EQ(cfg.body["config"]["sync"].value("enabled", true), false) << cfg.raw;

  // A sends nothing: its text stays at home.
  Reply sub = Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("req-a-1", "sync off on a"));
  ASSERT_EQ(sub.status, 200) << sub.raw;
  EXPECT_EQ(sub.body.value("sync_disposition", ""), "disabled") << sub.raw;
  EXPECT_FALSE(sub.body.contains("operation_id")) << sub.raw;
  // B's text reaches A, which drops it and says why.
  sub = Call(pair.sb, "POST", "/v1/submissions", testing::TextSubmission("req-b-1", "to a with sync off"));
  ASSERT_EQ(sub.status, 200) << sub.raw;
  Reply op;
  auto target = PeerPair::WaitForFinalTarget(pair.sb, sub.body.value("operation_id", ""), pair.ida, &op);
  EXPECT_EQ(target.value("state", ""), "discarded") << op.raw;
  EXPECT_EQ(target.value("receipt_stage", ""), "remote_discarded") << op.raw;
  EXPECT_EQ(target["error"],
            (nlohmann::json{{"code", "suspended"}, {"message", "sync is paused on the receiving device"}}))
      << op.raw;
  EXPECT_EQ(WaitForHistorySize(pair.sa, 1), 1);
  EXPECT_EQ(WaitForHistorySize(pair.sb, 1), 1);
  // The devices stay connected.
  Reply status;
  EXPECT_TRUE(PeerPair::Connected(pair.sa, pair.idb, &status)) << status.raw;
  EXPECT_TRUE(PeerPair::Connected(pair.sb, pair.ida, &status)) << status.raw;

  CliRun on = Cli(pair.home_a, {"config", "set", "sync.enabled", "true"});
  ASSERT_EQ(on.code, 0) << on.err;
  EXPECT_NE(sync_table(on.out).find("\nenabled = true\n"), std::string::npos) << on.out;
  ASSERT_EQ(Call(pair.sb, "POST", "/v1/submissions", testing::TextSubmission("req-b-2", "sync on again")).status, 200);
  EXPECT_EQ(WaitForHistorySize(pair.sa, 2), 2);
  ASSERT_EQ(Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("req-a-2", "on again")).status, 200);
  EXPECT_EQ(WaitForHistorySize(pair.sb, 3), 3);
  pair.Stop();
}

}  // namespace
}  // namespace kivo::kivod

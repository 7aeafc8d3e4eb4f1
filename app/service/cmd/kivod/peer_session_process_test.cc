// Two built kivod on their own profiles over the overlay on this machine:
// pairing by a code through a rendezvous service on loopback, revoking a
// paired device, pausing and resuming the sync path to it, and switching
// sync off and on, and sending to the paired device (the largest text
// too), each driven through the built kivo as a user would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <sqlite3.h>

#include "app/service/cmd/kivod/overlay_stall.h"
#include "app/service/cmd/kivod/own_network_testutil_test.h"
#include "app/service/cmd/kivod/peer_process_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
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
  EXPECT_EQ(b_as_a_sees.value("pair_method", ""), "code") << b_as_a_sees.dump();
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
  // A text copied on B finds no way to A. Moments after the session
  // ended B cannot tell A's refusal from A being away for a moment: the
  // text waits for A's return, which never comes, and fails saying so.
  // Once nothing waits, a text has no target at all.
  Reply sub = Call(pair.sb, "POST", "/v1/submissions", testing::TextSubmission("req-b-1", "after removal"));
  ASSERT_EQ(sub.status, 200) << sub.raw;
  if (sub.body.value("sync_disposition", "") == "queued") {
    Reply op;
    const auto t = PeerPair::WaitForFinalTarget(pair.sb, sub.body.value("operation_id", ""), pair.ida, &op);
    EXPECT_EQ(t.value("state", ""), "failed") << op.raw;
    EXPECT_NE(op.raw.find("peer session did not reconnect"), std::string::npos) << op.raw;
    sub = Call(pair.sb, "POST", "/v1/submissions", testing::TextSubmission("req-b-1b", "after removal, later"));
    ASSERT_EQ(sub.status, 200) << sub.raw;
  }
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

// `kivo send` naming a paired device that is off, with no relay to leave
// the clip at, ends with that device's target failed and why, and exits 4:
// stopped, the device is known to be away; killed as a machine losing
// power, this device may not know yet and the send times out on the
// session it still holds.
TEST(KivodPeerProcessTest, KivoSendToADeviceThatIsOffFailsAndSaysWhy) {
  struct Case {
    const char* name;
    int sig;
    std::string reasons;  // the failed target's text after "-> failed"
  };
  const std::string away = ": the device is not connected and cannot be reached through the relay";
  for (const Case& c : {Case{"stopped", SIGTERM, RE2::QuoteMeta(away)},
                        Case{"killed", SIGKILL, RE2::QuoteMeta(away) + "|, p2p: the transfer timed out"}}) {
    SCOPED_TRACE(c.name);
    PeerPair pair;
    pair.init = true;
    ASSERT_NO_FATAL_FAILURE(pair.Start());
    const nlohmann::json peer = OnlyPeer(pair.sa);
    ASSERT_TRUE(peer.is_object());
    const std::string name = peer.value("name", "");
    ASSERT_FALSE(name.empty()) << peer.dump();
    pair.b->Signal(c.sig);
    (void)pair.b->Wait();
    if (c.sig == SIGTERM) {
      // A stopping service says goodbye: A sees it gone.
      Reply status;
      ASSERT_TRUE(base::testing::WaitUntil([&] { return !PeerPair::Connected(pair.sa, pair.idb, &status); },
                                           std::chrono::seconds(30)))
          << status.raw;
    }

    CliRun sent = Cli(pair.home_a, {"send", "--to", pair.idb, "--connect-timeout", "0", "to b while it is off"});
    EXPECT_EQ(sent.code, 4) << sent.err << sent.out;
    EXPECT_TRUE(RE2::FullMatch(sent.out, "request_id=\\S+ history_id=\\S+ phase=committed sync=queued send=failed\n"))
        << sent.out;
    EXPECT_TRUE(RE2::FullMatch(sent.err, "request_id=\\S+\n  · " + RE2::QuoteMeta(name) + " -> failed(?:" + c.reasons +
                                             ")\nerror: committed locally; send failed\n"))
        << sent.err;
    pair.Stop();
  }
}

// Every audit database file of the profile at `dir` held under a write lock
// while this lives: the service's trail writer cannot write a record, as
// when its disk stalls just before the machine loses power.
class AuditWritesHeld {
 public:
  explicit AuditWritesHeld(const std::string& dir) {
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
      const std::string name = f.path().filename().string();
      if (!f.is_regular_file() || !name.ends_with(".sqlite")) continue;
      sqlite3* db = nullptr;
      // A write of the service's own under way is waited for.
      if (sqlite3_open_v2(f.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
          sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
          sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        dbs_.push_back(db);
      } else {
        failed_.push_back(name);
        sqlite3_close(db);
      }
    }
  }
  ~AuditWritesHeld() {
    for (sqlite3* db : dbs_) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
  }
  size_t held() const { return dbs_.size(); }
  const std::vector<std::string>& failed() const { return failed_; }

 private:
  std::vector<sqlite3*> dbs_;
  std::vector<std::string> failed_;
};

// B's machine loses power right after B committed a text from A, before
// B's trail was written. Started again, B's audit trail shows that receive
// (from A, to that history item, committed), marked incomplete by the
// restart, as A was told it arrived.
TEST(KivodPeerProcessTest, AReceiveCommittedJustBeforeTheReceiverIsKilledKeepsItsTrace) {
  PeerPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  std::string item;
  {
    AuditWritesHeld held(pair.home_b / ".config/kivo");
    ASSERT_GT(held.held(), 0u);
    ASSERT_TRUE(held.failed().empty()) << held.failed()[0];
    Reply sub = Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("req-a-1", "kept through a kill"));
    ASSERT_EQ(sub.status, 200) << sub.raw;
    Reply op;
    auto target = PeerPair::WaitForFinalTarget(pair.sa, sub.body.value("operation_id", ""), pair.idb, &op);
    EXPECT_EQ(target.value("state", ""), "sent") << op.raw;
    EXPECT_EQ(target.value("receipt_stage", ""), "remote_received") << op.raw;
    const auto items = PeerPair::WaitForItems(pair.sb, 1);
    ASSERT_EQ(items.size(), 1u);
    item = items[0].value("id", "");
    pair.b->Signal(SIGKILL);
    (void)pair.b->Wait();
  }
  pair.b = std::make_unique<Kivod>(pair.home_b, std::vector<std::string>{}, pair.env_b);
  ASSERT_TRUE(testing::WaitForFile(pair.sb, std::chrono::seconds(30))) << pair.b->Stderr();
  nlohmann::json trace;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        Reply list = Call(pair.sb, "GET", "/v1/audit/traces?kind=copy");
        for (const auto& t : list.body.is_object() ? list.body.value("traces", nlohmann::json::array())
                                                   : nlohmann::json::array()) {
          if (t.value("history_id", "") == item) trace = t;
        }
        return trace.is_object();
      },
      std::chrono::seconds(30)))
      << Call(pair.sb, "GET", "/v1/audit/traces?kind=copy").raw;
  EXPECT_EQ(trace.value("entry_type", ""), "receive") << trace.dump();
  EXPECT_EQ(trace.value("origin", ""), "remote") << trace.dump();
  EXPECT_EQ(trace.value("incomplete", false), true) << trace.dump();
  EXPECT_EQ(trace.value("incomplete_reason", ""), "service_restart") << trace.dump();
  Reply detail = Call(pair.sb, "GET", "/v1/audit/traces/" + trace.value("trace_id", ""));
  ASSERT_EQ(detail.status, 200) << detail.raw;
  std::vector<std::string> steps;
  for (const auto& st : detail.body.value("steps", nlohmann::json::array())) {
    steps.push_back(st.value("type", "") + " " + st.value("actor_id", ""));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"receive.admitted " + pair.ida, "commit.stored "})) << detail.raw;
  pair.Stop();
}

// The write lock of one SQLite file, held from this test's own connection
// until the holder goes; the service's writers wait on it for their busy
// time.
class WriteLockHeld {
 public:
  explicit WriteLockHeld(const std::string& db) {
    if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db_, 5000) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(db_);
    }
  }
  ~WriteLockHeld() { Release(); }
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  const std::string& error() const { return error_; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// On a network namespace of its own with only loopback, so that the test
// may drop the overlay's packets without touching anyone else's.
class KivodPeerOwnNetworkTest : public testing::OwnNetworkTest {};

// B commits a text from A and its answer never reaches A: the overlay
// drops every packet from the moment B holds the whole text, B's commit
// waits for a write lock until then, and B is killed before the overlay
// passes again. Started again, B turns A's next copy of that clip away as
// one it holds, and A's target ends sent and received, not discarded.
TEST_F(KivodPeerOwnNetworkTest, AClipCommittedWhoseAnswerWasLostEndsReceivedOnTheSender) {
  PeerPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  {
    // One clip first, so that B has written what pairing and a first
    // session leave it to write before its store is held.
    Reply sub = Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("req-first", "first"));
    ASSERT_EQ(sub.status, 200) << sub.raw;
    Reply op;
    const auto target = PeerPair::WaitForFinalTarget(pair.sa, sub.body.value("operation_id", ""), pair.idb, &op);
    ASSERT_EQ(target.value("state", ""), "sent") << op.raw;
    ASSERT_EQ(PeerPair::WaitForItems(pair.sb, 1).size(), 1u);
  }
  const std::string text = "committed, its answer lost";
  std::string op_id;
  {
    WriteLockHeld held(pair.home_b / ".config/kivo/kivo.db");
    ASSERT_TRUE(held.error().empty()) << held.error();
    Reply sub = Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("req-lost-answer", text));
    ASSERT_EQ(sub.status, 200) << sub.raw;
    op_id = sub.body.value("operation_id", "");
    // B has read the whole text and waits at its commit.
    Reply ops;
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          ops = Call(pair.sb, "GET", "/v1/operations");
          for (const auto& o : ops.body.is_array() ? ops.body : nlohmann::json::array()) {
            const auto& r = o.value("receive", nlohmann::json::object());
            const auto& p = r.value("progress", nlohmann::json::object());
            if (r.value("state", "") == "receiving" && p.value("total_bytes", 0) > 0 &&
                p.value("bytes_received", 0) == p.value("total_bytes", -1)) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(4)))
        << ops.raw << "\n" << pair.a->Stderr() << "\n" << pair.b->Stderr();
    if (!StallOverlay(true)) GTEST_SKIP() << "nft cannot drop packets here";
  }
  // The lock is gone: B commits, and its answer stays in the overlay.
  const auto items = PeerPair::WaitForItems(pair.sb, 2, std::chrono::seconds(10));
  ASSERT_EQ(items.size(), 2u) << pair.b->Stderr();
  pair.b->Signal(SIGKILL);
  (void)pair.b->Wait();
  pair.b = std::make_unique<Kivod>(pair.home_b, std::vector<std::string>{}, pair.env_b);
  ASSERT_TRUE(StallOverlay(false));
  ASSERT_TRUE(testing::WaitForFile(pair.sb, std::chrono::seconds(30))) << pair.b->Stderr();

  Reply op;
  const auto target = PeerPair::WaitForFinalTarget(pair.sa, op_id, pair.idb, &op, std::chrono::seconds(60));
  EXPECT_EQ(target.value("state", ""), "sent") << op.raw << "\n" << pair.a->Stderr();
  EXPECT_EQ(target.value("receipt_stage", ""), "remote_received") << op.raw;
  // B still holds the clip once.
  EXPECT_NEVER(PeerPair::WaitForItems(pair.sb, 3, std::chrono::milliseconds(200)).size() > 2,
               std::chrono::seconds(1));
  pair.Stop();
}

// `sock`'s search hits for `term` (null when the search failed); the
// service's whole answer in `raw` when asked for.
nlohmann::json SearchHits(const std::string& sock, const std::string& term, std::string* raw = nullptr) {
  Reply r = Call(sock, "POST", "/v1/history/search",
                 nlohmann::json{{"query", {{"text_terms", {term}}}}, {"limit", 10}}.dump());
  if (raw != nullptr) *raw = r.raw;
  return r.status == 200 && r.body.is_object() ? r.body.value("hits", nlohmann::json()) : nlohmann::json();
}

// The bytes of `sock`'s history item `id`, first part.
std::string PartOf(const std::string& sock, const std::string& id) {
  Reply r = Call(sock, "GET", "/v1/history/" + id + "/content?part=0");
  const auto at = r.raw.find("\r\n\r\n");
  return r.status == 200 && at != std::string::npos ? r.raw.substr(at + 4) : std::string();
}

// A text of the largest size `kivo send` and the API take (64 MiB) in
// lines of mixed ASCII and other characters.
std::string LargestText() {
  const size_t size = size_t{64} << 20;
  std::string text;
  text.reserve(size);
  for (int i = 0; text.size() < size; ++i) text += fmt::format("Line {:07} of a long Log, grüße ✓\n", i);
  text.resize(size);
  // The cut may split the last character: it becomes dots.
  size_t last = size - 1;
  while ((static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  if (static_cast<unsigned char>(text[last]) >= 0x80) text.replace(last, size - last, size - last, '.');
  return text;
}

// The largest text `kivo send` takes (64 MiB on its standard input) goes
// from A to the paired B, and one as large submitted through B's local API
// goes back to A: both histories hold each byte for byte, and a word
// 60 MiB into each is found on both sides, where each service indexes the
// text after its commit.
TEST(KivodPeerProcessTest, TheLargestTextsSentByKivoSendAndTheApiArriveWholeAndAreFoundOnBothSides) {
  PeerPair pair;
  pair.init = true;
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  std::string text = LargestText();
  // Each text has its own word at the start of the first line after 60 MiB.
  const size_t at = text.find('\n', size_t{60} << 20) + 1;

  std::string submitted;
  // The newest of `sock`'s `count` items is `sent`, found by its `needle`
  // (searched in lower case), which its preview shows.
  auto expectNewest = [&](const std::string& sock, size_t count, const std::string& sent, const std::string& needle) {
    nlohmann::json items;
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          items = Call(sock, "GET", "/v1/history").body.value("items", nlohmann::json::array());
          return items.size() == count;
        },
        std::chrono::seconds(120)))
        << items.dump() << "\nA:\n" << Call(pair.sa, "GET", "/v1/history").raw << "\nB:\n"
        << Call(pair.sb, "GET", "/v1/history").raw << "\nop:\n" << Call(pair.sb, "GET", "/v1/operations").raw
        << "\nsubmitted:\n" << submitted << "\nA log:\n" << pair.a->Stderr() << "\nB log:\n" << pair.b->Stderr();
    const std::string id = items[0].value("id", "");
    EXPECT_TRUE(PartOf(sock, id) == sent) << "the stored text differs from the one sent";
    std::string word = needle;
    for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A search that meets the text while its index is still being written
    // reads the text itself, and under the sanitizers on a loaded machine
    // that may take longer than a search's time limit: such a search,
    // answered "timeout", is asked again.
    std::string answer;
    auto answered = [&](const std::string& term) {
      nlohmann::json hits;
      base::testing::WaitUntil(
          [&] {
            hits = SearchHits(sock, term, &answer);
            return !hits.is_null() || !answer.starts_with("HTTP/1.1 504");
          },
          std::chrono::seconds(120));
      return hits;
    };
    nlohmann::json hits = answered(word);
    ASSERT_TRUE(hits.is_array() && hits.size() == 1) << hits.dump() << "\n" << answer.substr(0, 2000);
    EXPECT_EQ(hits[0]["item"].value("id", ""), id);
    EXPECT_NE(hits[0]["preview"].value("text", "").find(needle), std::string::npos) << hits.dump();
    EXPECT_EQ(answered("needle9"), nlohmann::json::array()) << answer.substr(0, 2000);
  };

  text.replace(at, 8, "Needle60");
  Kivod send(pair.home_a, {"send", "--to", pair.idb, "--connect-timeout", "0", "--text"}, {}, true, KIVO_CLI_PATH);
  send.WriteStdin(text);
  send.CloseStdin();
  ASSERT_EQ(send.Wait(std::chrono::seconds(300)), 0)
      << send.Stderr() << send.Stdout() << "\nA running: " << pair.a->Running() << ", its socket: "
      << Call(pair.sa, "GET", "/v1/status").raw.substr(0, 300) << "\nA log:\n" << pair.a->Stderr();
  EXPECT_TRUE(RE2::PartialMatch(send.Stdout(), "phase=committed")) << send.Stdout();
  for (const std::string& sock : {pair.sa, pair.sb}) {
    SCOPED_TRACE(sock == pair.sa ? "kivo send, sender" : "kivo send, receiver");
    expectNewest(sock, 1, text, "Needle60");
  }

  text.replace(at, 8, "Needle61");
  Reply sub = Call(pair.sb, "POST", "/v1/submissions", testing::TextSubmission("largest-b", text));
  ASSERT_EQ(sub.status, 200) << sub.raw.substr(0, 2000);
  submitted = sub.raw.substr(0, 4000);
  for (const std::string& sock : {pair.sb, pair.sa}) {
    SCOPED_TRACE(sock == pair.sb ? "api, sender" : "api, receiver");
    expectNewest(sock, 2, text, "Needle61");
  }
  pair.Stop();
}

// Large texts submitted together each pass the sensitive-content check and
// are offered to sync. That check reads only a text's first bytes, but it
// was given a whole copy of each: three 64 MiB texts at once took longer
// than the time it is allowed, which counts as a failed check and keeps an
// item off every device (the reply said "not_requested"). With no paired
// device connected, an offered item ends "no_targets".
TEST(KivodPeerProcessTest, LargeTextsSubmittedTogetherAreEachOfferedToSync) {
  TestDir home;
  {
    Kivod init(home, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  Kivod k(home, {});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(testing::WaitForFile(sock)) << k.Stderr();
  const std::string base = LargestText();
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    std::string text = base;
    text.replace(0, 4, fmt::format("Big{}", i));
    bodies.push_back(testing::TextSubmission(fmt::format("large-{}", i), text));
  }
  std::vector<Reply> replies(bodies.size());
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < bodies.size(); ++i) {
      clients.emplace_back([&, i] { replies[i] = Call(sock, "POST", "/v1/submissions", bodies[i]); });
    }
  }
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(replies[i].status, 200) << replies[i].raw.substr(0, 2000);
    EXPECT_EQ(replies[i].body.value("sync_disposition", ""), "no_targets") << replies[i].raw;
  }
  // Each item's trace shows the check passed.
  Reply traces = Call(sock, "GET", "/v1/audit/traces?kind=copy");
  ASSERT_EQ(traces.status, 200) << traces.raw;
  const auto listed = traces.body.value("traces", nlohmann::json::array());
  ASSERT_EQ(listed.size(), bodies.size()) << traces.raw;
  for (const auto& t : listed) {
    Reply detail = Call(sock, "GET", "/v1/audit/traces/" + t.value("trace_id", ""));
    ASSERT_EQ(detail.status, 200) << detail.raw;
    std::vector<std::string> guard;
    for (const auto& st : detail.body.value("steps", nlohmann::json::array())) {
      if (st.value("type", "") == "processor.guard") guard.push_back(st.value("status", ""));
    }
    EXPECT_EQ(guard, std::vector<std::string>{"ok"}) << detail.raw;
  }
  EXPECT_EQ(WaitForHistorySize(sock, bodies.size()), static_cast<int>(bodies.size()));
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// A clip that no device could take used to be listed "not_requested", as
// if nobody had asked for its sync: it is listed "no_targets", the item and
// the peer backend's row alike, so the user can tell it did not go.
TEST(KivodPeerProcessTest, AClipNoDeviceCouldTakeIsListedAsNotSent) {
  TestDir home;
  {
    Kivod init(home, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  Kivod k(home, {});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(testing::WaitForFile(sock)) << k.Stderr();
  Reply sub = Call(sock, "POST", "/v1/submissions", testing::TextSubmission("alone", "nobody is listening"));
  ASSERT_EQ(sub.status, 200) << sub.raw;
  EXPECT_EQ(sub.body.value("sync_disposition", ""), "no_targets") << sub.raw;
  const std::string id = sub.body.value("history_id", "");
  ASSERT_FALSE(id.empty()) << sub.raw;
  Reply item;
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        item = Call(sock, "GET", "/v1/history/" + id);
        return item.status == 200 && item.body.value("sync_state", "") == "no_targets";
      },
      std::chrono::seconds(30)))
      << item.raw;
  const auto backends = item.body.value("backends", nlohmann::json::array());
  ASSERT_EQ(backends.size(), 1u) << item.raw;
  EXPECT_EQ(backends[0].value("state", ""), "no_targets") << item.raw;
  EXPECT_EQ(backends[0].value("disposition", ""), "no_targets") << item.raw;
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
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
  ASSERT_FALSE(target.is_null()) << sub.raw << op.raw << pair.a->Stderr();
  EXPECT_EQ(target.value("state", ""), "failed") << op.raw;
  EXPECT_EQ(target["error"], (nlohmann::json{{"code", "sync_disabled"},
                                             {"message", "local sync policy did not allow this transfer"}}))
      << op.raw;
  EXPECT_EQ(target["progress"].value("bytes_sent", -1), 0) << op.raw;
  sub = Call(pair.sb, "POST", "/v1/submissions", testing::TextSubmission("req-b-1", "sent to a paused a"));
  EXPECT_EQ(sub.status, 200) << sub.raw;
  // B does not know of A's pause: its text reaches A, which drops it.
  target = PeerPair::WaitForFinalTarget(pair.sb, sub.body.value("operation_id", ""), pair.ida, &op);
  ASSERT_FALSE(target.is_null()) << sub.raw << op.raw << pair.b->Stderr();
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



// The built kivo on `home`'s profile on a pseudo-terminal (standard input,
// output and error), as a user at a terminal runs it: what it printed so
// far, typing, and its exit code.
class TerminalCli {
 public:
  TerminalCli(const TestDir& home, const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> env_s{"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home / ".config",
                                   "XDG_DATA_HOME=" + home / ".local/share", "XDG_STATE_HOME=" + home / ".local/state",
                                   "ASAN_OPTIONS=detect_leaks=0", "TERM=dumb", "PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<std::string> argv_s{KIVO_CLI_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> argv, envp;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env_s) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t got = ::read(master_, buf, sizeof buf);
        if (got <= 0) break;  // EIO once the child has exited
        base::MutexLock l(mu_);
        out_.append(buf, static_cast<size_t>(got));
      }
    });
  }
  ~TerminalCli() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
    if (reader_.joinable()) reader_.join();
    ::close(master_);
  }
  TerminalCli(const TerminalCli&) = delete;
  TerminalCli& operator=(const TerminalCli&) = delete;

  std::string Output() {
    base::MutexLock l(mu_);
    return out_;
  }
  bool Shows(std::string_view text) { return Output().find(text) != std::string::npos; }
  void Type(std::string_view text) { (void)!::write(master_, text.data(), text.size()); }
  // The exit code once it ended (-1 when it did not within the bound).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    base::testing::WaitUntil(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          exited_ = true;
          code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          return true;
        },
        limit);
    return exited_ ? code_ : -1;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::thread reader_;
  base::Mutex mu_;
  std::string out_ GUARDED_BY(mu_);
};

// A removed device keeps dialling and waits on the removing side as a
// request; paired again by a code shown at a terminal there, the terminal
// takes that request as the device that joined (it now came by the code),
// shows it for approval and, approved, sees the two connect.
TEST(KivodPeerProcessTest, ARemovedDevicePairsAgainByACodeShownAtATerminal) {
  rendezvous::testing::FakeRendezvous rv(runtime::SystemClock());
  PeerPair pair;
  pair.init = true;
  pair.env_a = pair.env_b = {{"KIVO_RENDEZVOUS_URL", rv.URL()}};
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  CliRun removed = Cli(pair.home_a, {"device", "remove", pair.idb});
  ASSERT_EQ(removed.code, 0) << removed.err;
  const nlohmann::json waiting = PeerPair::WaitForPending(pair.sa);
  ASSERT_TRUE(waiting.is_object());
  ASSERT_EQ(waiting.value("id", ""), pair.idb);
  EXPECT_FALSE(waiting.value("by_code", false)) << waiting.dump();

  TerminalCli offer(pair.home_a, {"device", "add", "--no-qr"}, pair.env_a);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !rv.TicketOf("123-456").empty(); }, std::chrono::seconds(60)))
      << offer.Output();
  CliRun join = Cli(pair.home_b, {"pair", "123456"});
  ASSERT_EQ(join.code, 0) << join.err << join.out << pair.b->Stderr();

  ASSERT_TRUE(base::testing::WaitUntil([&] { return offer.Shows("Pairing request from"); }, std::chrono::seconds(60)))
      << offer.Output();
  EXPECT_TRUE(offer.Shows("(used pairing code)")) << offer.Output();
  offer.Type("y\n");
  EXPECT_EQ(offer.Wait(), 0) << offer.Output();
  EXPECT_TRUE(offer.Shows("approved: connected to")) << offer.Output();
  ASSERT_NO_FATAL_FAILURE(pair.WaitConnected());
  pair.Stop();
}


// The UDP ports (with their address family) that process `pid` has bound,
// read from its network namespace's socket tables.
std::vector<std::pair<int, int>> UdpPortsOf(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds, std::filesystem::directory_options::skip_permission_denied)) {
    char target[128];
    const ssize_t n = ::readlink(e.path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<size_t>(n));
    if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
  }
  std::vector<std::pair<int, int>> out;
  for (const auto& [file, family] : {std::pair{"udp", AF_INET}, std::pair{"udp6", AF_INET6}}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + file);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (!inodes.contains(inode)) continue;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos) out.emplace_back(family, std::stoi(local.substr(colon + 1), nullptr, 16));
    }
  }
  return out;
}

// Holds UDP ports so that a service started again cannot take them back:
// it comes up on other ports, and a peer that still dials its old address
// reaches nothing, as after a reboot on another network.
class HeldPorts {
 public:
  explicit HeldPorts(const std::vector<std::pair<int, int>>& ports) {
    for (const auto& [family, port] : ports) {
      const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      sockaddr_storage ss{};
      socklen_t len = 0;
      if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        a->sin6_addr = in6addr_any;
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof *a;
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        fds_.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }
  ~HeldPorts() {
    for (int fd : fds_) ::close(fd);
  }
  HeldPorts(const HeldPorts&) = delete;
  HeldPorts& operator=(const HeldPorts&) = delete;
  size_t Held() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// The binding's last session start on `sock` for its one peer (0 without
// one).
int64_t LastActive(const std::string& sock) {
  const nlohmann::json p = OnlyPeer(sock);
  if (!p.is_object() || !p["bindings"].is_array() || p["bindings"].empty()) return 0;
  return p["bindings"][0].value("last_active_ms", int64_t{0});
}

// Either side stopped (SIGTERM) or killed (SIGKILL) and started again on
// other ports finds the other again, whichever of the two dialled when they
// paired: each keeps an address of the other learned in a session, the
// restarted side dials the other (which cannot reach it at its old
// address), and its new session replaces the one its old run left behind
// on the other side at once. Copies then travel both ways.
TEST(KivodPeerProcessTest, EitherSideRestartedOrKilledReconnectsAndCarriesCopiesBothWays) {
  PeerPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start());  // B dialled A with A's ticket
  struct Round {
    bool restart_a;
    int sig;
  } rounds[] = {{true, SIGKILL}, {true, SIGTERM}, {false, SIGKILL}, {false, SIGTERM}};
  int n = 0;
  for (const auto& r : rounds) {
    SCOPED_TRACE(std::string(r.restart_a ? "A" : "B") + (r.sig == SIGKILL ? " killed" : " stopped"));
    auto& proc = r.restart_a ? pair.a : pair.b;
    const auto& home = r.restart_a ? pair.home_a : pair.home_b;
    const auto& env = r.restart_a ? pair.env_a : pair.env_b;
    const std::string& here = r.restart_a ? pair.sa : pair.sb;    // the restarted side
    const std::string& there = r.restart_a ? pair.sb : pair.sa;   // the side that kept running
    const std::string& here_id = r.restart_a ? pair.ida : pair.idb;
    const std::string& there_id = r.restart_a ? pair.idb : pair.ida;
    const int64_t before = LastActive(there);
    ASSERT_GT(before, 0);

    const auto ports = UdpPortsOf(proc->pid());
    ASSERT_FALSE(ports.empty());
    proc->Signal(r.sig);
    const auto code = proc->Wait();
    HeldPorts held(ports);
    ASSERT_GT(held.Held(), 0u);
    ASSERT_TRUE(code.has_value());
    if (r.sig == SIGTERM) {
      EXPECT_EQ(*code, 0) << proc->Stderr();
    }
    proc = std::make_unique<Kivod>(home, std::vector<std::string>{}, env);
    ASSERT_TRUE(base::testing::WaitUntil([&] { return Call(here, "GET", "/v1/status").status == 200; },
                                         std::chrono::seconds(60)))
        << proc->Stderr();
    const auto restarted = std::chrono::steady_clock::now();

    // The restarted side holds a session, and the other side holds that
    // new session rather than the old run's.
    Reply status;
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          return PeerPair::Connected(here, there_id, &status) && PeerPair::Connected(there, here_id, &status) &&
                 LastActive(there) > before;
        },
        std::chrono::seconds(60)))
        << status.raw << "\n" << proc->Stderr();

    // A copy each way arrives.
    const size_t here_items = PeerPair::WaitForItems(here, 0).size();
    const size_t there_items = PeerPair::WaitForItems(there, 0).size();
    const std::string out = "from the restarted side " + std::to_string(n);
    const std::string back = "to the restarted side " + std::to_string(n);
    Reply sub = Call(here, "POST", "/v1/submissions", testing::TextSubmission("req-out-" + std::to_string(n), out));
    ASSERT_EQ(sub.status, 200) << sub.raw;
    EXPECT_EQ(sub.body.value("sync_disposition", ""), "queued") << sub.raw;
    sub = Call(there, "POST", "/v1/submissions", testing::TextSubmission("req-back-" + std::to_string(n), back));
    ASSERT_EQ(sub.status, 200) << sub.raw;
    EXPECT_EQ(sub.body.value("sync_disposition", ""), "queued") << sub.raw;
    const auto got_there = PeerPair::WaitForItems(there, there_items + 2, std::chrono::seconds(60));
    const auto got_here = PeerPair::WaitForItems(here, here_items + 2, std::chrono::seconds(60));
    ASSERT_FALSE(got_there.empty()) << Call(there, "GET", "/v1/history").raw;
    ASSERT_FALSE(got_here.empty()) << Call(here, "GET", "/v1/history").raw;
    // Newest first: the one that came from the other side is among the two
    // newest on each.
    const auto has = [](const nlohmann::json& items, const std::string& sock, const std::string& text) {
      for (size_t i = 0; i < 2 && i < items.size(); ++i) {
        const std::string id = items[i].value("id", "");
        if (Call(sock, "GET", "/v1/history/" + id + "/content?part=0").raw.find(text) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(has(got_there, there, out));
    EXPECT_TRUE(has(got_here, here, back));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
    std::fprintf(stderr, "restart round %d: copies both ways %lld ms after the service answered\n", n,
                 static_cast<long long>(took.count()));
    ++n;
  }
  pair.Stop();
}

}  // namespace
}  // namespace kivo::kivod

// The relay between two built kivod: paired and both up with the relay
// on, they swap relay profiles over their session; then B is offline,
// A's text goes sealed to B's mailbox on the test relay through A's own
// relay send, and B receives it when it starts, acknowledging it on the
// relay once.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/peer_process_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "app/service/cmd/kivod/relay_process_testutil_test.h"
#include "engine/device_meta.h"
#include "internal/base/base_testutil_test.h"
#include "internal/identity/identity.h"
#include "internal/relayclient/testrelay/test_relay.h"
#include "internal/relaycrypto/ids.h"
#include "internal/store/store.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::ActiveReceive;
using testing::Call;
using testing::DeviceIDOf;
using testing::Kivod;
using testing::Pair;
using testing::PairOverRelay;
using testing::PutIndex;
using testing::Reply;
using testing::RouteReady;
using testing::StepList;
using testing::StepOf;
using testing::TargetFor;
using testing::WaitForFile;

TEST(KivodRelayProcessTest, AnOfflineDeviceGetsTheSealedTextOnStartWithOneAck) {
  relayclient::testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo",
                    dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  PairOverRelay(relay, home_a, home_b);
  if (HasFatalFailure())
    return;

  // What the exchange left in each store: B keeps the token it gave A,
  // A keeps B's mailbox with that token, and the relay has it as a
  // sender on B's mailbox.
  auto db_b = store::Store::Open(dir_b + "/kivo.db");
  ASSERT_TRUE(db_b.has_value()) << db_b.error().Text();
  auto id_b = engine::OpenDeviceIdentity(dir_b, **db_b);
  ASSERT_TRUE(id_b.has_value()) << id_b.error().Text();
  auto db_a = store::Store::Open(dir_a + "/kivo.db");
  ASSERT_TRUE(db_a.has_value());
  auto id_a = engine::OpenDeviceIdentity(dir_a, **db_a);
  ASSERT_TRUE(id_a.has_value());
  const std::string mailbox =
      *relaycrypto::DeriveMailboxID(relay.Origin(), id_b->Public());
  auto route = (*db_a)->relay().RelayRoute(id_b->DeviceID());
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->RelayOrigin, relay.Origin());
  EXPECT_EQ(route->MailboxID, mailbox);
  auto token = (*db_b)->relay().RelayToken(id_a->DeviceID(), relay.Origin());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->DeliveryToken, route->DeliveryToken);
  db_a->reset();
  db_b->reset();
  const std::string register_path =
      "/v1/relay/mailboxes/" + mailbox + "/senders/" +
      relaycrypto::TokenHash(route->DeliveryToken);
  int registered = 0;
  for (const auto &r : relay.Requests())
    registered += r.method == "PUT" && r.target == register_path;
  EXPECT_GE(registered, 1);

  // B is offline: A's text has no live session to B and goes to B's
  // mailbox, stored there sealed, and B's target on A says so.
  const std::string text = "sealed while b was away";
  {
    Kivod a(home_a, {});
    ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
    Reply sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission("relay-1", "sealed while b was away"));
    ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
    nlohmann::json target = nlohmann::json::object();
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          Reply page = Call(sa, "GET", "/v1/history");
          if (page.status != 200 || !page.body.is_object() ||
              page.body["items"].size() != 1)
            return false;
          for (const auto &t : page.body["items"][0].value(
                   "sync_targets", nlohmann::json::array())) {
            if (t.value("peer_id", t.value("target_id", "")) ==
                id_b->DeviceID())
              target = t;
          }
          return target.value("receipt_stage", "") == "relay_stored";
        },
        std::chrono::seconds(30)))
        << target.dump() << a.Stderr();
    EXPECT_EQ(target.value("transport_route", ""), "relay") << target.dump();
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  }
  // B starts with the relay on and finds the text in its mailbox.
  Kivod b(home_b, {});
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  Reply page;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        page = Call(sb, "GET", "/v1/history");
        return page.status == 200 && page.body.is_object() &&
               page.body["items"].size() == 1;
      },
      std::chrono::seconds(30)))
      << page.raw << b.Stderr();
  const std::string item = page.body["items"][0].value("id", "");
  Reply content = Call(sb, "GET", "/v1/history/" + item + "/content?part=0");
  EXPECT_NE(content.raw.find(text), std::string::npos) << content.raw;
  auto acks = [&] {
    int n = 0;
    for (const auto &r : relay.Requests())
      n += r.method == "POST" &&
           r.target.starts_with("/v1/relay/mailboxes/" + mailbox +
                                "/transfers/") &&
           r.target.ends_with("/ack");
    return n;
  };
  EXPECT_TRUE(base::testing::WaitUntil([&] { return acks() == 1; },
                                       std::chrono::seconds(10)));
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
  EXPECT_EQ(acks(), 1);
}

// The enrichment step of a trace's detail comes after its commit, once.
void ExpectOneEnrichmentAfterTheCommit(const nlohmann::json &detail) {
  int commit = -1, enriched = -1, n = 0, i = 0;
  for (const auto &s : detail.value("steps", nlohmann::json::array())) {
    if (s.value("type", "") == "commit.stored")
      commit = i;
    if (s.value("type", "") == "enrich.completed") {
      enriched = i;
      ++n;
      EXPECT_EQ(s.value("actor_id", ""), "builtin.preview") << s.dump();
    }
    ++i;
  }
  EXPECT_EQ(n, 1) << detail.dump(1);
  EXPECT_GT(enriched, commit) << detail.dump(1);
  EXPECT_GE(commit, 0) << detail.dump(1);
}

// The detail of the service's one trace of `kind`, read once it has a step
// of `last_type` and the enrichment's (the trail is written in batches
// behind the work it records), or the last detail read.
nlohmann::json TraceWith(const std::string &sock, const std::string &kind,
                         const std::string &last_type) {
  nlohmann::json detail = nlohmann::json::object();
  (void)base::testing::WaitUntil(
      [&] {
        Reply list = Call(sock, "GET", "/v1/audit/traces?kind=" + kind);
        if (list.status != 200 || !list.body.is_object() ||
            list.body["traces"].size() != 1)
          return false;
        Reply d = Call(sock, "GET",
                       "/v1/audit/traces/" +
                           list.body["traces"][0].value("trace_id", ""));
        if (d.status != 200 || !d.body.is_object())
          return false;
        detail = d.body;
        return !StepOf(detail, last_type).empty() &&
               !StepOf(detail, "enrich.completed").empty();
      },
      std::chrono::seconds(30));
  return detail;
}

// The audit trail of a send to a device that is offline, as the user
// reads it on each side ("why is it not on my laptop yet?"): on A the
// commit, the attempt, the relay route and a target left pending at the
// relay; on B, once it is back, the receive that came by the relay.
TEST(KivodRelayProcessTest, ASendToAnOfflineDeviceIsPendingAtTheRelayOnATrail) {
  relayclient::testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo",
                    dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  PairOverRelay(relay, home_a, home_b);
  if (HasFatalFailure())
    return;
  std::string a_id, b_id;
  ASSERT_NO_FATAL_FAILURE(DeviceIDOf(dir_a, a_id));
  ASSERT_NO_FATAL_FAILURE(DeviceIDOf(dir_b, b_id));

  {
    Kivod a(home_a, {});
    ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
    Reply sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission("audit-relay-1", "sealed while b was away"));
    ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          return TargetFor(sa, b_id).value("receipt_stage", "") ==
                 "relay_stored";
        },
        std::chrono::seconds(30)))
        << TargetFor(sa, b_id).dump() << a.Stderr();

    const nlohmann::json t = TraceWith(sa, "copy", "sync.attempt_finished");
    // The built-in guard and annotator run on every clip, in that order.
    const std::vector<std::string> want = {
        "capture capture.admitted ok",
        "processing processor.guard ok",
        "processing processor.annotate ok",
        "commit commit.stored ok",
        // In flight when written; closed by the steps after them.
        "sync sync.attempt_started ok",
        "sync sync.target_route ok",
        "sync sync.target_result pending relay_unconfirmed",
        "sync sync.attempt_finished pending",
    };
    EXPECT_EQ(StepList(t), want) << t.dump(1);
    ExpectOneEnrichmentAfterTheCommit(t);
    const nlohmann::json &sum = t["trace"];
    EXPECT_EQ(sum.value("origin", ""), "explicit") << sum.dump();
    EXPECT_EQ(sum.value("entry_type", ""), "commit") << sum.dump();
    EXPECT_FALSE(sum.value("history_id", "").empty()) << sum.dump();
    // Stored at the relay, not yet confirmed by B: pending, not synced.
    EXPECT_EQ(sum.value("impact", ""), "pending") << sum.dump();
    EXPECT_EQ(sum["stages"].value("processing", ""), "ok") << sum.dump();
    EXPECT_EQ(sum["stages"].value("commit", ""), "ok") << sum.dump();
    EXPECT_EQ(sum["stages"].value("sync", ""), "pending") << sum.dump();
    EXPECT_EQ(sum["stages"].value("end", ""), "active") << sum.dump();
    EXPECT_EQ(sum.value("target_ids", nlohmann::json::array()),
              nlohmann::json::array({b_id}))
        << sum.dump();

    // One attempt, every sync step on it, with B's one target.
    ASSERT_EQ(t["attempts"].size(), 1u) << t.dump(1);
    const nlohmann::json &att = t["attempts"][0];
    EXPECT_EQ(att.value("trigger", ""), "explicit") << att.dump();
    EXPECT_FALSE(att.value("in_flight", false)) << att.dump();
    for (const auto &s : t["steps"]) {
      if (s.value("stage", "") == "sync") {
        EXPECT_EQ(s.value("attempt_id", ""), att.value("attempt_id", ""))
            << s.dump();
      }
    }
    // The operation is named where the attempt starts, where the target
    // ends and where the attempt ends; the route step has none.
    for (const std::string type :
         {"sync.attempt_started", "sync.target_result",
          "sync.attempt_finished"}) {
      EXPECT_EQ(StepOf(t, type).value("operation_id", ""),
                att.value("operation_id", ""))
          << type;
    }
    EXPECT_FALSE(att.value("operation_id", "").empty()) << att.dump();
    EXPECT_FALSE(StepOf(t, "sync.target_route").contains("operation_id"));
    ASSERT_EQ(att["targets"].size(), 1u) << att.dump();
    const nlohmann::json &target = att["targets"][0];
    EXPECT_EQ(target.value("target_id", ""), b_id) << target.dump();
    EXPECT_EQ(target.value("target_kind", ""), "device") << target.dump();
    EXPECT_EQ(target.value("status", ""), "sent") << target.dump();
    EXPECT_EQ(target.value("receipt_stage", ""), "relay_stored")
        << target.dump();
    EXPECT_EQ(target.value("relay_outcome", ""), "relay_stored")
        << target.dump();
    EXPECT_EQ(target.value("reason_code", ""), "relay_unconfirmed")
        << target.dump();

    // The steps name the relay as the route; the attempt's end counts the
    // one target stored there.
    const nlohmann::json started = StepOf(t, "sync.attempt_started")["meta"];
    EXPECT_EQ(started,
              nlohmann::json({{"target_count", 1}, {"trigger", "explicit"}}))
        << started.dump();
    const nlohmann::json route = StepOf(t, "sync.target_route")["meta"];
    EXPECT_EQ(route.value("route", ""), "relay") << route.dump();
    EXPECT_EQ(route.value("target_id", ""), b_id) << route.dump();
    const nlohmann::json result = StepOf(t, "sync.target_result")["meta"];
    EXPECT_EQ(result.value("route", ""), "relay") << result.dump();
    EXPECT_EQ(result.value("receipt_stage", ""), "relay_stored")
        << result.dump();
    const nlohmann::json end = StepOf(t, "sync.attempt_finished")["meta"];
    EXPECT_EQ(end.dump(), nlohmann::json({{"confirmed_count", 0},
                                          {"failed_count", 0},
                                          {"relay_stored_count", 1}})
                              .dump())
        << end.dump();
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  }

  // B back: its own trail holds the receive, from A, by the relay.
  Kivod b(home_b, {});
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  const nlohmann::json r = TraceWith(sb, "copy", "commit.stored");
  const std::vector<std::string> want = {
      "capture receive.admitted ok",
      "processing processor.guard ok",
      "processing processor.annotate ok",
      "commit commit.stored ok",
  };
  EXPECT_EQ(StepList(r), want) << r.dump(1) << b.Stderr();
  ExpectOneEnrichmentAfterTheCommit(r);
  const nlohmann::json &sum = r["trace"];
  EXPECT_EQ(sum.value("origin", ""), "remote") << sum.dump();
  EXPECT_EQ(sum.value("entry_type", ""), "receive") << sum.dump();
  EXPECT_EQ(sum.value("impact", ""), "received") << sum.dump();
  // A received item is not sent on: its sync stage is skipped.
  const nlohmann::json want_stages = {
      {"capture", "ok"}, {"processing", "ok"}, {"commit", "ok"},
      {"sync", "skipped"}, {"use", "unavailable"}, {"end", "active"}};
  EXPECT_EQ(sum["stages"], want_stages) << sum.dump();
  EXPECT_FALSE(sum.value("history_id", "").empty()) << sum.dump();
  const nlohmann::json admitted = StepOf(r, "receive.admitted");
  EXPECT_EQ(admitted.value("actor_id", ""), a_id) << admitted.dump();
  EXPECT_EQ(admitted["meta"].value("backend_id", ""), "builtin.nettrell")
      << admitted.dump();
  // Every chunk came from the mailbox, none over a live session.
  const nlohmann::json transfer = admitted["meta"]["receive_transfer"];
  EXPECT_EQ(transfer.value("route", ""), "relay") << admitted.dump();
  EXPECT_FALSE(transfer.contains("p2p")) << admitted.dump();
  EXPECT_GE(transfer["relay"].value("chunks", 0), 1) << admitted.dump();
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

TEST(KivodRelayProcessTest, ALargeSendThatStallsContinuesOverTheRelay) {
  relayclient::testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo",
                    dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  PairOverRelay(relay, home_a, home_b);
  if (HasFatalFailure())
    return;
  std::string b_id;
  ASSERT_NO_FATAL_FAILURE(DeviceIDOf(dir_b, b_id));

  Kivod a(home_a, {}), b(home_b, {});
  ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  // Both bound to each other with the relay ready, over a live session.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return RouteReady(sa) && RouteReady(sb); },
      std::chrono::seconds(60)))
      << a.Stderr() << b.Stderr();
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        Reply st = Call(sa, "GET", "/v1/status");
        if (st.status != 200 || !st.body.is_object() ||
            st.body["peers"].size() != 1)
          return false;
        for (const auto &bd : st.body["peers"][0].value(
                 "bindings", nlohmann::json::array()))
          if (bd.value("connection", "") == "connected")
            return true;
        return false;
      },
      std::chrono::seconds(30)));

  // 16 MiB: sealed into chunks that go out one window at a time.
  const std::string text(16 << 20, 'h');
  Reply sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission("hybrid-1", text));
  ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
  // B stops reading once it has stored a few chunks that came directly
  // (its assembly's staging file holds them): the window stalls, and what
  // B has not confirmed goes to its mailbox.
  auto staged = [&] {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_b.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const auto &p = it->path();
      if (p.parent_path().filename() == "kivo-recv" &&
          p.filename().string().starts_with("relay-") && it->is_regular_file(ec))
        return static_cast<int64_t>(it->file_size(ec));
    }
    return int64_t{0};
  };
  nlohmann::json target;
  ASSERT_TRUE(base::testing::WaitUntil([&] { return staged() >= (3 << 20); },
                                       std::chrono::seconds(30)))
      << TargetFor(sa, b_id).dump() << a.Stderr();
  b.Signal(SIGSTOP);
  const bool stored = base::testing::WaitUntil(
      [&] {
        target = TargetFor(sa, b_id);
        return target.value("receipt_stage", "") == "relay_stored";
      },
      std::chrono::seconds(60));
  b.Signal(SIGCONT);
  ASSERT_TRUE(stored) << target.dump() << a.Stderr();
  // B completes the one transfer from both roads.
  Reply page;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        page = Call(sb, "GET", "/v1/history");
        return page.status == 200 && page.body.is_object() &&
               page.body["items"].size() == 1;
      },
      std::chrono::seconds(60)))
      << page.raw << b.Stderr();
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        target = TargetFor(sa, b_id);
        return target.value("transport_route", "") == "hybrid";
      },
      std::chrono::seconds(30)))
      << target.dump() << a.Stderr();
  const std::string item = page.body["items"][0].value("id", "");
  Reply content = Call(sb, "GET", "/v1/history/" + item + "/content?part=0");
  // The whole text, after the reply's head.
  ASSERT_GE(content.raw.size(), text.size());
  EXPECT_EQ(content.raw.compare(content.raw.size() - text.size(), text.size(),
                                text),
            0);
  // A's send ended once the relay held the rest; B's own receipt may
  // come later.
  const std::string stage = target.value("receipt_stage", "");
  EXPECT_TRUE(stage == "relay_stored" || stage == "remote_received")
      << target.dump();
  a.Signal(SIGTERM);
  b.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

TEST(KivodRelayProcessTest, ARelaySendHandsOverToTheRecipientThatComesOnline) {
  relayclient::testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo",
                    dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  PairOverRelay(relay, home_a, home_b);
  if (HasFatalFailure())
    return;
  std::string b_id;
  ASSERT_NO_FATAL_FAILURE(DeviceIDOf(dir_b, b_id));
  // The relay's storage takes the first three chunks and then holds every
  // upload until its client gives up: past them, the relay alone never
  // finishes the transfer, so only a hand-over to B's session can.
  constexpr int64_t kStoredOnRelay = 3;
  relay.SetInject([](const relayclient::testrelay::Seen &s)
                      -> std::optional<relayclient::testrelay::Reply> {
    if (PutIndex(s) >= kStoredOnRelay)
      return relayclient::testrelay::Reply{200, {}, "", true, false};
    return std::nullopt;
  });

  // B is offline: A's 20 MiB text goes to B's mailbox in 1 MiB chunks.
  Kivod a(home_a, {});
  ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return RouteReady(sa); },
                                       std::chrono::seconds(60)))
      << a.Stderr();
  const std::string text(20 << 20, 'm');
  Reply sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission("handover-1", text));
  ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
  auto held = [&] {
    std::set<int64_t> seen;
    for (const auto &r : relay.Requests())
      if (PutIndex(r) >= kStoredOnRelay)
        seen.insert(PutIndex(r));
    return seen.size();
  };
  // Mid-upload: three chunks stored, three uploads held.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return held() >= 3; },
                                       std::chrono::seconds(60)))
      << TargetFor(sa, b_id).dump() << a.Stderr();

  // B comes online; its session takes over the rest.
  Kivod b(home_b, {});
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  nlohmann::json target;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        target = TargetFor(sa, b_id);
        return target.value("receipt_stage", "") == "remote_received";
      },
      std::chrono::seconds(90)))
      << target.dump() << a.Stderr() << b.Stderr();
  EXPECT_EQ(target.value("transport_route", ""), "hybrid") << target.dump();

  Reply page;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        page = Call(sb, "GET", "/v1/history");
        return page.status == 200 && page.body.is_object() &&
               page.body["items"].size() == 1;
      },
      std::chrono::seconds(30)))
      << page.raw << b.Stderr();
  const std::string item = page.body["items"][0].value("id", "");
  Reply content = Call(sb, "GET", "/v1/history/" + item + "/content?part=0");
  ASSERT_GE(content.raw.size(), text.size());
  EXPECT_EQ(content.raw.compare(content.raw.size() - text.size(), text.size(),
                                text),
            0);
  // Nothing past the first three chunks was committed on the relay: the
  // rest came over the session.
  std::set<std::string> commits;
  for (const auto &r : relay.Requests())
    if (!r.storage && r.method == "POST" && r.target.ends_with("/commit"))
      commits.insert(r.target);
  EXPECT_EQ(static_cast<int64_t>(commits.size()), kStoredOnRelay);
  // B's staging is empty once the clip is in its history.
  auto staged = [&] {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_b.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      n += it->path().parent_path().filename() == "kivo-recv" &&
           it->path().filename().string().starts_with("relay-");
    return n;
  };
  EXPECT_TRUE(base::testing::WaitUntil([&] { return staged() == 0; },
                                       std::chrono::seconds(10)));
  a.Signal(SIGTERM);
  b.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

// Unpairing B on A takes back the token A gave B: its sender entry on A's
// mailbox is deleted at the relay, and A keeps no route to B, so
// a later copy on A sends nothing into B's mailbox.
TEST(KivodRelayProcessTest, UnpairingRevokesTheSenderAndStopsRelaySends) {
  relayclient::testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo",
                    dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock";
  PairOverRelay(relay, home_a, home_b);
  if (HasFatalFailure())
    return;

  // A's mailbox and the token A registered there for B; B's mailbox.
  std::string mailbox_a, mailbox_b, revoke_path, b_id;
  {
    auto db_a = store::Store::Open(dir_a + "/kivo.db");
    ASSERT_TRUE(db_a.has_value()) << db_a.error().Text();
    auto id_a = engine::OpenDeviceIdentity(dir_a, **db_a);
    ASSERT_TRUE(id_a.has_value()) << id_a.error().Text();
    auto db_b = store::Store::Open(dir_b + "/kivo.db");
    ASSERT_TRUE(db_b.has_value()) << db_b.error().Text();
    auto id_b = engine::OpenDeviceIdentity(dir_b, **db_b);
    ASSERT_TRUE(id_b.has_value()) << id_b.error().Text();
    b_id = id_b->DeviceID();
    mailbox_a = *relaycrypto::DeriveMailboxID(relay.Origin(), id_a->Public());
    mailbox_b = *relaycrypto::DeriveMailboxID(relay.Origin(), id_b->Public());
    auto token = (*db_a)->relay().RelayToken(b_id, relay.Origin());
    ASSERT_TRUE(token.has_value()) << token.error().Text();
    revoke_path = "/v1/relay/mailboxes/" + mailbox_a + "/senders/" +
                  relaycrypto::TokenHash(token->DeliveryToken);
  }
  auto count = [&](const std::string &method) {
    int n = 0;
    for (const auto &r : relay.Requests())
      n += r.method == method && r.target == revoke_path;
    return n;
  };
  ASSERT_GE(count("PUT"), 1);
  ASSERT_EQ(count("DELETE"), 0);

  // B offline; A up with its relay route to B ready.
  Kivod a(home_a, {});
  ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return RouteReady(sa); },
                                       std::chrono::seconds(60)))
      << a.Stderr();
  Reply del = Call(sa, "DELETE", "/v1/peers/" + b_id);
  ASSERT_EQ(del.status, 200) << del.raw << a.Stderr();
  // The unpairing asks the relay at once; one the loaded machine could not
  // ask within the unpairing's bound is asked again in the background.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return count("DELETE") >= 1; },
                                       std::chrono::seconds(60)))
      << a.Stderr();
  Reply status = Call(sa, "GET", "/v1/status");
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.body.value("peers", nlohmann::json::array()).size(), 0u)
      << status.raw;

  // A later copy on A: committed, with no target for B and nothing sent
  // into B's mailbox.
  relay.ClearRequests();
  Reply sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission("after-unpair-1", "after unpair"));
  ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
  const nlohmann::json t = TraceWith(sa, "copy", "commit.stored");
  EXPECT_FALSE(StepOf(t, "commit.stored").empty()) << t.dump(1);
  // The send, had there been one, starts right after the commit.
  EXPECT_NEVER(TargetFor(sa, b_id) != nlohmann::json::object(), std::chrono::seconds(2));
  for (const auto &r : relay.Requests()) {
    EXPECT_FALSE(r.storage) << r.method << " " << r.target;
    EXPECT_EQ(r.target.find(mailbox_b), std::string::npos)
        << r.method << " " << r.target;
  }
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();

  // The route to B and the token for B are gone from A's store.
  auto db_a = store::Store::Open(dir_a + "/kivo.db");
  ASSERT_TRUE(db_a.has_value()) << db_a.error().Text();
  EXPECT_FALSE((*db_a)->relay().RelayRoute(b_id).has_value());
  EXPECT_FALSE((*db_a)->relay().RelayToken(b_id, relay.Origin()).has_value());
}

// With no limit configured the relay takes at most 25 MiB a transfer: a
// copy one byte over it, sent by the user to an offline device, is
// refused on that device's target and leaves nothing on the relay.
TEST(KivodRelayProcessTest, ASendOverTheDefaultRelayLimitIsRefusedAndStoresNothing) {
  relayclient::testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo",
                    dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock";
  PairOverRelay(relay, home_a, home_b);
  if (HasFatalFailure())
    return;
  std::string b_id, mailbox_b;
  {
    auto db_b = store::Store::Open(dir_b + "/kivo.db");
    ASSERT_TRUE(db_b.has_value()) << db_b.error().Text();
    auto id_b = engine::OpenDeviceIdentity(dir_b, **db_b);
    ASSERT_TRUE(id_b.has_value()) << id_b.error().Text();
    b_id = id_b->DeviceID();
    mailbox_b = *relaycrypto::DeriveMailboxID(relay.Origin(), id_b->Public());
  }

  Kivod a(home_a, {});
  ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return RouteReady(sa); },
                                       std::chrono::seconds(60)))
      << a.Stderr();
  relay.ClearRequests();
  // 25 MiB and one byte.
  const std::string text(26'214'401, 'o');
  Reply sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission("too-large-1", text));
  ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
  // The user's send fails on the one back-end, naming the limit; B gets
  // no target, as nothing was planned for it.
  const nlohmann::json refused = {
      {"backend_id", "builtin.nettrell"},
      {"disposition", "failed"},
      {"error",
       {{"code", "limit_exceeded"},
        {"message", "content exceeds relay size limit while peer is offline"}}}};
  EXPECT_EQ(sub.body.value("backend_results", nlohmann::json::array()),
            nlohmann::json::array({refused}))
      << sub.raw;
  Reply page = Call(sa, "GET", "/v1/history");
  ASSERT_EQ(page.status, 200) << page.raw;
  ASSERT_EQ(page.body["items"].size(), 1u) << page.raw;
  const nlohmann::json &item = page.body["items"][0];
  EXPECT_EQ(item.value("sync_state", ""), "failed") << item.dump();
  EXPECT_EQ(item.value("backends", nlohmann::json::array()),
            nlohmann::json::array({{{"backend_id", "builtin.nettrell"},
                                    {"disposition", "failed"},
                                    {"error_code", "limit_exceeded"},
                                    {"state", "failed"}}}))
      << item.dump();
  EXPECT_EQ(TargetFor(sa, b_id), nlohmann::json::object()) << item.dump();
  // The trail says the sync was skipped for the size.
  const nlohmann::json t = TraceWith(sa, "copy", "sync.skipped");
  const nlohmann::json skipped = StepOf(t, "sync.skipped");
  EXPECT_EQ(skipped.value("status", ""), "failed") << t.dump(1);
  EXPECT_EQ(skipped.value("reason_code", ""), "size_limit") << t.dump(1);
  EXPECT_EQ(t["trace"].value("impact", ""), "failed") << t.dump(1);
  // Nothing reached the relay for B: no transfer, no upload, no bytes.
  EXPECT_EQ(relay.StoredBytes(), 0);
  for (const auto &r : relay.Requests()) {
    EXPECT_FALSE(r.storage) << r.method << " " << r.target;
    EXPECT_EQ(r.target.find(mailbox_b), std::string::npos)
        << r.method << " " << r.target;
  }
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

// A transfer B's user discarded while it came from the mailbox stays
// discarded: when B starts again and finds the same transfer still on the
// relay (its clean-up did not get through), it takes it for a duplicate,
// downloads none of it and only clears it from the relay.
TEST(KivodRelayProcessTest, ATransferDiscardedOnTheRecipientStaysDiscardedAfterARestart) {
  relayclient::testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo",
                    dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  PairOverRelay(relay, home_a, home_b);
  if (HasFatalFailure())
    return;
  std::string a_id, b_id, transfer_path;
  ASSERT_NO_FATAL_FAILURE(DeviceIDOf(dir_a, a_id));
  ASSERT_NO_FATAL_FAILURE(DeviceIDOf(dir_b, b_id));

  // A's 4 MiB text waits in B's mailbox.
  {
    Kivod a(home_a, {});
    ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return RouteReady(sa); },
                                         std::chrono::seconds(60)))
        << a.Stderr();
    const std::string text(4 << 20, 'd');
    Reply sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission("discard-1", text));
    ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          return TargetFor(sa, b_id).value("receipt_stage", "") ==
                 "relay_stored";
        },
        std::chrono::seconds(60)))
        << TargetFor(sa, b_id).dump() << a.Stderr();
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  }

  // B starts; its download stalls after the first chunk, and the relay
  // refuses every deletion, so the transfer outlives the discard.
  auto is_chunk_get = [](const relayclient::testrelay::Seen &s) {
    return !s.storage && s.method == "GET" &&
           s.target.find("/chunks/") != std::string::npos;
  };
  auto is_delete = [](const relayclient::testrelay::Seen &s) {
    return !s.storage && s.method == "DELETE" &&
           s.target.find("/transfers/") != std::string::npos;
  };
  relay.SetInject([&](const relayclient::testrelay::Seen &s)
                      -> std::optional<relayclient::testrelay::Reply> {
    if (is_delete(s))
      return relayclient::testrelay::Reply{503, {}, "", false, false};
    if (is_chunk_get(s) && !s.target.ends_with("/chunks/0"))
      return relayclient::testrelay::Reply{200, {}, "", true, false};
    return std::nullopt;
  });
  {
    Kivod b(home_b, {});
    ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
    nlohmann::json op;
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          op = ActiveReceive(sb);
          return !op.empty();
        },
        std::chrono::seconds(30)))
        << b.Stderr();
    const std::string op_id = op.value("id", op.value("operation_id", ""));
    Reply discard =
        Call(sb, "POST", "/v1/operations/" + op_id + "/discard", "{}");
    ASSERT_LT(discard.status, 300) << discard.raw << op.dump();
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] { return ActiveReceive(sb).empty(); }, std::chrono::seconds(10)))
        << ActiveReceive(sb).dump();
    // The operation ends discarded, with nothing committed.
    Reply one = Call(sb, "GET", "/v1/operations/" + op_id);
    ASSERT_EQ(one.status, 200) << one.raw;
    EXPECT_EQ(one.body.value("kind", ""), "receive") << one.raw;
    EXPECT_EQ(one.body.value("phase", ""), "completed") << one.raw;
    EXPECT_EQ(one.body["receive"].value("state", ""), "discarded") << one.raw;
    EXPECT_EQ(one.body["receive"].value("peer_id", ""), a_id) << one.raw;
    // Its clean-up tries to delete the transfer and is refused.
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          for (const auto &r : relay.Requests())
            if (is_delete(r))
              transfer_path = r.target;
          return !transfer_path.empty();
        },
        std::chrono::seconds(10)));
    b.Signal(SIGTERM);
    ASSERT_EQ(b.Wait(), 0) << b.Stderr();
  }

  // B again, with a relay that now serves and deletes: the remembered
  // discard answers the transfer as a duplicate.
  relay.SetInject(nullptr);
  relay.ClearRequests();
  Kivod b(home_b, {});
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  // It deletes that transfer as its mailbox's owner, once, and fetches
  // none of its chunks.
  auto deletes = [&] {
    std::vector<relayclient::testrelay::Seen> out;
    for (const auto &r : relay.Requests())
      if (is_delete(r))
        out.push_back(r);
    return out;
  };
  ASSERT_TRUE(base::testing::WaitUntil([&] { return deletes().size() == 1; },
                                       std::chrono::seconds(15)))
      << b.Stderr();
  // Time for an assembly started late to show in the relay's log.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto del = deletes();
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].target, transfer_path);
  EXPECT_TRUE(del[0].HasHeader("X-Kivo-Sig"));
  for (const auto &r : relay.Requests())
    EXPECT_FALSE(is_chunk_get(r) || r.storage) << r.method << " " << r.target;
  EXPECT_TRUE(ActiveReceive(sb).empty()) << ActiveReceive(sb).dump();
  Reply page = Call(sb, "GET", "/v1/history");
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.body.value("items", nlohmann::json::array()).size(), 0u)
      << page.raw;
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

} // namespace
} // namespace kivo::kivod

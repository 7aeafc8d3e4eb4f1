/*
 * Drives the device, path, channel, pairing, refresh and withdrawal actions against a scripted
 * service and checks three things: the requests sent, the window state shown before the answer,
 * and the state left after it. A transport wrapper answers the device routes that the shared fake
 * does not know, while refusals, holds and the request log stay with the fake. The fixture starts
 * the mirror on a test clock with a local device and one peer at index 1. An action only queues
 * its work, so a test must drain the posted continuations before it looks at the outcome.
 */
#include "app/desktop/internal/desktopui/mirror/live_devices.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/revorir/toast.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using json = nlohmann::json;

// The fake service with the device routes answered: each answer echoes
// what a service would (a binding at the next revision, a paired peer).
class DeviceService : public api::Transport {
 public:
  explicit DeviceService(std::shared_ptr<FakeService> fake) : fake_(std::move(fake)) {}

  // The shared fake sees every request first, so its log, holds and refusals also cover the device
  // routes; canned answers only stand in where it has nothing.
  Result<std::unique_ptr<api::Response>> RoundTrip(const runtime::Context& ctx, const api::Request& req) override {
    auto r = fake_->RoundTrip(ctx, req);
    // A transport error or any status other than 404 is passed on unchanged. This is how a 409,
    // 500 or 503 set with Refuse reaches the action instead of a canned success.
    if (!r || (*r)->status() != 404) return r;
    const std::string& t = req.target;
    // The non-throwing parse yields a discarded value on malformed text. The PATCH branches below
    // need an object, because value() throws on anything else.
    json body = req.body ? json::parse(*req.body, nullptr, false) : json();
    // Takes the id between the prefix and the query. Without a '?', find returns npos and the
    // oversized count is clamped by substr to the end of the target.
    auto rest = [&](std::string_view prefix) { return t.substr(prefix.size(), t.find('?') - prefix.size()); };
    // Has to come before the next branch, whose plain "/v1/pending/" prefix would also match an
    // approval and answer it with an empty object.
    if (t.rfind("/v1/pending/", 0) == 0 && t.ends_with("/approve")) {
      return reply(json{{"id", "new-peer"}, {"name", "Phone"}, {"revision", 1}, {"bindings", json::array()}});
    }
    if (t.rfind("/v1/pending/", 0) == 0 || req.method == "DELETE" || t == "/v1/code") return reply(json::object());
    if (req.method == "PATCH" && t.rfind("/v1/bindings/", 0) == 0) {
      // The id goes back unescaped so that it equals the one in the window's list. The revision is
      // the sent one plus one, so 7 is answered with 8, and a body without "enabled" is answered
      // as switched off.
      json b{{"id", unescape(rest("/v1/bindings/"))},
             {"sync_enabled", body.value("enabled", false)},
             {"revision", body.value("revision", int64_t{0}) + 1},
             {"state", "authorized"}};
      if (body.contains("policy")) b["policy"] = body["policy"];
      return reply(b);
    }
    if (t == "/v1/join" || t == "/v1/peers" || t.rfind("/v1/candidates/", 0) == 0) {
      return reply(json{{"peer", json{{"id", "joined"}}}, {"awaiting", true}, {"fingerprint", ""}});
    }
    if (t == "/v1/devices/refresh") {
      return reply(json{{"id", "me"}, {"name", "me"}, {"peers", json::array()}, {"pending", json::array()}});
    }
    if (req.method == "PATCH" && t.rfind("/v1/peers/", 0) == 0) {
      // The name is echoed as user_name while name stays empty, so after an empty rename only
      // reported_name is left to show.
      return reply(json{{"id", unescape(rest("/v1/peers/"))}, {"name", ""}, {"user_name", body.value("name", "")},
                        {"reported_name", "Reported"}, {"revision", body.value("revision", int64_t{0}) + 1}});
    }
    return r;
  }

 private:
  // Undoes percent-escaping: "b%2F1" becomes "b/1". A '%' without two characters after it is
  // copied as it stands.
  static std::string unescape(std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }
  static Result<std::unique_ptr<api::Response>> reply(const json& j) { return testing::CannedJson(200, j); }
  std::shared_ptr<FakeService> fake_;
};

deviceBinding binding(std::string id, std::string state, bool on, int64_t rev) {
  deviceBinding b;
  b.id = std::move(id);
  b.state = std::move(state);
  b.syncEnabled = on;
  b.revision = rev;
  b.policy = {"bidirectional", "bidirectional", "bidirectional"};
  return b;
}

struct DeviceActions : ::testing::Test {
  DeviceActions() : w(false) {
    // The wrapper ignores the transport it is offered and talks to the window's fake directly,
    // sharing its ownership. It is installed before the mirror starts using the client.
    w.client.WrapTransport([s = w.service](std::shared_ptr<api::Transport>) {
      return std::make_shared<DeviceService>(s);
    });
    w.live.start(runtime::Context::BackgroundWithClock(w.clock), &w.client, w.clock);
    w.view.toasts = &toasts;
    device local;
    local.id = "local";
    device peer;
    peer.id = "dev/1";
    peer.revision = 4;
    // One authorized and two pending paths. The '/' and '?' in the ids make missing escaping
    // visible in the logged targets, while "p.2" has to pass unchanged.
    peer.bindings = {binding("b/1", "authorized", true, 7), binding("p.2", "pending", false, 3),
                     binding("b?3", "pending", false, 5)};
    w.view.devices = {local, peer};
  }
  // Runs the posted continuations (what a frame's poll does first, without
  // the loaders, whose snapshot would replace the fixture's lists) until
  // `pred` holds.
  bool Until(const std::function<bool()>& pred) {
    // Continuations run here on the test's own thread, as they would on the UI thread, and the
    // predicate is looked at only after the queue has been emptied.
    return base::testing::WaitUntil(
        [&] {
          while (auto c = w.live.core->results.TryPop()) (*c)();
          return pred();
        },
        10s);
  }
  // Until the mutation in flight has ended.
  void Finish() { ASSERT_TRUE(Until([&] { return !w.live.busy; })); }
  // Log entries starting with the prefix, in the order sent. The log accumulates over a test, so a
  // later phase clears it first when it expects nothing.
  std::vector<std::string> lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : w.service->Log()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  // Refers straight into the window's list, so it shows optimistic changes as well as applied
  // answers. It relies on the peer staying at index 1.
  deviceBinding& b(size_t i) { return w.view.devices[1].bindings[i]; }

  testing::Window w;
  revorir::ToastStore toasts;
};

TEST(DeviceActionKind, CodesAndTicketsByRE2Rules) {
  // Outer blanks are dropped but inner ones disqualify, the hyphen counts only after the third
  // digit, the ticket prefix is case-sensitive, and non-ASCII digits do not make a code.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"482913", kKindPairingCode},  {" 482-913\n", kKindPairingCode}, {"48291", ""},
      {"482 913", ""},               {"4829-13", ""},                   {"kivo-pair:abc", kKindFullTicket},
      {"kivo-pair: abc", ""},        {"Kivo-pair:abc", ""},             {"", ""},
      {"١٢٣٤٥٦", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(connectKind(in), want) << in;
}

TEST_F(DeviceActions, ApproveSendsTheRequestVerbatimAndSelectsTheNewDevice) {
  api::PendingPeer p;
  p.id = "req/1";
  p.fingerprint = "AAAA BBBB";
  p.revision = 9;
  p.bindings = std::vector<api::BindingApproval>{{"x/1", 2}, {"x?2", 3}};
  // The fingerprint, revision and path approvals exist only in the snapshot; the window's row
  // carries just the id. The body checked below can therefore only have come from the snapshot's
  // record.
  w.live.snapshot.partsForTesting().pending[p.id] = p;
  pendingDevice pd;
  pd.id = p.id;
  w.view.pending = {pd};
  w.view.page = "devices";
  w.view.deviceList = "pending:queue";
  approveLive(w.live, deviceActionsOf(w.view), "missing", true);  // gone from the mirror: nothing
  EXPECT_FALSE(w.live.busy);
  approveLive(w.live, deviceActionsOf(w.view), "req/1", true);
  Finish();
  auto bodies = w.service->Bodies("POST /v1/pending/req%2F1/approve");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], (json{{"fingerprint", "AAAA BBBB"},
                             {"revision", 9},
                             {"bindings", json::array({json{{"id", "x/1"}, {"revision", 2}},
                                                       json{{"id", "x?2"}, {"revision", 3}}})}}));
  EXPECT_TRUE(w.view.pending.empty());
  EXPECT_FALSE(w.live.snapshot.parts().pending.contains("req/1"));
  ASSERT_EQ(w.view.devices.size(), 3u);
  EXPECT_EQ(w.view.devices.back().id, "new-peer");
  EXPECT_EQ(w.view.deviceList, "new-peer");
  EXPECT_TRUE(w.view.deviceActions.deviceDetailOpen);
  EXPECT_EQ(lines("POST /v1/pending/missing").size(), 0u);
}

TEST_F(DeviceActions, RejectingAKnownDeviceDeletesOnlyItsPendingPaths) {
  // "dev/1" is a known device and not a pending request, so the rejection becomes one DELETE for
  // each of its pending paths, each with that path's revision. The authorized "b/1" is left alone.
  approveLive(w.live, deviceActionsOf(w.view), "dev/1", false);
  Finish();
  EXPECT_EQ(lines("DELETE /v1/bindings/"),
            (std::vector<std::string>{"DELETE /v1/bindings/p.2?revision=3", "DELETE /v1/bindings/b%3F3?revision=5"}));
  EXPECT_EQ(lines("POST /v1/pending").size(), 0u);
  ASSERT_EQ(w.view.devices.size(), 2u);
  ASSERT_EQ(w.view.devices[1].bindings.size(), 1u);
  EXPECT_EQ(b(0).id, "b/1");

  // An id that cannot be a path segment is refused by the client before
  // anything is sent, and the window keeps the path.
  w.view.devices[1].bindings.push_back(binding("..", "pending", false, 1));
  w.service->ClearLog();
  approveLive(w.live, deviceActionsOf(w.view), "dev/1", false);
  Finish();
  EXPECT_EQ(lines("DELETE").size(), 0u);
  EXPECT_EQ(w.view.devices[1].bindings.size(), 2u);
  EXPECT_FALSE(w.live.message.empty());
}

TEST_F(DeviceActions, AFailedSwitchRollsBackOnlyAtTheSameRevision) {
  // The hold keeps the request unanswered so the switched-off state can be observed; the refusal
  // takes effect once the service is opened.
  w.service->Refuse("PATCH /v1/bindings/", 409, "conflict");
  w.service->Hold("PATCH /v1/bindings/");
  setLiveBindingSync(w.live, deviceActionsOf(w.view), "b/1", 7, false);
  EXPECT_FALSE(b(0).syncEnabled);  // at once
  setLiveBindingSync(w.live, deviceActionsOf(w.view), "b/1", 7, true);  // busy: ignored
  EXPECT_FALSE(b(0).syncEnabled);
  w.service->Open();
  Finish();
  EXPECT_TRUE(b(0).syncEnabled);  // put back
  EXPECT_EQ(w.live.message, liveErrorMessage(Error::Coded("conflict", "x")));
  EXPECT_EQ(lines("PATCH /v1/bindings/b%2F1").size(), 1u);

  // A reload brought a newer revision meanwhile: the newer state stays.
  w.service->Hold("PATCH /v1/bindings/");
  setLiveBindingSync(w.live, deviceActionsOf(w.view), "b/1", 7, false);
  // Stands in for the reload. The request was made at revision 7 and the record now carries 8, so
  // the failure must not bring back the old value; a rollback would show as true.
  b(0).revision = 8;
  b(0).syncEnabled = false;
  w.service->Open();
  Finish();
  EXPECT_FALSE(b(0).syncEnabled);
}

TEST_F(DeviceActions, APolicyFillsEmptyDirectionsAndTheAnswerIsApplied) {
  // No switch value is given, so "enabled" is left out of the body. The empty images direction is
  // filled with the path's current "bidirectional".
  setLiveBindingPolicy(w.live, deviceActionsOf(w.view), "b/1", 7, std::nullopt, "send_only", "", "disabled");
  EXPECT_EQ(b(0).policy, (bindingSyncPolicy{"send_only", "bidirectional", "disabled"}));
  Finish();
  auto bodies = w.service->Bodies("PATCH /v1/bindings/b%2F1");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].contains("enabled"));
  EXPECT_EQ(bodies[0]["policy"], (json{{"text", "send_only"}, {"images", "bidirectional"}, {"files", "disabled"}}));
  EXPECT_EQ(b(0).revision, 8);  // the service's answer
}

TEST_F(DeviceActions, SwitchAllStopsAtTheFirstFailureAndPutsTheRestBack) {
  // A reference to the window's own list, so the same name serves as the action's argument and as
  // the place where its results are read.
  auto& bs = w.view.devices[1].bindings;
  bs = {binding("p1", "authorized", true, 1), binding("p2", "authorized", true, 1),
        binding("p3", "authorized", true, 1), binding("p4", "authorized", true, 1),
        binding("p5", "pending", true, 1), binding("p6", "authorized", false, 1)};
  w.service->Refuse("PATCH /v1/bindings/p3", 500, "internal");
  setLiveAllBindingsSync(w.live, deviceActionsOf(w.view), bs, false);
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(bs[i].syncEnabled);
  Finish();
  // The requests go out one after another: p3 is refused, so p4 is never sent. p1 and p2 keep
  // their new state at revision 2, while p3 and p4 go back to on.
  EXPECT_EQ(lines("PATCH /v1/bindings/"),
            (std::vector<std::string>{"PATCH /v1/bindings/p1", "PATCH /v1/bindings/p2", "PATCH /v1/bindings/p3"}));
  EXPECT_FALSE(bs[0].syncEnabled);
  EXPECT_EQ(bs[0].revision, 2);
  EXPECT_FALSE(bs[1].syncEnabled);
  EXPECT_TRUE(bs[2].syncEnabled);
  EXPECT_TRUE(bs[3].syncEnabled);
  EXPECT_TRUE(bs[4].syncEnabled);  // never a pending path
  // The whole batch reports its failure once, not once per path.
  EXPECT_EQ(toasts.items().size(), 1u);

  // Nothing to switch: nothing sent.
  w.service->ClearLog();
  setLiveAllBindingsSync(w.live, deviceActionsOf(w.view), {binding("p6", "authorized", false, 1)}, false);
  EXPECT_FALSE(w.live.busy);
}

TEST_F(DeviceActions, RenameSendsAnEmptyNameAndShowsTheReportedOne) {
  renameLivePeer(w.live, deviceActionsOf(w.view), "dev/1", 4, "");
  Finish();
  auto bodies = w.service->Bodies("PATCH /v1/peers/dev%2F1");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], (json{{"revision", 4}, {"name", ""}}));
  EXPECT_EQ(w.view.devices[1].reportedName, "Reported");
  EXPECT_EQ(w.view.devices[1].revision, 5);
}

TEST_F(DeviceActions, PairLiveRoutesByKindWithTheCurrentBackend) {
  // The backend used when the caller passes none, as the first two calls do; the third names its
  // own.
  w.live.snapshot.partsForTesting().pairingBackend = "builtin.nettrell";
  w.view.deviceTask = "connect";
  w.view.deviceActions.fieldError = "old";
  // The blanks are trimmed but the hyphen is sent as typed. Each call is finished before the next,
  // since a second mutation is ignored while one is in flight.
  pairLive(w.live, deviceActionsOf(w.view), " 482-913 ", "");
  EXPECT_TRUE(w.view.deviceActions.fieldError.empty());
  Finish();
  // A ticket travels in the body, so its slashes and '?' need no escaping, unlike the candidate id
  // below, which is part of the path.
  pairLive(w.live, deviceActionsOf(w.view), "kivo-pair:t/../x?y", "");
  Finish();
  pairLive(w.live, deviceActionsOf(w.view), "cand/1", "plugin.other");
  Finish();
  EXPECT_EQ(w.service->Bodies("POST /v1/join"), (std::vector<json>{json{{"code", "482-913"}, {"backend_id", "builtin.nettrell"}}}));
  EXPECT_EQ(w.service->Bodies("POST /v1/peers"),
            (std::vector<json>{json{{"addr", "kivo-pair:t/../x?y"}, {"backend_id", "builtin.nettrell"}}}));
  EXPECT_EQ(w.service->Bodies("POST /v1/candidates/cand%2F1/pair"),
            (std::vector<json>{json{{"backend_id", "plugin.other"}}}));
  EXPECT_EQ(w.view.deviceTask, "wait");
  ASSERT_TRUE(w.live.snapshot.parts().join);

  // The successful pairings moved the task to "wait". Setting it back shows that a refused one
  // stays on the input step and puts its error at the field.
  w.view.deviceTask = "connect";
  w.service->Refuse("POST /v1/join", 409, "conflict");
  pairLive(w.live, deviceActionsOf(w.view), "123456", "");
  Finish();
  EXPECT_EQ(w.view.deviceActions.fieldError, liveErrorMessage(Error::Coded("conflict", "x")));
  EXPECT_EQ(w.view.deviceTask, "connect");
}

TEST_F(DeviceActions, RefreshIsOneAtATimeAndAFailureWarns) {
  w.service->Hold("POST /v1/devices/refresh");
  refreshLiveDevices(w.live, deviceActionsOf(w.view), "dev/1");
  EXPECT_TRUE(w.view.deviceActions.refreshingDevices);
  EXPECT_EQ(w.view.deviceActions.refreshingDeviceID, "dev/1");
  refreshLiveDevices(w.live, deviceActionsOf(w.view), "");  // one runs: nothing
  EXPECT_EQ(w.view.deviceActions.refreshingDeviceID, "dev/1");
  w.service->Open();
  // Waits on the refresh's own flag: it does not hold the window's mutation, so Finish could
  // return before the refresh has ended.
  ASSERT_TRUE(Until([&] { return !w.view.deviceActions.refreshingDevices; }));
  EXPECT_EQ(w.service->Bodies("POST /v1/devices/refresh"), (std::vector<json>{json{{"device_id", "dev/1"}}}));
  EXPECT_TRUE(w.live.message.empty());

  w.service->Refuse("POST /v1/devices/refresh", 500, "internal");
  refreshLiveDevices(w.live, deviceActionsOf(w.view), "");
  ASSERT_TRUE(Until([&] { return !w.view.deviceActions.refreshingDevices; }));
  EXPECT_EQ(w.live.message, kRefreshFailed);
  EXPECT_EQ(toasts.items().size(), 1u);
}

TEST_F(DeviceActions, AWithdrawalEmptiesAtOnceAndAFailedOneIsRetriedThenWarned) {
  w.live.invitation.codeForTesting() = api::Code{"123-456", 1};
  w.live.invitation.ticketArrived("kivo-pair:t");
  w.view.inviteCode = "123 456";
  // Fills the QR cache first, so the empty bitmap checked below proves that the withdrawal dropped
  // it.
  ASSERT_TRUE(pairingQRBitmap(w.view.deviceActions.pairingQR, "123-456"));
  w.service->Refuse("DELETE /v1/code", 503, "unavailable");
  cancelLiveInvitation(w.live, deviceActionsOf(w.view));
  EXPECT_TRUE(w.live.invitation.code().code.empty());
  EXPECT_TRUE(w.live.invitation.ticket().empty());
  EXPECT_TRUE(w.view.inviteCode.empty());
  EXPECT_FALSE(w.view.deviceActions.pairingQR.bitmap);
  ASSERT_TRUE(Until([&] { return w.service->Count("DELETE /v1/code") == 1; }));
  // The retries wait on the clock: 1 s, then 4 s.
  ASSERT_TRUE(Until([&] {
    // Each poll moves the test clock by half a second, so the 1 s wait takes two steps and the 4 s
    // wait eight. Three requests are the first attempt plus both retries; the warning is awaited
    // too because it arrives by a continuation.
    w.clock.Advance(500ms);
    return w.service->Count("DELETE /v1/code") == 3 && !w.live.message.empty();
  }));
  EXPECT_EQ(w.live.message, kWithdrawFailed);
}

TEST_F(DeviceActions, ABusyWindowRefusesTheGuardedActions) {
  // Set by hand, with no mutation behind it, so it must be cleared by hand before Finish, which
  // then only drains whatever was wrongly queued.
  w.live.busy = true;
  setLiveBindingSync(w.live, deviceActionsOf(w.view), "b/1", 7, false);
  updateLiveChannel(w.live, deviceActionsOf(w.view), "c", 1, std::string("n"), std::nullopt, std::nullopt);
  refreshLiveDevices(w.live, deviceActionsOf(w.view), "");
  enableLiveGlobalSync(w.live, deviceActionsOf(w.view));
  // Still on: a refused action must not even show its optimistic change, because no answer would
  // come to correct it.
  EXPECT_TRUE(b(0).syncEnabled);
  EXPECT_FALSE(w.view.deviceActions.refreshingDevices);
  w.live.busy = false;
  Finish();
  EXPECT_EQ(w.service->Count("PATCH"), 0u);
}

}  // namespace
}  // namespace kivo::desktopui

/*
 * Tests the planner, the clip header and the text-only check against an in-memory port. A typical
 * planner test adds devices that would be accepted as they stand, then changes one record, limit
 * or policy and looks at which peers are planned and what their plans hold. The fake's fields are
 * public and read at call time, so a test can alter them between two planner calls. Views come
 * from one helper that keeps the content object, the part list and the total in step.
 */
#include "engine/relaysend/plan.h"

#include <gtest/gtest.h>

#include "engine/relaysend/relaysend_testutil_test.h"

namespace kivo::engine::relaysend {
namespace {

using testutil::MemPart;
using testutil::StoredPart;

constexpr int64_t kMiB = int64_t{1} << 20;

// Implements the port over plain maps and vectors. A device needs an entry in each of devices,
// bindings and routes to be planned, and erasing or editing one entry makes a single check fail.
class FakePlanning final : public PlanningPort {
 public:
  FakePlanning() {
    relayclient::Config cfg;
    // This address has to match the RelayOrigin given in Add, because the route check outside
    // fleet mode compares the two.
    cfg.base_url = "https://relay.example.test";
    client = *relayclient::Client::New(cfg);
  }
  std::shared_ptr<relayclient::Client> client;
  bool active = true;
  int64_t max_bytes = 25 * kMiB;
  std::optional<Directory> dir;
  std::vector<store::Device> devices;
  std::map<std::string, store::Binding> bindings;
  std::map<std::string, store::RelayRoute> routes;
  // Gets one entry per route check, in call order, holding the trusted list as the planner passed
  // it. A device dropped by an earlier check leaves no entry.
  std::vector<std::vector<std::string>> trusted_seen;
  std::string backend = "builtin.nettrell";

  // Creates a device that passes the planner's checks unless the trust argument says otherwise.
  // The binding's policy and the route's MaxBytes keep their defaults, for tests to set as needed.
  void Add(const std::string& id, std::string trust = "trusted") {
    store::Device d;
    d.ID = id;
    d.Trust = std::move(trust);
    // The key is 32 bytes that each hold the length of the id, so an expected key can be worked
    // out from the id: "ok" gives 32 bytes of 2.
    d.PublicKey = store::Bytes(32, static_cast<uint8_t>(id.size()));
    devices.push_back(d);
    store::Binding b;
    b.DeviceID = id;
    b.State = "authorized";
    b.SyncEnabled = true;
    bindings[id] = b;
    store::RelayRoute r;
    r.DeviceID = id;
    r.RelayOrigin = "https://relay.example.test";
    r.MailboxID = "mb-" + id;
    r.DeliveryToken = "tok-" + id;
    r.OriginalImages = r.OriginalImagesV2 = true;
    routes[id] = r;
  }

  std::optional<Snapshot> SnapshotClient() override {
    if (!active) return std::nullopt;
    return Snapshot{client, max_bytes};
  }
  std::optional<Directory> RelayDirectory() override { return dir; }
  Result<std::vector<store::Device>> Devices() override { return devices; }
  std::optional<store::Binding> InstanceBinding(const std::string& id) override {
    auto it = bindings.find(id);
    if (it == bindings.end()) return std::nullopt;
    return it->second;
  }
  std::optional<store::RelayRoute> RelayRoute(const std::string& id) override {
    auto it = routes.find(id);
    if (it == routes.end()) return std::nullopt;
    return it->second;
  }
  // In fleet mode the route's origin must be in the list passed in; otherwise it must equal the
  // client's own origin and the list is ignored.
  bool RelayRouteAllowed(const relayclient::Client& c, const std::vector<std::string>& trusted, bool fleet,
                         const store::RelayRoute& r) override {
    trusted_seen.push_back(trusted);
    if (fleet) return std::find(trusted.begin(), trusted.end(), r.RelayOrigin) != trusted.end();
    return r.RelayOrigin == c.Origin();
  }
  std::string BackendID() override { return backend; }
  std::string DeviceID() override { return "this-device"; }
};

// Builds a view whose parts equal those of its content object. The parts are copied into the
// content and summed before they are moved into the view, so the order of these steps matters. The
// policy lets text, images and files through, which leaves any filtering to the binding or the
// transport.
road::BackendView ViewOf(std::vector<road::PartRec> parts, bool manual = false) {
  auto c = std::make_shared<road::ContentObj>();
  c->parts = parts;
  for (const auto& p : parts) c->total += p.desc.size;
  road::BackendView v;
  v.c = c;
  v.parts = std::move(parts);
  v.total = c->total;
  v.id = "0123456789abcdef";
  v.manual = manual;
  v.policy = BackendSyncPolicy{true, true, true, 0};
  return v;
}

// Lists the planned peer ids in plan order. A failed result also gives an empty list, so a test
// that must tell failure from "nothing planned" checks the result itself.
std::vector<std::string> Planned(const Result<std::vector<RelayPlan>>& r) {
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& p : *r) out.push_back(p.peer_id);
  return out;
}

TEST(PlanRelayFallbacksTest, OnlyTrustedBoundDevicesWithAnAllowedRoute) {
  FakePlanning f;
  // Each id names the one thing that will be wrong with that device, and "ok" is the only one left
  // intact.
  for (const char* id : {"ok", "pending", "revoked", "left", "unbound", "pending-bind", "paused", "no-route",
                         "other-origin"}) {
    f.Add(id, std::string(id) == "pending" ? "pending" : std::string(id) == "revoked" ? "revoked" : "trusted");
  }
  f.bindings.erase("unbound");
  f.bindings["pending-bind"].State = "pending";
  f.bindings["paused"].SyncEnabled = false;
  f.routes.erase("no-route");
  f.routes["other-origin"].RelayOrigin = "https://elsewhere.example.test";
  // "ok" is listed with false to show that the flag decides, not the presence of the key.
  const std::map<std::string, bool> leave_out = {{"left", true}, {"ok", false}};
  auto r = PlanRelayFallbacks(f, &leave_out, ViewOf({MemPart("text/plain", "hi")}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Planned(r), std::vector<std::string>{"ok"});
  const auto& p = r->front();
  EXPECT_EQ(p.key, (road::TargetKey{"builtin.nettrell", "device", "ok", false}));
  EXPECT_EQ(p.route.MailboxID, "mb-ok");
  EXPECT_EQ(p.peer_pk, store::Bytes(32, 2));
  EXPECT_EQ(p.clip.origin, "this-device");
  EXPECT_FALSE(p.rejection);

  auto v = ViewOf({MemPart("text/plain", "hi")});
  // "paused" exists but has sync off, and "nobody" is not a device. "ok" would qualify but is not
  // named, so nothing is planned.
  v.devices = std::vector<std::string>{"paused", "nobody"};
  EXPECT_TRUE(Planned(PlanRelayFallbacks(f, nullptr, v)).empty()) << "named targets only";
  f.active = false;
  EXPECT_TRUE(Planned(PlanRelayFallbacks(f, nullptr, ViewOf({MemPart("text/plain", "hi")}))).empty());
}

TEST(PlanRelayFallbacksTest, TheEffectiveLimit) {
  struct Case {
    int64_t route_max, coordinator, want;
  };
  // Columns are the route's limit, the coordinator's limit and the expected result. Zero and
  // negative route limits count as no limit, and a larger one (30 MiB) cannot raise the
  // coordinator's 25 MiB.
  const Case cases[] = {{0, 25 * kMiB, 25 * kMiB},
                        {-3, 25 * kMiB, 25 * kMiB},
                        {25 * kMiB, 25 * kMiB, 25 * kMiB},
                        {30 * kMiB, 25 * kMiB, 25 * kMiB},
                        {10 * kMiB, 25 * kMiB, 10 * kMiB}};
  for (const auto& c : cases) {
    FakePlanning f;
    f.Add("a");
    f.routes["a"].MaxBytes = c.route_max;
    f.max_bytes = c.coordinator;
    auto r = PlanRelayFallbacks(f, nullptr, ViewOf({MemPart("text/plain", "hi")}));
    ASSERT_EQ(Planned(r).size(), 1u);
    EXPECT_EQ(r->front().effective_max, c.want) << c.route_max;
  }
}

TEST(PlanRelayFallbacksTest, OriginalImagesNeedARouteThatTakesThem) {
  struct Case {
    std::string mime;
    bool v1, v2;
    bool rejected;
  };
  // JPEG needs only the first flag, while WebP needs both. TIFF is refused with only the second
  // flag set, so that flag does not stand in for the first. PNG is not treated as an original and
  // passes with neither.
  const Case cases[] = {{"image/jpeg", false, false, true}, {"image/jpeg", true, false, false},
                        {"image/webp", true, false, true},  {"image/webp", true, true, false},
                        {"image/png", false, false, false}, {"image/tiff", false, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    FakePlanning f;
    f.Add("a");
    f.routes["a"].OriginalImages = c.v1;
    f.routes["a"].OriginalImagesV2 = c.v2;
    auto r = PlanRelayFallbacks(f, nullptr, ViewOf({StoredPart("representation", c.mime, "/i", 100)}));
    ASSERT_EQ(Planned(r).size(), 1u) << "planned with its rejection, never skipped";
    ASSERT_EQ(r->front().rejection.has_value(), c.rejected);
    if (c.rejected) {
      EXPECT_EQ(r->front().rejection->code(), kUnsupported);
      EXPECT_EQ(r->front().rejection->message(),
                "the receiving device needs a newer version to receive original images");
    }
  }
}

TEST(PlanRelayFallbacksTest, OversizedTargets) {
  // At 40 MiB the file is over the 25 MiB route limit of "a" but under the coordinator's 100 MiB,
  // so the outcome depends on the route.
  const auto big = [] { return StoredPart("file", "", "/big", 40 * kMiB); };
  struct Case {
    const char* name;
    bool manual;
    bool second_fits;  // another device with a larger route limit
    bool tiff;
    size_t plans;
    bool error;
  };
  const Case cases[] = {
      {"automatic: left out silently", false, false, false, 0, false},
      {"manual: the limit error", true, false, false, 0, true},
      {"manual, another target fits: plans and no error", true, true, false, 1, false},
      {"a TIFF is planned: its size is decided after packing", false, false, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlanning f;
    f.max_bytes = 100 * kMiB;
    f.Add("a");
    f.routes["a"].MaxBytes = 25 * kMiB;
    // "b" keeps the default route limit, so the coordinator's 100 MiB applies and the 40 MiB file
    // fits.
    if (c.second_fits) f.Add("b");
    std::vector<road::PartRec> parts = {big()};
    // The TIFF adds only 100 bytes. Its presence, not its size, is what lets the oversized total
    // through.
    if (c.tiff) parts.push_back(StoredPart("representation", "image/tiff", "/t", 100));
    auto r = PlanRelayFallbacks(f, nullptr, ViewOf(parts, c.manual));
    ASSERT_EQ(r.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(r.error().code(), kLimitExceeded);
      EXPECT_EQ(r.error().message(), "content exceeds relay size limit while peer is offline");
      continue;
    }
    EXPECT_EQ(r->size(), c.plans);
  }
}

TEST(PlanRelayFallbacksTest, BindingPoliciesFilterAutomaticSendsOnly) {
  struct Case {
    std::string files;  // the binding's file direction
    bool manual;
    size_t parts;  // in the plan; 0: no plan
    bool filtered;
  };
  // Both blocking directions expect 0 parts rather than 1: the text note is held back together
  // with the file. The last row has the same blocked direction, but a manual send skips the policy
  // and keeps both parts.
  const Case cases[] = {{"", false, 2, false},
                        {"bidirectional", false, 2, false},
                        {"receive_only", false, 0, true},
                        {"disabled", false, 0, true},
                        {"disabled", true, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files + (c.manual ? " manual" : ""));
    FakePlanning f;
    f.Add("a");
    f.bindings["a"].Policy = store::BindingPolicy{"", "", c.files};
    auto v = ViewOf({MemPart("text/plain", "note"), StoredPart("file", "", "/f", 10)}, c.manual);
    auto r = PlanRelayFallbacks(f, nullptr, v);
    ASSERT_TRUE(r.has_value());
    // The planner takes the view by const reference, yet the flag is visible here because it is
    // written through the pointer the view holds.
    EXPECT_EQ(*v.filtered, c.filtered);
    if (c.parts == 0) {
      EXPECT_TRUE(r->empty());
      continue;
    }
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().view.parts.size(), c.parts);
    EXPECT_EQ(r->front().clip.parts.size(), c.parts);
  }
}

TEST(PlanRelayFallbacksTest, OriginalsSurviveTheSendSetOnlyOnTheBuiltInTransport) {
  // The backend id decides the flag passed when the send set is built. On the other backend the
  // JPEG is dropped and the text still goes, so the plan has one part instead of two.
  for (const std::string backend : {"builtin.nettrell", "ext.other"}) {
    FakePlanning f;
    f.backend = backend;
    f.Add("a");
    auto r = PlanRelayFallbacks(
        f, nullptr, ViewOf({MemPart("text/plain", "t"), StoredPart("representation", "image/jpeg", "/j", 10)}));
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().view.parts.size(), backend == "builtin.nettrell" ? 2u : 1u) << backend;
  }
}

TEST(PlanRelayFallbacksTest, FleetModeWithAnEmptyTrustedListChecksTheRouteAgainstItsOwnOrigin) {
  FakePlanning f;
  f.Add("a");
  // This origin differs from the client's, so the fake would refuse the route outside fleet mode.
  // Being planned shows that the fleet branch was taken.
  f.routes["a"].RelayOrigin = "https://fleet-3.example.test";
  f.dir = PlanningPort::Directory{{}, true};
  auto r = PlanRelayFallbacks(f, nullptr, ViewOf({MemPart("text/plain", "hi")}));
  EXPECT_EQ(Planned(r), std::vector<std::string>{"a"});
  ASSERT_EQ(f.trusted_seen.size(), 1u);
  EXPECT_EQ(f.trusted_seen[0], std::vector<std::string>{"https://fleet-3.example.test"});
}

TEST(WireClipOfTest, PartsAndSendIntent) {
  auto v = ViewOf({MemPart("image/png", "png"), StoredPart("representation", "image/jpeg", "/j", 7),
                   StoredPart("file", "", "/f", 9), MemPart("text/html", "<b>")});
  // A negative time checks the clamp to 0.
  v.ts_ms = -5;
  auto c = WireClipOf(v, "me");
  EXPECT_EQ(c.ts, 0);
  EXPECT_EQ(c.origin, "me");
  ASSERT_EQ(c.parts.size(), 4u);
  // PNG travels as "fmt" and JPEG as "image", although both are image types. Sizes of in-memory
  // parts are their byte counts, so "png" and "<b>" each give 3.
  EXPECT_EQ(c.parts[0], (wire::PartMeta{"fmt", "image/png", 3, 0}));
  EXPECT_EQ(c.parts[1], (wire::PartMeta{"image", "image/jpeg", 7, 0}));
  EXPECT_EQ(c.parts[2], (wire::PartMeta{"file", "f.bin", 9, 0}));
  EXPECT_EQ(c.parts[3], (wire::PartMeta{"fmt", "text/html", 3, 0}));
  const std::string json = c.ToJson().dump();
  // The view has no sequence yet, so both keys must be absent from the JSON, not just empty.
  EXPECT_EQ(json.find("send_seq"), std::string::npos);
  EXPECT_EQ(json.find("send_intent"), std::string::npos);
  // With a sequence set, the intent appears and follows the manual flag.
  v.send_seq = 7;
  EXPECT_EQ(WireClipOf(v, "me").send_intent, "automatic");
  v.manual = true;
  EXPECT_EQ(WireClipOf(v, "me").send_intent, "explicit");
  EXPECT_EQ(WireClipOf(v, "me").send_seq, 7u);
}

TEST(IsTextOnlySendSetTest, Cases) {
  struct Case {
    std::vector<road::PartRec> parts;
    bool want;
  };
  // Covers case folding, outer blanks and parameters after a semicolon. A file part fails even
  // with a text type, a bare "text/" passes, "text" without the slash does not, and an empty set
  // is not text-only.
  const Case cases[] = {
      {{MemPart("text/plain; charset=utf-8", "a"), MemPart("  TEXT/HTML  ", "b")}, true},
      {{MemPart("text/plain", "a"), StoredPart("file", "text/plain", "/f", 1)}, false},
      {{MemPart("application/json", "{}")}, false},
      {{MemPart("text/", "x")}, true},
      {{MemPart("text", "x")}, false},
      {{MemPart(" text/x ;q", "x")}, true},
      {{}, false},
  };
  // The cases have no names, so the index is printed to identify a failing one.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(IsTextOnlySendSet(cases[i].parts), cases[i].want) << i;
}

}  // namespace
}  // namespace kivo::engine::relaysend

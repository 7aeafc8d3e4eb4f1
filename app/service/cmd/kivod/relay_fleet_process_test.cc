// The official relay fleet between two built kivod, both signed in to the
// fake cloud with the relay on and no relay URL: the cloud's discovery
// lists two trusted origins (test relays behind TLS of their own, so they
// have the https origins official relays have) and issues a credential per
// origin. B's mailbox is on the recommended origin O1, where A's text goes
// while B is offline. Then O1 leaves the directory and O2 is recommended:
// B keeps listening on O1 while it drains, so what A deposited there with
// B's old profile still arrives; B gives A a profile on O2, and A's next
// text goes there.
//
// The drain's end, 30 minutes on, is not waited for here: the service has
// no clock a process test can move. The fleet's unit tests cover it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/own_network_testutil_test.h"
#include "app/service/cmd/kivod/peer_process_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "app/service/cmd/kivod/relay_process_testutil_test.h"
#include "engine/device_meta.h"
#include "internal/base/base_testutil_test.h"
#include "internal/cloudauth/session_file.h"
#include "internal/cloudauth/testcloud/fake_cloud.h"
#include "internal/relayclient/testrelay/test_relay.h"
#include "internal/relayclient/testrelay/tls_front.h"
#include "internal/relaycrypto/ids.h"
#include "internal/runtime/clock.h"
#include "internal/store/store.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Call;
using testing::Kivod;
using testing::PeerPair;
using testing::Reply;
using testing::TargetFor;
using testing::WaitForFile;

int64_t NowMs() { return runtime::SystemClock().NowMs(); }

std::string Discovery(const std::string& recommended, const std::vector<std::string>& trusted) {
  // Shorter than the longest age a session keeps a directory: each
  // device's copy is made stale by the test itself when it should move.
  return nlohmann::json{{"relay_url", recommended},
                        {"trusted_relay_origins", trusted},
                        {"trusted_relay_origins_expires_at_ms", NowMs() + 240'000}}
      .dump();
}

// Signs the profile in `dir` in to `cloud` with the access token `token`
// and the relay directory the sign-in's token reply carries (the service
// stopped).
void SignIn(const std::string& dir, const std::string& cloud, const std::string& token,
            const std::string& recommended, const std::vector<std::string>& trusted) {
  cloudauth::Session s;
  s.cloud_url = cloud;
  s.access_token = token;
  s.access_expires_at_ms = NowMs() + 3'600'000;
  s.refresh_token = "rt-1";
  s.user.clerk_user_id = "user_1";
  s.user.email = "ana@example.com";
  s.signed_in_at_ms = NowMs();
  s.discovery.recommended_origin = recommended;
  s.discovery.trusted_origins = trusted;
  s.discovery.origins_expire_at_ms = NowMs() + 240'000;
  ASSERT_TRUE(cloudauth::SaveSession(dir, s));
}

// The directory the session in `dir` keeps: `trusted` with `recommended`,
// current for a few minutes, or stale (so the service asks the cloud
// again). As the command line or another process of the account would
// leave it; the service is stopped.
void SetSessionDirectory(const std::string& dir, const std::string& recommended,
                         const std::vector<std::string>& trusted, bool stale) {
  auto l = cloudauth::LoadSession(dir);
  ASSERT_TRUE(l.has_value() && l->exists);
  l->session.discovery.recommended_origin = recommended;
  l->session.discovery.trusted_origins = trusted;
  l->session.discovery.origins_expire_at_ms = stale ? NowMs() - 1 : NowMs() + 240'000;
  ASSERT_TRUE(cloudauth::SaveSession(dir, l->session));
}

std::string DeviceID(const std::string& dir, std::vector<uint8_t>* pub = nullptr) {
  auto db = store::Store::Open(dir + "/kivo.db");
  EXPECT_TRUE(db.has_value()) << db.error().Text();
  if (!db) return {};
  auto id = engine::OpenDeviceIdentity(dir, **db);
  EXPECT_TRUE(id.has_value()) << id.error().Text();
  if (!id) return {};
  if (pub) *pub = id->Public();
  return id->DeviceID();
}

// Sends `text` from A and waits until A's target for B says the relay
// holds it (B is offline).
void SendToRelay(const std::string& sa, const std::string& b_id, const std::string& id, const std::string& text,
                 size_t items, const Kivod& a) {
  Reply sub = Call(sa, "POST", "/v1/submissions", testing::TextSubmission(id, text));
  ASSERT_EQ(sub.status, 200) << sub.raw << a.Stderr();
  nlohmann::json target;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        target = TargetFor(sa, b_id, items);
        return target.value("receipt_stage", "") == "relay_stored";
      },
      std::chrono::seconds(60)))
      << target.dump() << a.Stderr();
  EXPECT_EQ(target.value("transport_route", ""), "relay") << target.dump();
}

// Waits until B's history holds `items` items, the newest being `text`.
void ExpectNewest(const std::string& sb, size_t items, const std::string& text, const Kivod& b) {
  Reply page;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        page = Call(sb, "GET", "/v1/history");
        return page.status == 200 && page.body.is_object() && page.body["items"].size() == items;
      },
      std::chrono::seconds(60)))
      << page.raw << b.Stderr();
  const std::string item = page.body["items"][0].value("id", "");
  Reply content = Call(sb, "GET", "/v1/history/" + item + "/content?part=0");
  EXPECT_NE(content.raw.find(text), std::string::npos) << content.raw;
}

// Transfers created on `relay` for `mailbox`.
int Deposits(const relayclient::testrelay::Relay& relay, const std::string& mailbox) {
  int n = 0;
  for (const auto& r : relay.Requests()) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string base = "/v1/relay/mailboxes/" + mailbox;
    n += !r.storage && r.method == "POST" && (path == base + "/transfers" || path == base + "/reserved-transfers");
  }
  return n;
}

// Sender registrations on `relay` for `mailbox`.
int Registrations(const relayclient::testrelay::Relay& relay, const std::string& mailbox) {
  int n = 0;
  for (const auto& r : relay.Requests())
    n += !r.storage && r.method == "PUT" && r.target.starts_with("/v1/relay/mailboxes/" + mailbox + "/senders/");
  return n;
}

// The relay-credential requests the cloud got: (relay_origin, drain).
std::vector<std::pair<std::string, bool>> CredentialRequests(const cloudauth::testcloud::FakeCloud& cloud) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& r : cloud.Requests()) {
    if (r.method != "POST" || r.target != "/api/v1/device-credentials/relay") continue;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object()) continue;
    out.emplace_back(j.value("relay_origin", ""), j.value("drain", false));
  }
  return out;
}

bool Has(const std::vector<std::pair<std::string, bool>>& v, const std::string& origin, bool drain) {
  return std::find(v.begin(), v.end(), std::pair{origin, drain}) != v.end();
}

void Stop(std::unique_ptr<Kivod>& k) {
  if (!k) return;
  k->Signal(SIGTERM);
  EXPECT_EQ(k->Wait(), 0) << k->Stderr();
  k.reset();
}

// On a network namespace of its own with only loopback: in fleet mode the
// services also run the maker's default relay origin, whose name must not
// reach the machine's network from a test.
class KivodRelayFleetProcessTest : public testing::OwnNetworkTest {};

TEST_F(KivodRelayFleetProcessTest, AMailboxThatLeavesTheDirectoryDrainsWhileTheNextTextGoesToTheNewOrigin) {
#if !KIVO_TEST_RELAY
  GTEST_SKIP() << "kivod was built without KIVO_TEST_RELAY, so it cannot trust the test relays' CA";
#endif
  TestDir certs;
  relayclient::testrelay::Relay r1, r2;
  relayclient::testrelay::TlsFront f1(r1.Port(), certs.path()), f2(r2.Port(), certs.path());
  const std::string o1 = f1.Origin(), o2 = f2.Origin();
  for (auto [relay, origin] : {std::pair{&r1, o1}, std::pair{&r2, o2}}) {
    relayclient::testrelay::Options o;
    o.answer_as = origin;
    o.announce = true;
    relay->SetOptions(o);
  }
  // kivod trusts one bundle: both relays' authorities.
  const std::string bundle = certs / "relays.pem";
  {
    std::ofstream out(bundle);
    out << fsutil::testing::ReadFile(f1.CAFile()) << fsutil::testing::ReadFile(f2.CAFile());
  }

  cloudauth::testcloud::FakeCloud cloud;
  cloud.With([&](cloudauth::testcloud::State& st) {
    // One account on two devices, each with its own access token that
    // outlives the test: no refresh is needed.
    st.rotate_refresh = false;
    st.access_tokens = {"at-a", "at-b"};
    st.default_relay_url = o1;
    st.discovery_json = Discovery(o1, {o1, o2});
  });

  const std::string config = "[sync.relay]\nenabled = true\n";
  PeerPair pair(config, config);
  const std::string dir_a = pair.home_a / ".config/kivo", dir_b = pair.home_b / ".config/kivo";
  testing::WriteProfileConfig(pair.home_a, config);
  testing::WriteProfileConfig(pair.home_b, config);
  ASSERT_NO_FATAL_FAILURE(SignIn(dir_a, cloud.Origin(), "at-a", o1, {o1, o2}));
  ASSERT_NO_FATAL_FAILURE(SignIn(dir_b, cloud.Origin(), "at-b", o1, {o1, o2}));
  pair.env_a = pair.env_b = {{"KIVO_CLOUD_URL", cloud.Origin()}, {"KIVO_TEST_RELAY_CA", bundle}};
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  auto route_ready = [](const std::string& sock) {
    Reply st = Call(sock, "GET", "/v1/status");
    if (st.status != 200 || !st.body.is_object() || st.body["peers"].size() != 1) return false;
    for (const auto& b : st.body["peers"][0].value("bindings", nlohmann::json::array()))
      if (b.value("relay_route_ready", false)) return true;
    return false;
  };
  ASSERT_TRUE(base::testing::WaitUntil([&] { return route_ready(pair.sa) && route_ready(pair.sb); },
                                       std::chrono::seconds(90)))
      << pair.a->Stderr() << pair.b->Stderr();
  const std::string b_id = pair.idb;
  pair.Stop();
  pair.a.reset();
  pair.b.reset();

  std::vector<uint8_t> b_pub;
  ASSERT_EQ(DeviceID(dir_b, &b_pub), b_id);
  const std::string b_on_o1 = *relaycrypto::DeriveMailboxID(o1, b_pub);
  const std::string b_on_o2 = *relaycrypto::DeriveMailboxID(o2, b_pub);
  {
    // A holds B's mailbox on the recommended origin.
    auto db = store::Store::Open(dir_a + "/kivo.db");
    ASSERT_TRUE(db.has_value());
    auto route = (*db)->relay().RelayRoute(b_id);
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->RelayOrigin, o1);
    EXPECT_EQ(route->MailboxID, b_on_o1);
  }
  // Each device got its credential from the cloud (for O1, the cloud's
  // choice when none is named), and its relay requests present one.
  for (const auto& [origin, drain] : CredentialRequests(cloud)) {
    EXPECT_TRUE(origin == o1 || origin.empty()) << origin;
    EXPECT_FALSE(drain);
  }
  EXPECT_GE(CredentialRequests(cloud).size(), 2u);
  for (const auto& r : r1.Requests()) {
    if (!r.storage && r.target.find("/events") == std::string::npos) {
      EXPECT_TRUE(r.Header("X-Kivo-Relay-Key").starts_with("kr_secret_")) << r.target;
    }
  }

  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  std::unique_ptr<Kivod> a, b;
  const std::map<std::string, std::string> env = pair.env_a;

  // 1. B offline: A's text goes to B's mailbox on O1 and reaches B when it
  // starts.
  a = std::make_unique<Kivod>(pair.home_a, std::vector<std::string>{}, env);
  ASSERT_TRUE(WaitForFile(sa)) << a->Stderr();
  ASSERT_NO_FATAL_FAILURE(SendToRelay(sa, b_id, "fleet-1", "first, on the recommended relay", 1, *a));
  const int on_o1 = Deposits(r1, b_on_o1);
  EXPECT_GE(on_o1, 1);
  EXPECT_EQ(Deposits(r2, b_on_o2), 0);
  Stop(a);
  b = std::make_unique<Kivod>(pair.home_b, std::vector<std::string>{}, env);
  ASSERT_TRUE(WaitForFile(sb)) << b->Stderr();
  ASSERT_NO_FATAL_FAILURE(ExpectNewest(sb, 1, "first, on the recommended relay", *b));
  Stop(b);

  // 2. The directory changes: O1 leaves it and O2 is recommended. A has
  // not read it yet and still holds B's old profile: its text goes to O1.
  cloud.With([&](cloudauth::testcloud::State& st) {
    st.default_relay_url = o2;
    st.discovery_json = Discovery(o2, {o2});
  });
  ASSERT_NO_FATAL_FAILURE(SetSessionDirectory(dir_a, o1, {o1, o2}, false));
  a = std::make_unique<Kivod>(pair.home_a, std::vector<std::string>{}, env);
  ASSERT_TRUE(WaitForFile(sa)) << a->Stderr();
  ASSERT_NO_FATAL_FAILURE(SendToRelay(sa, b_id, "fleet-2", "second, with the old profile", 2, *a));
  const int on_o1_then = Deposits(r1, b_on_o1);
  EXPECT_GT(on_o1_then, on_o1);
  EXPECT_EQ(Deposits(r2, b_on_o2), 0);
  Stop(a);

  // B reads the new directory when it starts: O1 drains, and B keeps
  // listening there, so the text A left on O1 arrives.
  ASSERT_NO_FATAL_FAILURE(SetSessionDirectory(dir_b, o1, {o1, o2}, true));
  const int64_t drain_from = NowMs();
  b = std::make_unique<Kivod>(pair.home_b, std::vector<std::string>{}, env);
  ASSERT_TRUE(WaitForFile(sb)) << b->Stderr();
  ASSERT_NO_FATAL_FAILURE(ExpectNewest(sb, 2, "second, with the old profile", *b));
  // A credential for the new origin (the one B holds for O1 still serves
  // the drain).
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] { return Has(CredentialRequests(cloud), o2, false); },
      std::chrono::seconds(60)))
      << nlohmann::json(CredentialRequests(cloud)).dump() << b->Stderr();
  // Both mailboxes listened on, their event streams open.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return r1.OpenStreams() >= 1 && r2.OpenStreams() >= 1; },
                                       std::chrono::seconds(60)))
      << r1.OpenStreams() << " " << r2.OpenStreams() << b->Stderr();

  // 3. A reads the new directory too and comes up beside B: their session
  // gives A B's profile on O2 (B registers the token it gives A there).
  ASSERT_NO_FATAL_FAILURE(SetSessionDirectory(dir_a, o1, {o1, o2}, true));
  a = std::make_unique<Kivod>(pair.home_a, std::vector<std::string>{}, env);
  ASSERT_TRUE(WaitForFile(sa)) << a->Stderr();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return Registrations(r2, b_on_o2) >= 1; }, std::chrono::seconds(90)))
      << a->Stderr() << b->Stderr();
  Reply status;
  ASSERT_TRUE(base::testing::WaitUntil([&] { return PeerPair::Connected(sa, b_id, &status) && route_ready(sa); },
                                       std::chrono::seconds(60)))
      << status.raw;
  Stop(b);
  ASSERT_NO_FATAL_FAILURE(SendToRelay(sa, b_id, "fleet-3", "third, on the new relay", 3, *a));
  EXPECT_GE(Deposits(r2, b_on_o2), 1);
  EXPECT_EQ(Deposits(r1, b_on_o1), on_o1_then);
  Stop(a);
  {
    auto db = store::Store::Open(dir_a + "/kivo.db");
    ASSERT_TRUE(db.has_value());
    auto route = (*db)->relay().RelayRoute(b_id);
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->RelayOrigin, o2);
    EXPECT_EQ(route->MailboxID, b_on_o2);
  }
  b = std::make_unique<Kivod>(pair.home_b, std::vector<std::string>{}, env);
  ASSERT_TRUE(WaitForFile(sb)) << b->Stderr();
  ASSERT_NO_FATAL_FAILURE(ExpectNewest(sb, 3, "third, on the new relay", *b));
  Stop(b);

  // B keeps O1 until its drain ends, 30 minutes after it left, and O2 as
  // the origin in use.
  auto db = store::Store::Open(dir_b + "/kivo.db");
  ASSERT_TRUE(db.has_value());
  auto kept = (*db)->relay().OfficialRelayMailboxes();
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->contains(o1) && kept->contains(o2)) << nlohmann::json(*kept).dump();
  EXPECT_EQ(kept->at(o2), 0);
  constexpr int64_t kDrainMs = 30 * 60'000;
  EXPECT_GE(kept->at(o1), drain_from + kDrainMs);
  EXPECT_LE(kept->at(o1), NowMs() + kDrainMs);
}

}  // namespace
}  // namespace kivo::kivod

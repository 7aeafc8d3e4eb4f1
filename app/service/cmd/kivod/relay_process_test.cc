// The relay between two built kivod: B is offline, A's text goes sealed
// to B's mailbox on the test relay through A's own relay send, and B
// receives it when it starts, acknowledging it on the relay once.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "engine/device_meta.h"
#include "internal/base/base_testutil_test.h"
#include "internal/identity/identity.h"
#include "internal/relayclient/testrelay/test_relay.h"
#include "internal/relaycrypto/ids.h"
#include "internal/store/store.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Call;
using testing::Kivod;
using testing::Reply;
using testing::WaitForFile;

// Pairs two running services and approves each other with sync on.
void Pair(const std::string &sa, const std::string &sb) {
  Reply ticket;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        ticket = Call(sa, "POST", "/v1/pairing-ticket");
        return ticket.status == 200;
      },
      std::chrono::seconds(30)))
      << ticket.raw;
  Reply join =
      Call(sb, "POST", "/v1/peers",
           nlohmann::json{{"addr", ticket.body.value("ticket", "")}}.dump());
  ASSERT_EQ(join.status, 200) << join.raw;
  for (const std::string &sock : {sa, sb}) {
    Reply pending;
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          pending = Call(sock, "GET", "/v1/pending");
          return pending.status == 200 && pending.body.is_array() &&
                 pending.body.size() == 1;
        },
        std::chrono::seconds(30)))
        << pending.raw;
    const auto &p = pending.body[0];
    nlohmann::json approval{{"fingerprint", p["fingerprint"]},
                            {"revision", p["revision"]},
                            {"bindings", p["bindings"]}};
    Reply ok = Call(sock, "POST",
                    "/v1/pending/" + p["id"].get<std::string>() + "/approve",
                    approval.dump());
    ASSERT_LT(ok.status, 300) << ok.raw;
  }
}

TEST(KivodRelayProcessTest, AnOfflineDeviceGetsTheSealedTextOnStartWithOneAck) {
  relayclient::testrelay::Relay relay;
  TestDir home_a, home_b;
  const std::string dir_a = home_a / ".config/kivo",
                    dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  {
    Kivod a(home_a, {}), b(home_b, {});
    ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
    ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
    Pair(sa, sb);
    if (HasFatalFailure())
      return;
    a.Signal(SIGTERM);
    b.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
    ASSERT_EQ(b.Wait(), 0) << b.Stderr();
  }

  // The relay profiles the two would swap over their session: B's
  // delivery token for A, and A's route to B's mailbox with it. No peer
  // plug-in offers the relay bridges yet, so the test stores them where
  // each side keeps them; everything after this is the services' own.
  auto db_b = store::Store::Open(dir_b + "/kivo.db");
  ASSERT_TRUE(db_b.has_value()) << db_b.error().Text();
  auto id_b = engine::OpenDeviceIdentity(dir_b, **db_b);
  ASSERT_TRUE(id_b.has_value()) << id_b.error().Text();
  auto db_a = store::Store::Open(dir_a + "/kivo.db");
  ASSERT_TRUE(db_a.has_value());
  auto id_a = engine::OpenDeviceIdentity(dir_a, **db_a);
  ASSERT_TRUE(id_a.has_value());
  auto peer_a = (*db_b)->devices().Device(id_a->DeviceID());
  ASSERT_TRUE(peer_a.has_value() && peer_a->Trust == "trusted");
  const std::string token = *relaycrypto::NewDeliveryToken();
  const std::string mailbox =
      *relaycrypto::DeriveMailboxID(relay.Origin(), id_b->Public());
  const int64_t now = runtime::SystemClock().NowMs();
  ASSERT_TRUE((*db_b)->relay().UpsertRelayToken(
      {id_a->DeviceID(), relay.Origin(), token, relaycrypto::TokenHash(token),
       0, now}));
  store::RelayRoute route;
  route.DeviceID = id_b->DeviceID();
  route.RelayOrigin = relay.Origin();
  route.MailboxID = mailbox;
  route.DeliveryToken = token;
  route.Epoch = 1;
  route.UpdatedMs = now;
  ASSERT_TRUE((*db_a)->relay().UpsertRelayRoute(route));
  db_a->reset();
  db_b->reset();
  for (const std::string &dir : {dir_a, dir_b}) {
    std::ofstream f(dir + "/config.toml", std::ios::app);
    f << "\n[sync.relay]\nenabled = true\nurl = \"" << relay.Origin() << "\"\n";
  }
  const std::string register_path = "/v1/relay/mailboxes/" + mailbox +
                                    "/senders/" + relaycrypto::TokenHash(token);
  auto seen = [&](std::string_view method, std::string_view path) {
    int n = 0;
    for (const auto &r : relay.Requests())
      n += r.method == method && r.target == path;
    return n;
  };
  {
    // B registers the token as a sender on its mailbox at its start.
    Kivod b(home_b, {});
    ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] { return seen("PUT", register_path) >= 1; },
        std::chrono::seconds(30)))
        << b.Stderr();
    b.Signal(SIGTERM);
    ASSERT_EQ(b.Wait(), 0) << b.Stderr();
  }

  // B is offline: A's text has no live session to B and goes to B's
  // mailbox, stored there sealed, and B's target on A says so.
  const std::string text = "sealed while b was away";
  {
    Kivod a(home_a, {});
    ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
    nlohmann::json submit = {
        {"request_id", "relay-1"},
        {"snapshot",
         {{"Parts", nlohmann::json::array(
                        {{{"Format", "text/plain"},
                          {"Data", "c2VhbGVkIHdoaWxlIGIgd2FzIGF3YXk="}}})}}}};
    Reply sub = Call(sa, "POST", "/v1/submissions", submit.dump());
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

} // namespace
} // namespace kivo::kivod

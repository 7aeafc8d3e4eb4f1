// Two built kivod paired over the test relay, and what their tests read
// back: routes, sync targets, trace steps and storage uploads.
#pragma once

#include <signal.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "engine/device_meta.h"
#include "internal/base/base_testutil_test.h"
#include "internal/relayclient/testrelay/test_relay.h"
#include "internal/store/store.h"

namespace kivo::kivod::testing {

// Pairs two running services and approves each other with sync on.
inline void Pair(const std::string &sa, const std::string &sb) {
  Reply ticket;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        ticket = Call(sa, "POST", "/v1/pairing-ticket");
        return ticket.status == 200;
      },
      std::chrono::seconds(30)))
      << ticket.raw;
  // The second service's peer plug-in may still be starting (a loaded
  // machine): it answers 503 until then, having done nothing.
  Reply join;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        join = Call(sb, "POST", "/v1/peers",
                    nlohmann::json{{"addr", ticket.body.value("ticket", "")}}.dump());
        return join.status != 503;
      },
      std::chrono::seconds(30)))
      << join.raw;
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

// The device id kept in a profile's store (the service must not be running).
inline void DeviceIDOf(const std::string &dir, std::string &out) {
  auto db = store::Store::Open(dir + "/kivo.db");
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto id = engine::OpenDeviceIdentity(dir, **db);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  out = id->DeviceID();
}

// Whether the service's one peer binding has a relay route.
inline bool RouteReady(const std::string &sock) {
  Reply status = Call(sock, "GET", "/v1/status");
  if (status.status != 200 || !status.body.is_object() ||
      !status.body["peers"].is_array() || status.body["peers"].size() != 1)
    return false;
  for (const auto &b :
       status.body["peers"][0].value("bindings", nlohmann::json::array()))
    if (b.value("relay_route_ready", false))
      return true;
  return false;
}

// Two paired services on `relay`, both stopped again after each side's
// relay profile (its mailbox and a delivery token registered there as a
// sender) crossed their session and each side's binding of the other has
// a relay route. `relay_lines` go into each side's [sync.relay] table.
inline void PairOverRelay(const relayclient::testrelay::Relay &relay,
                   const fsutil::testing::TestDir &home_a,
                          const fsutil::testing::TestDir &home_b,
                          const std::string &relay_lines = "") {
  const std::string dir_a = home_a / ".config/kivo",
                    dir_b = home_b / ".config/kivo";
  const std::string sa = dir_a + "/kivo.sock", sb = dir_b + "/kivo.sock";
  {
    Kivod a(home_a, {}), b(home_b, {});
    ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
    ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
    Pair(sa, sb);
    if (::testing::Test::HasFatalFailure())
      return;
    a.Signal(SIGTERM);
    b.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
    ASSERT_EQ(b.Wait(), 0) << b.Stderr();
  }

  for (const std::string &dir : {dir_a, dir_b}) {
    std::ofstream f(dir + "/config.toml", std::ios::app);
    f << "\n[sync.relay]\nenabled = true\nurl = \"" << relay.Origin() << "\"\n" << relay_lines;
  }
  Kivod a(home_a, {}), b(home_b, {});
  ASSERT_TRUE(WaitForFile(sa)) << a.Stderr();
  ASSERT_TRUE(WaitForFile(sb)) << b.Stderr();
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return RouteReady(sa) && RouteReady(sb); },
      std::chrono::seconds(60)))
      << a.Stderr() << b.Stderr();
  a.Signal(SIGTERM);
  b.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  ASSERT_EQ(b.Wait(), 0) << b.Stderr();
}

// A's target for the device `peer` on the newest of its `items` history
// items, or an empty object while it holds another number of items.
inline nlohmann::json TargetFor(const std::string &sock, const std::string &peer, size_t items = 1) {
  Reply page = Call(sock, "GET", "/v1/history");
  if (page.status != 200 || !page.body.is_object() ||
      page.body["items"].size() != items)
    return nlohmann::json::object();
  for (const auto &t :
       page.body["items"][0].value("sync_targets", nlohmann::json::array()))
    if (t.value("peer_id", t.value("target_id", "")) == peer)
      return t;
  return nlohmann::json::object();
}

// "stage type status [reason]" of every step of a trace's detail, in
// order, but for the enrichment's: the enricher runs beside the road, so
// its step falls anywhere after the commit.
inline std::vector<std::string> StepList(const nlohmann::json &detail) {
  std::vector<std::string> out;
  for (const auto &s : detail.value("steps", nlohmann::json::array())) {
    if (s.value("type", "").starts_with("enrich."))
      continue;
    std::string line = s.value("stage", "") + " " + s.value("type", "") +
                       " " + s.value("status", "");
    if (const std::string r = s.value("reason_code", ""); !r.empty())
      line += " " + r;
    out.push_back(std::move(line));
  }
  return out;
}

// The step of `type` in a trace's detail, or an empty object.
inline nlohmann::json StepOf(const nlohmann::json &detail, const std::string &type) {
  for (const auto &s : detail.value("steps", nlohmann::json::array()))
    if (s.value("type", "") == type)
      return s;
  return nlohmann::json::object();
}

// The chunk index of a storage upload's target ".../<index>?...", or -1.
inline int64_t PutIndex(const relayclient::testrelay::Seen &s) {
  if (!s.storage || s.method != "PUT")
    return -1;
  const std::string t = s.target.substr(0, s.target.find('?'));
  const std::string last = t.substr(t.rfind('/') + 1);
  if (last.empty() ||
      last.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoll(last);
}

// The active receive operation on `sock`, or an empty object.
inline nlohmann::json ActiveReceive(const std::string &sock) {
  Reply ops = Call(sock, "GET", "/v1/operations?active=1");
  if (ops.status != 200 || !ops.body.is_array() || ops.body.size() != 1)
    return nlohmann::json::object();
  return ops.body[0];
}

}  // namespace kivo::kivod::testing

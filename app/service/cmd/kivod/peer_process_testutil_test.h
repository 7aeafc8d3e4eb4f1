// Requests on a kivod's socket and a pair of built kivod on their own
// profiles, paired and connected over the overlay on this machine, for the
// process tests of peer sessions and clips.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::kivod::testing {

inline std::string Base64(std::string_view s) {
  return encoding::Base64StdEncode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// A 2x2 RGBA PNG.
inline const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x06\x00"
    "\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x16\x49\x44\x41\x54\x78\x9c\x63\x60\x60\x38\xf1\x3f\x0a\x88\x19\x18\xa2"
    "\x80\x0c\x20\x06\x00\x42\x02\x08\x85\x0f\x99\xa9\x00\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    79);

// A submission of the representations `parts` (format, bytes), in order.
inline std::string PartsSubmission(const std::string& request_id,
                                   const std::vector<std::pair<std::string, std::string>>& parts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [format, data] : parts) list.push_back({{"Format", format}, {"Data", Base64(data)}});
  return nlohmann::json{{"request_id", request_id}, {"snapshot", {{"Parts", list}}}}.dump();
}

// A submission body of one part of `format` holding `data`.
inline std::string PartSubmission(const std::string& request_id, const std::string& format, std::string_view data) {
  return PartsSubmission(request_id, {{format, std::string(data)}});
}

inline std::string TextSubmission(const std::string& request_id, std::string_view text) {
  return PartSubmission(request_id, "text/plain", text);
}

// A profile directory made before the service starts, holding `config`
// (config.toml) when it is not empty.
inline void WriteProfileConfig(const fsutil::testing::TestDir& home, const std::string& config) {
  const std::string dir = home / ".config/kivo";
  std::filesystem::create_directories(dir);
  ::chmod((home / ".config").c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  if (!config.empty()) fsutil::testing::WriteFile(dir + "/config.toml", config);
}

// Two kivod, each on its own profile (with the config.toml text given for
// it), paired by a ticket from A joined on B, approved on both sides and
// connected. Start() asserts each step (tests that pair another way call
// its steps themselves); call them under ASSERT_NO_FATAL_FAILURE.
class PeerPair {
 public:
  PeerPair(const std::string& config_a = "", const std::string& config_b = "")
      : config_a_(config_a), config_b_(config_b) {}

  void Start() {
    ASSERT_NO_FATAL_FAILURE(StartServices());
    ASSERT_NO_FATAL_FAILURE(JoinByTicket());
    ASSERT_NO_FATAL_FAILURE(ApproveBoth());
    ASSERT_NO_FATAL_FAILURE(WaitConnected());
  }

  // Starts both services and waits until each has its peer backend
  // running (it can export a pairing ticket).
  void StartServices() {
    for (auto* home : {&home_a, &home_b}) {
      if (!init) break;
      Kivod k(*home, {}, {}, false, KIVOD_INIT_PATH);
      ASSERT_EQ(k.Wait(), 0) << k.Stderr();
    }
    WriteProfileConfig(home_a, config_a_);
    WriteProfileConfig(home_b, config_b_);
    // Received files go to the user's download folder, which a fresh
    // home lacks.
    std::filesystem::create_directories(home_a / "Downloads");
    std::filesystem::create_directories(home_b / "Downloads");
    a = Launch(home_a, env_a, launch_a);
    b = Launch(home_b, env_b, launch_b);
    sa = home_a / ".config/kivo/kivo.sock";
    sb = home_b / ".config/kivo/kivo.sock";
    ASSERT_TRUE(WaitForFile(sa)) << a->Stderr();
    ASSERT_TRUE(WaitForFile(sb)) << b->Stderr();
    for (const std::string& sock : {sa, sb}) {
      Reply ticket;
      ASSERT_TRUE(base::testing::WaitUntil(
          [&] {
            ticket = Call(sock, "POST", "/v1/pairing-ticket");
            return ticket.status == 200;
          },
          std::chrono::seconds(30)))
          << ticket.raw;
      if (sock == sa) ticket_a = ticket.body.value("ticket", "");
    }
    ida = Call(sa, "GET", "/v1/status").body.value("id", "");
    idb = Call(sb, "GET", "/v1/status").body.value("id", "");
    ASSERT_FALSE(ida.empty());
    ASSERT_NE(ida, idb);
  }

  // B joins A with A's ticket.
  void JoinByTicket() {
    Reply join = Call(sb, "POST", "/v1/peers", nlohmann::json{{"addr", ticket_a}}.dump());
    ASSERT_EQ(join.status, 200) << join.raw << b->Stderr();
  }

  // The one request waiting on `sock` once it is there.
  static nlohmann::json WaitForPending(const std::string& sock) {
    Reply pending;
    bool ok = base::testing::WaitUntil(
        [&] {
          pending = Call(sock, "GET", "/v1/pending");
          return pending.status == 200 && pending.body.is_array() && pending.body.size() == 1;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(ok) << pending.raw;
    return ok ? pending.body[0] : nlohmann::json();
  }

  // `sock`'s user approves its one waiting request.
  static void Approve(const std::string& sock) {
    const nlohmann::json p = WaitForPending(sock);
    ASSERT_TRUE(p.is_object());
    nlohmann::json approval{{"fingerprint", p["fingerprint"]}, {"revision", p["revision"]}, {"bindings", p["bindings"]}};
    Reply ok = Call(sock, "POST", "/v1/pending/" + p["id"].get<std::string>() + "/approve", approval.dump());
    ASSERT_LT(ok.status, 300) << ok.raw;
  }

  // Each side holds the other as pending until its user approves it.
  void ApproveBoth() {
    for (const std::string& sock : {sa, sb}) ASSERT_NO_FATAL_FAILURE(Approve(sock));
  }

  void WaitConnected() {
    for (const auto& [sock, other] : {std::pair{sa, idb}, std::pair{sb, ida}}) {
      Reply status;
      ASSERT_TRUE(base::testing::WaitUntil([&] { return Connected(sock, other, &status); }, std::chrono::seconds(30)))
          << status.raw;
    }
  }

  // Whether `sock`'s service lists exactly `other`, connected over the
  // built-in peer plug-in; `status` gets the last answer.
  static bool Connected(const std::string& sock, const std::string& other, Reply* status) {
    *status = Call(sock, "GET", "/v1/status");
    const auto& peers = status->body.is_object() ? status->body["peers"] : nlohmann::json();
    if (!peers.is_array() || peers.size() != 1 || peers[0].value("id", "") != other) return false;
    const auto& binds = peers[0]["bindings"];
    return peers[0].value("connected", false) && binds.is_array() && binds.size() == 1 &&
           binds[0].value("connection", "") == "connected" &&
           binds[0].value("instance_id", "") == "builtin.nettrell";
  }

  // The history items of `sock`, newest first, once `n` are there (an
  // empty array when they did not come within the bound).
  static nlohmann::json WaitForItems(const std::string& sock, size_t n,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Reply page;
    bool ok = base::testing::WaitUntil(
        [&] {
          page = Call(sock, "GET", "/v1/history");
          return page.status == 200 && page.body.is_object() && page.body["items"].size() >= n;
        },
        limit);
    return ok ? page.body["items"] : nlohmann::json::array();
  }

  // The target of operation `op` on `sock` for `peer` once it is final
  // ("sent", "failed", "discarded" or "superseded"); null when it did not
  // end within the bound. `op_reply` gets the last answer.
  static nlohmann::json WaitForFinalTarget(const std::string& sock, const std::string& op, const std::string& peer,
                                           Reply* op_reply, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    nlohmann::json found;
    base::testing::WaitUntil(
        [&] {
          *op_reply = Call(sock, "GET", "/v1/operations/" + op);
          if (op_reply->status != 200 || !op_reply->body.is_object()) return false;
          for (const auto& t : op_reply->body["targets"]) {
            const std::string st = t.value("state", "");
            if (t.value("target_id", "") == peer && st != "queued" && st != "sending") found = t;
          }
          return !found.is_null();
        },
        limit);
    return found;
  }

  // A service on `home` started under `launch` (none when empty): a
  // command and its arguments that end by running the program named after
  // them in its own place, as `ip netns exec NAME` does.
  static std::unique_ptr<Kivod> Launch(const fsutil::testing::TestDir& home,
                                       const std::map<std::string, std::string>& env,
                                       const std::vector<std::string>& launch) {
    if (launch.empty()) return std::make_unique<Kivod>(home, std::vector<std::string>{}, env);
    std::vector<std::string> args(launch.begin() + 1, launch.end());
    args.push_back(KIVOD_PATH);
    return std::make_unique<Kivod>(home, args, env, false, launch[0]);
  }

  void Stop() {
    for (Kivod* k : {a.get(), b.get()}) {
      if (k == nullptr || !k->Running()) continue;
      k->Signal(SIGCONT);
      k->Signal(SIGTERM);
      EXPECT_EQ(k->Wait(), 0) << k->Stderr();
    }
  }

  fsutil::testing::TestDir home_a, home_b;
  std::map<std::string, std::string> env_a, env_b;
  // What each service is started under (see Launch).
  std::vector<std::string> launch_a, launch_b;
  // Whether the profiles are prepared as `kivo init` does first (the
  // command line needs that).
  bool init = false;
  std::unique_ptr<Kivod> a, b;
  std::string sa, sb, ida, idb;
  std::string ticket_a;  // A's pairing ticket

 private:
  std::string config_a_, config_b_;
};

}  // namespace kivo::kivod::testing

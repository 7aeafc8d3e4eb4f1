// Fixtures of the fleet tests: official origins on loopback test relays,
// a fake official provider, and a peer plug-in that counts pushes.
//
// Official origins are https; the test relays answer on loopback http, so
// the clients reach them through a transport that rewrites
// "https://127.0.0.2:<port>" to the relay's own origin (the relays check
// signatures against the https origin). Any other origin - the maker's
// default among them - fails at once: no test touches the network.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <set>

#include "engine/relay/coordinator.h"
#include "engine/relay/relay_testutil_test.h"
#include "internal/relayclient/http.h"

namespace kivo::engine::relay::testing {

class RewriteTransport final : public relayclient::Transport {
 public:
  relayclient::Result<relayclient::Response> Exchange(const runtime::Context& ctx, const relayclient::Request& req,
                                                      const relayclient::ExchangeOptions& opts) override {
    for (const auto& [from, to] : map) {
      if (req.url.starts_with(from)) {
        relayclient::Request r = req;
        r.url = to + req.url.substr(from.size());
        return inner->Exchange(ctx, r, opts);
      }
    }
    return relayclient::FailRelay(0, relayclient::kUnavailable);
  }
  std::map<std::string, std::string> map;  // written before any client exists
  std::shared_ptr<relayclient::Transport> inner = relayclient::CurlTransport();
};

// The host's official provider: a directory, keys and credentials per
// origin, and what it was asked.
class FakeAuth final : public OfficialRelayAuthProvider {
 public:
  std::optional<std::string> AccessKey(std::string_view origin) override {
    base::MutexLock l(mu);
    auto it = keys.find(std::string(origin));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  bool OnUnauthorized(const runtime::Context&, std::string_view, std::string_view) override { return false; }
  void EnsureDrainingRelayOrigin(const runtime::Context&, std::string_view origin) override {
    base::MutexLock l(mu);
    draining.emplace_back(origin);
  }
  bool EnsureRelayOrigin(const runtime::Context&, std::string_view origin) override {
    base::MutexLock l(mu);
    ensured.emplace_back(origin);
    return !refused.contains(std::string(origin));
  }
  RelayDirectoryAnswer RelayDirectory(const runtime::Context&, bool refresh) override {
    RelayDirectoryAnswer answer;
    std::function<void()> hold;
    {
      base::MutexLock l(mu);
      ++reads;
      if (refresh) ++refreshed;
      answer = dir;
      if (refresh) hold = std::exchange(hold_next_refresh, nullptr);
    }
    if (hold) hold();  // the reader has its answer and has not used it yet
    return answer;
  }
  // Runs `hold` on the reading thread after the next refreshing read has
  // taken its answer, once.
  void HoldNextRefresh(std::function<void()> hold) {
    base::MutexLock l(mu);
    hold_next_refresh = std::move(hold);
  }
  void SetDirectory(std::string recommended, std::vector<std::string> trusted) {
    base::MutexLock l(mu);
    dir = {std::move(recommended), std::move(trusted), true};
  }
  int Reads() {
    base::MutexLock l(mu);
    return reads;
  }
  bool Drained(std::string_view origin) {
    base::MutexLock l(mu);
    return std::find(draining.begin(), draining.end(), origin) != draining.end();
  }

  base::Mutex mu;
  RelayDirectoryAnswer dir GUARDED_BY(mu);
  std::map<std::string, std::string> keys GUARDED_BY(mu);
  std::set<std::string> refused GUARDED_BY(mu);
  std::vector<std::string> ensured GUARDED_BY(mu);
  std::vector<std::string> draining GUARDED_BY(mu);
  int reads GUARDED_BY(mu) = 0;
  int refreshed GUARDED_BY(mu) = 0;
  std::function<void()> hold_next_refresh GUARDED_BY(mu);
};

// A provider of access keys only (no fleet).
class KeyAuth final : public RelayAuthProvider {
 public:
  KeyAuth(std::string origin, std::string key) : origin_(std::move(origin)), key_(std::move(key)) {}
  std::optional<std::string> AccessKey(std::string_view origin) override {
    if (origin != origin_) return std::nullopt;
    return key_;
  }
  bool OnUnauthorized(const runtime::Context&, std::string_view, std::string_view) override { return false; }

 private:
  const std::string origin_, key_;
};

// A peer plug-in that only counts profile pushes.
class PushCounter final : public plugin::Plugin, public plugin::PeerRelayBridge {
 public:
  Status Close(const plugin::Context&) override { return Ok(); }
  Status Init(const plugin::Context&, plugin::Host&, const plugin::Config&) override { return Ok(); }
  plugin::Spec GetSpec() const override { return {}; }
  Status Start(const plugin::Context&) override { return Ok(); }
  void PushRelayProfiles() override { pushes.fetch_add(1); }
  void SetRelayCallbacks(std::function<std::pair<plugin::RelayProfile, bool>(const std::string&)>,
                         std::function<void(const std::string&, const plugin::RelayProfile&)>) override {}
  void WakePeer(const std::string&) override {}
  std::atomic<int> pushes{0};
};

// 127.0.0.2: control requests are rewritten to the relay, while the event
// stream (which dials the origin itself) is refused at once - the relay
// listens on 127.0.0.1 only and would never answer a TLS handshake.
inline std::string HttpsOf(const relayclient::testrelay::Relay& r) { return fmt::format("https://127.0.0.2:{}", r.Port()); }

class FleetTest : public RelayRig {
 protected:
  void SetUp() override {
    for (auto* r : {&eu_relay_, &us_relay_}) {
      relayclient::testrelay::Options o;
      o.answer_as = HttpsOf(*r);
      r->SetOptions(o);
      transport_->map[HttpsOf(*r)] = r->Origin();
    }
    transport_->map[relay_.Origin()] = relay_.Origin();  // ordinary mode
    eu_ = HttpsOf(eu_relay_);
    us_ = HttpsOf(us_relay_);
    RelayRig::SetUp();
    {
      base::MutexLock l(auth_->mu);
      auth_->keys = {{eu_, "k-eu"}, {us_, "k-us"}};
    }
    auth_->SetDirectory(eu_, {eu_, us_});
    base::MutexLock l(host_->mu);
    host_->auth = auth_;
    host_->settings.sync.relay.url = "";
  }
  void tweak(Options& o) override {
    o.configure_client = [t = transport_](relayclient::Config& c) {
      c.clock = nullptr;
      c.transport = t;
      c.allow_loopback_storage = true;
    };
  }
  // Waits until the fleet runner has finished a pass begun after now: it
  // is woken twice, and the second pass reads the directory only after
  // the first has ended.
  void FleetPass() {
    for (int i = 0; i < 2; ++i) {
      const int before = auth_->Reads();
      coord_->NotifyAuthChanged();
      ASSERT_TRUE(Eventually([&] { return auth_->Reads() > before; }));
    }
  }
  std::map<std::string, int64_t> Official() {
    auto m = host_->DB().relay().OfficialRelayMailboxes();
    EXPECT_TRUE(m.has_value());
    return m.value_or(std::map<std::string, int64_t>{});
  }
  int OwnerRequests(relayclient::testrelay::Relay& r, std::string_view method, std::string_view part) {
    int n = 0;
    for (auto& s : r.Requests()) {
      if (!s.storage && s.method == method && s.target.find(part) != std::string::npos) ++n;
    }
    return n;
  }
  store::RelayRoute RouteTo(const std::string& origin, bool multi) {
    return store::RelayRoute{sender_.DeviceID(), origin, *relaycrypto::DeriveMailboxID(origin, sender_.Public()),
                             "their-token", 0, 0, 0, false, false, multi};
  }

  relayclient::testrelay::Relay eu_relay_, us_relay_;
  std::shared_ptr<RewriteTransport> transport_ = std::make_shared<RewriteTransport>();
  std::shared_ptr<FakeAuth> auth_ = std::make_shared<FakeAuth>();
  std::string eu_, us_;
};

}  // namespace kivo::engine::relay::testing

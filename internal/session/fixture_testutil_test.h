// Devices for the session protocol's tests: a Backend on a loopback
// transport with an engine stand-in and an observer that records every
// diagnostic record, all on one fake clock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/base_testutil_test.h"
#include "internal/session/engine.h"
#include "internal/session/fake_engine_testutil_test.h"
#include "internal/session/loopback_testutil_test.h"

namespace kivo::session::testing {

class RecordingObserver final : public syncdiag::Observer, public syncdiag::ConnectionLogger {
 public:
  void RecordSync(const syncdiag::Record& r) override {
    std::lock_guard<std::mutex> g(mu_);
    metrics_.push_back(r);
  }
  uint64_t SyncEpoch() override { return epoch.load(); }
  void WakeSync() override {}
  void LogSyncConnection(const syncdiag::Record& r) override {
    std::lock_guard<std::mutex> g(mu_);
    logs_.push_back(r);
  }
  std::vector<syncdiag::Record> Logs(std::string_view phase = {}) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<syncdiag::Record> out;
    for (const auto& r : logs_) {
      if (phase.empty() || r.Phase == phase) out.push_back(r);
    }
    return out;
  }
  std::vector<syncdiag::Record> Metrics(std::string_view kind = {}) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<syncdiag::Record> out;
    for (const auto& r : metrics_) {
      if (kind.empty() || r.Kind == kind) out.push_back(r);
    }
    return out;
  }
  // Whether a log record with this phase, result and reason arrived.
  bool Saw(std::string_view phase, std::string_view result, std::string_view reason = {}) {
    for (const auto& r : Logs(phase)) {
      if (r.Result == result && (reason.empty() || r.Reason == reason)) return true;
    }
    return false;
  }
  std::atomic<uint64_t> epoch{1};

 private:
  std::mutex mu_;
  std::vector<syncdiag::Record> logs_, metrics_;
};

struct Device {
  Device(LoopNet& net, const std::string& name, uint8_t seed, runtime::FakeClock& clock)
      : name_(name),
        tr(net, "loop-" + name),
        engine(std::make_shared<FakeEngine>(IdentityFor(seed))),
        b(Config{.Observer = &obs, .transport = &tr, .clock = &clock}) {
    b.SetPeerAuthority(engine);
    rpc::Bind bind;
    bind.self_id = engine->DeviceID();
    EXPECT_TRUE(b.Bind(runtime::Context::Background(), bind));
  }
  std::string id() const { return engine->DeviceID(); }
  std::string addr() const { return "loop-" + name_; }

  // Pushes an active (or suspended) state listing `peers`.
  Status Push(std::vector<rpc::StatePeer> peers, bool active = true, uint64_t net_gen = 0, bool introduce = false) {
    rpc::SyncState st;
    st.runtime = active ? "active" : "suspended";
    st.device_name = "dev";
    st.introduce = introduce;
    st.network_generation = rpc::U64{net_gen};
    st.peers = std::move(peers);
    return b.ApplyState(runtime::Context::Background(), st);
  }
  // Pushes an active state and waits until it listens.
  void Up(std::vector<rpc::StatePeer> peers = {}) {
    ASSERT_TRUE(Push(std::move(peers)));
    ASSERT_TRUE(base::testing::WaitUntil([&] { return obs.Saw("listener_start", "succeeded"); },
                                         std::chrono::seconds(10)));
  }

  std::string name_;
  RecordingObserver obs;
  LoopTransport tr;
  std::shared_ptr<FakeEngine> engine;
  Backend b;
};

inline rpc::StatePeer PeerOf(const Device& d, std::string addr, uint64_t rev = 1) {
  rpc::StatePeer p;
  p.id = d.id();
  p.name = "peer";
  p.address = std::move(addr);
  p.trust_revision = rpc::U64{rev};
  return p;
}

// Pushes each device a state listing the other with their dials crossing:
// each one's first dial waits at its carrier until both have dialled.
// Unheld, one device's session may be up before the other's dial loop
// looks, and that one, finding a live session, never dials at all.
inline void DialBoth(Device& a, Device& b) {
  a.tr.HoldDials();
  b.tr.HoldDials();
  struct Release {
    Device &a, &b;
    ~Release() {
      a.tr.ReleaseDials();
      b.tr.ReleaseDials();
    }
  } release{a, b};
  ASSERT_TRUE(a.Push({PeerOf(b, b.addr())}));
  ASSERT_TRUE(b.Push({PeerOf(a, a.addr())}));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return a.tr.dials.load() >= 1 && b.tr.dials.load() >= 1; },
                                       std::chrono::seconds(20)));
}

// Brings both devices up listing each other and waits until both hold the
// one session that survives their simultaneous dial.
inline void ConnectBoth(Device& a, Device& b) {
  a.Up();
  b.Up();
  ASSERT_NO_FATAL_FAILURE(DialBoth(a, b));
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        return !a.b.SessionOf(b.id()).empty() && !b.b.SessionOf(a.id()).empty() &&
               a.b.SessionOutgoing(b.id()) != b.b.SessionOutgoing(a.id());
      },
      std::chrono::seconds(20)));
}

}  // namespace kivo::session::testing

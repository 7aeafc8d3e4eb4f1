// PairFixture: engines that pair with each other in one process. Each side
// runs the real device component against a rendezvous service on loopback;
// its peer slot stands in for the peer sync backend: a dial to another
// side's pairing address runs the handshake in place (the pairing proof
// checked by that side's PairUsedBy, each side recording the other as a
// peer that proved its identity).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/devices/devices.h"
#include "engine/engine.h"
#include "engine/hooks.h"
#include "internal/base/mutex.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"
#include "internal/identity/identity.h"
#include "internal/rendezvous/fake_service_test.h"
#include "internal/rendezvous/rendezvous.h"
#include "internal/runtime/clock.h"
#include "internal/store/store.h"
#include "plugin/plugin.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::devices::testing {

inline runtime::Context Bg() { return runtime::Context::Background(); }

class PairFixture;

class LogLines final : public Logger {
 public:
  void Log(LogLevel, std::string_view message, std::span<const LogAttr> attrs) override {
    std::string line(message);
    for (const auto& a : attrs) {
      line += " " + a.key + "=";
      if (const auto* s = std::get_if<std::string>(&a.value)) line += *s;
      else if (const auto* i = std::get_if<int64_t>(&a.value)) line += std::to_string(*i);
      else line += std::get<bool>(a.value) ? "true" : "false";
    }
    base::MutexLock l(mu);
    lines.push_back(std::move(line));
  }
  base::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
};

struct PairSide;

class TestPairing;

class TestPeers final : public PeerSlot {
 public:
  TestPeers(PairFixture& f, int index, std::vector<std::string> backends);
  bool HasPeerProcessBackend() const override { return true; }
  bool SupportsRuntimeGenerations() const override { return false; }
  void PushState() override {}
  bool Probe(const runtime::Context&, std::string_view) override { return false; }
  void StopLANTransfersLocked(std::string_view) override {}
  std::vector<PairingBackend> PairingBackends() override { return views_; }
  Result<std::string> NewPairingAttempt(std::string_view instance_id, std::string_view address,
                                        std::string_view expected_peer, std::span<const uint8_t> secret) override {
    if (least_attempts) return PeerSlot::NewPairingAttempt(instance_id, address, expected_peer, secret);
    base::MutexLock l(mu_);
    std::string id = cryptoutil::RandHex(32);
    attempts_[id] = Attempt{std::string(instance_id), std::vector<uint8_t>(secret.begin(), secret.end())};
    return id;
  }
  void EndPairingAttempt(std::string_view, std::string_view attempt_id) override {
    base::MutexLock l(mu_);
    attempts_.erase(std::string(attempt_id));
  }
  struct Attempt {
    std::string instance;
    std::vector<uint8_t> secret;
  };
  std::optional<Attempt> TakeAttempt(const std::string& id) {
    base::MutexLock l(mu_);
    auto it = attempts_.find(id);
    if (it == attempts_.end()) return std::nullopt;
    return it->second;
  }

  std::atomic<bool> least_attempts{false};  // answer as the slot's least form
  std::atomic<bool> skip_record{false};     // the dialled peer is not recorded
  std::string answer_as;                    // the peer answers with this id

 private:
  std::vector<PairingBackend> views_;
  base::Mutex mu_;
  std::map<std::string, Attempt> attempts_ GUARDED_BY(mu_);
};

struct PairSide {
  int index = 0;
  std::unique_ptr<Engine> e;
  Devices* dev = nullptr;
  TestPeers* peers = nullptr;
  std::vector<uint8_t> key;
  std::string Address() const { return "addr-" + std::to_string(index); }
  std::string DeviceID() const { return identity::DeviceID(key); }
  engine::State State() {
    auto s = e->GetState(Bg());
    return s ? *s : engine::State{};
  }
  // The operation once it finished (polled: its work runs on its own task).
  Operation Finished(const std::string& id) {
    for (int i = 0; i < 5000; ++i) {
      auto op = e->GetOperation(Bg(), id);
      if (op && (op->phase == "succeeded" || op->phase == "failed")) return *op;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Operation{.id = id, .phase = "unfinished"};
  }
};

class PairFixture {
 public:
  PairFixture() : rv(clock), logs(std::make_shared<testing::LogLines>()) {}
  ~PairFixture() {
    for (auto& s : sides_)
      if (s && s->e) (void)s->e->Close(Bg());
  }
  PairSide& Side(int index, std::vector<std::string> backends = {"builtin.nettrell"}) {
    if (static_cast<size_t>(index) >= sides_.size()) sides_.resize(index + 1);
    auto& slot = sides_[index];
    if (slot) return *slot;
    slot = std::make_unique<PairSide>();
    slot->index = index;
    Options o;
    o.data_dir = tmp / ("side" + std::to_string(index));
    o.settings = DefaultSettings();
    o.settings.rendezvous_url = rv.URL();
    o.logger = logs;
    // The clock jumps days here: without this every 5 s sampling pass
    // in between would run, each reading /proc.
    o.perf_tracker = NewLeastPerfTracker();
    NewSeams s;
    s.clock = &clock;
    auto d = NewDevices();
    slot->dev = d.get();
    s.slots.devices = std::move(d);
    auto p = std::make_unique<TestPeers>(*this, index, std::move(backends));
    slot->peers = p.get();
    s.slots.peers = std::move(p);
    auto made = Engine::New(Bg(), std::move(o), std::move(s));
    if (!made) return *slot;
    slot->e = std::move(*made);
    (void)slot->e->Start(Bg());
    auto k = slot->e->db().Meta(kMetaIdentityPublic);
    if (k && k->has_value()) slot->key = **k;
    return *slot;
  }
  PairSide* ByAddress(std::string_view address) {
    for (auto& s : sides_)
      if (s && s->Address() == address) return s.get();
    return nullptr;
  }
  std::vector<std::string> Lines() {
    base::MutexLock l(logs->mu);
    return logs->lines;
  }

  fsutil::testing::TestDir tmp;
  runtime::FakeClock clock;
  rendezvous::testing::FakeRendezvous rv;
  std::shared_ptr<testing::LogLines> logs;

 private:
  std::vector<std::unique_ptr<PairSide>> sides_;
};

// One backend instance's pairing view on one side.
class TestPairing final : public plugin::PeerPairing {
 public:
  TestPairing(PairFixture& f, int index, std::string instance) : f_(f), index_(index), instance_(std::move(instance)) {}
  Result<std::string> PairingAddress(const runtime::Context&, const std::string&) override {
    return "addr-" + std::to_string(index_);
  }
  Result<rpc::ConnectResult> Connect(const runtime::Context&, const rpc::Connect& c) override {
    PairSide& self = f_.Side(index_);
    auto attempt = self.peers->TakeAttempt(c.attempt_id);
    if (!attempt) return Fail(rpc::RpcError("invalid_argument"));
    PairSide* other = f_.ByAddress(c.address);
    if (other == nullptr || other == &self) return Fail(rpc::RpcError("unavailable", true));
    // The handshake: the joiner proves the secret over the transcript, and
    // the inviter records it as a peer that proved its identity. A dial
    // without a secret (an introduced device) proves none.
    PairMethod method = PairMethod::none;
    if (!attempt->secret.empty()) {
      identity::Digest32 transcript{};
      auto random = cryptoutil::RandHex(32);
      std::copy_n(random.begin(), transcript.size(), transcript.begin());
      const auto proof = identity::PairProof(attempt->secret, transcript);
      method = other->dev->PairUsedBy(instance_, proof, transcript);
      if (method == PairMethod::none) return Fail(rpc::RpcError("bad_proof"));
    }
    if (!other->dev->RecordPeer(instance_, self.key, "joiner", self.Address(), {}, method)) {
      return Fail(rpc::RpcError("unavailable", true));
    }
    if (!self.peers->skip_record &&
        !self.dev->RecordPeer(instance_, other->key, "inviter", c.address, {}, PairMethod::none)) {
      return Fail(rpc::RpcError("unavailable", true));
    }
    return rpc::ConnectResult{self.peers->answer_as.empty() ? other->DeviceID() : self.peers->answer_as, false};
  }

 private:
  PairFixture& f_;
  int index_;
  std::string instance_;
};

inline TestPeers::TestPeers(PairFixture& f, int index, std::vector<std::string> backends) {
  for (auto& b : backends) views_.push_back({b, b, std::make_shared<TestPairing>(f, index, b)});
}

}  // namespace kivo::engine::devices::testing

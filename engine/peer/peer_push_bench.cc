// Peer backend benchmark.
//
//   peer_push_bench [dir] [rounds]
//
// A roster of 64 trusted devices with authorized bindings and 4,096
// revoked rows, in a store in `dir` (default: a temporary directory):
// 1. A state push whose world changed (a new network generation): the
//    snapshot, the comparison with the last state, the plug-in's ApplyState
//    (a plug-in that keeps nothing) and the prune of the registry; against
//    its floor, the store reads alone that any snapshot needs (the device
//    rows, the revoked rows and each trusted device's binding).
// 2. A push of an unchanged world (snapshot and comparison, no call).
//
// Prints one JSON object per line: "name", "items", "median_ms", "p99_ms";
// ratios to the floor as "ratio".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/peer/peer_testutil_test.h"
#include "internal/benchstat/stats.h"

namespace {

using namespace kivo;
using namespace kivo::engine;
using namespace kivo::engine::peer;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class NullPlugin final : public testing::FakePlugin {
 public:
  Status ApplyState(const plugin::Context&, const rpc::SyncState&) override { return Ok(); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : (std::filesystem::temp_directory_path() / "kivo-peer-bench").string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  testing::FakeHost host(dir);
  constexpr std::string_view kInstance = "builtin.nettrell";
  auto& roster = host.db->devices();
  for (int i = 0; i < 4096; ++i) {
    auto key = testing::KeyOf(10000 + i);
    auto d = roster.AddDevice(key.DeviceID(), key.Public(), "gone");
    testing::Require(d.has_value(), "device");
    testing::Require(roster.RevokeDevice(d->ID, d->Revision).has_value(), "revoke");
  }
  for (int i = 0; i < 64; ++i) host.AddPeer(testing::KeyOf(100 + i), kInstance, true, "addr-" + std::to_string(i));

  PeerBackends slot;
  slot.BindHost(host);
  auto plug = std::make_shared<NullPlugin>();
  testing::Require(slot.Start(testing::Bg(), std::string(kInstance), "builtin.nettrell", true, plug).has_value(),
                   "load");
  auto b = slot.Backend(kInstance);
  auto s = b->Snapshot();
  testing::Require(s && s->peers->size() == 64 && s->rejected->size() == 4096, "snapshot shape");

  std::vector<double> changed, unchanged, floor;
  for (int i = 0; i < rounds; ++i) {
    {
      base::MutexLock l(host.mu);
      ++host.net_gen;
    }
    auto t0 = Clock::now();
    testing::Require(b->Push(testing::Bg()).has_value(), "push");
    changed.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    testing::Require(b->Push(testing::Bg()).has_value(), "push");
    unchanged.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    auto devs = roster.Devices();
    auto gone = roster.RevokedDevices();
    testing::Require(devs && gone, "floor reads");
    for (const auto& d : *devs) (void)roster.InstanceBinding(d.ID, kInstance);
    floor.push_back(Ms(Clock::now() - t0));
  }
  const auto c = benchstat::Summarize(changed), u = benchstat::Summarize(unchanged), f = benchstat::Summarize(floor);
  benchstat::PrintLatency("state_push_64_trusted_4096_revoked", 64 + 4096, c);
  benchstat::PrintLatency("state_push_unchanged", 64 + 4096, u);
  benchstat::PrintLatency("state_push_floor_store_reads", 64 + 4096, f);
  benchstat::PrintValue("state_push_ratio_to_floor", 0, "ratio", f.median_ms > 0 ? c.median_ms / f.median_ms : 0, 2);
  std::filesystem::remove_all(dir);
  return 0;
}

// Device roster benchmark.
//
//   devices_bench [dir] [rounds]
//
// A roster of 64 trusted devices, 64 pending ones and 4,096 revoked rows
// (each device with one binding), on a fresh engine in `dir` (default: a
// temporary directory):
// 1. ListDevices, against its floor: the same device and binding rows read
//    straight from the store (the two reads the roster makes).
// 2. ApproveDevice of each pending device and UpdateBinding (a policy change
//    and a pause, alternately), each a full-sync commit, against the
//    floor: one full-sync store change of a device row (TrustDevice of a
//    trusted device).
// 3. A join by code: from JoinByCode on one engine until its operation
//    succeeded, which is after the other engine recorded the joining device
//    as pending (the code resolved at a rendezvous service on loopback, the
//    dial and proof through an in-process peer slot), against the floor:
//    the same resolve made straight with the rendezvous client plus the two
//    roster records the handshake makes.
//
// Prints one JSON object per line: "name", "items", "median_ms", "p99_ms";
// ratios to the floor as "ratio".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "engine/devices/devices.h"
#include "engine/devices/pairing_testutil_test.h"
#include "engine/engine.h"
#include "internal/benchstat/stats.h"
#include "internal/identity/identity.h"
#include "internal/rendezvous/client.h"
#include "internal/store/store.h"

namespace {

using namespace kivo;
using namespace kivo::engine;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<uint8_t> Key(int n) {
  std::vector<uint8_t> seed(32, 0);
  for (int i = 0; i < 4; ++i) seed[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  seed[31] = 0x5a;
  return identity::Identity::FromSeed(seed)->Public();
}

[[noreturn]] void Die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Text().c_str());
  std::exit(1);
}

template <class R>
auto Must(R r, const char* what) {
  if (!r) Die(what, r.error());
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

ApproveDeviceRequest ApprovalOf(const Device& d) {
  ApproveDeviceRequest r{d.id, d.revision, d.fingerprint, {}};
  if (d.bindings)
    for (const auto& b : *d.bindings)
      if (b.state == "pending") r.bindings.push_back({b.id, b.revision});
  return r;
}

void Ratio(std::string_view name, double value, double floor) {
  benchstat::PrintValue(name, 0, "ratio", floor > 0 ? value / floor : 0, 2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : (std::filesystem::temp_directory_path() / "kivo-devices-bench").string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  std::filesystem::remove_all(dir);
  const auto bg = runtime::Context::Background();
  Options o;
  o.data_dir = dir;
  NewSeams s;
  auto dev_slot = devices::NewDevices();
  devices::Devices* dev = dev_slot.get();
  s.slots.devices = std::move(dev_slot);
  auto e = Must(Engine::New(bg, std::move(o), std::move(s)), "new");
  Must(e->Start(bg), "start");
  constexpr std::string_view kBackend = "builtin.nettrell";

  int next = 1;
  auto record = [&] {
    return Must(dev->RecordPeer(kBackend, Key(next++), "device", "addr", {}, PairMethod::none), "record");
  };
  for (int i = 0; i < 4096; ++i) {
    auto r = record();
    Must(e->UnpairDevice(bg, r.device.id, r.device.revision), "unpair");
  }
  std::vector<std::string> trusted;
  for (int i = 0; i < 64; ++i) {
    auto r = record();
    auto d = Must(e->ApproveDevice(bg, ApprovalOf(r.device)), "approve");
    trusted.push_back(d.id);
  }
  std::vector<Device> pending;
  for (int i = 0; i < 64; ++i) pending.push_back(record().device);

  // 1. ListDevices and its floor.
  std::vector<double> list, list_floor;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto l = Must(e->ListDevices(bg), "list");
    list.push_back(Ms(Clock::now() - t0));
    if (l.size() != 128) Die("list", NewErr(kInternal, "expected 128 devices"));
    t0 = Clock::now();
    (void)Must(e->db().devices().Devices(), "rows");
    (void)Must(e->db().devices().ListedBindings(), "bindings");
    list_floor.push_back(Ms(Clock::now() - t0));
  }
  const auto ls = benchstat::Summarize(list), lf = benchstat::Summarize(list_floor);
  benchstat::PrintLatency("list_devices_64_trusted_64_pending_4096_revoked", 128, ls);
  benchstat::PrintLatency("list_devices_floor_store_rows", 128, lf);
  Ratio("list_devices_ratio_to_floor", ls.median_ms, lf.median_ms);

  // 2. ApproveDevice, UpdateBinding and the full-sync floor.
  const int writes = std::min(rounds, 60);
  std::vector<double> approve, update, floor;
  // Each of the 64 pending devices once (more would pass the pending cap).
  for (const auto& d : pending) {
    auto t0 = Clock::now();
    (void)Must(e->ApproveDevice(bg, ApprovalOf(d)), "approve");
    approve.push_back(Ms(Clock::now() - t0));
  }
  auto b = (*Must(e->GetDevice(bg, trusted[0]), "get").bindings)[0];
  for (int i = 0; i < writes; ++i) {
    UpdateBindingRequest req{b.id, b.revision, std::nullopt, std::nullopt};
    if (i % 2 == 0) {
      req.policy = BindingSyncPolicy{"send_only", i % 4 == 0 ? "disabled" : "bidirectional", "receive_only"};
    } else {
      req.enabled = i % 4 == 1 ? false : true;
    }
    auto t0 = Clock::now();
    b = Must(e->UpdateBinding(bg, req), "update");
    update.push_back(Ms(Clock::now() - t0));
  }
  auto row = Must(e->db().devices().Device(trusted[1]), "row");
  for (int i = 0; i < writes; ++i) {
    auto t0 = Clock::now();
    row = Must(e->db().devices().TrustDevice(row.ID, row.Revision), "floor");
    floor.push_back(Ms(Clock::now() - t0));
  }
  const auto as = benchstat::Summarize(approve), us = benchstat::Summarize(update), fs = benchstat::Summarize(floor);
  benchstat::PrintLatency("approve_device", static_cast<int64_t>(approve.size()), as);
  benchstat::PrintLatency("update_binding", writes, us);
  benchstat::PrintLatency("full_sync_device_write_floor", writes, fs);
  Ratio("approve_device_ratio_to_floor", as.median_ms, fs.median_ms);
  Ratio("update_binding_ratio_to_floor", us.median_ms, fs.median_ms);
  Must(e->Close(bg), "close");
  std::filesystem::remove_all(dir);

  // 3. Join by code and its floor.
  {
    devices::testing::PairFixture f;
    auto& a = f.Side(0);
    auto& j = f.Side(1);
    if (!a.e || !j.e) Die("pair", NewErr(kInternal, "no engines"));
    auto client = Must(rendezvous::Client::New(f.rv.URL(), rendezvous::HTTPClient{}, &f.clock), "client");
    const int joins = std::min(rounds, 50);
    std::vector<double> join, join_floor;
    for (int i = 0; i < joins; ++i) {
      auto code = Must(a.e->CreatePairingCode(bg), "code");
      auto t0 = Clock::now();
      auto id = Must(j.e->JoinByCode(bg, "", "bench-" + std::to_string(i), code.code), "join");
      Operation op;
      for (;;) {
        auto got = Must(j.e->GetOperation(bg, id), "operation");
        if (got.phase == "succeeded" || got.phase == "failed") {
          op = got;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      join.push_back(Ms(Clock::now() - t0));
      if (op.phase != "succeeded") Die("join", op.error ? *op.error : NewErr(kInternal, "failed"));
      auto pending_on_a = Must(a.e->GetDevice(bg, j.DeviceID()), "pending device");
      if (pending_on_a.trust != "pending") Die("join", NewErr(kInternal, "joined device is not pending"));
      // Both forget each other, so the next round pairs afresh.
      Must(a.e->UnpairDevice(bg, pending_on_a.id, pending_on_a.revision), "unpair");
      auto on_j = Must(j.e->GetDevice(bg, a.DeviceID()), "peer");
      Must(j.e->UnpairDevice(bg, on_j.id, on_j.revision), "unpair");

      // The floor: one resolve of a fresh code and the two records.
      auto floor_code = Must(a.e->CreatePairingCode(bg), "code");
      t0 = Clock::now();
      (void)Must(client.Resolve(bg, floor_code.code), "resolve");
      (void)Must(a.dev->RecordPeer(kBackend, Key(next++), "floor", "addr", {}, PairMethod::ticket), "record");
      (void)Must(j.dev->RecordPeer(kBackend, Key(next++), "floor", "addr", {}, PairMethod::none), "record");
      join_floor.push_back(Ms(Clock::now() - t0));
      (void)a.e->CancelPairingCode(bg);
      for (auto* side : {&a, &j}) {
        for (const auto& d : Must(side->e->ListDevices(bg), "list"))
          if (d.name == "floor") Must(side->e->UnpairDevice(bg, d.id, d.revision), "unpair");
      }
    }
    const auto js = benchstat::Summarize(join), jf = benchstat::Summarize(join_floor);
    benchstat::PrintLatency("join_by_code_to_pending_device", joins, js);
    benchstat::PrintLatency("join_by_code_floor_resolve_and_records", joins, jf);
    Ratio("join_by_code_ratio_to_floor", js.median_ms, jf.median_ms);
  }
  return 0;
}

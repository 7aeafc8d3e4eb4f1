// Session protocol figures over the loopback carrier. Prints JSON lines:
//   session.handshake_to_published   Connect (hello, proof, verdict, both
//                                    sides' identity work) until the dialled
//                                    side has published the session: median, p99
//   loopback.three_round_trips       the floor: three message exchanges of
//                                    the same sizes over the bare loopback pipe
//   session.handshake_vs_floor       the ratio of the two medians
//   session.idle_rss_per_session_kib RSS added per idle session, 256 scripted
//                                    peers, beside the peers' own RSS (floor)
//   session.threads_per_idle_session threads the device runs per idle session
// Usage: session_bench [--rounds N] [--peers N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "internal/benchstat/stats.h"
#include "internal/session/engine.h"
#include "internal/session/fake_engine_testutil_test.h"
#include "internal/session/loopback_testutil_test.h"
#include "internal/session/scripted_peer_testutil_test.h"

namespace {

using namespace kivo;
using namespace kivo::session;
using namespace kivo::session::testing;
using runtime::Context;

double ProcStatus(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr);
  }
  return 0;
}
double RssKiB() { return ProcStatus("VmRSS:"); }

template <class P>
bool WaitFor(P pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::yield();
  }
  return pred();
}

struct Node {
  Node(LoopNet& net, const std::string& name, uint8_t seed)
      : tr(net, "loop-" + name), engine(std::make_shared<FakeEngine>(IdentityFor(seed))), b(Config{.transport = &tr}) {
    b.SetPeerAuthority(engine);
    rpc::Bind bind;
    bind.self_id = engine->DeviceID();
    (void)b.Bind(Context::Background(), bind);
  }
  void Active() {
    rpc::SyncState st;
    st.runtime = "active";
    st.device_name = "bench";
    (void)b.ApplyState(Context::Background(), st);
    (void)b.PairingAddress(Context::Background(), "");
  }
  LoopTransport tr;
  std::shared_ptr<FakeEngine> engine;
  Backend b;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200, peers = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--peers") == 0) peers = std::atoi(argv[i + 1]);
  }
  runtime::Clock& clock = runtime::SystemClock();
  LoopNet net(clock);
  Node a(net, "a", 1), b(net, "b", 2);
  a.Active();
  b.Active();
  // Let the listeners come up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  uint64_t gen = 1;
  const std::string a_id = a.engine->DeviceID();
  auto handshake = benchstat::Measure(rounds, [&] {
    // Newer runtime generations on both sides, so each session replaces the
    // last one at once, as after a restart.
    gen++;
    a.engine->SetRuntimeGeneration(gen);
    b.engine->SetRuntimeGeneration(gen);
    const std::string before = b.b.SessionOf(a_id);
    rpc::Connect c;
    c.address = "loop-b";
    auto r = a.b.Connect(Context::Background(), c);
    if (!r || r->awaiting_remote_approval) {
      std::fprintf(stderr, "connect failed\n");
      std::exit(1);
    }
    WaitFor([&] { auto now = b.b.SessionOf(a_id); return !now.empty() && now != before; });
  });

  // The floor: three exchanges of hello-, proof- and verdict-sized frames.
  const std::string hello(160, 'h'), proof(110, 'p'), verdict(24, 'v');
  auto floor = benchstat::Measure(rounds, [&] {
    auto [x, y] = MakePipe(clock);
    std::thread other([&, yy = y.get()] {
      uint8_t buf[256];
      for (const std::string* m : {&hello, &proof, &verdict}) {
        size_t got = 0;
        while (got < m->size()) got += *yy->Read({buf, sizeof buf}, std::nullopt);
        (void)yy->Write({reinterpret_cast<const uint8_t*>(m->data()), m->size()}, std::nullopt);
      }
    });
    uint8_t buf[256];
    for (const std::string* m : {&hello, &proof, &verdict}) {
      (void)x->Write({reinterpret_cast<const uint8_t*>(m->data()), m->size()}, std::nullopt);
      size_t got = 0;
      while (got < m->size()) got += *x->Read({buf, sizeof buf}, std::nullopt);
    }
    other.join();
  });
  benchstat::PrintLatency("session.handshake_to_published", rounds, handshake);
  benchstat::PrintLatency("loopback.three_round_trips", rounds, floor);
  benchstat::PrintValue("session.handshake_vs_floor", rounds, "ratio",
                        floor.median_ms > 0 ? handshake.median_ms / floor.median_ms : 0, 1);

  // Idle sessions: scripted peers dial device b and stay quiet.
  (void)a.b.Close(Context::Background());
  LoopTransport side(net, "loop-side");
  (void)side.Start();
  std::vector<std::unique_ptr<ScriptedPeer>> scripted;
  const double rss0 = RssKiB();
  const double os_threads0 = ProcStatus("Threads:");
  for (int i = 0; i < peers; i++) {
    auto c = side.Dial(Context::Background(), "loop-b");
    std::string bind = "binding:loop-b";
    scripted.push_back(std::make_unique<ScriptedPeer>(std::move(*c), clock, IdentityFor(static_cast<uint32_t>(1000 + i)),
                                                      true, std::vector<uint8_t>(bind.begin(), bind.end())));
  }
  const double rss1 = RssKiB();
  int published = 0;
  for (int i = 0; i < peers; i++) {
    if (scripted[i]->Handshake(true)) published++;
  }
  auto live = [&] {
    int n = 0;
    for (auto& p : scripted) n += !b.b.SessionOf(p->DeviceID()).empty();
    return n;
  };
  WaitFor([&] { return live() == published; });
  // Each dialled connection's handshake task ends once its session is served.
  WaitFor([&] { return ProcStatus("Threads:") <= os_threads0 + 3.0 * published; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double rss2 = RssKiB();
  benchstat::PrintValue("session.idle_rss_per_session_kib", published, "kib",
                        published > 0 ? (rss2 - rss1) / published : 0, 1);
  benchstat::PrintValue("scripted.peer_rss_floor_kib", peers, "kib", peers > 0 ? (rss1 - rss0) / peers : 0, 1);
  benchstat::PrintValue("session.threads_per_idle_session", published, "threads",
                        published > 0 ? (ProcStatus("Threads:") - os_threads0) / published : 0, 2);
  for (auto& s : scripted) (void)s->conn().Close();
  (void)b.b.Close(Context::Background());
  return 0;
}

// Cloud session figures beside their floors, measured in the same run:
//   - Current after the first load (read on every relay access-key lookup):
//     one call, alone and from 8 threads at once, against copying the same
//     session value (the copy every caller gets); and Read, the snapshot
//     seen in place without a copy;
//   - a refresh under contention: 8 threads in two processes (4 each) ask
//     for the relay usage of one session whose token is due, while the
//     cloud holds the refresh back 100 ms. Counted: refresh requests that
//     reached the cloud (must be 1); measured: how long after the cloud's
//     refresh answer the last caller is done, against the floor of one
//     usage round trip to the same loopback cloud (every caller makes one
//     after it has the token).
// One JSON object per line: name, items, median_ms (or median_ns), and the
// floor and ratio where one applies.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/cloudauth/manager.h"
#include "internal/cloudauth/testcloud/fake_cloud.h"
#include "internal/fsutil/test_dir.h"

using namespace kivo;
using namespace kivo::cloudauth;
using SteadyClock = std::chrono::steady_clock;

namespace {

int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Session Sample(const std::string& origin, int64_t expires_at_ms) {
  Session s;
  s.state = "active";
  s.cloud_url = origin;
  s.access_token = "at-1";
  s.refresh_token = "rt-1";
  s.access_expires_at_ms = expires_at_ms;
  s.device_name = "laptop";
  s.user = {.clerk_user_id = "user_1", .email = "ana@example.com", .first_name = "Ana"};
  s.signed_in_at_ms = 1;
  s.discovery.trusted_origins = std::vector<std::string>{"https://a.example", "https://b.example"};
  s.discovery.recommended_origin = "https://a.example";
  s.device_credential = DeviceCredential{"id", "kr_", "kr_secret_key_0123456789", {"relay"}, "https://a.example", 1 << 20, 0, 0};
  s.relay_credentials["https://b.example"] = *s.device_credential;
  return s;
}

std::atomic<size_t> g_sink{0};

// ns per call, median of 21 batches; `f` returns a size so the work is kept.
template <class F>
double NsPerCall(F&& f, int threads) {
  constexpr int kBatch = 20'000;
  std::vector<double> out;
  for (int run = 0; run < 21; ++run) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> per(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        ready++;
        while (!go) {
        }
        size_t local = 0;
        auto t0 = SteadyClock::now();
        for (int i = 0; i < kBatch; ++i) local += f();
        per[t] = std::chrono::duration<double, std::nano>(SteadyClock::now() - t0).count() / kBatch;
        g_sink.fetch_add(local, std::memory_order_relaxed);
      });
    }
    while (ready < threads) {
    }
    go = true;
    for (auto& th : ts) th.join();
    out.push_back(*std::max_element(per.begin(), per.end()));
  }
  return Median(out);
}

// The child: 4 threads ask for the usage once; prints each end time.
int Child(const std::string& dir) {
  auto m = NewManager(dir);
  std::vector<int64_t> ends(4);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      auto u = m->GetRelayUsage(runtime::Context::Background());
      ends[t] = u.error ? -1 : WallNs();
    });
  }
  for (auto& th : ts) th.join();
  for (int64_t e : ends) std::printf("%lld\n", static_cast<long long>(e));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2]);
  testcloud::FakeCloud cloud;
  fsutil::testing::TestDir dir;

  // --- Current ---
  Session s = Sample(cloud.Origin(), 0);
  (void)SaveSession(dir.path(), s);
  auto m = NewManager(dir.path());
  (void)m->Current();
  for (int threads : {1, 8}) {
    double current = NsPerCall([&] { return m->Current().first.access_token.size(); }, threads);
    double floor = NsPerCall([&] { return s.Clone().access_token.size(); }, threads);
    double read = NsPerCall([&] { return m->Read([](const Manager::Snapshot& p) { return p.session.access_token.size(); }); },
                            threads);
    std::printf("{\"name\":\"cloud_current_%dthreads\",\"items\":1,\"median_ns\":%.1f,\"floor_copy_ns\":%.1f,"
                "\"ratio_to_floor\":%.2f}\n",
                threads, current, floor, floor / current);
    std::printf("{\"name\":\"cloud_read_snapshot_%dthreads\",\"items\":1,\"median_ns\":%.1f}\n", threads, read);
  }

  // --- refresh under contention ---
  std::vector<double> lags, floors;
  int worst_refreshes = 0;
  for (int run = 0; run < 11; ++run) {
    cloud.With([](testcloud::State& st) {
      st.refresh_token = "rt-1";
      st.delay_ms["/api/auth/refresh"] = 100;
    });
    cloud.ClearRequests();
    std::atomic<int64_t> answered{0};
    cloud.SetInject([&](const testcloud::Seen& r) -> std::optional<testcloud::Reply> {
      if (r.target == "/api/auth/refresh") answered = WallNs();
      return std::nullopt;
    });
    (void)SaveSession(dir.path(), Sample(cloud.Origin(), 1));  // due at once
    int out[2];
    if (::pipe(out) != 0) return 1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::execl("/proc/self/exe", argv[0], "--child", dir.path().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    auto mine = NewManager(dir.path());
    std::vector<int64_t> ends(4);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        auto u = mine->GetRelayUsage(runtime::Context::Background());
        ends[t] = u.error ? -1 : WallNs();
      });
    }
    for (auto& th : ts) th.join();
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      ends.push_back(std::stoll(text.substr(at, nl - at)));
      at = nl + 1;
    }
    int64_t last = *std::max_element(ends.begin(), ends.end());
    bool all_ok = std::none_of(ends.begin(), ends.end(), [](int64_t e) { return e < 0; }) && ends.size() == 8;
    worst_refreshes = std::max(worst_refreshes, all_ok ? cloud.Count("/api/auth/refresh") : 99);
    lags.push_back((last - answered.load()) / 1e6);
    cloud.SetInject(nullptr);
    // The floor: one usage round trip on the same loopback cloud.
    auto t0 = SteadyClock::now();
    (void)GetRelayUsage(runtime::Context::Background(), nullptr, cloud.Origin(), "at-1");
    floors.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  double lag = Median(lags), floor = Median(floors);
  std::printf("{\"name\":\"cloud_refresh_contended_8threads_2processes\",\"items\":8,\"median_ms\":%.3f,"
              "\"max_ms\":%.3f,\"refresh_requests_max\":%d,\"floor_usage_roundtrip_ms\":%.3f,\"ratio_to_floor\":%.2f}\n",
              lag, *std::max_element(lags.begin(), lags.end()), worst_refreshes, floor, floor / lag);
  return g_sink.load() == 0 ? 1 : 0;
}

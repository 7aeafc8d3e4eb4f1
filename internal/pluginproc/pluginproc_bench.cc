// The process host against a real plug-in process (the test plug-in):
// spawn to ready (stage and digest, spawn, handshake, "plugin.init"), and
// "plugin.process" round trips through the processing bridge (the item
// text on a stream, the patch applied), 1 KiB and 1 MiB. Beside them the floor: a bare write/read round trip through a
// pipe pair to a child that echoes one byte. Prints one JSON object per
// line: name, runs, median_us, p90_us, and ratio_to_floor where one applies.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "internal/pluginproc/proxy.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "plugin/rpc/records.h"

#include <fstream>
#include <iterator>
#include <sstream>

using namespace kivo;
using namespace kivo::pluginproc;
using runtime::Context;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Stats {
  double median, p90;
};

Stats Measure(int runs, const std::function<void()>& fn) {
  std::vector<double> us;
  for (int i = 0; i < 3; ++i) fn();
  for (int i = 0; i < runs; ++i) {
    auto t0 = SteadyClock::now();
    fn();
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10]};
}

void Report(const char* name, int runs, Stats s, double floor = 0) {
  std::printf("{\"name\":\"%s\",\"runs\":%d,\"median_us\":%.1f,\"p90_us\":%.1f", name, runs, s.median, s.p90);
  if (floor > 0) std::printf(",\"ratio_to_floor\":%.2f", s.median / floor);
  std::printf("}\n");
  std::fflush(stdout);
}

ProcSpec Spec() {
  ProcSpec s;
  s.path = KIVO_TEST_PLUGIN;
  std::ifstream f(s.path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  s.sha256 = cryptoutil::Sha256Hex(data);
  s.args = {"ok"};
  s.expected.id = std::string("bench");
  s.expected.version = std::string("1.0");
  s.expected.api_version = 1;
  s.expected.capabilities = {"processor"};
  return s;
}

class NullHost : public plugin::Host {
 public:
  void Notify(const Context&, const std::string&) override {}
};

// A processing context as the pipeline gives one: the bench measures the
// whole bridge (gate, item conversion, text stream, patch applied).
class BenchContext : public plugin::ProcessContext {
 public:
  explicit BenchContext(const std::string& text) {
    item_.id = "i";
    item_.type = "text";
    item_.origin.kind = "local_system";
    item_.text = text;
  }
  Status AddTag(const std::string&) override { return Ok(); }
  Status RemoveTag(const std::string&) override { return Ok(); }
  std::string Event() const override { return "clipboard.captured"; }
  plugin::Item GetItem() const override { return item_; }
  plugin::Policy GetPolicy() const override { return {}; }
  Status SetExpire(std::chrono::milliseconds) override { return Ok(); }
  Status SetPersist(bool) override { return Ok(); }
  Status SetSync(bool) override { return Ok(); }

 private:
  plugin::Item item_;
};

void ProcessOnce(Proxy& p, const std::string& text) {
  BenchContext pc(text);
  auto st = p.Process(Context::Background(), pc);
  if (!st) {
    std::fprintf(stderr, "process: %s\n", st.error().Text().c_str());
    std::exit(1);
  }
}

// Voluntary context switches of every thread of this process and of the
// plug-in process: a figure the machine's load does not blur.
long OwnSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw;
}

long ChildSwitches(pid_t pid) {
  long total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
  }
  closedir(d);
  return total;
}

// CPU time (user + system) of this process and of the plug-in process, in
// microseconds: with the switch counts it tells work from waiting.
double OwnCpuUs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

double ChildCpuUs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields after the name: state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// A child that echoes each byte back: the floor of one round trip.
double PipeFloor() {
  int a[2], b[2];
  if (pipe(a) != 0 || pipe(b) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    close(a[1]);
    close(b[0]);
    char c;
    while (read(a[0], &c, 1) == 1) (void)!write(b[1], &c, 1);
    _exit(0);
  }
  close(a[0]);
  close(b[1]);
  Stats s = Measure(2000, [&] {
    char c = 'x';
    (void)!write(a[1], &c, 1);
    (void)!read(b[0], &c, 1);
  });
  close(a[1]);
  close(b[0]);
  waitpid(pid, nullptr, 0);
  return s.median;
}

}  // namespace

int main(int argc, char** argv) {
  NullHost host;
  // "profile-1KiB": only 1 KiB round trips, 20,000 of them, for a profiler.
  if (argc > 1 && std::string(argv[1]) == "profile-1KiB") {
    Proxy p(Spec(), {});
    if (!p.Init(Context::Background(), host, {})) return 1;
    std::string small(1024, 's');
    Report("pluginproc.process_1KiB", 20000, Measure(20000, [&] { ProcessOnce(p, small); }));
    (void)p.Close(Context::Background());
    return 0;
  }
  double floor = PipeFloor();
  Report("pipe.echo_roundtrip_floor", 2000, {floor, floor});

  Stats spawn = Measure(30, [&] {
    Proxy p(Spec(), {});
    if (!p.Init(Context::Background(), host, {})) std::exit(1);
    (void)p.Close(Context::Background());
  });
  // Close is included above; measure Init alone too.
  std::vector<double> init_us;
  for (int i = 0; i < 30; ++i) {
    Proxy p(Spec(), {});
    auto t0 = SteadyClock::now();
    if (!p.Init(Context::Background(), host, {})) std::exit(1);
    init_us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    (void)p.Close(Context::Background());
  }
  std::sort(init_us.begin(), init_us.end());
  Report("pluginproc.spawn_to_ready", 30, {init_us[15], init_us[27]});
  Report("pluginproc.spawn_ready_and_close", 30, spawn);

  Proxy p(Spec(), {});
  if (!p.Init(Context::Background(), host, {})) return 1;
  std::string small(1024, 's'), big(1 << 20, 'b');
  Report("pluginproc.process_1KiB", 2000, Measure(2000, [&] { ProcessOnce(p, small); }), floor);
  {
    constexpr int kRuns = 2000;
    pid_t child = p.ProcessPID();
    long own = OwnSwitches(), theirs = ChildSwitches(child);
    double own_cpu = OwnCpuUs(), their_cpu = ChildCpuUs(child);
    for (int i = 0; i < kRuns; ++i) ProcessOnce(p, small);
    std::printf("{\"name\":\"pluginproc.process_1KiB_switches\",\"runs\":%d,\"host_per_call\":%.2f,"
                "\"plugin_per_call\":%.2f,\"host_cpu_us_per_call\":%.1f,\"plugin_cpu_us_per_call\":%.1f}\n",
                kRuns, double(OwnSwitches() - own) / kRuns, double(ChildSwitches(child) - theirs) / kRuns,
                (OwnCpuUs() - own_cpu) / kRuns, (ChildCpuUs(child) - their_cpu) / kRuns);
    std::fflush(stdout);
  }
  Report("pluginproc.process_1MiB", 200, Measure(200, [&] { ProcessOnce(p, big); }), floor);
  (void)p.Close(Context::Background());
  return 0;
}

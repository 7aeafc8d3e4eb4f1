// Interpreter benchmarks, side by side with Debian's lua5.1.
//
// Each workload runs in our sandbox with budgets on (large limits, so the
// per-instruction charge is paid but never hit) and in the lua5.1 binary on
// the same source, timed inside the script with os.clock (processor time,
// which is what our side measures too). Prints one JSON
// line per workload with the median of five runs of each and their ratio,
// then the empty-call latency and the memory of a sandbox at rest.
//
// The "hostile" set runs scripts written to exhaust the host under default
// limits, each in a child process of its own so that its peak resident
// memory (VmHWM) is its alone; each must end within its deadline plus 50 ms
// and stay under 64 MiB above the resident memory at the sandbox's start.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "internal/luavm/sandbox.h"

namespace {

using kivo::luavm::Limits;
using kivo::luavm::Sandbox;

struct Workload {
  const char* name;
  const char* body;
};

const Workload kWorkloads[] = {
    {"fib", "local function fib(n) if n < 2 then return n end return fib(n-1) + fib(n-2) end local r = fib(27)"},
    {"loop_arith", "local s = 0 for i = 1, 5000000 do s = s + i % 7 * 2 - 1 end"},
    {"table_fill_read",
     "local t = {} for i = 1, 1000000 do t[i] = i end local s = 0 for i = 1, #t do s = s + t[i] end"},
    {"string_keys", "local t = {} for i = 1, 200000 do t['k' .. i] = i end local s = 0 "
                    "for k, v in pairs(t) do s = s + v end"},
    {"string_build", "local parts = {} for i = 1, 100000 do parts[#parts + 1] = tostring(i) .. ',' end "
                     "local s = table.concat(parts)"},
    {"gsub_find", "local s = string.rep('hello world ', 5000) local n = 0 for i = 1, 20 do "
                  "local r, c = string.gsub(s, 'o', '0') n = n + c local a = string.find(s, 'wor', 1, true) end "
                  "for w in string.gmatch(s, '%a+') do n = n + 1 end"},
    {"closures", "local function mk(i) return function() return i end end local s = 0 "
                 "for i = 1, 300000 do s = s + mk(i)() end"},
    {"method_calls", "local P = {} P.__index = P function P.get(self) return self.v end "
                     "local o = {v = 1} local mt = {__index = P} "
                     "local s = 0 for i = 1, 1000000 do s = s + P.get(o) end"},
};

struct Hostile {
  const char* name;
  const char* body;
  int calls;  // calls of the same chunk in one sandbox (state kept between them)
};

const Hostile kHostile[] = {
    {"gsub_string_repl", "string.gsub(string.rep('a', 2000), '', string.rep('b', 1048576))", 1},
    {"gsub_table_repl", "local big = string.rep('b', 1048576) string.gsub(string.rep('a', 2000), '', {[''] = big})", 1},
    {"gsub_function_repl",
     "local big = string.rep('b', 1048576) string.gsub(string.rep('a', 2000), '()', function() return big end)", 1},
    {"string_copies",
     "local s = string.rep('a', 1048576) local t = {} for i = 1, 200 do t[#t + 1] = s:sub(2) t[#t + 1] = s:upper() "
     "t[#t + 1] = s:lower() t[#t + 1] = s:reverse() t[#t + 1] = tostring(s) end",
     1},
    {"globals_growth",
     "keep = keep or {} for i = 1, 100000 do keep[#keep + 1] = {i} end "
     "big = big or {} big[#big + 1] = string.rep('x', 1048576)",
     8},
    {"tailcall_traceback", "local function f(n) if n == 0 then error('x') end return f(n - 1) end f(1e9)", 1},
    {"balanced_scan", "string.find(string.rep('(', 1048576), '%b()')", 1},
    {"reentry", "local function f() pcall(f) end f()", 1},
};

// Resident memory of this process in KiB: current (VmRSS) or peak (VmHWM).
long StatusKib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0) v = std::atol(line + n + 1);
  }
  std::fclose(f);
  return v;
}

// Runs one hostile script in a child and prints its line there.
void RunHostile(const Hostile& h) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    Limits lim;  // defaults
    Sandbox sb(lim);
    long start_kib = StatusKib("VmRSS:");
    auto fn = sb.Compile(h.body, "hostile");
    std::string last = "ok";
    double worst_ms = 0;
    if (!fn) {
      last = fn.error().Text();
    } else {
      for (int i = 0; i < h.calls; i++) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = sb.Call(nullptr, *fn, 0, {});
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        worst_ms = std::max(worst_ms, ms);
        last = r ? "ok" : r.error().Text().substr(0, r.error().Text().find('\n'));
      }
    }
    long peak_kib = StatusKib("VmHWM:") - start_kib;
    double limit_ms = std::chrono::duration<double, std::milli>(sb.limits().timeout).count() + 50;
    bool ok = worst_ms <= limit_ms && peak_kib < 64 * 1024;
    std::printf(
        "{\"bench\":\"luavm.hostile.%s\",\"calls\":%d,\"worst_call_ms\":%.1f,\"peak_rss_above_start_mib\":%.1f,"
        "\"result\":\"%s\",\"within_bounds\":%s}\n",
        h.name, h.calls, worst_ms, static_cast<double>(peak_kib) / 1024.0, last.c_str(), ok ? "true" : "false");
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("{\"bench\":\"luavm.hostile.%s\",\"result\":\"process died\",\"within_bounds\":false}\n",
                h.name);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Limits BigLimits() {
  Limits l;
  l.steps = 1LL << 50;
  l.native = 1LL << 50;
  l.bytes = 1LL << 50;
  l.alloc = 1LL << 50;
  l.timeout = std::chrono::seconds(600);
  // Collection runs between calls only, so one long call holds all its
  // garbage: the cap would stop the workloads that make many objects.
  l.heap = int64_t{1} << 40;
  return l;
}

double RunOurs(const Workload& w) {
  Sandbox sb(BigLimits());
  auto fn = sb.Compile(w.body, "bench");
  if (!fn) {
    std::fprintf(stderr, "%s: %s\n", w.name, fn.error().Text().c_str());
    return -1;
  }
  // Processor time, as lua5.1's os.clock measures it, so that both sides
  // are timed alike on a shared machine.
  std::clock_t t0 = std::clock();
  auto r = sb.Call(nullptr, *fn, 0, {});
  std::clock_t t1 = std::clock();
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", w.name, r.error().Text().c_str());
    return -1;
  }
  return 1000.0 * static_cast<double>(t1 - t0) / CLOCKS_PER_SEC;
}

double RunLua51(const Workload& w) {
  std::string script = std::string("local t0 = os.clock() ") + w.body +
                       " io.write(string.format('%.6f', (os.clock() - t0) * 1000))";
  std::string path = "/tmp/kivo_luavm_bench.lua";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return -1;
  std::fputs(script.c_str(), f);
  std::fclose(f);
  FILE* p = popen(("lua5.1 " + path + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[64] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  int rc = pclose(p);
  if (rc != 0 || n == 0) return -1;
  return std::atof(buf);
}

}  // namespace

int main(int argc, char** argv) {
  // "hostile" runs only the hostile set; another argument runs only the
  // ordinary workload of that name.
  std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "hostile") {
    for (const auto& h : kHostile) RunHostile(h);
  }
  if (only == "hostile") return 0;
  std::vector<double> ratios;
  for (const auto& w : kWorkloads) {
    if (!only.empty() && only != w.name) continue;
    std::vector<double> ours, ref;
    for (int i = 0; i < 5; i++) {
      ours.push_back(RunOurs(w));
      ref.push_back(RunLua51(w));
    }
    double o = Median(ours), l = Median(ref);
    double ratio = l > 0 ? o / l : 0;
    if (l > 0) ratios.push_back(ratio);
    std::printf("{\"bench\":\"luavm.%s\",\"kivo_ms\":%.3f,\"lua51_ms\":%.3f,\"ratio\":%.3f}\n", w.name, o,
                l > 0 ? l : 0.0, ratio);
  }
  if (!ratios.empty()) std::printf("{\"bench\":\"luavm.median_ratio\",\"ratio\":%.3f}\n", Median(ratios));

  // Empty call latency.
  {
    Sandbox sb(Limits{});
    auto fn = sb.Compile("", "empty");
    const int n = 20000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) (void)sb.Call(nullptr, *fn, 0, {});
    auto t1 = std::chrono::steady_clock::now();
    std::printf("{\"bench\":\"luavm.empty_call\",\"us\":%.3f}\n",
                std::chrono::duration<double, std::micro>(t1 - t0).count() / n);
  }
  // Deep recursion with a captured variable open on every level (80,000
  // levels, limits raised to allow them): the register stack grows under
  // all those open upvalues. Processor time of the call, median of five.
  {
    Limits lim = BigLimits();
    lim.call_size = 80100;
    lim.reg_max = 1 << 21;
    const char* body = "local function deep(n) local f = function() return n end if n == 0 then return 0 end "
                       "local r = deep(n - 1) return r + f() end local s = deep(80000)";
    std::vector<double> ms;
    for (int i = 0; i < 5; i++) {
      Sandbox sb(lim);
      auto fn = sb.Compile(body, "deep");
      if (!fn) {
        std::fprintf(stderr, "deep_captures: %s\n", fn.error().Text().c_str());
        break;
      }
      std::clock_t t0 = std::clock();
      auto r = sb.Call(nullptr, *fn, 0, {});
      std::clock_t t1 = std::clock();
      if (!r) {
        std::fprintf(stderr, "deep_captures: %s\n", r.error().Text().c_str());
        break;
      }
      ms.push_back(1000.0 * static_cast<double>(t1 - t0) / CLOCKS_PER_SEC);
    }
    if (!ms.empty()) std::printf("{\"bench\":\"luavm.deep_captures\",\"levels\":80000,\"ms\":%.3f}\n", Median(ms));
  }
  // Memory of a sandbox at rest.
  {
    size_t before = mallinfo2().uordblks;
    auto sb = std::make_unique<Sandbox>(Limits{});
    size_t after = mallinfo2().uordblks;
    std::printf("{\"bench\":\"luavm.sandbox_rest_memory\",\"kib\":%.1f}\n",
                static_cast<double>(after - before) / 1024.0);
  }
  return 0;
}

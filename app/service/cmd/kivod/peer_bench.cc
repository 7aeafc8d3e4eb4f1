// peer_bench [runs] [figures]: two built kivod on fresh profiles on this machine,
// paired over the loopback overlay, and what a clip costs between them:
//   - a 1 KiB text committed on A until B holds it in history (median and
//     p99), beside the same bytes written and acknowledged over a loopback
//     TCP socket;
//   - a burst of 1,000 texts committed on A back to back: how many B holds,
//     whether the newest is among them, and the time until B stops taking
//     more;
//   - one 100 MiB file (the most a session carries across networks) until
//     A's target carries B's receipt, in MB/s, beside
//     the same bytes over a loopback TCP socket, and B's resident memory
//     growth while it arrives;
//   - with an X server for each and the clipboard enabled on both: a copy
//     made with xclip on A until xclip pastes it on B, beside xclip's own
//     copy and paste on a third server; then 1,000 copies on A back to
//     back (automatic sends): how many B holds, whether the newest is the
//     last of them and how many B holds twice;
//   - B killed (SIGKILL) and started again: the time until A lists it
//     connected once more;
//   - "lan": files of 1 GiB and 2 GiB sent to B (too large to cross
//     networks, so LAN direct), until A's target is sent and B holds the
//     item, in MB/s, beside the same file copied to B's folder and flushed
//     (the plain-copy floor), and B's resident memory growth. The bench
//     then runs in a network namespace of its own with a veth pair of
//     private addresses as the LAN (skipped where it cannot make one).
//   - "hedge" (not in the default set; the services then run with a test
//     relay of this process turned on): 1 KiB texts sent as hedged sends
//     while the session works, and while every overlay packet is dropped
//     (the direct path stalls, the relay copy carries the text), each from
//     the commit on A until B holds it, beside a 1 KiB loopback TCP round
//     trip; B must hold each exactly once. Needs a network namespace of
//     its own (skipped where it cannot make one);
//   - "relayoffline" (not in the default set, with the relay on): a 1 KiB
//     text sent while B is stopped, stored sealed in B's mailbox, from B's
//     start until B holds it, beside B's own start (until its socket
//     answers) and the same bytes put and got through the relay client
//     alone;
//   - "direct25" (not in the default set): a 25 MiB text committed on A
//     until B, connected, holds it, beside 25 MiB over a loopback TCP
//     socket, with each side's resident memory growth (and its anonymous
//     part alone);
//   - "relay25" (not in the default set, with the relay on): a 25 MiB text,
//     then a 25 MiB file, sent while B is stopped, from the commit on A
//     until B holds it after B is started the moment A's copy is stored
//     (the upload and the receive also apart), beside 25 MiB over a
//     loopback TCP socket, the same bytes put and got in 1 MiB pieces
//     through the relay client alone, and the same clip committed on A for
//     no one (local only); with each side's resident memory growth (the
//     worst run; also its anonymous part alone, without mapped file pages)
//     and that of the local commit.
// One JSON object per line.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/bench_process.h"
#include "app/service/cmd/kivod/overlay_stall.h"
#include "internal/benchstat/stats.h"
#include "internal/encoding/encoding.h"
#include "internal/relayclient/client.h"
#include "internal/relayclient/testrelay/test_relay.h"

namespace {

namespace bench = kivo::kivod::bench;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One kivod on `home`, with a HOME of its own beside it so received files
// land in its Downloads/Kivo.
struct Service {
  std::string home, sock;
  pid_t pid = -1;
  int fd = -1;
  // DISPLAY=..., when the service has an X server of its own.
  std::string display_env;

  void Start(const std::string& exe) {
    bench::SpawnOptions o;
    o.drop = {"KIVO_", "HOME=", "XDG_"};
    o.env = {"HOME=" + home + "-home", "KIVO_RELEASE_SERVER_URL=http://127.0.0.1:9",
             "KIVO_PLUGIN_REGISTRY_URL=http://127.0.0.1:9/registry.json"};
    if (!display_env.empty()) o.env.push_back(display_env);
    pid = bench::Spawn(exe, {}, home, o);
    sock = home + "/kivo.sock";
    for (int i = 0; i < 60000 && fd < 0; ++i) {
      fd = bench::Dial(sock);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Reconnect() {
    if (fd >= 0) ::close(fd);
    fd = bench::Dial(sock);
  }
  json Do(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string out;
    if (bench::Roundtrip(fd, method, path, body, &out) == 0) {
      Reconnect();
      return json();
    }
    return json::parse(out, nullptr, false);
  }
  void Stop(int sig = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Resident memory in KiB: all of it, or (`key` "RssAnon:") only its
  // anonymous part, without the pages of files it maps (its program and
  // the database's memory-mapped reads), which the system takes back at
  // will.
  long Rss(std::string_view key = "VmRSS:") const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
    }
    return 0;
  }
};

bool WaitFor(const std::function<bool()>& f, std::chrono::milliseconds limit,
             std::chrono::microseconds step = std::chrono::microseconds(200)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(step);
  }
  return false;
}

std::string Text(const std::string& request_id, const std::string& t) {
  const std::string data = kivo::encoding::Base64StdEncode({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
  return json{{"request_id", request_id},
              {"snapshot", {{"Parts", json::array({{{"Format", "text/plain"}, {"Data", data}}})}}}}
      .dump();
}

bool Connected(Service& s, const std::string& other) {
  json st = s.Do("GET", "/v1/status");
  if (!st.is_object() || !st["peers"].is_array()) return false;
  for (const auto& p : st["peers"]) {
    if (p.value("id", "") == other && p.value("connected", false)) return true;
  }
  return false;
}

bool Pair(Service& a, Service& b, std::string& ida, std::string& idb) {
  json ticket;
  if (!WaitFor([&] { return (ticket = a.Do("POST", "/v1/pairing-ticket")).contains("ticket"); },
               std::chrono::seconds(30), std::chrono::milliseconds(50))) {
    return false;
  }
  b.Do("POST", "/v1/peers", json{{"addr", ticket["ticket"]}}.dump());
  for (Service* s : {&a, &b}) {
    json pending;
    if (!WaitFor([&] { return (pending = s->Do("GET", "/v1/pending")).is_array() && pending.size() == 1; },
                 std::chrono::seconds(30), std::chrono::milliseconds(20))) {
      return false;
    }
    const auto& p = pending[0];
    s->Do("POST", "/v1/pending/" + p["id"].get<std::string>() + "/approve",
          json{{"fingerprint", p["fingerprint"]}, {"revision", p["revision"]}, {"bindings", p["bindings"]}}.dump());
  }
  ida = a.Do("GET", "/v1/status").value("id", "");
  idb = b.Do("GET", "/v1/status").value("id", "");
  return WaitFor([&] { return Connected(a, idb) && Connected(b, ida); }, std::chrono::seconds(30),
                 std::chrono::milliseconds(5));
}

// Every history item, page by page.
size_t HistoryCount(Service& s) {
  size_t n = 0;
  std::string cursor;
  for (int pages = 0; pages < 1000; ++pages) {
    json page = s.Do("GET", "/v1/history?limit=200" + (cursor.empty() ? "" : "&cursor=" + cursor));
    if (!page.is_object() || !page["items"].is_array()) break;
    n += page["items"].size();
    cursor = page.value("next_cursor", "");
    if (cursor.empty() || page["items"].empty()) break;
  }
  return n;
}

std::string NewestId(Service& s) {
  json page = s.Do("GET", "/v1/history?limit=1");
  return page.is_object() && !page["items"].empty() ? page["items"][0].value("id", "") : "";
}

// The first part, as text, of each of the newest `n` history items.
std::vector<std::string> NewestTexts(Service& s, size_t n) {
  std::vector<std::string> out;
  std::string cursor;
  while (out.size() < n) {
    json page = s.Do("GET", "/v1/history?limit=200" + (cursor.empty() ? "" : "&cursor=" + cursor));
    if (!page.is_object() || !page["items"].is_array() || page["items"].empty()) break;
    for (const auto& item : page["items"]) {
      if (out.size() == n) break;
      std::string text;
      bench::Roundtrip(s.fd, "GET", "/v1/history/" + item.value("id", "") + "/content?part=0", "", &text);
      out.push_back(std::move(text));
    }
    cursor = page.value("next_cursor", "");
    if (cursor.empty()) break;
  }
  return out;
}

// Follows the growth of `s`'s history past `before` items until `enough`
// (given what it holds and how long since it last grew) or until it has
// not grown for `quiet`. What it holds then and when it last grew, in ms
// since `t0`.
std::pair<size_t, double> UntilSettled(Service& s, size_t before, Clock::time_point t0,
                                       const std::function<bool(size_t, Clock::duration)>& enough,
                                       Clock::duration quiet) {
  size_t last = 0;
  double done_ms = 0;
  auto changed = Clock::now();
  for (;;) {
    const size_t now = HistoryCount(s) - before;
    if (now != last) {
      last = now;
      changed = Clock::now();
      done_ms = MsSince(t0);
    }
    const auto since = Clock::now() - changed;
    if (enough(last, since) || since > quiet) return {last, done_ms};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The newest history item's first part, as text.
std::string NewestText(Service& s) {
  json page = s.Do("GET", "/v1/history?limit=1");
  if (!page.is_object() || page["items"].empty()) return "";
  std::string out;
  const std::string id = page["items"][0].value("id", "");
  bench::Roundtrip(s.fd, "GET", "/v1/history/" + id + "/content?part=0", "", &out);
  return out;
}

// The final state of `op`'s target on A (empty while it runs).
std::string TargetState(Service& a, const std::string& op) {
  json o = a.Do("GET", "/v1/operations/" + op);
  if (!o.is_object() || o["targets"].empty()) return "";
  const std::string st = o["targets"][0].value("state", "");
  return st == "queued" || st == "sending" ? "" : st + "/" + o["targets"][0].value("receipt_stage", "");
}

// A loopback TCP pair: `bytes` written in 64 KiB chunks on one end and read
// on the other, then a one-byte answer back; milliseconds.
double TcpFloor(size_t bytes) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(ls, 1);
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread server([&] {
    int c = ::accept(ls, nullptr, nullptr);
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    while (got < bytes) {
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    (void)!::write(c, "k", 1);
    ::close(c);
  });
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::vector<char> chunk(1 << 16, 'x');
  const auto t0 = Clock::now();
  for (size_t sent = 0; sent < bytes;) {
    ssize_t n = ::write(c, chunk.data(), std::min(chunk.size(), bytes - sent));
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char k;
  (void)!::read(c, &k, 1);
  const double ms = MsSince(t0);
  server.join();
  ::close(c);
  ::close(ls);
  return ms;
}

// A private X server on display `n`, or -1 when it did not come up.
pid_t StartXvfb(int n) {
  bench::SpawnOptions o;
  const pid_t pid = bench::Spawn("/usr/bin/Xvfb", {":" + std::to_string(n), "-nolisten", "tcp", "-noreset", "-screen",
                                                   "0", "64x64x24"},
                                 "/nonexistent", o);
  const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
  if (pid < 0 || !WaitFor([&] { return ::access(sock.c_str(), F_OK) == 0; }, std::chrono::seconds(10),
                          std::chrono::milliseconds(5))) {
    if (pid > 0) ::kill(pid, SIGTERM);
    return -1;
  }
  return pid;
}

// xclip on `display`: `-i file` (it stays to own the selection) or `-o`
// into `out`.
pid_t Xclip(const std::string& display, const std::vector<std::string>& args, const std::string& out = "/dev/null") {
  bench::SpawnOptions o;
  o.env = {"DISPLAY=" + display};
  o.out = out;
  std::vector<std::string> argv{"-selection", "clipboard"};
  argv.insert(argv.end(), args.begin(), args.end());
  return bench::Spawn("/usr/bin/xclip", argv, "/nonexistent", o);
}

std::string Pasted(const std::string& display, const std::string& out) {
  const pid_t p = Xclip(display, {"-o"}, out);
  int status = 0;
  ::waitpid(p, &status, 0);
  std::ifstream in(out);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double Median(const std::vector<double>& v) { return v.empty() ? -1 : kivo::benchstat::Percentile(v, 0.5); }

// The peak of a service's resident memory, sampled every 20 ms from its
// making until GrowthMiB; its anonymous part's apart (AnonGrowthMiB, after
// GrowthMiB).
class RssPeak {
 public:
  explicit RssPeak(Service& s)
      : s_(s), start_(s.Rss()), anon_start_(s.Rss("RssAnon:")), peak_(start_), anon_peak_(anon_start_) {
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        peak_ = std::max(peak_.load(), s_.Rss());
        anon_peak_ = std::max(anon_peak_.load(), s_.Rss("RssAnon:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~RssPeak() { (void)GrowthMiB(); }
  double GrowthMiB() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return static_cast<double>(peak_ - start_) / 1024.0;
  }
  double AnonGrowthMiB() const { return static_cast<double>(anon_peak_ - anon_start_) / 1024.0; }

 private:
  Service& s_;
  const long start_, anon_start_;
  std::atomic<long> peak_, anon_peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// A file of `size` bytes whose every MiB differs.
void WriteBig(const std::string& file, size_t size) {
  std::ofstream f(file, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (size_t i = 0; i < size / chunk.size(); ++i) {
    chunk[0] = static_cast<char>(i);
    chunk[1] = static_cast<char>(i >> 8);
    f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

// The plain-copy floor: `src` read and written to `dst` in 512 KiB
// blocks, flushed; milliseconds.
double CopyFloor(const std::string& src, const std::string& dst) {
  std::vector<char> buf(512 << 10);
  const auto t0 = Clock::now();
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ssize_t n;
  while (in >= 0 && out >= 0 && (n = ::read(in, buf.data(), buf.size())) > 0) {
    if (::write(out, buf.data(), static_cast<size_t>(n)) != n) break;
  }
  if (out >= 0) ::fdatasync(out);
  const double ms = MsSince(t0);
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  std::filesystem::remove(dst);
  return ms;
}

// A LAN of this process's own: a network namespace with loopback and a
// veth pair of private addresses; the services started after inherit it.
bool OwnLAN() {
  return ::unshare(CLONE_NEWNET) == 0 &&
         std::system("ip link add lan0 type veth peer name lan1 && ip addr add 10.99.0.1/24 dev lan0 && "
                     "ip addr add 10.99.0.2/24 dev lan1 && ip link set lo up && ip link set lan0 up && "
                     "ip link set lan1 up") == 0;
}

// A network namespace of this process's own with only its loopback, so
// that the bench may drop overlay packets without touching anyone else's.
bool OwnLoopback() { return ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0; }

// Whether `s`'s one peer has a relay route on its binding.
bool RelayRouteReady(Service& s) {
  json st = s.Do("GET", "/v1/status");
  if (!st.is_object() || !st["peers"].is_array() || st["peers"].size() != 1) return false;
  for (const auto& b : st["peers"][0].value("bindings", json::array())) {
    if (b.value("relay_route_ready", false)) return true;
  }
  return false;
}

// The route of the target of `op` on A ("" while it runs).
std::string TargetRoute(Service& a, const std::string& op) {
  json o = a.Do("GET", "/v1/operations/" + op);
  if (!o.is_object() || o["targets"].empty()) return "";
  return o["targets"][0].value("transport_route", "");
}

// The receipt stage of the target of `op` on A.
std::string TargetStage(Service& a, const std::string& op) {
  json o = a.Do("GET", "/v1/operations/" + op);
  if (!o.is_object() || o["targets"].empty()) return "";
  return o["targets"][0].value("receipt_stage", "");
}

// The relay's floor: `bytes` put unsealed in pieces of at most 1 MiB into
// the relay's storage through the relay client, then got back; ms.
double RelayClientFloor(const std::string& origin, size_t bytes) {
  auto client = kivo::relayclient::Client::New({.base_url = origin});
  if (!client) return -1;
  auto ctx = kivo::runtime::Context::Background();
  const size_t piece = std::min<size_t>(bytes, 1 << 20);
  auto body = std::make_shared<const std::vector<uint8_t>>(piece, uint8_t{'f'});
  const size_t n = (bytes + piece - 1) / piece;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    kivo::relayclient::Request put;
    put.method = "PUT";
    put.url = origin + "/storage/floor/" + std::to_string(i);
    put.body = body;
    if (!(*client)->DoStorage(ctx, put, 4096)) return -1;
  }
  for (size_t i = 0; i < n; ++i) {
    kivo::relayclient::Request get;
    get.url = origin + "/storage/floor/" + std::to_string(i);
    if (!(*client)->DoStorage(ctx, get, piece)) return -1;
  }
  return MsSince(t0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  // Which figures to take (a second argument: any of "text", "burst",
  // "file", "clipboard", "reconnect", "lan", "hedge", "relayoffline",
  // "relay25", "direct25", comma-separated); the first six by default.
  const std::string only = argc > 2 ? argv[2] : "text,burst,file,clipboard,reconnect,lan";
  auto want = [&](const char* what) { return only.find(what) != std::string::npos; };
  // Before any service starts, so they share the namespace.
  const bool lan = want("lan") && OwnLAN();
  // The hedge and relay figures run with a test relay on; it listens in
  // the bench's namespace, so it is made after it.
  const bool relay_on = want("hedge") || want("relay25") || want("relayoffline");
  const bool own_net = lan || (want("hedge") && OwnLoopback());
  std::optional<kivo::relayclient::testrelay::Relay> relay;
  // It announces uploads on the recipient's event stream as a live relay
  // does: without that a copy is found only by the mailbox's periodic
  // catch-up (every 60 s), which is not what a hedge is measured against.
  if (relay_on) {
    kivo::relayclient::testrelay::Options ro;
    ro.announce = true;
    relay.emplace(ro);
  }
  const std::string dir = bench::SelfDir();
  const std::string kivod = dir + "/kivod";
  char tmpl[] = "/tmp/kivo-peer-bench-XXXXXX";
  const std::string scratch = ::mkdtemp(tmpl);
  Service a{scratch + "/a"}, b{scratch + "/b"};
  // Each service on an X server of its own, for the copy-to-paste figure.
  // A third, with no service on it, for xclip's own floor.
  pid_t xa = -1, xb = -1, xc = -1;
  const int da = 700 + ::getpid() % 200, db = da + 1, dc = da + 2;
  if (want("clipboard") && ::access("/usr/bin/Xvfb", X_OK) == 0 && ::access("/usr/bin/xclip", X_OK) == 0) {
    xa = StartXvfb(da);
    xb = StartXvfb(db);
    xc = StartXvfb(dc);
  }
  const bool x11 = xa > 0 && xb > 0 && xc > 0;
  if (x11) {
    a.display_env = "DISPLAY=:" + std::to_string(da);
    b.display_env = "DISPLAY=:" + std::to_string(db);
  }
  for (Service* s : {&a, &b}) {
    std::filesystem::create_directories(s->home + "-home/Downloads");
    bench::SpawnOptions o;
    o.drop = {"KIVO_", "HOME=", "XDG_"};
    o.env = {"HOME=" + s->home + "-home"};
    pid_t p = bench::Spawn(dir + "/kivod-init", {}, s->home, o);
    ::waitpid(p, nullptr, 0);
    if (relay) {
      std::ofstream cfg(s->home + "/config.toml", std::ios::app);
      cfg << "\n[sync.relay]\nenabled = true\nurl = \"" << relay->Origin() << "\"\nmax_bytes = \"100MiB\"\n";
    }
    s->Start(kivod);
  }
  std::string ida, idb;
  if (!Pair(a, b, ida, idb)) {
    std::printf("{\"name\":\"peer_pair\",\"error\":\"the services did not pair and connect\"}\n");
    a.Stop();
    b.Stop();
    std::filesystem::remove_all(scratch);
    return 1;
  }

  // The clipboard is on from the start when the services have X servers,
  // as a user's would be.
  if (x11) {
    a.Do("POST", "/v1/desktop/clipboard/enable");
    b.Do("POST", "/v1/desktop/clipboard/enable");
  }

  if (relay_on && !WaitFor([&] { return RelayRouteReady(a) && RelayRouteReady(b); }, std::chrono::seconds(60),
                           std::chrono::milliseconds(20))) {
    std::printf("{\"name\":\"peer_relay_routes\",\"error\":\"no relay route between the services\"}\n");
  }

  // Hedged 1 KiB texts: the session working, then stalled.
  if (want("hedge") && !own_net) std::printf("{\"name\":\"peer_hedge_text_1kib\",\"skipped\":\"no network namespace\"}\n");
  if (want("hedge") && own_net) {
    for (const bool stalled : {false, true}) {
      std::vector<double> ms, floor;
      int lost = 0, via_relay = 0;
      const size_t before = HistoryCount(b);
      std::string newest = NewestId(b);
      const int n = stalled ? std::min(runs, 9) : runs;
      for (int i = 0; i < n; ++i) {
        std::string t = std::string(stalled ? "stalled " : "hedged ") + std::to_string(i) + " ";
        t.resize(1024, 'h');
        if (stalled && !kivo::kivod::StallOverlay(true)) {
          std::printf("{\"name\":\"peer_hedge_text_1kib_stalled\",\"error\":\"nft could not drop packets\"}\n");
          break;
        }
        const auto t0 = Clock::now();
        json sub = a.Do("POST", "/v1/submissions", Text((stalled ? "stall-" : "hedge-") + std::to_string(i), t));
        const std::string op = sub.value("operation_id", "");
        std::string now;
        const bool got =
            WaitFor([&] { return (now = NewestId(b)) != newest && !now.empty(); }, std::chrono::seconds(15));
        if (got) {
          ms.push_back(MsSince(t0));
          newest = now;
        } else {
          ++lost;
        }
        std::string state;
        WaitFor([&] { return !(state = TargetState(a, op)).empty(); }, std::chrono::seconds(15),
                std::chrono::milliseconds(5));
        via_relay += TargetRoute(a, op) == "relay";
        if (stalled) {
          kivo::kivod::StallOverlay(false);
          // The next run starts on a working session again.
          WaitFor([&] { return Connected(a, idb) && Connected(b, ida); }, std::chrono::seconds(60),
                  std::chrono::milliseconds(5));
        }
        floor.push_back(TcpFloor(1024));
      }
      // Exactly once: B holds no more items than texts were sent, also a
      // moment after the hedges ended (a late copy arrives by then).
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const long growth = static_cast<long>(HistoryCount(b) - before);
      const long duplicates = std::max<long>(0, growth - n);
      const double m = Median(ms), f = Median(floor);
      std::string each;
      for (const double x : ms) each += (each.empty() ? "" : ",") + std::to_string(static_cast<long>(x));
      std::printf("{\"name\":\"%s\",\"runs\":%zu,\"median_ms\":%.1f,\"p99_ms\":%.1f,\"max_ms\":%.1f,"
                  "\"floor_tcp_ms\":%.3f,\"ratio\":%.0f,\"target_ms\":1000,\"via_relay\":%d,\"lost\":%d,"
                  "\"items_on_b\":%ld,\"duplicates\":%ld,\"each_ms\":[%s]}\n",
                  stalled ? "peer_hedge_text_1kib_stalled" : "peer_hedge_text_1kib", ms.size(), m,
                  ms.empty() ? -1 : kivo::benchstat::Percentile(ms, 0.99),
                  ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()), f, f > 0 ? m / f : 0, via_relay, lost,
                  growth, duplicates, stalled ? each.c_str() : "");
    }
  }

  // A 1 KiB text through the relay to a stopped B, received on its start.
  if (want("relayoffline")) {
    std::vector<double> ms, start_floor, client_floor;
    int lost = 0, not_stored = 0, wrong = 0;
    for (int i = 0; i < std::min(runs, 7); ++i) {
      std::string t = "offline " + std::to_string(i) + " ";
      t.resize(1024, 'o');
      const std::string newest = NewestId(b);
      b.Stop();
      // A knows B is gone, so the text goes to B's mailbox.
      WaitFor([&] { return !Connected(a, idb); }, std::chrono::seconds(30), std::chrono::milliseconds(5));
      json sub = a.Do("POST", "/v1/submissions", Text("offline-" + std::to_string(i), t));
      const std::string op = sub.value("operation_id", "");
      not_stored += !WaitFor([&] { return TargetStage(a, op) == "relay_stored"; }, std::chrono::seconds(30),
                             std::chrono::milliseconds(5));
      const auto t0 = Clock::now();
      b.Start(kivod);
      start_floor.push_back(MsSince(t0));
      std::string now;
      if (WaitFor([&] { return (now = NewestId(b)) != newest && !now.empty(); }, std::chrono::seconds(30),
                  std::chrono::milliseconds(1))) {
        ms.push_back(MsSince(t0));
        wrong += NewestText(b) != t;
      } else {
        ++lost;
      }
      client_floor.push_back(RelayClientFloor(relay->Origin(), t.size()));
      WaitFor([&] { return Connected(a, idb) && Connected(b, ida); }, std::chrono::seconds(60),
              std::chrono::milliseconds(5));
    }
    const double m = Median(ms), fs = Median(start_floor), fc = Median(client_floor);
    std::printf("{\"name\":\"peer_relay_text_1kib_offline_to_received\",\"runs\":%zu,\"median_ms\":%.1f,"
                "\"max_ms\":%.1f,\"floor_start_ms\":%.1f,\"floor_relay_client_ms\":%.2f,\"ratio_to_start\":%.2f,"
                "\"target_ms\":1500,\"not_relay_stored\":%d,\"lost\":%d,\"wrong_text\":%d}\n",
                ms.size(), m, ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()), fs, fc,
                fs > 0 ? m / fs : 0, not_stored, lost, wrong);
  }

  // 25 MiB through the relay to a stopped B, received on its start: as a
  // text (which each side also indexes for search) and as a file (only
  // its name is indexed).
  if (want("relay25")) {
    const size_t size = size_t{25} << 20;
    std::string big(size, 'r');
    for (size_t i = 0; i < size; i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    const std::string file = scratch + "/relay25.bin";
    WriteBig(file, size);
    for (const bool as_file : {false, true}) {
      std::vector<double> total, upload, receive, tcp_floor, client_floor, local_floor;
      double a_growth = 0, b_growth = 0, local_growth = 0, a_anon = 0, b_anon = 0;
      int lost = 0, wrong = 0;
      std::string state;
      for (int i = 0; i < std::min(runs, 3); ++i) {
        big[0] = static_cast<char>('0' + i);
        // The local floor: the same clip committed on A for no one (what
        // each side pays to take it into its history), until A lists it.
        {
          const std::string mine = NewestId(a);
          const std::string id = std::string(as_file ? "local-25-file-" : "local-25-") + std::to_string(i);
          json body = json::parse(as_file ? json{{"request_id", id},
                                                 {"snapshot", {{"Files", json::array({{{"Path", file}}})}}}}
                                                .dump()
                                          : Text(id, big));
          body["local_only"] = true;
          const std::string text = body.dump();
          RssPeak rss(a);
          const auto l0 = Clock::now();
          a.Do("POST", "/v1/submissions", text);
          std::string now;
          if (WaitFor([&] { return (now = NewestId(a)) != mine && !now.empty(); }, std::chrono::seconds(60),
                      std::chrono::milliseconds(2))) {
            local_floor.push_back(MsSince(l0));
          }
          local_growth = std::max(local_growth, rss.GrowthMiB());
        }
        big[1] = static_cast<char>('0' + i);
        const std::string newest = NewestId(b);
        b.Stop();
        WaitFor([&] { return !Connected(a, idb); }, std::chrono::seconds(30), std::chrono::milliseconds(5));
        const std::string id = std::string(as_file ? "relay-25-file-" : "relay-25-") + std::to_string(i);
        const std::string body =
            as_file ? json{{"request_id", id}, {"snapshot", {{"Files", json::array({{{"Path", file}}})}}}}.dump()
                    : Text(id, big);
        const auto t0 = Clock::now();
        {
          RssPeak rss(a);
          json sub = a.Do("POST", "/v1/submissions", body);
          const std::string op = sub.value("operation_id", "");
          if (op.empty()) std::fprintf(stderr, "not sent: %s\n", sub.dump().c_str());
          WaitFor([&] { return TargetStage(a, op) == "relay_stored" || !TargetState(a, op).empty(); },
                  std::chrono::seconds(120), std::chrono::milliseconds(2));
          state = TargetState(a, op);
          if (state.empty()) state = "unfinished/" + TargetStage(a, op);
          a_growth = std::max(a_growth, rss.GrowthMiB());
          a_anon = std::max(a_anon, rss.AnonGrowthMiB());
        }
        upload.push_back(MsSince(t0));
        const auto t1 = Clock::now();
        b.Start(kivod);
        bool got = false;
        {
          RssPeak rss(b);
          std::string now;
          got = WaitFor([&] { return (now = NewestId(b)) != newest && !now.empty(); }, std::chrono::seconds(60),
                        std::chrono::milliseconds(2));
          if (got) {
            receive.push_back(MsSince(t1));
            total.push_back(MsSince(t0));
          } else {
            ++lost;
          }
          b_growth = std::max(b_growth, rss.GrowthMiB());
          b_anon = std::max(b_anon, rss.AnonGrowthMiB());
        }
        // Whole, checked after the clock stopped.
        if (got && !as_file) wrong += NewestText(b) != big;
        tcp_floor.push_back(TcpFloor(size));
        client_floor.push_back(RelayClientFloor(relay->Origin(), size));
        WaitFor([&] { return Connected(a, idb) && Connected(b, ida); }, std::chrono::seconds(60),
                std::chrono::milliseconds(5));
        std::filesystem::remove_all(b.home + "-home/Downloads/Kivo");
      }
      const double m = Median(total), fc = Median(client_floor);
      std::printf("{\"name\":\"%s\",\"runs\":%zu,\"sender_state\":\"%s\","
                  "\"median_ms\":%.0f,\"max_ms\":%.0f,\"median_upload_ms\":%.0f,\"median_receive_ms\":%.0f,"
                  "\"floor_tcp_ms\":%.1f,\"floor_relay_client_ms\":%.1f,\"ratio_to_relay_client\":%.1f,"
                  "\"target_ms\":3000,\"sender_rss_growth_mib\":%.1f,\"receiver_rss_growth_mib\":%.1f,"
                  "\"sender_anon_growth_mib\":%.1f,\"receiver_anon_growth_mib\":%.1f,"
                  "\"target_rss_growth_mib\":32,\"floor_local_commit_ms\":%.0f,"
                  "\"floor_local_commit_rss_growth_mib\":%.1f,\"lost\":%d,\"wrong_text\":%d}\n",
                  as_file ? "peer_relay_25mib_file_offline_to_received" : "peer_relay_25mib_offline_to_received",
                  total.size(), state.c_str(), m,
                  total.empty() ? -1 : *std::max_element(total.begin(), total.end()), Median(upload),
                  Median(receive), Median(tcp_floor), fc, fc > 0 ? m / fc : 0, a_growth, b_growth, a_anon, b_anon,
                  Median(local_floor), local_growth, lost, wrong);
    }
    std::filesystem::remove(file);
  }

  // 25 MiB as a text over the session to a connected B, from the commit on
  // A until B lists it, beside the same bytes over a loopback TCP socket;
  // with each side's resident memory growth (the worst run).
  if (want("direct25")) {
    const size_t size = size_t{25} << 20;
    std::string big(size, 'd');
    for (size_t i = 0; i < size; i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    std::vector<double> ms, tcp_floor;
    double a_growth = 0, b_growth = 0, a_anon = 0, b_anon = 0;
    int lost = 0, wrong = 0;
    for (int i = 0; i < std::min(runs, 3); ++i) {
      big[0] = static_cast<char>('0' + i);
      const std::string newest = NewestId(b);
      const std::string body = Text("direct-25-" + std::to_string(i), big);
      bool got = false;
      {
        RssPeak ra(a), rb(b);
        const auto t0 = Clock::now();
        a.Do("POST", "/v1/submissions", body);
        std::string now;
        got = WaitFor([&] { return (now = NewestId(b)) != newest && !now.empty(); }, std::chrono::seconds(60),
                      std::chrono::milliseconds(2));
        if (got) {
          ms.push_back(MsSince(t0));
        } else {
          ++lost;
        }
        a_growth = std::max(a_growth, ra.GrowthMiB());
        b_growth = std::max(b_growth, rb.GrowthMiB());
        a_anon = std::max(a_anon, ra.AnonGrowthMiB());
        b_anon = std::max(b_anon, rb.AnonGrowthMiB());
      }
      // Whole, checked after the clock stopped.
      if (got) wrong += NewestText(b) != big;
      tcp_floor.push_back(TcpFloor(size));
    }
    const double m = Median(ms), f = Median(tcp_floor);
    std::printf("{\"name\":\"peer_session_25mib_text_commit_to_received\",\"runs\":%zu,\"median_ms\":%.0f,"
                "\"max_ms\":%.0f,\"floor_tcp_ms\":%.1f,\"ratio\":%.1f,\"target_ms\":1500,"
                "\"sender_rss_growth_mib\":%.1f,\"receiver_rss_growth_mib\":%.1f,\"sender_anon_growth_mib\":%.1f,"
                "\"receiver_anon_growth_mib\":%.1f,\"target_rss_growth_mib\":32,\"lost\":%d,\"wrong_text\":%d}\n",
                ms.size(), m, ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()), f, f > 0 ? m / f : 0,
                a_growth, b_growth, a_anon, b_anon, lost, wrong);
  }

  // 1 KiB texts, one at a time.
  if (want("text")) {
    std::vector<double> ms, floor;
    int lost = 0;
    std::string newest = NewestId(b);
    for (int i = 0; i < runs; ++i) {
      std::string t = "text " + std::to_string(i) + " ";
      t.resize(1024, 'x');
      const auto t0 = Clock::now();
      a.Do("POST", "/v1/submissions", Text("one-" + std::to_string(i), t));
      std::string now;
      if (!WaitFor([&] { return (now = NewestId(b)) != newest && !now.empty(); }, std::chrono::seconds(10))) {
        ++lost;
        continue;
      }
      ms.push_back(MsSince(t0));
      newest = now;
      floor.push_back(TcpFloor(1024));
    }
    const double m = Median(ms), f = Median(floor);
    std::printf("{\"name\":\"peer_text_1kib_commit_to_received\",\"runs\":%zu,\"median_ms\":%.2f,\"p99_ms\":%.2f,"
                "\"floor_tcp_ms\":%.3f,\"ratio\":%.1f,\"target_median_ms\":15,\"target_p99_ms\":50,\"lost\":%d}\n",
                ms.size(), m, ms.empty() ? -1 : kivo::benchstat::Percentile(ms, 0.99), f, f > 0 ? m / f : 0, lost);
  }

  // A burst of 1,000 texts.
  if (want("burst")) {
    const size_t before = HistoryCount(b);
    const int n = 1000;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) a.Do("POST", "/v1/submissions", Text("burst-" + std::to_string(i), "burst " + std::to_string(i)));
    const double commit_ms = MsSince(t0);
    // Until B holds them all, or takes nothing more for 3 s.
    const auto [last, done_ms] = UntilSettled(
        b, before, t0, [&](size_t held, Clock::duration) { return held >= static_cast<size_t>(n); },
        std::chrono::seconds(3));
    const bool newest = NewestText(b) == "burst " + std::to_string(n - 1);
    std::printf("{\"name\":\"peer_text_burst_1000\",\"committed_ms\":%.1f,\"received\":%zu,\"newest_arrived\":%s,"
                "\"until_last_ms\":%.1f}\n",
                commit_ms, last, newest ? "true" : "false", done_ms);
  }

  // A copy on A's X server until B's X server pastes it, beside xclip's
  // own copy and paste on a third server.
  if (want("clipboard")) {
    if (!x11) {
      std::printf("{\"name\":\"peer_clipboard_copy_to_paste\",\"skipped\":\"Xvfb or xclip is missing\"}\n");
    } else {
      const std::string ax = ":" + std::to_string(da), bx = ":" + std::to_string(db), cx = ":" + std::to_string(dc);
      std::vector<double> ms, floor;
      int lost = 0;
      pid_t owner = -1;
      for (int i = 0; i < std::min(runs, 40); ++i) {
        const std::string text = "clip " + std::to_string(i), file = scratch + "/clip.txt";
        std::ofstream(file) << text;
        // The floor: set and read back on a server no service watches.
        const auto f0 = Clock::now();
        const pid_t self = Xclip(cx, {"-i", file});
        WaitFor([&] { return Pasted(cx, scratch + "/self.out") == text; }, std::chrono::seconds(5),
                std::chrono::milliseconds(2));
        floor.push_back(MsSince(f0));
        ::kill(self, SIGTERM);
        ::waitpid(self, nullptr, 0);
        const auto t0 = Clock::now();
        if (owner > 0) {
          ::kill(owner, SIGTERM);
          ::waitpid(owner, nullptr, 0);
        }
        std::ofstream(file) << text << " for b";
        owner = Xclip(ax, {"-i", file});
        if (!WaitFor([&] { return Pasted(bx, scratch + "/b.out") == text + " for b"; }, std::chrono::seconds(10),
                     std::chrono::milliseconds(2))) {
          if (lost++ == 0) {
            std::fprintf(stderr, "not pasted on B: A's newest %s, B's newest %s\n", NewestText(a).c_str(),
                         NewestText(b).c_str());
          }
          continue;
        }
        ms.push_back(MsSince(t0));
      }
      if (owner > 0) {
        ::kill(owner, SIGTERM);
        ::waitpid(owner, nullptr, 0);
      }
      const double m = Median(ms), f = Median(floor);
      std::printf("{\"name\":\"peer_clipboard_copy_to_paste\",\"runs\":%zu,\"median_ms\":%.1f,"
                  "\"floor_xclip_ms\":%.1f,\"ratio\":%.1f,\"target_median_ms\":600,\"lost\":%d}\n",
                  ms.size(), m, f, f > 0 ? m / f : 0, lost);

      // A burst of automatic sends: 1,000 copies on A's clipboard back to
      // back, each taking the clipboard from the last. A's watcher may fold
      // copies together and the peer's queue replaces a waiting automatic
      // job, so B need not hold every one, but the newest must arrive and
      // none may arrive twice.
      const size_t before = HistoryCount(b);
      const int n = 1000;
      const auto t0 = Clock::now();
      for (int i = 0; i < n; ++i) {
        const std::string file = scratch + "/auto.txt";
        std::ofstream(file) << "auto " << i;
        // xclip forks a child that holds the clipboard until the next copy
        // takes it; the parent returns once the copy is made.
        ::waitpid(Xclip(ax, {"-i", file}), nullptr, 0);
      }
      const double copied_ms = MsSince(t0);
      // Until the newest is in and nothing more came for 1 s, or nothing
      // came for 5 s.
      const std::string newest = "auto " + std::to_string(n - 1);
      const auto [last, done_ms] = UntilSettled(
          b, before, t0,
          [&](size_t held, Clock::duration quiet) {
            return held > 0 && quiet > std::chrono::seconds(1) && NewestText(b) == newest;
          },
          std::chrono::seconds(5));
      std::vector<std::string> texts = NewestTexts(b, last);
      const bool arrived = !texts.empty() && texts.front() == newest;
      std::sort(texts.begin(), texts.end());
      const auto twice = static_cast<long>(texts.size()) -
                         std::distance(texts.begin(), std::unique(texts.begin(), texts.end()));
      std::printf("{\"name\":\"peer_clipboard_burst_1000\",\"copied_ms\":%.1f,\"received\":%zu,"
                  "\"newest_arrived\":%s,\"delivered_twice\":%ld,\"until_last_ms\":%.1f}\n",
                  copied_ms, last, arrived ? "true" : "false", twice, done_ms);
    }
  }

  // One 100 MiB file.
  if (want("file")) {
    // The largest file a session carries between devices (the
    // cross-network file limit tops out at 100 MiB; larger files go
    // device to device over the LAN).
    const size_t size = size_t{100} << 20;
    const std::string file = scratch + "/big.bin";
    WriteBig(file, size);
    RssPeak rss(b);
    const auto t0 = Clock::now();
    json sub = a.Do("POST", "/v1/submissions", json{{"request_id", "big"}, {"snapshot", {{"Files", json::array({{{"Path", file}}})}}}}.dump());
    const std::string op = sub.value("operation_id", "");
    if (op.empty()) std::fprintf(stderr, "the file was not sent: %s\n", sub.dump().c_str());
    std::string state;
    if (!op.empty()) WaitFor([&] { return !(state = TargetState(a, op)).empty(); }, std::chrono::seconds(300),
            std::chrono::milliseconds(5));
    const double ms = MsSince(t0);
    if (state.empty()) std::fprintf(stderr, "file send unfinished: %s\n", a.Do("GET", "/v1/operations/" + op).dump().c_str());
    const double growth = rss.GrowthMiB();
    const double floor = TcpFloor(size);
    const double mbs = size / 1e6 / (ms / 1000), floor_mbs = size / 1e6 / (floor / 1000);
    std::printf("{\"name\":\"peer_file_100mib\",\"state\":\"%s\",\"ms\":%.0f,\"mb_per_s\":%.1f,\"floor_tcp_mb_per_s\":%.1f,"
                "\"ratio\":%.2f,\"target_mb_per_s\":200,\"receiver_rss_growth_mib\":%.1f,\"target_rss_growth_mib\":64}\n",
                state.c_str(), ms, mbs, floor_mbs, floor_mbs / mbs, growth);
    std::filesystem::remove(file);
    std::filesystem::remove_all(b.home + "-home/Downloads/Kivo");
  }

  // Files too large to cross networks, LAN direct to B.
  if (want("lan") && !lan) std::printf("{\"name\":\"peer_lan_direct_file\",\"skipped\":\"no network namespace\"}\n");
  if (lan) {
    const std::string kivo_dir = b.home + "-home/Downloads/Kivo";
    for (const size_t size : {size_t{1} << 30, size_t{2} << 30}) {
      const std::string file = scratch + "/lan.bin";
      WriteBig(file, size);
      std::vector<double> ms, floor;
      double rss_growth = 0;
      std::string state;
      for (int i = 0; i < std::min(runs, 3); ++i) {
        std::filesystem::create_directories(kivo_dir);
        floor.push_back(CopyFloor(file, kivo_dir + "/floor.bin"));
        RssPeak rss(b);
        const size_t held = HistoryCount(b);
        const auto t0 = Clock::now();
        json sub = a.Do("POST", "/v1/submissions",
                        json{{"request_id", "lan-" + std::to_string(size >> 20) + "-" + std::to_string(i)},
                             {"device_ids", {idb}},
                             {"snapshot", {{"Files", json::array({{{"Path", file}}})}}}}
                            .dump());
        const std::string op = sub.value("operation_id", "");
        if (op.empty()) std::fprintf(stderr, "the LAN file was not sent: %s\n", sub.dump().c_str());
        state.clear();
        if (!op.empty()) {
          WaitFor([&] { return !(state = TargetState(a, op)).empty() && HistoryCount(b) > held; },
                  std::chrono::seconds(300), std::chrono::milliseconds(5));
        }
        const double took = MsSince(t0);
        const double growth = rss.GrowthMiB();
        if (state.starts_with("sent")) {
          ms.push_back(took);
          rss_growth = std::max(rss_growth, growth);
        } else {
          std::fprintf(stderr, "LAN send unfinished: %s\n", a.Do("GET", "/v1/operations/" + op).dump().c_str());
        }
        std::filesystem::remove_all(kivo_dir);
      }
      const double m = Median(ms), f = Median(floor);
      const double mbs = ms.empty() ? 0 : size / 1e6 / (m / 1000), floor_mbs = size / 1e6 / (f / 1000);
      std::printf("{\"name\":\"peer_lan_direct_file_%zumib\",\"runs\":%zu,\"state\":\"%s\",\"median_ms\":%.0f,"
                  "\"mb_per_s\":%.1f,\"floor_copy_mb_per_s\":%.1f,\"ratio\":%.2f,\"target_mb_per_s\":%d,"
                  "\"receiver_rss_growth_mib\":%.1f,\"target_rss_growth_mib\":64}\n",
                  size >> 20, ms.size(), state.c_str(), m, mbs, floor_mbs, floor_mbs > 0 ? mbs / floor_mbs : 0,
                  size > (size_t{1} << 30) ? 800 : 200, rss_growth);
      std::filesystem::remove(file);
    }
  }

  // B killed and started again.
  if (want("reconnect")) {
    std::vector<double> ms, up;
    for (int i = 0; i < 5; ++i) {
      b.Stop(SIGKILL);
      const auto t0 = Clock::now();
      b.Start(kivod);
      up.push_back(MsSince(t0));
      if (WaitFor([&] { return Connected(a, idb) && Connected(b, ida); }, std::chrono::seconds(60),
                  std::chrono::milliseconds(2))) {
        ms.push_back(MsSince(t0));
      }
    }
    // The floor: the restarted service's own start, until its socket answers.
    std::printf("{\"name\":\"peer_reconnect_after_restart\",\"runs\":%zu,\"median_ms\":%.0f,\"max_ms\":%.0f,"
                "\"floor_start_ms\":%.0f,\"target_ms\":2000}\n",
                ms.size(), Median(ms), ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()), Median(up));
  }
  a.Stop();
  b.Stop();
  for (pid_t x : {xa, xb, xc}) {
    if (x <= 0) continue;
    ::kill(x, SIGTERM);
    ::waitpid(x, nullptr, 0);
  }
  // PEER_BENCH_KEEP set: the profiles stay, for their logs.
  if (!std::getenv("PEER_BENCH_KEEP")) std::filesystem::remove_all(scratch);
  else std::fprintf(stderr, "profiles kept in %s\n", scratch.c_str());
  return 0;
}

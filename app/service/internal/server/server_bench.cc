// Local API benchmarks, one JSON object per line:
//   status: GET /v1/status over the Unix socket, 8 keep-alive clients;
//           requests per second and the median and 99th percentile latency.
//   events: one event fanned out to 64 /v1/events streams; median and p99
//           time from publish until the last stream has read it.
// The floor beside each: a bare request/response echo over the same kind of
// socket (no HTTP parsing, no routing), to show what the server adds.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/service/internal/server/desktop_port.h"
#include "app/service/internal/server/devices_port.h"
#include "app/service/internal/server/handler.h"
#include "app/service/internal/server/history_port.h"
#include "app/service/internal/server/service_port.h"
#include "app/service/internal/server/audit_port.h"
#include "app/service/internal/server/headless_port.h"
#include "app/service/internal/server/plugins_port.h"
#include "app/service/internal/server/http_server.h"
#include "app/service/internal/server/listen.h"

namespace kivo::server {
namespace {

using Clock = std::chrono::steady_clock;

// A node with a fixed status and a hub that fans events out to its streams.
class BenchNode : public ServicePort,
                  public HistoryPort,
                  public DevicesPort,
                  public HeadlessPort,
                  public DesktopPort,
                  public AuditPort,
                  public PluginsPort {
 public:
  // The one error behind every port method the benchmarks do not need; of the overrides, only
  // Status and Subscribe do real work.
  Error Unset() const { return Error::Coded("unavailable", "bench node"); }
  Result<std::vector<api::Action>> Actions(const Ctx&) override { return Fail(Unset()); }
  Result<api::PeerStatus> Approve(const Ctx&, const std::string&, const api::Approval&) override { return Fail(Unset()); }
  kivo::Status CancelCode(const Ctx&) override { return Fail(Unset()); }
  Result<std::vector<api::Candidate>> Candidates(const Ctx&) override { return Fail(Unset()); }
  Result<api::ClipboardView> Clipboard(const Ctx&) override { return Fail(Unset()); }
  Result<ShownCode> Code(const Ctx&) override { return Fail(Unset()); }
  kivo::Status DeleteHistory(const Ctx&, const std::string&, uint64_t) override { return Fail(Unset()); }
  Result<std::string> ExportTicket(const Ctx&) override { return Fail(Unset()); }
  Result<api::HistoryItem> GetHistory(const Ctx&, const std::string&) override { return Fail(Unset()); }
  Result<HistoryContent> OpenHistoryContent(const Ctx&, const std::string&, int) override { return Fail(Unset()); }
  Result<api::FolderListing> HistoryFolder(const Ctx&, const std::string&) override { return Fail(Unset()); }
  kivo::Status IgnoreCandidate(const Ctx&, const std::string&, bool) override { return Fail(Unset()); }
  Result<api::PairResult> Join(const Ctx&, const std::string&) override { return Fail(Unset()); }
  Result<api::HistoryPage> ListHistory(const Ctx&, const api::HistoryQuery&) override { return Fail(Unset()); }
  Result<api::Code> NewCode(const Ctx&) override { return Fail(Unset()); }
  Result<api::PairResult> Pair(const Ctx&, const std::string&) override { return Fail(Unset()); }
  Result<api::PairResult> PairCandidate(const Ctx&, const std::string&, const std::string&) override { return Fail(Unset()); }
  Result<std::vector<api::PendingPeer>> Pending(const Ctx&) override { return Fail(Unset()); }
  kivo::Status Reject(const Ctx&, const std::string&) override { return Fail(Unset()); }
  kivo::Status RemoveChannel(const Ctx&, const std::string&, int64_t) override { return Fail(Unset()); }
  Result<api::HistoryItem> RunAction(const Ctx&, const std::string&, const std::string&) override { return Fail(Unset()); }
  kivo::Status SetClipboard(const Ctx&, const api::SetClipboardRequest&) override { return Fail(Unset()); }
  // Builds the same reply on each call and takes no lock, so the eight clients do not wait for
  // each other in here. Peers 0 and 2 are connected, peer 1 is not.
  Result<api::DeviceStatus> Status(const Ctx&) override {
    api::DeviceStatus s;
    s.id = "0123456789abcdef0123456789abcdef";
    s.name = "workstation";
    for (int i = 0; i < 3; ++i) {
      api::PeerStatus p;
      p.id = "peer-" + std::to_string(i);
      p.name = "Laptop " + std::to_string(i);
      p.connected = i % 2 == 0;
      p.last_seen = 1700000000;
      s.peers.push_back(p);
    }
    return s;
  }
  // The queue is shared between subs_ and the subscriber, so either may drop it first. The second
  // member of the result is the unsubscribe step: it finds the queue by pointer and captures this,
  // so the node must outlive its subscriptions.
  EventSubscription Subscribe() override {
    auto q = std::make_shared<runtime::BoundedQueue<api::Event>>(32);
    std::lock_guard<std::mutex> l(mu_);
    subs_.push_back(q);
    return {q, [this, q] {
              std::lock_guard<std::mutex> l(mu_);
              subs_.erase(std::remove(subs_.begin(), subs_.end(), q), subs_.end());
            }};
  }
  // The result of TryPush is dropped, so an event that a queue refuses is not sent again.
  // EventBench emits the next event only after all streams have read the last, which keeps the
  // queues far from their bound of 32.
  void Emit(const api::Event& e) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& q : subs_) (void)q->TryPush(e);
  }
  size_t Subscribers() {
    std::lock_guard<std::mutex> l(mu_);
    return subs_.size();
  }
  kivo::Status Unpair(const Ctx&, const std::string&) override { return Fail(Unset()); }
  Result<api::PeerStatus> UpdateChannel(const Ctx&, const std::string&, const api::ChannelUpdate&) override { return Fail(Unset()); }
  Result<api::HistoryItem> UpdateHistory(const Ctx&, const std::string&, const api::HistoryUpdate&) override { return Fail(Unset()); }
  kivo::Status UseHistory(const Ctx&, const std::string&) override { return Fail(Unset()); }

 private:
  // Guards subs_, which server threads change while the benchmark thread emits or counts.
  std::mutex mu_;
  std::vector<std::shared_ptr<runtime::BoundedQueue<api::Event>>> subs_;
};

// Connects or aborts, so callers need no check. The path must fit sun_path with room for the zero
// byte that a{} supplies; the one main builds has 32 bytes.
int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// Reads one reply with a Content-Length body into `buf`; false on error.
bool ReadReply(int fd, std::string& buf) {
  buf.clear();
  char tmp[8192];
  // npos means the end of the header has not been seen yet; afterwards this is the full size of
  // the reply in bytes.
  size_t need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The match is exact in case and spacing, and a reply without this header counts as an
        // error.
        size_t cl = buf.find("Content-Length: ");
        if (cl == std::string::npos) return false;
        // 4 is the blank line's "\r\n\r\n" and 16 the length of "Content-Length: ". With the
        // header ending at 100 and a length of 250, need is 354.
        need = end + 4 + std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
      }
    }
    // Tested before the next recv, since a reply that is already complete would leave recv waiting
    // for bytes that do not come. Anything past need would be lost at the next clear, so a client
    // must not send a second request before it has read the first reply.
    if (need != std::string::npos && buf.size() >= need) return true;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// Sorts v in place, so the caller's order is lost. The index is rounded down: 300 values at p =
// 0.5 give v[150]. The min keeps p = 1 inside the vector, and an empty one gives 0.
double Pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

struct LoadResult {
  double rps, p50_us, p99_us;
};

// `clients` keep-alive clients each send `request` and read replies for `d`.
template <class Exchange>
LoadResult Load(int clients, std::chrono::milliseconds d, Exchange exchange) {
  // One vector per client, all created before the threads start, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<double>> lat(clients);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      // exchange is a factory: it runs once in each thread to set up a connection, and the
      // callable it returns does one round trip. Setup is thus outside the latencies, though
      // inside the total time.
      auto ex = exchange();
      // stop is looked at only between round trips, so one already under way is finished and
      // counted.
      while (!stop) {
        auto t0 = Clock::now();
        // A failed round trip ends this client alone and is not recorded; the others go on.
        if (!ex()) break;
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(d);
  stop = true;
  for (auto& t : ts) t.join();
  // Taken after the joins, so the time also covers the round trips that ended after stop was set.
  // 24000 replies in 3.0 s make 8000 per second.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  // Percentiles are taken over the latencies of all clients together, not averaged per client. The
  // joins above make the vectors ready to read.
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  double n = static_cast<double>(all.size());
  return {n / secs, Pct(all, 0.5), Pct(all, 0.99)};
}

void StatusBench(const std::string& sock) {
  // HTTP/1.1 without a Connection header keeps the connection open, so each client can reuse its
  // socket for every request.
  const std::string req = "GET /v1/status HTTP/1.1\r\nHost: kivo\r\n\r\n";
  auto http = Load(8, std::chrono::milliseconds(3000), [&] {
    int fd = Dial(sock);
    // One buffer per client, reused for all its replies; the shared pointer keeps it alive inside
    // the returned callable.
    auto buf = std::make_shared<std::string>();
    return [fd, buf, &req] {
      return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0 && ReadReply(fd, *buf);
    };
  });
  // The floor: a socket pair echoing the same bytes, one thread per client.
  auto floor = Load(8, std::chrono::milliseconds(1000), [&] {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // The thread is detached and can outlive this factory call, so it takes the descriptor and the
    // size by value.
    std::thread([fd = sv[1], n = req.size()] {
      char b[256];
      // MSG_WAITALL makes one recv take one whole request. It is 39 bytes long, well within the
      // 256 of b.
      while (::recv(fd, b, n, MSG_WAITALL) > 0) {
        if (::send(fd, b, n, MSG_NOSIGNAL) <= 0) break;
      }
      ::close(fd);
    }).detach();
    return [fd = sv[0], &req] {
      char b[256];
      return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0 &&
             ::recv(fd, b, req.size(), MSG_WAITALL) > 0;
    };
  });
  // The ratio divides throughputs, so lower means more cost added by the server: 50000 requests
  // against 200000 echoes per second print 0.250.
  std::printf(
      "{\"bench\":\"local_status\",\"clients\":8,\"requests_per_s\":%.0f,\"p50_us\":%.1f,"
      "\"p99_us\":%.1f,\"floor_echo_per_s\":%.0f,\"floor_p50_us\":%.1f,\"ratio_to_floor\":%.3f}\n",
      http.rps, http.p50_us, http.p99_us, floor.rps, floor.p50_us, http.rps / floor.rps);
}

// The floor of a fan-out: one thread writes a small frame to 64 socket
// pairs, whose 64 reader threads wake up; time to the last reader.
double FanoutFloor(int streams, int rounds) {
  std::vector<int> w(streams), r(streams);
  for (int i = 0; i < streams; ++i) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    w[i] = sv[0];
    r[i] = sv[1];
  }
  // Sized in full up front: each reader writes only its own row, and no vector grows while threads
  // run.
  std::vector<std::vector<Clock::time_point>> seen(streams, std::vector<Clock::time_point>(rounds));
  std::atomic<int> got{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; ++i) {
    readers.emplace_back([&, i] {
      char b[64];
      for (int k = 0; k < rounds; ++k) {
        // Frames have a fixed 48 bytes, so with MSG_WAITALL one recv is exactly one round.
        if (::recv(r[i], b, 48, MSG_WAITALL) <= 0) return;
        // The time must be stored before got is raised, because the writer reads seen as soon as
        // the count is reached.
        seen[i][k] = Clock::now();
        ++got;
      }
    });
  }
  std::vector<double> lat;
  // The text has 43 characters; the rest of the array is zero and is sent along as padding.
  char frame[48] = "data: {\"kind\":\"history\",\"time\":1700000000}\n";
  for (int k = 0; k < rounds; ++k) {
    auto t0 = Clock::now();
    // The wait after this loop ends when got reaches the total for all rounds so far, with 64
    // streams 64 after the first and 128 after the second. Rounds therefore never overlap.
    for (int i = 0; i < streams; ++i) ::send(w[i], frame, 48, MSG_NOSIGNAL);
    while (got < (k + 1) * streams) std::this_thread::yield();
    // The latency of a round is that of its slowest reader, so the latest time over all streams
    // counts.
    Clock::time_point last = t0;
    for (int i = 0; i < streams; ++i) last = std::max(last, seen[i][k]);
    lat.push_back(std::chrono::duration<double, std::micro>(last - t0).count());
  }
  // Each reader returns after its last frame, so the joins come first and the sockets are closed
  // only when no thread uses them.
  for (auto& t : readers) t.join();
  for (int i = 0; i < streams; ++i) {
    ::close(w[i]);
    ::close(r[i]);
  }
  return Pct(lat, 0.5);
}

void EventBench(const std::string& sock, BenchNode& node) {
  constexpr int kStreams = 64;
  std::vector<int> fds;
  for (int i = 0; i < kStreams; ++i) {
    int fd = Dial(sock);
    const std::string req = "GET /v1/events HTTP/1.1\r\nHost: kivo\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char b[4096];
    // The marker may arrive in pieces or behind the header, so the bytes are gathered until it is
    // found. The next stream is opened only after this one has joined.
    while (got.find(": ok") == std::string::npos) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) std::abort();
      got.append(b, static_cast<size_t>(n));
    }
    fds.push_back(fd);
  }
  // Every stream has joined once it sent ": ok"; the streams share one
  // subscription to the node.
  while (node.Subscribers() < 1) std::this_thread::yield();
  // One reader per stream, each recording when it saw round r's event.
  constexpr int kRounds = 300;
  std::vector<std::vector<Clock::time_point>> seen(kStreams, std::vector<Clock::time_point>(kRounds));
  std::atomic<int> got_round{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.emplace_back([&, i] {
      std::string buf;
      char b[4096];
      // The loop has no step of its own, because one read may hold no complete event or several; r
      // advances per event found.
      for (int r = 0; r < kRounds;) {
        ssize_t n = ::recv(fds[i], b, sizeof b, 0);
        if (n <= 0) return;
        // Taken right after recv and before the parsing, so the search is not part of the latency.
        // Events found in the same read share this time.
        auto now = Clock::now();
        buf.append(b, static_cast<size_t>(n));
        size_t pos;
        // Each event is recognised by its "time" key, six characters with the quotes. Only the
        // text up to and including the key is erased, so a key split over two reads is still found
        // once the rest arrives.
        while ((pos = buf.find("\"time\"")) != std::string::npos) {
          buf.erase(0, pos + 6);
          seen[i][r++] = now;
          // Counts events over all streams, not rounds, and comes after the time is stored for the
          // same reason as in FanoutFloor.
          ++got_round;
        }
      }
    });
  }
  std::vector<double> lat;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    // Sent only after all streams have seen the previous round, so each round times a single event
    // on idle streams. The clock starts before Emit and so includes the push into the queue.
    node.Emit(api::Event{"history", "", std::to_string(round), 1700000000});
    while (got_round < (round + 1) * kStreams) std::this_thread::yield();
    Clock::time_point last = t0;
    for (int i = 0; i < kStreams; ++i) last = std::max(last, seen[i][round]);
    lat.push_back(std::chrono::duration<double, std::micro>(last - t0).count());
  }
  for (auto& t : readers) t.join();
  for (int fd : fds) ::close(fd);
  double p50 = Pct(lat, 0.5), p99 = Pct(lat, 0.99);
  // Runs after the event streams are closed, with the same number of streams and rounds, so the
  // two medians can be compared.
  double floor = FanoutFloor(kStreams, kRounds);
  // Here the ratio divides latencies, so higher means more cost added, the reverse of the status
  // line: 300 us against 100 us prints 3.00.
  std::printf("{\"bench\":\"local_event_fanout\",\"streams\":64,\"rounds\":300,\"p50_us\":%.1f,"
              "\"p99_us\":%.1f,\"floor_p50_us\":%.1f,\"ratio_to_floor\":%.2f}\n",
              p50, p99, floor, p50 / floor);
}

}  // namespace
}  // namespace kivo::server

int main() {
  using namespace kivo::server;
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kivo-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string sock = dir + "/kivo.sock";
  // Declared before the server so that it is destroyed after it; the handler and the unsubscribe
  // closures refer to the node.
  BenchNode node;
  auto fd = Listen(sock);
  if (!fd) return 1;
  HttpServerOptions so;
  // The benchmark's clients live in this same process and so pass the check on the peer's user.
  so.require_same_uid = true;
  HttpServer srv(*fd, NewLocalHandler(PortsOf(node), nullptr), so);
  srv.Start();
  StatusBench(sock);
  EventBench(sock, node);
  // The server is closed before the directory that holds its socket is removed.
  srv.Close();
  std::filesystem::remove_all(dir);
}

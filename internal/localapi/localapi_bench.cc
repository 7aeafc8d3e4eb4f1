// The local API client against the test server on a Unix socket:
//  - a small JSON round trip with keep-alive (GET /v1/service), per-call
//    latency median and p99, beside the floor of the same request bytes
//    written and the reply read on a bare socket to the same server;
//  - a 64 MiB content stream copied to a file (CopyHistoryContent), beside
//    the floor of writing the same bytes from memory to the same file, with
//    the growth of the process's peak memory across the streamed runs.
// Prints one JSON object per line.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/localapi/client.h"
#include "internal/localapi/testserver/test_server.h"

using namespace kivo::api;
using namespace kivo::api::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kStream = 64 << 20;

// Takes the sorted sample at index p * n, capped at the last one: for 20000 samples p = 0.99 takes
// index 19800, and for 9 samples p = 0.5 takes index 4, the middle. The vector comes by value, so
// sorting leaves the caller's order alone. Needs at least one sample.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// The peak resident size so far, in kilobytes on Linux. It never falls, so the difference of two
// readings shows only growth past the earlier peak.
long MaxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

class FileSink : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  kivo::Status Write(std::string_view b) override {
    // write may take only part of the bytes, so the loop drops what was written and goes on until
    // the view is empty.
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n <= 0) return kivo::Fail(kivo::Error::New("write failed"));
      b.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

void RoundTrip() {
  const std::string body = R"({"id":"inst-1","pid":4242,"directory":"/home/u/.kivo","mode":"user","started_at_ms":1700000000000,"leases":1,"retiring":false})";
  TestServer server([&](const RecordedRequest&) { return JsonReply(200, body); });
  Client client(server.path());
  auto ctx = kivo::runtime::Context::Background();
  // Warm-up calls outside the samples, so first-call costs stay out of the median and p99.
  for (int i = 0; i < 2000; ++i) (void)client.Service(ctx);
  std::vector<double> us;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = client.Service(ctx);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) {
      std::fprintf(stderr, "round trip failed: %s\n", r.error().Text().c_str());
      return;
    }
  }

  // Floor: the same request bytes on a bare keep-alive socket.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, server.path().c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  const std::string req = "GET /v1/service HTTP/1.1\r\nHost: kivo\r\n\r\n";
  std::vector<double> floor;
  char buf[4096];
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) break;
    std::string reply;
    // The reply is complete once the blank line after the headers has arrived and body.size()
    // bytes follow it. The body is known here, so Content-Length needs no parsing; a reply may
    // take several reads.
    while (reply.find("\r\n\r\n") == std::string::npos ||
           reply.size() < reply.find("\r\n\r\n") + 4 + body.size()) {
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k <= 0) break;
      reply.append(buf, static_cast<size_t>(k));
    }
    floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  double med = Percentile(us, 0.5), fmed = Percentile(floor, 0.5);
  // One is taken off the connection count for the bare socket above. The ratio is floor over
  // client, so 1.0 means no overhead, and a 20 us floor against a 25 us median prints 0.800.
  std::printf("{\"name\":\"json_round_trip\",\"calls\":%d,\"median_us\":%.1f,\"p99_us\":%.1f,"
              "\"client_connections\":%d,\"floor_median_us\":%.1f,\"ratio_to_floor\":%.3f}\n",
              n, med, Percentile(us, 0.99), server.Connections() - 1, fmed, fmed / med);
}

void Stream() {
  auto data = std::make_shared<const std::string>(kStream, 'k');
  TestServer server([&](const RecordedRequest&) {
    Reply r{"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(kStream) + "\r\n\r\n"};
    r.tail = data;
    return r;
  });
  Client client(server.path());
  auto ctx = kivo::runtime::Context::Background();
  std::string path = server.dir() + "/out.bin";
  // Times one copy into a freshly truncated file, through the client or, for the floor, straight
  // from memory by the same sink. Opening and closing the file fall outside the timed part.
  auto once = [&](bool floor) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FileSink sink(fd);
    auto t0 = Clock::now();
    if (floor) {
      (void)sink.Write(*data);
    } else {
      auto n = client.CopyHistoryContent(ctx, "h", 0, sink);
      if (!n || *n != static_cast<int64_t>(kStream)) std::fprintf(stderr, "stream failed\n");
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    return s;
  };
  // One run of each kind comes before the first peak reading, so what these runs add to the peak
  // is already in rss0 and not in the growth.
  once(false);
  once(true);
  long rss0 = MaxRssKb();
  std::vector<double> t, f;
  // Alternating the two kinds spreads any drift of the machine over both medians.
  for (int i = 0; i < 9; ++i) {
    t.push_back(once(false));
    f.push_back(once(true));
  }
  // Read before the discarding runs below, so the growth covers the file runs only.
  long rss1 = MaxRssKb();
  {
    class Discard : public ByteSink {
     public:
      kivo::Status Write(std::string_view) override { return {}; }
    } discard;
    std::vector<double> d;
    for (int i = 0; i < 9; ++i) {
      auto t0 = Clock::now();
      (void)client.CopyHistoryContent(ctx, "h", 0, discard);
      d.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    // Speeds count 10^9 bytes as one GB: 67,108,864 bytes in 0.05 s print as 1.34.
    std::printf("{\"name\":\"content_stream_discarded\",\"bytes\":%zu,\"gb_per_second\":%.2f}\n", kStream,
                kStream / Percentile(d, 0.5) / 1e9);
  }
  double med = Percentile(t, 0.5), fmed = Percentile(f, 0.5);
  std::printf("{\"name\":\"content_stream_to_file\",\"bytes\":%zu,\"median_ms\":%.2f,"
              "\"gb_per_second\":%.2f,\"floor_gb_per_second\":%.2f,\"ratio_to_floor\":%.3f,"
              "\"peak_rss_growth_kb\":%ld}\n",
              kStream, med * 1000, kStream / med / 1e9, kStream / fmed / 1e9, fmed / med,
              rss1 - rss0);
}

}  // namespace

int main() {
  RoundTrip();
  Stream();
  return 0;
}

// External API benchmark, one JSON object per line: authenticated
// GET /ext/v1/clipboard of a text clipboard (Accept: text/plain) over
// loopback TCP with 4 keep-alive clients (the API's read limit), through the real runtime (the
// token file is re-read and compared on every request). Beside it, the
// health route (gate and token only, no clipboard read) and a bare TCP
// echo of the same request bytes as the floor. Then one multipart upload
// of 64 MiB (the write limit) with a single file part, sent in 1 MiB
// pieces: the peak growth of the process's anonymous memory while it is
// staged to disk and handed to the backend.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/service/internal/extapi/runtime.h"
#include "app/service/internal/exttoken/token_file.h"

namespace kivo::extapi {
namespace {

using Clock = std::chrono::steady_clock;

class BenchBackend : public Backend {
 public:
  bool ExternalSystemAvailable() override { return true; }
  Result<clip::Snapshot> ExternalSystemSnapshot(const Ctx&) override {
    clip::Snapshot s;
    s.copy_id = "copy-1";
    clip::Part p;
    p.format = "text/plain";
    std::string text = "The quick brown fox jumps over the lazy dog.";
    p.data.assign(text.begin(), text.end());
    s.parts.push_back(p);
    return s;
  }
  // Checks that the staged file holds the whole upload.
  Result<WriteResult> ExternalWrite(const Ctx&, const ContentInput& c, const std::string&, bool,
                                    const std::string&) override {
    if (c.files.size() != 1) return Fail(Error::Coded("invalid_argument", "bench"));
    std::error_code ec;
    staged_bytes = std::filesystem::file_size(c.files[0].path, ec);
    return WriteResult{"local_only", 0};
  }
  uintmax_t staged_bytes = 0;
  Result<std::vector<engine::ReceivedContent>> Received(const Ctx&) override {
    return std::vector<engine::ReceivedContent>{};
  }
  Result<server::HistoryContent> ReceivedContent(const Ctx&, const std::string&, int) override {
    return Fail(Error::Coded("not_found", "bench"));
  }
};

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool ReadReply(int fd, std::string& buf) {
  buf.clear();
  char tmp[8192];
  size_t need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (buf.compare(0, 12, "HTTP/1.1 200") != 0) return false;
        size_t cl = buf.find("Content-Length: ");
        if (cl == std::string::npos) return false;
        need = end + 4 + std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
      }
    }
    if (need != std::string::npos && buf.size() >= need) return true;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

struct LoadResult {
  double rps, p50_us;
  bool ok;
};

LoadResult Load(int port, const std::string& req, int clients) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<bool> stop{false}, failed{false};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      int fd = Dial(port);
      std::string buf;
      while (!stop) {
        auto t0 = Clock::now();
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) <= 0 || !ReadReply(fd, buf)) {
          failed = true;
          break;
        }
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  return {all.size() / secs, all.empty() ? 0 : all[all.size() / 2], !failed};
}

// Bare loopback TCP echo of `n` bytes per exchange: the floor.
LoadResult Floor(size_t n) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 16);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  std::thread acceptor([lfd, n] {
    for (int i = 0; i < 4; ++i) {
      int c = ::accept(lfd, nullptr, nullptr);
      std::thread([c, n] {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string b(n, 0);
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        while (::recv(c, b.data(), n, MSG_WAITALL) > 0) {
          if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) <= 0) break;
        }
        ::close(c);
      }).detach();
    }
  });
  std::string req(n, 'x');
  LoadResult r = Load(port, req, 4);
  acceptor.join();
  ::close(lfd);
  return r;
}

size_t RssAnonKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "RssAnon:", 8) == 0) kib = std::strtoul(line + 8, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

struct UploadResult {
  int status = 0;
  size_t peak_growth_kib = 0;
  double seconds = 0;
};

UploadResult UploadOnce(int port, const std::string& head, size_t total) {
  const std::string open = "--B0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string close = "\r\n--B0undary--\r\n";
  const size_t fill = total - open.size() - close.size();
  const std::string chunk(1 << 20, 'u');
  UploadResult out;
  std::atomic<bool> done{false};
  size_t base = RssAnonKiB(), peak = base;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, RssAnonKiB());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  auto t0 = Clock::now();
  int fd = Dial(port);
  std::string req = "PUT /ext/v1/clipboard?mode=sync HTTP/1.1\r\n" + head +
                    "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: " +
                    std::to_string(total) + "\r\n\r\n" + open;
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0;
  for (size_t left = fill; ok && left > 0;) {
    size_t n = std::min(left, chunk.size());
    size_t sent = 0;
    while (ok && sent < n) {
      ssize_t k = ::send(fd, chunk.data() + sent, n - sent, MSG_NOSIGNAL);
      ok = k > 0;
      if (ok) sent += static_cast<size_t>(k);
    }
    left -= n;
  }
  ok = ok && ::send(fd, close.data(), close.size(), MSG_NOSIGNAL) > 0;
  std::string reply;
  char b[4096];
  ssize_t n;
  while (ok && reply.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, b, sizeof b, 0)) > 0) {
    reply.append(b, static_cast<size_t>(n));
  }
  ::close(fd);
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  if (reply.starts_with("HTTP/1.1 ")) out.status = std::atoi(reply.c_str() + 9);
  out.peak_growth_kib = peak - base;
  return out;
}

}  // namespace
}  // namespace kivo::extapi

int main() {
  using namespace kivo::extapi;
  char tmpl[] = "/tmp/kivo-extbench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  BenchBackend backend;
  kivo::localconfig::ExternalAPI section;
  section.enabled = true;
  section.listen = "127.0.0.1:0";
  section.allow_read = true;
  section.allow_write = true;
  auto rt = ExternalRuntime::Start(section, dir, backend, {});
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().Text().c_str());
    return 1;
  }
  auto token = kivo::exttoken::Read(dir);
  int port = (*rt)->port();
  std::string head = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + *token +
                     "\r\n";
  std::string read = "GET /ext/v1/clipboard HTTP/1.1\r\n" + head + "Accept: text/plain\r\n\r\n";
  std::string health = "GET /ext/v1/health HTTP/1.1\r\n" + head + "\r\n";
  // Four clients: the API serves at most four clipboard reads at once and
  // refuses a fifth with 429.
  LoadResult r = Load(port, read, 4);
  LoadResult h = Load(port, health, 8);
  LoadResult f = Floor(read.size());
  std::printf(
      "{\"bench\":\"ext_get_text\",\"clients\":4,\"ok\":%s,\"requests_per_s\":%.0f,\"p50_us\":%.1f,"
      "\"health_per_s\":%.0f,\"health_p50_us\":%.1f,\"floor_tcp_echo_per_s\":%.0f,"
      "\"ratio_to_floor\":%.3f}\n",
      r.ok && h.ok ? "true" : "false", r.rps, r.p50_us, h.rps, h.p50_us, f.rps, r.rps / f.rps);
  constexpr size_t kUpload = 64u << 20;
  UploadResult u = UploadOnce(port, head, kUpload);
  std::printf(
      "{\"bench\":\"ext_upload_64mib\",\"status\":%d,\"staged_bytes\":%ju,\"seconds\":%.2f,"
      "\"peak_anon_growth_kib\":%zu}\n",
      u.status, backend.staged_bytes, u.seconds, u.peak_growth_kib);
  (*rt)->Stop();
  std::filesystem::remove_all(dir);
}

// Test fixtures: a release server of our own on loopback HTTP, update
// archives (gzip-compressed tar) built in memory, and Ed25519 keys made for
// each test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"

namespace kivo::desktopupdate::testing {

// One request as the server parsed it. Header names keep the case the client sent, which is why
// the lookups below ignore case.
struct SeenRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  // Gives the first matching value. An absent header and one with an empty value both come back as
  // "", so use Has to tell them apart. The string_view is copied because strcasecmp needs a
  // terminating NUL.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return "";
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
};

// What a handler wants sent, including deliberately broken transfers. With a 1000-byte body and
// cut_after = 400, the client is promised 1000 bytes in Content-Length but receives 400, which
// looks like a lost connection.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Send only this many bytes of the body, then close the connection.
  std::optional<size_t> cut_after;
  // Leave Content-Length out (the body then ends with the connection).
  bool no_length = false;
  // After the bytes of cut_after, hold the connection open without sending
  // more until the client goes away (or the server stops).
  bool stall = false;
};

// Answers every request with the handler's reply, one thread per
// connection, one request per connection.
class ReleaseServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  // Port 0 lets the kernel pick a free port, so servers in parallel tests don't collide;
  // getsockname then reads back the port for origin_. The thread starts last, once the socket is
  // listening and the origin is known.
  explicit ReleaseServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    origin_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: joining the accepting thread first means workers_ can no longer grow while
  // it is walked, and stop_ also releases workers held in a stalled reply. The listening socket is
  // closed once no thread uses it.
  ~ReleaseServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  const std::string& Origin() const { return origin_; }
  // Returns a copy taken under the lock, so a test can inspect it while workers go on recording.
  std::vector<SeenRequest> Requests() {
    std::lock_guard l(mu_);
    return seen_;
  }
  // Takes effect for requests recorded afterwards; one already being answered keeps the handler it
  // copied.
  void SetHandler(Handler h) {
    std::lock_guard l(mu_);
    handler_ = std::move(h);
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout makes the loop look at stop_ regularly; a blocking accept would leave
      // the destructor waiting in join.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      workers_.emplace_back([this, c] {
        Serve(c);
        ::close(c);
      });
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[4096];
    // Reads until the blank line that ends the headers, since a request may arrive in several
    // pieces. Any request body is ignored.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    SeenRequest r;
    std::string head = in.substr(0, in.find("\r\n\r\n"));
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    r.method = line.substr(0, line.find(' '));
    // The target lies between the first and last space: "GET /a.tar.gz HTTP/1.1" gives
    // "/a.tar.gz".
    r.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The last header has no CRLF left, because head was cut before the blank line, so its end
      // is the end of head.
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        size_t v = h.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
      }
      pos = e + 2;
    }
    Handler h;
    {
      // The request is recorded before the handler runs, so a handler that counts Requests() finds
      // its own request included. The handler is copied and called outside the lock; calling it
      // under mu_ would deadlock as soon as it used Requests or SetHandler.
      std::lock_guard l(mu_);
      seen_.push_back(r);
      h = handler_;
    }
    Reply rep = h(r);
    std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\nConnection: close\r\n";
    for (const auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
    // Announces the full body size even when cut_after shortens what is sent; that mismatch is how
    // the client learns of the cut.
    if (!rep.no_length) out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
    out += "\r\n";
    out += rep.body.substr(0, rep.cut_after.value_or(rep.body.size()));
    size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test process.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    // Polls in 10 ms steps so that both the client's departure and stop_ end the stall promptly.
    while (rep.stall && !stop_) {
      pollfd p{c, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 10) > 0) {
        char b;
        if (::recv(c, &b, 1, MSG_DONTWAIT) <= 0) return;  // the client went away
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::string origin_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched by the accepting thread only
  // Guards handler_ and seen_, which the workers and the test's thread share.
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

struct TarEntry {
  std::string name;
  std::string data;
  char type = '0';
};

// Builds an uncompressed ustar archive in memory. Each entry is a 512-byte header, followed for
// regular files (type '0') by the data padded to a full block.
inline std::string Tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {};
    std::memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // The size must be 0 for other types, since no data follows their header; a reader would
    // otherwise skip into the next entry.
    std::snprintf(h + 124, 12, "%011zo", e.type == '0' ? e.data.size() : size_t{0});
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = e.type;
    if (e.type == '2') std::memcpy(h + 157, "target", 6);
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The checksum is defined over the header with its own eight bytes as spaces, so they are
    // filled before summing and overwritten afterwards.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    if (e.type == '0') {
      out += e.data;
      // Pads to a multiple of 512: 700 bytes get 324 zeros, making 1024. The outer modulo keeps a
      // size of 512 or 0 from gaining a whole extra block.
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

inline std::string Gzip(const std::string& raw) {
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16, which asks zlib for a gzip wrapper
  // rather than a zlib one.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The single deflate call below has to finish the stream, so the buffer is sized for the worst
  // case and trimmed to total_out afterwards.
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The build goes in unquoted, as a JSON number, and nothing is escaped, so callers pass text that
// is already valid in its place.
inline std::string Identity(std::string_view version, std::string_view build, std::string_view target,
                            std::string_view product = "desktop") {
  return "{\"product\":\"" + std::string(product) + "\",\"version\":\"" + std::string(version) +
         "\",\"target\":\"" + std::string(target) + "\",\"build_number\":" + std::string(build) + "}";
}

struct KeyPair {
  unsigned char pub[crypto_sign_PUBLICKEYBYTES];
  unsigned char sec[crypto_sign_SECRETKEYBYTES];
  KeyPair() {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure and many KeyPairs can be made.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pub, sec);
  }
  std::string Public() const { return encoding::Base64StdEncode(std::span<const uint8_t>(pub, sizeof pub)); }
  // The release signature: Ed25519 over the raw SHA-256 digest.
  std::string Sign(std::string_view archive) const {
    auto d = cryptoutil::Sha256(archive);
    return SignBytes(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }
  // Signs exactly the bytes given, without hashing, so a test can also produce a valid signature
  // over something other than an archive's digest.
  std::string SignBytes(std::string_view msg) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sec);
    return encoding::Base64StdEncode(std::span<const uint8_t>(sig, sizeof sig));
  }
};

// The "kivo-signed-update-" directories under `root`.
inline int StagingDirs(const std::string& root) {
  int n = 0;
  // Looks at the direct entries of root only, and throws if root doesn't exist.
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    if (e.path().filename().string().starts_with("kivo-signed-update-")) ++n;
  }
  return n;
}

}  // namespace kivo::desktopupdate::testing

// A telemetry collector of our own for tests: HTTPS on loopback with a
// certificate authority made when the collector starts (its PEM file is
// handed to the client under test), answering each request with the next
// scripted reply and recording what it received.
//
// Thread-safety: one accept thread serves one connection at a time; every
// accessor may be called from any thread. Destroying it stops it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/base/mutex.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::host::testing {

// The head keeps the request line and headers as sent, without the blank line that ends them; the
// body is cut to the declared Content-Length.
struct CollectorRequest {
  std::string method, path, head, body;
};

// The defaults make a plain 200, which is also what a request gets once the script has run out.
struct CollectorReply {
  int status = 200;
  bool stall = false;  // answer nothing until the client gives up
};

class OtlpCollector {
 public:
  OtlpCollector() {
    MakeCertificates();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and parallel tests
    // don't collide; getsockname then reads it back for endpoint().
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Serve() uses the listening socket and the TLS context at once.
    thread_ = std::thread([this] { Serve(); });
  }
  ~OtlpCollector() {
    // Set before the shutdown, so that when the shutdown wakes the blocked accept, Serve() sees
    // the flag and returns. The socket and TLS context are released only after the join, as the
    // thread uses both.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  OtlpCollector(const OtlpCollector&) = delete;
  OtlpCollector& operator=(const OtlpCollector&) = delete;

  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& ca_file() const { return ca_file_; }
  // Appends to what is still queued. Scripting 503 then 200 answers the first request with 503 and
  // the second with 200.
  void Script(std::vector<CollectorReply> replies) {
    base::MutexLock l(mu_);
    for (auto& r : replies) script_.push_back(r);
  }
  std::vector<CollectorRequest> requests() {
    base::MutexLock l(mu_);
    return requests_;
  }

 private:
  void MakeCertificates() {
    auto key = [] {
      EVP_PKEY* k = EVP_EC_gen("P-256");
      if (k == nullptr) std::abort();
      return k;
    };
    // A null issuer makes the certificate self-signed: its own name and extension context stand in
    // for the issuer's. The caller then passes the subject's key as issuer_key too.
    auto cert = [](EVP_PKEY* subject_key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
      X509* x = X509_new();
      // X.509 versions count from zero, so 2 means v3, the version that allows extensions.
      X509_set_version(x, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
      X509_gmtime_adj(X509_getm_notBefore(x), -3600);
      X509_gmtime_adj(X509_getm_notAfter(x), 3600);
      X509_set_pubkey(x, subject_key);
      X509_NAME* name = X509_get_subject_name(x);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
      X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
      X509V3_CTX v3;
      X509V3_set_ctx_nodb(&v3);
      X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
      // Extensions are built against v3, whose subject is x; the "hash" key identifier is computed
      // from x's public key, so that key must already be set.
      auto add = [&](int nid, const char* value) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
      };
      if (ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
        add(NID_subject_key_identifier, "hash");
      } else {
        add(NID_basic_constraints, "critical,CA:FALSE");
        // A client that connects by IP address checks it against this entry, so it has to match
        // the host in endpoint().
        add(NID_subject_alt_name, "IP:127.0.0.1");
        add(NID_ext_key_usage, "serverAuth");
      }
      // Signing comes last because the signature covers every field and extension set above.
      X509_sign(x, issuer_key, EVP_sha256());
      return x;
    };
    EVP_PKEY* ca_key = key();
    X509* ca = cert(ca_key, "kivo test collector CA", nullptr, ca_key, true);
    EVP_PKEY* leaf_key = key();
    X509* leaf = cert(leaf_key, "127.0.0.1", ca, ca_key, false);
    ca_file_ = dir_ / "ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, ca);
    std::fclose(f);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx_, leaf);
    SSL_CTX_use_PrivateKey(ctx_, leaf_key);
    // The TLS context holds its own references to the leaf certificate and key, so the local ones
    // can go.
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(ca_key);
  }

  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      SSL* s = SSL_new(ctx_);
      SSL_set_fd(s, c);
      // A client that fails the handshake, for instance because it doesn't trust the CA, leaves no
      // recorded request and uses up no scripted reply.
      if (SSL_accept(s) == 1) Answer(s, c);
      SSL_free(s);
      ::close(c);
    }
  }

  void Answer(SSL* s, int c) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      // The 4 is the blank-line separator: with head_end at 100 and a Content-Length of 20,
      // reading stops once 124 bytes are in. Without that header the body counts as empty.
      if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
      int n = SSL_read(s, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        // Header names are case-insensitive, so the search runs on a lowercased copy; 15 is the
        // length of "content-length:", and stoul skips the space after it.
        std::string lower = in.substr(0, head_end);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto at = lower.find("content-length:");
        if (at != std::string::npos) want = std::stoul(lower.substr(at + 15));
      }
    }
    CollectorRequest req;
    req.head = in.substr(0, head_end);
    req.body = in.substr(head_end + 4, want);
    // For "POST /v1/traces HTTP/1.1" the spaces are at 4 and 15, which gives the method "POST" and
    // the 10-character path "/v1/traces".
    auto sp1 = req.head.find(' ');
    auto sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.path = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    CollectorReply reply;
    {
      // The request is recorded before any reply goes out, so a client that has its answer can
      // already find it in requests(). The lock ends before the stall, which would otherwise block
      // the accessors.
      base::MutexLock l(mu_);
      requests_.push_back(req);
      if (!script_.empty()) {
        reply = script_.front();
        script_.pop_front();
      }
    }
    if (reply.stall) {
      // Until the client closes the connection (or the collector stops).
      pollfd p{c, POLLIN, 0};
      while (!stop_) {
        // The 100 ms timeout lets the loop notice stop_ while the client stays silent.
        if (::poll(&p, 1, 100) > 0) break;
      }
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Length: 0\r\n";
    // Redirects point to another port, so a client that follows one never comes back to this
    // collector.
    if (reply.status >= 300 && reply.status < 400) out += "Location: https://127.0.0.1:1/elsewhere\r\n";
    out += "Connection: close\r\n\r\n";
    SSL_write(s, out.data(), static_cast<int>(out.size()));
    SSL_shutdown(s);
  }

  fsutil::testing::TestDir dir_;
  std::string ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  base::Mutex mu_;
  std::deque<CollectorReply> script_ GUARDED_BY(mu_);
  std::vector<CollectorRequest> requests_ GUARDED_BY(mu_);
};

}  // namespace kivo::host::testing

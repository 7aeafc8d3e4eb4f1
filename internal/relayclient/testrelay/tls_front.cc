/*
 * Terminates TLS on a loopback port and relays the decrypted bytes to a plain one. The constructor
 * makes an authority and a leaf certificate, writes the authority out as PEM, opens the listener
 * and starts the accept thread, which gives each client a thread running Pump. All of them share
 * one State: ports, descriptor and context are set before the first thread starts and stay put
 * until the destructor has joined them all, so just the stop flag and the thread list need
 * synchronising.
 */
#include "internal/relayclient/testrelay/tls_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/base/mutex.h"

namespace kivo::relayclient::testrelay {

struct TlsFront::State {
  uint16_t target = 0;
  uint16_t port = 0;
  int fd = -1;
  std::string ca_file;
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stop{false};
  std::thread accept;
  base::Mutex mu;
  // Finished threads stay here, still joinable, until the destructor joins them.
  std::vector<std::thread> conns GUARDED_BY(mu);
};

namespace {

EVP_PKEY* NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) std::abort();
  return k;
}

// With a null `issuer` the certificate is self-signed, and `issuer_key` must then be the key
// belonging to `subject_key`. Version value 2 means X.509 v3, which extensions require.
X509* NewCert(EVP_PKEY* subject_key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, subject_key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The common name has to be in place by now, since a self-signed certificate copies its own
  // subject as issuer.
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the subject's public key, so the key must be set before this.
    add(NID_subject_key_identifier, "hash");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    // Clients that connect to an IP address match it against this entry, not against the common
    // name.
    add(NID_subject_alt_name, "IP:127.0.0.1");
    add(NID_ext_key_usage, "serverAuth");
  }
  // The signature covers every field and extension, so it comes last.
  X509_sign(x, issuer_key, EVP_sha256());
  return x;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// SSL_write of all of `p` on a non-blocking socket.
bool SslWriteAll(SSL* s, int fd, const char* p, size_t n, const std::atomic<bool>& stop) {
  // A retry must repeat the same buffer and length, which holds because `p` and `n` move only
  // after a successful write.
  while (n > 0) {
    int w = SSL_write(s, p, static_cast<int>(n));
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    int e = SSL_get_error(s, w);
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
    pollfd pf{fd, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    // A timeout just retries. The one second limit lets a client that stopped reading hold up
    // shutdown only briefly.
    if (stop || ::poll(&pf, 1, 1000) < 0) return false;
  }
  return true;
}

// One client connection: the TLS handshake, then bytes both ways until
// either side closes or the front stops.
void Pump(TlsFront::State* st, int client) {
  // Bounds each blocking read of the handshake, so a client that connects and says nothing cannot
  // hold this thread, and the destructor's join, forever.
  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* s = SSL_new(st->ctx);
  SSL_set_fd(s, client);
  int server = -1;
  // The plain connection is opened only after a completed handshake. A client that rejects the
  // certificate therefore never causes a connection to the target.
  if (SSL_accept(s) == 1) server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(st->target);
  if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    char buf[16384];
    bool open = true;
    while (open && !st->stop) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // Bytes OpenSSL has already decrypted do not make the socket readable, so they are checked
      // before polling. The 100 ms limit is how soon `stop` is noticed.
      if (SSL_pending(s) == 0 && ::poll(p, 2, 100) <= 0) continue;
      if (SSL_pending(s) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        // Reads until OpenSSL asks for more input, as one wakeup can bring several TLS records.
        for (;;) {
          int n = SSL_read(s, buf, sizeof buf);
          if (n > 0) {
            if (!WriteAll(server, buf, static_cast<size_t>(n))) open = false;
            continue;
          }
          int e = SSL_get_error(s, n);
          if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) open = false;
          break;
        }
      }
      if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(server, buf, sizeof buf);
        // A read of 0 means the server closed, which ends both directions.
        if (n <= 0 || !SslWriteAll(s, client, buf, static_cast<size_t>(n), st->stop)) open = false;
      }
    }
    SSL_shutdown(s);
  }
  if (server >= 0) ::close(server);
  // SSL_set_fd leaves ownership of the descriptor with the caller, so it is closed separately.
  SSL_free(s);
  ::close(client);
}

}  // namespace

// `dir` must already exist, since opening the PEM file does not create it. The socket is listening
// before the constructor returns, so a client may connect at once.
TlsFront::TlsFront(uint16_t target_port, const std::string& dir) : s_(std::make_shared<State>()) {
  // TLS writes go through write(2): a client that hung up must end its
  // connection here, not the test program.
  ::signal(SIGPIPE, SIG_IGN);
  s_->target = target_port;
  EVP_PKEY* ca_key = NewKey();
  // Named after the port: authorities of two fronts in one bundle must
  // not share a name, or the wrong one is taken as the issuer.
  const std::string ca_name = "kivo test relay CA " + std::to_string(target_port);
  X509* ca = NewCert(ca_key, ca_name.c_str(), nullptr, ca_key, true);
  EVP_PKEY* leaf_key = NewKey();
  X509* leaf = NewCert(leaf_key, "127.0.0.1", ca, ca_key, false);
  // The port keeps the files of two fronts in one directory apart: 4000 gives relay-ca-4000.pem.
  s_->ca_file = dir + "/relay-ca-" + std::to_string(target_port) + ".pem";
  FILE* f = std::fopen(s_->ca_file.c_str(), "w");
  if (f == nullptr) std::abort();
  PEM_write_X509(f, ca);
  std::fclose(f);
  s_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(s_->ctx, TLS1_2_VERSION);
  // The context takes its own references to the certificate and key, so the local ones can be
  // freed below.
  SSL_CTX_use_certificate(s_->ctx, leaf);
  SSL_CTX_use_PrivateKey(s_->ctx, leaf_key);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);

  s_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s_->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s_->fd, 64) != 0) std::abort();
  // The port was left at 0, so the system picked a free one at bind; it is read back here.
  socklen_t len = sizeof a;
  ::getsockname(s_->fd, reinterpret_cast<sockaddr*>(&a), &len);
  s_->port = ntohs(a.sin_port);
  // The threads borrow State through a raw pointer, which is valid because the destructor joins
  // them before releasing it.
  State* st = s_.get();
  s_->accept = std::thread([st] {
    while (!st->stop) {
      pollfd p{st->fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(st->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      base::MutexLock l(st->mu);
      st->conns.emplace_back([st, c] { Pump(st, c); });
    }
  });
}

// The accept thread is joined first, so no connection can be added after the swap. The listener
// and context go last, as the threads use them.
TlsFront::~TlsFront() {
  s_->stop = true;
  s_->accept.join();
  std::vector<std::thread> conns;
  {
    base::MutexLock l(s_->mu);
    conns.swap(s_->conns);
  }
  for (auto& t : conns) t.join();
  ::close(s_->fd);
  SSL_CTX_free(s_->ctx);
}

std::string TlsFront::Origin() const { return "https://127.0.0.1:" + std::to_string(s_->port); }
uint16_t TlsFront::Port() const { return s_->port; }
const std::string& TlsFront::CAFile() const { return s_->ca_file; }

}  // namespace kivo::relayclient::testrelay

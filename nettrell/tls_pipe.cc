/*
 * Puts TLS between a connected TCP socket and one end of a local socket pair, using one detached
 * thread per connection. Both entry points prepare an SSL object, create the pair, make the two
 * descriptors the thread polls non-blocking and return the other end. The client completes its
 * handshake on the calling thread, so errors come back in the Result; the server's handshake runs
 * inside the thread, so its failure shows only as the returned end closing. From then on Pump
 * alone touches the SSL object, and it releases that object and both descriptors.
 */
#include "nettrell/tls_pipe.h"
#include "internal/base/thread_name.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace kivo::nettrell {

namespace {

// Reports the oldest entry in this thread's OpenSSL error queue, then empties the queue:
// SSL_get_error consults it too, so a leftover entry could make a later call look failed. With
// nothing queued the text ends in "unknown error".
std::string SslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("{}: {}", what, buf);
}

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// OpenSSL writes to its socket without MSG_NOSIGNAL, so a relay that
// closes while we write would raise SIGPIPE, whose default ends the whole
// process. While this lives SIGPIPE is blocked on this thread (the write
// fails with EPIPE instead), and a SIGPIPE raised meanwhile is taken back
// before the old mask returns.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    // A SIGPIPE already waiting here belongs to a caller that had blocked it; the destructor
    // leaves that one pending.
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlocked() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      const struct timespec zero{};
      if (sigismember(&pending, SIGPIPE) == 1) {
        // The zero timeout takes the pending signal without waiting; the call is repeated only if
        // another signal interrupts it.
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

// Drives a handshake step until done; false on failure or when `until` or
// `cancelled` ends it.
bool Handshake(SSL* ssl, int tcp, std::chrono::steady_clock::time_point until,
               const std::function<bool()>& cancelled) {
  SigpipeBlocked no_sigpipe;
  for (;;) {
    // The socket must already be non-blocking. Otherwise this call could sit in a read past
    // `until`, and `cancelled` would not be asked.
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) return true;
    int err = SSL_get_error(ssl, rc);
    short ev;
    if (err == SSL_ERROR_WANT_READ) ev = POLLIN;
    else if (err == SSL_ERROR_WANT_WRITE) ev = POLLOUT;
    else return false;
    for (;;) {
      if (cancelled && cancelled()) return false;
      // The cast rounds down, so with less than 1 ms left the count is 0 and the handshake ends.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{tcp, ev, 0};
      // Waits are capped at 100 ms so that `cancelled` is asked again: with 250 ms left and a
      // silent peer they are 100, 100 and about 50 ms.
      int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return false;
    }
  }
}

// Carries bytes between the plain end and TLS until either side ends.
void Pump(SSL* ssl, int tcp, int plain) {
  SigpipeBlocked no_sigpipe;  // for the writes to TLS and to the plain end
  // Each direction has one buffer whose bytes from off to len are still to be delivered. It is
  // refilled only once off reaches len, so a slow receiver holds back the sender and memory stays
  // bounded.
  std::vector<uint8_t> to_tls(64 << 10), to_plain(64 << 10);
  size_t tls_len = 0, tls_off = 0, plain_len = 0, plain_off = 0;
  bool plain_eof = false, dead = false;
  for (;;) {
    // TLS may have to write in order to read, or read in order to write, so the events to poll for
    // come from SSL_get_error and not from the direction of the data.
    bool read_wants_write = false, write_wants_read = false, write_wants_write = false;
    bool plain_blocked = false;
    // Repeats until neither direction moves. Bytes OpenSSL has already taken from the socket are
    // invisible to poll, so sleeping before SSL_read runs dry could leave them stuck.
    for (bool progress = true; progress && !dead;) {
      progress = false;
      if (tls_off == tls_len && !plain_eof) {
        ssize_t n = read(plain, to_tls.data(), to_tls.size());
        if (n > 0) {
          tls_len = static_cast<size_t>(n);
          tls_off = 0;
          progress = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          plain_eof = true;
        }
      }
      if (tls_off < tls_len) {
        // May take only part: of 65536 bytes, one full record of 16384 leaves tls_off at 16384.
        // After a WANT error the offsets stay put, so the retry passes the same bytes, as OpenSSL
        // requires.
        int n = SSL_write(ssl, to_tls.data() + tls_off, static_cast<int>(tls_len - tls_off));
        if (n > 0) {
          tls_off += static_cast<size_t>(n);
          progress = true;
        } else {
          int e = SSL_get_error(ssl, n);
          if (e == SSL_ERROR_WANT_READ) write_wants_read = true;
          else if (e == SSL_ERROR_WANT_WRITE) write_wants_write = true;
          else dead = true;
        }
      }
      if (plain_off == plain_len && !dead) {
        int n = SSL_read(ssl, to_plain.data(), static_cast<int>(to_plain.size()));
        if (n > 0) {
          plain_len = static_cast<size_t>(n);
          plain_off = 0;
          progress = true;
        } else {
          int e = SSL_get_error(ssl, n);
          if (e == SSL_ERROR_WANT_WRITE) read_wants_write = true;
          else if (e != SSL_ERROR_WANT_READ) dead = true;  // closed or failed
        }
      }
      if (plain_off < plain_len) {
        ssize_t n = write(plain, to_plain.data() + plain_off, plain_len - plain_off);
        if (n > 0) {
          plain_off += static_cast<size_t>(n);
          progress = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          // An interrupted write is handled like a full socket; if there is room, POLLOUT is
          // reported at once and the write is tried again.
          plain_blocked = true;
        } else {
          dead = true;
        }
      }
    }
    if (dead) break;
    if (plain_eof && tls_off == tls_len) {
      (void)SSL_shutdown(ssl);  // one close_notify; the peer's is not awaited
      break;
    }
    pollfd p[2] = {{tcp, 0, 0}, {plain, 0, 0}};
    // Read TLS only when there is room for what it gives (or a write needs it).
    if (plain_off == plain_len || write_wants_read) p[0].events |= POLLIN;
    if (read_wants_write || write_wants_write) p[0].events |= POLLOUT;
    // Input is asked for only when to_tls is empty. Otherwise unread plain bytes would wake poll
    // over and over while TLS cannot take more.
    if (tls_off == tls_len && !plain_eof) p[1].events |= POLLIN;
    if (plain_blocked) p[1].events |= POLLOUT;
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    // Hangups are reported without being asked for. If POLLIN is set too, the loop goes on so that
    // read can take the remaining bytes.
    if ((p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p[1].revents & POLLIN)) break;
    if ((p[0].revents & (POLLERR | POLLNVAL))) break;
  }
  // SSL_set_fd leaves the descriptor with its owner, so SSL_free does not close `tcp`. Closing
  // `plain` is what tells the relay code that the connection has ended.
  SSL_free(ssl);
  close(tcp);
  close(plain);
}

// Both ends start out blocking; the callers switch only the second, the pump's, and hand out the
// first.
Result<std::pair<int, int>> Pair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return Fail(Error::New(fmt::format("socketpair: {}", std::strerror(errno))));
  return std::pair{sv[0], sv[1]};
}

SSL_CTX* ClientContext(const std::string& ca_file, std::string* err) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    *err = SslError("tls context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // On a client this mode makes a chain that does not verify end the handshake itself.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int ok = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                           : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  if (ok != 1) {
    *err = SslError("tls trust store");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

// Ownership of `tcp` passes in with the call: failing returns close it, and after success the pump
// does, so the caller must not close it in either case.
Result<int> TlsClientPipe(int tcp, const TlsClientConfig& cfg, const std::function<bool()>& cancelled) {
  std::string err;
  SSL_CTX* ctx = ClientContext(cfg.ca_file, &err);
  if (ctx == nullptr) {
    close(tcp);
    return Fail(Error::New("derp: " + err));
  }
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the SSL holds its own reference
  auto fail = [&](const std::string& why) {
    if (ssl) SSL_free(ssl);
    close(tcp);
    return Fail(Error::New("derp: " + why));
  };
  if (ssl == nullptr) return fail(SslError("tls"));
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The certificate must name the relay; SNI only for names, not literals.
  if (SSL_set1_host(ssl, cfg.server_name.c_str()) != 1) return fail(SslError("tls name"));
  // A wildcard has to be a whole label: "*.example.com" can match, "relay*.example.com" cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  unsigned char probe[16];
  bool literal = inet_pton(AF_INET, cfg.server_name.c_str(), probe) == 1 ||
                 inet_pton(AF_INET6, cfg.server_name.c_str(), probe) == 1;
  if (!literal) SSL_set_tlsext_host_name(ssl, cfg.server_name.c_str());
  NonBlocking(tcp);
  SSL_set_fd(ssl, tcp);
  SSL_set_connect_state(ssl);
  if (!Handshake(ssl, tcp, std::chrono::steady_clock::now() + std::chrono::seconds(5), cancelled)) {
    // Read before `fail` frees the SSL object. It tells a rejected certificate from a timeout,
    // cancellation or lost connection, for which the error queue may be empty.
    long v = SSL_get_verify_result(ssl);
    std::string why = v != X509_V_OK ? fmt::format("tls handshake with {}: certificate verify failed: {}",
                                                   cfg.server_name, X509_verify_cert_error_string(v))
                                     : SslError(fmt::format("tls handshake with {}", cfg.server_name).c_str());
    return fail(why);
  }
  auto pair = Pair();
  if (!pair) return fail(pair.error().Text());
  NonBlocking(pair->second);
  // Detached: the pump owns the TLS state and both sockets, and ends when either side closes.
  std::thread([ssl, tcp, plain = pair->second] { base::NameThread("tls-pump"); Pump(ssl, tcp, plain); }).detach();
  return pair->first;
}

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::Load(const std::string& cert_file,
                                                                 const std::string& key_file) {
  std::shared_ptr<TlsServerContext> c(new TlsServerContext());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Fail(Error::New(SslError("derp server: tls context")));
  // Stored at once, so the destructor frees the context on the failing returns below.
  c->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1)
    return Fail(Error::New(SslError("derp server: tls certificate")));
  // The certificate is loaded first so that the key can be checked against it; a mismatched pair
  // fails here, at load, and not in each handshake.
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return Fail(Error::New(SslError("derp server: tls key")));
  return c;
}

TlsServerContext::~TlsServerContext() {
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

Result<int> TlsServerPipe(int tcp, const std::shared_ptr<TlsServerContext>& ctx) {
  // SSL_new takes its own reference to the context, so the pump does not depend on the caller
  // keeping `ctx`.
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx->ctx()));
  if (ssl == nullptr) {
    close(tcp);
    return Fail(Error::New(SslError("derp server: tls")));
  }
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  auto pair = Pair();
  if (!pair) {
    SSL_free(ssl);
    close(tcp);
    return Fail(pair.error());
  }
  NonBlocking(tcp);
  NonBlocking(pair->second);
  SSL_set_fd(ssl, tcp);
  SSL_set_accept_state(ssl);
  // Detached: it owns the TLS state and both sockets, and ends when either side closes.
  std::thread([ssl, tcp, plain = pair->second] {
    base::NameThread("tls-pump");
    // The plain end closing (the relay dropped the connection) ends the wait.
    auto gone = [plain] {
      // No events are requested, so bytes the relay has already written do not count as gone;
      // hangups and errors still show, and the zero timeout makes this a mere look.
      pollfd p{plain, 0, 0};
      return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
    };
    if (!Handshake(ssl, tcp, std::chrono::steady_clock::now() + std::chrono::seconds(10), gone)) {
      ERR_clear_error();
      SSL_free(ssl);
      close(tcp);
      close(plain);
      return;
    }
    Pump(ssl, tcp, plain);
  }).detach();
  return pair->first;
}

}  // namespace kivo::nettrell

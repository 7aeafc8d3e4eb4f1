/*
 * Wraps blocking OpenSSL calls on one socket, with an atomic flag that ends them. Shutdown sets
 * the flag and then shuts the socket down; the I/O methods test the flag before they start, and
 * all but ReadSome test it again before reporting success.
 */
#include "internal/landirect/tls_conn.h"

#include <sys/socket.h>
#include <unistd.h>

namespace kivo::landirect {

std::unique_ptr<TLSConn> TLSConn::Make(int fd, const PinnedTLS& tls) {
  SSL* ssl = SSL_new(tls.ctx());
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    // SSL_free accepts null, so this branch serves both failures. SSL_set_fd does not hand the
    // descriptor over to OpenSSL, which is why it is closed separately.
    SSL_free(ssl);
    ::close(fd);
    return nullptr;
  }
  if (tls.accepting()) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  return std::unique_ptr<TLSConn>(new TLSConn(fd, ssl, tls));
}

TLSConn::~TLSConn() {
  SSL_free(ssl_);
  ::close(fd_);
}

bool TLSConn::Handshake() {
  if (shut_.load()) return false;
  // The peer check needs the finished handshake, and the last load catches a Shutdown that came
  // during either.
  return SSL_do_handshake(ssl_) == 1 && tls_.Check(ssl_) && !shut_.load();
}

bool TLSConn::ReadFull(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = ReadSome(out);
    if (n == 0) return false;
    out = out.subspan(n);
  }
  return !shut_.load();
}

size_t TLSConn::ReadSome(std::span<uint8_t> out) {
  if (shut_.load() || out.empty()) return 0;
  size_t got = 0;
  if (SSL_read_ex(ssl_, out.data(), out.size(), &got) != 1) return 0;
  return got;
}

bool TLSConn::WriteAll(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (shut_.load()) return false;
    size_t put = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &put) != 1) return false;
    data = data.subspan(put);
  }
  return !shut_.load();
}

void TLSConn::Shutdown() {
  // The exchange lets only the first caller act. The descriptor is not closed here, since a
  // blocked thread may still be using its number.
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace kivo::landirect

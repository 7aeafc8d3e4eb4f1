// One pinned TLS connection of a LAN direct bundle over a TCP socket that
// this object owns.
//
// I/O blocks; what bounds it is Shutdown, which any thread may call at any
// time (a timer, the end of a context, the endpoint's close): it shuts the
// socket down so that a blocked handshake, read or write returns, and every
// later call fails. The socket is closed by the destructor.
//
// Thread-safety: one thread does the I/O at a time; Shutdown and Broken may
// be called from any thread. The PinnedTLS the connection was made with must
// outlive it.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "internal/landirect/pinned_tls.h"

namespace kivo::landirect {

class TLSConn {
 public:
  // Takes the connected socket `fd`; nothing when OpenSSL cannot make the
  // connection object (the socket is then closed).
  static std::unique_ptr<TLSConn> Make(int fd, const PinnedTLS& tls);
  ~TLSConn();
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // The handshake in the configuration's role, then its connection check.
  bool Handshake();
  bool ReadFull(std::span<uint8_t> out);
  bool WriteAll(std::span<const uint8_t> data);
  // Reads what is there, at most out.size() bytes; 0 at the end or on a
  // failure.
  size_t ReadSome(std::span<uint8_t> out);

  void Shutdown();
  bool Broken() const { return shut_.load(); }
  int fd() const { return fd_; }
  // For the HTTP/2 loop, which takes the connection over after the
  // handshake and drives it without blocking.
  SSL* ssl() const { return ssl_; }

 private:
  TLSConn(int fd, SSL* ssl, const PinnedTLS& tls) : fd_(fd), ssl_(ssl), tls_(tls) {}
  int fd_;
  SSL* ssl_;
  const PinnedTLS& tls_;
  std::atomic<bool> shut_{false};
};

}  // namespace kivo::landirect

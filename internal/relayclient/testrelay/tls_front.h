// TLS in front of a loopback test server: it listens on 127.0.0.1 with a
// certificate for that address, signed by a certificate authority made
// when the front starts (its PEM file is handed to the client under test),
// and passes the bytes of each connection on to the server's plain port
// and back. So a relay test can give the relay an https origin, as
// official relays have, and check it with the client's full certificate
// checks rather than around them.
//
// Thread-safety: an accept thread plus one thread per connection; every
// accessor may be called from any thread. Destroying the front stops it
// and ends every connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kivo::relayclient::testrelay {

class TlsFront {
 public:
  // Forwards to 127.0.0.1:`target_port`; the CA file is written into `dir`.
  TlsFront(uint16_t target_port, const std::string& dir);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // https://127.0.0.1:<port>
  std::string Origin() const;
  uint16_t Port() const;
  const std::string& CAFile() const;

  struct State;  // the listener and its connections (tls_front.cc)

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kivo::relayclient::testrelay

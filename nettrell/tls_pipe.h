// TLS for relay connections, as a pipe: the relay code keeps speaking
// plain bytes over one end of a socket pair, and a pump thread carries them
// over TLS on the TCP connection. So the relay client's reading and
// writing threads never share an SSL object (OpenSSL allows one thread at
// a time), and the relay server's poll loop sees one more socket.
//
// The client verifies the relay's certificate chain against the system's
// trust store (or `ca_file`, for tests) and its name against the DERP
// node's CertName, else its HostName; anything else fails the handshake.
//
// A pump ends when either side closes: the plain end closing sends a TLS
// close, the TLS side closing (or failing) closes the plain end.
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace kivo::nettrell {

struct TlsClientConfig {
  std::string server_name;  // verified against the certificate, sent as SNI
  std::string ca_file;      // empty: the system's trust store
};

// Runs the handshake on the connected TCP socket `tcp` (taken over, closed
// on failure) for at most 5 s, asking `cancelled` between slices; then
// starts the pump and gives the plain end.
Result<int> TlsClientPipe(int tcp, const TlsClientConfig& cfg, const std::function<bool()>& cancelled);

// A server's certificate and key (PEM files).
class TlsServerContext {
 public:
  static Result<std::shared_ptr<TlsServerContext>> Load(const std::string& cert_file, const std::string& key_file);
  ~TlsServerContext();
  void* ctx() const { return ctx_; }

 private:
  TlsServerContext() = default;
  void* ctx_ = nullptr;  // SSL_CTX
};

// Starts a pump whose first work is the server's handshake on `tcp` (taken
// over); gives the plain end at once. A failed or stalled (10 s) handshake
// closes it.
Result<int> TlsServerPipe(int tcp, const std::shared_ptr<TlsServerContext>& ctx);

}  // namespace kivo::nettrell

// Temporary overlay endpoints for one transfer between devices that need
// not be paired: ListenEphemeral starts a one-off server with a fresh node
// key and preshared key (its address is the transfer's only credential and
// travels only inside the ticket); DialEphemeral dials such an address with
// a fresh client key, again every 500 ms until it stands or the context
// ends. Nothing of the device's lasting overlay identity is used.
//
// The listener takes connections on every TCP port; each waits, on its own
// thread, until an Accept takes it or the listener closes (then it is
// closed). Thread-safety: Accept and Close from any thread, concurrently.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/ntlnet/conn.h"
#include "internal/ntlnet/transport.h"
#include "internal/runtime/context.h"
#include "nettrell/server.h"

namespace kivo::ntlnet {

inline constexpr runtime::Duration kEphemeralRetry = std::chrono::milliseconds(500);

class EphemeralListener {
 public:
  ~EphemeralListener();
  EphemeralListener(const EphemeralListener&) = delete;
  EphemeralListener& operator=(const EphemeralListener&) = delete;

  // The next connection; after Close "use of closed network connection".
  Result<std::unique_ptr<Conn>> Accept();
  // The server's close result on the first call, success afterwards.
  base::Status Close();
  // The network address: network and text both "nettrell".
  std::string Network() const { return "nettrell"; }
  std::string String() const { return "nettrell"; }
  const std::string& NettrellAddr() const { return addr_; }

 private:
  friend Result<std::unique_ptr<EphemeralListener>> ListenEphemeral(Logf logf, std::string listen_address);
  EphemeralListener() = default;
  // Hands a connection to an Accept; false (the caller closes it) once closed.
  bool HandOver(std::shared_ptr<nettrell::TcpConn> c);

  struct Queue {
    base::Mutex mu;
    base::CondVar cv;
    std::deque<std::shared_ptr<nettrell::TcpConn>*> offered GUARDED_BY(mu);
    bool done GUARDED_BY(mu) = false;
  };
  std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
  nettrell::Server srv_;
  std::string addr_;
  std::once_flag once_;
  base::Status close_result_;
};

Result<std::unique_ptr<EphemeralListener>> ListenEphemeral(Logf logf, std::string listen_address = "::");

// Port 0 to 65535 on the server the address names; kErrInvalidPeerAddress
// at once for text that is no overlay address; the context's error when
// the sender could not be reached in time (the temporary client is closed).
Result<std::unique_ptr<ClientConn>> DialEphemeral(const runtime::Context& ctx, std::string_view addr, uint16_t port,
                                                  Logf logf, std::string listen_address = "::");

}  // namespace kivo::ntlnet

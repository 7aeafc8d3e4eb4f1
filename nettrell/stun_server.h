// A STUN server of ours: it answers every binding request (stun.h) with
// the address and port the request came from, and nothing else. The tests
// run it beside the relay; whoever hosts a relay for their own devices
// runs it on the relay's STUN port (DERPServerOptions::serve_stun).
//
// An answer is 12 bytes longer than the request it answers, the least
// any STUN server can send, so it is no useful amplifier.
//
// One thread serves the socket. Thread-safety: every method may be called
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/error.h"

namespace kivo::nettrell {

struct StunServerStats {
  uint64_t answered = 0;
  uint64_t ignored = 0;  // datagrams that are no binding request
};

class StunServer {
 public:
  // `listen_address` numeric; port 0: any.
  static Result<std::unique_ptr<StunServer>> Start(const std::string& listen_address, uint16_t port = 0);
  ~StunServer();
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  uint16_t Port() const { return port_; }
  StunServerStats Stats() const { return {answered_.load(), ignored_.load()}; }

 private:
  StunServer() = default;
  void Run();
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answered_{0}, ignored_{0};
  std::thread thread_;
};

}  // namespace kivo::nettrell

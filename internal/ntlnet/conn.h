// The stream connections the overlay adapter hands out: accepted ones
// (TunnelConn) and dialled ones (ClientConn), both over a connection of the
// tunnel's TCP stack.
//
// A ClientConn runs its release function exactly once, on its first Close
// (or on destruction): for a Transport's dial it gives back its share of the
// shared overlay client, for a temporary dial it closes the one-off client.
//
// Thread-safety: Read, Write and the deadlines may run on other threads
// than Close, as on the underlying TcpConn.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "internal/base/error.h"
#include "nettrell/client.h"
#include "nettrell/tcp_conn.h"

namespace kivo::ntlnet {

class Conn {
 public:
  virtual ~Conn() = default;
  explicit Conn(std::shared_ptr<nettrell::TcpConn> c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> buf, std::optional<runtime::TimePoint> deadline = std::nullopt) {
    return c_->Read(buf, deadline);
  }
  base::Status Write(std::span<const uint8_t> data, std::optional<runtime::TimePoint> deadline = std::nullopt) {
    return c_->Write(data, deadline);
  }
  // Half-closes: the peer reads the end of the stream.
  base::Status CloseWrite() { return c_->CloseWrite(); }
  virtual base::Status Close() { return c_->Close(); }
  const nettrell::TcpEndpoint& LocalAddr() const { return c_->Local(); }
  const nettrell::TcpEndpoint& RemoteAddr() const { return c_->Remote(); }
  nettrell::TcpConn& Tcp() const { return *c_; }

 private:
  std::shared_ptr<nettrell::TcpConn> c_;
};

// An accepted connection.
class TunnelConn final : public Conn {
 public:
  using Conn::Conn;
};

class ClientConn final : public Conn {
 public:
  ClientConn(std::shared_ptr<nettrell::TcpConn> c, std::shared_ptr<nettrell::Client> client,
             std::function<void()> release)
      : Conn(std::move(c)), client_(std::move(client)), release_(std::move(release)) {}
  ~ClientConn() override { (void)Close(); }
  // Closes the connection, then releases (only the first Close releases);
  // the connection's own close result.
  base::Status Close() override {
    auto st = Conn::Close();
    std::call_once(once_, [this] {
      if (release_) release_();
    });
    return st;
  }
  // The shared client this connection belongs to; none for temporary ones.
  const std::shared_ptr<nettrell::Client>& client() const { return client_; }

 private:
  std::shared_ptr<nettrell::Client> client_;
  std::function<void()> release_;
  std::once_flag once_;
};

}  // namespace kivo::ntlnet

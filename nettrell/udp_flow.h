// UDP inside the tunnel: flows (one local port, one remote address) that
// are at the same time a datagram connection and a connection bound to one
// remote (PacketConn), the node's demultiplexer (UdpMux) and a wrapper that
// closes a flow after a period without traffic (IdlePacketConn).
//
// A flow keeps at most kMaxQueued received datagrams; more are dropped, as
// a full socket buffer drops them. The mux may be shut down while flows
// are held: their calls then fail with "use of closed network connection".
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "nettrell/tcp_conn.h"
#include "nettrell/tcp_packet.h"

namespace kivo::nettrell {

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram from the remote (truncated to `buf`).
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Result<std::pair<size_t, TcpEndpoint>> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
  virtual base::Status WriteTo(std::span<const uint8_t> data, const TcpEndpoint& to) = 0;
  virtual base::Status Close() = 0;
  virtual TcpEndpoint LocalAddr() const = 0;
  virtual TcpEndpoint RemoteAddr() const = 0;
  virtual void SetDeadline(std::optional<runtime::TimePoint> t) = 0;
  virtual void SetReadDeadline(std::optional<runtime::TimePoint> t) = 0;
  virtual void SetWriteDeadline(std::optional<runtime::TimePoint> t) = 0;
};

struct UdpMuxState;

class UdpFlow final : public PacketConn {
 public:
  static constexpr size_t kMaxQueued = 256;
  UdpFlow(std::shared_ptr<UdpMuxState> mux, TcpEndpoint local, TcpEndpoint remote)
      : mux_(std::move(mux)), local_(local), remote_(remote) {}
  ~UdpFlow() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<std::pair<size_t, TcpEndpoint>> ReadFrom(std::span<uint8_t> buf) override;
  base::Status Write(std::span<const uint8_t> data) override { return WriteTo(data, remote_); }
  base::Status WriteTo(std::span<const uint8_t> data, const TcpEndpoint& to) override;
  base::Status Close() override;
  TcpEndpoint LocalAddr() const override { return local_; }
  TcpEndpoint RemoteAddr() const override { return remote_; }
  void SetDeadline(std::optional<runtime::TimePoint> t) override;
  void SetReadDeadline(std::optional<runtime::TimePoint> t) override;
  void SetWriteDeadline(std::optional<runtime::TimePoint>) override {}  // writes never block

 private:
  friend class UdpMux;
  void Deliver(std::span<const uint8_t> payload, const TcpEndpoint& from);
  void Shut();
  std::shared_ptr<UdpMuxState> mux_;
  const TcpEndpoint local_, remote_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::pair<std::vector<uint8_t>, TcpEndpoint>> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;       // by Close or the mux's shutdown
  bool user_closed_ GUARDED_BY(mu_) = false;  // by Close
  std::optional<runtime::TimePoint> read_deadline_ GUARDED_BY(mu_);
};

class UdpMux {
 public:
  using Output = std::function<void(std::span<const uint8_t> packet)>;
  // New inbound flows (a datagram to a port with no flow from that
  // remote); answering false drops the datagram and forgets the flow.
  using OnNew = std::function<bool(const std::shared_ptr<UdpFlow>& flow)>;
  UdpMux(const Ip6& local, Output out);
  ~UdpMux();
  UdpMux(const UdpMux&) = delete;
  UdpMux& operator=(const UdpMux&) = delete;

  void SetOnNew(OnNew on_new);
  // On: datagrams to any address open flows too (the owner forwards them);
  // off: only those to the mux's own address.
  void SetForwarding(bool on);
  // One IPv6 UDP packet from the tunnel; a flow's LocalAddr() names the
  // destination it was sent to.
  void Input(std::span<const uint8_t> packet);
  // A flow from an unused local port (32768-60999) to `remote`.
  Result<std::shared_ptr<UdpFlow>> Dial(const TcpEndpoint& remote);
  // Fails every flow; later datagrams are dropped.
  void Shutdown();

 private:
  std::shared_ptr<UdpMuxState> st_;
};

// Closes the flow it wraps once no datagram went either way for `timeout`
// (an error does not count as traffic).
class IdlePacketConn final : public PacketConn {
 public:
  static std::shared_ptr<IdlePacketConn> New(std::shared_ptr<PacketConn> c, runtime::Duration timeout,
                                             runtime::Clock& clock);
  ~IdlePacketConn() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<std::pair<size_t, TcpEndpoint>> ReadFrom(std::span<uint8_t> buf) override;
  base::Status Write(std::span<const uint8_t> data) override;
  base::Status WriteTo(std::span<const uint8_t> data, const TcpEndpoint& to) override;
  // "use of closed network connection" when already closed or expired.
  base::Status Close() override;
  TcpEndpoint LocalAddr() const override { return c_->LocalAddr(); }
  TcpEndpoint RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetDeadline(std::optional<runtime::TimePoint> t) override { c_->SetDeadline(t); }
  void SetReadDeadline(std::optional<runtime::TimePoint> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<runtime::TimePoint> t) override { c_->SetWriteDeadline(t); }

 private:
  IdlePacketConn(std::shared_ptr<PacketConn> c, runtime::Duration timeout, runtime::Clock& clock)
      : c_(std::move(c)), timeout_(timeout), clock_(clock) {}
  void Arm(runtime::Duration d) REQUIRES(mu_);
  void Check();
  void Touched();
  std::shared_ptr<PacketConn> c_;
  const runtime::Duration timeout_;
  runtime::Clock& clock_;
  std::weak_ptr<IdlePacketConn> self_;
  base::Mutex mu_;
  runtime::TimePoint deadline_ GUARDED_BY(mu_);
  std::shared_ptr<runtime::Timer> timer_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::nettrell

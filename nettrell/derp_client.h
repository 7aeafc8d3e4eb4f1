// A node's connection to the relay ("DERP") server of its home region, and
// the table that names each relayed node key as a relay address for the
// WireGuard device (wg::RelayAddress).
//
// The connection is one TCP stream (derp_frame.h): the node proves its key,
// then sends datagrams to node keys and receives datagrams from them. It
// connects in the background and reconnects after a failure with back-off
// (100 ms, doubling up to 5 s; reset by a connection that registered).
// Until it is registered, Send fails "derp: not connected" and the overlay
// falls back on what else it has (direct endpoints, the next meow).
//
// Relay nodes are reached over TLS, or in plain TCP when marked
// InsecureForTests, and then only at loopback or private addresses (see
// RelayTarget).
//
// Sends never wait on the stream: when nobody is writing, a send writes
// its frames itself without blocking (sparing a thread hand-off per
// burst), and whatever the socket does not take at once, like every frame
// sent while someone writes, is queued (at most `max_queued_bytes`, the
// rest dropped and counted) for the connection's writing thread. The
// callers include the WireGuard device's sending thread, which must not
// wait on a relay that stops reading: its direct traffic to every other
// peer waits behind it. A relay that takes nothing for 5 s is dropped and
// connected again.
//
// Thread-safety: every method may be called from any thread; `recv` runs
// on the connection's reading thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "nettrell/derp_map.h"
#include "nettrell/keys.h"

namespace kivo::nettrell {

// Where a region's relay is reached: the first node that is not STUN-only,
// at its IPv4, else its IPv6, else its host name, and its DERP port (0:
// 443). Over TLS, verified against the node's CertName, else its host
// name (tls_pipe.h), unless the node is InsecureForTests: then plain TCP,
// and only at loopback or private addresses. Errors: no such node; a TLS
// node without a name to verify; an InsecureForTests node outside
// loopback and private addresses.
struct RelayHostPort {
  std::string host;
  uint16_t port = 0;
  bool tls = false;
  std::string server_name;  // what the certificate must name
};
Result<RelayHostPort> RelayTarget(const DERPRegion& region);

// Relay addresses handed to the device, one per node key met through the
// relay; at most kMaxSlots keys (later ones are not relayed).
class RelayRoutes {
 public:
  static constexpr uint32_t kMaxSlots = 65536;
  std::optional<sockaddr_in6> AddressFor(const NodePublic& key);
  std::optional<NodePublic> KeyFor(const sockaddr_in6& addr);

 private:
  struct KeyLess {
    bool operator()(const NodePublic& a, const NodePublic& b) const { return a.Less(b); }
  };
  base::Mutex mu_;
  std::map<NodePublic, uint32_t, KeyLess> slot_of_ GUARDED_BY(mu_);
  std::vector<NodePublic> key_of_ GUARDED_BY(mu_);  // slot - 1
};

struct DERPClientOptions {
  NodePrivate key;
  DERPRegion region;
  std::function<void(const std::string&)> logf;
  // A datagram from the node `from`, on the reading thread.
  std::function<void(const NodePublic& from, std::span<const uint8_t> datagram)> recv;
  // Bytes of frames waiting for the writing thread; past it, sends drop.
  size_t max_queued_bytes = 1 << 20;
  // Trust anchors of TLS relays (PEM); empty: the system's trust store.
  std::string tls_ca_file;
};

class DERPClient {
 public:
  static Result<std::unique_ptr<DERPClient>> Open(DERPClientOptions opts);
  ~DERPClient();
  DERPClient(const DERPClient&) = delete;
  DERPClient& operator=(const DERPClient&) = delete;

  // Sends the datagram (see above). Errors: "derp: not
  // connected"; "derp: datagram too long". A datagram that finds the queue
  // full is dropped (Dropped counts it) and reported sent, as UDP would.
  base::Status Send(const NodePublic& to, std::span<const uint8_t> datagram);
  // Datagrams of `segment` bytes each (the last may be shorter) to one
  // key, written to the stream together.
  base::Status SendRun(const NodePublic& to, std::span<const uint8_t> run, size_t segment);
  bool Connected() const { return connected_.load(); }
  // Waits until registered, or `timeout` (real time); whether registered.
  bool WaitConnected(std::chrono::milliseconds timeout);
  int64_t RegionID() const { return opts_.region.RegionID; }
  const std::string& RegionCode() const { return opts_.region.RegionCode; }
  // How many times a connection registered.
  uint64_t Connects() const { return connects_.load(); }
  // Datagrams dropped because the queue was full or the connection was
  // lost before they were written.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  explicit DERPClient(DERPClientOptions opts, RelayHostPort target) : opts_(std::move(opts)), target_(target) {}
  void Run();
  // Connects and registers; the socket, or an error.
  Result<int> Dial();
  void ReadLoop(int fd);
  // The writing thread: writes what Send queued, a batch at a time.
  void WriteLoop();
  void Log(const std::string& line) const;

  DERPClientOptions opts_;
  RelayHostPort target_;
  std::thread thread_, writer_;
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> connects_{0};
  std::atomic<uint64_t> dropped_{0};
  base::Mutex mu_;
  base::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  int fd_ GUARDED_BY(mu_) = -1;  // the registered connection, or -1
  int dialing_ GUARDED_BY(mu_) = -1;  // the socket Dial is connecting or registering, or -1
  bool Closed();
  base::Mutex write_mu_;  // held while writing to the stream; taken before mu_
  base::Mutex q_mu_;      // taken alone, never with write_mu_ or mu_
  base::CondVar q_cv_;
  std::vector<uint8_t> queue_ GUARDED_BY(q_mu_);  // whole frames
  // Someone (the writing thread, or a sender writing inline) owns the
  // stream's write side; whoever sets it writes until it clears it.
  bool writing_ GUARDED_BY(q_mu_) = false;
  std::vector<uint8_t> inline_ GUARDED_BY(q_mu_);  // a sender's batch while it writes inline
  size_t queued_frames_ GUARDED_BY(q_mu_) = 0;
  bool q_closed_ GUARDED_BY(q_mu_) = false;
};

}  // namespace kivo::nettrell

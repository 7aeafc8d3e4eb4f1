// The device's endpoint on the overlay for peer sessions. It owns one
// long-lived overlay server, whose address is the device's published
// address and which accepts peer sessions on overlay TCP port 7777, and, for
// outgoing sessions, one overlay client per remote address, shared by every
// connection to that address and closed with the last of them. Each client
// has a node key of its own derived from the client seed and the address
// (DialKey), so every peer sees this device under a stable key of its own.
//
// The credentials file (credentials.h) keeps the server key, preshared key
// and client seed, so the device's address stays the same across restarts:
// the server's UDP port is taken again from the stored address when it is
// free, and a stored single relay region pins the server to it.
//
// Start needs no network beyond the local interfaces: without a stored
// region the server serves direct paths only (a device offline or on a LAN
// without internet still starts its overlay and holds peer sessions). With a
// DERP map URL configured and no stored region, the server homes on a region
// of that map: at once from the map cached in the data directory
// (derp_map_cache.h) when RegionID names one of its regions, else in the
// background with back-off; the published address then names the region
// and is stored again.
//
// Anyone who holds the address can open a connection; devices are
// authenticated afterwards by the peer session's handshake, which Binding
// ties to the server key the address names. Logs never show an address or
// a key: an address appears as its fingerprint.
//
// Thread-safety: every method may be called from any thread. status_mu_
// and mu_ (or the clients' mutex) are never held together.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/ntlnet/conn.h"
#include "internal/ntlnet/credentials.h"
#include "internal/ntlnet/derp_map_cache.h"
#include "internal/runtime/context.h"
#include "nettrell/client.h"
#include "nettrell/server.h"

namespace kivo::ntlnet {

inline constexpr uint16_t kPeerSessionPort = 7777;

using Logf = std::function<void(const std::string&)>;

struct Options {
  std::string DERPMapURL;  // empty: the built-in default
  // Where the overlay's UDP socket listens ("::": every interface).
  std::string ListenAddress = "::";
  // With a DERP map URL: the region the server homes on; 0: the region
  // with the lowest latency.
  int64_t RegionID = 0;
  // Seams for tests: the map's HTTP GET, the latency check, the clock.
  nettrell::HttpGetter* DERPMapHttp = nullptr;
  nettrell::NetCheck* RegionCheck = nullptr;
  runtime::Clock* Clock = nullptr;
  // Told after each background attempt to home the server (see
  // nettrell::Server::OnHoming), once the address has been updated.
  std::function<void(std::optional<runtime::Duration> retry_in)> OnHoming;
  // Told the region's id each time the server has homed on a relay region
  // and its address is updated, so the service can report where it is
  // reachable. Called on the server's homing thread.
  std::function<void(int64_t region_id)> OnHomeRegion;
};

// Path values of a peer link.
inline constexpr std::string_view kPathDirect = "direct";
inline constexpr std::string_view kPathDERP = "derp";
inline constexpr std::string_view kPathPeerRelay = "peer_relay";
inline constexpr std::string_view kPathUnknown = "unknown";
inline constexpr runtime::Duration kPathFreshness = std::chrono::seconds(30);

// One peer's path from its status at `now`.
std::string_view ClassifyPeerStatus(const nettrell::PeerStatus* st, runtime::TimePoint now);
// A snapshot's map: each peer's overlay IP to its path; peers whose keys
// share the 10 bytes the IP is made of (and so one IP) all read "unknown".
std::map<nettrell::Ip6, std::string_view> PathsByOverlayIP(const std::vector<nettrell::PeerStatus>& peers,
                                                           runtime::TimePoint now);

class Transport {
 public:
  static Result<std::unique_ptr<Transport>> NewWithOptions(const std::string& dir, Logf logf, Options opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  base::Status Start();
  Result<std::shared_ptr<nettrell::ServerListener>> Listen(const runtime::Context& ctx);
  // A connection to port 7777 of the server the address names.
  Result<std::unique_ptr<ClientConn>> Dial(const runtime::Context& ctx, std::string_view addr);
  std::string Addr();
  Result<std::string> Binding(std::string_view addr) const { return ntlnet::Binding(addr); }
  // Closes the server and every shared client; connections still open fail
  // from then on.
  base::Status Close();

  // Path reports.
  std::string_view Path(const Conn& c, bool outgoing);
  std::string_view ProbePath(const runtime::Context& ctx, const Conn& c, bool outgoing);
  std::function<std::string_view(const Conn&, bool)> PathSnapshot();

  // For tests: how many shared clients exist, and the users of one.
  size_t ClientCount();
  int64_t ClientUsers(const std::string& addr);

 private:
  struct PeerClient {
    std::shared_ptr<nettrell::Client> client;
    int64_t users = 0;
  };
  // Shared with the connections' release functions, which may run after
  // the transport is gone.
  struct Clients {
    base::Mutex mu;
    std::map<std::string, PeerClient> by_addr GUARDED_BY(mu);
    bool closed GUARDED_BY(mu) = false;
  };
  Transport() = default;
  static void Release(const std::shared_ptr<Clients>& t, const std::string& addr,
                      const std::shared_ptr<nettrell::Client>& client);
  void Log(const std::string& line) const;
  // The server homed on a region: its address names it now.
  // Takes the homed address; the home region's id, or none when the
  // server has no region or address (yet).
  std::optional<int64_t> OnHomed();

  std::string dir_, derp_map_url_;
  std::unique_ptr<FileDERPMapCache> map_cache_;  // outlives srv_
  Logf logf_;
  std::array<uint8_t, 32> client_seed_{};

  base::Mutex status_mu_;
  bool status_ready_ GUARDED_BY(status_mu_) = false;
  bool status_closed_ GUARDED_BY(status_mu_) = false;
  nettrell::Server srv_;  // calls that start, listen on or close it hold status_mu_

  std::shared_ptr<Clients> clients_ = std::make_shared<Clients>();
  base::Mutex mu_;
  std::string addr_ GUARDED_BY(mu_);
  Credentials creds_ GUARDED_BY(mu_);
  std::string listen_address_;
};

// What a log line shows of an overlay address.
std::string AddrForLog(std::string_view addr);

// The path of a connection this device dialled through a Transport.
std::string_view ClientPath(const Conn& c);

}  // namespace kivo::ntlnet

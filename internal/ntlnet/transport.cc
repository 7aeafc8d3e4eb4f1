/*
 * Builds an overlay server from stored credentials, shares counted clients among outgoing dials,
 * and classifies the path a connection takes. NewWithOptions only prepares srv_; Start brings it
 * up, Listen works between Start and Close, and Dial needs no Start because its clients are
 * separate from srv_. Start and OnHomed both read the server's address, publish it in addr_ and
 * save it when it differs from creds_. Path questions go to the client for outgoing connections
 * and to a snapshot of the server's peers for incoming ones.
 */
#include "internal/ntlnet/transport.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/ntlnet/derp_map_url.h"
#include "nettrell/wg_device.h"

namespace kivo::ntlnet {

std::string AddrForLog(std::string_view addr) {
  return "address " +
         nettrell::AddrFingerprint(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(addr.data()), addr.size()));
}

Result<std::unique_ptr<Transport>> Transport::NewWithOptions(const std::string& dir, Logf logf, Options opts) {
  auto url = ValidateDERPMapURL(opts.DERPMapURL);
  if (!url) return Fail(url.error());
  std::unique_ptr<Transport> t(new Transport());
  t->dir_ = dir;
  t->derp_map_url_ = *url;
  t->logf_ = std::move(logf);
  t->listen_address_ = opts.ListenAddress;
  auto creds = LoadCredentials(dir);
  if (!creds) return Fail(creds.error());
  nettrell::NodePrivate client_key, server_key;
  nettrell::PresharedKey psk;
  if (!client_key.UnmarshalText(creds->client_key) || client_key.IsZero()) return Fail(kErrCredentialsUnusable);
  if (!server_key.UnmarshalText(creds->server_key) || !psk.UnmarshalText(creds->psk))
    return Fail(kErrCredentialsUnusable);
  // The stored client key never dials itself: its 32 bytes are the seed from which DialKey makes a
  // key per address.
  std::memcpy(t->client_seed_.data(), client_key.Raw32().data(), 32);
  t->srv_.Key = server_key;
  t->srv_.PresharedKey = psk;
  t->srv_.Logf = t->logf_;
  t->srv_.ListenAddress = opts.ListenAddress;
  if (!creds->addr.empty()) {
    if (auto ci = nettrell::ParseAddr(creds->addr)) {
      // Only a lone region is pinned. With none or several, Region stays unset and the homing
      // setup below applies if there is a map URL.
      if (ci->Region.size() == 1) t->srv_.Region = ci->Region[0];
      // The same UDP port again keeps the address the same.
      for (const auto& e : ci->Endpoints) {
        // The last colon is the one before the port, also in IPv6 text: "[::1]:5000" gives 5000.
        // Endpoints without a usable port are passed over and the first good one wins.
        size_t colon = e.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned port = 0;
        if (std::sscanf(e.c_str() + colon + 1, "%u", &port) == 1 && port > 0 && port <= 65535) {
          t->srv_.ListenPort = static_cast<uint16_t>(port);
          break;
        }
      }
    }
  }
  if (!t->srv_.Region && !t->derp_map_url_.empty()) {
    t->map_cache_ = std::make_unique<FileDERPMapCache>(
        dir, opts.Clock != nullptr ? *opts.Clock : runtime::SystemClock());
    t->srv_.DERPMapURL = t->derp_map_url_;
    t->srv_.RegionID = opts.RegionID;
    t->srv_.DERPMapCache = t->map_cache_.get();
    t->srv_.DERPMapHttp = opts.DERPMapHttp;
    t->srv_.RegionCheck = opts.RegionCheck;
    t->srv_.Clock = opts.Clock;
    // A plain pointer is enough: the callback is stored in srv_, a member of the object it points
    // to, and moving the unique_ptr to the caller does not move that object.
    Transport* raw = t.get();
    t->srv_.OnHoming = [raw, told = opts.OnHoming, region = opts.OnHomeRegion](
                           std::optional<runtime::Duration> retry_in) {
      // No retry delay means the attempt succeeded. OnHomed runs first, so both callbacks already
      // find the new address in Addr().
      if (!retry_in) {
        if (auto id = raw->OnHomed(); id && region) region(*id);
      }
      if (told) told(retry_in);
    };
  }
  {
    base::MutexLock l(t->mu_);
    t->creds_ = std::move(*creds);
  }
  return t;
}

std::optional<int64_t> Transport::OnHomed() {
  auto home = srv_.HomeRegion();
  if (!home) return std::nullopt;  // stopped before a region was known
  std::string addr = srv_.NettrellAddr();
  if (addr.empty()) return std::nullopt;
  Log("homed on a relay region; " + AddrForLog(addr));
  // Held across the save, so that this and the same step in Start cannot interleave their writes
  // of the file.
  base::MutexLock l(mu_);
  addr_ = addr;
  if (addr == creds_.addr) return home->RegionID;
  // The change is made on a copy and creds_ follows only after the save. If that fails,
  // creds_.addr still differs from the address and the next homing tries again.
  Credentials next = creds_;
  next.addr = addr;
  if (auto st = SaveCredentials(dir_, next); !st) {
    Log("storing the address: " + st.error().Text());
    return home->RegionID;
  }
  creds_ = std::move(next);
  return home->RegionID;
}

Transport::~Transport() { (void)Close(); }

void Transport::Log(const std::string& line) const {
  if (logf_) {
    logf_(line);
  } else {
    std::fprintf(stderr, "nettrell: %s\n", line.c_str());
  }
}

base::Status Transport::Start() {
  std::string addr;
  {
    base::MutexLock l(status_mu_);
    if (status_closed_) return Fail(Error::New("start nettrell: transport closed"));
    // Without a stored region the server starts on direct paths; no DERP
    // map is fetched here, so an offline device still gets its overlay.
    auto st = srv_.Start();
    // With a stored port, a failed start is tried once more on port 0. A repeated Start is
    // excluded, since it must not clear the port of a running server; the test depends on the
    // server's exact error wording.
    if (!st && srv_.ListenPort != 0 && st.error().Text().find("Server.Start called twice") == std::string::npos) {
      // The stored port is taken: a new one, and with it a new address.
      srv_.ListenPort = 0;
      st = srv_.Start();
    }
    if (!st) return Fail(st.error().Wrap("start nettrell"));
    addr = srv_.NettrellAddr();
    status_ready_ = true;
  }
  Log("started; " + AddrForLog(addr));
  base::MutexLock l(mu_);
  // Read again: the server may have homed on a region meanwhile (OnHomed).
  if (std::string now = srv_.NettrellAddr(); !now.empty()) addr = now;
  addr_ = addr;
  if (addr != creds_.addr) {
    Credentials next = creds_;
    next.addr = addr;
    // An error here leaves the server running and addr_ set; only the stored address is behind.
    if (auto st = SaveCredentials(dir_, next); !st) return st;
    creds_ = std::move(next);
  }
  return Ok();
}

Result<std::shared_ptr<nettrell::ServerListener>> Transport::Listen(const runtime::Context& ctx) {
  base::MutexLock l(status_mu_);
  if (status_closed_ || !status_ready_) return Fail(Error::New("listen nettrell: transport not started or closed"));
  return srv_.Listen(ctx, "tcp", fmt::format(":{}", kPeerSessionPort));
}

Result<std::unique_ptr<ClientConn>> Transport::Dial(const runtime::Context& ctx, std::string_view addr_view) {
  if (!nettrell::ParseAddr(addr_view)) return Fail(kErrInvalidPeerAddress);
  std::string addr(addr_view);
  std::shared_ptr<nettrell::Client> client;
  {
    // Lookup and count share one lock, so a Release in between cannot close the client that this
    // call is about to use.
    base::MutexLock l(clients_->mu);
    if (clients_->closed) return Fail(Error::New("dial nettrell: transport closed"));
    auto it = clients_->by_addr.find(addr);
    if (it == clients_->by_addr.end()) {
      auto key = DialKey(client_seed_, addr);
      if (!key) return Fail(key.error());
      auto c = std::make_shared<nettrell::Client>();
      c->Server = addr;
      c->Key = *key;
      c->DERPMapURL = derp_map_url_;
      c->Logf = logf_;
      c->ListenAddress = listen_address_;
      it = clients_->by_addr.emplace(addr, PeerClient{std::move(c), 0}).first;
    }
    // Counted before dialling, for new and existing entries alike: a new entry goes from 0 to 1, a
    // second parallel dial makes it 2, and the failure of one leaves the client open for the
    // other.
    ++it->second.users;
    client = it->second.client;
  }
  auto release = [t = clients_, addr, client] { Release(t, addr, client); };
  // Dialled without the lock, so a slow peer does not hold up dials to others.
  auto conn = client->DialTCPPort(ctx, kPeerSessionPort);
  if (!conn) {
    release();
    return Fail(conn.error());
  }
  return std::make_unique<ClientConn>(std::move(*conn), client, std::move(release));
}

void Transport::Release(const std::shared_ptr<Clients>& t, const std::string& addr,
                        const std::shared_ptr<nettrell::Client>& client) {
  std::shared_ptr<nettrell::Client> closing;
  {
    // Must run once for each count taken in Dial. From 2 users the entry stays with 1; from 1 it
    // is erased, and the client is closed after the lock is dropped.
    base::MutexLock l(t->mu);
    auto it = t->by_addr.find(addr);
    // After Close the entry is gone (the transport closed the client).
    if (it == t->by_addr.end() || it->second.client != client) return;
    if (--it->second.users == 0) {
      closing = std::move(it->second.client);
      t->by_addr.erase(it);
    }
  }
  if (closing) (void)closing->Close();
}

std::string Transport::Addr() {
  base::MutexLock l(mu_);
  return addr_;
}

base::Status Transport::Close() {
  base::Status st;
  {
    base::MutexLock l(status_mu_);
    status_ready_ = false;
    status_closed_ = true;
    st = srv_.Close();
  }
  std::map<std::string, PeerClient> shared;
  {
    // Setting closed and emptying the map under one lock leaves no gap: a Dial either has its
    // client in the map and sees it closed below, or is refused.
    base::MutexLock l(clients_->mu);
    clients_->closed = true;
    shared.swap(clients_->by_addr);
  }
  for (auto& [a, pc] : shared) (void)pc.client->Close();
  return st;
}

size_t Transport::ClientCount() {
  base::MutexLock l(clients_->mu);
  return clients_->by_addr.size();
}

int64_t Transport::ClientUsers(const std::string& addr) {
  base::MutexLock l(clients_->mu);
  auto it = clients_->by_addr.find(addr);
  return it == clients_->by_addr.end() ? 0 : it->second.users;
}

// --- path reports ----------------------------------------------------------

std::string_view ClassifyPeerStatus(const nettrell::PeerStatus* st, runtime::TimePoint now) {
  if (st == nullptr || !st->active || !st->last_send) return kPathUnknown;
  auto age = now - *st->last_send;
  // A negative age, from a clock set back, counts as stale; an age of exactly 30 s is still fresh.
  if (age < runtime::Duration::zero() || age > kPathFreshness) return kPathUnknown;
  if (!st->cur_addr.empty() && nettrell::wg::ParseEndpoint(st->cur_addr)) return kPathDirect;
  if (!st->peer_relay.empty()) return kPathPeerRelay;
  // A current address that is present but does not parse ends as unknown, even when a relay is
  // named.
  if (st->cur_addr.empty() && !st->relay.empty()) return kPathDERP;
  return kPathUnknown;
}

std::string_view ClientPath(const Conn& c) {
  const auto* cc = dynamic_cast<const ClientConn*>(&c);
  if (cc == nullptr || !cc->client()) return kPathUnknown;
  auto st = cc->client()->Status();
  // A client talks to one server, so any other number of peers cannot be matched to this
  // connection.
  if (!st || st->size() != 1) return kPathUnknown;
  return ClassifyPeerStatus(&(*st)[0], runtime::SystemClock().Now());
}

std::map<nettrell::Ip6, std::string_view> PathsByOverlayIP(const std::vector<nettrell::PeerStatus>& peers,
                                                           runtime::TimePoint now) {
  std::map<nettrell::Ip6, std::string_view> snap;
  for (const auto& p : peers) {
    nettrell::Ip6 ip = nettrell::OverlayIPOf(p.key);
    if (snap.contains(ip)) {
      // Incoming connections are looked up by IP alone, so neither path could be told from the
      // other. The entry stays, so a third such peer reads unknown too.
      snap[ip] = kPathUnknown;  // two peers share the address
    } else {
      snap[ip] = ClassifyPeerStatus(&p, now);
    }
  }
  return snap;
}

std::function<std::string_view(const Conn&, bool)> Transport::PathSnapshot() {
  auto fallback = [](const Conn& c, bool outgoing) { return outgoing ? ClientPath(c) : kPathUnknown; };
  std::map<nettrell::Ip6, std::string_view> snap;
  {
    base::MutexLock l(status_mu_);
    if (!status_ready_ || status_closed_) return fallback;
    auto st = srv_.Status();
    if (!st) return fallback;
    snap = PathsByOverlayIP(*st, runtime::SystemClock().Now());
  }
  // Holds its own map and no pointer to the transport, so it may outlive it. Incoming answers stay
  // as they were at the snapshot; outgoing ones are asked afresh on each call.
  return [snap = std::move(snap)](const Conn& c, bool outgoing) -> std::string_view {
    if (outgoing) return ClientPath(c);
    auto it = snap.find(c.RemoteAddr().addr);
    return it == snap.end() ? kPathUnknown : it->second;
  };
}

std::string_view Transport::Path(const Conn& c, bool outgoing) {
  if (outgoing) return ClientPath(c);
  // Takes a whole snapshot for one lookup; for many connections, call PathSnapshot once and reuse
  // its function.
  return PathSnapshot()(c, false);
}

std::string_view Transport::ProbePath(const runtime::Context& ctx, const Conn& c, bool outgoing) {
  if (!outgoing) return Path(c, false);  // endpoint advertisement arrives with disco
  const auto* cc = dynamic_cast<const ClientConn*>(&c);
  if (cc == nullptr || !cc->client()) return kPathUnknown;
  // Sends a ping and waits for the answer within ctx. The reply describes the path just used, so
  // no age check is needed as in ClassifyPeerStatus.
  auto r = cc->client()->DiscoPing(ctx);
  if (!r || !r->Err.empty()) return kPathUnknown;
  if (!r->Endpoint.empty() && nettrell::wg::ParseEndpoint(r->Endpoint)) return kPathDirect;
  if (!r->PeerRelay.empty()) return kPathPeerRelay;
  if (r->DERPRegionID != 0 || !r->DERPRegionCode.empty()) return kPathDERP;
  return kPathUnknown;
}

}  // namespace kivo::ntlnet

/*
 * Runs an in-memory relay and its storage on one loopback port, with blocking sockets: one thread
 * accepts and each connection gets its own. Serve reads a request, logs it, lets the injected hook
 * answer first and otherwise calls Handle, while an event upgrade turns the connection over to
 * ServeStream. Tests steer and inspect all this through Relay's methods, which share one State
 * under its mutex. The mutex is not recursive, so code that runs under it must not lock again;
 * hooks are called outside it and may use the Relay.
 */
#include "internal/relayclient/testrelay/test_relay.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <poll.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/identity/identity.h"
#include "internal/relaycrypto/frames.h"
#include "internal/relaycrypto/ids.h"

namespace kivo::relayclient::testrelay {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char can hold, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Empty segments are dropped, so leading, doubled and trailing slashes don't shift the indexes.
// "/v1/relay/mailboxes/m/events" gives five parts with the mailbox at [3] and the action at [4].
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Reply Json(int status, const nlohmann::json& j) {
  return Reply{status, {{"Content-Type", "application/json"}}, j.dump()};
}
Reply Error(int status, std::string_view code) { return Json(status, {{"error", code}}); }

// A chunk slot stays empty until its bytes are known. Handle derives the availability bitmap and
// the "not_ready" answer from that.
struct Transfer {
  nlohmann::json envelope;
  std::vector<std::optional<std::string>> chunks;
  int64_t expires_at_ms = 0;
  bool reserved = false;
};

struct Mailbox {
  std::map<std::string, int64_t> senders;  // token hash -> max bytes
  std::map<std::string, Transfer> transfers;
};

}  // namespace

// The first match wins, ignoring case. A missing header reads as an empty string, so use HasHeader
// where the difference matters.
std::string Seen::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Seen::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// The hand-over point between the test and a stream's thread, under State's mutex: others append
// to the outbox or set a flag, and the stream's thread does the writing on its next round.
struct Stream {
  std::string mailbox;
  std::vector<std::string> outbox;
  bool close_normal = false, cut = false;
};

// The threads hold a raw pointer to this object, so Relay's destructor has to join them all before
// it goes away.
struct Relay::State {
  asio::io_context io;
  // Built on `io`, as are the sockets below, so `io` must stay declared before them and be
  // destroyed after them.
  tcp::acceptor acceptor{io};
  std::string origin;
  uint16_t port = 0;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};

  // Guards the fields below. `origin` and `port` above are written before the accept thread starts
  // and only read afterwards, so they need no lock.
  mutable std::mutex mu;
  Options opts;
  std::function<std::optional<Reply>(const Seen&)> inject;
  std::vector<Seen> seen;
  std::map<std::string, Mailbox> mailboxes;
  std::map<std::string, std::string> storage;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> conns;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> events;  // mailbox -> (id, text)
  std::vector<std::shared_ptr<Stream>> streams;
  std::vector<int> close_codes;
  std::vector<std::string> last_event_ids;
  int pings = 0;
  int64_t announced = 0;

  // Under mu.
  void PublishLocked(const std::string& mailbox, const std::string& id, const std::string& text) {
    // The log keeps the event for streams that open later; the loop below queues it for those
    // already open.
    events[mailbox].emplace_back(id, text);
    for (auto& st : streams) {
      if (st->mailbox == mailbox) st->outbox.push_back(text);
    }
  }

  // Under mu: an event of the relay's own when it announces uploads.
  void AnnounceLocked(const std::string& mailbox, const std::string& event, nlohmann::json data) {
    if (!opts.announce) return;
    // One counter serves all mailboxes, so the ids run relay-1, relay-2 and so on across them.
    const std::string id = fmt::format("relay-{}", ++announced);
    PublishLocked(mailbox, id, nlohmann::json{{"id", id}, {"event", event}, {"data", std::move(data)}}.dump());
  }

  void ServeStream(std::shared_ptr<tcp::socket> sock, http::request<http::string_body> req, std::string mailbox,
                   beast::flat_buffer& buf) {
    namespace websocket = beast::websocket;
    // Wraps a reference, so the socket itself stays at hand for dropping the connection without a
    // close frame.
    websocket::stream<tcp::socket&> ws(*sock);
    std::vector<std::string> ids;
    auto st = std::make_shared<Stream>();
    st->mailbox = mailbox;
    {
      // The replay is read and the stream registered under one lock. An event published meanwhile
      // would otherwise be lost between the two steps or sent twice.
      std::lock_guard l(mu);
      ids = opts.subscription_ids;
      std::string last(req["Last-Event-ID"]);
      last_event_ids.push_back(last);
      auto& log = events[mailbox];
      size_t from = 0;
      // Finds where the client left off. With a log of a, b, c and a last id of b, `from` becomes
      // 2 and only c is sent again; an empty or unknown id leaves it at 0 and replays the whole
      // log.
      for (size_t i = 0; i < log.size(); ++i) {
        if (!last.empty() && log[i].first == last) from = i + 1;
      }
      for (size_t i = from; i < log.size(); ++i) st->outbox.push_back(log[i].second);
      streams.push_back(st);
    }
    // Runs inside accept() below, which therefore has to be called without holding the mutex.
    // `insert` lets the subscription header appear several times, where `set` would keep only one.
    ws.set_option(websocket::stream_base::decorator([&](websocket::response_type& res) {
      for (const auto& id : ids) res.insert("X-Kivo-Relay-Subscription-ID", id);
      std::lock_guard l(mu);
      if (opts.inline_max >= 0) res.set("X-Kivo-Relay-Inline-Max-Bytes", std::to_string(opts.inline_max));
    }));
    beast::error_code ec;
    (void)buf;
    // Serve has already read the upgrade request from the socket, so it is passed in here and not
    // read again.
    ws.accept(req, ec);
    // Takes the stream off the list, so it no longer counts as open or gets messages. It locks the
    // mutex, so it must not be called while that is held.
    auto done = [&] {
      std::lock_guard l(mu);
      std::erase(streams, st);
    };
    if (ec) return done();
    ws.text(true);
    // One thread serves both directions: each round sends what is queued, then obeys a close flag,
    // then waits briefly for the client.
    for (;;) {
      std::vector<std::string> out;
      bool normal = false, cut = false;
      {
        std::lock_guard l(mu);
        // Takes the whole queue at once, so the slow network writes below happen without the lock.
        out.swap(st->outbox);
        normal = st->close_normal;
        // A stopping relay is treated as a cut, so an open stream ends and its thread can be
        // joined.
        cut = st->cut || stopping;
      }
      // Sent before the flags are looked at, so messages queued ahead of CloseStreams still go
      // out.
      for (const auto& m : out) {
        ws.write(asio::buffer(m), ec);
        if (ec) return done();
      }
      if (cut) {
        // No close frame is sent, so the client sees a broken connection and not an orderly end.
        sock->shutdown(tcp::socket::shutdown_both, ec);
        sock->close(ec);
        return done();
      }
      if (normal) {
        ws.close(beast::websocket::close_code::normal, ec);
        // Drain until the client's close answer.
        beast::flat_buffer b;
        while (!ec) ws.read(b, ec);
        return done();
      }
      pollfd p{sock->native_handle(), POLLIN, 0};
      // The read below blocks, so it runs only when the socket has input. The 10 ms limit keeps
      // newly queued messages and flags from waiting on a quiet client.
      if (::poll(&p, 1, 10) <= 0) continue;
      beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) {
        std::lock_guard l(mu);
        // Records the code of the client's close frame, or -1 when the connection ended in another
        // way. Streams ended by CloseStreams return earlier and leave no entry.
        close_codes.push_back(ec == beast::websocket::error::closed ? static_cast<int>(ws.reason().code) : -1);
        break;
      }
      std::string text = beast::buffers_to_string(b.data());
      bool silent_now;
      {
        std::lock_guard l(mu);
        silent_now = opts.silent;
        // Pings are counted even when `silent` holds back the pong, so a test can see that the
        // client kept trying.
        if (text == "ping") ++pings;
      }
      if (text == "ping" && !silent_now) {
        ws.write(asio::buffer(std::string_view("pong")), ec);
        if (ec) break;
      }
    }
    done();
  }

  void Accept() {
    while (!stopping) {
      auto sock = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*sock, ec);
      // The second test catches the connection that the destructor makes only to wake this thread.
      if (ec || stopping) return;
      std::lock_guard l(mu);
      // The list keeps every socket until the relay is destroyed, so the destructor can shut down
      // those whose threads are blocked in a read.
      sockets.push_back(sock);
      conns.emplace_back([this, sock] { Serve(sock); });
    }
  }

  void Serve(std::shared_ptr<tcp::socket> sock) {
    // Lives across requests, because a read may already have taken in bytes of the next one.
    beast::flat_buffer buf;
    for (;;) {
      // A parser handles a single message, so each request gets a new one. The limit is raised to
      // 64 MiB because Beast's default for requests is too small for large uploads.
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      beast::error_code ec;
      http::read(*sock, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      Seen s;
      s.method = std::string(req.method_string());
      s.target = std::string(req.target());
      for (const auto& f : req) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      s.body = req.body();
      // The path alone decides which role answers, as relay and storage share one port.
      s.storage = s.target.starts_with("/storage/");
      if (beast::websocket::is_upgrade(req) && !s.storage) {
        std::optional<Reply> refused;
        std::function<std::optional<Reply>(const Seen&)> h;
        {
          std::lock_guard l(mu);
          h = inject;
          seen.push_back(s);
        }
        if (h) refused = h(s);
        std::string path = s.target.substr(0, s.target.find('?'));
        auto p = Split(path);
        // The hook's refusal wins. Otherwise the access key is checked before the owner's
        // signature, so a wrong key gives 401 and a wrong owner 403.
        if (!refused) {
          std::lock_guard l(mu);
          if (!opts.access_keys.empty() && !opts.access_keys.contains(s.Header("X-Kivo-Relay-Key"))) {
            refused = Error(401, "unauthorized");
          } else if (p.size() != 5 || p[4] != "events" || !OwnerOK(s, p[3])) {
            refused = Error(403, "forbidden");
          }
        }
        // The stream takes over the connection for the rest of its life, so no further HTTP
        // request is read from it.
        if (!refused) return ServeStream(sock, std::move(req), p[3], buf);
        http::response<http::string_body> res{static_cast<http::status>(refused->status), 11};
        for (const auto& [k, v] : refused->headers) res.set(k, v);
        res.body() = refused->body;
        res.prepare_payload();
        http::write(*sock, res, ec);
        // A refused upgrade leaves the connection open for another request.
        continue;
      }
      Reply reply;
      std::optional<Reply> injected;
      std::function<std::optional<Reply>(const Seen&)> hook;
      {
        std::lock_guard l(mu);
        // Copied under the lock and called without it, so a hook may use Relay's methods without
        // deadlock.
        hook = inject;
      }
      // The request is logged after the hook returns, so a hook that calls Requests() here sees
      // only earlier ones. An upgrade is logged before its hook.
      if (hook) injected = hook(s);
      {
        std::lock_guard l(mu);
        Seen recorded = s;
        // Only the logged copy is shortened; Handle still gets the full body.
        if (recorded.body.size() > 4096) recorded.body.resize(4096);  // keep the log small
        seen.push_back(std::move(recorded));
      }
      if (injected) {
        reply = std::move(*injected);
      } else {
        std::lock_guard l(mu);
        // The lock is held for the whole answer, so a request changes mailboxes and storage as one
        // step.
        reply = Handle(s);
      }
      if (reply.cut) {
        // The relay keeps every socket until it stops: shut this one now.
        sock->shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
      if (reply.stall) {
        // Until the client gives up: a read sees its close.
        char c;
        // Also returns when the destructor shuts the socket, so a stalled request cannot hold up
        // the end of a test.
        sock->read_some(asio::buffer(&c, 1), ec);
        return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      bool has_inline = false, has_direct = false;
      for (const auto& [k, v] : reply.headers) {
        res.set(k, v);
        has_inline |= EqualFold(k, "X-Kivo-Relay-Inline-Max-Bytes");
        has_direct |= EqualFold(k, "X-Kivo-Relay-Direct-Max-Bytes");
      }
      // Limits set by a hook's reply win over the options, and a negative option leaves the header
      // out. Storage answers carry neither.
      if (!s.storage) {
        std::lock_guard l(mu);
        if (!has_inline && opts.inline_max >= 0) res.set("X-Kivo-Relay-Inline-Max-Bytes", std::to_string(opts.inline_max));
        if (!has_direct && opts.direct_max >= 0) res.set("X-Kivo-Relay-Direct-Max-Bytes", std::to_string(opts.direct_max));
      }
      res.body() = std::move(reply.body);
      // Derives Content-Length from the body, so it must come after the body is set.
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::write(*sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  // Owner signature over method, target and body, for mailbox `mb`
  // (mu held).
  bool OwnerOK(const Seen& s, const std::string& mb) {
    // `answer_as` replaces the origin in both the mailbox id and the signed payload, so a client
    // that signs for another origin fails here.
    const std::string& origin = opts.answer_as.empty() ? this->origin : opts.answer_as;
    auto pub = encoding::Base64UrlDecode(s.Header("X-Kivo-PubKey"));
    auto sig = encoding::Base64UrlDecode(s.Header("X-Kivo-Sig"));
    std::string ts = s.Header("X-Kivo-Timestamp"), nonce = s.Header("X-Kivo-Nonce");
    if (!pub || !sig || ts.empty() || nonce.empty()) return false;
    auto id = relaycrypto::DeriveMailboxID(origin, *pub);
    if (!id || *id != mb) return false;
    int64_t t = 0;
    // stoll throws on text that is no number and on overflow; both count as a failed signature.
    try {
      t = std::stoll(ts);
    } catch (...) {
      return false;
    }
    // The header holds seconds and NowMs milliseconds, hence the division. Up to 300 seconds of
    // difference is accepted either way.
    if (std::llabs(t - NowMs() / 1000) > 300) return false;
    auto payload = relaycrypto::OwnerAuthPayload(origin, s.method, s.target, ts, nonce, cryptoutil::Sha256(s.body));
    return payload && identity::VerifyRelayAuth(*pub, *payload, *sig);
  }

  bool SenderOK(const Seen& s, Mailbox& m) {
    std::string auth = s.Header("Authorization");
    if (!auth.starts_with("Bearer ")) return false;
    // Mailboxes store token hashes, so the token after the seven characters of "Bearer " is hashed
    // before the lookup.
    return m.senders.contains(relaycrypto::TokenHash(auth.substr(7)));
  }

  // Chunk 2 of transfer t1 gets the path /storage/t1/2 with a query. Handle cuts the query off, so
  // the upload lands under the same key that a commit looks up.
  nlohmann::json Grant(const std::string& tid, int64_t i) {
    return {{"index", i},
            {"method", "PUT"},
            {"url", fmt::format("{}/storage/{}/{}?sig=test", origin, tid, i)},
            {"headers", {{"Content-Type", "application/octet-stream"}}},
            {"expires_at_ms", NowMs() + 600'000}};
  }

  // Runs under the mutex held by Serve. Routes go by the number of path parts and the method, and
  // each mailbox route checks its owner or sender before it changes anything.
  Reply Handle(const Seen& s) {
    std::string path = s.target.substr(0, s.target.find('?'));
    if (s.storage) {
      if (s.method == "PUT") {
        storage[path] = s.body;
        return Reply{200, {}, ""};
      }
      if (s.method == "GET") {
        auto it = storage.find(path);
        if (it == storage.end()) return Reply{404, {}, ""};
        return Reply{200, {{"Content-Type", "application/octet-stream"}}, it->second};
      }
      return Reply{405, {}, ""};
    }
    if (!opts.access_keys.empty() && !opts.access_keys.contains(s.Header("X-Kivo-Relay-Key")))
      return Error(401, "unauthorized");
    auto p = Split(path);
    if (p.size() < 5 || p[0] != "v1" || p[1] != "relay" || p[2] != "mailboxes") return Error(404, "not_found");
    const std::string& mb = p[3];
    // Creates the mailbox on first mention, so no separate step sets one up.
    Mailbox& m = mailboxes[mb];
    // senders/<id>
    if (p.size() == 6 && p[4] == "senders") {
      if (!OwnerOK(s, mb)) return Error(403, "forbidden");
      if (s.method == "PUT") {
        int64_t max = 0;
        if (!s.body.empty()) {
          // With exceptions off, bad JSON gives a discarded value, which is not an object and so
          // ends in the 400 below.
          auto j = nlohmann::json::parse(s.body, nullptr, false);
          if (!j.is_object() || !j.contains("max_bytes")) return Error(400, "invalid_json");
          max = j["max_bytes"].get<int64_t>();
        }
        m.senders[p[5]] = max;
        return Reply{204, {}, ""};
      }
      if (s.method == "DELETE") {
        if (m.senders.erase(p[5]) == 0) return Error(404, "not_found");
        return Reply{204, {}, ""};
      }
      return Error(405, "method");
    }
    if (p.size() == 5 && p[4] == "events" && s.method == "DELETE") {
      if (!OwnerOK(s, mb)) return Error(403, "forbidden");
      return Reply{204, {}, ""};
    }
    if (p.size() == 5 && (p[4] == "transfers" || p[4] == "reserved-transfers")) {
      if (s.method == "GET" && p[4] == "transfers") {
        if (!OwnerOK(s, mb)) return Error(403, "forbidden");
        nlohmann::json list = nlohmann::json::array();
        for (auto& [tid, t] : m.transfers) {
          // Rebuilt from the chunk slots for every listing: three chunks of which the first and
          // last are present set bits 0 and 2.
          relaycrypto::Bitmap bits = relaycrypto::NewBitmap(static_cast<int64_t>(t.chunks.size()));
          for (size_t i = 0; i < t.chunks.size(); ++i) {
            if (t.chunks[i]) relaycrypto::SetBit(bits, static_cast<int64_t>(i));
          }
          list.push_back({{"transfer_id", tid},
                          {"envelope", t.envelope},
                          {"available_bitmap", relaycrypto::EncodeBitmap(bits)},
                          {"expires_at_ms", t.expires_at_ms}});
        }
        return Json(200, {{"transfers", list}});
      }
      if (s.method != "POST") return Error(405, "method");
      if (!SenderOK(s, m)) return Error(403, "forbidden");
      std::string type = s.Header("Content-Type");
      nlohmann::json env;
      std::optional<std::string> payload;
      std::string mode = "presigned";
      // The content type picks the upload mode. JSON holds the envelope alone and the chunks
      // follow by presigned upload; the two frame types carry envelope and payload together.
      if (type == "application/json") {
        env = nlohmann::json::parse(s.body, nullptr, false);
        if (!env.is_object()) return Error(400, "invalid_json");
      } else if (type == "application/vnd.kivo.relay-inline-v1" || type == "application/vnd.kivo.relay-direct-v1") {
        bool direct = type.ends_with("direct-v1");
        auto f = relaycrypto::DecodeSingleFrame(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.body.data()), s.body.size()));
        if (!f) return Error(400, "invalid_json");
        int64_t max = direct ? opts.direct_max : opts.inline_max;
        // A negative limit means none, and a payload of exactly the limit is accepted.
        if (max >= 0 && static_cast<int64_t>(f->payload.size()) > max) return Error(413, "too_large");
        env = nlohmann::json(f->envelope.ToJson());
        payload = std::string(f->payload.begin(), f->payload.end());
        mode = direct ? "direct" : "inline";
      } else {
        return Error(415, "unsupported");
      }
      std::string tid = env.value("transfer_id", std::string());
      int64_t n = env.value("total_chunks", int64_t{0});
      // Checked before the slots are allocated, so the client's number cannot size the vector
      // beyond 4096.
      if (tid.empty() || n < 1 || n > 4096) return Error(400, "invalid_envelope");
      Transfer t;
      t.envelope = env;
      t.chunks.resize(static_cast<size_t>(n));
      t.expires_at_ms = NowMs() + 3'600'000;
      t.reserved = p[4] == "reserved-transfers";
      // A framed payload is chunk 0 and counts as available at once, without a commit.
      if (payload) t.chunks[0] = std::move(*payload);
      nlohmann::json resp = {{"transfer_id", tid},
                             {"expires_at_ms", t.expires_at_ms},
                             {"max_chunk_bytes", 4'194'320},
                             {"upload_mode", mode}};
      if (mode == "presigned" && opts.preissue_grants) {
        resp["upload_urls"] = nlohmann::json::array();
        for (int64_t i = 0; i < n; ++i) resp["upload_urls"].push_back(Grant(tid, i));
      }
      relaycrypto::Bitmap bits = relaycrypto::NewBitmap(n);
      // Read before `t` is moved into the map on the next line. Posting the same transfer id again
      // replaces the earlier transfer and its chunks.
      if (t.chunks[0]) relaycrypto::SetBit(bits, 0);
      m.transfers[tid] = std::move(t);
      AnnounceLocked(mb, "transfer_announced",
                     {{"transfer_id", tid}, {"envelope", env}, {"available_bitmap", relaycrypto::EncodeBitmap(bits)}});
      return Json(201, resp);
    }
    if (p.size() < 6 || p[4] != "transfers") return Error(404, "not_found");
    // Looked up early, but a missing transfer is reported only after the permission check in the
    // delete branch.
    auto it = m.transfers.find(p[5]);
    if (p.size() == 6 && s.method == "DELETE") {
      // Both sides may delete. The presence of a signature picks the check, so a request with a
      // bad one is not tried again as a sender.
      bool owner = s.HasHeader("X-Kivo-Sig");
      if (owner ? !OwnerOK(s, mb) : !SenderOK(s, m)) return Error(403, "forbidden");
      if (it == m.transfers.end()) return Error(404, "not_found");
      // A reservation cancel is told from a plain delete by this header, which the answer repeats.
      bool cancel = s.Header("X-Kivo-Relay-Reservation-Cancel") == "1";
      m.transfers.erase(it);
      if (cancel) return Reply{204, {{"X-Kivo-Relay-Reservation-Cancel", "1"}}, ""};
      return Reply{204, {}, ""};
    }
    if (it == m.transfers.end()) return Error(404, "not_found");
    Transfer& t = it->second;
    if (p.size() == 7 && p[6] == "ack" && s.method == "POST") {
      if (!OwnerOK(s, mb)) return Error(403, "forbidden");
      // Ends the transfer and makes `t` invalid. Bytes uploaded by presigned URL stay in
      // `storage`.
      m.transfers.erase(it);
      return Reply{204, {}, ""};
    }
    if (p.size() >= 8 && p[6] == "chunks") {
      // Text that is no number leaves -1, which the range check below turns into a 404.
      int64_t i = -1;
      try {
        i = std::stoll(p[7]);
      } catch (...) {
      }
      if (i < 0 || i >= static_cast<int64_t>(t.chunks.size())) return Error(404, "not_found");
      std::string key = fmt::format("/storage/{}/{}", p[5], i);
      if (p.size() == 9 && p[8] == "upload-url" && s.method == "POST") {
        if (!SenderOK(s, m)) return Error(403, "forbidden");
        return Json(200, Grant(p[5], i));
      }
      if (p.size() == 9 && p[8] == "commit" && s.method == "POST") {
        if (!SenderOK(s, m)) return Error(403, "forbidden");
        // The commit copies the uploaded bytes into the slot, which is what makes the chunk
        // available. Nothing uploaded yet gives 409.
        auto st = storage.find(key);
        if (st == storage.end()) return Error(409, "not_uploaded");
        t.chunks[static_cast<size_t>(i)] = st->second;
        AnnounceLocked(mb, "chunk_ready", {{"transfer_id", p[5]}, {"chunk_index", i}});
        return Reply{204, {}, ""};
      }
      if (p.size() == 8 && s.method == "GET") {
        if (!OwnerOK(s, mb)) return Error(403, "forbidden");
        if (!t.chunks[static_cast<size_t>(i)]) return Error(404, "not_ready");
        if (opts.presigned_downloads) {
          // An inline or direct payload was never uploaded to storage, so the chunk is placed
          // there for the URL to find.
          storage[key] = *t.chunks[static_cast<size_t>(i)];
          return Json(200, {{"method", "GET"},
                            {"url", origin + key + "?sig=test"},
                            {"expires_at_ms", NowMs() + 600'000},
                            {"size", t.chunks[static_cast<size_t>(i)]->size()}});
        }
        return Reply{200, {{"Content-Type", "application/octet-stream"}}, *t.chunks[static_cast<size_t>(i)]};
      }
    }
    return Error(404, "not_found");
  }
};

Relay::Relay(Options opts) : s_(std::make_shared<State>()) {
  s_->opts = std::move(opts);
  // Port 0 lets the system choose a free port, which is read back after binding. Tests can so run
  // side by side.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s_->acceptor.open(ep.protocol());
  s_->acceptor.set_option(asio::socket_base::reuse_address(true));
  s_->acceptor.bind(ep);
  s_->acceptor.listen();
  s_->port = s_->acceptor.local_endpoint().port();
  s_->origin = fmt::format("http://127.0.0.1:{}", s_->port);
  // Started last, since the thread reads the fields set above. The socket already listens, so a
  // client may connect as soon as the constructor returns.
  s_->accept_thread = std::thread([s = s_.get()] { s->Accept(); });
}

Relay::~Relay() {
  // The order matters: `stopping` is set before the wake-up connection, and the accept thread is
  // joined before the lists are read, so no connection can be added afterwards.
  s_->stopping = true;
  beast::error_code ec;
  // A blocking accept is not woken by closing its socket: wake it with a
  // connection of our own.
  {
    asio::io_context io;
    tcp::socket wake(io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s_->port), ec);
  }
  s_->accept_thread.join();
  s_->acceptor.close(ec);
  std::vector<std::thread> conns;
  {
    std::lock_guard l(s_->mu);
    for (auto& sock : s_->sockets) sock->shutdown(tcp::socket::shutdown_both, ec);
    // Taken out under the lock and joined outside it, because connection threads may need the
    // mutex to finish.
    conns.swap(s_->conns);
  }
  for (auto& t : conns) t.join();
}

const std::string& Relay::Origin() const { return s_->origin; }
uint16_t Relay::Port() const { return s_->port; }

// Replaces all options at once. Later requests see the new values, while a stream keeps the
// subscription ids it opened with.
void Relay::SetOptions(Options opts) {
  std::lock_guard l(s_->mu);
  s_->opts = std::move(opts);
}

void Relay::SetInject(std::function<std::optional<Reply>(const Seen&)> inject) {
  std::lock_guard l(s_->mu);
  s_->inject = std::move(inject);
}

std::vector<Seen> Relay::Requests() const {
  std::lock_guard l(s_->mu);
  return s_->seen;
}

void Relay::ClearRequests() {
  std::lock_guard l(s_->mu);
  s_->seen.clear();
}

// A chunk that was uploaded and committed is held twice: 100 bytes count as 200, and as 100 once
// the transfer is acknowledged.
int64_t Relay::StoredBytes() const {
  std::lock_guard l(s_->mu);
  int64_t n = 0;
  for (const auto& [k, v] : s_->storage) n += static_cast<int64_t>(v.size());
  for (const auto& [id, m] : s_->mailboxes) {
    for (const auto& [tid, t] : m.transfers) {
      for (const auto& c : t.chunks) n += c ? static_cast<int64_t>(c->size()) : 0;
    }
  }
  return n;
}

void Relay::PublishEvent(const std::string& mailbox, const std::string& id, const std::string& text) {
  std::lock_guard l(s_->mu);
  s_->PublishLocked(mailbox, id, text);
}

// Goes to the open streams of every mailbox and is not logged, so a later stream never gets it.
void Relay::SendRaw(const std::string& text) {
  std::lock_guard l(s_->mu);
  for (auto& st : s_->streams) st->outbox.push_back(text);
}

// Only sets flags; each stream's thread acts on its next round, so OpenStreams drops a little
// later.
void Relay::CloseStreams(bool abrupt) {
  std::lock_guard l(s_->mu);
  for (auto& st : s_->streams) (abrupt ? st->cut : st->close_normal) = true;
}

// A stream counts from just before its handshake is answered.
int Relay::OpenStreams() const {
  std::lock_guard l(s_->mu);
  return static_cast<int>(s_->streams.size());
}

std::vector<int> Relay::CloseCodes() const {
  std::lock_guard l(s_->mu);
  return s_->close_codes;
}

// One entry per stream in opening order, empty when the client sent no such header.
std::vector<std::string> Relay::LastEventIDs() const {
  std::lock_guard l(s_->mu);
  return s_->last_event_ids;
}

int Relay::Pings() const {
  std::lock_guard l(s_->mu);
  return s_->pings;
}

}  // namespace kivo::relayclient::testrelay

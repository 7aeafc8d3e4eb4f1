#include "internal/relayclient/events.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <exception>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/encoding/encoding.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/relaycrypto/ids.h"
#include "internal/relayclient/records.h"
#include "internal/textutil/utf8.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::relayclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxMessage = 1 << 20;
constexpr size_t kMaxInlineText = 87'382;


// What a handshake produced.
struct Dialled {
  int status = 0;  // the refusal's status; 101 when connected
  Response answer;
  std::optional<Error> error;  // no answer at all
};

std::optional<SSEEvent> DecodeEvent(const Client& c, const std::string& text) {
  auto parsed = jsonutil::ParseStrict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& outer = *parsed;
  auto dit = outer.find("data");
  if (dit == outer.end() || dit->is_null()) return std::nullopt;
  nlohmann::json data = *dit;
  if (data.is_string()) {
    // An event whose data is itself JSON text.
    auto inner = jsonutil::ParseStrict(data.get<std::string>());
    if (!inner) return std::nullopt;
    data = std::move(*inner);
  }
  if (!data.is_object()) return std::nullopt;
  SSEEvent e;
  auto str = [&](const nlohmann::json& j, const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str(data, "id", e.id) || !str(data, "event", e.event) || !str(data, "transfer_id", e.transfer_id) ||
      !str(data, "available_bitmap", e.available_bitmap))
    return std::nullopt;
  if (auto it = data.find("expires_at_ms"); it != data.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    e.expires_at_ms = it->get<int64_t>();
  }
  if (auto it = data.find("chunk_index"); it != data.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    e.chunk_index = it->get<int64_t>();
  }
  if (auto it = data.find("envelope"); it != data.end() && !it->is_null()) {
    auto env = relaycrypto::EnvelopeFromJson(*it);
    if (!env) return std::nullopt;
    e.envelope = std::move(*env);
  }
  std::string outer_id, outer_event;
  if (e.id.empty() && str(outer, "id", outer_id)) e.id = outer_id;
  if (e.event.empty() && str(outer, "event", outer_event)) e.event = outer_event;
  if (e.event == "chunk_ready" && e.chunk_index == 0) {
    if (auto it = data.find("download_grant"); it != data.end() && it->is_object()) {
      std::string g = it->dump();
      if (!g.empty() && g.size() <= 8192) {
        auto grant = records::PresignedDownloadFromJson(*it);
        if (grant && c.UsableDownloadGrant(&*grant)) e.download_grant = std::move(*grant);
      }
    }
  }
  if ((e.event == "transfer_announced" || e.event == "transfer_single_ready") && e.envelope &&
      e.envelope->total_chunks == 1) {
    std::string b64;
    if (str(data, "inline_chunk_b64", b64) && !b64.empty() && b64.size() <= kMaxInlineText) {
      auto raw = encoding::Base64UrlDecode(b64);
      if (raw && !raw->empty() && raw->size() <= 65'536 &&
          static_cast<int64_t>(raw->size()) == e.envelope->total_ciphertext_bytes)
        e.inline_chunk = std::move(*raw);
    }
  }
  return e;
}

// One subscription over an established WebSocket of type WS. Everything
// runs as completion handlers on one io_context on the calling thread; the
// session must outlive that io_context's run(), which returns only once
// every handler has completed.
template <class WS>
class Session {
 public:
  Session(Client& c, const runtime::Context& ctx, WS& ws, asio::io_context& io, const EventHandler& handler)
      : c_(c), ctx_(ctx), ws_(ws), io_(io), handler_(handler), activity_(io), beat_(io) {}

  void Start() {
    last_activity_ = SteadyClock::now();
    ws_.read_message_max(kMaxMessage);
    // The caller's context: a cancellation closes normally (status 1000),
    // a deadline drops the connection.
    alive_ = std::make_shared<bool>(true);
    reg_ = ctx_.OnDone([this, alive = alive_] {
      bool cancelled = ctx_.Err() && ctx_.Err()->Is(runtime::kCanceled);
      asio::post(io_, [this, alive, cancelled] {
        if (*alive && !done_) cancelled ? CloseNormal() : CloseAbrupt();
      });
    });
    ScheduleBeat();
    DoRead();
  }

  // Called once run() has returned.
  Error TakeResult() {
    *alive_ = false;
    return result_.value_or(Error::Relay(0, kUnavailable));
  }
  bool relay_closed() const { return relay_closed_; }
  std::optional<SteadyClock::time_point> last_pong() const { return last_pong_; }

 private:
  void DoRead() {
    buf_.clear();
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) { OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      if (auto e = ctx_.Err()) return Finish(Error::Other(*e));
      if (dead_) return Finish(Error::Relay(0, kUnavailable, kDiagTimeout));
      if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
        relay_closed_ = true;
        return Finish(Error::Other(base::Error::New(std::string(kStreamEnded))));
      }
      return Finish(Error::Relay(0, kUnavailable, "stream_read"));
    }
    last_activity_ = SteadyClock::now();
    activity_.cancel();  // wakes the heartbeat if it waits
    if (ws_.got_text()) {
      std::string text = beast::buffers_to_string(buf_.data());
      if (text == "pong") {
        last_pong_ = SteadyClock::now();
        LogReceiveStep(ctx_, c_.logger().get(), "sse_heartbeat", "", nullptr);
      } else if (auto e = DecodeEvent(c_, text)) {
        if (auto st = handler_(*e); !st) return Finish(st.error());
      } else {
        Error bad = Error::Relay(0, kInvalidResponse);
        LogReceiveStep(ctx_, c_.logger().get(), "sse_decode", "failed", &bad);
      }
    }
    DoRead();
  }

  void ScheduleBeat() {
    if (done_ || closed_) return;
    beat_.expires_after(c_.heartbeat_interval());
    beat_.async_wait([this](beast::error_code ec) {
      if (ec || done_ || closed_) return;
      Probe();
    });
  }

  void Probe() {
    probe_ = SteadyClock::now();
    beast::get_lowest_layer(ws_).expires_after(
        std::min<std::chrono::milliseconds>(c_.heartbeat_timeout(), std::chrono::seconds(10)));
    ws_.async_write(asio::buffer(kPing), [this](beast::error_code ec, size_t) {
      if (done_ || closed_) return;
      beast::get_lowest_layer(ws_).expires_never();
      if (ec) {
        if (!ctx_.Done()) dead_ = true;
        CloseAbrupt();
        return;
      }
      WaitActivity();
    });
  }

  // Any message after the probe counts, not only "pong".
  void WaitActivity() {
    if (done_ || closed_) return;
    if (last_activity_ >= probe_) return ScheduleBeat();
    auto deadline = probe_ + c_.heartbeat_timeout();
    if (SteadyClock::now() >= deadline) {
      dead_ = true;
      CloseAbrupt();
      return;
    }
    activity_.expires_at(deadline);
    activity_.async_wait([this](beast::error_code) { WaitActivity(); });
  }

  void Finish(Error e) {
    if (!result_) result_ = std::move(e);
    done_ = true;
    beat_.cancel();
    activity_.cancel();
    CloseAbrupt();
  }

  void CloseNormal() {
    if (closed_) return;
    closed_ = true;
    beat_.cancel();
    activity_.cancel();
    ws_.async_close(websocket::close_code::normal, [this](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  void CloseAbrupt() {
    closed_ = true;
    beat_.cancel();
    activity_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  static constexpr std::string_view kPing = "ping";
  Client& c_;
  const runtime::Context& ctx_;
  WS& ws_;
  asio::io_context& io_;
  const EventHandler& handler_;
  asio::steady_timer activity_, beat_;
  beast::flat_buffer buf_;
  SteadyClock::time_point last_activity_, probe_;
  std::optional<SteadyClock::time_point> last_pong_;
  std::optional<Error> result_;
  std::shared_ptr<bool> alive_;
  runtime::Context::Registration reg_;
  bool dead_ = false, closed_ = false, done_ = false, relay_closed_ = false;
};

struct Target {
  bool tls = false;
  std::string host, port, target, authority;
};

// Where a connection set-up stopped.
enum class SetupStage : uint8_t { kDNS, kConnect, kTLS, kWebSocket };

struct SetupOutcome {
  beast::error_code ec;  // of the step that failed; empty when connected
  SetupStage stage = SetupStage::kDNS;
  bool timed_out = false;  // the set-up limit passed first
  bool ctx_done = false;   // the caller's context ended first
};

// One connection set-up: resolve, TCP connect, TLS (for wss) and the
// WebSocket handshake, all as handlers on `io` on the calling thread. A
// relay that accepts the connection and then says nothing would otherwise
// hold the caller forever, so the set-up is bounded by `limit` (none when
// zero) and by the caller's context: either one closes the socket, which
// fails whichever step is pending, and no later step starts. The system
// resolver cannot be interrupted: a lookup already running finishes first.
template <class WS>
class Dialer {
 public:
  Dialer(const runtime::Context& ctx, asio::io_context& io, WS& ws, const Target& t, websocket::response_type& res)
      : ctx_(ctx), io_(io), ws_(ws), t_(t), res_(res), resolver_(io), timer_(io) {}

  SetupOutcome Run(std::chrono::milliseconds limit) {
    auto alive = std::make_shared<bool>(true);
    if (limit.count() > 0) {
      timer_.expires_after(limit);
      timer_.async_wait([this](beast::error_code ec) {
        if (ec || finished_) return;
        out_.timed_out = true;
        Stop();
      });
    }
    {
      // The callback runs on whichever thread ends the context; the work
      // is handed to the loop. A hand-off still queued when the set-up is
      // over runs in the stream's loop later and must do nothing then.
      auto reg = ctx_.OnDone([this, alive] {
        asio::post(io_, [this, alive] {
          if (!*alive || finished_) return;
          out_.ctx_done = true;
          Stop();
        });
      });
      Resolve();
      io_.run();
      *alive = false;
    }
    io_.restart();
    return out_;
  }

 private:
  void Resolve() {
    resolver_.async_resolve(t_.host, t_.port, [this](beast::error_code ec, tcp::resolver::results_type eps) {
      if (ec || stopped_) return Finish(ec, SetupStage::kDNS);
      beast::get_lowest_layer(ws_).async_connect(eps, [this](beast::error_code ec, const tcp::endpoint&) {
        if (ec || stopped_) return Finish(ec, SetupStage::kConnect);
        Secure();
      });
    });
  }

  void Secure() {
    if constexpr (std::is_same_v<WS, websocket::stream<beast::tcp_stream>>) {
      Upgrade();
    } else {
      SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), t_.host.c_str());
      ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(t_.host));
      ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [this](beast::error_code ec) {
        if (ec || stopped_) return Finish(ec, SetupStage::kTLS);
        Upgrade();
      });
    }
  }

  void Upgrade() {
    ws_.async_handshake(res_, t_.authority, t_.target,
                        [this](beast::error_code ec) { Finish(ec, SetupStage::kWebSocket); });
  }

  // A step that succeeded just as the set-up was stopped still fails it:
  // the socket is closed by then.
  void Finish(beast::error_code ec, SetupStage stage) {
    if (finished_) return;
    finished_ = true;
    out_.ec = (!ec && stopped_) ? beast::error_code(asio::error::operation_aborted) : ec;
    out_.stage = stage;
    timer_.cancel();
  }

  void Stop() {
    stopped_ = true;
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  const runtime::Context& ctx_;
  asio::io_context& io_;
  WS& ws_;
  const Target& t_;
  websocket::response_type& res_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  SetupOutcome out_;
  bool stopped_ = false, finished_ = false;
};

}  // namespace

std::optional<SSEEvent> DecodeSSEMessage(const Client& client, const std::string& text) {
  return DecodeEvent(client, text);
}

std::string ParseSubscriptionID(const std::vector<std::string>& values) {
  if (values.size() != 1) return {};
  std::string_view v = textutil::TrimSpace(values[0]);
  if (v.empty() || v.size() > 128) return {};
  for (char c : v) {
    if (c < '!' || c > '~') return {};
  }
  return std::string(v);
}

Result<std::string> ToWebSocketURL(std::string_view url) {
  auto u = urlparse::Parse(url);
  if (!u || u->host.empty()) return FailRelay(0, kInvalidArgument);
  size_t colon = url.find(':');
  std::string rest(url.substr(colon));
  if (u->scheme == "http") return "ws" + rest;
  if (u->scheme == "https") return "wss" + rest;
  return FailRelay(0, kInvalidArgument);
}

Status DeleteSubscription(Client& c, const runtime::Context& ctx, const relaycrypto::Signer* signer,
                          std::string_view mailbox, std::string_view subscription_id) {
  std::string id = ParseSubscriptionID({std::string(subscription_id)});
  if (id.empty()) return FailRelay(0, kInvalidArgument);
  nlohmann::json body = {{"subscription_id", id}};
  std::string text = body.dump();
  Request req;
  req.method = "DELETE";
  req.url = fmt::format("{}/v1/relay/mailboxes/{}/events", c.Origin(), mailbox);
  req.headers.Set("Content-Type", "application/json");
  req.body = std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
  if (auto s = c.SignOwnerRequest(req, signer, *req.body); !s) return s;
  auto r = c.Do(ctx, std::move(req), 4096);
  if (!r) return Fail(r.error());
  if (r->status == 200 || r->status == 204 || r->status == 404 || r->status == 405) return {};
  return Fail(MapHTTPStatus(r->status));
}

Error SubscribeEvents(Client& c, const runtime::Context& ctx, const relaycrypto::Signer* signer,
                      std::string_view mailbox, std::string_view last_event_id, const EventHandler& handler) {
  return SubscribeEventsWithReady(c, ctx, signer, mailbox, last_event_id, nullptr, handler);
}

namespace {

// The events stream of a mailbox, at the client's origin; none when the
// origin is no http(s) address.
std::optional<Target> EventsTarget(const Client& c, std::string_view mailbox) {
  std::string path = fmt::format("/v1/relay/mailboxes/{}/events", mailbox);
  if (!c.disable_inline()) path += "?inline=1";
  std::string http_url = c.Origin() + path;
  auto ws_url = ToWebSocketURL(http_url);
  auto u = urlparse::Parse(http_url);
  if (!ws_url || !u) return std::nullopt;
  Target t;
  t.tls = u->scheme == "https";
  t.host = u->Hostname();
  t.port = u->port.empty() ? (t.tls ? "443" : "80") : u->port;
  t.target = u->path + (u->has_query ? "?" + u->query : "");
  t.authority = u->host + (u->port.empty() ? "" : ":" + u->port);
  return t;
}

// How a set-up failed before the relay answered, if it did.
std::optional<Error> SetupFailure(const SetupOutcome& setup, const runtime::Context& ctx) {
  if (!setup.ec) return std::nullopt;
  // A context that ended stops the set-up with its own error; a
  // connection made just before it ended goes on, and the stream's
  // own watcher closes it.
  if (ctx.Err()) return Error::Other(*ctx.Err());
  if (setup.timed_out) return Error::Relay(0, kUnavailable, kDiagTimeout);
  switch (setup.stage) {
    case SetupStage::kDNS: return Error::Relay(0, kUnavailable, kDiagDNS);
    case SetupStage::kConnect: return Error::Relay(0, kUnavailable);
    case SetupStage::kTLS: return Error::Relay(0, kUnavailable, kDiagTLS);
    case SetupStage::kWebSocket: break;
  }
  return std::nullopt;
}

// One subscription to a mailbox's events, from dialling the stream to its
// end, over TLS or not.
class EventsSubscription {
 public:
  EventsSubscription(Client& c, const runtime::Context& ctx, const relaycrypto::Signer* signer,
                     std::string_view mailbox, std::string_view last_event_id, const std::function<void()>& ready,
                     const EventHandler& handler)
      : c_(c),
        ctx_(ctx),
        signer_(signer),
        mailbox_(mailbox),
        last_event_id_(last_event_id),
        ready_(ready),
        handler_(handler),
        log_(c.logger().get()) {}

  Error Run() {
    LogReceiveStep(ctx_, log_, "sse_connect", "started", nullptr);
    auto t = EventsTarget(c_, mailbox_);
    if (!t) return failConnect(Error::Relay(0, kInvalidArgument));
    t_ = std::move(*t);
    asio::ssl::context tls_ctx(asio::ssl::context::tls_client);
    if (c_.ca_file().empty()) {
      tls_ctx.set_default_verify_paths();
    } else {
      // A file that cannot be read leaves nothing trusted: the handshake fails.
      beast::error_code ca_ec;
      tls_ctx.load_verify_file(c_.ca_file(), ca_ec);
    }
    tls_ctx.set_verify_mode(asio::ssl::verify_peer);
    if (t_.tls) {
      using WS = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;
      serve<WS>([&](std::optional<WS>& ws) { ws.emplace(io_, tls_ctx); });
    } else {
      using WS = websocket::stream<beast::tcp_stream>;
      serve<WS>([&](std::optional<WS>& ws) { ws.emplace(io_); });
    }
    if (!result_) result_ = ctx_.Err() ? Error::Other(*ctx_.Err()) : Error::Relay(0, kUnavailable);
    if (!connected_) return failConnect(*result_);
    deleteIfCancelled();
    logDisconnect();
    return *result_;
  }

 private:
  Error failConnect(Error e) {
    LogReceiveStep(ctx_, log_, "sse_connect", "", &e);
    return e;
  }

  // Dials the stream and, once it is open, serves it until it ends.
  template <class WS, class Make>
  void serve(const Make& make) {
    std::optional<WS> ws;
    Dialled d = dial<WS>(ws, make);
    if (d.status != 0) c_.ObserveInlineCapability(d.answer);
    if (d.error) {
      result_ = *d.error;
      return;
    }
    if (d.status != 101) {
      result_ = MapHTTPStatus(d.status);
      return;
    }
    subscription_ = ParseSubscriptionID(d.answer.headers.GetAll("X-Kivo-Relay-Subscription-ID"));
    connected_ = true;
    LogReceiveStep(ctx_, log_, "sse_connect", "", nullptr);
    if (ready_) ready_();
    Session<WS> s(c_, ctx_, *ws, io_, handler_);
    s.Start();
    io_.run();
    result_ = s.TakeResult();
    last_pong_ = s.last_pong();
    relay_closed_ = s.relay_closed();
  }

  // At most two handshakes: a 401 on the first asks the auth-failure hook
  // for another key, and the second is refused at once if it has none.
  template <class WS, class Make>
  Dialled dial(std::optional<WS>& ws, const Make& make) {
    std::string presented, reject_key;
    bool reject_same = false;
    Dialled d;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      // A fresh connection and signature for each handshake.
      ws.reset();
      make(ws);
      d = Dialled{};
      auto [key, ok] = c_.ResolveAccessKey();
      if (!ok) {
        d.error = Error::Relay(0, kUnavailable, kDiagAuthUnavailable);
        return d;
      }
      if (reject_same && (key.empty() || key == reject_key)) {
        d.error = Error::Relay(401, kPermissionDenied);
        return d;
      }
      presented = key;
      if (auto e = signHandshake(*ws, key)) {
        d.error = std::move(e);
        return d;
      }
      websocket::response_type res;
      SetupOutcome setup = Dialer<WS>(ctx_, io_, *ws, t_, res).Run(c_.control_timeout());
      if (auto e = SetupFailure(setup, ctx_)) {
        d.error = std::move(e);
        return d;
      }
      d.status = static_cast<int>(res.result_int());
      for (const auto& f : res) d.answer.headers.Add(std::string(f.name_string()), std::string(f.value()));
      d.answer.status = d.status;
      if (!setup.ec) {
        d.status = 101;
        return d;
      }
      if (d.status == 0) {
        d.error = ctx_.Err() ? Error::Other(*ctx_.Err()) : Error::Relay(0, kUnavailable);
        return d;
      }
      if (d.status == 401 && attempt == 1 && c_.HasAuthFailureHook()) {
        if (!c_.CallAuthFailureHook(ctx_, presented)) {
          d.error = c_.ResolveAccessKey().second ? Error::Relay(401, kPermissionDenied)
                                                 : Error::Relay(0, kUnavailable, kDiagAuthUnavailable);
          return d;
        }
        reject_same = true;
        reject_key = presented;
        continue;
      }
      return d;
    }
    return d;
  }

  // The handshake's owner signature, access key and resume point.
  template <class WS>
  std::optional<Error> signHandshake(WS& ws, const std::string& key) {
    auto auth = relaycrypto::SignOwnerAuth(signer_, c_.Origin(), "GET", t_.target, {}, c_.clock().Now());
    if (!auth) return Error::Other(auth.error());
    std::string last_id(last_event_id_);
    ws.set_option(websocket::stream_base::decorator([auth = *auth, key, last_id](websocket::request_type& req) {
      req.set("X-Kivo-PubKey", auth.public_key);
      req.set("X-Kivo-Timestamp", auth.timestamp);
      req.set("X-Kivo-Nonce", auth.nonce);
      req.set("X-Kivo-Sig", auth.signature);
      if (!key.empty()) req.set("X-Kivo-Relay-Key", key);
      if (!last_id.empty()) req.set("Last-Event-ID", last_id);
    }));
    return std::nullopt;
  }

  // A subscription the caller cancelled is deleted at the relay, briefly.
  void deleteIfCancelled() {
    if (subscription_.empty() || !ctx_.Err() || !ctx_.Err()->Is(runtime::kCanceled)) return;
    auto [dctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), std::chrono::milliseconds(500));
    (void)DeleteSubscription(c_, dctx, signer_, mailbox_, subscription_);
    cancel();
  }

  void logDisconnect() {
    std::vector<LogAttr> attrs;
    if (last_pong_) {
      auto age = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - *last_pong_).count();
      attrs.push_back({"heartbeat_age_ms", std::to_string(std::max<int64_t>(age, 0))});
    }
    if (relay_closed_) {
      Error eof = Error::Relay(0, "eof");
      LogReceiveStep(ctx_, log_, "sse_disconnect", "closed", &eof, attrs);
    } else {
      LogReceiveStep(ctx_, log_, "sse_disconnect", "", &*result_, attrs);
    }
  }

  Client& c_;
  const runtime::Context& ctx_;
  const relaycrypto::Signer* signer_;
  std::string_view mailbox_;
  std::string_view last_event_id_;
  const std::function<void()>& ready_;
  const EventHandler& handler_;
  Logger* log_;
  Target t_;
  asio::io_context io_;
  std::optional<Error> result_;
  std::string subscription_;
  bool connected_ = false;
  std::optional<SteadyClock::time_point> last_pong_;
  bool relay_closed_ = false;
};

}  // namespace

Error SubscribeEventsWithReady(Client& c, const runtime::Context& ctx, const relaycrypto::Signer* signer,
                               std::string_view mailbox, std::string_view last_event_id,
                               const std::function<void()>& ready, const EventHandler& handler) {
  // Asio and its TLS layer throw what they cannot get (descriptors for the
  // reactor and the socket when the process has none left, memory, a TLS
  // context): the caller gets a failed stream, which it tries again later.
  try {
    return EventsSubscription(c, ctx, signer, mailbox, last_event_id, ready, handler).Run();
  } catch (const std::exception& e) {
    return Error::Other(base::Error::New(fmt::format("relay event stream: {}", e.what())));
  }
}

}  // namespace kivo::relayclient

#include "internal/relayclient/events.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>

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

Error SubscribeEventsWithReady(Client& c, const runtime::Context& ctx, const relaycrypto::Signer* signer,
                               std::string_view mailbox, std::string_view last_event_id,
                               const std::function<void()>& ready, const EventHandler& handler) {
  Logger* log = c.logger().get();
  LogReceiveStep(ctx, log, "sse_connect", "started", nullptr);
  auto fail_connect = [&](Error e) {
    LogReceiveStep(ctx, log, "sse_connect", "", &e);
    return e;
  };
  std::string path = fmt::format("/v1/relay/mailboxes/{}/events", mailbox);
  if (!c.disable_inline()) path += "?inline=1";
  std::string http_url = c.Origin() + path;
  auto ws_url = ToWebSocketURL(http_url);
  auto u = urlparse::Parse(http_url);
  if (!ws_url || !u) return fail_connect(Error::Relay(0, kInvalidArgument));
  Target t;
  t.tls = u->scheme == "https";
  t.host = u->Hostname();
  t.port = u->port.empty() ? (t.tls ? "443" : "80") : u->port;
  t.target = u->path + (u->has_query ? "?" + u->query : "");
  t.authority = u->host + (u->port.empty() ? "" : ":" + u->port);

  asio::io_context io;
  asio::ssl::context tls_ctx(asio::ssl::context::tls_client);
  if (c.ca_file().empty()) {
    tls_ctx.set_default_verify_paths();
  } else {
    // A file that cannot be read leaves nothing trusted: the handshake fails.
    beast::error_code ca_ec;
    tls_ctx.load_verify_file(c.ca_file(), ca_ec);
  }
  tls_ctx.set_verify_mode(asio::ssl::verify_peer);

  std::optional<Error> result;
  std::string subscription;
  bool connected = false;
  std::optional<SteadyClock::time_point> last_pong;
  bool relay_closed = false;

  auto run = [&]<class WS>(auto make) {
    std::optional<WS> ws;
    std::string presented, reject_key;
    bool reject_same = false;
    Dialled d;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      // A fresh connection and signature for each handshake.
      ws.reset();
      make(ws);
      d = Dialled{};
      auto [key, ok] = c.ResolveAccessKey();
      if (!ok) {
        d.error = Error::Relay(0, kUnavailable, kDiagAuthUnavailable);
        break;
      }
      if (reject_same && (key.empty() || key == reject_key)) {
        d.error = Error::Relay(401, kPermissionDenied);
        break;
      }
      presented = key;
      auto auth = relaycrypto::SignOwnerAuth(signer, c.Origin(), "GET", t.target, {}, c.clock().Now());
      if (!auth) {
        d.error = Error::Other(auth.error());
        break;
      }
      std::string last_id(last_event_id);
      ws->set_option(websocket::stream_base::decorator([auth = *auth, key, last_id](websocket::request_type& req) {
        req.set("X-Kivo-PubKey", auth.public_key);
        req.set("X-Kivo-Timestamp", auth.timestamp);
        req.set("X-Kivo-Nonce", auth.nonce);
        req.set("X-Kivo-Sig", auth.signature);
        if (!key.empty()) req.set("X-Kivo-Relay-Key", key);
        if (!last_id.empty()) req.set("Last-Event-ID", last_id);
      }));
      websocket::response_type res;
      SetupOutcome setup = Dialer<WS>(ctx, io, *ws, t, res).Run(c.control_timeout());
      beast::error_code ec = setup.ec;
      // A context that ended stops the set-up with its own error; a
      // connection made just before it ended goes on, and the stream's
      // own watcher closes it.
      if (ec && ctx.Err()) {
        d.error = Error::Other(*ctx.Err());
        break;
      }
      if (ec && setup.timed_out) {
        d.error = Error::Relay(0, kUnavailable, kDiagTimeout);
        break;
      }
      if (ec && setup.stage == SetupStage::kDNS) {
        d.error = Error::Relay(0, kUnavailable, kDiagDNS);
        break;
      }
      if (ec && setup.stage == SetupStage::kConnect) {
        d.error = Error::Relay(0, kUnavailable);
        break;
      }
      if (ec && setup.stage == SetupStage::kTLS) {
        d.error = Error::Relay(0, kUnavailable, kDiagTLS);
        break;
      }
      d.status = static_cast<int>(res.result_int());
      for (const auto& f : res) d.answer.headers.Add(std::string(f.name_string()), std::string(f.value()));
      d.answer.status = d.status;
      if (!ec) {
        d.status = 101;
        break;
      }
      if (d.status == 0) {
        d.error = ctx.Err() ? Error::Other(*ctx.Err()) : Error::Relay(0, kUnavailable);
        break;
      }
      if (d.status == 401 && attempt == 1 && c.HasAuthFailureHook()) {
        if (!c.CallAuthFailureHook(ctx, presented)) {
          d.error = c.ResolveAccessKey().second ? Error::Relay(401, kPermissionDenied)
                                                : Error::Relay(0, kUnavailable, kDiagAuthUnavailable);
          break;
        }
        reject_same = true;
        reject_key = presented;
        continue;
      }
      break;
    }
    if (d.status != 0) c.ObserveInlineCapability(d.answer);
    if (d.error) {
      result = *d.error;
      return;
    }
    if (d.status != 101) {
      result = MapHTTPStatus(d.status);
      return;
    }
    subscription = ParseSubscriptionID(d.answer.headers.GetAll("X-Kivo-Relay-Subscription-ID"));
    connected = true;
    LogReceiveStep(ctx, log, "sse_connect", "", nullptr);
    if (ready) ready();
    Session<WS> s(c, ctx, *ws, io, handler);
    s.Start();
    io.run();
    result = s.TakeResult();
    last_pong = s.last_pong();
    relay_closed = s.relay_closed();
  };

  if (t.tls) {
    using WS = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;
    run.operator()<WS>([&](std::optional<WS>& ws) { ws.emplace(io, tls_ctx); });
  } else {
    using WS = websocket::stream<beast::tcp_stream>;
    run.operator()<WS>([&](std::optional<WS>& ws) { ws.emplace(io); });
  }
  if (!result) result = ctx.Err() ? Error::Other(*ctx.Err()) : Error::Relay(0, kUnavailable);
  if (!connected) return fail_connect(*result);

  if (!subscription.empty() && ctx.Err() && ctx.Err()->Is(runtime::kCanceled)) {
    auto [dctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), std::chrono::milliseconds(500));
    (void)DeleteSubscription(c, dctx, signer, mailbox, subscription);
    cancel();
  }
  std::vector<LogAttr> attrs;
  if (last_pong) {
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - *last_pong).count();
    attrs.push_back({"heartbeat_age_ms", std::to_string(std::max<int64_t>(age, 0))});
  }
  if (relay_closed) {
    Error eof = Error::Relay(0, "eof");
    LogReceiveStep(ctx, log, "sse_disconnect", "closed", &eof, attrs);
  } else {
    LogReceiveStep(ctx, log, "sse_disconnect", "", &*result, attrs);
  }
  return *result;
}

}  // namespace kivo::relayclient

#include "app/service/internal/extapi/handler.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/localapi/errors.h"

namespace kivo::extapi {
namespace {

using Json = nlohmann::ordered_json;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void WriteJson(server::ResponseWriter& w, int status, const Json& v) {
  w.headers().set("Content-Type", "application/json");
  w.Send(status, v.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

// Characters a path may hold without a percent-escape.
bool PathChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

bool CleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (!std::all_of(p.begin(), p.end(), PathChar)) return false;
  if (p.size() > 1 && p.back() == '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  for (std::string_view seg : {"/./", "/../"}) {
    if (p.find(seg) != std::string_view::npos) return false;
  }
  return !(p.ends_with("/.") || p.ends_with("/.."));
}

// Go-style host:port split; false when the value has no port.
bool SplitHostPort(std::string_view v, std::string_view* host, std::string_view* port) {
  if (!v.empty() && v.front() == '[') {
    size_t close = v.find(']');
    if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':') return false;
    *host = v.substr(1, close - 1);
    *port = v.substr(close + 2);
    return port->find(':') == std::string_view::npos;
  }
  size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return false;
  *host = v.substr(0, colon);
  *port = v.substr(colon + 1);
  return host->find(':') == std::string_view::npos;
}

std::optional<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    size_t eq = pair.find('=');
    auto k = server::PercentDecode(pair.substr(0, eq), true);
    auto v = server::PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!k || !v) return std::nullopt;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

bool ValidQuery(const server::Request& req) {
  auto pairs = ParseQuery(req.query);
  if (!pairs) return false;
  std::vector<std::string_view> allowed;
  if (req.method == "GET" &&
      (req.path == "/ext/v1/clipboard" || req.path.starts_with("/ext/v1/clipboard/parts/"))) {
    allowed = {"source", "ref"};
  } else if (req.method == "PUT" && req.path == "/ext/v1/clipboard") {
    allowed = {"mode", "sync"};
  }
  std::set<std::string> seen;
  for (const auto& [k, v] : *pairs) {
    if (v.empty() || !seen.insert(k).second) return false;
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) return false;
  }
  return true;
}

}  // namespace

struct Handler::Admitted {
  std::string token;
  std::shared_ptr<Revocation> revoked;
};

std::shared_ptr<Revocation> Revocation::Make() {
  auto r = std::make_shared<Revocation>();
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  r->ctx = ctx;
  r->fire = cancel;
  return r;
}

std::string_view ReasonPhrase(int status) {
  // Clients of this API match on these texts, so they are fixed here rather
  // than taken from the HTTP library, whose wording follows newer RFCs
  // (413 is "Payload Too Large" there).
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  auto phrase = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string_view(phrase.data(), phrase.size());
}

void FailWith(server::ResponseWriter& w, int status, std::string_view reason) {
  w.CloseAfter();
  Json body;
  body["error"] = std::string(ReasonPhrase(status));
  body["reason"] = reason;
  WriteJson(w, status, body);
}

Failure BackendFailure(const Error& err) {
  if (err.Is(runtime::kDeadlineExceeded)) return {504, "timeout"};
  // A request whose client went away, or a service that is stopping, is
  // not an internal fault: say the service is unavailable.
  if (err.Is(runtime::kCanceled)) return {503, "unavailable"};
  std::string code = api::ReasonOf(err);
  struct Row {
    std::string_view code;
    int status;
    std::string_view reason;
  };
  static constexpr Row kTable[] = {
      {"closed", 503, "unavailable"},         {"cancelled", 503, "unavailable"},
      {"suspended", 503, "unavailable"},      {"unavailable", 503, "unavailable"},
      {"in_use", 409, "conflict"},            {"conflict", 409, "conflict"},
      {"source_changed", 409, "conflict"},    {"timeout", 504, "timeout"},
      {"not_found", 404, "not_found"},        {"resource_expired", 404, "not_found"},
      {"unsupported", 415, "unsupported"},    {"limit_exceeded", 413, "limit_exceeded"},
      {"invalid_argument", 400, "invalid_argument"}, {"permission_denied", 403, "permission_denied"},
      {"resource_exhausted", 429, "resource_exhausted"},
  };
  for (const Row& r : kTable) {
    if (r.code == code) return {r.status, std::string(r.reason)};
  }
  return {500, "internal"};
}

uint64_t RandomStart() {
  std::array<uint8_t, 6> b{};
  cryptoutil::RandomBytes(b);
  uint64_t v = 0;
  for (int i = 5; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

Handler::Handler(Backend& backend, std::string staging_dir, std::string port, bool allow_read,
                 bool allow_write, Authenticate authenticate, HandlerOptions opts)
    : backend_(backend),
      staging_dir_(std::move(staging_dir)),
      port_(std::move(port)),
      allow_read_(allow_read),
      allow_write_(allow_write),
      authenticate_(std::move(authenticate)),
      opts_(opts),
      clock_(opts.clock ? *opts.clock : runtime::SystemClock()),
      events_(RandomStart()),
      writes_(NewWriteRecords()) {}

uint64_t Handler::Publish(const Change& c) {
  return events_.Publish(c, runtime::ToUnixMs(clock_.Now()));
}

bool Handler::ValidHost(std::string_view raw) const {
  std::string host = Lower(raw);
  if (!allow_any_host_) {
    return host == "127.0.0.1:" + port_ || host == "localhost:" + port_ || host == "[::1]:" + port_;
  }
  if (host.empty() || host.find_first_of(" \t\r\n/\\") != std::string::npos) return false;
  std::string_view h, p;
  if (SplitHostPort(host, &h, &p)) return !h.empty() && p == port_;
  return port_ == "80" && host.find(':') == std::string::npos;
}

void Handler::Health(server::ResponseWriter& w) {
  Json caps;
  caps["read"] = allow_read_;
  caps["write"] = allow_write_;
  caps["system_clipboard"] = backend_.ExternalSystemAvailable();
  Json body;
  body["ok"] = true;
  body["capabilities"] = caps;
  WriteJson(w, 200, body);
}

void Handler::Serve(server::Request& req, server::ResponseWriter& w) {
  w.headers().set("Cache-Control", "no-store");
  w.headers().set("X-Content-Type-Options", "nosniff");
  auto hosts = req.HeaderValues("Host");
  bool origin = false;
  for (const auto& o : req.HeaderValues("Origin")) origin = origin || !o.empty();
  if (hosts.size() != 1 || !ValidHost(hosts[0]) || origin) return FailWith(w, 403, "forbidden");

  auto unauthorized = [&w] {
    w.headers().set("WWW-Authenticate", "Bearer");
    FailWith(w, 401, "unauthorized");
  };
  auto auth = req.HeaderValues("Authorization");
  if (auth.size() != 1) return unauthorized();
  size_t blank = auth[0].find(' ');
  if (blank == std::string::npos || Lower(auth[0].substr(0, blank)) != "bearer") {
    return unauthorized();
  }
  Admitted a;
  a.token = auth[0].substr(blank + 1);
  if (a.token.empty()) return unauthorized();
  AuthResult verdict = authenticate_(a.token);
  if (!verdict.accepted) return unauthorized();
  a.revoked = verdict.revoked;

  if (!ValidQuery(req)) return FailWith(w, 400, "invalid_argument");
  if (req.method != "GET" && req.method != "PUT") {
    w.headers().set("Allow", "GET, PUT");
    return FailWith(w, 405, "method_not_allowed");
  }
  if (!CleanPath(req.path)) return FailWith(w, 404, "not_found");

  const std::string& p = req.path;
  if (req.method == "GET" && p == "/ext/v1/health") return Health(w);
  if (req.method == "GET" && p == "/ext/v1/events") return ServeEvents(req, w, a);
  if (p == "/ext/v1/clipboard" && req.method == "PUT") {
    if (!allow_write_) return FailWith(w, 403, "write_disabled");
    return Bounded(req, w, writers_, [this](server::Request& q, server::ResponseWriter& rw) {
      WriteClipboard(q, rw);
    });
  }
  constexpr std::string_view kParts = "/ext/v1/clipboard/parts/";
  bool whole = req.method == "GET" && p == "/ext/v1/clipboard";
  bool part = req.method == "GET" && p.starts_with(kParts) &&
              p.find('/', kParts.size()) == std::string::npos && p.size() > kParts.size();
  if (whole || part) {
    if (!allow_read_) return FailWith(w, 403, "read_disabled");
    std::string index = part ? p.substr(kParts.size()) : std::string();
    return Bounded(req, w, readers_, [this, whole, index](server::Request& q, server::ResponseWriter& rw) {
      if (whole) return ReadClipboard(q, rw);
      ReadPart(q, rw, index);
    });
  }
  FailWith(w, 404, "not_found");
}

void Handler::Bounded(server::Request& req, server::ResponseWriter& w, server::Semaphore& slots,
                      const std::function<void(server::Request&, server::ResponseWriter&)>& op) {
  server::SemaphoreToken token(slots);
  if (!token) return FailWith(w, 429, "resource_exhausted");
  auto [ctx, cancel] = runtime::Context::WithTimeout(req.ctx, opts_.budget, &clock_);
  runtime::Context outer = req.ctx;
  req.ctx = ctx;
  w.SetWriteDeadline(opts_.budget);
  op(req, w);
  w.SetWriteDeadline(runtime::Duration::zero());
  cancel();
  req.ctx = outer;
}

void Handler::ServeEvents(server::Request& req, server::ResponseWriter& w, const Admitted& a) {
  if (!allow_read_) return FailWith(w, 403, "read_disabled");
  // A token revoked between the gate and here is refused like any other,
  // not answered with an empty success.
  if ((a.revoked && a.revoked->Fired()) || req.ctx.Done()) return FailWith(w, 401, "unauthorized");
  auto sub = events_.Subscribe(req.Header("Last-Event-ID"));
  if (!sub.sub) return FailWith(w, 429, "resource_exhausted");
  struct Unsub {
    EventState& s;
    std::shared_ptr<Subscriber> sub;
    ~Unsub() { s.Unsubscribe(sub); }
  } unsub{events_, sub.sub};

  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-cache");
  w.headers().set("X-Accel-Buffering", "no");
  w.CloseAfter();
  if (!w.StartStream(200, std::nullopt)) return;

  auto authorised = [&] {
    AuthResult v = authenticate_(a.token);
    return v.accepted && v.revoked == a.revoked;
  };
  auto frame = [&](std::string_view text) {
    if ((a.revoked && a.revoked->Fired()) || req.ctx.Done() || !authorised()) return false;
    w.SetWriteDeadline(opts_.budget);
    bool ok = w.Write(text);
    w.SetWriteDeadline(runtime::Duration::zero());
    return ok;
  };
  auto event = [&](std::string_view name, uint64_t id, const std::string& data) {
    std::string text;
    if (id != 0) text += "id: " + std::to_string(id) + "\n";
    text += "event: " + std::string(name) + "\ndata: " + data + "\n\n";
    return frame(text);
  };
  Json ready;
  ready["seq"] = sub.seq;
  ready["capabilities"] = Json{{"read", allow_read_},
                               {"write", allow_write_},
                               {"system_clipboard", backend_.ExternalSystemAvailable()}};
  if (!event("ready", 0, ready.dump())) return;
  if (sub.resync && !event("resync", sub.seq, Json{{"seq", sub.seq}}.dump())) return;
  for (const auto& e : sub.backlog) {
    if (!event("clipboard.changed", e.seq, ToJsonText(e))) return;
  }
  for (;;) {
    auto [wctx, cancel] = runtime::Context::WithTimeout(req.ctx, opts_.ping, &clock_);
    runtime::Context::Registration reg;
    if (a.revoked) reg = a.revoked->ctx.OnDone(cancel);
    bool woken = sub.sub->Wait(wctx);
    reg = {};
    cancel();
    if (req.ctx.Done() || (a.revoked && a.revoked->Fired())) return;
    if (!woken) {
      if (!frame(": ping\n\n")) return;
      continue;
    }
    for (;;) {
      auto n = events_.SubscriberNext(*sub.sub);
      if (n.kind == EventState::Next::kNothing) break;
      bool ok = n.kind == EventState::Next::kResync
                    ? event("resync", n.seq, Json{{"seq", n.seq}}.dump())
                    : event("clipboard.changed", n.event.seq, ToJsonText(n.event));
      if (!ok) return;
    }
  }
}

}  // namespace kivo::extapi

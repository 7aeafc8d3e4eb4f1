// History and action routes.
#include <charconv>

#include "app/service/internal/server/body.h"
#include "app/service/internal/server/encode.h"
#include "app/service/internal/server/handler.h"
#include "app/service/internal/server/history_port.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::server {
namespace {

using DepsPtr = std::shared_ptr<RouteDeps>;

template <class T>
std::optional<T> ParseNum(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The filename parameter of Content-Disposition: a quoted string for plain
// ASCII names, the RFC 5987 form for any other.
std::string Disposition(const std::string& name) {
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c >= 0x20 && c < 0x7f;
  if (ascii) {
    std::string q = "attachment; filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  }
  static const char* kHex = "0123456789ABCDEF";
  std::string enc;
  for (unsigned char c : name) {
    if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
      enc += static_cast<char>(c);
    } else {
      enc += '%';
      enc += kHex[c >> 4];
      enc += kHex[c & 15];
    }
  }
  return "attachment; filename*=UTF-8''" + enc;
}

void ListHistory(const DepsPtr& d, Request& req, ResponseWriter& w) {
  api::HistoryQuery q;
  if (auto v = req.QueryValue("limit"); !v.empty()) {
    auto n = ParseNum<int>(v);
    if (!n) return Fail(w, 400, Refuse("limit: not a number"));
    q.limit = *n;
  }
  for (auto [name, out] : {std::pair{"from", &q.from_ms}, std::pair{"before", &q.before_ms}}) {
    if (auto v = req.QueryValue(name); !v.empty()) {
      auto n = ParseNum<int64_t>(v);
      if (!n) return Fail(w, 400, Refuse(std::string(name) + ": not a number"));
      *out = *n;
    }
  }
  q.cursor = req.QueryValue("cursor");
  q.device_id = req.QueryValue("device");
  auto nonempty = [&](const char* name) {
    std::vector<std::string> out;
    for (auto& v : req.QueryValues(name)) {
      if (!v.empty()) out.push_back(std::move(v));
    }
    return out;
  };
  q.kinds = nonempty("kind");
  q.origins = nonempty("origin");
  q.tags = nonempty("tag");
  auto page = d->ports.history.ListHistory(req.ctx, q);
  if (!page) return Fail(w, 500, page.error());
  Reply(w, 200, ToJson(*page));
}

void ServeHistoryContent(const DepsPtr& d, Request& req, ResponseWriter& w) {
  int part = 0;
  if (auto v = req.QueryValue("part"); !v.empty()) {
    auto n = ParseNum<int>(v);
    if (!n || *n < 0) return Fail(w, 400, Refuse("part: not a valid index"));
    part = *n;
  }
  auto c = d->ports.history.OpenHistoryContent(req.ctx, req.Param("id"), part);
  if (!c) return Fail(w, 500, c.error());
  w.headers().set("Content-Type", c->mime.empty() ? "application/octet-stream" : c->mime);
  if (!c->name.empty()) w.headers().set("Content-Disposition", Disposition(c->name));
  std::optional<uint64_t> length;
  if (c->size >= 0) length = static_cast<uint64_t>(c->size);
  if (!w.StartStream(200, length)) return;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = c->stream->Read(buf);
    if (!n || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n))) break;
  }
  w.Finish();
}

void UseHistory(const DepsPtr& d, Request& req, ResponseWriter& w) {
  std::string request_id = req.Header("Idempotency-Key");
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(w, 400, body.error());
  if (!body->empty()) {
    auto j = DecodeObject(*body, {"request_id"});
    std::string id;
    if (!j || !jsonutil::OptionalString(*j, "request_id", id)) {
      return Fail(w, 400, Refuse("invalid restore request"));
    }
    if (!id.empty()) request_id = id;
  }
  if (!request_id.empty() && d->ports.history.Offers(OptionalSet::kRestoreHistory)) {
    auto r = d->ports.history.RestoreHistory(req.ctx, req.Param("id"), request_id);
    if (!r) return Fail(w, 500, r.error());
    return Reply(w, 200, Json(*r));
  }
  if (auto st = d->ports.history.UseHistory(req.ctx, req.Param("id")); !st) return Fail(w, 500, st.error());
  Ack(w);
}

void PatchHistory(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto body = ReadCapped(req, w, kConfigBody);
  if (!body) return Fail(w, 400, body.error());
  auto j = DecodeObject(*body);
  api::HistoryUpdate u;
  Status st = j ? Status() : Status(Fail(j.error()));
  if (st && j->contains("revision")) {
    const auto& r = (*j)["revision"];
    if (!r.is_number_unsigned()) st = Fail(Error::New("json: field \"revision\" must be an integer"));
    else u.revision = r.get<uint64_t>();
  }
  if (st && j->contains("tags") && !(*j)["tags"].is_null()) {
    const auto& t = (*j)["tags"];
    std::vector<std::string> tags;
    bool ok = t.is_array();
    for (size_t i = 0; ok && i < t.size(); ++i) {
      ok = t[i].is_string();
      if (ok) tags.push_back(t[i].get<std::string>());
    }
    if (!ok) st = Fail(Error::New("json: field \"tags\" must be a list of strings"));
    u.tags = std::move(tags);
  }
  if (st && j->contains("expires_at_ms") && !(*j)["expires_at_ms"].is_null()) {
    int64_t e = 0;
    st = jsonutil::OptionalInt(*j, "expires_at_ms", e);
    u.expires_at_ms = e;
  }
  if (!st) return Fail(w, 400, Refuse(st.error().Text()));
  auto item = d->ports.history.UpdateHistory(req.ctx, req.Param("id"), u);
  if (!item) return Fail(w, 500, item.error());
  Reply(w, 200, ToJson(*item));
}

void DeleteHistory(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto rev = ParseNum<uint64_t>(req.QueryValue("revision"));
  if (!rev) return Fail(w, 400, Refuse("revision: required"));
  if (auto st = d->ports.history.DeleteHistory(req.ctx, req.Param("id"), *rev); !st) {
    return Fail(w, 500, st.error());
  }
  Ack(w);
}

void RunAction(const DepsPtr& d, Request& req, ResponseWriter& w) {
  std::string id = req.Param("id"), key = req.Param("key");
  if (d->ports.history.Offers(OptionalSet::kHeadlessBackend)) {
    auto body = ReadCapped(req, w, kSmallBody);
    if (!body) return Fail(w, 400, body.error());
    api::ActionInput in;
    if (!body->empty()) {
      auto j = DecodeObject(*body);
      if (!j || !jsonutil::OptionalBool(*j, "cancel_on_context", in.cancel_on_context) ||
          !jsonutil::OptionalString(*j, "request_id", in.request_id) ||
          !jsonutil::OptionalBool(*j, "apply", in.apply)) {
        return Fail(w, 400, Refuse("invalid action request", "invalid_argument"));
      }
    }
    auto out = d->ports.history.ExecuteAction(req.ctx, id, key, in);
    if (!out) return Fail(w, 500, out.error());
    return Reply(w, 200, Json(*out));
  }
  auto item = d->ports.history.RunAction(req.ctx, id, key);
  if (!item) return Fail(w, 500, item.error());
  Reply(w, 200, Json{{"item", ToJson(*item)}});
}

}  // namespace

void AddHistoryRoutes(Router& r, const DepsPtr& d) {
  auto on = [&](const char* pattern, void (*fn)(const DepsPtr&, Request&, ResponseWriter&)) {
    r.Add(pattern, [d, fn](Request& q, ResponseWriter& w) { fn(d, q, w); });
  };
  // Pages wait for a thread as they would for a read connection: never
  // refused.
  r.Add("GET /v1/history", OnReadPool(d->pages, ReadPool::kNoBound, [d](Request& q, ResponseWriter& w) {
          ListHistory(d, q, w);
        }));
  r.Add("GET /v1/history/tags", [d](Request& q, ResponseWriter& w) {
    if (!d->ports.history.Offers(OptionalSet::kListHistoryTags)) {
      return Reply(w, 501, Json{{"reason", "unsupported"}});
    }
    auto tags = d->ports.history.ListHistoryTags(q.ctx);
    if (!tags) return Fail(w, 500, tags.error());
    Reply(w, 200, Json(*tags));
  });
  r.Add("GET /v1/history/{id}", [d](Request& q, ResponseWriter& w) {
    auto item = d->ports.history.GetHistory(q.ctx, q.Param("id"));
    if (!item) return Fail(w, 500, item.error());
    Reply(w, 200, ToJson(*item));
  });
  on("GET /v1/history/{id}/content", ServeHistoryContent);
  r.Add("GET /v1/history/{id}/folder", [d](Request& q, ResponseWriter& w) {
    auto f = d->ports.history.HistoryFolder(q.ctx, q.Param("id"));
    if (!f) return Fail(w, 500, f.error());
    Reply(w, 200, ToJson(*f));
  });
  on("POST /v1/history/{id}/use", UseHistory);
  on("PATCH /v1/history/{id}", PatchHistory);
  on("DELETE /v1/history/{id}", DeleteHistory);
  r.Add("GET /v1/actions", [d](Request& q, ResponseWriter& w) {
    auto a = d->ports.history.Actions(q.ctx);
    if (!a) return Fail(w, 500, a.error());
    Reply(w, 200, Json{{"actions", ListToJson(*a)}});
  });
  on("POST /v1/history/{id}/actions/{key...}", RunAction);
}

}  // namespace kivo::server

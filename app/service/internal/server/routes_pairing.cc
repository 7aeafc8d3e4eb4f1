// Pairing, device and channel routes.

#include "app/service/internal/server/body.h"
#include "app/service/internal/server/devices_port.h"
#include "app/service/internal/server/encode.h"
#include "app/service/internal/server/handler.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/textutil/number.h"
#include "internal/textutil/utf8.h"

namespace kivo::server {
namespace {

using DepsPtr = std::shared_ptr<RouteDeps>;
constexpr auto kPairLimit = std::chrono::seconds(45);

// A string member, or a failure when present with another type.
bool StrMember(const nlohmann::json& j, const char* key, std::string& out) {
  return static_cast<bool>(jsonutil::OptionalString(j, key, out));
}

// The optional {"backend_id"} body of the code and ticket routes.
Result<std::string> PairingBackendID(const Request& req, ResponseWriter& w) {
  auto bad = [] { return Fail(Refuse("invalid backend selection", "invalid_argument")); };
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(body.error());
  if (body->empty()) return std::string();
  auto j = DecodeObject(*body, {"backend_id"});
  std::string id;
  if (!j || !StrMember(*j, "backend_id", id)) return bad();
  return id;
}

template <class T>
void ReplyOr(ResponseWriter& w, int fallback, const Result<T>& r) {
  if (!r) return Fail(w, fallback, r.error());
  Reply(w, 200, ToJson(*r));
}

void PostPeers(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto bad = [&] { Fail(w, 400, Refuse(R"(body must be {"addr": "..."})")); };
  auto body = ReadCapped(req, w, kPairingBody);
  if (!body) return Fail(w, 400, body.error());
  auto j = DecodeObject(*body, {"addr", "backend_id"});
  std::string addr, backend;
  if (!j || !StrMember(*j, "addr", addr) || !StrMember(*j, "backend_id", backend) || addr.empty()) {
    return bad();
  }
  auto [ctx, cancel] = runtime::Context::WithTimeout(req.ctx, kPairLimit, &d->clock);
  Result<api::PairResult> r;
  if (d->ports.devices.Offers(OptionalSet::kPairVia)) {
    r = d->ports.devices.PairVia(ctx, addr, backend);
  } else if (!backend.empty()) {
    r = Fail(Refuse("backend selection unavailable", "unsupported"));
  } else {
    r = d->ports.devices.Pair(ctx, addr);
  }
  cancel();
  ReplyOr(w, 502, r);
}

void GetCode(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto c = d->ports.devices.Code(req.ctx);
  if (!c) return Fail(w, 500, c.error());
  if (!c->shown) return Fail(w, 404, Refuse("no pairing code is being shown"));
  Reply(w, 200, ToJson(c->code));
}

void PostCode(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto backend = PairingBackendID(req, w);
  if (!backend) return Fail(w, 400, backend.error());
  Result<api::Code> r;
  if (d->ports.devices.Offers(OptionalSet::kNewCodeVia)) {
    r = d->ports.devices.NewCodeVia(req.ctx, *backend);
  } else if (!backend->empty()) {
    r = Fail(Refuse("backend selection unavailable", "unsupported"));
  } else {
    r = d->ports.devices.NewCode(req.ctx);
  }
  ReplyOr(w, 502, r);
}

void PostJoin(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(w, 400, body.error());
  auto j = DecodeObject(*body, {"code", "backend_id"});
  std::string code, backend;
  if (!j || !StrMember(*j, "code", code) || !StrMember(*j, "backend_id", backend)) {
    return Fail(w, 400, Refuse("body must contain a pairing code and optional backend_id"));
  }
  auto [ctx, cancel] = runtime::Context::WithTimeout(req.ctx, kPairLimit, &d->clock);
  Result<api::PairResult> r;
  if (d->ports.devices.Offers(OptionalSet::kJoinVia)) {
    r = d->ports.devices.JoinVia(ctx, code, backend);
  } else if (!backend.empty()) {
    r = Fail(Refuse("backend selection unavailable", "unsupported"));
  } else {
    r = d->ports.devices.Join(ctx, code);
  }
  cancel();
  ReplyOr(w, 502, r);
}

void PostTicket(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto backend = PairingBackendID(req, w);
  if (!backend) return Fail(w, 400, backend.error());
  Result<std::string> r;
  if (d->ports.devices.Offers(OptionalSet::kExportTicketVia)) {
    r = d->ports.devices.ExportTicketVia(req.ctx, *backend);
  } else if (!backend->empty()) {
    r = Fail(Refuse("backend selection unavailable", "unsupported"));
  } else {
    r = d->ports.devices.ExportTicket(req.ctx);
  }
  if (!r) return Fail(w, 503, r.error());
  w.headers().set("Cache-Control", "no-store");
  Reply(w, 200, Json{{"ticket", *r}});
}

void Approve(const DepsPtr& d, Request& req, ResponseWriter& w) {
  const char* kRule = "fingerprint, revision and pending bindings are required";
  auto body = ReadCapped(req, w, kPairingBody);
  if (!body) return Fail(w, 400, body.error());
  auto parsed = jsonutil::ParseStrict(*body);
  if (!parsed && parsed.error().Text().find("trailing") != std::string::npos) {
    return Fail(w, 400, Refuse("invalid approval body"));
  }
  api::Approval a;
  bool ok = parsed && parsed->is_object() &&
            jsonutil::CheckKnownMembers(*parsed, {"fingerprint", "revision", "bindings"}) &&
            jsonutil::OptionalString(*parsed, "fingerprint", a.fingerprint) &&
            jsonutil::OptionalInt(*parsed, "revision", a.revision);
  std::vector<api::BindingApproval> bindings;
  if (ok && parsed->contains("bindings")) {
    const auto& b = (*parsed)["bindings"];
    ok = b.is_array();
    for (size_t i = 0; ok && i < b.size(); ++i) {
      api::BindingApproval ba;
      ok = b[i].is_object() && jsonutil::CheckKnownMembers(b[i], {"id", "revision"}) &&
           jsonutil::OptionalString(b[i], "id", ba.id) &&
           jsonutil::OptionalInt(b[i], "revision", ba.revision);
      bindings.push_back(ba);
    }
  }
  if (!ok || textutil::TrimSpace(a.fingerprint).empty() || a.revision <= 0 || bindings.empty()) {
    return Fail(w, 400, Refuse(kRule));
  }
  a.bindings = std::move(bindings);
  ReplyOr(w, 404, d->ports.devices.Approve(req.ctx, req.Param("id"), a));
}

void PairCandidate(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(w, 400, body.error());
  auto j = DecodeObject(*body);
  std::string backend;
  std::string id = req.Param("id");
  if (!j || !StrMember(*j, "backend_id", backend) || id.empty()) {
    return Fail(w, 400, Refuse(R"(body must be {"backend_id": "..."})"));
  }
  auto [ctx, cancel] = runtime::Context::WithTimeout(req.ctx, kPairLimit, &d->clock);
  auto r = d->ports.devices.PairCandidate(ctx, id, backend);
  cancel();
  ReplyOr(w, 502, r);
}

void IgnoreCandidate(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(w, 400, body.error());
  auto j = DecodeObject(*body);
  bool ignored = false;
  if (!j || !jsonutil::OptionalBool(*j, "ignored", ignored)) {
    return Fail(w, 400, Refuse(R"(body must be {"ignored": true|false})"));
  }
  if (auto st = d->ports.devices.IgnoreCandidate(req.ctx, req.Param("id"), ignored); !st) {
    return Fail(w, 400, st.error());
  }
  Ack(w);
}

void RenamePeer(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(w, 400, body.error());
  auto j = DecodeObject(*body, {"revision", "name"});
  api::PeerRename rn;
  if (!j || !jsonutil::OptionalInt(*j, "revision", rn.revision) || rn.revision <= 0 ||
      !j->contains("name") || !(*j)["name"].is_string()) {
    return Fail(w, 400, Refuse("revision and name are required", "invalid_argument"));
  }
  rn.name = (*j)["name"].get<std::string>();
  if (!d->ports.devices.Offers(OptionalSet::kRenamePeer)) {
    return Fail(w, 501, Refuse("peer rename unavailable", "unsupported"));
  }
  ReplyOr(w, 400, d->ports.devices.RenamePeer(req.ctx, req.Param("id"), rn));
}

void DeletePeer(const DepsPtr& d, Request& req, ResponseWriter& w) {
  std::string rev = req.QueryValue("revision");
  kivo::Status st;
  if (!rev.empty()) {
    auto n = textutil::ParseInt<int64_t>(rev);
    if (!n || *n <= 0) {
      return Fail(w, 400, Refuse("revision must be a positive integer", "invalid_argument"));
    }
    if (!d->ports.devices.Offers(OptionalSet::kUnpairAt)) {
      return Fail(w, 501, Refuse("revision-checked unpair unavailable", "unsupported"));
    }
    st = d->ports.devices.UnpairAt(req.ctx, req.Param("id"), *n);
  } else {
    st = d->ports.devices.Unpair(req.ctx, req.Param("id"));
  }
  if (!st) return Fail(w, 500, st.error());
  Ack(w);
}

void AddChannel(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(w, 400, body.error());
  auto j = DecodeObject(*body, {"backend_id", "name"});
  api::ChannelAdd add;
  if (!j || !StrMember(*j, "backend_id", add.backend_id) || !StrMember(*j, "name", add.name) ||
      add.backend_id.empty() || textutil::TrimSpace(add.name).empty()) {
    return Fail(w, 400, Refuse("backend_id and name are required"));
  }
  if (!d->ports.devices.Offers(OptionalSet::kAddChannel)) {
    return Fail(w, 501, Refuse("channel registration unavailable"));
  }
  ReplyOr(w, 500, d->ports.devices.AddChannel(req.ctx, add));
}

void UpdateChannel(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(w, 400, body.error());
  auto j = DecodeObject(*body);
  api::ChannelUpdate u;
  bool ok = j && jsonutil::OptionalInt(*j, "revision", u.revision) && u.revision != 0;
  for (const char* key : {"enabled", "auto_apply"}) {
    if (!ok || !j->contains(key) || (*j)[key].is_null()) continue;
    if (!(*j)[key].is_boolean()) ok = false;
    else (std::string_view(key) == "enabled" ? u.enabled : u.auto_apply) = (*j)[key].get<bool>();
  }
  if (ok && j->contains("name") && !(*j)["name"].is_null()) {
    if (!(*j)["name"].is_string()) ok = false;
    else u.name = (*j)["name"].get<std::string>();
  }
  if (!ok) return Fail(w, 400, Refuse("revision is required"));
  ReplyOr(w, 500, d->ports.devices.UpdateChannel(req.ctx, req.Param("id"), u));
}

void RemoveChannel(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto n = textutil::ParseInt<int64_t>(req.QueryValue("revision"));
  if (!n || *n == 0) return Fail(w, 400, Refuse("revision is required"));
  if (auto st = d->ports.devices.RemoveChannel(req.ctx, req.Param("id"), *n); !st) {
    return Fail(w, 500, st.error());
  }
  Ack(w);
}

void SyncBackends(const DepsPtr& d, Request& req, ResponseWriter& w) {
  if (!d->ports.devices.Offers(OptionalSet::kSyncBackends)) {
    return Fail(w, 400, Refuse("backend listing unavailable", "unsupported"));
  }
  auto r = d->ports.devices.SyncBackends(req.ctx);
  if (!r) return Fail(w, 500, r.error());
  Reply(w, 200, ListToJson(*r));
}

}  // namespace

void AddPairingRoutes(Router& r, const DepsPtr& d) {
  auto on = [&](const char* pattern, void (*fn)(const DepsPtr&, Request&, ResponseWriter&)) {
    r.Add(pattern, [d, fn](Request& q, ResponseWriter& w) { fn(d, q, w); });
  };
  on("POST /v1/peers", PostPeers);
  on("PATCH /v1/peers/{id}", RenamePeer);
  on("DELETE /v1/peers/{id}", DeletePeer);
  on("GET /v1/code", GetCode);
  on("POST /v1/code", PostCode);
  r.Add("DELETE /v1/code", [d](Request& q, ResponseWriter& w) {
    if (auto st = d->ports.devices.CancelCode(q.ctx); !st) return Fail(w, 500, st.error());
    Ack(w);
  });
  on("POST /v1/join", PostJoin);
  on("POST /v1/pairing-ticket", PostTicket);
  r.Add("GET /v1/pending", [d](Request& q, ResponseWriter& w) {
    auto p = d->ports.devices.Pending(q.ctx);
    if (!p) return Fail(w, 500, p.error());
    Reply(w, 200, ListToJson(*p));
  });
  on("POST /v1/pending/{id}/approve", Approve);
  r.Add("POST /v1/pending/{id}/reject", [d](Request& q, ResponseWriter& w) {
    if (auto st = d->ports.devices.Reject(q.ctx, q.Param("id")); !st) return Fail(w, 404, st.error());
    Ack(w);
  });
  r.Add("GET /v1/candidates", [d](Request& q, ResponseWriter& w) {
    auto c = d->ports.devices.Candidates(q.ctx);
    if (!c) return Fail(w, 500, c.error());
    Reply(w, 200, ListToJson(*c));
  });
  on("POST /v1/candidates/{id}/pair", PairCandidate);
  on("POST /v1/candidates/{id}/ignore", IgnoreCandidate);
  on("GET /v1/sync-backends", SyncBackends);
  on("POST /v1/channels", AddChannel);
  on("PATCH /v1/channels/{id}", UpdateChannel);
  on("DELETE /v1/channels/{id}", RemoveChannel);
}

}  // namespace kivo::server

// History search, annotation and device-binding route groups; each exists
// only when the node offers it.
#include <charconv>
#include <optional>

#include "app/service/internal/server/body.h"
#include "app/service/internal/server/devices_port.h"
#include "app/service/internal/server/encode.h"
#include "app/service/internal/server/handler.h"
#include "app/service/internal/server/history_port.h"
#include "app/service/internal/server/semaphore.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::server {
namespace {

using DepsPtr = std::shared_ptr<RouteDeps>;
constexpr size_t kSearchBody = 1 << 20;

using SearchOp = Result<nlohmann::json> (HistoryPort::*)(const Ctx&, const nlohmann::json&);

// Each search route answers at most this many requests at once (running or
// waiting for a thread of the searches' pool); one more is refused.
constexpr int kSearchLimit = 4;

// The body is read and checked on the connection thread before the request
// takes one of the route's slots: a client that sends its headers and
// stalls its body then holds its own connection, never a slot (nor a pool
// thread) that a complete search needs. The searches run on their read
// pool; the counts and candidates keep to their connection threads: a cold
// count can take seconds, and searches must not queue behind it.
Handler SearchRoute(const DepsPtr& d, SearchOp op, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> known(keys.begin(), keys.end());
  auto slots = std::make_shared<Semaphore>(kSearchLimit);
  std::shared_ptr<ReadPool> pool = op == &HistoryPort::SearchHistory ? d->searches : nullptr;
  return [d, op, known, slots, pool](Request& req, ResponseWriter& w) {
    auto body = ReadCapped(req, w, kSearchBody);
    if (!body) return Fail(w, 400, body.error());
    auto j = jsonutil::ParseStrict(*body);
    bool ok = j && j->is_object();
    for (auto it = ok ? j->begin() : nlohmann::json::iterator(); ok && it != j->end(); ++it) {
      ok = std::find(known.begin(), known.end(), it.key()) != known.end();
    }
    if (!ok) return Fail(w, 400, Refuse("invalid history search request", "invalid_argument"));
    SemaphoreToken slot(*slots);
    if (!slot) return TooManyRequests(w);
    // The slot is given back before the answer goes out: a client that has
    // its answer may search again at once without meeting its own slot.
    // The thread that searched writes the answer, sparing the client a
    // wake-up of its connection's thread, but only as far as the socket
    // takes it at once: a client that does not read holds its connection,
    // never a search thread.
    auto call = [&] {
      auto r = (d->ports.history.*op)(req.ctx, *j);
      slot.Release();
      if (!r) return Fail(w, 500, r.error());
      Reply(w, 200, Json(*r));
    };
    if (!pool) return call();
    // The slots bound the waiting requests: the pool needs no bound of its
    // own. One that did not run has had its refusal written.
    ServeOnReadPool(*pool, ReadPool::kNoBound, req, w, call);
  };
}

// An asset download holds one of its route's slots while it streams: a
// client that stops reading is cut when this limit passes, as a content
// download is, so it cannot keep the slot from the others.
constexpr auto kAssetWrite = std::chrono::seconds(8);

void AnnotationAsset(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto a = d->ports.history.HistoryAnnotationAsset(req.ctx, req.Param("id"), req.Param("plugin"),
                                          req.Param("type"), req.Param("key"));
  if (!a) return Fail(w, 500, a.error());
  if (!a->mime.empty()) w.headers().set("Content-Type", a->mime);
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.SetWriteDeadline(kAssetWrite);
  std::optional<uint64_t> length;
  if (a->size >= 0) length = static_cast<uint64_t>(a->size);
  if (!w.StartStream(200, length)) return;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = a->stream->Read(buf);
    if (!n || *n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n))) break;
  }
  w.Finish({});
}

// The list as one JSON array. Each payload goes in as its stored text: a
// JSON value would reorder its keys and respell its numbers.
std::string AnnotationsJson(const std::vector<AnnotationRecord>& list) {
  auto quoted = [](const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::string out = "[";
  for (const auto& a : list) {
    if (out.size() > 1) out += ',';
    out += R"({"plugin_id":)" + quoted(a.plugin_id) + R"(,"type":)" + quoted(a.type) +
           R"(,"plugin_version":)" + quoted(a.plugin_version) + R"(,"payload":)" + (a.payload_json.empty() ? "null" : a.payload_json);
    if (!a.assets.empty()) {
      Json assets = Json::array();
      for (const auto& s : a.assets) assets.push_back(Json{{"key", s.key}, {"mime", s.mime}, {"size", s.size}});
      out += R"(,"assets":)" + assets.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += R"(,"updated_at_ms":)" + std::to_string(a.updated_at_ms) + "}";
  }
  return out + "]";
}

void Enrich(const DepsPtr& d, Request& req, ResponseWriter& w) {
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(w, 400, body.error());
  api::HistoryEnrichInput in;
  if (!body->empty()) {
    auto j = DecodeObject(*body, {"plugin_id", "force"});
    if (!j || !jsonutil::OptionalString(*j, "plugin_id", in.plugin_id) ||
        !jsonutil::OptionalBool(*j, "force", in.force)) {
      return Fail(w, 400, Refuse("invalid enrich request", "invalid_argument"));
    }
  }
  if (auto st = d->ports.history.EnrichHistory(req.ctx, req.Param("id"), in); !st) {
    return Fail(w, 500, st.error());
  }
  Reply(w, 200, Json{{"queued", true}});
}

bool Direction(const nlohmann::json& policy, const char* key) {
  auto it = policy.find(key);
  if (it == policy.end() || !it->is_string()) return false;
  const auto& v = it->get_ref<const std::string&>();
  return v == "disabled" || v == "send_only" || v == "receive_only" || v == "bidirectional";
}

void PatchBinding(const DepsPtr& d, Request& req, ResponseWriter& w) {
  const char* kRule = "binding revision and enabled or policy are required";
  auto body = ReadCapped(req, w, kSmallBody);
  if (!body) return Fail(w, 400, body.error());
  auto j = DecodeObject(*body, {"revision", "enabled", "policy"});
  api::BindingEdit e;
  bool enabled = false;
  bool ok = j && jsonutil::OptionalInt(*j, "revision", e.revision) && e.revision > 0 &&
            jsonutil::OptionalBool(*j, "enabled", enabled);
  if (ok && j->contains("enabled") && !(*j)["enabled"].is_null()) e.enabled = enabled;
  if (ok && j->contains("policy") && !(*j)["policy"].is_null()) e.policy = (*j)["policy"];
  if (!ok || (!e.enabled && !e.policy)) return Fail(w, 400, Refuse(kRule, "invalid_argument"));
  if (e.policy) {
    const auto& p = *e.policy;
    bool valid = p.is_object() && Direction(p, "text") && Direction(p, "images") && Direction(p, "files");
    for (auto it = valid ? p.begin() : nlohmann::json::const_iterator(); valid && it != p.end(); ++it) {
      valid = it.key() == "text" || it.key() == "images" || it.key() == "files";
    }
    if (!valid) {
      return Fail(w, 400, Refuse("valid text, images and files sync directions are required",
                                 "invalid_argument"));
    }
  }
  auto r = d->ports.devices.SetBindingSync(req.ctx, req.Param("id"), e);
  if (!r) return Fail(w, 400, r.error());
  Reply(w, 200, Json(*r));
}

void DeleteBinding(const DepsPtr& d, Request& req, ResponseWriter& w) {
  std::string v = req.QueryValue("revision");
  int64_t rev = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), rev);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || rev <= 0) {
    return Fail(w, 400, Refuse("binding revision is required", "invalid_argument"));
  }
  if (auto st = d->ports.devices.RemoveBinding(req.ctx, req.Param("id"), rev); !st) {
    return Fail(w, 400, st.error());
  }
  Ack(w);
}

}  // namespace

void AddSearchRoutes(Router& r, const DepsPtr& d) {
  if (d->ports.history.Offers(OptionalSet::kHistorySearch)) {
    r.Add("POST /v1/history/search",
          SearchRoute(d, &HistoryPort::SearchHistory, {"query", "cursor", "limit"}));
    r.Add("POST /v1/history/search/candidates",
          SearchRoute(d, &HistoryPort::ListHistorySearchCandidates, {"field", "prefix", "cursor", "limit"}));
    r.Add("POST /v1/history/search/counts",
          SearchRoute(d, &HistoryPort::CountHistorySearches, {"queries"}));
  }
  if (d->ports.history.Offers(OptionalSet::kHistoryAnnotation)) {
    r.Add("GET /v1/history/{id}/annotations", BoundedRequests(4, [d](Request& q, ResponseWriter& w) {
            auto a = d->ports.history.HistoryAnnotations(q.ctx, q.Param("id"));
            if (!a) return Fail(w, 500, a.error());
            ReplyRaw(w, 200, AnnotationsJson(*a));
          }));
    r.Add("GET /v1/history/{id}/annotations/{plugin}/{type}/assets/{key}",
          BoundedRequests(4, [d](Request& q, ResponseWriter& w) { AnnotationAsset(d, q, w); }));
    r.Add("POST /v1/history/{id}/enrich",
          BoundedRequests(4, kSmallBody, [d](Request& q, ResponseWriter& w) { Enrich(d, q, w); }));
  }
  if (d->ports.devices.Offers(OptionalSet::kBindings)) {
    r.Add("PATCH /v1/bindings/{id}", [d](Request& q, ResponseWriter& w) { PatchBinding(d, q, w); });
    r.Add("DELETE /v1/bindings/{id}", [d](Request& q, ResponseWriter& w) { DeleteBinding(d, q, w); });
  }
}

}  // namespace kivo::server

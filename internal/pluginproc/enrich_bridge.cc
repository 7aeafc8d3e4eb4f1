// Enrichment of an external plug-in: "plugin.enrich" with the item's text
// and parts, asset streams the plug-in sends for its annotations.
#include <set>

#include "internal/pluginproc/action_bridge.h"

namespace kivo::pluginproc {
namespace {

using std::chrono::milliseconds;
constexpr auto kEnrichTimeout = std::chrono::seconds(15);

}  // namespace

Status Proxy::Enrich(const runtime::Context& ctx, plugin::EnrichContext& ec) {
  auto s = Current();
  if (!s) return Fail(UnavailableError());
  plugin::Item item = ec.GetItem();
  const uint64_t gen = ++gen_;
  auto [ectx, cancel] = runtime::Context::WithCancel(ctx);
  // Runs last when the call returns: ends the run, then waits out part
  // openings that still use the engine's context.
  std::shared_ptr<PartAccess> parts_for_close;
  struct CancelOnReturn {
    runtime::CancelFunc f;
    std::shared_ptr<PartAccess>* parts;
    ~CancelOnReturn() {
      f();
      if (*parts) (*parts)->Close();
    }
  } cancel_guard{cancel, &parts_for_close};

  auto c = std::make_shared<EnrichCollector>();
  c->parts = parts_for_close = NewPartAccess(
      ectx, cancel, [&ec] { return ec.Parts(); },
      [&ec](const runtime::Context& pctx, int64_t i) { return ec.OpenPart(pctx, i); }, "enrich_part");

  runtime::Duration timeout = kEnrichTimeout;
  if (spec_.expected.enricher && spec_.expected.enricher->timeout_ms > 0)
    timeout = milliseconds(spec_.expected.enricher->timeout_ms);

  TextSend text;
  RunEntry run(s->enrichments);
  rpc::CallOptions o{"plugin.enrich"};
  o.timeout = CallTimeout(ectx, timeout);
  o.build = [&](uint64_t rid) -> Result<std::string> {
    run.Set(rid, c);
    rpc::Enrich r;
    r.trigger = ec.Trigger();
    r.generation = rpc::U64{gen};
    auto wi = WireItem(*s->conn, rid, item, "enrich_text", text);
    if (!wi) return Fail(wi.error());
    r.item = std::move(*wi);
    Status bad = Ok();
    r.parts = WireParts(ec.Parts(), bad);
    if (!bad) return Fail(bad.error());
    return rpc::Encode(r);
  };
  o.sent = [&](uint64_t) { WriteText(s, text); };
  rpc::EnrichResult res;
  Status call = s->conn->CallInto(ectx, o, &res, nullptr);
  if (auto hf = c->parts->HostFailure()) return Fail(*hf);
  if (!call) return call;
  struct Release {
    Session* s;
    uint64_t id;
    ~Release() { s->conn->ReleaseRoot(id); }
  } release{s.get(), run.id()};

  if (res.generation.v != gen) return Fail(rpc::RpcError("invalid_state"));
  if (auto st = res.Validate(); !st) return st;

  plugin::EnrichmentResult out;
  out.status = res.status;
  for (const auto& d : res.search_docs) out.search_docs.push_back(plugin::EnrichmentSearchDoc{d.kind, d.text});
  out.add_tags = res.add_tags;
  std::set<uint64_t> used;
  for (const auto& a : res.annotations) {
    plugin::EnrichmentAnnotation pa;
    pa.type = a.type;
    pa.payload_json = a.payload;
    for (const auto& as : a.assets) {
      if (!used.insert(as.stream.stream_id.v).second) return Fail(rpc::RpcError("invalid_argument"));
      std::shared_ptr<StreamSink> sink;
      {
        base::MutexLock l(c->mu);
        auto it = c->assets.find(as.stream.stream_id.v);
        if (it != c->assets.end()) sink = it->second;
      }
      if (!sink || sink->size != as.stream.size.v) return Fail(rpc::RpcError("invalid_state"));
      if (auto st = sink->done.Wait(ectx); !st) return st;
      if (sink->err || sink->buf.size() != sink->size) return Fail(rpc::RpcError("invalid_state"));
      pa.assets.push_back(plugin::EnrichmentAsset{as.key, as.mime, sink->buf});
    }
    out.annotations.push_back(std::move(pa));
  }
  return ec.SetResult(out);
}

Result<std::string> Proxy::EnrichAsset(const std::shared_ptr<Session>& s, const rpc::Call& call,
                                       const rpc::StreamDesc& d) {
  auto c = s->enrichments.Find(call.parent);
  if (!c) return Fail(rpc::RpcError("permission_denied"));
  if (d.size.v == 0 || d.size.v > kMaxAssetBytes) return Fail(rpc::RpcError("limit_exceeded"));
  auto sink = std::make_shared<StreamSink>();
  sink->size = d.size.v;
  {
    base::MutexLock l(c->mu);
    if (c->parts->run_ctx().Done()) return Fail(rpc::RpcError("permission_denied"));
    if (c->assets.size() >= static_cast<size_t>(kMaxAssets) || c->total + d.size.v > kMaxAssetTotal)
      return Fail(rpc::RpcError("limit_exceeded"));
    if (c->assets.contains(d.stream_id.v)) return Fail(rpc::RpcError("conflict"));
    // Counted even when the stream layer refuses it below: an id is
    // registered once per request.
    c->assets[d.stream_id.v] = sink;
    c->total += d.size.v;
  }
  auto rs = s->conn->Expect(s->conn->context(), call.parent, d, d.size.v);
  if (!rs) return Fail(rs.error());
  DrainInto(s, std::move(*rs), sink);
  return std::string();
}

}  // namespace kivo::pluginproc

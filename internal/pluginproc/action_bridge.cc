// Processing, actions and events of an external plug-in.
#include <algorithm>

#include "internal/pluginproc/action_bridge.h"
#include "internal/textutil/utf8.h"

namespace kivo::pluginproc {
namespace {

using std::chrono::milliseconds;

bool Lists(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Leaves the call gate when the call ends, whatever the outcome.
struct GateHold {
  Proxy* p;
  ~GateHold();
};

}  // namespace

// Returns the smaller of d and the time left until the context's deadline, read on the context's
// own clock. With 3 s left and d = 10 s the call gets 3 s; without a deadline it gets d.
runtime::Duration Proxy::CallTimeout(const runtime::Context& ctx, runtime::Duration d) {
  if (auto dl = ctx.Deadline()) {
    auto left = *dl - ctx.clock().Now();
    if (left < d) return left;
  }
  return d;
}

// The pushed value carries no meaning, since Leave pops and discards it. A successful Enter needs
// exactly one Leave, which is why the callers build their Hold guard directly after it.
Status Proxy::Enter(const runtime::Context& ctx) { return gate_.Push(ctx, 0); }
void Proxy::Leave() { (void)gate_.TryPop(); }

// Sends the item and its policy to the plug-in and applies the returned patch to pc. The
// generation and Validate checks come before the first change. A setter that fails ends the call,
// and the changes made before it remain.
Status Proxy::Process(const runtime::Context& ctx, plugin::ProcessContext& pc) {
  auto s = Current();
  if (!s) return Fail(UnavailableError());
  if (auto st = Enter(ctx); !st) return st;
  struct Hold {
    Proxy* p;
    ~Hold() { p->Leave(); }
  } hold{this};

  plugin::Item item = pc.GetItem();
  plugin::Policy pol = pc.GetPolicy();
  // A fresh number for this call, from the counter that Run uses too. The plug-in has to echo it,
  // so a patch made for another call is refused as invalid_state.
  const uint64_t gen = ++gen_;
  rpc::Policy wp;
  wp.persist = pol.persist;
  wp.sync = pol.sync;
  // The relative lifetime becomes an absolute wall-clock time: at 1,000,000 ms a policy of 5 s is
  // sent as 1,005,000. Zero or less leaves the field at its default.
  if (pol.expire_after > milliseconds::zero()) {
    auto now = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    wp.expires_at_ms = rpc::U64{static_cast<uint64_t>((now + pol.expire_after).count())};
  }
  wp.tags = pol.tags;
  std::string event = pc.Event();

  TextSend text;
  rpc::CallOptions o{"plugin.process"};
  o.timeout = CallTimeout(ctx, opts_.process_timeout);
  // The request can be encoded only once its id exists, because WireItem needs it. What WireItem
  // leaves in text is passed on by the sent hook.
  o.build = [&](uint64_t id) -> Result<std::string> {
    rpc::Process p;
    p.event = event;
    p.generation = rpc::U64{gen};
    auto wi = WireItem(*s->conn, id, item, "process_text", text);
    if (!wi) return Fail(wi.error());
    p.item = std::move(*wi);
    p.policy = wp;
    return rpc::Encode(p);
  };
  o.sent = [&](uint64_t) { WriteText(s, text); };
  rpc::Patch patch;
  uint64_t id = 0;
  if (auto st = s->conn->CallInto(ctx, o, &patch, &id); !st) return st;
  s->conn->ReleaseRoot(id);

  if (patch.generation.v != gen) return Fail(rpc::RpcError("invalid_state"));
  if (auto st = patch.Validate(); !st) return Fail(rpc::RpcError("invalid_argument"));
  // The patch holds the whole wanted set, so just the difference is applied, removals first. From
  // {a, b} to {b, c}, a is removed, c is added and b is left alone. An absent list changes
  // nothing; an empty one removes all tags.
  if (patch.tags) {
    for (const auto& t : pol.tags)
      if (!Lists(*patch.tags, t))
        if (auto st = pc.RemoveTag(t); !st) return st;
    for (const auto& t : *patch.tags)
      if (!Lists(pol.tags, t))
        if (auto st = pc.AddTag(t); !st) return st;
  }
  if (patch.persist)
    if (auto st = pc.SetPersist(*patch.persist); !st) return st;
  if (patch.sync)
    if (auto st = pc.SetSync(*patch.sync); !st) return st;
  if (patch.expire_after_ms)
    if (auto st = pc.SetExpire(milliseconds(static_cast<int64_t>(patch.expire_after_ms->v))); !st) return st;
  return Ok();
}

Status Proxy::OnEvent(const runtime::Context& ctx, const plugin::Event& ev) {
  auto s = Current();
  if (!s) return Fail(UnavailableError());
  if (auto st = Enter(ctx); !st) return st;
  struct Hold {
    Proxy* p;
    ~Hold() { p->Leave(); }
  } hold{this};
  rpc::Event w;
  w.kind = ev.kind;
  w.item_id = ev.item_id;
  // The wire field is unsigned: a negative time would turn into a huge number, so it is sent as 0.
  w.at_ms = rpc::U64{static_cast<uint64_t>(std::max<int64_t>(ev.at_ms, 0))};
  return s->conn->CallInto<rpc::Empty>(
      ctx, rpc::CallOptions{"plugin.on_event", 0, CallTimeout(ctx, opts_.process_timeout), rpc::Encode(w)}, nullptr);
}

// Runs one action and passes its outcome to the one setter of ac that fits the declared effect. A
// text result comes on a separate stream, which ActionStream attaches to the collector during the
// call; the other effects are carried by the result record itself.
Status Proxy::Run(const runtime::Context& ctx, plugin::ActionContext& ac) {
  auto s = Current();
  if (!s) return Fail(UnavailableError());
  if (auto st = Enter(ctx); !st) return st;
  struct Hold {
    Proxy* p;
    ~Hold() { p->Leave(); }
  } hold{this};

  plugin::Item item = ac.GetItem();
  const uint64_t gen = ++gen_;
  auto [actx, cancel] = runtime::Context::WithCancel(ctx);
  // Runs last when the call returns: ends the run, then waits out part
  // openings that still use the engine's context.
  std::shared_ptr<PartAccess> parts_for_close;
  struct CancelOnReturn {
    runtime::CancelFunc f;
    // Points at the variable instead of holding its value, because the part access is created
    // further down, after this guard exists.
    std::shared_ptr<PartAccess>* parts;
    ~CancelOnReturn() {
      f();
      if (*parts) (*parts)->Close();
    }
  } cancel_guard{cancel, &parts_for_close};

  plugin::ActionSource* source = ac.Source();
  auto c = std::make_shared<ActionCollector>();
  c->max_bytes = static_cast<uint64_t>(opts_.max_action_bytes);
  std::function<std::vector<plugin::ActionPart>()> parts;
  PartAccess::Opener open;
  // Both functions keep a raw pointer to the source, so the guard's Close has to wait out the
  // openings before Run returns to the owner of ac.
  if (source) {
    parts = [source] { return source->Parts(); };
    open = [source](const runtime::Context& pctx, int64_t i) { return source->OpenPart(pctx, i); };
  }
  c->parts = parts_for_close = NewPartAccess(actx, cancel, parts, open, "action_part");

  const std::string action_id = ac.Action();
  // An action id that is not declared keeps commit_text and the default time limit. A declared
  // timeout_ms below 1 keeps the default limit as well.
  std::string effect = "commit_text";
  runtime::Duration timeout = opts_.action_timeout;
  for (const auto& a : spec_.expected.actions) {
    if (a.id != action_id) continue;
    effect = plugin::Effect(a);
    if (a.timeout_ms >= 1) timeout = milliseconds(a.timeout_ms);
    break;
  }

  TextSend text;
  RunEntry run(s->actions);
  rpc::CallOptions o{"plugin.run_action"};
  o.timeout = CallTimeout(actx, timeout);
  o.build = [&](uint64_t rid) -> Result<std::string> {
    // Registered before the request is encoded, so a nested call that names this id as its parent
    // finds the collector.
    run.Set(rid, c);
    rpc::ActionRun r;
    r.action_id = action_id;
    r.generation = rpc::U64{gen};
    auto wi = WireItem(*s->conn, rid, item, "process_text", text);
    if (!wi) return Fail(wi.error());
    r.item = std::move(*wi);
    if (source) {
      Status bad = Ok();
      r.parts = WireParts(source->Parts(), bad);
      if (!bad) return Fail(bad.error());
    }
    return rpc::Encode(r);
  };
  o.sent = [&](uint64_t) { WriteText(s, text); };
  rpc::ActionResult res;
  // The status is held back instead of being returned at once, because a part failure on the
  // host's side takes precedence over it.
  Status call = s->conn->CallInto(actx, o, &res, nullptr);
  // A part the host could not read ends the run with the host's error.
  if (auto hf = c->parts->HostFailure()) return Fail(*hf);
  if (!call) return call;
  struct Release {
    Session* s;
    uint64_t id;
    ~Release() { s->conn->ReleaseRoot(id); }
  } release{s.get(), run.id()};

  bool opened;
  uint64_t sid, ssize;
  std::shared_ptr<StreamSink> sink;
  {
    // Copied out under the lock, so that the wait for the stream below does not hold it.
    base::MutexLock l(c->mu);
    opened = c->opened;
    sid = c->id;
    ssize = c->size;
    sink = c->text;
  }
  const std::string got = res.effect.empty() ? "commit_text" : res.effect;
  if (res.generation.v != gen || got != effect) return Fail(rpc::RpcError("invalid_state"));
  // The three effects below carry no text, so an opened stream or a text record makes their answer
  // invalid.
  const bool no_text = !opened && !res.text;
  if (effect == "notify") {
    if (!no_text || !res.url.empty() || res.export_file || res.notice.empty())
      return Fail(rpc::RpcError("invalid_state"));
    return ac.SetNotice(res.notice);
  }
  if (effect == "open_url") {
    if (!no_text || !res.notice.empty() || res.export_file || res.url.empty())
      return Fail(rpc::RpcError("invalid_state"));
    return ac.OpenURL(res.url);
  }
  if (effect == "export_file") {
    if (!no_text || !res.url.empty() || !res.notice.empty() || !res.export_file)
      return Fail(rpc::RpcError("invalid_state"));
    return ac.ExportFile(
        plugin::ExportFileSpec{res.export_file->part_index, res.export_file->suggested_name, res.export_file->mime});
  }
  // The record has to name the very stream the plug-in opened, with the same id and size, and may
  // not carry another effect's fields.
  if (!res.url.empty() || !res.notice.empty() || res.export_file || !res.text || !opened || !sink ||
      res.text->stream_id.v != sid || res.text->size.v != ssize)
    return Fail(rpc::RpcError("invalid_state"));
  if (auto st = sink->done.Wait(actx); !st) return st;
  // The bytes received must match the announced size: a stream announced as 100 bytes that ended
  // after 60 is refused, and so is an empty one.
  if (sink->err || sink->buf.size() != ssize || ssize == 0) return Fail(rpc::RpcError("invalid_state"));
  std::string body(sink->buf.begin(), sink->buf.end());
  if (!textutil::ValidUtf8(body)) return Fail(rpc::RpcError("invalid_state"));
  return ac.SetText(body);
}

// Purposes other than enrich_asset all go to ActionStream, which refuses whatever is not
// action_text.
Result<std::string> Proxy::StreamOpen(const std::shared_ptr<Session>& s, const rpc::Call& call) {
  rpc::StreamDesc d;
  if (!rpc::DecodeValue(call.params, d)) return Fail(rpc::RpcError("invalid_argument"));
  if (d.purpose == "enrich_asset") return EnrichAsset(s, call, d);
  return ActionStream(s, call, d);
}

Result<std::string> Proxy::ActionStream(const std::shared_ptr<Session>& s, const rpc::Call& call,
                                        const rpc::StreamDesc& d) {
  auto c = s->actions.Find(call.parent);
  if (!c || d.purpose != "action_text") return Fail(rpc::RpcError("permission_denied"));
  {
    base::MutexLock l(c->mu);
    // The flag is claimed under the lock before the stream is accepted, so of two simultaneous
    // opens one gets conflict. It stays set when Expect fails, which makes a second try a conflict
    // too.
    if (c->opened) return Fail(rpc::RpcError("conflict"));
    c->opened = true;
  }
  auto rs = s->conn->Expect(s->conn->context(), call.parent, d, c->max_bytes);
  if (!rs) return Fail(rs.error());
  auto sink = std::make_shared<StreamSink>();
  sink->size = d.size.v;
  {
    // Id, size and sink are stored in one step, so Run sees all three or a null sink, which it
    // refuses.
    base::MutexLock l(c->mu);
    c->id = d.stream_id.v;
    c->size = d.size.v;
    c->text = sink;
  }
  DrainInto(s, std::move(*rs), sink);
  return std::string();
}

}  // namespace kivo::pluginproc

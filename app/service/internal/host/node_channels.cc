// Channels of external sync backends, device bindings and the list of
// sync backends: the node's face of the engine's calls.
#include "app/service/internal/host/node.h"
#include "app/service/internal/server/reply.h"
#include "app/service/internal/host/peer_records.h"
#include "internal/localapi/errors.h"

namespace kivo::host {

// Starts or resumes pairing with a channel on one backend. The resume flag is not read, so the
// code alone decides which it is. An engine error goes back as it came; the devices port turns it
// into a local API error.
Result<api::PeerStatus> Node::PairChannel(const runtime::Context& ctx, const std::string& backend_id,
                                          const std::string& code, bool /*resume: an empty code is one*/) {
  auto c = e_->PairChannel(ctx, backend_id, code);
  if (!c) return Fail(c.error());
  return APIChannel(ViewOf(*c));
}

Result<api::PeerStatus> Node::AddChannel(const runtime::Context& ctx, const std::string& backend_id,
                                         const std::string& name) {
  // A channel added by hand is told apart by its name alone.
  const std::string context = "local:" + name;
  // The context goes to the engine as plain bytes with no ending zero: the name "work" gives the
  // ten bytes of "local:work". The same name therefore always gives the same context.
  auto c = e_->AddChannel(ctx, backend_id, std::vector<uint8_t>(context.begin(), context.end()), name);
  if (!c) return Fail(c.error());
  return APIChannel(ViewOf(*c));
}

// Makes up to three edits as separate engine calls, in a fixed order. The first failure ends the
// call with its error, and nothing here takes back the edits made before it.
Result<api::PeerStatus> Node::UpdateChannel(const runtime::Context& ctx, const std::string& id, int64_t revision,
                                            const std::optional<std::string>& name, std::optional<bool> enabled,
                                            std::optional<bool> auto_apply) {
  // With at least one field set, at least one step runs, so `last` holds a channel when it is read
  // at the end.
  if (!name && !enabled && !auto_apply) return Fail(api::MakeRefusal("nothing to change", "", 400));
  std::optional<engine::Channel> last;
  int64_t expected = revision;
  auto step = [&](Result<engine::Channel> r) -> kivo::Status {
    if (!r) return Fail(r.error());
    // Each edit must name the revision the one before it left. If a rename at revision 7 returns
    // revision 8, the next call is sent 8, not the caller's 7.
    expected = r->revision;
    last = std::move(*r);
    return Ok();
  };
  if (name) {
    if (auto s = step(e_->RenameChannel(ctx, id, expected, *name)); !s) return Fail(s.error());
  }
  // This tests that a value was sent, not what it is, so a request to switch the channel off also
  // gets here.
  if (enabled) {
    if (auto s = step(e_->SetChannelEnabled(ctx, id, expected, *enabled)); !s) return Fail(s.error());
  }
  if (auto_apply) {
    if (auto s = step(e_->SetChannelAutoApply(ctx, id, expected, *auto_apply)); !s) return Fail(s.error());
  }
  return APIChannel(ViewOf(*last));
}

kivo::Status Node::RemoveChannel(const runtime::Context& ctx, const std::string& id, int64_t revision) {
  return server::ApiResult(e_->RemoveChannel(ctx, id, revision));
}

// A failed lookup gives an empty name rather than an error, the same answer as for a channel with
// neither name set.
std::string Node::channelName(const runtime::Context& ctx, const std::string& id) {
  auto c = e_->GetChannel(ctx, id);
  if (!c) return "";
  return c->name.empty() ? c->reported_name : c->name;
}

// Fields left unset stay unset in the request. The engine's error is returned unchanged for the
// port to convert.
Result<engine::DeviceBinding> Node::SetBindingSync(const runtime::Context& ctx, const std::string& id,
                                                   int64_t revision, std::optional<bool> enabled,
                                                   std::optional<engine::BindingSyncPolicy> policy) {
  engine::UpdateBindingRequest req;
  req.id = id;
  req.expected_revision = revision;
  req.enabled = enabled;
  req.policy = std::move(policy);
  return e_->UpdateBinding(ctx, req);
}

kivo::Status Node::RemoveBinding(const runtime::Context& ctx, const std::string& id, int64_t revision) {
  return server::ApiResult(e_->RemoveBinding(ctx, id, revision));
}

Result<std::vector<api::SyncBackendInfo>> Node::SyncBackends(const runtime::Context& ctx) {
  auto list = e_->ListSyncBackends(ctx);
  if (!list) return Fail(server::ApiErr(list.error()));
  std::vector<api::SyncBackendInfo> out;
  for (const auto& b : *list)
    out.push_back({b.state, b.id, b.implementation_id, b.transport_kind, b.pairing, b.external_channels});
  return out;
}

}  // namespace kivo::host

// The node's pairing, devices, channels and bindings as the local API's
// devices port: the node's records as they are (local API errors), and
// the channel and binding edits from their requests, the binding after a
// change in its JSON form.
#include <memory>

#include "app/service/internal/host/directory.h"
#include "app/service/internal/host/node.h"
#include "app/service/internal/server/reply.h"

namespace kivo::host {
namespace {

using Ctx = runtime::Context;

// A policy as the client sent it; whatever is missing or not text stays
// empty, which the engine refuses with its own message.
engine::BindingSyncPolicy PolicyOf(const nlohmann::json& j) {
  // From {"text": "on", "images": 3} this makes text "on" and leaves images and files empty.
  engine::BindingSyncPolicy p;
  // Looking up a key needs an object; a list, number or string gives a policy with all three
  // fields empty.
  if (!j.is_object()) return p;
  auto get = [&](const char* k) {
    auto it = j.find(k);
    // The type is checked before the value is taken, because get<std::string>() throws on a JSON
    // value that is not a string.
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  p.text = get("text");
  p.images = get("images");
  p.files = get("files");
  return p;
}

// Forwards the server's device calls to the node and keeps no state of its own. Most node methods
// already return local API errors and pass straight through. Adding, pairing and updating a
// channel and changing a binding return engine errors, so those are converted here; a new forward
// must follow whichever of the two its node method does.
class NodeDevicesPort final : public server::DevicesPort {
 public:
  explicit NodeDevicesPort(Node& n) : n_(n) {}
  bool Offers(server::OptionalSet set) const override { return n_.Offers(set); }
  Result<api::PairResult> Pair(const Ctx& ctx, const std::string& addr) override { return n_.Pair(ctx, addr); }
  Result<api::PairResult> Join(const Ctx& ctx, const std::string& code) override { return n_.Join(ctx, code); }
  Result<api::PairResult> PairCandidate(const Ctx& ctx, const std::string& id, const std::string& backend_id) override {
    return n_.PairCandidate(ctx, id, backend_id);
  }
  Result<server::ShownCode> Code(const Ctx& ctx) override { return n_.Code(ctx); }
  Result<api::Code> NewCode(const Ctx& ctx) override { return n_.NewCode(ctx); }
  kivo::Status CancelCode(const Ctx& ctx) override { return n_.CancelCode(ctx); }
  Result<std::string> ExportTicket(const Ctx& ctx) override { return n_.ExportTicket(ctx); }
  Result<std::vector<api::PendingPeer>> Pending(const Ctx& ctx) override { return n_.Pending(ctx); }
  Result<api::PeerStatus> Approve(const Ctx& ctx, const std::string& id, const api::Approval& approval) override {
    return n_.Approve(ctx, id, approval);
  }
  kivo::Status Reject(const Ctx& ctx, const std::string& id) override { return n_.Reject(ctx, id); }
  Result<std::vector<api::Candidate>> Candidates(const Ctx& ctx) override { return n_.Candidates(ctx); }
  kivo::Status IgnoreCandidate(const Ctx& ctx, const std::string& id, bool ignored) override {
    return n_.IgnoreCandidate(ctx, id, ignored);
  }
  kivo::Status Unpair(const Ctx& ctx, const std::string& id) override { return n_.Unpair(ctx, id); }
  // Rename, enable, auto-apply in turn (see Node::UpdateChannel).
  Result<api::PeerStatus> UpdateChannel(const Ctx& ctx, const std::string& id,
                                        const api::ChannelUpdate& u) override {
    // The steps inside the node fail with engine errors, so the conversion happens at this one
    // place for all three edits.
    return server::ApiResult(n_.UpdateChannel(ctx, id, u.revision, u.name, u.enabled, u.auto_apply));
  }
  kivo::Status RemoveChannel(const Ctx& ctx, const std::string& id, int64_t revision) override {
    // The node has already converted this result, unlike those of the other channel calls.
    return n_.RemoveChannel(ctx, id, revision);
  }
  Result<api::PairResult> PairVia(const Ctx& ctx, const std::string& addr, const std::string& backend_id) override {
    // Pair takes the same way in the node with an empty backend id, so the two differ in nothing
    // but the backend.
    return n_.PairVia(ctx, addr, backend_id);
  }
  Result<api::Code> NewCodeVia(const Ctx& ctx, const std::string& backend_id) override {
    return n_.NewCodeVia(ctx, backend_id);
  }
  Result<api::PairResult> JoinVia(const Ctx& ctx, const std::string& code, const std::string& backend_id) override {
    // As with every pairing call that joins, the caller is held until the operation ends or its
    // context does.
    return n_.JoinVia(ctx, code, backend_id);
  }
  Result<std::string> ExportTicketVia(const Ctx& ctx, const std::string& backend_id) override {
    return n_.ExportTicketVia(ctx, backend_id);
  }
  Result<std::vector<api::SyncBackendInfo>> SyncBackends(const Ctx& ctx) override { return n_.SyncBackends(ctx); }
  Result<api::PeerStatus> RenamePeer(const Ctx& ctx, const std::string& id, const api::PeerRename& rename) override {
    return n_.RenamePeer(ctx, id, rename);
  }
  kivo::Status UnpairAt(const Ctx& ctx, const std::string& id, int64_t revision) override {
    // The revision comes from the client here, whereas Unpair has the node read the current one.
    return n_.UnpairAt(ctx, id, revision);
  }
  Result<api::PeerStatus> AddChannel(const Ctx& ctx, const api::ChannelAdd& add) override {
    // The request carries no code: a channel added by hand needs just a backend and a name.
    return server::ApiResult(n_.AddChannel(ctx, add.backend_id, add.name));
  }
  Result<api::PeerStatus> PairChannel(const Ctx& ctx, const api::ChannelPairRequest& req) override {
    // The resume flag is handed on, but the node goes by the code: an empty one resumes, and any
    // other is sent to the engine whatever the flag says.
    return server::ApiResult(n_.PairChannel(ctx, req.backend_id, req.code, req.resume));
  }
  kivo::Status RemoveBinding(const Ctx& ctx, const std::string& id, int64_t revision) override {
    return n_.RemoveBinding(ctx, id, revision);
  }
  // The DeviceBinding after the change.
  Result<nlohmann::json> SetBindingSync(const Ctx& ctx, const std::string& id, const api::BindingEdit& edit) override {
    // Unset means that the edit does not touch the policy, which is different from a policy with
    // empty fields.
    std::optional<engine::BindingSyncPolicy> policy;
    // A missing policy and a JSON null both leave it unset. An empty object {} does not: it
    // becomes a policy of three empty texts, which goes to the engine.
    if (edit.policy && !edit.policy->is_null()) policy = PolicyOf(*edit.policy);
    // The enabled flag is passed as it came, so an edit may carry the flag, the policy or both.
    auto b = n_.SetBindingSync(ctx, id, edit.revision, edit.enabled, std::move(policy));
    // The binding can be read only after this check, and the node returned the engine's error
    // unconverted.
    if (!b) return Fail(server::ApiErr(b.error()));
    return BindingJson(*b);
  }

 private:
  // Borrowed, not owned: the node must outlive the port.
  Node& n_;
};

}  // namespace

// The caller owns the returned port but not the node behind it, and has to drop the port first.
std::unique_ptr<server::DevicesPort> NewNodeDevicesPort(Node& node) { return std::make_unique<NodeDevicesPort>(node); }

}  // namespace kivo::host

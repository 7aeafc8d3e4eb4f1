// NodeAdapter: pairing, devices, channels, bindings, sync backends,
// received content, actions, the clipboard view, and the headless
// submissions and operations, passed through to the node. The node's
// failures go out with the HTTP status of their engine code.
#include <span>

#include "app/service/cmd/kivod/node_port_adapter.h"
#include "app/service/internal/server/encode.h"
#include "app/service/internal/server/reply.h"
#include "engine/errors.h"
#include "engine/state.h"

namespace kivo::kivod {
namespace {

using server::Ctx;
using server::OptionalSet;

// Submit, Submission and ExecuteAction all answer with this shape, so a change here reaches all
// three. request_id and phase are written even when empty; the other keys appear only when they
// have a value, so a reader must accept their absence.
nlohmann::json SubmissionJson(const engine::SubmissionResult& r) {
  nlohmann::json j;
  if (!r.stage.empty()) j["stage"] = r.stage;
  j["request_id"] = r.request_id;
  j["phase"] = r.phase;
  if (!r.item_id.empty()) j["item_id"] = r.item_id;
  if (!r.history_id.empty()) j["history_id"] = r.history_id;
  if (!r.sync_disposition.empty()) j["sync_disposition"] = r.sync_disposition;
  if (!r.operation_id.empty()) j["operation_id"] = r.operation_id;
  // With no backends the key is left out instead of being sent as an empty array. An error inside
  // an entry belongs to that backend alone and is separate from the top-level sync_error and
  // error.
  if (!r.backend_results.empty()) {
    auto list = nlohmann::json::array();
    for (const auto& b : r.backend_results) {
      nlohmann::json bj{{"backend_id", b.backend_id}, {"disposition", b.disposition}};
      if (b.error) bj["error"] = engine::ErrorToJson(*b.error);
      list.push_back(std::move(bj));
    }
    j["backend_results"] = std::move(list);
  }
  if (r.sync_error) j["sync_error"] = engine::ErrorToJson(*r.sync_error);
  if (r.error) j["error"] = engine::ErrorToJson(*r.error);
  return j;
}


// A received part's reader as the server's byte stream; destroying it
// releases the content lease.
class PartStream final : public server::ByteStream {
 public:
  // Takes sole ownership of the reader, so the reader lives exactly as long as the stream that the
  // reply holds.
  explicit PartStream(std::unique_ptr<engine::PartByteReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> out) override {
    // Views the caller's char buffer as bytes without copying. Both element types are one byte
    // wide, so the size passed in and the count returned need no conversion.
    return r_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  }

 private:
  std::unique_ptr<engine::PartByteReader> r_;
};

// A policy as the client sent it; whatever is missing or not text stays
// empty, which the engine refuses with its own message.
engine::BindingSyncPolicy PolicyOf(const nlohmann::json& j) {
  engine::BindingSyncPolicy p;
  if (!j.is_object()) return p;
  // Uses find because operator[] on a const object must not be given a missing key, and tests
  // is_string because get would throw on another type. For {"text":"on","images":5} the result is
  // text "on", with images and files empty.
  auto get = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  p.text = get("text");
  p.images = get("images");
  p.files = get("files");
  return p;
}

}  // namespace

// Offers asks this for sets it does not list itself, and a false here still leaves the plug-in
// group to be asked. kHeadlessBackend and kCancelSubmission are listed in both places, so
// withdrawing one of them means removing it from both.
bool NodeAdapter::OffersDevices(OptionalSet set) {
  switch (set) {
    case OptionalSet::kPairVia:
    case OptionalSet::kNewCodeVia:
    case OptionalSet::kJoinVia:
    case OptionalSet::kExportTicketVia:
    case OptionalSet::kSyncBackends:
    case OptionalSet::kRenamePeer:
    case OptionalSet::kUnpairAt:
    case OptionalSet::kAddChannel:
    case OptionalSet::kPairChannel:
    case OptionalSet::kBindings:
    case OptionalSet::kHeadlessBackend:
    case OptionalSet::kOperationsLister:
    case OptionalSet::kCancelSubmission:
    case OptionalSet::kReceiveDiscarder:
    case OptionalSet::kTransferBackend:
      return true;
    default:
      return false;
  }
}

// --- pairing and devices ---
Result<api::PairResult> NodeAdapter::Pair(const Ctx& ctx, const std::string& addr) {
  // Api hands a success through unchanged and swaps only the error, so the plain forwards in this
  // group need no check of their own. Methods that reshape the result test it first and call
  // ApiErr themselves.
  return Api(node_.Pair(ctx, addr));
}
Result<api::PairResult> NodeAdapter::PairVia(const Ctx& ctx, const std::string& addr, const std::string& backend_id) {
  return Api(node_.PairVia(ctx, addr, backend_id));
}
Result<api::PairResult> NodeAdapter::Join(const Ctx& ctx, const std::string& code) {
  return Api(node_.Join(ctx, code));
}
Result<api::PairResult> NodeAdapter::JoinVia(const Ctx& ctx, const std::string& code, const std::string& backend_id) {
  return Api(node_.JoinVia(ctx, code, backend_id));
}
Result<api::PairResult> NodeAdapter::PairCandidate(const Ctx& ctx, const std::string& id,
                                                   const std::string& backend_id) {
  return Api(node_.PairCandidate(ctx, id, backend_id));
}
Result<server::ShownCode> NodeAdapter::Code(const Ctx& ctx) {
  auto c = node_.Code(ctx);
  if (!c) return Fail(server::ApiErr(c.error()));
  // Having no code to show is a success: the caller gets a default ShownCode, not an error.
  // Otherwise the code is copied out with the flag set to true. The outer check must come first,
  // since c-> is valid only on success.
  if (!c->has_value()) return server::ShownCode{};
  return server::ShownCode{**c, true};
}
Result<api::Code> NodeAdapter::NewCode(const Ctx& ctx) { return Api(node_.NewCode(ctx)); }
Result<api::Code> NodeAdapter::NewCodeVia(const Ctx& ctx, const std::string& backend_id) {
  return Api(node_.NewCodeVia(ctx, backend_id));
}
kivo::Status NodeAdapter::CancelCode(const Ctx& ctx) { return Api(node_.CancelCode(ctx)); }
Result<std::string> NodeAdapter::ExportTicket(const Ctx& ctx) { return Api(node_.ExportTicket(ctx)); }
Result<std::string> NodeAdapter::ExportTicketVia(const Ctx& ctx, const std::string& backend_id) {
  return Api(node_.ExportTicketVia(ctx, backend_id));
}
Result<std::vector<api::PendingPeer>> NodeAdapter::Pending(const Ctx& ctx) { return Api(node_.Pending(ctx)); }
Result<api::PeerStatus> NodeAdapter::Approve(const Ctx& ctx, const std::string& id, const api::Approval& approval) {
  return Api(node_.Approve(ctx, id, approval));
}
kivo::Status NodeAdapter::Reject(const Ctx& ctx, const std::string& id) { return Api(node_.Reject(ctx, id)); }
Result<std::vector<api::Candidate>> NodeAdapter::Candidates(const Ctx& ctx) { return Api(node_.Candidates(ctx)); }
kivo::Status NodeAdapter::IgnoreCandidate(const Ctx& ctx, const std::string& id, bool ignored) {
  return Api(node_.IgnoreCandidate(ctx, id, ignored));
}
Result<api::PeerStatus> NodeAdapter::RenamePeer(const Ctx& ctx, const std::string& id, const api::PeerRename& r) {
  // The request record is unpacked into positional arguments, revision before name; the channel
  // calls below do the same with their records, so the order has to follow the node's signature.
  return Api(node_.RenamePeer(ctx, id, r.revision, r.name));
}
kivo::Status NodeAdapter::Unpair(const Ctx& ctx, const std::string& id) { return Api(node_.Unpair(ctx, id)); }
kivo::Status NodeAdapter::UnpairAt(const Ctx& ctx, const std::string& id, int64_t revision) {
  // Unlike Unpair, this form hands the caller's revision to the node along with the id.
  return Api(node_.UnpairAt(ctx, id, revision));
}

// --- channels, bindings, sync backends ---
Result<api::PeerStatus> NodeAdapter::AddChannel(const Ctx& ctx, const api::ChannelAdd& add) {
  return Api(node_.AddChannel(ctx, add.backend_id, add.name));
}
Result<api::PeerStatus> NodeAdapter::PairChannel(const Ctx& ctx, const api::ChannelPairRequest& req) {
  return Api(node_.PairChannel(ctx, req.backend_id, req.code, req.resume));
}
Result<api::PeerStatus> NodeAdapter::UpdateChannel(const Ctx& ctx, const std::string& id,
                                                   const api::ChannelUpdate& u) {
  return Api(node_.UpdateChannel(ctx, id, u.revision, u.name, u.enabled, u.auto_apply));
}
kivo::Status NodeAdapter::RemoveChannel(const Ctx& ctx, const std::string& id, int64_t revision) {
  return Api(node_.RemoveChannel(ctx, id, revision));
}
kivo::Status NodeAdapter::RemoveBinding(const Ctx& ctx, const std::string& id, int64_t revision) {
  return Api(node_.RemoveBinding(ctx, id, revision));
}
Result<nlohmann::json> NodeAdapter::SetBindingSync(const Ctx& ctx, const std::string& id,
                                                   const api::BindingEdit& edit) {
  std::optional<engine::BindingSyncPolicy> policy;
  // An absent policy and a JSON null both leave the optional empty, so the node receives no
  // policy. An empty object {} is different: it becomes a policy whose three texts are empty.
  if (edit.policy && !edit.policy->is_null()) policy = PolicyOf(*edit.policy);
  auto b = node_.SetBindingSync(ctx, id, edit.revision, edit.enabled, std::move(policy));
  if (!b) return Fail(server::ApiErr(b.error()));
  // The node's updated binding is rendered by the host's own function, so this answer keeps the
  // form defined there.
  return host::BindingJson(*b);
}
Result<std::vector<api::SyncBackendInfo>> NodeAdapter::SyncBackends(const Ctx& ctx) {
  return Api(node_.SyncBackends(ctx));
}

// --- received content, actions, clipboard ---
Result<nlohmann::json> NodeAdapter::Capabilities(const Ctx& ctx) {
  auto c = node_.Capabilities(ctx);
  if (!c) return Fail(server::ApiErr(c.error()));
  return nlohmann::json(engine::CapabilitiesToJson(*c));
}
Result<nlohmann::json> NodeAdapter::Received(const Ctx& ctx) {
  auto list = node_.Received(ctx);
  if (!list) return Fail(server::ApiErr(list.error()));
  // Starts as an explicit array so that an empty list is sent as []; a default-constructed json
  // value would be sent as null.
  auto out = nlohmann::json::array();
  for (const auto& r : *list) out.push_back(nlohmann::json(engine::ReceivedToJson(r)));
  return out;
}
kivo::Status NodeAdapter::DismissReceived(const Ctx& ctx, const std::string& receipt_id) {
  return Api(node_.DismissReceived(ctx, receipt_id));
}
kivo::Status NodeAdapter::DiscardReceive(const Ctx& ctx, const std::string& operation_id) {
  return Api(node_.DiscardReceive(ctx, operation_id));
}
Result<server::HistoryContent> NodeAdapter::ReceivedContent(const Ctx& ctx, const std::string& receipt_id,
                                                            int part) {
  auto c = node_.ReceivedContent(ctx, receipt_id, part);
  if (!c) return Fail(server::ApiErr(c.error()));
  server::HistoryContent out;
  out.mime = c->mime;
  out.name = c->name;
  out.size = c->size;
  // The reader is moved out of c, while the descriptive fields above are copied. From here the
  // lease hangs on out.stream, so the caller must keep the stream until it has finished reading.
  out.stream = std::make_unique<PartStream>(std::move(c->reader));
  return out;
}
Result<std::vector<api::Action>> NodeAdapter::Actions(const Ctx& ctx) { return Api(node_.Actions(ctx)); }
Result<nlohmann::json> NodeAdapter::ExecuteAction(const Ctx& ctx, const std::string& id, const std::string& key,
                                                  const api::ActionInput& in) {
  auto run = node_.ExecuteAction(ctx, id, key, in);
  if (!run) return Fail(server::ApiErr(run.error()));
  // A quick-open result is the whole answer: item, submission and applied are not added, so a
  // client has to tell the two shapes apart.
  if (run->quick_open) return *run->quick_open;
  api::HistoryItem item;
  if (run->item) {
    // The item in the local API's form, as the history routes give it.
    auto got = GetHistory(ctx, run->item->id);
    // The action has already run at this point, so a failure here means only that its item could
    // not be read back. The error is returned as GetHistory gave it, without another pass through
    // ApiErr.
    if (!got) return Fail(got.error());
    item = std::move(*got);
  }
  // The item key is present even when the run produced none; it then holds a default HistoryItem.
  // The effect key is added only when there is one.
  nlohmann::json out{{"item", server::ToJson(item)}, {"submission", SubmissionJson(run->submission)}};
  if (run->effect) out["effect"] = *run->effect;
  out["applied"] = run->applied;
  // A failed apply does not fail the call: the answer is still a success, with the reason under
  // apply_error beside the applied flag.
  if (run->apply_error) out["apply_error"] = engine::ErrorToJson(*run->apply_error);
  return out;
}
// Runs the action with an empty input and keeps only the item, dropping the submission, effect and
// apply outcome that ExecuteAction reports. A run without an item gives a default HistoryItem as a
// success.
Result<api::HistoryItem> NodeAdapter::RunAction(const Ctx& ctx, const std::string& id, const std::string& key) {
  // Only reached when the headless set is not offered; it is, so the
  // route runs ExecuteAction. Kept for the port's contract.
  auto run = node_.ExecuteAction(ctx, id, key, {});
  if (!run) return Fail(server::ApiErr(run.error()));
  if (!run->item) return api::HistoryItem{};
  return GetHistory(ctx, run->item->id);
}
Result<api::ClipboardView> NodeAdapter::Clipboard(const Ctx& ctx) { return Api(node_.Clipboard(ctx)); }
kivo::Status NodeAdapter::SetClipboard(const Ctx& ctx, const api::SetClipboardRequest& req) {
  return Api(node_.SetClipboard(ctx, req.text, req.files));
}

// --- headless submissions and operations ---
Result<nlohmann::json> NodeAdapter::Submit(const Ctx& ctx, const api::SubmitInput& in, clip::Snapshot snapshot) {
  // The snapshot is taken by value and moved on, so its content is not copied again here.
  auto r = node_.Submit(ctx, in, std::move(snapshot));
  if (!r) return Fail(server::ApiErr(r.error()));
  return SubmissionJson(*r);
}
Result<nlohmann::json> NodeAdapter::Submission(const Ctx& ctx, const std::string& request_id) {
  auto r = node_.Submission(ctx, request_id);
  if (!r) return Fail(server::ApiErr(r.error()));
  // Gives the same shape as Submit, so a client can look a request up later by its request_id and
  // parse both answers alike.
  return SubmissionJson(*r);
}
kivo::Status NodeAdapter::CancelSubmission(const Ctx& ctx, const std::string& request_id) {
  return Api(node_.CancelSubmission(ctx, request_id));
}
Result<nlohmann::json> NodeAdapter::Operation(const Ctx& ctx, const std::string& operation_id) {
  auto op = node_.Operation(ctx, operation_id);
  if (!op) return Fail(server::ApiErr(op.error()));
  return nlohmann::json(engine::OperationToJson(*op));
}
Result<nlohmann::json> NodeAdapter::Operations(const Ctx& ctx, const api::OperationsFilter& f) {
  // The filter's two fields are passed to the node, which does the selecting; nothing is filtered
  // here. When no operation comes back, the answer is an empty array.
  auto ops = node_.Operations(ctx, f.active, f.history_id);
  if (!ops) return Fail(server::ApiErr(ops.error()));
  auto out = nlohmann::json::array();
  for (const auto& op : *ops) out.push_back(nlohmann::json(engine::OperationToJson(op)));
  return out;
}

// --- temporary transfers ---
Result<nlohmann::json> NodeAdapter::StartTransfer(const Ctx& ctx, const nlohmann::json& snapshot) {
  // Transfers travel as JSON in both directions, so unlike submissions they need no conversion
  // here; only errors are rewritten.
  return Api(node_.StartTransfer(ctx, snapshot));
}
Result<nlohmann::json> NodeAdapter::Transfer(const Ctx& ctx, const std::string& transfer_id) {
  return Api(node_.Transfer(ctx, transfer_id));
}
kivo::Status NodeAdapter::CancelTransfer(const Ctx& ctx, const std::string& transfer_id) {
  return Api(node_.CancelTransfer(ctx, transfer_id));
}
Result<nlohmann::json> NodeAdapter::Receive(const Ctx& ctx, const std::string& source) {
  // Maps to the node's ReceiveTransfer and is unrelated to Received above, which lists receipts.
  return Api(node_.ReceiveTransfer(ctx, source));
}

}  // namespace kivo::kivod
